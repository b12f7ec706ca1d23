// Compaction of parallel entry stores and removal from IVF lists.
#include "search/remove.h"

#include <algorithm>
#include <cstring>

#include "large_buffer.h"
#include "search/ivf/ivf.h"

namespace kivo::search {

// Implements removal in two steps. mark_entries records which ids of one store are doomed, polling
// for an interrupt, and drop_marked then compacts the parallel arrays in a single pass.
// IvfFlat::remove marks every list before dropping from any, so an interrupt returns with all
// lists as they were; centroids are never removed.
Result<Marks> mark_entries(std::span<const uint64_t> ids, const Allowlist& doomed, const InterruptCheck& interrupt) {
    Marks marks;
    marks.doomed.assign(ids.size(), 0);
    for (std::size_t j = 0; j < ids.size(); ++j) {
        // Polling at j = 0 too means an interrupt already requested stops before any lookup.
        if (j % kMarkPollEntries == 0 && interrupt.requested()) return std::unexpected(KivoError::interrupted());
        const bool gone = doomed.contains(ids[j]);
        marks.doomed[j] = gone ? 1 : 0;
        marks.count += gone ? 1 : 0;
    }
    return marks;
}

uint64_t drop_marked(EntryStore store, uint64_t packed_bytes_per_vec, const Marks& marks) {
    // With nothing marked the arrays and their capacities stay as they are.
    if (marks.count == 0) return 0;
    const std::size_t pbv = static_cast<std::size_t>(packed_bytes_per_vec);
    const std::size_t n = store.ids.size();
    const bool has_norms = !store.norms.empty();
    const bool has_training = store.training != nullptr && !store.training->empty();
    std::size_t kept = 0;
    // Example: ids [5, 7, 9] with marks [0, 1, 0]: 5 stays, 9 moves from j = 2 to kept = 1,
    // leaving [5, 9] and returning 1.
    for (std::size_t j = 0; j < n; ++j) {
        if (marks.doomed[j] != 0) continue;
        if (kept != j) {
            store.ids[kept] = store.ids[j];
            // Source and target never overlap: kept < j.
            if (pbv > 0 && (j + 1) * pbv <= store.codes.size()) {
                std::memcpy(store.codes.data() + kept * pbv, store.codes.data() + j * pbv, pbv);
            }
            if (has_norms && j < store.norms.size()) store.norms[kept] = store.norms[j];
            if (has_training && j < store.training->size()) (*store.training)[kept] = std::move((*store.training)[j]);
        }
        ++kept;
    }
    const uint64_t removed = n - kept;
    if (removed == 0) return 0;
    store.ids.resize(kept);
    // min keeps an array shorter than ids from growing to kept entries.
    store.codes.resize(std::min(store.codes.size(), kept * pbv));
    if (has_norms) store.norms.resize(std::min(store.norms.size(), kept));
    if (has_training) store.training->resize(std::min(store.training->size(), kept));
    // Exactly the kept size: shrink_to_fit is only a request.
    shrink_large(store.ids);
    shrink_large(store.codes);
    shrink_large(store.norms);
    if (has_training) shrink_large(*store.training);
    return removed;
}

Result<uint64_t> IvfFlat::remove(const Allowlist& doomed, const InterruptCheck& interrupt) {
    // Every list is marked before any changes.
    std::vector<Marks> marks;
    marks.reserve(lists.size());
    for (const IvfList& list : lists) {
        auto marked = mark_entries(list.ids, doomed, interrupt);
        KIVO_TRY(marked);
        marks.push_back(std::move(*marked));
    }
    uint64_t removed = 0;
    // Centroids stay: a list keeps its place even when it ends up empty.
    for (std::size_t l = 0; l < lists.size(); ++l) {
        // IVF lists carry no training vectors, so the store's training pointer stays null.
        removed += drop_marked({lists[l].ids, lists[l].codes, lists[l].norms}, packed_bytes_per_vec, marks[l]);
    }
    return removed;
}

}  // namespace kivo::search
