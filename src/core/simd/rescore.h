// Dot products of a float32 query with stored rows at float32, float16 or
// int8 precision, for rescoring a candidate list. Every variant sums in the
// same fixed order (rescore_portable.cpp), so all give the same bits.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kivo::simd {

// out[r] = sum over i < len of q[i] * value(rows[r], i), where a row holds
// `len` values of its precision (float32, IEEE binary16, or int8 taken as
// its integer). The order: 16 lanes, lane j adds the products of
// coordinates i with i % 16 == j in index order (each product rounded, then
// added, never fused), then lanes j and j + w are added for w = 8, 4, 2, 1.
using RescoreFn = void(const float* q, std::size_t len, const uint8_t* const* rows, std::size_t count,
                       float* out);

namespace portable {
RescoreFn dot_f32_rows;
RescoreFn dot_f16_rows;
RescoreFn dot_i8_rows;
// IEEE binary16 bits to the float32 of the same value (exact, subnormals,
// infinities and NaN included).
float f16_to_f32(uint16_t bits);
}  // namespace portable

namespace avx2 {
RescoreFn dot_f32_rows;
RescoreFn dot_f16_rows;
RescoreFn dot_i8_rows;
}  // namespace avx2

namespace avx512 {
RescoreFn dot_f32_rows;
RescoreFn dot_f16_rows;
RescoreFn dot_i8_rows;
}  // namespace avx512

namespace neon {
RescoreFn dot_f32_rows;
RescoreFn dot_f16_rows;
RescoreFn dot_i8_rows;
}  // namespace neon

// Precision of stored rows, as the kernels know it (the file byte is the
// same number).
enum class RowType : uint8_t { F32 = 1, F16 = 2, I8 = 3 };

// Through the first row of the rescoring table (simd/registry.h) that the
// process's features support; `feature_word` chooses for tests.
void dot_rows_typed(RowType type, const float* q, std::size_t len, const uint8_t* const* rows, std::size_t count,
                    float* out);
void dot_rows_typed(RowType type, const float* q, std::size_t len, const uint8_t* const* rows, std::size_t count,
                    float* out, uint32_t feature_word);

}  // namespace kivo::simd
