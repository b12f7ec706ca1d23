// Kivo.search_batch: many queries per call, the engine working on every core
// without the interpreter lock, the answer as two NumPy arrays.
#include <algorithm>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "args.h"
#include "bind.h"
#include "call_hooks.h"
#include "convert.h"
#include "errors.h"
#include "kivo_type.h"
#include "pyref.h"
#include "signals.h"

namespace kivo::python {

namespace {

// The order of these names fixes the slots a[0] to a[5] that the lambda reads.
const char* const kParams[] = {"queries", "k", "allowlist", "threads", "return_counts", "rescore_factor"};
// `threads`, `return_counts` and `rescore_factor` are keyword-only.
const Signature kSignature{"Kivo.search_batch()", kParams, 6, 2, 3};
// The fastcall entry point behind Kivo.search_batch. It returns a tuple of two or three new NumPy
// arrays, or nullptr with an error set.
PyObject* kivo_search_batch(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    // Shared access for the whole call, the unlocked part included: a
    // change from another thread waits for it.
    return with_arguments<Access::Shared, 6>(
        kSignature, self, args, nargs, kwnames, [&](engine::Kivo& engine, PyObject* const* a) -> PyObject* {
            // k, then the allowlist, then the queries (search's order), then threads.
            uint64_t k = 0;
            // k is checked first, so a bad k is reported even when the queries are also invalid.
            if (!to_u64(a[1], "k", k)) return nullptr;
            std::vector<uint64_t> allowlist;
            // An allowlist that is left out and one passed as None both mean no filter.
            const bool filtered = a[2] != nullptr && a[2] != Py_None;
            if (filtered && !extract_ids(a[2], "allowlist", allowlist)) return nullptr;
            std::span<const float> queries;
            std::size_t nq = 0;
            std::vector<float> scratch;
            // `queries` either points into the caller's array or into `scratch`. That is why
            // `scratch` is declared in this lambda: it must outlive the engine call below.
            if (!extract_query_batch(a[0], engine.dim(), queries, nq, scratch)) return nullptr;
            unsigned threads = 0;
            // Unlike upsert, None is not skipped here; any given value, None included, goes to
            // to_threads. Left out, threads stays 0.
            if (a[3] != nullptr && !to_threads(a[3], threads)) return nullptr;
            int with_counts = 0;
            // PyObject_IsTrue returns -1 when the object's truth test raises, and that case ends
            // the call.
            if (a[4] != nullptr && (with_counts = PyObject_IsTrue(a[4])) < 0) return nullptr;
            std::optional<uint64_t> factor;
            // a[5] is passed as it is, null when the argument was left out.
            if (!to_optional_rescore_factor(a[5], factor)) return nullptr;

            std::optional<std::span<const uint64_t>> filter;
            // The span views `allowlist`, which lives until the lambda returns, so it outlasts the
            // engine call.
            if (filtered) filter = std::span<const uint64_t>(allowlist);  // empty stays a filter
            CallHooks hooks;
            // Unlike upsert, the lock is always released here (true). Everything the lambda reads
            // was converted to C++ data above.
            const Result<engine::BatchResult> result = hooks.run(true, [&] {
                return engine.search_batch(queries, nq, k, filter, threads, hooks.interrupt(), true, factor);
            });
            if (!result) return raise_engine_error(result.error());

            // The arrays are shaped [nq, width]. For example, k = 10 on an index of 4 vectors
            // gives width 4, following the docstring's min(k, len(index)).
            const std::size_t shape[2] = {static_cast<std::size_t>(result->nq), static_cast<std::size_t>(result->width)};
            // new_array_copy copies the engine's buffers, so the arrays do not depend on `result`,
            // which dies with the lambda. PyRef::steal owns the new reference, so any later early
            // return releases it.
            PyRef ids = PyRef::steal(new_array_copy(ArrayKind::UInt64, shape, result->ids.data()));
            if (!ids) return nullptr;
            PyRef scores = PyRef::steal(new_array_copy(ArrayKind::Float32, shape, result->scores.data()));
            if (!scores) return nullptr;
            // PyTuple_Pack takes its own references to the arrays; the PyRefs drop theirs on
            // return, leaving the tuple as the only owner.
            if (with_counts == 0) return PyTuple_Pack(2, ids.get(), scores.get());
            // counts is one-dimensional, with one entry per query row.
            const std::size_t rows[1] = {static_cast<std::size_t>(result->nq)};
            PyRef counts = PyRef::steal(new_array_copy(ArrayKind::UInt64, rows, result->counts.data()));
            if (!counts) return nullptr;
            return PyTuple_Pack(3, ids.get(), scores.get(), counts.get());
        });
}


const char kSearchBatchDoc[] =
    "search_batch($self, queries, k, allowlist=None, *, threads=0, return_counts=False, rescore_factor=None)\n--\n\n"
    "Search for the K nearest neighbors of many queries at once.\n"
    "\n"
    "Without an allowlist, row i is exactly ``search(queries[i], k)``: the same\n"
    "ids in the same order and the same scores, whatever ``threads`` is.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "queries : numpy.ndarray or list[list[float]]\n"
    "    A float32 matrix of shape ``[nq, dim]`` (a C-ordered array is read in\n"
    "    place); other arrays and lists of lists are converted once.\n"
    "k : int\n"
    "    Number of results per query.\n"
    "allowlist : list[int], optional\n"
    "    If provided, only these IDs are candidates, for every index type\n"
    "    (pre-filtered): IVF-Flat scores only allowed vectors of the lists it\n"
    "    probes (probing further lists until it has k), HNSW walks the graph\n"
    "    through every node but keeps only allowed ones, and both scan the\n"
    "    allowed vectors exactly when there are few of them. Each row then holds\n"
    "    k results whenever k allowed ids are stored. ``search`` keeps its\n"
    "    post-filter on IVF-Flat and HNSW (it filters the top k afterwards).\n"
    "threads : int, keyword-only\n"
    "    Threads to use: 0 (default) = every core this process may run on,\n"
    "    1 = the calling thread only. The answer never depends on it.\n"
    "return_counts : bool, keyword-only\n"
    "    Also return each row's number of results (default False).\n"
    "rescore_factor : int, optional, keyword-only\n"
    "    As in ``search``: with ``rescore``, each row's best k of\n"
    "    ``k * rescore_factor`` candidates by the rescoring copy, the scores\n"
    "    being the metric's values at the copy's precision (cosine within\n"
    "    [-1, 1]).\n"
    "\n"
    "Returns\n"
    "-------\n"
    "(ids, scores) or (ids, scores, counts) : tuple of numpy.ndarray\n"
    "    New arrays of shape ``[nq, min(k, len(index))]``: ``ids`` uint64 and\n"
    "    ``scores`` float32, each row sorted by score descending. A row with\n"
    "    fewer results (an allowlist, or an IVF-Flat or HNSW search that found\n"
    "    fewer) is padded at its end with id ``2**64 - 1`` and score ``-inf``.\n"
    "    Neither tells padding apart for sure, since ``2**64 - 1`` is a valid ID\n"
    "    and a query holding infinite values can score a stored vector ``-inf``:\n"
    "    with ``return_counts=True``, ``counts`` (uint64, shape ``[nq]``) gives\n"
    "    the number of results of each row, which fill ``ids[i, :counts[i]]``.\n"
    "\n"
    "The interpreter lock is released while the engine works; the index stays\n"
    "borrowed for the whole call, so a change (``add``, ``remove``, ...) from\n"
    "another thread meanwhile waits for it to end. Ctrl-C stops the call.\n";

}  // namespace

// The only symbol of this file outside the anonymous namespace; it points the "search_batch"
// method at the fastcall function.
const PyMethodDef kSearchBatchMethod{"search_batch", as_cfunction(kivo_search_batch), METH_FASTCALL | METH_KEYWORDS,
                                     kSearchBatchDoc};

}  // namespace kivo::python
