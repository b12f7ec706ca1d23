// HnswIndex: the HNSW graph as the engine holds it, through the operations
// every index type offers.
#pragma once

#include "search/hnsw/hnsw.h"
#include "search/index_parts.h"

namespace kivo::search {

class HnswIndex {
public:
    static constexpr vocab::IndexType kType = vocab::IndexType::Hnsw;

    // An empty graph with the configuration's M, ef values and link rule.
    static HnswIndex create(const vocab::EngineConfig& config, uint64_t packed_bytes_per_vec);
    // The body (Hnsw::read_data) with every node's norm checked. Version 4
    // files are refused: their neighbour counts are one byte.
    static Result<HnswIndex> read_body(io::ByteReader& reader, const BodyInfo& info);

    uint64_t len() const { return graph_.size(); }

    // One vector. The diverse rule inserts from the codes (Hnsw::link_coded)
    // and needs nothing build() releases; the closest rule scores float
    // construction vectors, rebuilt from the codes first after build() or a
    // load.
    void add(const quantize::QuantPipeline& pipeline, uint64_t id, std::span<const uint8_t> code, float norm,
             std::vector<float> transformed);
    // Releases the construction vectors (a later add rebuilds them).
    Status build(const quantize::QuantPipeline& pipeline, const InterruptCheck& interrupt);
    Result<uint64_t> remove(const Allowlist& doomed, const quantize::QuantPipeline& pipeline,
                            const InterruptCheck& interrupt);
    // An upsert's removal: under the closest rule the insertions that follow
    // rebuild released construction vectors anyway, so they are rebuilt first (sparing the
    // removal doing it and releasing them); an interrupted removal releases
    // them again, leaving the graph as it was found.
    Status remove_replaced(const Allowlist& doomed, const quantize::QuantPipeline& pipeline,
                           const InterruptCheck& interrupt);

    Result<std::vector<ScoredId>> search(const quantize::QuantPipeline& pipeline, std::span<const float> query,
                                         uint64_t k, std::optional<std::span<const uint64_t>> allowlist) const;
    // With an allowlist: the allowed nodes scanned exactly when they are few
    // (kExactFactor), else the pre-filtered walk (Hnsw::search_filtered).
    BatchPlan plan_batch(const quantize::QuantPipeline& pipeline, uint64_t k, const Allowlist* filter,
                         bool prune) const;

    struct SavePlan {
        const Hnsw* graph = nullptr;
        uint64_t n_vectors = 0;
        Status write(io::ByteWriter& out) const { return graph->write_data(out); }
    };
    Result<SavePlan> plan_save(const quantize::QuantPipeline& pipeline, const InterruptCheck& interrupt) const;

    const Hnsw& graph() const { return graph_; }
    Hnsw& graph() { return graph_; }

private:
    Hnsw graph_;
};

}  // namespace kivo::search
