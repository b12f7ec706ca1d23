// NEON first pass with the dot-product instructions (Armv8.2 dotprod): the
// plain NEON pass's lookups, with each multiply-and-widen done by one
// sdot/udot (four byte products into each 32-bit lane). The integers are the
// portable pass's: every product and partial sum is exact in both.
#include <arm_neon.h>

#include <cstddef>
#include <cstdint>

#include "simd/neon_prune_pass.h"
#include "simd/prune.h"

namespace kivo::simd::neondot {

namespace {

struct Pass {
    // 4-bit magnitudes are at most 127: signed bytes times signed centroids.
    static int32x4_t step4(const ImageTables& c, int32x4_t acc, uint8x16_t x, int8x16_t even, int8x16_t odd) {
        acc = vdotq_s32(acc, even, vqtbl1q_s8(c.t4, vandq_u8(x, c.low4)));
        return vdotq_s32(acc, odd, vqtbl1q_s8(c.t4, vshrq_n_u8(x, 4)));
    }

    // 2-bit magnitudes reach 255: unsigned bytes times the offset centroids.
    static uint32x4_t step2(const ImageTables& c, uint32x4_t acc, uint8x16_t x, const uint8x16_t* m) {
        const uint8x16_t lo = vandq_u8(x, c.low4);
        const uint8x16_t hi = vshrq_n_u8(x, 4);
        acc = vdotq_u32(acc, m[0], vqtbl1q_u8(c.t2lo, lo));
        acc = vdotq_u32(acc, m[1], vqtbl1q_u8(c.t2hi, lo));
        acc = vdotq_u32(acc, m[2], vqtbl1q_u8(c.t2lo, hi));
        return vdotq_u32(acc, m[3], vqtbl1q_u8(c.t2hi, hi));
    }

    static int32x4_t mac4(int32x4_t acc, int8x16_t lo, int8x16_t hi, const int8_t* image) {
        acc = vdotq_s32(acc, vld1q_s8(image), lo);
        return vdotq_s32(acc, vld1q_s8(image + kChunkBytes), hi);
    }

    static int32x4_t mac2(int32x4_t acc, const int8x16_t* e, const int8_t* image) {
        acc = vdotq_s32(acc, vld1q_s8(image), e[0]);
        acc = vdotq_s32(acc, vld1q_s8(image + kChunkBytes), e[1]);
        acc = vdotq_s32(acc, vld1q_s8(image + 2 * kChunkBytes), e[2]);
        return vdotq_s32(acc, vld1q_s8(image + 3 * kChunkBytes), e[3]);
    }
};

}  // namespace

void approx_dots(const PruneImage& image, const uint8_t* codes, std::size_t stride, std::size_t count,
                 int32_t* out4, int32_t* out2, std::size_t ahead) {
    NeonOneQuery<Pass>::dots(image, codes, stride, count, out4, out2, ahead);
}

void approx_dots_gather(const PruneImage& image, const uint8_t* const* codes, std::size_t count, int32_t* out4,
                        int32_t* out2) {
    NeonOneQuery<Pass>::gather(image, codes, count, out4, out2);
}

void approx_dots_multi(const PruneGroup& group, const uint8_t* codes, std::size_t stride, std::size_t count,
                       int32_t* out4, int32_t* out2, std::size_t out_stride) {
    NeonGroup<Pass>::dots(group, codes, stride, count, out4, out2, out_stride);
}

}  // namespace kivo::simd::neondot
