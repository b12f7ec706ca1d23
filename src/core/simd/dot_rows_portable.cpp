// The portable multi-row dot products used by HNSW construction.
#include "simd/dot_rows.h"

namespace kivo::simd::portable {

namespace {

// One row, one accumulator: the defining order.
float dot_one(const float* q, std::size_t len, const float* x) {
    float acc = -0.0f;
    for (std::size_t i = 0; i < len; ++i) {
        const float p = q[i] * x[i];
        acc = acc + p;
    }
    return acc;
}

typedef float Floats4 __attribute__((vector_size(16)));

inline Floats4 load4(const float* p) {
    Floats4 v;
    __builtin_memcpy(&v, p, sizeof v);
    return v;
}

// Four rows, one lane each, in four lanes of the compiler's vector extension
// (one SSE2 or NEON register on the baseline of x86-64 and aarch64): products
// of four coordinates are formed row-wise, transposed, and added coordinate
// by coordinate, so each lane keeps index order.
void dot4(const float* q, std::size_t len, const float* const* rows, float* out) {
    const float* r0 = rows[0];
    const float* r1 = rows[1];
    const float* r2 = rows[2];
    const float* r3 = rows[3];
    Floats4 acc = {-0.0f, -0.0f, -0.0f, -0.0f};
    std::size_t i = 0;
    for (; i + 4 <= len; i += 4) {
        const Floats4 qv = load4(q + i);
        const Floats4 p0 = load4(r0 + i) * qv;
        const Floats4 p1 = load4(r1 + i) * qv;
        const Floats4 p2 = load4(r2 + i) * qv;
        const Floats4 p3 = load4(r3 + i) * qv;
        const Floats4 lo01 = __builtin_shufflevector(p0, p1, 0, 4, 1, 5);  // p0[0] p1[0] p0[1] p1[1]
        const Floats4 lo23 = __builtin_shufflevector(p2, p3, 0, 4, 1, 5);
        const Floats4 hi01 = __builtin_shufflevector(p0, p1, 2, 6, 3, 7);  // p0[2] p1[2] p0[3] p1[3]
        const Floats4 hi23 = __builtin_shufflevector(p2, p3, 2, 6, 3, 7);
        acc = acc + __builtin_shufflevector(lo01, lo23, 0, 1, 4, 5);  // coordinate i of rows 0..3
        acc = acc + __builtin_shufflevector(lo01, lo23, 2, 3, 6, 7);
        acc = acc + __builtin_shufflevector(hi01, hi23, 0, 1, 4, 5);
        acc = acc + __builtin_shufflevector(hi01, hi23, 2, 3, 6, 7);
    }
    float lanes[4] = {acc[0], acc[1], acc[2], acc[3]};
    for (; i < len; ++i) {
        for (int j = 0; j < 4; ++j) {
            const float p = q[i] * rows[j][i];
            lanes[j] = lanes[j] + p;
        }
    }
    for (int j = 0; j < 4; ++j) out[j] = lanes[j];
}

// Four partial sums per row, added pairwise at the end: every product
// passes through at most len / 4 + 3 roundings.
float dot_one_split(const float* q, std::size_t len, const float* x) {
    float acc[4] = {0.0f, 0.0f, 0.0f, 0.0f};
    std::size_t i = 0;
    for (; i + 4 <= len; i += 4) {
        for (std::size_t j = 0; j < 4; ++j) acc[j] += q[i + j] * x[i + j];
    }
    for (; i < len; ++i) acc[0] += q[i] * x[i];
    return (acc[0] + acc[1]) + (acc[2] + acc[3]);
}

}  // namespace

void dot_rows_fast(const float* q, std::size_t len, const float* const* rows, std::size_t count, float* out) {
    for (std::size_t r = 0; r < count; ++r) out[r] = dot_one_split(q, len, rows[r]);
}

void dot_rows(const float* q, std::size_t len, const float* const* rows, std::size_t count, float* out) {
    std::size_t r = 0;
    for (; r + 4 <= count; r += 4) dot4(q, len, rows + r, out + r);
    for (; r < count; ++r) out[r] = dot_one(q, len, rows[r]);
}

}  // namespace kivo::simd::portable
