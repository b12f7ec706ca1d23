// Field width and stored norm checks of the index file's sections.
#include "io/field_checks.h"

#include <cmath>
#include <cstdio>
#include <limits>

namespace kivo::io {

Status check_fits(std::string_view field, uint64_t value, unsigned bits) {
    // Shifting a 64-bit one by 64 is undefined behaviour, so a width of 64 or more uses the full
    // range. For example, bits 16 gives a max of 65535, which refuses 65536.
    const uint64_t max = bits >= 64 ? std::numeric_limits<uint64_t>::max() : (uint64_t{1} << bits) - 1;
    if (value > max) {
        return std::unexpected(KivoError::io_text(std::string(field) + " " + std::to_string(value) +
                                                  " does not fit the file's " + std::to_string(bits) +
                                                  "-bit field"));
    }
    return {};
}

std::string describe(float value) {
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
    char text[32];
    // Nine significant digits are enough to tell any two floats apart. The value is widened to
    // double because printf's variadic arguments take double.
    std::snprintf(text, sizeof text, "%.9g", static_cast<double>(value));
    return text;
}

// NaN and both infinities fail isfinite. Negative zero compares equal to 0.0f, so it passes.
bool valid_norm(float norm) { return std::isfinite(norm) && norm >= 0.0f; }

KivoError bad_norm(float norm, const std::string& owner) {
    return KivoError::invalid_format("norm of " + owner + " is " + describe(norm) +
                                     "; stored norms are finite and not negative");
}

}  // namespace kivo::io
