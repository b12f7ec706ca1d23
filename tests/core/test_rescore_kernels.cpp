// Rescoring dot products: the portable order against exact integer sums,
// the float16 widening against known values, and every variant the processor
// runs against the portable path bit for bit (every length across the
// 16-lane boundaries, rows anywhere in memory).
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "simd/dispatch.h"
#include "simd/registry.h"
#include "simd/rescore.h"

namespace kivo::simd {
namespace {

// Comparing bit patterns instead of float values tells -0.0 from 0.0, which the check on 0x8000
// below depends on, and keeps a NaN from failing every comparison.
uint32_t bits(float x) { return std::bit_cast<uint32_t>(x); }

TEST(RescoreKernels, Float16WideningIsExact) {
    struct Case {
        uint16_t half;
        float value;
    } cases[] = {
        {0x0000, 0.0f},        {0x3c00, 1.0f},          {0xc000, -2.0f},       {0x7bff, 65504.0f},
        {0x0001, 0x1p-24f},    {0x03ff, 0x3ffp-24f},    {0x0400, 0x1p-14f},    {0x3555, 0x1.554p-2f},
        {0x7c00, INFINITY},    {0xfc00, -INFINITY},
    };
    for (const Case& c : cases) {
        // On failure the half input is printed in hex, so the case that failed can be found.
        EXPECT_EQ(bits(portable::f16_to_f32(c.half)), bits(c.value)) << std::hex << c.half;
    }
    EXPECT_EQ(bits(portable::f16_to_f32(0x8000)), bits(-0.0f));
    // A NaN never compares equal, even to itself, so this input is checked only for being a NaN.
    EXPECT_TRUE(std::isnan(portable::f16_to_f32(0x7e00)));
}

// Rows of each type holding the given integers (exactly representable).
std::vector<uint8_t> encode_row(RowType type, const std::vector<int>& values) {
    std::vector<uint8_t> row;
    for (int v : values) {
        if (type == RowType::F32) {
            const float f = static_cast<float>(v);
            uint8_t b[4];
            std::memcpy(b, &f, 4);
            row.insert(row.end(), b, b + 4);
        } else if (type == RowType::F16) {
            // Small integers: sign, exponent and mantissa by hand.
            uint16_t h = 0;
            if (v != 0) {
                const int a = std::abs(v);
                // e is the index of the highest set bit of a, which is the unbiased exponent. For
                // v = 5, a = 5 and e = 2, so h = (17 << 10) | ((5 << 8) & 0x3ff) = 0x4400 | 0x100
                // = 0x4500. The mantissa mask drops the implicit leading one. The shift stays
                // exact because |v| <= 100 gives e <= 6.
                const int e = 31 - __builtin_clz(static_cast<unsigned>(a));
                h = static_cast<uint16_t>(((e + 15) << 10) | ((a << (10 - e)) & 0x3ff));
                if (v < 0) h |= 0x8000;
            }
            // The half is stored low byte first.
            row.push_back(static_cast<uint8_t>(h));
            row.push_back(static_cast<uint8_t>(h >> 8));
        } else {
            row.push_back(static_cast<uint8_t>(static_cast<int8_t>(v)));
        }
    }
    return row;
}

TEST(RescoreKernels, IntegerValuedInputsSumExactlyOnEveryVariant) {
    std::mt19937 rng(7);
    std::uniform_int_distribution<int> value(-100, 100);
    for (RowType type : {RowType::F32, RowType::F16, RowType::I8}) {
        // The lengths sit on both sides of the 16- and 32-element boundaries, and 0 checks that an
        // empty row yields 0.
        for (std::size_t len : {0u, 1u, 15u, 16u, 17u, 33u, 100u}) {
            std::vector<float> q(len);
            std::vector<int> r(len);
            long long exact = 0;
            for (std::size_t i = 0; i < len; ++i) {
                q[i] = static_cast<float>(value(rng));
                r[i] = value(rng);
                exact += static_cast<long long>(q[i]) * r[i];
            }
            const std::vector<uint8_t> row = encode_row(type, r);
            const uint8_t* rows[] = {row.data()};
            for (const RescoreRow& v : kRescoreRows) {
                // A variant is skipped unless every feature bit it requires is present on this
                // processor.
                if ((features() & v.required) != v.required) continue;
                // The -1 sentinel shows up when a kernel leaves the output unwritten, for example
                // at length 0, where the expected sum is 0.
                float out = -1.0f;
                RescoreFn* fn = type == RowType::F32 ? v.f32 : type == RowType::F16 ? v.f16 : v.i8;
                fn(q.data(), len, rows, 1, &out);
                // Exact equality can be demanded here. Each product is at most 100 * 100 and there
                // are at most 100 of them, so every partial sum stays below 2^24, is an integer
                // and is exact in float whatever the summation order.
                EXPECT_EQ(out, static_cast<float>(exact)) << v.name << " type " << int(type) << " len " << len;
            }
        }
    }
}

TEST(RescoreKernels, EveryVariantGivesThePortableBits) {
    std::mt19937 rng(11);
    std::normal_distribution<float> normal(0.0f, 1.0f);
    std::uniform_int_distribution<int> byte(0, 255);
    for (RowType type : {RowType::F32, RowType::F16, RowType::I8}) {
        const std::size_t elem = type == RowType::F32 ? 4 : type == RowType::F16 ? 2 : 1;
        for (std::size_t len = 0; len <= 70; ++len) {
            std::vector<float> q(len);
            for (float& x : q) x = normal(rng);
            // Seven rows in one buffer at odd offsets, so no load is aligned.
            const std::size_t count = 7;
            // Each row starts one byte into the buffer and rows are spaced len * elem + 3 bytes
            // apart. That stride is never a multiple of the element size, so the rows fall at
            // differing alignments. The trailing +1 covers the leading byte.
            std::vector<uint8_t> buffer(count * (len * elem + 3) + 1);
            std::vector<const uint8_t*> rows;
            for (std::size_t r = 0; r < count; ++r) {
                uint8_t* row = buffer.data() + 1 + r * (len * elem + 3);
                for (std::size_t i = 0; i < len; ++i) {
                    if (type == RowType::F32) {
                        const float f = normal(rng);
                        std::memcpy(row + 4 * i, &f, 4);
                    } else if (type == RowType::F16) {
                        // Any finite half (exponent field below 31).
                        const uint16_t h = static_cast<uint16_t>(byte(rng) | (byte(rng) % 0x7c) << 8);
                        row[2 * i] = static_cast<uint8_t>(h);
                        row[2 * i + 1] = static_cast<uint8_t>(h >> 8);
                    } else {
                        row[i] = static_cast<uint8_t>(byte(rng));
                    }
                }
                rows.push_back(row);
            }
            std::vector<float> want(count);
            // Feature word 0 gives the reference, which the dispatch test below shows resolves to
            // the portable row.
            dot_rows_typed(type, q.data(), len, rows.data(), count, want.data(), 0);
            for (const RescoreRow& v : kRescoreRows) {
                if ((features() & v.required) != v.required) continue;
                std::vector<float> got(count, -1.0f);
                RescoreFn* fn = type == RowType::F32 ? v.f32 : type == RowType::F16 ? v.f16 : v.i8;
                fn(q.data(), len, rows.data(), count, got.data());
                for (std::size_t r = 0; r < count; ++r) {
                    // ASSERT stops at the first differing bit pattern, so one broken variant does
                    // not flood the output.
                    ASSERT_EQ(bits(got[r]), bits(want[r])) << v.name << " type " << int(type) << " len " << len;
                }
            }
        }
    }
}

TEST(RescoreKernels, DispatchTakesTheFirstSupportedRow) {
    EXPECT_STREQ(first_row(kRescoreRows, 0).name, "portable_rescore");
#if defined(__x86_64__)
    EXPECT_STREQ(first_row(kRescoreRows, kAvx2 | kFma).name, "avx2_rescore");
    // With all four feature bits present, the AVX-512 row wins, so it is listed ahead of the AVX2
    // row.
    EXPECT_STREQ(first_row(kRescoreRows, kAvx2 | kFma | kAvx512F | kAvx512Bw).name, "avx512_rescore");
    // AVX512F alone meets neither the AVX-512 row, which also needs AVX512BW, nor the AVX2 row, so
    // the portable fallback is chosen.
    EXPECT_STREQ(first_row(kRescoreRows, kAvx512F).name, "portable_rescore");
#endif
#if defined(__aarch64__)
    EXPECT_STREQ(first_row(kRescoreRows, kNeon).name, "neon_rescore");
#endif
}

}  // namespace
}  // namespace kivo::simd
