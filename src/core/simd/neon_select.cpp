// The pruning pass's skip rule with NEON, four codes per step: the bounds in
// two two-lane double halves, the norm adjustment and the comparison in four
// float lanes, and the kept positions written from the compare mask. Every
// lane performs the IEEE operations of bound_of and adjusted_of
// (simd/select_kernel.h) in their order, never fused, so the same codes are
// kept as by the portable path.
#include <arm_neon.h>

#include <cstddef>
#include <cstdint>

#include "simd/select.h"
#include "simd/select_kernel.h"

namespace kivo::simd::neon {

namespace {

using MapLanes = MapLanesOf<float64x2_t>;

// bound_of for two codes: ((d4 - offset4) * scale4 + (d2 - offset2) *
// scale2) + slack in double, then rounded to float.
inline float32x2_t bounds2(const MapLanes& m, int32x2_t d4, int32x2_t d2) {
    const float64x2_t u4 = vmulq_f64(vsubq_f64(vcvtq_f64_s64(vmovl_s32(d4)), m.offset4), m.scale4);
    const float64x2_t u2 = vmulq_f64(vsubq_f64(vcvtq_f64_s64(vmovl_s32(d2)), m.offset2), m.scale2);
    return vcvt_f32_f64(vaddq_f64(vaddq_f64(u4, u2), m.slack));
}

inline float32x4_t bounds4(const MapLanes& m, const int32_t* d4, const int32_t* d2) {
    const int32x4_t a = vld1q_s32(d4);
    const int32x4_t b = vld1q_s32(d2);
    return vcombine_f32(bounds2(m, vget_low_s32(a), vget_low_s32(b)), bounds2(m, vget_high_s32(a), vget_high_s32(b)));
}

// adjusted_of in four lanes. The cosine test is ordered, so a NaN norm
// divides by 1, as the scalar comparison leaves it.
template <Adjust M>
inline float32x4_t adjust4(float32x4_t raw, const float* norms) {
    if constexpr (M == Adjust::Cosine) {
        const float32x4_t n = vld1q_f32(norms);
        const uint32x4_t usable = vcgtq_f32(n, vdupq_n_f32(1e-9f));
        return vdivq_f32(raw, vbslq_f32(usable, n, vdupq_n_f32(1.0f)));
    } else if constexpr (M == Adjust::L2) {
        const float32x4_t n = vld1q_f32(norms);
        return vaddq_f32(raw, vmulq_f32(vmulq_f32(n, vdupq_n_f32(-0.5f)), n));
    } else {
        (void)norms;
        return raw;
    }
}

// Positions [begin, end) of the block; codes before `with_norm` take the
// adjustment M, the others none. Appends kept positions to keep.
template <Adjust M>
std::size_t select_span(const BlockSelect& b, const MapLanes& m, std::size_t begin, std::size_t end, bool adjusted,
                        uint32_t* keep) {
    const float32x4_t w = vdupq_n_f32(b.weakest);
    static constexpr uint32_t kBits[4] = {1, 2, 4, 8};
    const uint32x4_t bits = vld1q_u32(kBits);
    std::size_t kept = 0;
    std::size_t j = begin;
    for (; j + 4 <= end; j += 4) {
        float32x4_t v = bounds4(m, b.d4 + j, b.d2 + j);
        if (adjusted) v = adjust4<M>(v, b.norms + j);
        // Not less than: true for NaN on either side, as !(a < w).
        const uint32x4_t pass = vmvnq_u32(vcltq_f32(v, w));
        const unsigned mask = vaddvq_u32(vandq_u32(pass, bits));
        kept = append_kept(mask, j, keep, kept);
    }
    return kept + keep_span<M>(b, j, end, adjusted, keep + kept);
}

}  // namespace

std::size_t select_block(const BlockSelect& block, uint32_t* keep) {
    const MapLanes m(block.map, [](double x) { return vdupq_n_f64(x); });
    return select_by_norm(block, keep, [&](auto tag, std::size_t begin, std::size_t end, bool adjusted,
                                              uint32_t* out) {
        return select_span<decltype(tag)::value>(block, m, begin, end, adjusted, out);
    });
}

}  // namespace kivo::simd::neon
