// IvfIndex: the IVF-Flat index as the engine holds it: the built lists (once
// build() has run) and the vectors added since, pending with their training
// vectors until the next build().
#pragma once

#include <optional>

#include "search/flat/flat.h"
#include "search/ivf/ivf.h"

namespace kivo::search {

class IvfIndex {
public:
    static constexpr vocab::IndexType kType = vocab::IndexType::IvfFlat;

    static IvfIndex create(const vocab::EngineConfig& config, uint64_t packed_bytes_per_vec);
    // The body: the lists (IvfFlat::read_data), their centroids of the padded
    // dimension and their members' norms checked. A read index is built and
    // has nothing pending.
    static Result<IvfIndex> read_body(io::ByteReader& reader, const BodyInfo& info);

    // The built lists' members; before the first build, the pending vectors.
    uint64_t len() const { return built_ ? built_->len() : pending_.ids.size(); }
    // NotBuilt until the first build().
    Status ready() const;
    // With nothing to search: NotBuilt when vectors wait for build() (a
    // built index emptied by remove() and added to again), else EmptyIndex.
    KivoError nothing_to_search() const;

    // Pending until the next build(); `transformed` is its training vector.
    void add(const quantize::QuantPipeline& pipeline, uint64_t id, std::span<const uint8_t> code, float norm,
             std::vector<float> transformed);
    // The first build trains the centroids on the pending vectors; later ones
    // keep them (the earlier training vectors are gone) and append the
    // pending vectors to their best lists, in the order they were added.
    // Nothing pending: EmptyIndex, unchanged. Interrupted: unchanged.
    Status build(const quantize::QuantPipeline& pipeline, const InterruptCheck& interrupt);
    // From the lists and from the pending vectors (counted, though len() does
    // not count them). Every store is marked before any changes, so an
    // interrupt (asked while ids are looked up) leaves the index as it was.
    Result<uint64_t> remove(const Allowlist& doomed, const quantize::QuantPipeline& pipeline,
                            const InterruptCheck& interrupt);

    Result<std::vector<ScoredId>> search(const quantize::QuantPipeline& pipeline, std::span<const float> query,
                                         uint64_t k, std::optional<std::span<const uint64_t>> allowlist) const;
    // Pre-filtered with an allowlist (IvfFlat::search_group_filtered); the
    // index is built.
    BatchPlan plan_batch(const quantize::QuantPipeline& pipeline, uint64_t k, const Allowlist* filter,
                         bool prune) const;

    // Pending vectors go into the lists that the next build() would give them
    // (the best existing centroid), so they are not lost; the index in
    // memory is not changed. The index is built.
    struct SavePlan {
        const IvfIndex* index = nullptr;
        std::optional<std::vector<float>> computed_norms;
        std::vector<std::vector<uint64_t>> pending_by_list;  // empty when nothing is pending
        uint64_t n_vectors = 0;
        Status write(io::ByteWriter& out) const;
    };
    Result<SavePlan> plan_save(const quantize::QuantPipeline& pipeline, const InterruptCheck& interrupt) const;

    const IvfFlat* built() const { return built_ ? &*built_ : nullptr; }
    IvfFlat* built() { return built_ ? &*built_ : nullptr; }
    const FlatStore& pending() const { return pending_; }
    const std::vector<std::vector<float>>& training_vectors() const { return training_; }

private:
    std::optional<IvfFlat> built_;
    FlatStore pending_;
    std::vector<std::vector<float>> training_;  // one per pending vector
    uint64_t nlist_ = 0;
    uint64_t nprobe_ = 0;
    uint64_t seed_ = 0;
    uint64_t packed_bytes_per_vec_ = 0;
};

}  // namespace kivo::search
