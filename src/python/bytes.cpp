// Bindings of Kivo.to_bytes, Kivo.from_bytes and Kivo.__reduce__: the bytes
// of a saved file, made and read in memory by the engine's own writer and
// loader, so that pickling needs no temporary file.
#include "bytes.h"

#include <cstdint>
#include <span>

#include "args.h"
#include "bind.h"
#include "errors.h"
#include "kivo_type.h"
#include "pyref.h"
#include "signals.h"

namespace kivo::python {

namespace {

// ---- Kivo.to_bytes --------------------------------------------------------------

const char kToBytesDoc[] =
    "to_bytes($self)\n--\n\n"
    "The index as the bytes of its .kivo file.\n"
    "\n"
    "Exactly the bytes ``save()`` writes, made in memory; ``Kivo.from_bytes``\n"
    "reads them back. The same refusals as ``save()`` apply (an IvfFlat index\n"
    "never built, a setting the file cannot hold), and like ``save()`` the\n"
    "bytes hold the constructor's ``ef_search``/``nprobe``, not values set\n"
    "later with ``set_ef_search``/``set_nprobe``. A rescoring copy travels\n"
    "with them (rows a disk-mode index keeps in its file are read into the\n"
    "bytes). A signal (Ctrl-C) stops a long call with ``KeyboardInterrupt``.\n";

// Shared access is enough because writing the bytes only reads the index. The interrupt check lets
// Ctrl-C stop a long call, and an engine failure becomes the matching Python exception.
PyObject* kivo_to_bytes(PyObject* self, PyObject* /*unused*/) {
    return with_engine<Access::Shared>(self, [](engine::Kivo& engine) -> PyObject* {
        auto bytes = engine.to_bytes(signal_interrupt_check());
        if (!bytes) return raise_engine_error(bytes.error());
        // Copies the engine's buffer into a new bytes object, so nothing returned points into
        // engine memory.
        return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(bytes->data()),
                                         static_cast<Py_ssize_t>(bytes->size()));
    });
}

// ---- Kivo.from_bytes ------------------------------------------------------------

const char* const kFromBytesParams[] = {"data", "hnsw_selection"};
// There are two parameters and only the first is required. Because positional is 1, only data may
// be passed by position and hnsw_selection is keyword-only: from_bytes(b, "diverse") gets a
// TypeError from match_fastcall.
const Signature kFromBytesSignature{"Kivo.from_bytes()", kFromBytesParams, 2, 1, 1};

const char kFromBytesDoc[] =
    "from_bytes($cls, data, *, hnsw_selection=\"diverse\")\n--\n\n"
    "Load an index from the bytes of a .kivo file.\n"
    "\n"
    "``data`` is any contiguous bytes-like object (``bytes``, ``bytearray``,\n"
    "``memoryview``, a uint8 NumPy array), for example what ``to_bytes()``\n"
    "returned. The bytes are checked exactly as ``load`` checks a file and\n"
    "copied into memory the index owns; damaged bytes raise the errors a\n"
    "damaged file raises. ``hnsw_selection`` is as in ``load``. A rescoring\n"
    "copy in the bytes is held in memory (``rescore_on_disk`` is False):\n"
    "there is no file to read it from.\n";

// With METH_CLASS, self is the class object rather than an instance.
PyObject* kivo_from_bytes(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    (void)self;  // the class; it cannot be subclassed, so it is not consulted
    try {
        // Sized to the signature's two parameters. match_fastcall leaves a[1] NULL when
        // hnsw_selection is not passed, and the default below then stands.
        PyObject* a[2];
        if (!match_fastcall(kFromBytesSignature, args, nargs, kwnames, a)) return nullptr;
        vocab::HnswSelection selection = vocab::HnswSelection::Diverse;
        // The keyword is checked before the buffer is taken, so a bad selection raises without
        // touching data.
        if (a[1] != nullptr && !to_hnsw_selection(a[1], selection)) return nullptr;
        Py_buffer view;
        // PyBUF_SIMPLE asks for one contiguous block of bytes. A TypeError from an object that
        // cannot export one gets the "argument 'data': " prefix.
        if (PyObject_GetBuffer(a[0], &view, PyBUF_SIMPLE) != 0) {
            prefix_argument_error("data");
            return nullptr;
        }
        // The interpreter lock is held throughout, so the exporter cannot
        // change or free the bytes while they are read.
        auto loaded = engine::Kivo::from_bytes({static_cast<const uint8_t*>(view.buf),
                                                static_cast<std::size_t>(view.len)});
        // The view is released before any error is raised, so both the success and the failure
        // path give the buffer back.
        PyBuffer_Release(&view);
        if (!loaded) return raise_engine_error(loaded.error());
        // The selection is applied to the loaded index before it is wrapped, so the new instance
        // already uses it.
        loaded->set_hnsw_selection(selection);
        return new_kivo_instance(std::move(*loaded));
    } catch (...) {
        return raise_from_cpp_exception();
    }
}

// ---- Kivo.__reduce__ ------------------------------------------------------------

const char kReduceDoc[] =
    "__reduce__($self)\n--\n\n"
    "Pickle support: ``(Kivo.from_bytes, (self.to_bytes(),))``.\n";

PyObject* kivo_reduce(PyObject* self, PyObject* /*unused*/) {
    // kivo_to_bytes returns a new reference or NULL, so its errors, including the receiver check,
    // pass through unchanged.
    PyRef data = PyRef::steal(kivo_to_bytes(self, nullptr));
    if (!data) return nullptr;
    // from_bytes is looked up on the instance's type, which gives the class-bound method that
    // unpickling will call.
    PyRef loader = PyRef::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(self)), "from_bytes"));
    if (!loader) return nullptr;
    // "O" takes its own references, so the PyRef releases leave the tuple valid. Unpickling calls
    // loader(data).
    return Py_BuildValue("(O(O))", loader.get(), data.get());
}

}  // namespace

const PyMethodDef kToBytesMethod{"to_bytes", kivo_to_bytes, METH_NOARGS, kToBytesDoc};
// The flags make this a class method that takes vectorcall arguments and keywords.
const PyMethodDef kFromBytesMethod{"from_bytes", as_cfunction(kivo_from_bytes),
                                   METH_FASTCALL | METH_KEYWORDS | METH_CLASS, kFromBytesDoc};
const PyMethodDef kReduceMethod{"__reduce__", kivo_reduce, METH_NOARGS, kReduceDoc};

}  // namespace kivo::python
