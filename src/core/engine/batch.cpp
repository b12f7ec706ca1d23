// search_batch: many queries per call, spread over threads. Without an
// allowlist each row equals search() of that query bit for bit; the scans
// only share work (one code expansion per group of queries, one pass over
// the codes per group) without changing any score or any heap's pushes.
// With an allowlist every index type pre-filters (each type's plan_batch):
// - brute force scans the allowed codes, as search() does;
// - IVF-Flat scores only allowed members of the probed lists, probing
//   further lists until it holds k, or scans all allowed members exactly
//   when they are fewer than the members its probe would score;
// - HNSW walks the graph through every node admitting only allowed ones, or
//   scans the allowed nodes exactly when they are few.
#include <algorithm>
#include <limits>

#include "engine/engine.h"
#include "engine/parallel.h"
#include "search/filter.h"

namespace kivo::engine {

namespace {

std::size_t group_size(std::size_t nq, unsigned threads, std::size_t largest) {
    // Enough groups for every thread, multiples of eight (the kernels' group
    // of queries) where the batch allows.
    const std::size_t per_thread = (nq + threads - 1) / threads;
    const std::size_t rounded = (per_thread + 7) / 8 * 8;
    return std::max<std::size_t>(1, std::min({largest, rounded, nq}));
}

void write_row(BatchResult& out, std::size_t row, const std::vector<search::ScoredId>& entries) {
    const std::size_t n = std::min<std::size_t>(entries.size(), out.width);
    out.counts[row] = n;
    for (std::size_t i = 0; i < n; ++i) {
        out.ids[row * out.width + i] = entries[i].id;
        out.scores[row * out.width + i] = entries[i].score;
    }
}

}  // namespace

Result<BatchResult> Kivo::search_batch_codes(std::span<const float> queries, uint64_t nq, uint64_t k,
                                             std::optional<std::span<const uint64_t>> allowlist, unsigned threads,
                                             const InterruptCheck& interrupt, bool prune) const {
    const uint64_t dim = config_.dim;
    if (nq != 0 && queries.size() / nq != dim) {
        return std::unexpected(KivoError::dimension_mismatch(dim, queries.size() / nq));
    }
    if (nq != 0 && queries.size() % nq != 0) {
        return std::unexpected(KivoError::dimension_mismatch(dim, queries.size()));
    }
    if (len() == 0) return std::unexpected(nothing_to_search());
    KIVO_TRY(std::visit([](const auto& index) { return search::ready(index); }, index_));

    BatchResult out;
    out.nq = nq;
    out.width = std::min<uint64_t>(k, len());
    out.ids.assign(nq * out.width, BatchResult::kNoId);
    out.scores.assign(nq * out.width, -std::numeric_limits<float>::infinity());
    out.counts.assign(nq, 0);
    if (nq == 0 || out.width == 0) return out;
    if (threads == 0) threads = available_cores();

    std::optional<search::Allowlist> filter;
    if (allowlist) filter = search::Allowlist::create(*allowlist);
    const std::size_t n = static_cast<std::size_t>(nq);

    // Shared, read-only state prepared once per call.
    const search::BatchPlan plan = std::visit(
        [&](const auto& index) { return index.plan_batch(pipeline_, k, filter ? &*filter : nullptr, prune); },
        index_);
    const std::size_t group = group_size(n, threads, plan.group);
    auto body = [&](std::size_t task, const InterruptCheck& stop) {
        const std::size_t begin = task * group, end = std::min(n, begin + group);
        std::vector<std::vector<float>> tq(end - begin);
        std::vector<const float*> ptrs(end - begin);
        for (std::size_t j = begin; j < end; ++j) {
            tq[j - begin] = pipeline_.transform_query(queries.subspan(j * dim, dim));
            ptrs[j - begin] = tq[j - begin].data();
        }
        std::vector<std::vector<search::ScoredId>> rows(end - begin);
        if (!plan.run(ptrs.data(), ptrs.size(), rows.data(), stop)) return;
        for (std::size_t j = begin; j < end; ++j) write_row(out, j, rows[j - begin]);
    };

    const std::size_t tasks = (n + group - 1) / group;
    if (!run_tasks(tasks, threads, interrupt, body)) return std::unexpected(KivoError::interrupted());
    return out;
}

}  // namespace kivo::engine
