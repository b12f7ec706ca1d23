// NEON multi-row dot products for HNSW construction: exact ones, four rows
// per 128-bit accumulator and two accumulators in flight, each lane adding its
// own row's products in index order; and any-order ones, fused into four-lane
// partial sums, four rows at a time sharing the query's loads.
#include <arm_neon.h>

#include <cstddef>
#include <cstdint>

#include "simd/dot_rows.h"

namespace kivo::simd::neon {

namespace {

// Products of coordinates i .. i+3 of four rows, transposed so that c[k]
// holds coordinate i+k of rows 0..3.
inline void products4(const float* q, const float* const* r, std::size_t i, float32x4_t* c) {
    const float32x4_t qv = vld1q_f32(q + i);
    const float32x4_t p0 = vmulq_f32(vld1q_f32(r[0] + i), qv);
    const float32x4_t p1 = vmulq_f32(vld1q_f32(r[1] + i), qv);
    const float32x4_t p2 = vmulq_f32(vld1q_f32(r[2] + i), qv);
    const float32x4_t p3 = vmulq_f32(vld1q_f32(r[3] + i), qv);
    const float32x4_t lo01 = vzip1q_f32(p0, p1);  // p0[0] p1[0] p0[1] p1[1]
    const float32x4_t lo23 = vzip1q_f32(p2, p3);
    const float32x4_t hi01 = vzip2q_f32(p0, p1);  // p0[2] p1[2] p0[3] p1[3]
    const float32x4_t hi23 = vzip2q_f32(p2, p3);
    c[0] = vreinterpretq_f32_f64(vzip1q_f64(vreinterpretq_f64_f32(lo01), vreinterpretq_f64_f32(lo23)));
    c[1] = vreinterpretq_f32_f64(vzip2q_f64(vreinterpretq_f64_f32(lo01), vreinterpretq_f64_f32(lo23)));
    c[2] = vreinterpretq_f32_f64(vzip1q_f64(vreinterpretq_f64_f32(hi01), vreinterpretq_f64_f32(hi23)));
    c[3] = vreinterpretq_f32_f64(vzip2q_f64(vreinterpretq_f64_f32(hi01), vreinterpretq_f64_f32(hi23)));
}

// Lane j of the accumulator belongs to row j; the remaining coordinates are
// added one at a time in the same order.
inline void finish4(const float* q, std::size_t len, std::size_t i, const float* const* r, float32x4_t acc,
                    float* out) {
    float lanes[4];
    vst1q_f32(lanes, acc);
    for (; i < len; ++i) {
        for (int j = 0; j < 4; ++j) {
            const float p = q[i] * r[j][i];
            lanes[j] = lanes[j] + p;
        }
    }
    for (int j = 0; j < 4; ++j) out[j] = lanes[j];
}

// Eight rows as two independent chains; the sums themselves stay in index
// order (products rounded, then added: vmulq then vaddq, never fused).
void dot8(const float* q, std::size_t len, const float* const* r, float* out) {
    float32x4_t acc_a = vdupq_n_f32(-0.0f);
    float32x4_t acc_b = vdupq_n_f32(-0.0f);
    std::size_t i = 0;
    for (; i + 4 <= len; i += 4) {
        float32x4_t a[4], b[4];
        products4(q, r, i, a);
        products4(q, r + 4, i, b);
        for (int k = 0; k < 4; ++k) {
            acc_a = vaddq_f32(acc_a, a[k]);
            acc_b = vaddq_f32(acc_b, b[k]);
        }
    }
    finish4(q, len, i, r, acc_a, out);
    finish4(q, len, i, r + 4, acc_b, out + 4);
}

void dot4(const float* q, std::size_t len, const float* const* r, float* out) {
    float32x4_t acc = vdupq_n_f32(-0.0f);
    std::size_t i = 0;
    for (; i + 4 <= len; i += 4) {
        float32x4_t c[4];
        products4(q, r, i, c);
        for (int k = 0; k < 4; ++k) acc = vaddq_f32(acc, c[k]);
    }
    finish4(q, len, i, r, acc, out);
}

template <int Rows>
void fast_block(const float* q, std::size_t len, const float* const* r, float* out) {
    float32x4_t acc[Rows];
    for (int j = 0; j < Rows; ++j) acc[j] = vdupq_n_f32(0.0f);
    std::size_t i = 0;
    for (; i + 4 <= len; i += 4) {
        const float32x4_t qv = vld1q_f32(q + i);
        for (int j = 0; j < Rows; ++j) acc[j] = vfmaq_f32(acc[j], vld1q_f32(r[j] + i), qv);
    }
    for (int j = 0; j < Rows; ++j) {
        float s = vaddvq_f32(acc[j]);
        for (std::size_t t = i; t < len; ++t) s += q[t] * r[j][t];
        out[j] = s;
    }
}

}  // namespace

void dot_rows(const float* q, std::size_t len, const float* const* rows, std::size_t count, float* out) {
    std::size_t r = 0;
    for (; r + 8 <= count; r += 8) dot8(q, len, rows + r, out + r);
    const std::size_t rest = count - r;
    if (rest == 0) return;
    // Fill the unused lanes with the first remaining row; their sums are
    // dropped.
    const float* padded[8];
    float sums[8];
    for (std::size_t j = 0; j < 8; ++j) padded[j] = rows[r + (j < rest ? j : 0)];
    if (rest > 4) {
        dot8(q, len, padded, sums);
    } else {
        dot4(q, len, padded, sums);
    }
    for (std::size_t j = 0; j < rest; ++j) out[r + j] = sums[j];
}

void dot_rows_fast(const float* q, std::size_t len, const float* const* rows, std::size_t count, float* out) {
    std::size_t r = 0;
    for (; r + 4 <= count; r += 4) fast_block<4>(q, len, rows + r, out + r);
    for (; r < count; ++r) fast_block<1>(q, len, rows + r, out + r);
}

}  // namespace kivo::simd::neon
