// NEON first pass of a pruned scan: the codes' small-integer centroids looked
// up by byte-table lookups (vqtbl1q), multiplied by the query image's bytes
// into 16-bit lanes (vmull/vmlal, four or eight products per lane) and
// widened into 32-bit sums (vpadal). The integers are the portable pass's.
#include <arm_neon.h>

#include <cstddef>
#include <cstdint>

#include "simd/neon_prune_pass.h"
#include "simd/prune.h"

namespace kivo::simd::neon {

namespace {

// d = sum of a[i] * b[i] over 16 signed byte pairs, into eight 16-bit lanes
// (two products each) added onto d.
inline int16x8_t mla16(int16x8_t d, int8x16_t a, int8x16_t b) {
    return vmlal_high_s8(vmlal_s8(d, vget_low_s8(a), vget_low_s8(b)), a, b);
}

inline uint16x8_t mla16(uint16x8_t d, uint8x16_t a, uint8x16_t b) {
    return vmlal_high_u8(vmlal_u8(d, vget_low_u8(a), vget_low_u8(b)), a, b);
}

struct Pass {
    // The even and odd coordinates of 16 code bytes. Magnitudes of the 4-bit
    // block are at most 127 (signed bytes), so the four products of a lane
    // stay within 4 * 127 * max|table4| <= 32767.
    static int32x4_t step4(const ImageTables& c, int32x4_t acc, uint8x16_t x, int8x16_t even, int8x16_t odd) {
        const int8x16_t lo = vqtbl1q_s8(c.t4, vandq_u8(x, c.low4));
        const int8x16_t hi = vqtbl1q_s8(c.t4, vshrq_n_u8(x, 4));
        return vpadalq_s16(acc, mla16(mla16(vdupq_n_s16(0), even, lo), odd, hi));
    }

    // The four slots of 16 bytes: eight unsigned products of a lane stay
    // within 8 * 255 * (2 * 16) < 65536.
    static uint32x4_t step2(const ImageTables& c, uint32x4_t acc, uint8x16_t x, const uint8x16_t* m) {
        const uint8x16_t lo = vandq_u8(x, c.low4);
        const uint8x16_t hi = vshrq_n_u8(x, 4);
        uint16x8_t p = mla16(vdupq_n_u16(0), m[0], vqtbl1q_u8(c.t2lo, lo));
        p = mla16(p, m[1], vqtbl1q_u8(c.t2hi, lo));
        p = mla16(p, m[2], vqtbl1q_u8(c.t2lo, hi));
        p = mla16(p, m[3], vqtbl1q_u8(c.t2hi, hi));
        return vpadalq_u16(acc, p);
    }

    // The group pass: signed images (at most 63) times the offset centroids;
    // 4 * 63 * 127 and 8 * 63 * max(table2) stay within 16 bits.
    static int32x4_t mac4(int32x4_t acc, int8x16_t lo, int8x16_t hi, const int8_t* image) {
        const int16x8_t p = mla16(mla16(vdupq_n_s16(0), vld1q_s8(image), lo), vld1q_s8(image + kChunkBytes), hi);
        return vpadalq_s16(acc, p);
    }

    static int32x4_t mac2(int32x4_t acc, const int8x16_t* e, const int8_t* image) {
        int16x8_t p = mla16(vdupq_n_s16(0), vld1q_s8(image), e[0]);
        p = mla16(p, vld1q_s8(image + kChunkBytes), e[1]);
        p = mla16(p, vld1q_s8(image + 2 * kChunkBytes), e[2]);
        p = mla16(p, vld1q_s8(image + 3 * kChunkBytes), e[3]);
        return vpadalq_s16(acc, p);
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

}  // namespace kivo::simd::neon
