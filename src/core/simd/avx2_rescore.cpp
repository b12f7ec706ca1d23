// AVX2 rescoring dot products: 16 lanes in two registers, summed and reduced
// in the order of rescore_portable.cpp. Float16 rows are widened with integer
// operations (the same exact rule as the portable conversion), so no F16C is
// needed.
#include <immintrin.h>

#include <cstddef>
#include <cstdint>

#include "simd/rescore.h"

namespace kivo::simd::avx2 {

namespace {

// Lanes 0-7 in lo, 8-15 in hi; the additions of the fixed order (w = 8, 4,
// 2, 1).
inline float reduce16(__m256 lo, __m256 hi) {
    const __m256 s8 = _mm256_add_ps(lo, hi);
    const __m128 s4 = _mm_add_ps(_mm256_castps256_ps128(s8), _mm256_extractf128_ps(s8, 1));
    const __m128 s2 = _mm_add_ps(s4, _mm_movehl_ps(s4, s4));
    const __m128 s1 = _mm_add_ss(s2, _mm_shuffle_ps(s2, s2, 1));
    return _mm_cvtss_f32(s1);
}

inline __m256 widen_f16(__m128i halves) {
    const __m256i x = _mm256_cvtepu16_epi32(halves);
    const __m256i sign = _mm256_slli_epi32(_mm256_and_si256(x, _mm256_set1_epi32(0x8000)), 16);
    const __m256i mag = _mm256_and_si256(x, _mm256_set1_epi32(0x7fff));
    const __m256i shifted = _mm256_slli_epi32(mag, 13);
    const __m256 finite = _mm256_mul_ps(_mm256_castsi256_ps(shifted), _mm256_set1_ps(5.192296858534828e33f));
    const __m256i special = _mm256_or_si256(_mm256_set1_epi32(0x7f800000),
                                            _mm256_slli_epi32(_mm256_and_si256(mag, _mm256_set1_epi32(0x03ff)), 13));
    const __m256i is_special =
        _mm256_cmpeq_epi32(_mm256_and_si256(mag, _mm256_set1_epi32(0x7c00)), _mm256_set1_epi32(0x7c00));
    const __m256i bits = _mm256_blendv_epi8(_mm256_castps_si256(finite), special, is_special);
    return _mm256_castsi256_ps(_mm256_or_si256(bits, sign));
}

inline __m256 widen_i8(const uint8_t* p) {
    const __m128i bytes = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p));
    return _mm256_cvtepi32_ps(_mm256_cvtepi8_epi32(bytes));
}

inline void prefetch_row(const uint8_t* row, std::size_t bytes) {
    for (std::size_t b = 0; b < bytes; b += 64) _mm_prefetch(reinterpret_cast<const char*>(row + b), _MM_HINT_T0);
}

// Elem: bytes per stored value; Widen(p) gives 8 floats from the values at p.
template <std::size_t Elem, typename Widen>
void dot_rows_impl(const float* q, std::size_t len, const uint8_t* const* rows, std::size_t count, float* out,
                   Widen widen) {
    const std::size_t full = len / 16 * 16;
    const std::size_t rest = len - full;
    // The tail as whole lanes: missing coordinates are +0 * +0, and adding
    // +0 leaves a lane as it was (a lane that starts at +0 is never -0).
    alignas(32) float q_tail[16] = {};
    for (std::size_t i = 0; i < rest; ++i) q_tail[i] = q[full + i];
    for (std::size_t r = 0; r < count; ++r) {
        if (r + 2 < count) prefetch_row(rows[r + 2], len * Elem);
        const uint8_t* row = rows[r];
        __m256 lo = _mm256_setzero_ps();
        __m256 hi = _mm256_setzero_ps();
        for (std::size_t i = 0; i < full; i += 16) {
            lo = _mm256_add_ps(lo, _mm256_mul_ps(_mm256_loadu_ps(q + i), widen(row + i * Elem)));
            hi = _mm256_add_ps(hi, _mm256_mul_ps(_mm256_loadu_ps(q + i + 8), widen(row + (i + 8) * Elem)));
        }
        if (rest != 0) {
            alignas(32) uint8_t row_tail[16 * Elem] = {};
            for (std::size_t b = 0; b < rest * Elem; ++b) row_tail[b] = row[full * Elem + b];
            lo = _mm256_add_ps(lo, _mm256_mul_ps(_mm256_load_ps(q_tail), widen(row_tail)));
            hi = _mm256_add_ps(hi, _mm256_mul_ps(_mm256_load_ps(q_tail + 8), widen(row_tail + 8 * Elem)));
        }
        out[r] = reduce16(lo, hi);
    }
}

}  // namespace

void dot_f32_rows(const float* q, std::size_t len, const uint8_t* const* rows, std::size_t count, float* out) {
    dot_rows_impl<4>(q, len, rows, count, out,
                     [](const uint8_t* p) { return _mm256_loadu_ps(reinterpret_cast<const float*>(p)); });
}

void dot_f16_rows(const float* q, std::size_t len, const uint8_t* const* rows, std::size_t count, float* out) {
    dot_rows_impl<2>(q, len, rows, count, out, [](const uint8_t* p) {
        return widen_f16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
    });
}

void dot_i8_rows(const float* q, std::size_t len, const uint8_t* const* rows, std::size_t count, float* out) {
    dot_rows_impl<1>(q, len, rows, count, out, widen_i8);
}

}  // namespace kivo::simd::avx2
