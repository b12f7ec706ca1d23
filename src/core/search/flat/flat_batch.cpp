// FlatIndex::plan_batch: the allowed runs of the store, each read once per
// group of queries (search/batch_scan.cpp); each row ends as search() of its
// query leaves it.
#include "search/batch_scan.h"
#include "search/flat/flat.h"
#include "search/scan.h"

namespace kivo::search {

BatchPlan FlatIndex::plan_batch(const quantize::QuantPipeline& pipeline, uint64_t k, const Allowlist* filter,
                                bool prune) const {
    const uint64_t pb = packed_bytes_per_vec_;
    const std::size_t count = store_.count(pb);
    // The allowed runs [a, b) of the store: all of it without a filter.
    std::vector<std::pair<std::size_t, std::size_t>> runs;
    // Without a filter the whole complete store is one run [0, count).
    if (!filter) {
        runs.emplace_back(0, count);
    } else {
        const std::vector<uint64_t>& ids = store_.ids;
        // Example: ids [5, 7, 9, 2] with filter {7, 9} skip index 0, extend from 1 while ids stay
        // allowed, record the run [1, 3), then skip index 3.
        for (std::size_t i = 0; i < count;) {
            if (!filter->contains(ids[i])) {
                ++i;
                continue;
            }
            std::size_t e = i + 1;
            while (e < count && filter->contains(ids[e])) ++e;
            runs.emplace_back(i, e);
            i = e;
        }
    }
    BatchPlan plan;
    plan.group = kScanGroup;
    // The closure holds this and pipeline by reference, so it may run only while the index and the
    // pipeline live; runs are moved in, so the plan owns them.
    plan.run = [this, &pipeline, k, prune, pb, count, runs = std::move(runs)](
                   const float* const* queries, std::size_t nq, std::vector<ScoredId>* rows,
                   const InterruptCheck& stop) {
        const vocab::Metric metric = pipeline.metric();
        std::vector<TopK> heaps;
        heaps.reserve(nq);
        // Each query of the group keeps its own top-k heap.
        for (std::size_t j = 0; j < nq; ++j) heaps.emplace_back(k, count);
        const QueryGroup g{queries, nq, heaps.data()};
        std::vector<float> scratch;
        std::vector<Scanner> scanners;
        if (prune) {
            scanners = group_scanners(pipeline, queries, nq, metric);
            // When the first query's scanner cannot prune, all scanners are dropped and every run
            // is scored exactly by scan_run.
            if (!scanners.front().pruning()) scanners.clear();
        }
        const FlatStore& s = store_;
        // Ids are cut to count, so the pruned scan never reaches an id whose code is incomplete.
        const CodeRun store{s.codes.data(), std::span<const uint64_t>(s.ids).first(count), s.norms, count};
        for (const auto& [a, b] : runs) {
            const bool done =
                scanners.empty()
                    ? scan_run(pipeline, metric, g, s.codes.data(), pb, s.ids.data(), s.norms, a, b, scratch, stop)
                    : scan_run_pruned(pipeline, metric, g, scanners, store, a, b, scratch, stop);
            // A stop request ends the group before any row is written, and false tells the caller.
            if (!done) return false;
        }
        for (std::size_t j = 0; j < nq; ++j) rows[j] = std::move(heaps[j]).into_sorted();
        return true;
    };
    return plan;
}

}  // namespace kivo::search
