// Overflow-checked size arithmetic for counts that come from outside (file
// headers, section counts) before anything is allocated for them.
#pragma once

#include <cstdint>
#include <optional>

namespace kivo {

// a * b when it fits in 64 bits. A product that does not fit can never be
// backed by a file, so readers treat "no value" as an early end.
inline std::optional<uint64_t> checked_mul(uint64_t a, uint64_t b) {
    uint64_t product = 0;
    if (__builtin_mul_overflow(a, b, &product)) return std::nullopt;
    return product;
}

}  // namespace kivo
