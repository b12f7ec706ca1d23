// NEON kernels: inner product of a query block with packed 2-bit and 4-bit
// code blocks, the codes' centroids looked up by byte-table lookups
// (vqtbl1q_u8) and multiplied and added by fused multiply-adds, four
// accumulators per code; single-code, batched, gathered and multi-query forms.
#include <arm_neon.h>

#include <cstddef>
#include <cstdint>

#include "simd/kernel_common.h"
#include "simd/kernels.h"

namespace kivo::simd::neon {

namespace {

// A codebook as four byte planes: plane k holds byte k (little-endian) of
// every centroid's float32 bits, so that one table lookup per plane yields
// that byte for sixteen code values at once. Built at compile time.
struct PlaneBytes {
    uint8_t b[4][16];
};

template <std::size_t N>
constexpr PlaneBytes planes_of(const float (&table)[N]) {
    PlaneBytes out{};
    for (std::size_t c = 0; c < N; ++c) {
        const uint32_t bits = __builtin_bit_cast(uint32_t, table[c]);
        for (std::size_t k = 0; k < 4; ++k) out.b[k][c] = static_cast<uint8_t>(bits >> (8 * k));
    }
    return out;
}

alignas(16) constexpr PlaneBytes kPlanes4 = planes_of(kCentroids4);
alignas(16) constexpr PlaneBytes kPlanes2 = planes_of(kCentroids2);

struct Planes {
    uint8x16_t p[4];

    explicit Planes(const PlaneBytes& bytes) {
        for (std::size_t k = 0; k < 4; ++k) p[k] = vld1q_u8(bytes.b[k]);
    }

    // The centroids of sixteen code values (each below N), in order: out[g]
    // holds those of values 4g .. 4g + 3. Four lookups, then two rounds of
    // byte and half-word interleaving rebuild the floats.
    void lookup16(uint8x16_t idx, float32x4_t* out) const {
        const uint8x16_t b0 = vqtbl1q_u8(p[0], idx);
        const uint8x16_t b1 = vqtbl1q_u8(p[1], idx);
        const uint8x16_t b2 = vqtbl1q_u8(p[2], idx);
        const uint8x16_t b3 = vqtbl1q_u8(p[3], idx);
        const uint16x8_t lo01 = vreinterpretq_u16_u8(vzip1q_u8(b0, b1));  // bytes 0-1 of values 0..7
        const uint16x8_t hi01 = vreinterpretq_u16_u8(vzip2q_u8(b0, b1));  // of values 8..15
        const uint16x8_t lo23 = vreinterpretq_u16_u8(vzip1q_u8(b2, b3));
        const uint16x8_t hi23 = vreinterpretq_u16_u8(vzip2q_u8(b2, b3));
        out[0] = vreinterpretq_f32_u16(vzip1q_u16(lo01, lo23));
        out[1] = vreinterpretq_f32_u16(vzip2q_u16(lo01, lo23));
        out[2] = vreinterpretq_f32_u16(vzip1q_u16(hi01, hi23));
        out[3] = vreinterpretq_f32_u16(vzip2q_u16(hi01, hi23));
    }
};

// The fixed reduction of a code's four accumulators: lanes (a0 + a1) +
// (a2 + a3), then (l0 + l1) + (l2 + l3). The order is part of the result.
inline float reduce(const float32x4_t* a) {
    const float32x4_t s = vaddq_f32(vaddq_f32(a[0], a[1]), vaddq_f32(a[2], a[3]));
    return (vgetq_lane_f32(s, 0) + vgetq_lane_f32(s, 1)) + (vgetq_lane_f32(s, 2) + vgetq_lane_f32(s, 3));
}

// N codes scored at once (see run_batch in kernel_common.h). A 16-byte chunk
// of a 4-bit block holds 32 coordinates; accumulator g takes coordinates
// 4g .. 4g + 3 of each half of every chunk, by fused multiply-adds in chunk
// order. Chunks that end past len (a padding nibble) and the bytes after the
// last whole chunk are added one coordinate at a time (tail_4bit).
struct Score4 {
    template <std::size_t N>
    static void run(const float* q, std::size_t len, const uint8_t* const* code, float* out, std::size_t ahead,
                    std::size_t span) {
        const std::size_t bytes = (len + 1) / 2;
        const std::size_t chunks = bytes / 16 < len / 32 ? bytes / 16 : len / 32;
        const Planes table(kPlanes4);
        const uint8x16_t low4 = vdupq_n_u8(0x0F);
        float32x4_t a[N][4];
        for (std::size_t k = 0; k < N; ++k) {
            for (std::size_t g = 0; g < 4; ++g) a[k][g] = vdupq_n_f32(0.0f);
        }
        for (std::size_t t = 0; t < chunks; ++t) {
            if (ahead != 0 && t % 4 == 0) prefetch_codes<N>(code, ahead + 16 * t);
            float32x4_t qv[8];
            for (std::size_t g = 0; g < 8; ++g) qv[g] = vld1q_f32(q + 32 * t + 4 * g);
            for (std::size_t k = 0; k < N; ++k) {
                const uint8x16_t x = vld1q_u8(code[k] + 16 * t);
                const uint8x16_t lo = vandq_u8(x, low4);
                const uint8x16_t hi = vshrq_n_u8(x, 4);
                float32x4_t c[4];
                table.lookup16(vzip1q_u8(lo, hi), c);  // coordinates 0..15 of the chunk
                for (std::size_t g = 0; g < 4; ++g) a[k][g] = vfmaq_f32(a[k][g], c[g], qv[g]);
                table.lookup16(vzip2q_u8(lo, hi), c);  // coordinates 16..31
                for (std::size_t g = 0; g < 4; ++g) a[k][g] = vfmaq_f32(a[k][g], c[g], qv[4 + g]);
            }
        }
        prefetch_rest<N>(code, ahead, (chunks + 3) / 4 * 64, span);
        for (std::size_t k = 0; k < N; ++k) out[k] = tail_4bit(q, len, code[k], 16 * chunks, bytes, reduce(a[k]));
    }
};

// The same for a 2-bit block: a 16-byte chunk holds 64 coordinates; quarter
// s of the chunk (bytes 4s .. 4s + 3) gives sixteen of them, each byte copied
// to four lanes and shifted so that lane l holds slot l % 4. Accumulator g
// takes coordinates 4g .. 4g + 3 of each quarter, in order. The rest one
// coordinate at a time.
struct Score2 {
    static constexpr uint8_t kSpread[4][16] = {{0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3},
                                               {4, 4, 4, 4, 5, 5, 5, 5, 6, 6, 6, 6, 7, 7, 7, 7},
                                               {8, 8, 8, 8, 9, 9, 9, 9, 10, 10, 10, 10, 11, 11, 11, 11},
                                               {12, 12, 12, 12, 13, 13, 13, 13, 14, 14, 14, 14, 15, 15, 15, 15}};
    static constexpr int8_t kShifts[16] = {0, -2, -4, -6, 0, -2, -4, -6, 0, -2, -4, -6, 0, -2, -4, -6};

    template <std::size_t N>
    static void run(const float* q, std::size_t len, const uint8_t* const* code, float* out, std::size_t ahead,
                    std::size_t span) {
        const std::size_t bytes = (len + 3) / 4;
        const std::size_t chunks = len / 64;
        const Planes table(kPlanes2);
        uint8x16_t spread[4];
        for (std::size_t s = 0; s < 4; ++s) spread[s] = vld1q_u8(kSpread[s]);
        const int8x16_t shifts = vld1q_s8(kShifts);
        const uint8x16_t low2 = vdupq_n_u8(3);
        float32x4_t a[N][4];
        for (std::size_t k = 0; k < N; ++k) {
            for (std::size_t g = 0; g < 4; ++g) a[k][g] = vdupq_n_f32(0.0f);
        }
        for (std::size_t t = 0; t < chunks; ++t) {
            if (ahead != 0 && t % 4 == 0) prefetch_codes<N>(code, ahead + 16 * t);
            for (std::size_t k = 0; k < N; ++k) {
                const uint8x16_t x = vld1q_u8(code[k] + 16 * t);
                for (std::size_t s = 0; s < 4; ++s) {
                    const uint8x16_t idx = vandq_u8(vshlq_u8(vqtbl1q_u8(x, spread[s]), shifts), low2);
                    float32x4_t c[4];
                    table.lookup16(idx, c);
                    const float* qs = q + 64 * t + 16 * s;
                    for (std::size_t g = 0; g < 4; ++g) a[k][g] = vfmaq_f32(a[k][g], c[g], vld1q_f32(qs + 4 * g));
                }
            }
        }
        prefetch_rest<N>(code, ahead, (chunks + 3) / 4 * 64, span);
        for (std::size_t k = 0; k < N; ++k) {
            float r = reduce(a[k]);
            for (std::size_t i = 16 * chunks; i < bytes; ++i) {
                for (std::size_t j = 0; j < 4 && 4 * i + j < len; ++j) {
                    r = r + q[4 * i + j] * kCentroids2[(code[k][i] >> (2 * j)) & 3];
                }
            }
            out[k] = r;
        }
    }
};

// Codes interleaved per call of the batched kernels: two codes' eight
// accumulator chains cover the multiply-add latency.
constexpr std::size_t kBatch = 2;

// Multi-query forms: one code against Q queries, each query with the four
// accumulators, the multiply-add order, the reduction and the tail of the
// single-code kernel above, so every result is bit-identical to it; only the
// code's expansion is shared. Four queries' sixteen accumulators, the
// expanded chunk and the tables fill the 32 vector registers.
constexpr std::size_t kQueries = 4;

template <std::size_t Q>
struct Multi4 {
    static void run(const float* const* q, std::size_t len, const uint8_t* code, float* out, std::size_t os) {
        const std::size_t bytes = (len + 1) / 2;
        const std::size_t chunks = bytes / 16 < len / 32 ? bytes / 16 : len / 32;
        const Planes table(kPlanes4);
        const uint8x16_t low4 = vdupq_n_u8(0x0F);
        float32x4_t a[Q][4];
        for (std::size_t j = 0; j < Q; ++j) {
            for (std::size_t g = 0; g < 4; ++g) a[j][g] = vdupq_n_f32(0.0f);
        }
        for (std::size_t t = 0; t < chunks; ++t) {
            const uint8x16_t x = vld1q_u8(code + 16 * t);
            const uint8x16_t lo = vandq_u8(x, low4);
            const uint8x16_t hi = vshrq_n_u8(x, 4);
            for (std::size_t h = 0; h < 2; ++h) {
                float32x4_t c[4];
                table.lookup16(h == 0 ? vzip1q_u8(lo, hi) : vzip2q_u8(lo, hi), c);
                for (std::size_t j = 0; j < Q; ++j) {
                    const float* qs = q[j] + 32 * t + 16 * h;
                    for (std::size_t g = 0; g < 4; ++g) a[j][g] = vfmaq_f32(a[j][g], c[g], vld1q_f32(qs + 4 * g));
                }
            }
        }
        for (std::size_t j = 0; j < Q; ++j) out[j * os] = tail_4bit(q[j], len, code, 16 * chunks, bytes, reduce(a[j]));
    }
};

template <std::size_t Q>
struct Multi2 {
    static void run(const float* const* q, std::size_t len, const uint8_t* code, float* out, std::size_t os) {
        const std::size_t bytes = (len + 3) / 4;
        const std::size_t chunks = len / 64;
        const Planes table(kPlanes2);
        uint8x16_t spread[4];
        for (std::size_t s = 0; s < 4; ++s) spread[s] = vld1q_u8(Score2::kSpread[s]);
        const int8x16_t shifts = vld1q_s8(Score2::kShifts);
        const uint8x16_t low2 = vdupq_n_u8(3);
        float32x4_t a[Q][4];
        for (std::size_t j = 0; j < Q; ++j) {
            for (std::size_t g = 0; g < 4; ++g) a[j][g] = vdupq_n_f32(0.0f);
        }
        for (std::size_t t = 0; t < chunks; ++t) {
            const uint8x16_t x = vld1q_u8(code + 16 * t);
            for (std::size_t s = 0; s < 4; ++s) {
                const uint8x16_t idx = vandq_u8(vshlq_u8(vqtbl1q_u8(x, spread[s]), shifts), low2);
                float32x4_t c[4];
                table.lookup16(idx, c);
                for (std::size_t j = 0; j < Q; ++j) {
                    const float* qs = q[j] + 64 * t + 16 * s;
                    for (std::size_t g = 0; g < 4; ++g) a[j][g] = vfmaq_f32(a[j][g], c[g], vld1q_f32(qs + 4 * g));
                }
            }
        }
        for (std::size_t j = 0; j < Q; ++j) {
            float r = reduce(a[j]);
            for (std::size_t i = 16 * chunks; i < bytes; ++i) {
                for (std::size_t k = 0; k < 4 && 4 * i + k < len; ++k) {
                    r = r + q[j][4 * i + k] * kCentroids2[(code[i] >> (2 * k)) & 3];
                }
            }
            out[j * os] = r;
        }
    }
};

// Query groups outside, codes inside: a group's queries stay in L1 while the
// caller's chunk of codes streams through once per group.
template <template <std::size_t> class Kernel>
void run_multi(const float* const* queries, std::size_t nq, std::size_t len, const uint8_t* code,
               std::size_t stride, std::size_t count, float* out, std::size_t out_stride) {
    std::size_t j = 0;
    for (; j + kQueries <= nq; j += kQueries) {
        for (std::size_t i = 0; i < count; ++i) {
            Kernel<kQueries>::run(queries + j, len, code + i * stride, out + j * out_stride + i, out_stride);
        }
    }
    const std::size_t rest = nq - j;
    for (std::size_t i = 0; i < count && rest != 0; ++i) {
        const uint8_t* c = code + i * stride;
        float* o = out + j * out_stride + i;
        switch (rest) {
            case 1: Kernel<1>::run(queries + j, len, c, o, out_stride); break;
            case 2: Kernel<2>::run(queries + j, len, c, o, out_stride); break;
            default: Kernel<3>::run(queries + j, len, c, o, out_stride); break;
        }
    }
}

static_assert(kQueries == 4, "run_multi spells out the remainders below four");

}  // namespace

float score_2bit(const float* query, std::size_t len, const uint8_t* code) {
    return run_single<Score2>(query, len, code);
}

float score_4bit(const float* query, std::size_t len, const uint8_t* code) {
    return run_single<Score4>(query, len, code);
}

void score_2bit_batch(const float* query, std::size_t len, const uint8_t* code, std::size_t stride,
                      std::size_t count, float* out) {
    run_batch<kBatch, Score2>(query, len, code, stride, count, out, (len + 3) / 4);
}

void score_4bit_batch(const float* query, std::size_t len, const uint8_t* code, std::size_t stride,
                      std::size_t count, float* out) {
    run_batch<kBatch, Score4>(query, len, code, stride, count, out, stride);
}

void score_2bit_gather(const float* query, std::size_t len, const uint8_t* const* codes, std::size_t count,
                       float* out) {
    run_gather<kBatch, Score2>(query, len, codes, count, out, (len + 3) / 4);
}

void score_4bit_gather(const float* query, std::size_t len, const uint8_t* const* codes, std::size_t count,
                       float* out) {
    run_gather<kBatch, Score4>(query, len, codes, count, out, (len + 1) / 2);
}

void score_4bit_multi(const float* const* queries, std::size_t nq, std::size_t len, const uint8_t* code,
                      std::size_t stride, std::size_t count, float* out, std::size_t out_stride) {
    run_multi<Multi4>(queries, nq, len, code, stride, count, out, out_stride);
}

void score_2bit_multi(const float* const* queries, std::size_t nq, std::size_t len, const uint8_t* code,
                      std::size_t stride, std::size_t count, float* out, std::size_t out_stride) {
    run_multi<Multi2>(queries, nq, len, code, stride, count, out, out_stride);
}

}  // namespace kivo::simd::neon
