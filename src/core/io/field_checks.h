// Checks shared by the writers and readers of the index file's sections: a
// value that must fit a fixed-width field, and a stored norm.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "error.h"

namespace kivo::io {

// A value that the file cannot hold is refused, never cut down: Io naming
// the field, the value and the field's width.
Status check_fits(std::string_view field, uint64_t value, unsigned bits);

// "NaN", "inf", "-inf" or the value with nine significant digits.
std::string describe(float value);

// A stored norm is the Euclidean norm of a code's centroid values: always a
// finite number, never negative. Anything else cannot come from this writer
// and would poison the ordering of every search, so a reader refuses it.
bool valid_norm(float norm);
KivoError bad_norm(float norm, const std::string& owner);

}  // namespace kivo::io
