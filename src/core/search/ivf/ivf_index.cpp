// IvfIndex: pending vectors, build, removal, the one-query search and the
// batch plan.
#include "search/ivf/ivf_index.h"

#include "search/remove.h"

namespace kivo::search {

// Holds the IVF index in two stages. add() queues each vector's code, id and norm in the pending
// store alongside its training vector. build() either trains new lists from all pending vectors or
// appends them to existing lists, then empties the queue. Search and batch plans read only the
// built lists, while remove() works across both stages, marking every id before anything is
// dropped so that an interrupt changes nothing.
IvfIndex IvfIndex::create(const vocab::EngineConfig& config, uint64_t packed_bytes_per_vec) {
    IvfIndex index;
    index.nlist_ = config.ivf_nlist;
    index.nprobe_ = config.ivf_nprobe;
    index.seed_ = config.seed;
    index.packed_bytes_per_vec_ = packed_bytes_per_vec;
    return index;
}

Status IvfIndex::ready() const {
    if (!built_) return std::unexpected(KivoError::not_built());
    return {};
}

KivoError IvfIndex::nothing_to_search() const {
    return pending_.ids.empty() ? KivoError::empty_index() : KivoError::not_built();
}

void IvfIndex::add(const quantize::QuantPipeline&, uint64_t id, std::span<const uint8_t> code, float norm,
                   std::vector<float> transformed) {
    // training_ and pending_ grow together, so training_[j] belongs to pending entry j; plan_save
    // and remove rely on that pairing.
    training_.push_back(std::move(transformed));
    pending_.append(id, code, norm);
}

Status IvfIndex::build(const quantize::QuantPipeline& pipeline, const InterruptCheck& interrupt) {
    // Nothing pending (first build or later): "index is empty", unchanged.
    if (pending_.ids.empty()) return std::unexpected(KivoError::empty_index());
    // A built index with zero lists, such as one read from a file with none, is trained afresh
    // like a first build.
    if (built_ && !built_->lists.empty()) {
        KIVO_TRY(built_->append(pending_.ids, pending_.codes, pending_.norms, training_, interrupt));
    } else {
        auto built = IvfFlat::build(nlist_, nprobe_, packed_bytes_per_vec_, pipeline.padded_dim(), pending_.ids,
                                    pending_.codes, pending_.norms, training_, seed_, pipeline.metric(), interrupt);
        // On failure or interrupt the return comes before the clearing below, so the pending
        // vectors and their training vectors are kept.
        KIVO_TRY(built);
        built_ = std::move(*built);
    }
    // Swapping with empty vectors releases their capacity, which clear() would keep.
    std::vector<uint8_t>().swap(pending_.codes);
    std::vector<uint64_t>().swap(pending_.ids);
    std::vector<float>().swap(pending_.norms);
    std::vector<std::vector<float>>().swap(training_);
    return {};
}

Result<uint64_t> IvfIndex::remove(const Allowlist& doomed, const quantize::QuantPipeline&,
                                  const InterruptCheck& interrupt) {
    // Looking every stored id up is the long part and may be interrupted;
    // the pending store is marked and the lists are changed only after that.
    auto pending_marks = mark_entries(pending_.ids, doomed, interrupt);
    KIVO_TRY(pending_marks);
    uint64_t removed = 0;
    if (built_) {
        // If this is interrupted, pending_marks is discarded and the pending store is still
        // untouched.
        auto from_lists = built_->remove(doomed, interrupt);
        KIVO_TRY(from_lists);
        removed += *from_lists;
    }
    // training_ is passed so that entries dropped from the pending store drop their training
    // vectors too, keeping the pairing.
    removed += pending_.drop(*pending_marks, packed_bytes_per_vec_, &training_);
    return removed;
}

Result<std::vector<ScoredId>> IvfIndex::search(const quantize::QuantPipeline& pipeline,
                                               std::span<const float> query, uint64_t k,
                                               std::optional<std::span<const uint64_t>> allowlist) const {
    // Only built lists are searched; vectors pending since the last build are not found.
    KIVO_TRY(ready());
    return built_->search(pipeline, query, k, allowlist);
}

BatchPlan IvfIndex::plan_batch(const quantize::QuantPipeline& pipeline, uint64_t k, const Allowlist* filter,
                               bool prune) const {
    std::optional<IvfFlat::AllowedMembers> allowed;
    // built_ is dereferenced unchecked, here and in run, so the index must be built before
    // planning.
    if (filter) allowed = built_->allowed_members(*filter);
    BatchPlan plan;
    plan.group = kScanGroup;
    // The closure keeps this and the pipeline by reference, so both must outlive the plan; the
    // allowed member set is computed once, at plan time.
    plan.run = [this, &pipeline, k, prune, allowed = std::move(allowed)](
                   const float* const* queries, std::size_t nq, std::vector<ScoredId>* rows,
                   const InterruptCheck& stop) {
        return allowed ? built_->search_group_filtered(pipeline, queries, nq, k, *allowed, rows, stop)
                       : built_->search_group(pipeline, queries, nq, k, rows, stop, prune);
    };
    return plan;
}

}  // namespace kivo::search
