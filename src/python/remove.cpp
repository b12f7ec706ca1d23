// Bindings of Kivo.remove and Kivo.upsert. Both change the index and take
// exclusive access; ids and vectors are converted exactly as add converts
// them, with the same messages.
#include "remove.h"

#include <optional>
#include <string>

#include "args.h"
#include "bind.h"
#include "call_hooks.h"
#include "errors.h"
#include "ingest_args.h"
#include "signals.h"
#include "kivo_type.h"

namespace kivo::python {

namespace {

// ---- Kivo.remove ----------------------------------------------------------------

const char* const kRemoveParams[] = {"ids"};
// The name "Kivo.remove()" and the single entry of kRemoveParams go to with_arguments, which
// receives them together with the raw fastcall arguments before the lambda sees any slot.
const Signature kRemoveSignature{"Kivo.remove()", kRemoveParams, 1, 1};

// The first line followed by "--" and a blank line is the form CPython reads as the method's text
// signature; the rest becomes the visible docstring.
const char kRemoveDoc[] =
    "remove($self, ids)\n--\n\n"
    "Remove vectors from the index.\n"
    "\n"
    "Every stored vector whose ID is listed is removed (all of them when an ID\n"
    "was added more than once); IDs that are not stored are ignored. The\n"
    "remaining vectors keep their order, and their memory is given back.\n"
    "\n"
    "- BruteForce: the vectors are gone at once.\n"
    "- IvfFlat: the vectors leave their lists and the vectors still waiting for\n"
    "  ``build()``; the centroids stay.\n"
    "- HNSW: the nodes leave the graph and the nodes that linked to them are\n"
    "  relinked, so the graph stays navigable.\n"
    "\n"
    "A signal (Ctrl-C) stops a long removal with ``KeyboardInterrupt`` and leaves\n"
    "the index unchanged.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "ids : list[int]\n"
    "    IDs of the vectors to remove.\n"
    "\n"
    "Returns\n"
    "-------\n"
    "int\n"
    "    The number of vectors removed (for IvfFlat, vectors waiting for\n"
    "    ``build()`` included).\n";

// The fastcall entry point behind Kivo.remove. It returns a new int holding the engine's removal
// count, or nullptr once a Python error has been raised.
PyObject* kivo_remove(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    // The template count 1 matches the one entry of kRemoveParams, and the lambda reads only a[0].
    // Exclusive access is held for the whole lambda, the engine call included.
    return with_arguments<Access::Exclusive, 1>(
        kRemoveSignature, self, args, nargs, kwnames, [&](engine::Kivo& engine, PyObject* const* a) -> PyObject* {
            // IngestArgs also carries vector fields, but remove fills only `ids` through
            // convert_ingest_ids.
            IngestArgs in;
            // A refused id list returns here, before the engine is called, so the index is
            // untouched.
            if (!convert_ingest_ids(a[0], in)) return nullptr;
            // The interrupt check is handed to the engine so that a long removal can stop on a
            // signal.
            const Result<uint64_t> removed = engine.remove(in.ids, signal_interrupt_check());
            if (!removed) return raise_engine_error(removed.error());
            // The count is a uint64_t, so PyLong_FromUnsignedLongLong keeps its full range. Its
            // own nullptr on allocation failure is passed straight through.
            return PyLong_FromUnsignedLongLong(*removed);
        });
}

// ---- Kivo.upsert ----------------------------------------------------------------

const char* const kUpsertParams[] = {"ids", "vectors", "threads", "progress"};
// `threads` and `progress` are keyword-only.
const Signature kUpsertSignature{"Kivo.upsert()", kUpsertParams, 4, 2, 2};

const char kUpsertDoc[] =
    "upsert($self, ids, vectors, *, threads=None, progress=None)\n--\n\n"
    "Replace vectors: the vectors stored under each ID give way to the new one.\n"
    "\n"
    "The same as ``remove(ids)`` followed by ``add(ids, vectors)``, in one call:\n"
    "IDs that are not stored are simply added. An ID listed more than once is\n"
    "stored once, with the last of its vectors (the index never holds an ID\n"
    "twice because of an upsert). The arguments follow the rules of ``add()``,\n"
    "and a call they make fail leaves the index unchanged; vectors holding NaN\n"
    "or infinite values warn as in ``add()``. For IvfFlat the new vectors wait\n"
    "for the next ``build()``, as added ones do.\n"
    "\n"
    "A signal (Ctrl-C) stops the call with ``KeyboardInterrupt`` within a\n"
    "moment. During the removal of the old vectors it leaves the index\n"
    "unchanged. Once they are removed, the new vectors are added in order, and\n"
    "an interrupt there leaves the IDs after the last one added without any\n"
    "vector; the exception's note says how many were added. Calling ``upsert``\n"
    "again with the same arguments finishes the replacement.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "ids : list[int]\n"
    "    Integer IDs, one for each vector.\n"
    "vectors : list[list[float]] or numpy.ndarray\n"
    "    The new embedding vectors: a list of lists of floats, or a float32\n"
    "    array of shape ``[n, dim]``.\n"
    "threads : int, keyword-only\n"
    "    As in ``add()``: left out, the call holds the interpreter lock; given,\n"
    "    it releases it and an HNSW index inserts on that many threads (0 =\n"
    "    every core).\n"
    "progress : bool or callable, keyword-only\n"
    "    As in ``add()``, counting the new vectors stored.\n";

// The fastcall entry point behind Kivo.upsert. It returns None on success, or nullptr with an
// exception set.
PyObject* kivo_upsert(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    // The four slots follow kUpsertParams: a[0] is ids, a[1] vectors, a[2] threads and a[3]
    // progress. A slot left out is null.
    return with_arguments<Access::Exclusive, 4>(
        kUpsertSignature, self, args, nargs, kwnames, [&](engine::Kivo& engine, PyObject* const* a) -> PyObject* {
            // Every conversion finishes before the engine is touched: a refused
            // argument leaves the index as it was.
            IngestArgs in;
            // engine.dim() is passed so that rows of the wrong length are refused here. On success
            // `in` holds either one flat float buffer (is_flat) or separate rows, plus the ids.
            if (!convert_ingest_args(a[0], a[1], engine.dim(), in)) return nullptr;
            engine::IngestOptions options;
            // Only a given, non-None `threads` runs the work without the interpreter lock. Leaving
            // it out and passing None behave the same.
            const bool unlocked = a[2] != nullptr && a[2] != Py_None;
            // When threads is not given, options.threads keeps the default from IngestOptions.
            if (unlocked && !to_threads(a[2], options.threads)) return nullptr;
            CallHooks hooks;
            // A progress value that is rejected stops the call here, still before any change to
            // the index.
            if (!hooks.set_progress(a[3], "upsert")) return nullptr;
            // This runs last among the checks, after every argument has been accepted. A false
            // return from the warning step also leaves the index unchanged.
            if (!warn_non_finite(in, engine.dim(), "upsert()")) return nullptr;
            // The progress and interrupt hooks are read only after set_progress, so they reflect
            // the callback that was just configured.
            options.progress = hooks.progress();
            const InterruptCheck check = hooks.interrupt();
            // The engine fills `added` only in its adding phase. On failure, its presence tells a
            // partial replacement apart from a call that changed nothing.
            std::optional<uint64_t> added;
            // The lambda reads only C++ data (`in`, `options`, `check`), which is what lets
            // hooks.run execute it without the interpreter lock when `unlocked` is true.
            const Status done = hooks.run(unlocked, [&] {
                // There are two engine entry points for the two shapes the conversion can produce:
                // a contiguous float buffer or a list of rows.
                return in.is_flat ? engine.upsert_flat(in.ids, in.flat, check, &added, options)
                                  : engine.upsert(in.ids, in.rows, check, &added, options);
            });
            // The progress callback's last call may raise after the work is done.
            if (done && PyErr_Occurred()) return nullptr;
            // The old vectors are already gone at this point, so the error gets a note giving how
            // many new vectors were stored.
            if (!done && added) {
                // The returned value is not used because the note is attached to the exception
                // that was just raised.
                raise_engine_error(done.error());
                add_note_to_current("upsert() was stopped after adding " + std::to_string(*added) +
                                    " of its new vectors; the old vectors of every listed id are removed. Call "
                                    "upsert() again with the same arguments to finish.");
                return nullptr;
            }
            // A plain failure with no adding yet, such as an interrupt during removal, raises
            // here; otherwise the result is None.
            return none_or_error(done);
        });
}

}  // namespace

// Both PyMethodDef entries sit outside the anonymous namespace, unlike the functions and
// docstrings they point to. METH_FASTCALL | METH_KEYWORDS matches the (self, args, nargs, kwnames)
// parameter list, which as_cfunction passes as a PyCFunction.
const PyMethodDef kRemoveMethod{"remove", as_cfunction(kivo_remove), METH_FASTCALL | METH_KEYWORDS, kRemoveDoc};
const PyMethodDef kUpsertMethod{"upsert", as_cfunction(kivo_upsert), METH_FASTCALL | METH_KEYWORDS, kUpsertDoc};

}  // namespace kivo::python
