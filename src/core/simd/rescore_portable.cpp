// The portable rescoring dot products: the reference summation order that
// every wider variant reproduces bit for bit.
#include <cstring>

#include "simd/rescore.h"

namespace kivo::simd::portable {

float f16_to_f32(uint16_t bits) {
    const uint32_t sign = static_cast<uint32_t>(bits & 0x8000u) << 16;
    const uint32_t magnitude = bits & 0x7fffu;
    uint32_t out = 0;
    if ((magnitude & 0x7c00u) == 0x7c00u) {
        // Infinity or NaN: all exponent bits set, the payload kept.
        out = sign | 0x7f800000u | (magnitude & 0x03ffu) << 13;
    } else {
        // Normal and subnormal halves alike: the bits shifted into a float
        // are the value times 2^-112, and multiplying by 2^112 is exact.
        float scaled = 0.0f;
        const uint32_t shifted = magnitude << 13;
        std::memcpy(&scaled, &shifted, 4);
        scaled = scaled * 5.192296858534828e33f;  // 2^112
        std::memcpy(&out, &scaled, 4);
        out |= sign;
    }
    float value = 0.0f;
    std::memcpy(&value, &out, 4);
    return value;
}

namespace {

template <typename Load>
float dot_fixed_order(const float* q, std::size_t len, Load load) {
    // The order is the contract of rescore.h: do not merge lanes or reorder
    // the final additions.
    float lanes[16] = {};
    for (std::size_t i = 0; i < len; ++i) {
        const float product = q[i] * load(i);
        lanes[i % 16] = lanes[i % 16] + product;
    }
    for (std::size_t w = 8; w >= 1; w /= 2) {
        for (std::size_t j = 0; j < w; ++j) lanes[j] = lanes[j] + lanes[j + w];
    }
    return lanes[0];
}

}  // namespace

void dot_f32_rows(const float* q, std::size_t len, const uint8_t* const* rows, std::size_t count, float* out) {
    for (std::size_t r = 0; r < count; ++r) {
        const uint8_t* row = rows[r];
        out[r] = dot_fixed_order(q, len, [row](std::size_t i) {
            float v = 0.0f;
            std::memcpy(&v, row + 4 * i, 4);
            return v;
        });
    }
}

void dot_f16_rows(const float* q, std::size_t len, const uint8_t* const* rows, std::size_t count, float* out) {
    for (std::size_t r = 0; r < count; ++r) {
        const uint8_t* row = rows[r];
        out[r] = dot_fixed_order(q, len, [row](std::size_t i) {
            return f16_to_f32(static_cast<uint16_t>(row[2 * i] | row[2 * i + 1] << 8));
        });
    }
}

void dot_i8_rows(const float* q, std::size_t len, const uint8_t* const* rows, std::size_t count, float* out) {
    for (std::size_t r = 0; r < count; ++r) {
        const uint8_t* row = rows[r];
        out[r] = dot_fixed_order(q, len,
                                 [row](std::size_t i) { return static_cast<float>(static_cast<int8_t>(row[i])); });
    }
}

}  // namespace kivo::simd::portable
