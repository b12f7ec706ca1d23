// Removal of vectors by id from the stores that hold codes, ids and norms side
// by side: the brute-force flat store, IVF lists and pending vectors.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "error.h"
#include "interrupt.h"
#include "search/filter.h"

namespace kivo::search {

// Parallel stores of one collection: entry j is (ids[j], codes[j * pbv ..],
// norms[j]) and, when present, training[j]. `norms` may be empty (an index
// read from a version 1 file has none); `training` may be null.
struct EntryStore {
    std::vector<uint64_t>& ids;
    std::vector<uint8_t>& codes;
    std::vector<float>& norms;
    std::vector<std::vector<float>>* training = nullptr;
};

// The entries of one store that a removal drops: doomed[j] is 1 for entry j.
struct Marks {
    std::vector<uint8_t> doomed;
    uint64_t count = 0;
};

// Removal runs in two steps so that an interrupt can leave everything as it
// was: marking looks every stored id up (the long part, asked to stop once
// per kMarkPollEntries ids; Interrupted changes nothing), dropping then moves
// the survivors down in one pass that is not interrupted.
inline constexpr std::size_t kMarkPollEntries = std::size_t{1} << 16;
Result<Marks> mark_entries(std::span<const uint64_t> ids, const Allowlist& doomed,
                           const InterruptCheck& interrupt = {});

// Drops the marked entries, keeping the others in their order, and gives the
// freed storage back (the arrays are reallocated to their new size rather
// than left with their old capacity). Returns the number of entries dropped.
uint64_t drop_marked(EntryStore store, uint64_t packed_bytes_per_vec, const Marks& marks);

}  // namespace kivo::search
