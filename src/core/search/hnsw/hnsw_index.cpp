// HnswIndex: insertion, build, removal, the one-query search and the batch
// plan over the graph.
#include "search/hnsw/hnsw_index.h"

#include <algorithm>

#include "search/batch_scan.h"
#include "search/hnsw/hnsw_coded.h"

namespace kivo::search {

namespace {

// With an allowlist the allowed nodes are scanned exactly when there are at
// most this many per result slot (max(ef_search, k)); above it the filtered
// walk is cheaper. bench/bench_filtered.cpp (30,000 x 384, m 32, ef 64, one
// query at a time): the walk costs about 800 us whatever the share allowed
// up to 10 %, the exact scan about 0.4 us per allowed node, so they cross
// near 2,000 allowed nodes, about 32 x ef (walk/exact 1.39 at 1,500, 0.59 at
// 3,000). A group of queries makes the scan cheaper still, so the rule errs
// towards the walk.
constexpr uint64_t kExactFactor = 32;

}  // namespace

HnswIndex HnswIndex::create(const vocab::EngineConfig& config, uint64_t packed_bytes_per_vec) {
    HnswIndex index;
    index.graph_ = Hnsw::create(config.hnsw_m, config.hnsw_ef_construction,
                                vocab::effective_ef_search(config.hnsw_m, config.hnsw_ef_search),
                                packed_bytes_per_vec, config.hnsw_selection);
    return index;
}

void HnswIndex::add(const quantize::QuantPipeline& pipeline, uint64_t id, std::span<const uint8_t> code, float norm,
                    std::vector<float> transformed) {
    if (graph_.inserts_from_codes()) {
        CodedScratch scratch;
        graph_.link_coded(graph_.append_coded(code, norm, id), pipeline, transformed, scratch);
        return;
    }
    if (!graph_.has_all_vectors()) graph_.restore_vectors(pipeline, pipeline.metric());
    graph_.insert(code, norm, transformed, id, pipeline.metric());
}

Status HnswIndex::build(const quantize::QuantPipeline&, const InterruptCheck&) {
    graph_.release_vectors();
    return {};
}

Result<uint64_t> HnswIndex::remove(const Allowlist& doomed, const quantize::QuantPipeline& pipeline,
                                   const InterruptCheck& interrupt) {
    return graph_.remove(doomed, pipeline, pipeline.metric(), interrupt);
}

Status HnswIndex::remove_replaced(const Allowlist& doomed, const quantize::QuantPipeline& pipeline,
                                  const InterruptCheck& interrupt) {
    const bool restored = !graph_.inserts_from_codes() && !graph_.empty() && !graph_.has_all_vectors();
    if (restored) graph_.restore_vectors(pipeline, pipeline.metric());
    if (auto removed = remove(doomed, pipeline, interrupt); !removed) {
        if (restored) graph_.release_vectors();
        return std::unexpected(removed.error());
    }
    return {};
}

Result<std::vector<ScoredId>> HnswIndex::search(const quantize::QuantPipeline& pipeline,
                                                std::span<const float> query, uint64_t k,
                                                std::optional<std::span<const uint64_t>> allowlist) const {
    return graph_.search(pipeline, query, k, allowlist, pipeline.metric());
}

BatchPlan HnswIndex::plan_batch(const quantize::QuantPipeline& pipeline, uint64_t k, const Allowlist* filter,
                                bool) const {
    Gathered allowed;
    bool exact = false;
    if (filter) {
        allowed = graph_.allowed_nodes(*filter);
        const uint64_t ef = std::max(graph_.ef_search, k);
        exact = allowed.size() <= ef * kExactFactor;
    }
    BatchPlan plan;
    plan.group = exact ? kScanGroup : kWalkGroup;
    plan.run = [this, &pipeline, k, filter, exact, allowed = std::move(allowed)](
                   const float* const* queries, std::size_t nq, std::vector<ScoredId>* rows,
                   const InterruptCheck& stop) {
        const vocab::Metric metric = pipeline.metric();
        if (exact) {
            std::vector<TopK> heaps;
            heaps.reserve(nq);
            for (std::size_t j = 0; j < nq; ++j) heaps.emplace_back(k, allowed.size());
            const QueryGroup g{queries, nq, heaps.data()};
            std::vector<float> scratch;
            if (!scan_gathered(pipeline, metric, g, allowed, scratch, stop)) return false;
            for (std::size_t j = 0; j < nq; ++j) rows[j] = std::move(heaps[j]).into_sorted();
            return true;
        }
        const std::size_t padded = pipeline.padded_dim();
        for (std::size_t j = 0; j < nq; ++j) {
            if (stop.requested()) return false;
            const std::span<const float> q(queries[j], padded);
            rows[j] = filter ? graph_.search_filtered(pipeline, q, k, *filter, metric)
                             : graph_.search(pipeline, q, k, std::nullopt, metric);
        }
        return true;
    };
    return plan;
}

}  // namespace kivo::search
