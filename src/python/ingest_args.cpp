// Conversion of the ids and vectors of add, upsert and remove.
#include "ingest_args.h"

#include <bit>
#include <cstring>
#include <string>

#include "convert.h"
#include "errors.h"

namespace kivo::python {

bool convert_ingest_ids(PyObject* ids, IngestArgs& out) { return extract_ids(ids, "ids", out.ids); }

bool convert_ingest_args(PyObject* ids, PyObject* vectors, uint64_t dim, IngestArgs& out) {
    if (!convert_ingest_ids(ids, out)) return false;
    // The in-place view is tried first, with the id count passed as the expected number of rows;
    // NotApplicable falls back to row-by-row extraction.
    switch (direct_batch_view(vectors, dim, out.ids.size(), out.flat, out.scratch)) {
        case ViewResult::Failed: return false;
        case ViewResult::Ready: out.is_flat = true; return true;
        case ViewResult::NotApplicable: break;
    }
    if (!extract_vectors(vectors, dim, out.rows)) return false;
    if (out.rows.size() != out.ids.size()) {
        // Example: 3 ids and 2 rows give "ids length (3) != vectors length (2)".
        raise_message(PyExc_ValueError, "ids length (" + std::to_string(out.ids.size()) + ") != vectors length (" +
                                            std::to_string(out.rows.size()) + ")");
        return false;
    }
    return true;
}

namespace {

// True when a value is NaN or infinite: all exponent bits set. Integer
// arithmetic only, so the loop vectorizes and no float compare traps.
bool has_non_finite(std::span<const float> row) {
    uint32_t seen = 0;
    for (float x : row) {
        const uint32_t bits = std::bit_cast<uint32_t>(x);
        // Only NaN and the infinities have every exponent bit set; a 0 or 1 is OR-ed in instead of
        // returning early.
        seen |= static_cast<uint32_t>((bits & 0x7F800000u) == 0x7F800000u);
    }
    return seen != 0;
}

}  // namespace

bool warn_non_finite(const IngestArgs& in, uint64_t dim, const char* method) {
    const std::size_t n = in.ids.size();
    std::size_t first = 0;
    std::size_t count = 0;
    // Every row is scanned, even after the first hit, so the message can report the total count.
    for (std::size_t i = 0; i < n; ++i) {
        const std::span<const float> row =
            in.is_flat ? in.flat.subspan(i * dim, dim) : std::span<const float>(in.rows[i]);
        if (has_non_finite(row)) {
            if (count++ == 0) first = i;
        }
    }
    if (count == 0) return true;
    const std::string message = std::string(method) + ": vector " + std::to_string(first) +
                                " holds NaN or infinite values (" + std::to_string(count) + " of " +
                                std::to_string(n) + " vectors do); they are stored, but rank arbitrarily in searches";
    // PyErr_WarnEx returns -1 when a warning filter turns the warning into an exception, which is
    // then pending.
    return PyErr_WarnEx(PyExc_RuntimeWarning, message.c_str(), 1) == 0;
}

}  // namespace kivo::python
