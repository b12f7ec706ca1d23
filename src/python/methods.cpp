// Method bindings of class Kivo: add, search, fit, build, the runtime
// setters, save, load, the recommendations and the variance profiling
// (remove and upsert: remove.cpp). Each
// method's parameters, docstring, function and table entry stand together.
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "args.h"
#include "bind.h"
#include "bytes.h"
#include "call_hooks.h"
#include "convert.h"
#include "errors.h"
#include "ingest_args.h"
#include "kivo_type.h"
#include "module_state.h"
#include "pyref.h"
#include "signals.h"
#include "remove.h"

namespace kivo::python {

namespace {

// Result entries as new dicts {"id": int, "score": float}, keys in this order
// (the module's interned keys).
PyObject* result_list(const ModuleState& state, const std::vector<search::ScoredId>& results) {
    // Builds the whole list before returning it, so a failure part-way never hands out a
    // half-filled list. PyList_New leaves every slot NULL, and a list with NULL slots can still be
    // freed, so each early return just drops the partial list. Example: results {id 7, score 0.5}
    // and {id 3, score 0.25} give [{"id": 7, "score": 0.5}, {"id": 3, "score": 0.25}], in the
    // engine's order.
    PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(results.size())));
    if (!list) return nullptr;
    for (std::size_t i = 0; i < results.size(); ++i) {
        PyRef dict = PyRef::steal(PyDict_New());
        if (!dict) return nullptr;
        // PyDict_SetItem takes its own reference to the key and the value, so the dict keeps id
        // alive after this local guard lets go of it.
        PyRef id = PyRef::steal(PyLong_FromUnsignedLongLong(results[i].id));
        if (!id || PyDict_SetItem(dict.get(), state.key_id, id.get()) < 0) return nullptr;
        // The score is widened to a Python float (a C double); the value is not rounded.
        PyRef score = PyRef::steal(PyFloat_FromDouble(static_cast<double>(results[i].score)));
        if (!score || PyDict_SetItem(dict.get(), state.key_score, score.get()) < 0) return nullptr;
        // PyList_SET_ITEM steals the reference and does not check the slot, so the dict is
        // released from its guard instead of being copied; the index i is always inside the list's
        // length.
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), dict.release());
    }
    // Ownership of the finished list passes to the caller.
    return list.release();
}

// ---- Kivo.add -------------------------------------------------------------------

const char* const kAddParams[] = {"ids", "vectors", "threads", "progress"};
// `threads` and `progress` are keyword-only.
const Signature kAddSignature{"Kivo.add()", kAddParams, 4, 2, 2};

// Everything up to "--" followed by a blank line is the text signature that inspect.signature and
// help() read; the rest is __doc__. Its parameter names and the bare "*" must agree with
// kAddSignature, or the documented call shape and the accepted one differ.
const char kAddDoc[] =
    "add($self, ids, vectors, *, threads=None, progress=None)\n--\n\n"
    "Add vectors to the index.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "ids : list[int]\n"
    "    Unique integer IDs for each vector.\n"
    "vectors : list[list[float]] or numpy.ndarray\n"
    "    The embedding vectors to index: a list of lists of floats, or a float32\n"
    "    array of shape ``[n, dim]`` (a C-ordered array is read in place, without\n"
    "    a copy).\n"
    "threads : int, keyword-only\n"
    "    Left out (or None), the call runs on the calling thread and holds the\n"
    "    interpreter lock. Given, the interpreter lock is released while the\n"
    "    index works (other Python threads run on; their calls on this index\n"
    "    wait for this one), and an HNSW index inserts on that many threads\n"
    "    (0 = every core this process may run on). One thread builds the same\n"
    "    graph run after run; more threads build a graph that may differ\n"
    "    between runs but searches as well. Other index types, and HNSW with\n"
    "    ``hnsw_selection='closest'``, insert on one thread.\n"
    "progress : bool or callable, keyword-only\n"
    "    None or False (default): quiet. True: a progress bar on sys.stderr\n"
    "    when it is a terminal, otherwise a line every few seconds. A callable\n"
    "    is called as ``progress(done, total)`` with growing counts of vectors\n"
    "    stored, the last call with done == total; an exception it raises\n"
    "    stops the call and is raised by it.\n"
    "\n"
    "A signal (Ctrl-C) stops a long call with ``KeyboardInterrupt``; the vectors\n"
    "added before it stay in the index, each complete and searchable, the rest\n"
    "are not added (``len()`` tells how many are in).\n"
    "\n"
    "Vectors holding NaN or infinite values are stored, but rank arbitrarily in\n"
    "searches: the call warns with a ``RuntimeWarning`` naming the first such\n"
    "vector and their count (a warning filter that turns it into an error\n"
    "stops the call before anything is added).\n";

// The exclusive guard keeps any other method off the engine while vectors are stored. The thread
// count is only parsed when threads is given, so leaving it out keeps both the interpreter lock
// and the default options.threads.
PyObject* kivo_add(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return with_arguments<Access::Exclusive, 4>(
        kAddSignature, self, args, nargs, kwnames, [&](engine::Kivo& engine, PyObject* const* a) -> PyObject* {
            IngestArgs in;
            // Ids and vectors are read and checked against the index's dimension before anything
            // else. A wrong dimension or a malformed list therefore fails before any hook is set
            // up or any warning is given.
            if (!convert_ingest_args(a[0], a[1], engine.dim(), in)) return nullptr;
            engine::IngestOptions options;
            // Missing and None both mean "stay on the calling thread with the lock held". Any
            // other value releases the lock inside hooks.run.
            const bool unlocked = a[2] != nullptr && a[2] != Py_None;
            if (unlocked && !to_threads(a[2], options.threads)) return nullptr;
            CallHooks hooks;
            // The name "add" is passed along so progress reporting and its errors can name the
            // call. False and None leave the call quiet.
            if (!hooks.set_progress(a[3], "add")) return nullptr;
            // Runs after the arguments are checked but before any vector is stored. A warning
            // filter that turns the RuntimeWarning into an error therefore returns here with
            // nothing added.
            if (!warn_non_finite(in, engine.dim(), "add()")) return nullptr;
            // Read only after set_progress succeeded; the engine calls it with counts of vectors
            // stored.
            options.progress = hooks.progress();
            // The lambda runs with the lock released when unlocked is true. is_flat picks the path
            // that reads a C-ordered float32 array in place rather than a list of rows.
            const Status done = hooks.run(unlocked, [&] {
                return in.is_flat ? engine.add_flat(in.ids, in.flat, hooks.interrupt(), options)
                                  : engine.add(in.ids, in.rows, hooks.interrupt(), options);
            });
            // The progress callback's last call may raise after the work is done.
            if (done && PyErr_Occurred()) return nullptr;
            // A successful Status becomes None; a failed one raises the matching Python exception.
            return none_or_error(done);
        });
}
// A METH_FASTCALL | METH_KEYWORDS function takes (self, args, nargs, kwnames), which is not the
// PyCFunction type, so the entry stores it through as_cfunction; CPython calls it back by the
// flags.
const PyMethodDef kAddMethod{"add", as_cfunction(kivo_add), METH_FASTCALL | METH_KEYWORDS, kAddDoc};

// ---- Kivo.search ----------------------------------------------------------------

const char* const kSearchParams[] = {"query", "k", "allowlist", "rescore_factor"};
// Matches the docstring: four parameters, query and k required, the first three accepted by
// position, rescore_factor only by keyword.
const Signature kSearchSignature{"Kivo.search()", kSearchParams, 4, 2, 3};

// Like every docstring here, its first line must agree with the Signature above it.
const char kSearchDoc[] =
    "search($self, query, k, allowlist=None, *, rescore_factor=None)\n--\n\n"
    "Search for the K nearest neighbors.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "query : list[float] or numpy.ndarray\n"
    "    The query vector: a list of floats, or a float32 array of shape ``[dim]``.\n"
    "k : int\n"
    "    Number of results to return.\n"
    "allowlist : list[int], optional\n"
    "    If provided, only these IDs are candidates (pre-filtered).\n"
    "rescore_factor : int, optional, keyword-only\n"
    "    Index built with ``rescore``: take ``k * rescore_factor`` candidates\n"
    "    from the codes and return the best k by the rescoring copy (default:\n"
    "    the index's factor, see ``set_rescore_factor``). Ignored without\n"
    "    ``rescore``.\n"
    "\n"
    "Returns\n"
    "-------\n"
    "list[dict]\n"
    "    Each dict has keys 'id' (int) and 'score' (float), sorted by score descending.\n"
    "    With ``rescore`` the scores are the metric's own values computed from\n"
    "    the rescoring copy at its precision (cosine within [-1, 1]; dot the dot\n"
    "    product; l2 the dot product minus half the stored vector's squared\n"
    "    norm), not the codes' estimates.\n";

// Shared access lets searches from several threads run together; any exclusive method (add, fit,
// build, a setter) waits for them or makes them wait.
PyObject* kivo_search(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return with_arguments<Access::Shared, 4>(
        kSearchSignature, self, args, nargs, kwnames, [&](engine::Kivo& engine, PyObject* const* a) -> PyObject* {
            // k, then the allowlist, then the query, then the factor.
            uint64_t k = 0;
            // k is converted first, so a bad k is reported before a large allowlist or query is
            // read.
            if (!to_u64(a[1], "k", k)) return nullptr;
            std::vector<uint64_t> allowlist;
            // A missing or None allowlist means no filter. An empty list is a filter that admits
            // no ID.
            const bool filtered = a[2] != nullptr && a[2] != Py_None;
            if (filtered && !extract_ids(a[2], "allowlist", allowlist)) return nullptr;
            std::vector<float> query;
            // The query must have exactly engine.dim() floats; anything else fails here before
            // searching.
            if (!extract_vector(a[0], engine.dim(), query)) return nullptr;
            std::optional<uint64_t> factor;
            // A missing or None factor is meant to leave the optional empty, so the engine falls
            // back to the index's own factor (set by set_rescore_factor).
            if (!to_optional_rescore_factor(a[3], factor)) return nullptr;

            std::optional<std::span<const uint64_t>> filter;
            if (filtered) filter = std::span<const uint64_t>(allowlist);  // empty stays a filter
            // allowlist lives until the end of the lambda, so the span passed to the engine stays
            // valid for the whole search.
            auto results = engine.search(query, k, filter, factor);
            if (!results) return raise_engine_error(results.error());
            // module_state_of(self) supplies the interned "id" and "score" keys that result_list
            // puts in each dict.
            return result_list(module_state_of(self), *results);
        });
}
const PyMethodDef kSearchMethod{"search", as_cfunction(kivo_search),
                         METH_FASTCALL | METH_KEYWORDS, kSearchDoc};

// ---- Kivo.fit -------------------------------------------------------------------

const char* const kFitParams[] = {"vectors"};
// One parameter, required, and it may also be given by keyword.
const Signature kFitSignature{"Kivo.fit()", kFitParams, 1, 1};

const char kFitDoc[] =
    "fit($self, vectors)\n--\n\n"
    "Compute per-dimension standardization parameters for L2 metric.\n"
    "\n"
    "Must be called before ``add()``; a no-op for non-L2 metrics.\n"
    "\n"
    "The quantizer assumes rotated coordinates close to N(0,1). Raw-magnitude\n"
    "vectors (L2 metric) can deviate from that; after ``fit``, every vector and\n"
    "query is standardized as ``(x - mean) / std`` before encoding.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "vectors : list[list[float]] or numpy.ndarray\n"
    "    A representative sample (50\xE2\x80\x93" "500 vectors is enough).\n"
    "\n"
    "Example\n"
    "-------\n"
    ">>> index = Kivo(384, metric=\"l2\", bit_width=4)\n"
    ">>> index.fit(sample)\n"
    ">>> index.add(ids, vectors)\n"
    ">>> index.search(query, 10)\n";

// Exclusive, because fit changes the parameters that every later add and search standardizes with.
PyObject* kivo_fit(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return with_arguments<Access::Exclusive, 1>(
        kFitSignature, self, args, nargs, kwnames, [&](engine::Kivo& engine, PyObject* const* a) -> PyObject* {
            std::vector<std::vector<float>> rows;
            // Copies the sample into row vectors of engine.dim() floats each; a wrong width fails
            // before the engine is touched.
            if (!extract_vectors(a[0], engine.dim(), rows)) return nullptr;
            return none_or_error(engine.fit(rows));
        });
}
const PyMethodDef kFitMethod{"fit", as_cfunction(kivo_fit), METH_FASTCALL | METH_KEYWORDS, kFitDoc};

// ---- Kivo.build -----------------------------------------------------------------

const char* const kBuildParams[] = {"threads", "progress"};
// No parameter is required and none can be given by position, so both threads and progress are
// keyword-only.
const Signature kBuildSignature{"Kivo.build()", kBuildParams, 2, 0, 0};

const char kBuildDoc[] =
    "build($self, *, threads=None, progress=None)\n--\n\n"
    "Build the search index.\n"
    "\n"
    "- BruteForce: no-op; the index is always ready after ``add()``.\n"
    "- IvfFlat: runs k-means over the added vectors; must be called before\n"
    "  ``search()``.\n"
    "- HNSW: no-op; the graph is built during ``add()``.\n"
    "\n"
    "``threads`` (keyword-only): left out, the call holds the interpreter lock;\n"
    "given, the lock is released while the index is built (other threads' calls\n"
    "on this index wait for it). ``progress`` (keyword-only): as in ``add()``,\n"
    "counting the vectors built into the index.\n"
    "\n"
    "A signal (Ctrl-C) stops it with ``KeyboardInterrupt`` and leaves the index\n"
    "exactly as it was before the call.\n";

// The thread count is validated but not used. Giving threads matters only because it makes
// hooks.run release the interpreter lock.
PyObject* kivo_build(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return with_arguments<Access::Exclusive, 2>(
        kBuildSignature, self, args, nargs, kwnames, [&](engine::Kivo& engine, PyObject* const* a) -> PyObject* {
            // Parsed and checked; building uses one thread for now.
            unsigned threads = 1;
            const bool unlocked = a[0] != nullptr && a[0] != Py_None;
            if (unlocked && !to_threads(a[0], threads)) return nullptr;
            (void)threads;
            CallHooks hooks;
            if (!hooks.set_progress(a[1], "build")) return nullptr;
            const ProgressReport progress = hooks.progress();
            // The total is taken before building, because building consumes the pending vectors.
            const uint64_t total = engine.pending_build();
            // The first report, (0, total), is made before the engine starts. The (total, total)
            // report is made only on success, so a failed or interrupted build never reports
            // completion.
            progress(0, total);
            const Status done = hooks.run(unlocked, [&] { return engine.build(hooks.interrupt()); });
            if (done) progress(total, total);
            // Checked before the Status, so an exception raised by the callback (in any of its
            // calls) wins over whatever the engine returned.
            if (PyErr_Occurred()) return nullptr;  // the callback raised
            return none_or_error(done);
        });
}
// Entries for exclusive methods look the same as shared ones; the access kind comes only from the
// with_arguments template argument.
const PyMethodDef kBuildMethod{"build", as_cfunction(kivo_build), METH_FASTCALL | METH_KEYWORDS, kBuildDoc};

// ---- Kivo.set_ef_search ---------------------------------------------------------

const char* const kEfParams[] = {"ef"};
// Also used by keyword: set_ef_search(ef=…).
const Signature kEfSignature{"Kivo.set_ef_search()", kEfParams, 1, 1};

const char kSetEfSearchDoc[] =
    "set_ef_search($self, ef)\n--\n\n"
    "Update HNSW ef_search at runtime without rebuilding the index.\n"
    "\n"
    "Trades recall for queries per second. No-op for non-HNSW index types.\n"
    "Higher = better recall, lower QPS.\n";

// Exclusive, because the new ef must not change under a running search.
PyObject* kivo_set_ef_search(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return with_arguments<Access::Exclusive, 1>(
        kEfSignature, self, args, nargs, kwnames, [&](engine::Kivo& engine, PyObject* const* a) -> PyObject* {
            uint64_t ef = 0;
            // The value is range-checked as an unsigned 64-bit integer; the engine ignores it for
            // non-HNSW indexes.
            if (!to_u64(a[0], "ef", ef)) return nullptr;
            engine.set_ef_search(ef);
            Py_RETURN_NONE;
        });
}
const PyMethodDef kSetEfSearchMethod{"set_ef_search", as_cfunction(kivo_set_ef_search),
                         METH_FASTCALL | METH_KEYWORDS, kSetEfSearchDoc};

// ---- Kivo.set_nprobe ------------------------------------------------------------

const char* const kNprobeParams[] = {"nprobe"};
const Signature kNprobeSignature{"Kivo.set_nprobe()", kNprobeParams, 1, 1};

const char kSetNprobeDoc[] =
    "set_nprobe($self, nprobe)\n--\n\n"
    "Update IvfFlat nprobe at runtime. Higher = better recall, lower QPS.\n";

// Same pattern as set_ef_search; the engine uses nprobe only for IvfFlat.
PyObject* kivo_set_nprobe(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return with_arguments<Access::Exclusive, 1>(
        kNprobeSignature, self, args, nargs, kwnames, [&](engine::Kivo& engine, PyObject* const* a) -> PyObject* {
            uint64_t nprobe = 0;
            if (!to_u64(a[0], "nprobe", nprobe)) return nullptr;
            engine.set_nprobe(nprobe);
            Py_RETURN_NONE;
        });
}
const PyMethodDef kSetNprobeMethod{"set_nprobe", as_cfunction(kivo_set_nprobe),
                         METH_FASTCALL | METH_KEYWORDS, kSetNprobeDoc};

// ---- Kivo.set_rescore_factor ----------------------------------------------------

const char* const kFactorParams[] = {"factor"};
// One required parameter, also accepted by keyword.
const Signature kFactorSignature{"Kivo.set_rescore_factor()", kFactorParams, 1, 1};

const char kSetRescoreFactorDoc[] =
    "set_rescore_factor($self, factor)\n--\n\n"
    "Set how many candidates per result a search rescores (default 4).\n"
    "\n"
    "A search for k results takes ``k * factor`` candidates from the codes and\n"
    "returns the best k by the rescoring copy. Higher = better recall, lower\n"
    "QPS; ``factor`` is at least 1. Not stored in the file. No-op for an\n"
    "index without ``rescore``.\n";

// to_rescore_factor, not to_u64, converts the value, so the docstring's lower bound of 1 is
// enforced while the arguments are read. The setting lives only in memory and is not written by
// save.
PyObject* kivo_set_rescore_factor(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return with_arguments<Access::Exclusive, 1>(
        kFactorSignature, self, args, nargs, kwnames, [&](engine::Kivo& engine, PyObject* const* a) -> PyObject* {
            uint64_t factor = 0;
            if (!to_rescore_factor(a[0], "factor", factor)) return nullptr;
            engine.set_rescore_factor(factor);
            Py_RETURN_NONE;
        });
}
const PyMethodDef kSetRescoreFactorMethod{"set_rescore_factor", as_cfunction(kivo_set_rescore_factor),
                                          METH_FASTCALL | METH_KEYWORDS, kSetRescoreFactorDoc};

// ---- Kivo.save ------------------------------------------------------------------

const char* const kPathParams[] = {"path"};
// kPathParams is shared with nothing else; load declares its own list because it takes more
// parameters.
const Signature kSaveSignature{"Kivo.save()", kPathParams, 1, 1};

const char kSaveDoc[] =
    "save($self, path)\n--\n\n"
    "Save the index to a .kivo file.\n"
    "\n"
    "``path`` is a ``str`` or an ``os.PathLike`` (such as ``pathlib.Path``)\n"
    "whose ``__fspath__()`` gives one.\n"
    "\n"
    "IvfFlat: vectors added after the last ``build()`` are written into the\n"
    "file as well, in the lists the next ``build()`` would put them in.\n"
    "\n"
    "The save is atomic and durable: the index is written to a temporary file\n"
    "in the same directory, flushed to disk and renamed over ``path``, so the\n"
    "file is always either the old or the new index, whatever happens (an\n"
    "error, a full disk, Ctrl-C, the process killed). After a failure the old\n"
    "file is left byte for byte as it was. The new file keeps the old one's\n"
    "permission bits but belongs to the saving user, and a hard link to the\n"
    "old file keeps the old content; a symbolic link is followed. A process\n"
    "killed mid-save leaves its temporary file ``.<name>.tmp-<pid>-<n>`` beside\n"
    "it; a later save of the same path removes such files once their writer's\n"
    "process is gone (never one of a live writer).\n"
    "A signal (Ctrl-C) stops a long save with ``KeyboardInterrupt``, the old\n"
    "file intact.\n";

// Shared access: saving only reads the index, so searches may run during a save while add or build
// wait.
PyObject* kivo_save(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return with_arguments<Access::Shared, 1>(
        kSaveSignature, self, args, nargs, kwnames, [&](engine::Kivo& engine, PyObject* const* a) -> PyObject* {
            std::string path;
            // to_path accepts a str or an os.PathLike and gives the file-system path as a
            // std::string.
            if (!to_path(a[0], "path", path)) return nullptr;
            // signal_interrupt_check lets Ctrl-C stop a long write; the engine's atomic write
            // leaves the old file in place either way.
            return none_or_error(engine.save(path, signal_interrupt_check()));
        });
}
const PyMethodDef kSaveMethod{"save", as_cfunction(kivo_save), METH_FASTCALL | METH_KEYWORDS, kSaveDoc};

// ---- Kivo.recommended_m ---------------------------------------------------------

const char* const kNParams[] = {"n"};
// One required parameter, n.
const Signature kRecommendedSignature{"Kivo.recommended_m()", kNParams, 1, 1};

// No $self in the text signature, because the entry is METH_STATIC.
const char kRecommendedMDoc[] =
    "recommended_m(n)\n--\n\n"
    "Recommended HNSW M value for a given corpus size.\n"
    "\n"
    "M is the maximum number of neighbours per node. From about a million\n"
    "vectors on, M = 32 lets greedy search stop at poor local minima; M = 64\n"
    "restores recall.\n"
    "\n"
    "Returns\n"
    "-------\n"
    "int\n"
    "    32 for N < 1_000_000, 64 for N \xE2\x89\xA5 1_000_000.\n";

// A static method: no instance is involved, so arguments are matched directly without any access
// guard or engine.
PyObject* kivo_recommended_m(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    (void)self;  // static method: no receiver
    PyObject* a[1];
    // match_fastcall fills a[] in declaration order from positional and keyword arguments, or sets
    // the error and returns false.
    if (!match_fastcall(kRecommendedSignature, args, nargs, kwnames, a)) return nullptr;
    uint64_t n = 0;
    if (!to_u64(a[0], "n", n)) return nullptr;
    // Example: n = 999999 gives 32; n = 1000000 gives 64.
    return PyLong_FromLong(n < 1000000 ? 32 : 64);
}
const PyMethodDef kRecommendedMMethod{"recommended_m", as_cfunction(kivo_recommended_m),
                         METH_FASTCALL | METH_KEYWORDS | METH_STATIC, kRecommendedMDoc};

// ---- Kivo.load ------------------------------------------------------------------

const char* const kLoadParams[] = {"path", "hnsw_selection", "rescore_on_disk"};
// path is required and is the only positional parameter; hnsw_selection and rescore_on_disk are
// keyword-only.
const Signature kLoadSignature{"Kivo.load()", kLoadParams, 3, 1, 1};

// $cls marks the first parameter as the class, matching METH_CLASS.
const char kLoadDoc[] =
    "load($cls, path, *, hnsw_selection=\"diverse\", rescore_on_disk=None)\n--\n\n"
    "Load an index from a .kivo file.\n"
    "\n"
    "The file is read into memory the index owns, so it may be replaced or\n"
    "deleted afterwards; a file cut short or rewritten while it is read gives\n"
    "an ``OSError``, never a crash. A signal (Ctrl-C) stops a long load with\n"
    "``KeyboardInterrupt``.\n"
    "\n"
    "``path`` is a ``str`` or an ``os.PathLike`` (such as ``pathlib.Path``)\n"
    "whose ``__fspath__()`` gives one. ``hnsw_selection`` chooses how vectors\n"
    "added to a loaded HNSW index pick their links ('diverse' or 'closest', as\n"
    "in the constructor); the file does not store it. Other index types ignore\n"
    "it.\n"
    "\n"
    "For an index saved with ``rescore``, ``rescore_on_disk`` chooses where its\n"
    "rescoring copy lives: True keeps it in the file and reads the candidates'\n"
    "rows per query (the open file is kept, so a later save over the path does\n"
    "not change this index; a file cut short under it makes searches raise\n"
    "``OSError``), False reads it into memory, None (default) does as the index\n"
    "was created. The copy's dimension, count, precision and checksum are\n"
    "checked at load.\n";

// There is no instance to guard, so the arguments are matched here rather than through
// with_arguments. Any C++ exception thrown while loading is caught and turned into a Python
// exception instead of unwinding through the interpreter.
PyObject* kivo_load(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    (void)self;  // the class; it cannot be subclassed, so it is not consulted
    try {
        PyObject* a[3];
        if (!match_fastcall(kLoadSignature, args, nargs, kwnames, a)) return nullptr;
        std::string path;
        if (!to_path(a[0], "path", path)) return nullptr;
        vocab::HnswSelection selection = vocab::HnswSelection::Diverse;
        // A missing argument keeps Diverse. An explicit None is not skipped: to_hnsw_selection
        // raises TypeError for anything that is not a str.
        if (a[1] != nullptr && !to_hnsw_selection(a[1], selection)) return nullptr;
        engine::LoadOptions options;
        // Missing or None leaves options.rescore_on_disk unset, so the index keeps its rescoring
        // copy where it was when created.
        if (a[2] != nullptr && a[2] != Py_None) {
            bool on_disk = false;
            // Only True or False pass; 1, 0 or other truthy values raise TypeError naming
            // rescore_on_disk.
            if (!to_strict_bool(a[2], "rescore_on_disk", on_disk)) return nullptr;
            options.rescore_on_disk = on_disk;
        }
        auto loaded = engine::Kivo::load_mmap(path, signal_interrupt_check(), options);
        if (!loaded) return raise_engine_error(loaded.error());
        // The selection is applied after loading because the file does not store it.
        loaded->set_hnsw_selection(selection);
        // The loaded engine is moved into a new instance with access free; this returns NULL with
        // an error set if the instance cannot be allocated.
        return new_kivo_instance(std::move(*loaded));
    } catch (...) {
        return raise_from_cpp_exception();
    }
}
// METH_CLASS makes the class the first argument, so Kivo.load(path) is called on the class, not an
// instance.
const PyMethodDef kLoadMethod{"load", as_cfunction(kivo_load),
                         METH_FASTCALL | METH_KEYWORDS | METH_CLASS, kLoadDoc};

// ---- Kivo.is_empty --------------------------------------------------------------

const char kIsEmptyDoc[] =
    "is_empty($self)\n--\n\n"
    "True if the index contains no vectors.\n";

// A METH_NOARGS function still receives a second argument, always NULL, so it keeps the
// two-argument PyCFunction form.
PyObject* kivo_is_empty(PyObject* self, PyObject*) {
    return with_engine<Access::Shared>(self, [&](engine::Kivo& engine) -> PyObject* {
        // PyBool_FromLong gives the shared True or False object.
        return PyBool_FromLong(engine.len() == 0);
    });
}
const PyMethodDef kIsEmptyMethod{"is_empty", as_cfunction(kivo_is_empty), METH_NOARGS, kIsEmptyDoc};

// ---- Kivo.is_mixed --------------------------------------------------------------

const char kIsMixedDoc[] =
    "is_mixed($self)\n--\n\n"
    "True when index uses mixed 4-bit/2-bit quantization.\n";

// Mixed means some but not all padded dimensions use 4 bits. Example with padded_dim 384: n4 = 0
// (all 2-bit) and n4 = 384 (all 4-bit) give False, n4 = 192 gives True.
PyObject* kivo_is_mixed(PyObject* self, PyObject*) {
    return with_engine<Access::Shared>(self, [&](engine::Kivo& engine) -> PyObject* {
        const uint64_t n4 = engine.n4_dims();
        return PyBool_FromLong(n4 > 0 && n4 < engine.padded_dim());
    });
}
const PyMethodDef kIsMixedMethod{"is_mixed", as_cfunction(kivo_is_mixed), METH_NOARGS, kIsMixedDoc};

// ---- Kivo.profile_variance ------------------------------------------------------

const char* const kProfileParams[] = {"sample_vecs"};
// One required parameter, sample_vecs.
const Signature kProfileSignature{"Kivo.profile_variance()", kProfileParams, 1, 1};

const char kProfileVarianceDoc[] =
    "profile_variance($self, sample_vecs)\n--\n\n"
    "Profile per-dimension variance of RHDH-rotated embeddings.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "sample_vecs : list[list[float]] or numpy.ndarray\n"
    "    Representative sample (50\xE2\x80\x93" "500 vectors).\n"
    "\n"
    "Returns\n"
    "-------\n"
    "list[float]\n"
    "    Per-dimension variance in RHDH-rotated+scaled space (length = padded_dim).\n"
    "    Values close to 1.0 confirm RHDH is equalising the distribution. To pick\n"
    "    a mixed 4-bit/2-bit split from the same sample, use ``optimal_n4_dims``.\n";

// Shared access: profiling reads the rotation but changes nothing, so it may run beside searches.
PyObject* kivo_profile_variance(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return with_arguments<Access::Shared, 1>(
        kProfileSignature, self, args, nargs, kwnames, [&](engine::Kivo& engine, PyObject* const* a) -> PyObject* {
            std::vector<std::vector<float>> rows;
            // Every sample row must have engine.dim() floats; the result is measured in the
            // padded, rotated space, so its length is the engine's, not the input's.
            if (!extract_vectors(a[0], engine.dim(), rows)) return nullptr;
            auto profile = engine.profile_variance(rows);
            if (!profile) return raise_engine_error(profile.error());
            PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(profile->size())));
            if (!list) return nullptr;
            for (std::size_t i = 0; i < profile->size(); ++i) {
                // PyList_SET_ITEM below steals this reference. If creating a float fails, the
                // unfilled NULL slots let the list be dropped safely.
                PyObject* value = PyFloat_FromDouble(static_cast<double>((*profile)[i]));
                if (value == nullptr) return nullptr;
                PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), value);
            }
            return list.release();
        });
}
const PyMethodDef kProfileVarianceMethod{"profile_variance", as_cfunction(kivo_profile_variance),
                         METH_FASTCALL | METH_KEYWORDS, kProfileVarianceDoc};

// ---- Kivo.optimal_n4_dims -------------------------------------------------------

const char* const kOptimalParams[] = {"sample_vecs", "avg_bits"};
// Both sample_vecs and avg_bits are required and may be given by position.
const Signature kOptimalSignature{"Kivo.optimal_n4_dims()", kOptimalParams, 2, 2};

const char kOptimalN4DimsDoc[] =
    "optimal_n4_dims($self, sample_vecs, avg_bits)\n--\n\n"
    "Compute the optimal n4_dims for a given average bit budget.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "sample_vecs : list[list[float]] or numpy.ndarray\n"
    "    Representative sample (50\xE2\x80\x93" "500 vectors).\n"
    "avg_bits : float\n"
    "    Target average bits per padded dimension [2.0, 4.0]. 3.0 puts half of the\n"
    "    padded dimensions at 4 bits (same as ``mixed_ratio=0.5``); 3.5 puts 75% at\n"
    "    4 bits (recommended for recall of 0.90 and more).\n"
    "\n"
    "Returns\n"
    "-------\n"
    "int\n"
    "    Optimal n4_dims (multiple of 4). Pass it as ``n4_dims`` to the constructor.\n";

// Shared access, like profile_variance. The returned count is for a constructor, not applied to
// this index.
PyObject* kivo_optimal_n4_dims(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return with_arguments<Access::Shared, 2>(
        kOptimalSignature, self, args, nargs, kwnames, [&](engine::Kivo& engine, PyObject* const* a) -> PyObject* {
            // avg_bits first: a bad budget is reported before the sample is read.
            double avg_bits = 0;
            // to_f64 converts avg_bits; the [2.0, 4.0] range is checked by the engine, whose error
            // raise_engine_error reports.
            if (!to_f64(a[1], "avg_bits", avg_bits)) return nullptr;
            std::vector<std::vector<float>> rows;
            if (!extract_vectors(a[0], engine.dim(), rows)) return nullptr;
            auto n4 = engine.optimal_n4_dims(rows, avg_bits);
            if (!n4) return raise_engine_error(n4.error());
            // The count converts to an int without any range limit.
            return PyLong_FromUnsignedLongLong(*n4);
        });
}
const PyMethodDef kOptimalN4DimsMethod{"optimal_n4_dims", as_cfunction(kivo_optimal_n4_dims),
                         METH_FASTCALL | METH_KEYWORDS, kOptimalN4DimsDoc};

}  // namespace

// In class order.
const PyMethodDef* const binding_methods[] = {
    &kAddMethod,
    &kSearchMethod,
    &kFitMethod,
    &kBuildMethod,
    &kSetEfSearchMethod,
    &kSetNprobeMethod,
    &kSaveMethod,
    &kRecommendedMMethod,
    &kLoadMethod,
    &kIsEmptyMethod,
    &kIsMixedMethod,
    &kProfileVarianceMethod,
    &kOptimalN4DimsMethod,
    // Additions beyond the specified surface follow it.
    &kSearchBatchMethod,
    &kRemoveMethod,
    &kUpsertMethod,
    &kToBytesMethod,
    &kFromBytesMethod,
    &kReduceMethod,
    &kSetRescoreFactorMethod,
};
// Computed from the array, so adding or removing an entry needs no change here; the table now has
// 20 entries, and the class lists them in this order.
const std::size_t binding_method_count = sizeof(binding_methods) / sizeof(binding_methods[0]);

}  // namespace kivo::python
