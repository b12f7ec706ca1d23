// Removal and replacement of stored vectors by id: remove, upsert and
// upsert_flat.
#include <algorithm>
#include <unordered_set>

#include "engine/engine.h"
#include "search/filter.h"

namespace kivo::engine {

namespace {

// The positions that an upsert keeps: the last one of each id, in input
// order. Empty when no id repeats (the common case, found by a sort).
std::vector<std::size_t> last_of_each_id(std::span<const uint64_t> ids) {
    std::vector<uint64_t> sorted(ids.begin(), ids.end());
    std::sort(sorted.begin(), sorted.end());
    if (std::adjacent_find(sorted.begin(), sorted.end()) == sorted.end()) return {};
    std::unordered_set<uint64_t> seen;
    seen.reserve(ids.size());
    std::vector<std::size_t> kept;
    for (std::size_t i = ids.size(); i-- > 0;) {
        if (seen.insert(ids[i]).second) kept.push_back(i);
    }
    std::reverse(kept.begin(), kept.end());
    return kept;
}

}  // namespace

Result<uint64_t> Kivo::remove(std::span<const uint64_t> ids, const InterruptCheck& interrupt) {
    if (ids.empty()) return uint64_t{0};
    // A set of millions of ids takes seconds to fill: it is asked to stop too.
    auto made = search::Allowlist::create(ids, interrupt);
    KIVO_TRY(made);
    const search::Allowlist& doomed = *made;
    auto removed = std::visit([&](auto& index) { return index.remove(doomed, pipeline_, interrupt); }, index_);
    // The rescoring rows go only once the index has let its vectors go (an
    // interrupted removal changes nothing).
    if (removed && rescore_) rescore_->remove(doomed);
    return removed;
}

Status Kivo::remove_replaced(std::span<const uint64_t> ids, const InterruptCheck& interrupt) {
    if (ids.empty()) return {};
    const search::Allowlist doomed = search::Allowlist::create(ids);
    KIVO_TRY(std::visit(
        [&](auto& index) { return search::remove_replaced(index, doomed, pipeline_, interrupt); }, index_));
    if (rescore_) rescore_->remove(doomed);
    return {};
}

Status Kivo::replace(std::span<const uint64_t> ids, const RowOf& row, const InterruptCheck& interrupt,
                     std::optional<uint64_t>* added, const IngestOptions& options) {
    // An id listed more than once keeps its last vector only: storing each
    // would leave the id twice in the index, which an upsert must not do.
    const std::vector<std::size_t> kept = last_of_each_id(ids);
    std::vector<uint64_t> kept_ids;
    if (!kept.empty()) {
        kept_ids.reserve(kept.size());
        for (std::size_t i : kept) kept_ids.push_back(ids[i]);
    }
    const std::span<const uint64_t> unique = kept.empty() ? ids : std::span<const uint64_t>(kept_ids);
    KIVO_TRY(remove_replaced(unique, interrupt));
    if (added != nullptr) *added = 0;
    // Stopping here leaves the ids after the last one added removed and not
    // re-added; the caller reports how far it got (`added`).
    std::size_t done = 0;
    const Status status =
        ingest_rows(unique, [&](std::size_t j) { return row(kept.empty() ? j : kept[j]); }, unique.size(),
                    interrupt, options, &done);
    if (added != nullptr) *added = done;
    return status;
}

Status Kivo::upsert(std::span<const uint64_t> ids, std::span<const std::vector<float>> vectors,
                    const InterruptCheck& interrupt, std::optional<uint64_t>* added,
                    const IngestOptions& options) {
    // Everything add could refuse is checked before anything is removed, so a
    // refused call changes nothing.
    if (ids.size() != vectors.size()) {
        return std::unexpected(KivoError::id_count_mismatch(ids.size(), vectors.size()));
    }
    for (const auto& v : vectors) {
        if (v.size() != config_.dim) return std::unexpected(KivoError::dimension_mismatch(config_.dim, v.size()));
    }
    return replace(ids, [&](std::size_t i) { return std::span<const float>(vectors[i]); }, interrupt, added, options);
}

Status Kivo::upsert_flat(std::span<const uint64_t> ids, std::span<const float> data,
                         const InterruptCheck& interrupt, std::optional<uint64_t>* added,
                         const IngestOptions& options) {
    const uint64_t dim = config_.dim;
    if (dim == 0 || data.size() % dim != 0 || data.size() / dim != ids.size()) {
        return std::unexpected(KivoError::id_count_mismatch(ids.size(), dim == 0 ? 0 : data.size() / dim));
    }
    return replace(ids, [&](std::size_t i) { return data.subspan(i * dim, dim); }, interrupt, added, options);
}

}  // namespace kivo::engine
