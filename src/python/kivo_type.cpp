// The class Kivo: constructor, read-only properties, repr, len, the access
// state of an instance and the creation of the class object.
#include "kivo_type.h"

#include <algorithm>
#include <ctime>
#include <cmath>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "args.h"
#include "bind.h"
#include "errors.h"
#include "pyref.h"

namespace kivo::python {

namespace {

// Set once by create_kivo_type and never reset here; new_kivo_instance and as_kivo read it.
PyTypeObject* g_kivo_type = nullptr;

// The first line followed by "--" and a blank line is the signature section that Python exposes as
// __text_signature__ for inspect.
const char kClassDoc[] =
    "Kivo(dim, metric=\"cosine\", bit_width=4, index_type=\"brute_force\", mixed_ratio=None, "
    "n4_dims=None, ivf_nlist=256, ivf_nprobe=8, hnsw_m=32, hnsw_ef_construction=200, hnsw_ef_search=0, "
    "*, hnsw_selection=\"diverse\", rescore=None, rescore_on_disk=False)\n"
    "--\n"
    "\n"
    "Kivo \xE2\x80\x94 ultra-low resource embedded vector search engine.\n"
    "\n"
    "Vectors are stored as 2-bit or 4-bit codes after a seeded randomized\n"
    "Hadamard rotation; scores are similarities (higher is better) for every\n"
    "metric.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "dim : int\n"
    "    Vector dimension.\n"
    "metric : str\n"
    "    Similarity metric: 'cosine' (default), 'dot', or 'l2'.\n"
    "bit_width : int\n"
    "    Quantization bits: 4 (default, 8x compression) or 2 (16x compression).\n"
    "index_type : str\n"
    "    Index algorithm: 'brute_force' (default), 'ivf_flat', or 'hnsw'.\n"
    "mixed_ratio : float, optional\n"
    "    Fraction of dims at 4-bit (rest at 2-bit). None = pure mode.\n"
    "n4_dims : int, optional\n"
    "    Exact number of 4-bit dimensions (padded space). Overrides mixed_ratio.\n"
    "ivf_nlist : int\n"
    "    IVF-Flat: number of clusters; ignored for other index types.\n"
    "ivf_nprobe : int\n"
    "    IVF-Flat: cells probed per query.\n"
    "hnsw_m : int\n"
    "    HNSW: maximum neighbours per node.\n"
    "hnsw_ef_construction : int\n"
    "    HNSW: candidate list size during graph construction.\n"
    "hnsw_ef_search : int\n"
    "    HNSW: candidate list size during search. 0 = default (m*2). Runtime-tunable.\n"
    "hnsw_selection : str, keyword-only\n"
    "    HNSW: how insertion chooses a node's links. 'diverse' (default) keeps a\n"
    "    candidate only when it is closer to the node than to every link already\n"
    "    kept, then fills the list with the closest of the rest, so clustered\n"
    "    data stays connected; 'closest' takes the closest candidates only.\n"
    "    Not stored in the file: Kivo.load takes it again.\n"
    "rescore : str, optional, keyword-only\n"
    "    Keep a second copy of every vector, as prepared for the metric\n"
    "    (normalized for cosine, standardized for l2 after fit), at 'float32',\n"
    "    'float16' or 'int8' (one scale per vector). A search then takes\n"
    "    k * rescore_factor candidates from the codes and returns the best k by\n"
    "    exact scores at that precision, which lifts recall past what the codes\n"
    "    reach. None (default): no copy, results and files as without it.\n"
    "rescore_on_disk : bool, keyword-only\n"
    "    With rescore: a loaded index reads its copy from the file per query\n"
    "    instead of holding it in memory (saved with the file as the default\n"
    "    of Kivo.load). Vectors added since the last load are held in memory\n"
    "    until the index is saved and loaded again.\n";

// The order here is the positional order, and each name's index is its slot in the argument array
// of kivo_new.
const char* const kNewParams[] = {"dim",       "metric",     "bit_width", "index_type",
                                  "mixed_ratio", "n4_dims",  "ivf_nlist", "ivf_nprobe",
                                  "hnsw_m",    "hnsw_ef_construction", "hnsw_ef_search",
                                  "hnsw_selection", "rescore", "rescore_on_disk"};
// The 14 names match the class doc's signature, in which only dim lacks a default and the last
// three follow the bare *.
const Signature kNewSignature{"Kivo.__new__()", kNewParams, 14, 1, 11};

// Full Unicode lower-casing, as str.lower() does it.
bool lower_utf8(const std::string& text, std::string& out) {
    // A strict decode: invalid UTF-8 raises UnicodeDecodeError and returns false.
    PyRef s = PyRef::steal(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "strict"));
    if (!s) return false;
    // Uses str.lower so non-ASCII letters fold exactly as in Python; "COSINE" becomes "cosine".
    PyRef lowered = PyRef::steal(PyObject_CallMethod(s.get(), "lower", nullptr));
    if (!lowered) return false;
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(lowered.get(), &size);
    if (utf8 == nullptr) return false;
    out.assign(utf8, static_cast<std::size_t>(size));
    return true;
}

bool parse_metric(const std::string& text, vocab::Metric& out) {
    std::string lowered;
    if (!lower_utf8(text, lowered)) return false;
    if (lowered == "cosine") {
        out = vocab::Metric::Cosine;
    } else if (lowered == "dot" || lowered == "dot_product") {
        out = vocab::Metric::Dot;
    } else if (lowered == "l2" || lowered == "euclidean") {
        out = vocab::Metric::L2;
    } else {
        // The message quotes the lowered text, not what the caller passed.
        raise_message(PyExc_ValueError, "unknown metric '" + lowered + "': use 'cosine', 'dot', or 'l2'");
        return false;
    }
    return true;
}

bool parse_index_type(const std::string& text, vocab::IndexType& out) {
    std::string normalized;
    if (!lower_utf8(text, normalized)) return false;
    // Hyphens become underscores after lowering, so "IVF-Flat" is matched as "ivf_flat". A '-'
    // byte never occurs inside a multibyte UTF-8 sequence, so only real hyphens change.
    for (char& c : normalized) {
        if (c == '-') c = '_';
    }
    if (normalized == "brute_force" || normalized == "bruteforce" || normalized == "brute") {
        out = vocab::IndexType::BruteForce;
    } else if (normalized == "ivf_flat" || normalized == "ivfflat" || normalized == "ivf") {
        out = vocab::IndexType::IvfFlat;
    } else if (normalized == "hnsw") {
        out = vocab::IndexType::Hnsw;
    } else {
        raise_message(PyExc_ValueError,
                      "unknown index_type '" + normalized + "': use 'brute_force', 'ivf_flat', or 'hnsw'");
        return false;
    }
    return true;
}

}  // namespace

bool to_rescore_precision(PyObject* obj, vocab::RescorePrecision& out) {
    out = vocab::RescorePrecision::None;
    // A missing argument (nullptr) and None both mean no rescoring copy and count as success.
    if (obj == nullptr || obj == Py_None) return true;
    std::string text;
    if (!to_utf8(obj, "rescore", text)) return false;
    std::string lowered;
    if (!lower_utf8(text, lowered)) return false;
    if (lowered == "float32") {
        out = vocab::RescorePrecision::Float32;
    } else if (lowered == "float16") {
        out = vocab::RescorePrecision::Float16;
    } else if (lowered == "int8") {
        out = vocab::RescorePrecision::Int8;
    } else {
        raise_message(PyExc_ValueError, "unknown rescore '" + lowered + "': use None, 'float32', 'float16' or 'int8'");
        return false;
    }
    return true;
}

bool to_strict_bool(PyObject* obj, const char* name, bool& out) {
    // Only True and False pass; 1, 0 or other truthy objects raise TypeError.
    if (!PyBool_Check(obj)) {
        raise_message(PyExc_TypeError,
                      std::string("argument '") + name + "': " + object_message(obj, "cannot be converted to 'bool'"));
        return false;
    }
    out = obj == Py_True;
    return true;
}

bool to_hnsw_selection(PyObject* obj, vocab::HnswSelection& out) {
    std::string text;
    // No None case: the caller converts only a value that was given.
    if (!to_utf8(obj, "hnsw_selection", text)) return false;
    std::string lowered;
    if (!lower_utf8(text, lowered)) return false;
    if (lowered == "diverse") {
        out = vocab::HnswSelection::Diverse;
    } else if (lowered == "closest") {
        out = vocab::HnswSelection::Closest;
    } else {
        raise_message(PyExc_ValueError, "unknown hnsw_selection '" + lowered + "': use 'diverse' or 'closest'");
        return false;
    }
    return true;
}

namespace {

// n4_dims from bit_width, mixed_ratio and an explicit n4_dims, the explicit
// value winning. The ratio arithmetic is float32, in this order.
uint64_t derive_n4_dims(uint64_t padded, uint8_t bit_width, std::optional<double> mixed_ratio,
                        std::optional<uint64_t> n4_dims) {
    // The default from bit_width alone: 2 gives no 4-bit dims, any other width puts every padded
    // dim at 4 bits.
    uint64_t n4 = bit_width == 2 ? 0 : padded;
    if (mixed_ratio) {
        const float r = double_to_float(*mixed_ratio);
        // NaN becomes 0, and the ratio is clamped to [0, 1].
        const float c = std::isnan(r) ? 0.0f : std::fmin(1.0f, std::fmax(0.0f, r));
        const float x = std::round(c * static_cast<float>(padded));  // halves away from zero
        // x is within [0, padded] here, so the conversion cannot saturate.
        n4 = (x > 0.0f ? static_cast<uint64_t>(x) : 0) & ~uint64_t{3};
    }
    // An explicit n4_dims overrides both the ratio and bit_width: it is capped at padded, then
    // rounded down to a multiple of 4. Example: 130 with padded 128 gives 128, and 37 gives 36.
    if (n4_dims) n4 = std::min(*n4_dims, padded) & ~uint64_t{3};
    return n4;
}

PyObject* kivo_new(PyTypeObject*, PyObject* args, PyObject* kwargs) {
    try {
        // Slots hold borrowed references; a slot is nullptr when that argument was not given.
        PyObject* a[kMaxParams];
        if (!match_tuple(kNewSignature, args, kwargs, a)) return nullptr;

        vocab::EngineConfig config;
        uint64_t dim = 0;
        std::string metric_text = "cosine";
        uint8_t bit_width = 4;
        std::string index_text = "brute_force";
        std::optional<double> mixed_ratio;
        std::optional<uint64_t> n4_dims;
        uint64_t ivf_nlist = 256, ivf_nprobe = 8, hnsw_m = 32, hnsw_ef_construction = 200, hnsw_ef_search = 0;

        // a[0] is used without a null check because dim is the one parameter without a default.
        if (!to_u64(a[0], "dim", dim)) return nullptr;
        if (a[1] != nullptr && !to_utf8(a[1], "metric", metric_text)) return nullptr;
        if (a[2] != nullptr && !to_bit_width(a[2], "bit_width", bit_width)) return nullptr;
        if (a[3] != nullptr && !to_utf8(a[3], "index_type", index_text)) return nullptr;
        // None counts as not given, leaving the optional empty.
        if (a[4] != nullptr && a[4] != Py_None) {
            double value = 0;
            if (!to_f64(a[4], "mixed_ratio", value)) return nullptr;
            mixed_ratio = value;
        }
        if (a[5] != nullptr && a[5] != Py_None) {
            uint64_t value = 0;
            if (!to_u64(a[5], "n4_dims", value)) return nullptr;
            n4_dims = value;
        }
        if (a[6] != nullptr && !to_u64(a[6], "ivf_nlist", ivf_nlist)) return nullptr;
        if (a[7] != nullptr && !to_u64(a[7], "ivf_nprobe", ivf_nprobe)) return nullptr;
        if (a[8] != nullptr && !to_u64(a[8], "hnsw_m", hnsw_m)) return nullptr;
        if (a[9] != nullptr && !to_u64(a[9], "hnsw_ef_construction", hnsw_ef_construction)) return nullptr;
        if (a[10] != nullptr && !to_u64(a[10], "hnsw_ef_search", hnsw_ef_search)) return nullptr;

        vocab::HnswSelection selection = vocab::HnswSelection::Diverse;
        if (a[11] != nullptr && !to_hnsw_selection(a[11], selection)) return nullptr;
        // No null check is needed here, since to_rescore_precision treats nullptr as absent.
        if (!to_rescore_precision(a[12], config.rescore)) return nullptr;
        if (a[13] != nullptr && !to_strict_bool(a[13], "rescore_on_disk", config.rescore_on_disk)) return nullptr;
        // Checked before the strings are parsed, so this error is reported ahead of an unknown
        // metric or index_type.
        if (config.rescore_on_disk && config.rescore == vocab::RescorePrecision::None) {
            return raise_message(PyExc_ValueError,
                                 "rescore_on_disk=True needs rescore='float32', 'float16' or 'int8'");
        }

        // Strings are parsed only after every argument has converted, so a TypeError on any
        // argument comes before a ValueError about a name.
        if (!parse_metric(metric_text, config.metric)) return nullptr;
        if (!parse_index_type(index_text, config.index_type)) return nullptr;

        const std::optional<uint64_t> padded = vocab::padded_dim_for(dim);
        // Per the message, this fails when the power of two covering dim would be 2^64, which
        // happens for dim above 2^63.
        if (!padded) {
            // The rotation would need 2^64 coordinates: no machine can hold it.
            return raise_message(PyExc_MemoryError, "cannot allocate an index of dimension " +
                                                        std::to_string(dim) +
                                                        ": its padded dimension 2^64 does not fit in 64 bits");
        }
        config.dim = dim;
        config.n4_dims = derive_n4_dims(*padded, bit_width, mixed_ratio, n4_dims);
        config.seed = vocab::kDefaultSeed;
        config.bit_width = bit_width;
        // IVF and HNSW settings are copied only for their own index type; other types keep the
        // config defaults, so those arguments have no effect on them.
        if (config.index_type == vocab::IndexType::IvfFlat) {
            config.ivf_nlist = ivf_nlist;
            config.ivf_nprobe = ivf_nprobe;
        }
        if (config.index_type == vocab::IndexType::Hnsw) {
            config.hnsw_m = hnsw_m;
            config.hnsw_ef_construction = hnsw_ef_construction;
            config.hnsw_ef_search = hnsw_ef_search;
            config.hnsw_selection = selection;
        }

        // create performs the remaining validation, and its error kinds map to Python types
        // through raise_engine_error.
        auto created = engine::Kivo::create(config);
        if (!created) return raise_engine_error(created.error());
        return new_kivo_instance(std::move(*created));
    } catch (...) {
        return raise_from_cpp_exception();
    }
}

void kivo_dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    auto* kivo = reinterpret_cast<PyKivo*>(self);
    // The optional was placement-constructed in new_kivo_instance, so it is destroyed explicitly
    // before tp_free releases the raw memory.
    kivo->engine.~optional();
    type->tp_free(self);
    Py_DECREF(type);  // instances of heap types hold a reference to their type
}

// A property getter: shared access around `read`.
template <class Read>
PyObject* read_shared(PyObject* self, Read read) {
    return with_engine<Access::Shared>(self, read);
}

PyObject* text_of(std::string_view text) {
    return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
}

PyObject* get_n_vectors(PyObject* self, void*) {
    return read_shared(self, [](engine::Kivo& e) { return PyLong_FromUnsignedLongLong(e.len()); });
}
PyObject* get_dim(PyObject* self, void*) {
    return read_shared(self, [](engine::Kivo& e) { return PyLong_FromUnsignedLongLong(e.dim()); });
}
PyObject* get_bit_width(PyObject* self, void*) {
    return read_shared(self, [](engine::Kivo& e) { return PyLong_FromLong(e.bit_width()); });
}
PyObject* get_index_type(PyObject* self, void*) {
    return read_shared(self, [](engine::Kivo& e) { return text_of(vocab::index_type_name(e.index_type())); });
}
PyObject* get_n4_dims(PyObject* self, void*) {
    return read_shared(self, [](engine::Kivo& e) { return PyLong_FromUnsignedLongLong(e.n4_dims()); });
}
PyObject* get_metric(PyObject* self, void*) {
    return read_shared(self, [](engine::Kivo& e) { return text_of(vocab::metric_name(e.metric())); });
}
PyObject* get_padded_dim(PyObject* self, void*) {
    return read_shared(self, [](engine::Kivo& e) { return PyLong_FromUnsignedLongLong(e.padded_dim()); });
}
PyObject* get_packed_bytes_per_vec(PyObject* self, void*) {
    return read_shared(self,
                       [](engine::Kivo& e) { return PyLong_FromUnsignedLongLong(e.packed_bytes_per_vec()); });
}
PyObject* get_pb4_per_vec(PyObject* self, void*) {
    return read_shared(self, [](engine::Kivo& e) { return PyLong_FromUnsignedLongLong(e.pb4_per_vec()); });
}

PyObject* get_rescore(PyObject* self, void*) {
    return read_shared(self, [](engine::Kivo& e) -> PyObject* {
        // With no rescoring copy the property is None, not a precision name.
        if (e.config().rescore == vocab::RescorePrecision::None) Py_RETURN_NONE;
        return text_of(vocab::rescore_precision_name(e.config().rescore));
    });
}
PyObject* get_rescore_on_disk(PyObject* self, void*) {
    return read_shared(self, [](engine::Kivo& e) { return PyBool_FromLong(e.config().rescore_on_disk); });
}
PyObject* get_rescore_factor(PyObject* self, void*) {
    return read_shared(self, [](engine::Kivo& e) { return PyLong_FromUnsignedLongLong(e.rescore_factor()); });
}

// Every entry has a null setter, so each property is read-only and assigning to it raises
// AttributeError.
PyGetSetDef kGetSet[] = {
    {"n_vectors", get_n_vectors, nullptr, "Number of indexed vectors.", nullptr},
    {"dim", get_dim, nullptr, "Vector dimension.", nullptr},
    {"bit_width", get_bit_width, nullptr, "Quantization bit width (2 or 4).", nullptr},
    {"index_type", get_index_type, nullptr, "Index algorithm: 'BruteForce', 'IvfFlat', or 'Hnsw'.", nullptr},
    {"n4_dims", get_n4_dims, nullptr,
     "Dims quantized at 4-bit in padded space (0 = pure 2-bit, padded_dim = pure 4-bit).", nullptr},
    {"metric", get_metric, nullptr, "Distance metric: 'cosine', 'dot', or 'l2'.", nullptr},
    {"padded_dim", get_padded_dim, nullptr, "RHDH output dimension (`dim.next_power_of_two()`).", nullptr},
    {"packed_bytes_per_vec", get_packed_bytes_per_vec, nullptr, "Bytes per packed vector.", nullptr},
    {"pb4_per_vec", get_pb4_per_vec, nullptr, "Bytes in the 4-bit block per packed vector (0 for pure 2-bit).",
     nullptr},
    {"rescore", get_rescore, nullptr,
     "Precision of the rescoring copy: 'float32', 'float16', 'int8', or None (no rescoring).", nullptr},
    {"rescore_on_disk", get_rescore_on_disk, nullptr,
     "True when a loaded index reads its rescoring copy from its file per query.", nullptr},
    {"rescore_factor", get_rescore_factor, nullptr,
     "Candidates per result rescored by search (set_rescore_factor; default 4).", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyObject* kivo_repr(PyObject* self) {
    return read_shared(self, [](engine::Kivo& e) {
        const std::string text = "Kivo(dim=" + std::to_string(e.dim()) + ", n=" + std::to_string(e.len()) +
                                 ", bit_width=" + std::to_string(e.bit_width()) +
                                 ", index_type=" + std::string(vocab::index_type_name(e.index_type())) + ")";
        return text_of(text);
    });
}

// len() expects a Py_ssize_t with -1 meaning an error, so the shared hold is taken directly rather
// than through read_shared, which returns PyObject*.
Py_ssize_t kivo_length(PyObject* self) {
    PyKivo* kivo = as_kivo(self);
    if (kivo == nullptr) return -1;
    SharedAccess access(kivo);
    if (!access.ok()) return -1;
    const uint64_t n = engine_of(kivo).len();
    // len() returns uint64_t, which can exceed PY_SSIZE_T_MAX; the message follows CPython's own
    // wording for that overflow.
    if (n > static_cast<uint64_t>(PY_SSIZE_T_MAX)) {
        raise_message(PyExc_OverflowError, "cannot fit 'int' into an index-sized integer");
        return -1;
    }
    return static_cast<Py_ssize_t>(n);
}

}  // namespace

PyTypeObject* kivo_type() { return g_kivo_type; }

PyObject* new_kivo_instance(engine::Kivo&& engine) {
    PyTypeObject* type = g_kivo_type;
    PyObject* obj = type->tp_alloc(type, 0);
    if (obj == nullptr) return nullptr;
    auto* kivo = reinterpret_cast<PyKivo*>(obj);
    // The access bookkeeping starts with no holders and no owner. The optional has to be
    // constructed explicitly, which the memory from tp_alloc does not do.
    kivo->access = 0;
    kivo->owner = 0;
    kivo->n_holders = 0;
    try {
        new (&kivo->engine) std::optional<engine::Kivo>(std::move(engine));
    } catch (...) {
        // An empty optional is constructed so that kivo_dealloc, which Py_DECREF runs, always has
        // a constructed object to destroy.
        new (&kivo->engine) std::optional<engine::Kivo>();
        Py_DECREF(obj);
        return raise_from_cpp_exception();
    }
    return obj;
}

PyKivo* as_kivo(PyObject* self) {
    // Exact type match only; the class is not subclassable, so no subclass instance can exist.
    if (self != nullptr && g_kivo_type != nullptr && Py_IS_TYPE(self, g_kivo_type)) {
        return reinterpret_cast<PyKivo*>(self);
    }
    // Reached only when the function stored on the class is called with
    // another object as receiver and the interpreter let it through.
    raise_message(PyExc_TypeError, object_message(self != nullptr ? self : Py_None, "cannot be converted to 'Kivo'"));
    return nullptr;
}

namespace {

bool holds_shared(const PyKivo* self, unsigned long me) {
    // Linear scan of the at most kMaxSharedHolders thread idents recorded for shared holds.
    return std::find(self->holders, self->holders + self->n_holders, me) != self->holders + self->n_holders;
}

// Waits, the interpreter lock released between looks, until `free()` holds.
// Only another thread's call can end the wait, and such a call has released
// the lock (no Python code of this process runs while a thread waits for the
// lock otherwise). False with the exception set when a signal handler raised.
template <class Free>
bool wait_until(Free free) {
    // The pause doubles after each look, capped at 2000 microseconds: 20, 40, 80, and so on up to
    // 1280, then 2000 for every later pause.
    long pause_us = 20;
    while (!free()) {
        Py_BEGIN_ALLOW_THREADS
        struct timespec pause{0, pause_us * 1000};
        nanosleep(&pause, nullptr);
        Py_END_ALLOW_THREADS
        pause_us = std::min<long>(pause_us * 2, 2000);
        // Signals are checked with the lock held again, after each pause, so Ctrl-C can end a wait
        // that would otherwise continue.
        if (PyErr_CheckSignals() < 0) return false;
    }
    return true;
}

}  // namespace

SharedAccess::SharedAccess(PyKivo* self) : self_(self) {
    const unsigned long me = PyThread_get_thread_ident();
    // access is the number of shared holds, or -1 while one thread holds exclusive access as
    // `owner`. The same thread asking for a shared hold while it holds exclusive access would wait
    // forever, so it fails at once.
    if (self_->access < 0 && self_->owner == me) {
        raise_message(PyExc_RuntimeError, "Already mutably borrowed");
        self_ = nullptr;
        return;
    }
    // The wait also requires a free slot in `holders`, so at most kMaxSharedHolders shared holds
    // exist at once.
    if (!wait_until([&] { return self_->access >= 0 && self_->n_holders < PyKivo::kMaxSharedHolders; })) {
        self_ = nullptr;
        return;
    }
    // The interpreter lock is held from the last check of `free()` to here, so no other thread can
    // change the state in between.
    ++self_->access;
    self_->holders[self_->n_holders++] = me;
}

SharedAccess::~SharedAccess() {
    // A constructor that failed left self_ null, so nothing is released.
    if (self_ == nullptr) return;
    --self_->access;
    // Drops one of this thread's entries (the holds of one thread nest).
    const unsigned long me = PyThread_get_thread_ident();
    for (int i = self_->n_holders - 1; i >= 0; --i) {
        if (self_->holders[i] != me) continue;
        // Swap-remove: the last entry moves into the freed slot, so the order of `holders` is not
        // kept.
        self_->holders[i] = self_->holders[--self_->n_holders];
        break;
    }
}

ExclusiveAccess::ExclusiveAccess(PyKivo* self) : self_(self) {
    const unsigned long me = PyThread_get_thread_ident();
    // Waiting would never end if this thread already holds the instance, shared or exclusive, such
    // as a mutating call made during a read on the same thread, so this fails at once instead.
    if ((self_->access < 0 && self_->owner == me) || (self_->access > 0 && holds_shared(self_, me))) {
        raise_message(PyExc_RuntimeError, "Already borrowed");
        self_ = nullptr;
        return;
    }
    // Exclusive access waits until no shared or exclusive hold remains.
    if (!wait_until([&] { return self_->access == 0; })) {
        self_ = nullptr;
        return;
    }
    self_->access = -1;
    self_->owner = me;
}

ExclusiveAccess::~ExclusiveAccess() {
    if (self_ == nullptr) return;
    self_->access = 0;
    self_->owner = 0;
}

PyObject* create_kivo_type(PyObject* module) {
    // A later call returns the existing class with a new reference, so every import shares one
    // class.
    if (g_kivo_type != nullptr) {
        Py_INCREF(g_kivo_type);
        return reinterpret_cast<PyObject*>(g_kivo_type);
    }
    // The method table must outlive the class: it is built once, in class
    // order (bindings, then accessors), and kept for the process.
    static std::vector<PyMethodDef> methods;
    // Clearing means a retry after a failed class creation does not duplicate the entries.
    methods.clear();
    for (std::size_t i = 0; i < binding_method_count; ++i) methods.push_back(*binding_methods[i]);
    for (std::size_t i = 0; i < accessor_method_count; ++i) methods.push_back(*accessor_methods[i]);
    // The null entry terminates the method table.
    methods.push_back({nullptr, nullptr, 0, nullptr});

    PyType_Slot slots[] = {
        {Py_tp_doc, const_cast<char*>(kClassDoc)},
        {Py_tp_new, reinterpret_cast<void*>(kivo_new)},
        {Py_tp_dealloc, reinterpret_cast<void*>(kivo_dealloc)},
        {Py_tp_repr, reinterpret_cast<void*>(kivo_repr)},
        {Py_mp_length, reinterpret_cast<void*>(kivo_length)},
        {Py_tp_getset, kGetSet},
        {Py_tp_methods, methods.data()},
        {0, nullptr},
    };
    // No Py_TPFLAGS_BASETYPE (not subclassable), no GC (instances hold no
    // Python references), no __dict__ or weak reference slots.
    PyType_Spec type_spec = {"kivo.Kivo", static_cast<int>(sizeof(PyKivo)), 0, Py_TPFLAGS_DEFAULT, slots};
    // The class is a heap type tied to `module`; on failure the error from type creation stays
    // set.
    PyObject* type = PyType_FromModuleAndSpec(module, &type_spec, nullptr);
    if (type == nullptr) return nullptr;
    // The class lives as long as the process: the module may be imported
    // again, and every instance must keep meeting the same class.
    Py_INCREF(type);
    g_kivo_type = reinterpret_cast<PyTypeObject*>(type);
    return type;
}

}  // namespace kivo::python
