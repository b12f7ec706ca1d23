// AVX-512 rescoring dot products: the 16 lanes of the fixed order in one
// register, float16 rows widened by vcvtph2ps (exact).
#include <immintrin.h>

#include <cstddef>
#include <cstdint>

#include "simd/rescore.h"

namespace kivo::simd::avx512 {

namespace {

// The additions of the fixed order (w = 8, 4, 2, 1). The lanes go through
// memory: GCC 12 warns about the register casts between widths.
inline float reduce16(__m512 acc) {
    alignas(64) float lanes[16];
    _mm512_store_ps(lanes, acc);
    const __m256 s8 = _mm256_add_ps(_mm256_load_ps(lanes), _mm256_load_ps(lanes + 8));
    const __m128 s4 = _mm_add_ps(_mm256_castps256_ps128(s8), _mm256_extractf128_ps(s8, 1));
    const __m128 s2 = _mm_add_ps(s4, _mm_movehl_ps(s4, s4));
    const __m128 s1 = _mm_add_ss(s2, _mm_shuffle_ps(s2, s2, 1));
    return _mm_cvtss_f32(s1);
}

inline void prefetch_row(const uint8_t* row, std::size_t bytes) {
    for (std::size_t b = 0; b < bytes; b += 64) _mm_prefetch(reinterpret_cast<const char*>(row + b), _MM_HINT_T0);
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
    alignas(64) float q_tail[16] = {};
    for (std::size_t i = 0; i < rest; ++i) q_tail[i] = q[full + i];
    for (std::size_t r = 0; r < count; ++r) {
        if (r + 2 < count) prefetch_row(rows[r + 2], len * Elem);
        const uint8_t* row = rows[r];
        __m512 acc = _mm512_setzero_ps();
        for (std::size_t i = 0; i < full; i += 16) {
            acc = _mm512_add_ps(acc, _mm512_mul_ps(_mm512_loadu_ps(q + i), widen(row + i * Elem)));
        }
        if (rest != 0) {
            alignas(64) uint8_t row_tail[16 * Elem] = {};
            for (std::size_t b = 0; b < rest * Elem; ++b) row_tail[b] = row[full * Elem + b];
            acc = _mm512_add_ps(acc, _mm512_mul_ps(_mm512_load_ps(q_tail), widen(row_tail)));
        }
        out[r] = reduce16(acc);
    }
}

}  // namespace

void dot_f32_rows(const float* q, std::size_t len, const uint8_t* const* rows, std::size_t count, float* out) {
    dot_rows_impl<4>(q, len, rows, count, out,
                     [](const uint8_t* p) { return _mm512_loadu_ps(reinterpret_cast<const float*>(p)); });
}

void dot_f16_rows(const float* q, std::size_t len, const uint8_t* const* rows, std::size_t count, float* out) {
    // Zero-masked forms with every lane set: the same values, without GCC
    // 12's warning about the unmasked forms' undefined pass-through.
    dot_rows_impl<2>(q, len, rows, count, out, [](const uint8_t* p) {
        return _mm512_maskz_cvtph_ps(0xffff, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)));
    });
}

void dot_i8_rows(const float* q, std::size_t len, const uint8_t* const* rows, std::size_t count, float* out) {
    dot_rows_impl<1>(q, len, rows, count, out, [](const uint8_t* p) {
        const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        return _mm512_maskz_cvtepi32_ps(0xffff, _mm512_maskz_cvtepi8_epi32(0xffff, bytes));
    });
}

}  // namespace kivo::simd::avx512
