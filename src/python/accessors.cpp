// NumPy accessors for external scoring: the transformed query, packed codes,
// norms, ids and centroid tables, each a new array owning a copy.
#include <limits>
#include <span>
#include <string>
#include <vector>

#include "args.h"
#include "bind.h"
#include "convert.h"
#include "errors.h"
#include "kivo_type.h"

namespace kivo::python {

namespace {

// For any other index type this raises RuntimeError naming the method; callers return nullptr
// straight after, leaving that error set.
bool is_brute_force(const engine::Kivo& engine, const char* method) {
    if (engine.index_type() == vocab::IndexType::BruteForce) return true;
    raise_message(PyExc_RuntimeError, std::string(method) + " is only available for BruteForce indexes");
    return false;
}

// ---- Kivo.transform_query_np ----------------------------------------------------

const char* const kQueryParams[] = {"query"};
// The display name and the single parameter, query, used in argument matching.
const Signature kTransformSignature{"Kivo.transform_query_np()", kQueryParams, 1, 1};

// The text up to "--" is CPython's text signature, which inspect and help() read in place of the
// docstring's first line.
const char kTransformQueryDoc[] =
    "transform_query_np($self, query)\n--\n\n"
    "Apply the full query pipeline (standardization \xE2\x86\x92 RHDH \xE2\x86\x92 scale).\n"
    "\n"
    "Returns a float32 numpy array of shape ``[padded_dim]``.\n"
    "Used by GPU scoring to avoid reimplementing RHDH in Python.\n";

PyObject* kivo_transform_query_np(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return with_arguments<Access::Shared, 1>(
        kTransformSignature, self, args, nargs, kwnames, [&](engine::Kivo& engine, PyObject* const* a) -> PyObject* {
            // extract_vector is given the engine's dimension; on failure an error is set and
            // nullptr propagates.
            std::vector<float> query;
            if (!extract_vector(a[0], engine.dim(), query)) return nullptr;
            const std::vector<float> transformed = engine.transform_query(query);
            // The array's shape is taken from the result's size, so the size must equal
            // padded_dim; a mismatch raises instead of returning an array of the wrong length.
            if (transformed.size() != engine.padded_dim()) {
                return raise_invariant("transform_query returned " + std::to_string(transformed.size()) +
                                       " values for a padded dimension of " + std::to_string(engine.padded_dim()));
            }
            const std::size_t shape[1] = {transformed.size()};
            // The array owns a copy of the transformed values, so it outlives the local vector.
            return new_array_copy(ArrayKind::Float32, shape, transformed.data());
        });
}
// METH_FASTCALL | METH_KEYWORDS matches the (self, args, nargs, kwnames) form of
// kivo_transform_query_np.
const PyMethodDef kTransformQueryNpMethod{"transform_query_np", as_cfunction(kivo_transform_query_np),
                         METH_FASTCALL | METH_KEYWORDS, kTransformQueryDoc};

// ---- Kivo.packed_data -----------------------------------------------------------

const char kPackedDataDoc[] =
    "packed_data($self)\n--\n\n"
    "Raw packed vector data as a uint8 numpy array of shape ``[n, packed_bytes_per_vec]``.\n"
    "\n"
    "BruteForce only \xE2\x80\x94 raises ``RuntimeError`` for IvfFlat / HNSW.\n"
    "Use with ``transform_query_np`` and ``centroids_4bit`` / ``centroids_2bit``\n"
    "to implement custom GPU scoring (see the ``kivo.gpu`` scoring module).\n";

PyObject* kivo_packed_data(PyObject* self, PyObject*) {
    return with_engine<Access::Shared>(self, [&](engine::Kivo& engine) -> PyObject* {
        if (!is_brute_force(engine, "packed_data()")) return nullptr;
        const uint64_t n = engine.len();
        const uint64_t width = engine.packed_bytes_per_vec();
        const std::span<const uint8_t> codes = engine.codes();
        // The engine keeps codes at exactly n rows; these are the shape
        // errors if it ever did not.
        constexpr auto kMax = static_cast<uint64_t>(std::numeric_limits<Py_ssize_t>::max());
        // n * width must fit Py_ssize_t. It is checked by division before multiplying; for
        // example, with width 64 any n above kMax / 64 is refused. Width 0 skips the test, since
        // the product is then 0.
        if (width != 0 && n > kMax / width) {
            return raise_message(PyExc_RuntimeError, "ShapeError/Overflow: arithmetic overflow");
        }
        // Codes longer or shorter than n rows of width bytes raise different errors.
        const uint64_t expected = n * width;
        if (codes.size() > expected) {
            return raise_message(PyExc_RuntimeError, "ShapeError/IncompatibleShape: incompatible shapes");
        }
        if (codes.size() < expected) {
            return raise_message(PyExc_RuntimeError, "ShapeError/OutOfBounds: out of bounds indexing");
        }
        // Both dimensions fit size_t because their product fits Py_ssize_t.
        const std::size_t shape[2] = {static_cast<std::size_t>(n), static_cast<std::size_t>(width)};
        // The result is a copy, so the array does not share the engine's storage.
        return new_array_copy(ArrayKind::UInt8, shape, codes.data());
    });
}
const PyMethodDef kPackedDataMethod{"packed_data", as_cfunction(kivo_packed_data),
                         METH_NOARGS, kPackedDataDoc};

// ---- Kivo.vector_norms ----------------------------------------------------------

const char kVectorNormsDoc[] =
    "vector_norms($self)\n--\n\n"
    "Per-vector quantized norms as a float32 numpy array of shape ``[n]``.\n"
    "\n"
    "Used for score adjustment after GPU dot product:\n"
    "  cosine: score / norm\n"
    "  l2:     score - 0.5 * norm**2\n"
    "  dot:    no adjustment\n";

PyObject* kivo_vector_norms(PyObject* self, PyObject*) {
    return with_engine<Access::Shared>(self, [&](engine::Kivo& engine) -> PyObject* {
        if (!is_brute_force(engine, "vector_norms()")) return nullptr;
        // One norm per stored vector, copied, with the shape taken from the span's size.
        const std::span<const float> norms = engine.norms();
        const std::size_t shape[1] = {norms.size()};
        return new_array_copy(ArrayKind::Float32, shape, norms.data());
    });
}
const PyMethodDef kVectorNormsMethod{"vector_norms", as_cfunction(kivo_vector_norms),
                         METH_NOARGS, kVectorNormsDoc};

// ---- Kivo.vector_ids ------------------------------------------------------------

const char kVectorIdsDoc[] =
    "vector_ids($self)\n--\n\n"
    "Vector IDs as a uint64 numpy array of shape ``[n]``.\n";

PyObject* kivo_vector_ids(PyObject* self, PyObject*) {
    return with_engine<Access::Shared>(self, [&](engine::Kivo& engine) -> PyObject* {
        if (!is_brute_force(engine, "vector_ids()")) return nullptr;
        // The IDs as the engine holds them, copied into a uint64 array.
        const std::span<const uint64_t> ids = engine.ids();
        const std::size_t shape[1] = {ids.size()};
        return new_array_copy(ArrayKind::UInt64, shape, ids.data());
    });
}
const PyMethodDef kVectorIdsMethod{"vector_ids", as_cfunction(kivo_vector_ids), METH_NOARGS, kVectorIdsDoc};

// ---- Kivo.centroids_4bit --------------------------------------------------------

const char kCentroids4Doc[] =
    "centroids_4bit()\n--\n\n"
    "4-bit Lloyd-Max centroid table as float32 numpy array of shape ``[16]``.\n";

// Static: no engine or index type is involved, so it is not limited to BruteForce.
PyObject* kivo_centroids_4bit(PyObject*, PyObject*) {
    const std::span<const float> table = engine::Kivo::centroids_4bit();
    const std::size_t shape[1] = {table.size()};
    return new_array_copy(ArrayKind::Float32, shape, table.data());
}
// METH_STATIC passes no instance, so the function's first parameter goes unused.
const PyMethodDef kCentroids4bitMethod{"centroids_4bit", as_cfunction(kivo_centroids_4bit),
                         METH_NOARGS | METH_STATIC, kCentroids4Doc};

// ---- Kivo.centroids_2bit --------------------------------------------------------

const char kCentroids2Doc[] =
    "centroids_2bit()\n--\n\n"
    "2-bit Lloyd-Max centroid table as float32 numpy array of shape ``[4]``.\n";

PyObject* kivo_centroids_2bit(PyObject*, PyObject*) {
    // Same as the 4-bit table; the shape comes from the engine's span.
    const std::span<const float> table = engine::Kivo::centroids_2bit();
    const std::size_t shape[1] = {table.size()};
    return new_array_copy(ArrayKind::Float32, shape, table.data());
}
const PyMethodDef kCentroids2bitMethod{"centroids_2bit", as_cfunction(kivo_centroids_2bit),
                         METH_NOARGS | METH_STATIC, kCentroids2Doc};

}  // namespace

// In class order, after the bindings.
const PyMethodDef* const accessor_methods[] = {
    &kTransformQueryNpMethod,
    &kPackedDataMethod,
    &kVectorNormsMethod,
    &kVectorIdsMethod,
    &kCentroids4bitMethod,
    &kCentroids2bitMethod,
};
// Element count of accessor_methods, for the code that adds them to the class.
const std::size_t accessor_method_count = sizeof(accessor_methods) / sizeof(accessor_methods[0]);

}  // namespace kivo::python
