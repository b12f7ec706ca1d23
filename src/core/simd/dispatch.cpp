// The entry points of every kernel family: each call goes to the first row
// of its family's table (simd/registry.h) that the processor supports.
#include "simd/dispatch.h"

#include <algorithm>

#include "simd/multi.h"
#include "simd/registry.h"

namespace kivo::simd {

// The feature check is one load and a few bit tests per call; nothing is
// cached per caller, so every call follows the processor it runs on. The
// kernels read ceil(len / 4) or ceil(len / 2) code bytes; a code span shorter
// than that limits len to the coordinates it covers, so no call reads past it.
float score_2bit(std::span<const float> query, std::span<const uint8_t> code) {
    const std::size_t len = std::min(query.size(), 4 * code.size());
    return with_kernel<2>(features(), [&](auto row) {
        return kScoreRows[row].single(query.data(), len, code.data());
    });
}

float score_4bit(std::span<const float> query, std::span<const uint8_t> code) {
    const std::size_t len = std::min(query.size(), 2 * code.size());
    return with_kernel<4>(features(), [&](auto row) {
        return kScoreRows[row].single(query.data(), len, code.data());
    });
}

void score_2bit_batch(std::span<const float> query, const uint8_t* code, std::size_t stride,
                      std::size_t count, float* out) {
    with_kernel<2>(features(), [&](auto row) {
        kScoreRows[row].batch(query.data(), query.size(), code, stride, count, out);
    });
}

void score_4bit_batch(std::span<const float> query, const uint8_t* code, std::size_t stride,
                      std::size_t count, float* out) {
    with_kernel<4>(features(), [&](auto row) {
        kScoreRows[row].batch(query.data(), query.size(), code, stride, count, out);
    });
}

void score_2bit_gather(std::span<const float> query, const uint8_t* const* codes, std::size_t count, float* out) {
    with_kernel<2>(features(), [&](auto row) {
        kScoreRows[row].gather(query.data(), query.size(), codes, count, out);
    });
}

void score_4bit_gather(std::span<const float> query, const uint8_t* const* codes, std::size_t count, float* out) {
    with_kernel<4>(features(), [&](auto row) {
        kScoreRows[row].gather(query.data(), query.size(), codes, count, out);
    });
}

namespace {

void score_multi(const ScoreRow& v, const float* const* queries, std::size_t nq, std::size_t len,
                 const uint8_t* code, std::size_t stride, std::size_t count, float* out, std::size_t out_stride) {
    if (v.multi != nullptr) {
        v.multi(queries, nq, len, code, stride, count, out, out_stride);
        return;
    }
    for (std::size_t j = 0; j < nq; ++j) v.batch(queries[j], len, code, stride, count, out + j * out_stride);
}

}  // namespace

// The multi-query entry points: the row the single-block dispatch would
// pick, through its multi-query kernel where it has one, else through its
// batched form once per query; either way bit-identical to it.
void score_2bit_multi(const float* const* queries, std::size_t nq, std::size_t len, const uint8_t* code,
                      std::size_t stride, std::size_t count, float* out, std::size_t out_stride) {
    score_multi(select_kernel(2, features()), queries, nq, len, code, stride, count, out, out_stride);
}

void score_4bit_multi(const float* const* queries, std::size_t nq, std::size_t len, const uint8_t* code,
                      std::size_t stride, std::size_t count, float* out, std::size_t out_stride) {
    score_multi(select_kernel(4, features()), queries, nq, len, code, stride, count, out, out_stride);
}

// ---- the first pass, the skip rule, centroids, dot rows --------------------

bool prune_available(uint32_t feature_word) { return first_row(kPruneRows, feature_word).required != 0; }

void approx_dots(const PruneImage& image, const uint8_t* codes, std::size_t stride, std::size_t count,
                 int32_t* out4, int32_t* out2, std::size_t ahead) {
    first_row(kPruneRows, features()).dots(image, codes, stride, count, out4, out2, ahead);
}

void approx_dots_gather(const PruneImage& image, const uint8_t* const* codes, std::size_t count, int32_t* out4,
                        int32_t* out2) {
    first_row(kPruneRows, features()).dots_gather(image, codes, count, out4, out2);
}

void approx_dots_multi(const PruneGroup& group, const uint8_t* codes, std::size_t stride, std::size_t count,
                       int32_t* out4, int32_t* out2, std::size_t out_stride) {
    first_row(kPruneRows, features()).dots_multi(group, codes, stride, count, out4, out2, out_stride);
}

std::size_t select_block(const BlockSelect& block, uint32_t* keep, uint32_t feature_word) {
    return first_row(kSelectRows, feature_word).select(block, keep);
}

std::size_t centroid_block_width() {
    const std::size_t width = first_row(kCentroidRows, features()).width;
    return width != 0 ? width : 8;
}

void centroid_dots(const float* const* vecs, std::size_t nvec, std::size_t len, const float* blocks,
                   std::size_t nblocks, std::size_t block_len, std::size_t width, float* out) {
    const CentroidRow& row =
        first_row(kCentroidRows, features(), [width](const CentroidRow& r) { return r.width == 0 || r.width == width; });
    row.dots(vecs, nvec, len, blocks, nblocks, block_len, width, out);
}

void dot_rows(const float* q, std::size_t len, const float* const* rows, std::size_t count, float* out,
              uint32_t feature_word) {
    first_row(kDotRowsRows, feature_word).exact(q, len, rows, count, out);
}

void dot_rows_fast(const float* q, std::size_t len, const float* const* rows, std::size_t count, float* out,
                   uint32_t feature_word) {
    first_row(kDotRowsRows, feature_word).fast(q, len, rows, count, out);
}

// ---- rescoring -----------------------------------------------------------------

void dot_rows_typed(RowType type, const float* q, std::size_t len, const uint8_t* const* rows, std::size_t count,
                    float* out, uint32_t feature_word) {
    const RescoreRow& row = first_row(kRescoreRows, feature_word);
    switch (type) {
        case RowType::F32: row.f32(q, len, rows, count, out); return;
        case RowType::F16: row.f16(q, len, rows, count, out); return;
        case RowType::I8: row.i8(q, len, rows, count, out); return;
    }
}

void dot_rows_typed(RowType type, const float* q, std::size_t len, const uint8_t* const* rows, std::size_t count,
                    float* out) {
    dot_rows_typed(type, q, len, rows, count, out, features());
}

}  // namespace kivo::simd
