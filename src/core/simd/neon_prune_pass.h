// What the NEON first passes (plain and dotprod) share: the drivers over
// 16-byte steps of code (half of a 32-byte chunk of the query image), one
// query against groups of codes and groups of queries against one code at a
// time, around a pass's own multiply-accumulate steps. Internal linkage, as
// in kernel_common.h, so each kernel translation unit compiles its own copy
// with its own instruction-set flags.
#pragma once

#include <arm_neon.h>

#include <cstddef>
#include <cstdint>

#include "simd/kernel_common.h"
#include "simd/prune.h"

namespace kivo::simd {
namespace {

// Code bytes per step: half a chunk, one 128-bit register.
constexpr std::size_t kStepBytes = 16;

// Code bytes [off, off + 16) of a block of `bytes`; past its end they read
// as 0 (the image's magnitudes are 0 there), and nothing past the block is
// touched, so the last code of an array is safe.
template <bool Whole>
inline uint8x16_t load_step(const uint8_t* p, std::size_t off, std::size_t bytes) {
    if (Whole || off + kStepBytes <= bytes) return vld1q_u8(p + off);
    uint8_t buf[kStepBytes] = {};
    for (std::size_t i = 0; off + i < bytes; ++i) buf[i] = p[off + i];
    return vld1q_u8(buf);
}

// Row `row` of the image chunk holding step `s` (16 bytes of it).
inline const uint8_t* image_row(const uint8_t* image, std::size_t chunk_bytes, std::size_t s, std::size_t row) {
    return image + (s / 2) * chunk_bytes + row * kChunkBytes + (s % 2) * kStepBytes;
}

// The one-query pass's tables. The 2-bit products are formed unsigned (the
// block's magnitudes reach 255, beyond a signed byte): its tables carry
// kOffset2, so the step sums magnitude * (t + kOffset2) and the driver
// subtracts kOffset2 times the image's magnitude sum. max|table2| <= 16
// (prune.h's limit for the 16-bit pair sums) keeps t + 16 in [0, 32].
constexpr uint8_t kOffset2 = 16;

struct ImageTables {
    int8x16_t t4;
    uint8x16_t t2lo, t2hi;
    uint8x16_t low4 = vdupq_n_u8(0x0F);
    explicit ImageTables(const PruneImage& im)
        : t4(vld1q_s8(im.table4)),
          t2lo(vaddq_u8(vreinterpretq_u8_s8(vld1q_s8(im.table2_lo)), vdupq_n_u8(kOffset2))),
          t2hi(vaddq_u8(vreinterpretq_u8_s8(vld1q_s8(im.table2_hi)), vdupq_n_u8(kOffset2))) {}
};

// The sum of the 2-bit block's magnitudes (slots 0 to 3 of every chunk).
inline uint32_t magnitude_sum2(const PruneImage& im) {
    uint32x4_t s = vdupq_n_u32(0);
    const std::size_t chunks = (im.bytes2 + kChunkBytes - 1) / kChunkBytes;
    for (std::size_t t = 0; t < chunks; ++t) {
        const uint8_t* chunk = im.image2 + t * kImage2Bytes + kChunkBytes;
        uint16x8_t h = vdupq_n_u16(0);  // at most 8 * 255 per lane
        for (std::size_t k = 0; k < 4 * kChunkBytes; k += kStepBytes) h = vpadalq_u8(h, vld1q_u8(chunk + k));
        s = vpadalq_u16(s, h);
    }
    return vaddvq_u32(s);
}

// Codes scored together by the one-query driver: they share the image loads.
inline constexpr std::size_t kNeonCodes = 4;

// The one-query driver. A Pass supplies
//   step4(tables, acc, x, even, odd) and step2(tables, acc, x, mags),
// x being 16 code bytes already XOR-ed with the sign mask, which add that
// step's products into the four 32-bit lanes of acc (the 2-bit ones with
// kOffset2 added to the tables, as unsigned lanes).
template <class Pass>
struct NeonOneQuery {
    template <std::size_t N, bool Whole>
    static void sums4(const PruneImage& im, const ImageTables& c, const uint8_t* const* code, int32_t* out) {
        int32x4_t acc[N];
        for (std::size_t k = 0; k < N; ++k) acc[k] = vdupq_n_s32(0);
        for (std::size_t off = 0, s = 0; off < im.bytes4; off += kStepBytes, ++s) {
            const uint8x16_t sign = vld1q_u8(image_row(im.image4, kImage4Bytes, s, 0));
            const int8x16_t even = vld1q_s8(reinterpret_cast<const int8_t*>(image_row(im.image4, kImage4Bytes, s, 1)));
            const int8x16_t odd = vld1q_s8(reinterpret_cast<const int8_t*>(image_row(im.image4, kImage4Bytes, s, 2)));
            for (std::size_t k = 0; k < N; ++k) {
                const uint8x16_t x = veorq_u8(load_step<Whole>(code[k], off, im.bytes4), sign);
                acc[k] = Pass::step4(c, acc[k], x, even, odd);
            }
        }
        for (std::size_t k = 0; k < N; ++k) out[k] = vaddvq_s32(acc[k]);
    }

    template <std::size_t N, bool Whole>
    static void sums2(const PruneImage& im, const ImageTables& c, uint32_t correction, const uint8_t* const* code,
                      int32_t* out) {
        uint32x4_t acc[N];
        for (std::size_t k = 0; k < N; ++k) acc[k] = vdupq_n_u32(0);
        for (std::size_t off = 0, s = 0; off < im.bytes2; off += kStepBytes, ++s) {
            const uint8x16_t sign = vld1q_u8(image_row(im.image2, kImage2Bytes, s, 0));
            const uint8x16_t mags[4] = {vld1q_u8(image_row(im.image2, kImage2Bytes, s, 1)),
                                        vld1q_u8(image_row(im.image2, kImage2Bytes, s, 2)),
                                        vld1q_u8(image_row(im.image2, kImage2Bytes, s, 3)),
                                        vld1q_u8(image_row(im.image2, kImage2Bytes, s, 4))};
            for (std::size_t k = 0; k < N; ++k) {
                const uint8x16_t x = veorq_u8(load_step<Whole>(code[k] + im.bytes4, off, im.bytes2), sign);
                acc[k] = Pass::step2(c, acc[k], x, mags);
            }
        }
        // Modulo 2^32, which leaves the exact sum when it fits 32 bits.
        for (std::size_t k = 0; k < N; ++k) out[k] = static_cast<int32_t>(vaddvq_u32(acc[k]) - correction);
    }

    template <std::size_t N, bool Whole>
    static void group(const PruneImage& im, const ImageTables& c, uint32_t correction, const uint8_t* const* code,
                      int32_t* out4, int32_t* out2) {
        sums4<N, Whole>(im, c, code, out4);
        sums2<N, Whole>(im, c, correction, code, out2);
    }

    // Code i at at(i); with `ahead` not 0 the `span` bytes that far past a
    // group's first code are asked for first, line by line.
    template <bool Whole, class At>
    static void all(const PruneImage& im, At at, std::size_t ahead, std::size_t span, std::size_t count,
                    int32_t* out4, int32_t* out2) {
        const ImageTables c(im);
        const uint32_t correction = im.bytes2 != 0 ? kOffset2 * magnitude_sum2(im) : 0;
        std::size_t i = 0;
        for (; i + kNeonCodes <= count; i += kNeonCodes) {
            const uint8_t* codes[kNeonCodes];
            for (std::size_t k = 0; k < kNeonCodes; ++k) codes[k] = at(i + k);
            for (std::size_t off = 0; ahead != 0 && off < span; off += 64) prefetch(codes[0], ahead + off);
            group<kNeonCodes, Whole>(im, c, correction, codes, out4 + i, out2 + i);
        }
        for (; i < count; ++i) {
            const uint8_t* one[1] = {at(i)};
            group<1, Whole>(im, c, correction, one, out4 + i, out2 + i);
        }
    }

    template <class At>
    static void any(const PruneImage& im, At at, std::size_t ahead, std::size_t span, std::size_t count,
                    int32_t* out4, int32_t* out2) {
        if (im.bytes4 % kStepBytes == 0 && im.bytes2 % kStepBytes == 0) {
            all<true>(im, at, ahead, span, count, out4, out2);
        } else {
            all<false>(im, at, ahead, span, count, out4, out2);
        }
    }

    static void dots(const PruneImage& im, const uint8_t* codes, std::size_t stride, std::size_t count,
                     int32_t* out4, int32_t* out2, std::size_t ahead) {
        any(im, [&](std::size_t i) { return codes + i * stride; }, ahead, kNeonCodes * stride, count, out4, out2);
    }

    static void gather(const PruneImage& im, const uint8_t* const* codes, std::size_t count, int32_t* out4,
                       int32_t* out2) {
        any(im, [&](std::size_t i) { return codes[i]; }, 0, 0, count, out4, out2);
    }
};

// The group pass's tables: the offset centroids as signed bytes (they are
// at most 127, which ScoreBound's tables meet; see prune.h).
struct GroupTables {
    int8x16_t t4, t2lo, t2hi;
    uint8x16_t low4 = vdupq_n_u8(0x0F);
    explicit GroupTables(const PruneGroup& g)
        : t4(vreinterpretq_s8_u8(vld1q_u8(g.table4))),
          t2lo(vreinterpretq_s8_u8(vld1q_u8(g.table2_lo))),
          t2hi(vreinterpretq_s8_u8(vld1q_u8(g.table2_hi))) {}
};

// Queries per group of the group pass: each keeps one accumulator beside the
// expanded code (two or four registers) in the 32 vector registers.
inline constexpr std::size_t kNeonGroup = 8;

// The group driver. A Pass supplies
//   mac4(acc, lo, hi, image) and mac2(acc, s, image),
// lo/hi (s[4]) being the step's expanded centroids and `image` the query's
// 16 bytes of the step's first row (the other rows kChunkBytes apart).
template <class Pass>
struct NeonGroup {
    template <std::size_t Q, bool Whole>
    static void code4(const GroupTables& c, const int8_t* const* im, const uint8_t* code, std::size_t bytes,
                      int32_t* out, std::size_t out_stride) {
        int32x4_t acc[Q];
        for (std::size_t q = 0; q < Q; ++q) acc[q] = vdupq_n_s32(0);
        for (std::size_t off = 0, s = 0; off < bytes; off += kStepBytes, ++s) {
            const uint8x16_t x = load_step<Whole>(code, off, bytes);
            const int8x16_t lo = vqtbl1q_s8(c.t4, vandq_u8(x, c.low4));
            const int8x16_t hi = vqtbl1q_s8(c.t4, vshrq_n_u8(x, 4));
            const std::size_t at = (s / 2) * kSignedImage4Bytes + (s % 2) * kStepBytes;
            for (std::size_t q = 0; q < Q; ++q) acc[q] = Pass::mac4(acc[q], lo, hi, im[q] + at);
        }
        for (std::size_t q = 0; q < Q; ++q) out[q * out_stride] = vaddvq_s32(acc[q]);
    }

    template <std::size_t Q, bool Whole>
    static void code2(const GroupTables& c, const int8_t* const* im, const uint8_t* code, std::size_t bytes,
                      int32_t* out, std::size_t out_stride) {
        int32x4_t acc[Q];
        for (std::size_t q = 0; q < Q; ++q) acc[q] = vdupq_n_s32(0);
        for (std::size_t off = 0, s = 0; off < bytes; off += kStepBytes, ++s) {
            const uint8x16_t x = load_step<Whole>(code, off, bytes);
            const uint8x16_t lo = vandq_u8(x, c.low4);
            const uint8x16_t hi = vshrq_n_u8(x, 4);
            const int8x16_t e[4] = {vqtbl1q_s8(c.t2lo, lo), vqtbl1q_s8(c.t2hi, lo), vqtbl1q_s8(c.t2lo, hi),
                                    vqtbl1q_s8(c.t2hi, hi)};
            const std::size_t at = (s / 2) * kSignedImage2Bytes + (s % 2) * kStepBytes;
            for (std::size_t q = 0; q < Q; ++q) acc[q] = Pass::mac2(acc[q], e, im[q] + at);
        }
        for (std::size_t q = 0; q < Q; ++q) out[q * out_stride] = vaddvq_s32(acc[q]);
    }

    // Queries j0 .. j0 + Q - 1 against every code: the group's images stay in
    // L1 while the codes stream through.
    template <std::size_t Q, bool Whole, bool Four>
    static void block(const PruneGroup& g, const GroupTables& c, std::size_t j0, const uint8_t* codes,
                      std::size_t stride, std::size_t count, int32_t* out, std::size_t out_stride) {
        const int8_t* im[Q];
        for (std::size_t q = 0; q < Q; ++q) im[q] = Four ? g.image4[j0 + q] : g.image2[j0 + q];
        const std::size_t bytes = Four ? g.bytes4 : g.bytes2;
        const uint8_t* base = Four ? codes : codes + g.bytes4;
        int32_t* row = out + j0 * out_stride;
        for (std::size_t i = 0; i < count; ++i) {
            if constexpr (Four) {
                code4<Q, Whole>(c, im, base + i * stride, bytes, row + i, out_stride);
            } else {
                code2<Q, Whole>(c, im, base + i * stride, bytes, row + i, out_stride);
            }
        }
    }

    // The last nq % kNeonGroup queries as one group of that size.
    template <std::size_t Q, bool Whole, bool Four>
    static void rest(std::size_t n, const PruneGroup& g, const GroupTables& c, std::size_t j0, const uint8_t* codes,
                     std::size_t stride, std::size_t count, int32_t* out, std::size_t out_stride) {
        if constexpr (Q > 0) {
            if (n == Q) {
                block<Q, Whole, Four>(g, c, j0, codes, stride, count, out, out_stride);
            } else {
                rest<Q - 1, Whole, Four>(n, g, c, j0, codes, stride, count, out, out_stride);
            }
        }
    }

    template <bool Whole, bool Four>
    static void all(const PruneGroup& g, const GroupTables& c, const uint8_t* codes, std::size_t stride,
                    std::size_t count, int32_t* out, std::size_t out_stride) {
        std::size_t j = 0;
        for (; j + kNeonGroup <= g.nq; j += kNeonGroup) {
            block<kNeonGroup, Whole, Four>(g, c, j, codes, stride, count, out, out_stride);
        }
        rest<kNeonGroup - 1, Whole, Four>(g.nq - j, g, c, j, codes, stride, count, out, out_stride);
    }

    // An absent block sums to 0.
    template <bool Four>
    static void any(const PruneGroup& g, const GroupTables& c, const uint8_t* codes, std::size_t stride,
                    std::size_t count, int32_t* out, std::size_t out_stride) {
        const std::size_t bytes = Four ? g.bytes4 : g.bytes2;
        if (bytes == 0) {
            for (std::size_t j = 0; j < g.nq; ++j) {
                for (std::size_t i = 0; i < count; ++i) out[j * out_stride + i] = 0;
            }
        } else if (bytes % kStepBytes == 0) {
            all<true, Four>(g, c, codes, stride, count, out, out_stride);
        } else {
            all<false, Four>(g, c, codes, stride, count, out, out_stride);
        }
    }

    static void dots(const PruneGroup& g, const uint8_t* codes, std::size_t stride, std::size_t count,
                     int32_t* out4, int32_t* out2, std::size_t out_stride) {
        const GroupTables c(g);
        any<true>(g, c, codes, stride, count, out4, out_stride);
        any<false>(g, c, codes, stride, count, out2, out_stride);
    }
};

}  // namespace
}  // namespace kivo::simd
