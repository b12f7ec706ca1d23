// Dot products of many vectors against centroids stored in transposed blocks:
// one accumulator lane per centroid, each summing in index order.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kivo::simd {

// Layout with block width W (8 or 16 centroids): `blocks` holds `nblocks`
// blocks of `block_len` x W floats, coordinate i of centroid W * b + j at
// blocks[(b * block_len + i) * W + j]. For every vector v (its first `len`
// <= block_len coordinates) and centroid c:
//   out[v * nblocks * W + c] = float32 sum over i < len of vecs[v][i] * c[i],
// starting from +0.0 and adding the products in index order, each product
// rounded before it is added (no fused multiply-add).
// Results do not depend on the width: every variant computes the same sums.
using CentroidDotsFn = void(const float* const* vecs, std::size_t nvec, std::size_t len, const float* blocks,
                            std::size_t nblocks, std::size_t block_len, std::size_t width, float* out);

// Through the first row of the centroid table that the processor supports
// and that takes `width`.
CentroidDotsFn centroid_dots;

// The block width of the first row the processor supports (16 with
// AVX-512, 8 otherwise).
std::size_t centroid_block_width();

namespace portable {
// Any width that is a multiple of 4 up to 16, in four-lane vectors.
CentroidDotsFn centroid_dots;
}  // namespace portable

namespace avx2 {
// Block width 8 only (uses no FMA).
CentroidDotsFn centroid_dots;
}  // namespace avx2

namespace avx512 {
// Block width 16 only (uses no FMA).
CentroidDotsFn centroid_dots;
}  // namespace avx512

namespace neon {
// Block width 8 only, two registers per block row (uses no fused operation).
CentroidDotsFn centroid_dots;
}  // namespace neon

}  // namespace kivo::simd
