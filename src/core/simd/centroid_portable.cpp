// The portable centroid block dot products: any block width, four lanes at a
// time.
#include "simd/centroid.h"

namespace kivo::simd::portable {

void centroid_dots(const float* const* vecs, std::size_t nvec, std::size_t len, const float* blocks,
                   std::size_t nblocks, std::size_t block_len, std::size_t width, float* out) {
    const std::size_t stride = nblocks * width;
    const std::size_t bstride = block_len * width;
    // Each lane (centroid) keeps its own sum in index order; products are
    // rounded before they are added, exactly as a scalar loop would do. Four
    // lanes per vector of the compiler's extension: one SSE2 or NEON register
    // on the baseline of x86-64 and aarch64.
    typedef float Floats4 __attribute__((vector_size(16)));
    const std::size_t groups = width / 4;  // at most 4
    for (std::size_t v = 0; v < nvec; ++v) {
        const float* a = vecs[v];
        for (std::size_t b = 0; b < nblocks; ++b) {
            const float* c = blocks + b * bstride;
            Floats4 s[4] = {};
            for (std::size_t i = 0; i < len; ++i) {
                const Floats4 x = {a[i], a[i], a[i], a[i]};
                for (std::size_t g = 0; g < groups; ++g) {
                    Floats4 y;
                    __builtin_memcpy(&y, c + i * width + 4 * g, sizeof y);
                    s[g] = s[g] + x * y;
                }
            }
            for (std::size_t g = 0; g < groups; ++g) {
                __builtin_memcpy(out + v * stride + b * width + 4 * g, &s[g], sizeof s[g]);
            }
        }
    }
}

}  // namespace kivo::simd::portable
