// Multi-query scans over contiguous and gathered codes.
#include "search/batch_scan.h"

#include <algorithm>

#include "quantize/bound.h"
#include "simd/prune.h"

// The `keep` buffer in scan_run_pruned holds Scanner::kBlockCodes entries while a chunk holds up
// to kBatchChunk codes, so the two sizes must match.
static_assert(kivo::search::kBatchChunk == kivo::search::Scanner::kBlockCodes,
              "a batch chunk goes through a scanner's first pass whole");

namespace kivo::search {

namespace {

// Row e of `scores` (kBatchChunk apart) into heap_of(e), for rows e < rows:
// code i of the chunk has id ids[i] and, for i < with_norm, norm norms[i].
// The metric is a template argument so that each loop is a plain one.
template <vocab::Metric M, class HeapOf>
void push_rows_as(std::size_t rows, HeapOf heap_of, const float* scores, std::size_t cnt, const uint64_t* ids,
                  const float* norms, std::size_t with_norm) {
    // Row e starts e * kBatchChunk floats into `scores`, the row stride that every score_multi
    // call here is given. Codes past with_norm are pushed with their raw score.
    for (std::size_t e = 0; e < rows; ++e) {
        const float* row = scores + e * kBatchChunk;
        TopK& heap = heap_of(e);
        // Codes with a norm come first in a chunk, so each heap still receives its pushes in
        // ascending candidate order.
        for (std::size_t i = 0; i < with_norm; ++i) heap.push(ids[i], quantize::adjust_score(M, row[i], norms[i]));
        for (std::size_t i = with_norm; i < cnt; ++i) heap.push(ids[i], row[i]);
    }
}

template <class HeapOf>
void push_rows(vocab::Metric metric, std::size_t rows, HeapOf heap_of, const float* scores, std::size_t cnt,
               const uint64_t* ids, const float* norms, std::size_t with_norm) {
    // Turns the runtime metric into a template argument, so each loop in push_rows_as is
    // specialised for one metric.
    switch (metric) {
        case vocab::Metric::Cosine:
            push_rows_as<vocab::Metric::Cosine>(rows, heap_of, scores, cnt, ids, norms, with_norm);
            break;
        case vocab::Metric::Dot:
            push_rows_as<vocab::Metric::Dot>(rows, heap_of, scores, cnt, ids, norms, with_norm);
            break;
        case vocab::Metric::L2:
            push_rows_as<vocab::Metric::L2>(rows, heap_of, scores, cnt, ids, norms, with_norm);
            break;
    }
}

void push_chunk(vocab::Metric metric, const QueryGroup& group, const float* scores, std::size_t cnt,
                const uint64_t* ids, const float* norms, std::size_t with_norm) {
    // Row j of the scores goes to heap j, in the group's own query order.
    push_rows(metric, group.nq, [&](std::size_t j) -> TopK& { return group.heaps[j]; }, scores, cnt, ids, norms,
              with_norm);
}

}  // namespace

void GroupPass::run(std::span<const Scanner* const> scanners, const uint8_t* codes, std::size_t stride,
                    std::size_t count) {
    // With no takers there is nothing to compute, and the sum buffers are left as they are.
    if (scanners.empty()) return;
    // The vectors are cleared and resized on every call, so their capacity is reused across the
    // chunks of one scan.
    image4_.clear();
    image2_.clear();
    for (const Scanner* s : scanners) {
        image4_.push_back(s->bound().signed_image4());
        image2_.push_back(s->bound().signed_image2());
    }
    d4_.resize(scanners.size() * kBatchChunk);
    d2_.resize(scanners.size() * kBatchChunk);
    // The byte widths are read from the first scanner and used for all of them, so every scanner
    // in the group must share one code layout.
    const quantize::ScoreBound& any = scanners.front()->bound();
    const simd::PruneGroup group =
        quantize::ScoreBound::group(image4_.data(), image2_.data(), scanners.size(), any.bytes4(), any.bytes2());
    // Writes sums for scanner t at offset t * kBatchChunk, which is where d4(t) and d2(t) read
    // them.
    simd::approx_dots_multi(group, codes, stride, count, d4_.data(), d2_.data(), kBatchChunk);
}

bool scan_run(const quantize::QuantPipeline& pipeline, vocab::Metric metric, const QueryGroup& group,
              const uint8_t* codes, std::size_t stride, const uint64_t* ids, std::span<const float> norms,
              std::size_t begin, std::size_t end, std::vector<float>& scratch, const InterruptCheck& stop) {
    scratch.resize(group.nq * kBatchChunk);
    // Stop is polled once per chunk, so a false return leaves each heap holding exactly the pushes
    // of the chunks already finished. For begin 0 and end 600, the chunks hold 256, 256 and 88
    // codes.
    for (std::size_t start = begin; start < end; start += kBatchChunk) {
        if (stop.requested()) return false;
        const std::size_t cnt = std::min(kBatchChunk, end - start);
        pipeline.score_multi(group.queries, group.nq, codes + start * stride, cnt, scratch.data(), kBatchChunk);
        // With 300 norms, the chunk starting at 256 has with_norm = min(256, 44) = 44, and the
        // chunk at 512 has 0.
        const std::size_t with_norm = norms.size() > start ? std::min(cnt, norms.size() - start) : 0;
        push_chunk(metric, group, scratch.data(), cnt, ids + start, norms.data() + start, with_norm);
    }
    return true;
}

bool scan_run_pruned(const quantize::QuantPipeline& pipeline, vocab::Metric metric, const QueryGroup& group,
                     std::span<Scanner> scanners, const CodeRun& run, std::size_t begin, std::size_t end,
                     std::vector<float>& scratch, const InterruptCheck& stop) {
    scratch.resize(group.nq * kBatchChunk);
    const std::size_t pb = pipeline.packed_bytes_per_vec();
    std::vector<std::size_t> exact, takers;
    std::vector<const float*> exact_queries;
    std::vector<const Scanner*> taking;
    GroupPass pass;
    uint32_t keep[Scanner::kBlockCodes];
    for (std::size_t start = begin; start < end; start += kBatchChunk) {
        if (stop.requested()) return false;
        const std::size_t cnt = std::min(kBatchChunk, end - start);
        exact.clear();
        exact_queries.clear();
        takers.clear();
        taking.clear();
        for (std::size_t j = 0; j < group.nq; ++j) {
            // The decision depends on the heap's current state, so it is made again for every
            // chunk as the heaps fill.
            if (scanners[j].takes_first_pass(group.heaps[j], cnt)) {
                takers.push_back(j);
                taking.push_back(&scanners[j]);
            } else {
                exact.push_back(j);
            }
        }
        pass.run(taking, run.codes + start * pb, pb, cnt);
        for (std::size_t t = 0; t < takers.size(); ++t) {
            const std::size_t j = takers[t];
            const std::size_t kept =
                scanners[j].select(run, start, start + cnt, group.heaps[j], pass.d4(t), pass.d2(t), keep);
            // For a full chunk of 256 codes, keeping 64 scores alone; keeping 65 sends the query
            // to the shared exact scoring.
            if (scores_kept_alone(kept, cnt)) {
                scanners[j].push_kept(run, start, start + cnt, keep, kept, group.heaps[j]);
            } else {
                exact.push_back(j);
            }
        }
        if (exact.empty()) continue;
        // Heaps are independent: the order in which queries are served does
        // not matter, only each heap's own push order.
        for (const std::size_t j : exact) exact_queries.push_back(group.queries[j]);
        pipeline.score_multi(exact_queries.data(), exact.size(), run.codes + start * pb, cnt, scratch.data(),
                             kBatchChunk);
        // The norms pointer is offset only when this chunk has norms, so it never moves past the
        // end of a short or empty array.
        const std::size_t with_norm = run.norms.size() > start ? std::min(cnt, run.norms.size() - start) : 0;
        // Row e of scratch was scored for group.queries[exact[e]], so it is pushed into that
        // query's heap.
        push_rows(metric, exact.size(), [&](std::size_t e) -> TopK& { return group.heaps[exact[e]]; },
                  scratch.data(), cnt, run.ids.data() + start, run.norms.data() + (with_norm > 0 ? start : 0),
                  with_norm);
    }
    return true;
}

bool scan_gathered(const quantize::QuantPipeline& pipeline, vocab::Metric metric, const QueryGroup& group,
                   const Gathered& candidates, std::vector<float>& scratch, const InterruptCheck& stop) {
    scratch.resize(group.nq * kBatchChunk);
    const std::size_t n = candidates.size();
    for (std::size_t start = 0; start < n; start += kBatchChunk) {
        if (stop.requested()) return false;
        const std::size_t cnt = std::min(kBatchChunk, n - start);
        // Gathered codes are not contiguous, so each one is scored alone into column i, with rows
        // kBatchChunk apart, matching the layout that scan_run builds.
        for (std::size_t i = 0; i < cnt; ++i) {
            pipeline.score_multi(group.queries, group.nq, candidates.codes[start + i], 1, scratch.data() + i,
                                 kBatchChunk);
        }
        // Every gathered candidate is treated as having a norm, so `norms` must be as long as
        // `ids`.
        push_chunk(metric, group, scratch.data(), cnt, candidates.ids.data() + start,
                   candidates.norms.data() + start, cnt);
    }
    return true;
}

std::vector<Scanner> group_scanners(const quantize::QuantPipeline& pipeline, const float* const* queries,
                                    std::size_t nq, vocab::Metric metric) {
    const std::size_t padded = static_cast<std::size_t>(pipeline.padded_dim());
    std::vector<Scanner> scanners;
    scanners.reserve(nq);
    for (std::size_t j = 0; j < nq; ++j) {
        // Each scanner reads padded_dim values from queries[j] and is built with the signed image
        // that GroupPass::run reads from every taker.
        scanners.emplace_back(pipeline, std::span<const float>(queries[j], padded), metric, true,
                              quantize::BoundImage::Signed);
    }
    return scanners;
}

}  // namespace kivo::search
