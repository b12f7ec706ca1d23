// A check of every kernel family as built and as this processor runs it:
// every registry row, whether the processor supports it, whether dispatch
// picks it, and whether it computes a fixed sample as the portable row does.
// Lets a packaged build (a wheel) show that its variants were compiled right.
#pragma once

#include <cstdint>
#include <vector>

namespace kivo::simd {

struct KernelCheck {
    const char* family;  // "score", "prune", "select", "centroid", "dot_rows", "rescore"
    const char* name;    // the registry row's name, e.g. "avx2_4bit"
    uint8_t bits;        // code width of a scoring row (2 or 4), else 0
    bool supported;      // the processor has every feature the row requires
    bool selected;       // dispatch picks this row (for its code width)
    // Run only when supported. Scoring: batched, gathered and single results
    // bit-identical, and within float32 rounding of the portable row
    // (relative 1e-5 of the sum of absolute products, far above the rounding
    // of any order); the any-order dot rows likewise within rounding. Every
    // other family: bit-identical to the portable row.
    bool agrees;
};

std::vector<KernelCheck> check_kernels();

}  // namespace kivo::simd
