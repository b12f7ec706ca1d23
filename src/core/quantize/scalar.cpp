// Encoders for the packed layouts.
#include "quantize/scalar.h"

#include <algorithm>
#include <array>

#include "quantize/tables.h"

namespace kivo::quantize {

uint8_t code_2bit(float x) {
    uint8_t code = 0;
    // Counting the boundaries x is not below equals "first boundary x is
    // strictly below, minus one" because the boundaries ascend; NaN is below
    // none of them and so takes the top code.
    for (float bound : BOUNDS_2BIT) code += !(x < bound);
    return code;
}

uint8_t code_4bit(float x) {
    uint8_t code = 0;
    for (float bound : BOUNDS_4BIT) code += !(x < bound);
    return code;
}

namespace {

// Four lanes in the compiler's vector extension: one SSE2 or NEON register on
// the baseline of x86-64 and aarch64, plain scalar code elsewhere.
typedef float Floats4 __attribute__((vector_size(16)));
typedef int32_t Ints4 __attribute__((vector_size(16)));

// Codes of four values at once, by the scalar rule: a lane's code is the
// number of boundaries it is not below, L minus the number it is below (a
// true comparison is -1 in its lane). NaN is below none and so takes the top
// code, L.
template <std::size_t L>
inline Ints4 count_not_below(Floats4 x, const std::array<float, L>& bounds) {
    Ints4 below = {};
    for (float bound : bounds) below += x < Floats4{bound, bound, bound, bound};
    return static_cast<int32_t>(L) + below;
}

// Writes the codes of values[0 .. n) into codes[0 .. n).
template <std::size_t L, uint8_t (*scalar_code)(float)>
void codes_of(const float* values, std::size_t n, uint8_t* codes, const std::array<float, L>& bounds) {
    std::size_t k = 0;
    for (; k + 4 <= n; k += 4) {
        Floats4 x;
        __builtin_memcpy(&x, values + k, sizeof x);
        const Ints4 lanes = count_not_below(x, bounds);
        for (int j = 0; j < 4; ++j) codes[k + j] = static_cast<uint8_t>(lanes[j]);
    }
    for (; k < n; ++k) codes[k] = scalar_code(values[k]);
}

constexpr std::size_t kChunk = 256;

}  // namespace

void encode_2bit_into(std::span<const float> values, uint8_t* out) {
    uint8_t codes[kChunk];
    for (std::size_t base = 0; base < values.size(); base += kChunk) {
        const std::size_t n = std::min(kChunk, values.size() - base);
        codes_of<3, code_2bit>(values.data() + base, n, codes, BOUNDS_2BIT);
        for (std::size_t k = 0; k < n; k += 4) {
            uint8_t byte = 0;
            for (std::size_t j = 0; j < 4 && k + j < n; ++j) byte |= static_cast<uint8_t>(codes[k + j] << (2 * j));
            out[(base + k) / 4] = byte;
        }
    }
}

void encode_4bit_into(std::span<const float> values, uint8_t* out) {
    uint8_t codes[kChunk];
    for (std::size_t base = 0; base < values.size(); base += kChunk) {
        const std::size_t n = std::min(kChunk, values.size() - base);
        codes_of<15, code_4bit>(values.data() + base, n, codes, BOUNDS_4BIT);
        for (std::size_t k = 0; k < n; k += 2) {
            const uint8_t high = k + 1 < n ? codes[k + 1] : 0;
            out[(base + k) / 2] = static_cast<uint8_t>(codes[k] | (high << 4));
        }
    }
}

std::vector<uint8_t> encode_2bit(std::span<const float> values) {
    std::vector<uint8_t> out((values.size() + 3) / 4);
    encode_2bit_into(values, out.data());
    return out;
}

std::vector<uint8_t> encode_4bit(std::span<const float> values) {
    std::vector<uint8_t> out((values.size() + 1) / 2);
    encode_4bit_into(values, out.data());
    return out;
}

}  // namespace kivo::quantize
