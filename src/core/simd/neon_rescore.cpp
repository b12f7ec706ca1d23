// NEON rescoring dot products: the 16 lanes of the fixed order in four
// 128-bit accumulators (lanes 0-3, 4-7, 8-11, 12-15), reduced in the order of
// rescore_portable.cpp. Products are rounded, then added (vmulq then vaddq,
// never fused). Float16 rows are widened by fcvtl, which is exact and part of
// every aarch64 processor.
#include <arm_neon.h>

#include <cstddef>
#include <cstdint>

#include "simd/rescore.h"

namespace kivo::simd::neon {

namespace {

struct Lanes {
    float32x4_t a, b, c, d;  // lanes 0-3, 4-7, 8-11, 12-15
};

// The additions of the fixed order: w = 8 (a + c, b + d), w = 4, w = 2, w = 1.
inline float reduce16(const Lanes& l) {
    const float32x4_t s8lo = vaddq_f32(l.a, l.c);
    const float32x4_t s8hi = vaddq_f32(l.b, l.d);
    const float32x4_t s4 = vaddq_f32(s8lo, s8hi);
    const float32x2_t s2 = vadd_f32(vget_low_f32(s4), vget_high_f32(s4));
    return vget_lane_f32(s2, 0) + vget_lane_f32(s2, 1);
}

inline void prefetch_row(const uint8_t* row, std::size_t bytes) {
    for (std::size_t b = 0; b < bytes; b += 64) __builtin_prefetch(row + b, 0, 3);
}

inline void accumulate(Lanes& l, const float* q, const Lanes& v) {
    l.a = vaddq_f32(l.a, vmulq_f32(vld1q_f32(q), v.a));
    l.b = vaddq_f32(l.b, vmulq_f32(vld1q_f32(q + 4), v.b));
    l.c = vaddq_f32(l.c, vmulq_f32(vld1q_f32(q + 8), v.c));
    l.d = vaddq_f32(l.d, vmulq_f32(vld1q_f32(q + 12), v.d));
}

// Elem: bytes per stored value; Widen(p) gives the 16 floats of the values
// at p.
template <std::size_t Elem, typename Widen>
void dot_rows_impl(const float* q, std::size_t len, const uint8_t* const* rows, std::size_t count, float* out,
                   Widen widen) {
    const std::size_t full = len / 16 * 16;
    const std::size_t rest = len - full;
    // The tail as whole lanes: missing coordinates are +0 * +0, and adding
    // +0 leaves a lane as it was (a lane that starts at +0 is never -0).
    float q_tail[16] = {};
    for (std::size_t i = 0; i < rest; ++i) q_tail[i] = q[full + i];
    for (std::size_t r = 0; r < count; ++r) {
        if (r + 2 < count) prefetch_row(rows[r + 2], len * Elem);
        const uint8_t* row = rows[r];
        const float32x4_t zero = vdupq_n_f32(0.0f);
        Lanes acc{zero, zero, zero, zero};
        for (std::size_t i = 0; i < full; i += 16) accumulate(acc, q + i, widen(row + i * Elem));
        if (rest != 0) {
            uint8_t row_tail[16 * Elem] = {};
            for (std::size_t b = 0; b < rest * Elem; ++b) row_tail[b] = row[full * Elem + b];
            accumulate(acc, q_tail, widen(row_tail));
        }
        out[r] = reduce16(acc);
    }
}

}  // namespace

void dot_f32_rows(const float* q, std::size_t len, const uint8_t* const* rows, std::size_t count, float* out) {
    dot_rows_impl<4>(q, len, rows, count, out, [](const uint8_t* p) {
        const float* f = reinterpret_cast<const float*>(p);
        return Lanes{vld1q_f32(f), vld1q_f32(f + 4), vld1q_f32(f + 8), vld1q_f32(f + 12)};
    });
}

void dot_f16_rows(const float* q, std::size_t len, const uint8_t* const* rows, std::size_t count, float* out) {
    dot_rows_impl<2>(q, len, rows, count, out, [](const uint8_t* p) {
        const float16x8_t lo = vreinterpretq_f16_u8(vld1q_u8(p));
        const float16x8_t hi = vreinterpretq_f16_u8(vld1q_u8(p + 16));
        return Lanes{vcvt_f32_f16(vget_low_f16(lo)), vcvt_high_f32_f16(lo), vcvt_f32_f16(vget_low_f16(hi)),
                     vcvt_high_f32_f16(hi)};
    });
}

void dot_i8_rows(const float* q, std::size_t len, const uint8_t* const* rows, std::size_t count, float* out) {
    dot_rows_impl<1>(q, len, rows, count, out, [](const uint8_t* p) {
        const int8x16_t bytes = vreinterpretq_s8_u8(vld1q_u8(p));
        const int16x8_t lo = vmovl_s8(vget_low_s8(bytes));
        const int16x8_t hi = vmovl_high_s8(bytes);
        return Lanes{vcvtq_f32_s32(vmovl_s16(vget_low_s16(lo))), vcvtq_f32_s32(vmovl_high_s16(lo)),
                     vcvtq_f32_s32(vmovl_s16(vget_low_s16(hi))), vcvtq_f32_s32(vmovl_high_s16(hi))};
    });
}

}  // namespace kivo::simd::neon
