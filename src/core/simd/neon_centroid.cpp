// NEON variant of the centroid block dot products: blocks of eight centroids,
// two 128-bit registers each (the loop itself is in centroid_kernel.h).
#include <cstddef>
#include <cstdint>

#include "simd/centroid.h"
#include "simd/centroid_kernel.h"

namespace kivo::simd::neon {

void centroid_dots(const float* const* vecs, std::size_t nvec, std::size_t len, const float* blocks,
                   std::size_t nblocks, std::size_t block_len, std::size_t /*width: 8*/, float* out) {
    centroid_dots_with<Lanes<8>>(vecs, nvec, len, blocks, nblocks, block_len, out);
}

}  // namespace kivo::simd::neon
