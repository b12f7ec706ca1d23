// Every kernel family's variants, one table per family in priority order:
// dispatch takes the first row whose required processor features are all
// present, and the tests and the self-check run every row the processor
// supports. A row names its instruction set and the kernel files
// (simd/<isa>_<family>*.cpp) that define its functions; CMake builds those
// files with the instruction set's flags, and a test checks that the flags
// and the row's required features agree. A new variant is one kernel file
// and one row here; a new family is one table and one line of
// for_each_family.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "simd/centroid.h"
#include "simd/dispatch.h"
#include "simd/dot_rows.h"
#include "simd/kernels.h"
#include "simd/prune.h"
#include "simd/rescore.h"
#include "simd/select.h"

namespace kivo::simd {

// What every row of every family holds.
struct RowHead {
    const char* name;      // "<isa>_<what>", unique within its family
    const char* isa;       // "portable", "avx2", "avx512", "avx512vnni", "neon", ...
    const char* files;     // the kernel files defining its functions, space-separated, its own ISA's first
    uint32_t required;     // Feature bits that must all be present (0 only for the portable row)
};

// Scoring: a query block against packed 2-bit or 4-bit code blocks.
struct ScoreRow : RowHead {
    uint8_t bits;  // code width: 2 or 4
    ScoreFn* single;
    ScoreBatchFn* batch;
    ScoreGatherFn* gather;
    // Multi-query form, bit-identical to `single` per (query, code); null
    // where the variant has none (its batch then runs once per query).
    ScoreMultiFn* multi;
};

// The first pass of a pruned scan.
struct PruneRow : RowHead {
    ApproxDotsFn* dots;
    ApproxDotsGatherFn* dots_gather;
    ApproxDotsMultiFn* dots_multi;
};

// The skip rule over a block of first-pass sums.
struct SelectRow : RowHead {
    SelectBlockFn* select;
};

// Centroid block dot products; `width` is the block width the row takes
// (0: any multiple of 4 up to 16).
struct CentroidRow : RowHead {
    std::size_t width;
    CentroidDotsFn* dots;
};

// Multi-row dot products: exact (index order, bit-identical across rows) and
// any-order.
struct DotRowsRow : RowHead {
    DotRowsFn* exact;
    DotRowsFn* fast;
};

// Rescoring dot products of a float32 query with stored rows at float32,
// float16 and int8 (simd/rescore.h), every row in the same fixed order.
struct RescoreRow : RowHead {
    RescoreFn* f32;
    RescoreFn* f16;
    RescoreFn* i8;
};

// Feature sets of the instruction sets: every row of an instruction set
// requires all that its files are compiled for.
inline constexpr uint32_t kX86Avx2 = kAvx2 | kFma;
inline constexpr uint32_t kX86Avx512 = kX86Avx2 | kAvx512F | kAvx512Bw;
inline constexpr uint32_t kX86Avx512Vnni = kX86Avx512 | kAvx512Vl | kAvx512Vnni;
inline constexpr uint32_t kArmDotprod = kNeon | kDotprod;

// One table per family for the whole program (inline), so a row's address
// names the row in every translation unit; each includer's compiler still
// sees the rows as constants. Rows of an instruction set exist only where
// the target has it (CMake builds its files only there).
inline constexpr ScoreRow kScoreRows[] = {
#if defined(__x86_64__)
    {{"avx512_4bit", "avx512", "avx512_score.cpp", kX86Avx512}, 4, avx512::score_4bit, avx512::score_4bit_batch,
     avx512::score_4bit_gather, nullptr},
    {{"avx2_4bit", "avx2", "avx2_score.cpp avx2_score_multi.cpp", kX86Avx2}, 4, avx2::score_4bit,
     avx2::score_4bit_batch, avx2::score_4bit_gather, avx2::score_4bit_multi},
#endif
#if defined(__aarch64__)
    {{"neon_4bit", "neon", "neon_score.cpp", kNeon}, 4, neon::score_4bit, neon::score_4bit_batch,
     neon::score_4bit_gather, neon::score_4bit_multi},
#endif
    {{"portable_4bit", "portable", "score_portable.cpp", 0}, 4, portable::score_4bit, portable::score_4bit_batch,
     portable::score_4bit_gather, nullptr},
#if defined(__x86_64__)
    {{"avx2_2bit", "avx2", "avx2_score.cpp avx2_score_multi.cpp", kX86Avx2}, 2, avx2::score_2bit,
     avx2::score_2bit_batch, avx2::score_2bit_gather, avx2::score_2bit_multi},
#endif
#if defined(__aarch64__)
    {{"neon_2bit", "neon", "neon_score.cpp", kNeon}, 2, neon::score_2bit, neon::score_2bit_batch,
     neon::score_2bit_gather, neon::score_2bit_multi},
#endif
    {{"portable_2bit", "portable", "score_portable.cpp", 0}, 2, portable::score_2bit, portable::score_2bit_batch,
     portable::score_2bit_gather, nullptr},
};

// The VNNI row has no multi-query pass of its own: its groups run the AVX2
// one, which every processor with that row has.
inline constexpr PruneRow kPruneRows[] = {
#if defined(__x86_64__)
    {{"avx512vnni_prune", "avx512vnni", "avx512vnni_prune.cpp avx2_prune_multi.cpp", kX86Avx512Vnni},
     avx512vnni::approx_dots, avx512vnni::approx_dots_gather, avx2::approx_dots_multi},
    {{"avx2_prune", "avx2", "avx2_prune.cpp avx2_prune_multi.cpp", kX86Avx2}, avx2::approx_dots,
     avx2::approx_dots_gather, avx2::approx_dots_multi},
#endif
#if defined(__aarch64__)
    {{"neondot_prune", "neondot", "neondot_prune.cpp", kArmDotprod}, neondot::approx_dots,
     neondot::approx_dots_gather, neondot::approx_dots_multi},
    {{"neon_prune", "neon", "neon_prune.cpp", kNeon}, neon::approx_dots, neon::approx_dots_gather,
     neon::approx_dots_multi},
#endif
    {{"portable_prune", "portable", "prune_portable.cpp", 0}, portable::approx_dots, portable::approx_dots_gather,
     portable::approx_dots_multi},
};

inline constexpr SelectRow kSelectRows[] = {
#if defined(__x86_64__)
    {{"avx2_select", "avx2", "avx2_select.cpp", kX86Avx2}, avx2::select_block},
#endif
#if defined(__aarch64__)
    {{"neon_select", "neon", "neon_select.cpp", kNeon}, neon::select_block},
#endif
    {{"portable_select", "portable", "select_portable.cpp", 0}, portable::select_block},
};

inline constexpr CentroidRow kCentroidRows[] = {
#if defined(__x86_64__)
    {{"avx512_centroid", "avx512", "avx512_centroid.cpp", kX86Avx512}, 16, avx512::centroid_dots},
    {{"avx2_centroid", "avx2", "avx2_centroid.cpp", kX86Avx2}, 8, avx2::centroid_dots},
#endif
#if defined(__aarch64__)
    {{"neon_centroid", "neon", "neon_centroid.cpp", kNeon}, 8, neon::centroid_dots},
#endif
    {{"portable_centroid", "portable", "centroid_portable.cpp", 0}, 0, portable::centroid_dots},
};

// AVX2 also where AVX-512 exists: the batches are a few dozen rows, and
// 16-lane chains measured slower than two 8-lane chains here.
inline constexpr DotRowsRow kDotRowsRows[] = {
#if defined(__x86_64__)
    {{"avx2_dot_rows", "avx2", "avx2_dot_rows.cpp avx2_dot_rows_fast.cpp", kX86Avx2}, avx2::dot_rows,
     avx2::dot_rows_fast},
#endif
#if defined(__aarch64__)
    {{"neon_dot_rows", "neon", "neon_dot_rows.cpp", kNeon}, neon::dot_rows, neon::dot_rows_fast},
#endif
    {{"portable_dot_rows", "portable", "dot_rows_portable.cpp", 0}, portable::dot_rows, portable::dot_rows_fast},
};

// Bit-identical to the portable row, so the products stay float products
// summed in one order: VNNI's integer dot products would need the query in
// integers too and give other scores, so there is no VNNI row.
inline constexpr RescoreRow kRescoreRows[] = {
#if defined(__x86_64__)
    {{"avx512_rescore", "avx512", "avx512_rescore.cpp", kX86Avx512}, avx512::dot_f32_rows, avx512::dot_f16_rows,
     avx512::dot_i8_rows},
    {{"avx2_rescore", "avx2", "avx2_rescore.cpp", kX86Avx2}, avx2::dot_f32_rows, avx2::dot_f16_rows,
     avx2::dot_i8_rows},
#endif
#if defined(__aarch64__)
    {{"neon_rescore", "neon", "neon_rescore.cpp", kNeon}, neon::dot_f32_rows, neon::dot_f16_rows,
     neon::dot_i8_rows},
#endif
    {{"portable_rescore", "portable", "rescore_portable.cpp", 0}, portable::dot_f32_rows, portable::dot_f16_rows,
     portable::dot_i8_rows},
};

// The first row of `rows` that `feature_word` supports and `accept` takes.
template <class Row, std::size_t N, class Accept>
constexpr const Row& first_row(const Row (&rows)[N], uint32_t feature_word, Accept accept) {
    for (const Row& r : rows) {
        if ((feature_word & r.required) == r.required && accept(r)) return r;
    }
    // Every family ends in portable rows that require nothing and take every
    // call (a test checks it).
    __builtin_unreachable();
}

template <class Row, std::size_t N>
constexpr const Row& first_row(const Row (&rows)[N], uint32_t feature_word) {
    return first_row(rows, feature_word, [](const Row&) { return true; });
}

constexpr const ScoreRow& select_kernel(uint8_t bits, uint32_t feature_word) {
    return first_row(kScoreRows, feature_word, [bits](const ScoreRow& r) { return r.bits == bits; });
}

// The same walk unrolled at compile time for the hot scoring entry points:
// calls `call(row_index)` (a std::integral_constant) for the first row of
// width Bits that `feature_word` supports. Each row's entry point is then a
// constant, so the call to it is a direct one (a table load and an indirect
// jump measured about 1 ns slower per single-code call).
template <uint8_t Bits, std::size_t I = 0, typename Call>
inline decltype(auto) with_kernel(uint32_t feature_word, Call&& call) {
    static_assert(I < std::size(kScoreRows), "no portable row for this width");
    constexpr const ScoreRow& row = kScoreRows[I];
    if constexpr (row.bits != Bits) {
        return with_kernel<Bits, I + 1>(feature_word, call);
    } else if constexpr (row.required == 0) {
        return call(std::integral_constant<std::size_t, I>{});
    } else {
        if ((feature_word & row.required) == row.required) return call(std::integral_constant<std::size_t, I>{});
        return with_kernel<Bits, I + 1>(feature_word, call);
    }
}

// f(family name, table) for every family's table, in one place, so that the
// self-check and the tests that read every row miss none.
template <class F>
void for_each_family(F&& f) {
    f("score", kScoreRows);
    f("prune", kPruneRows);
    f("select", kSelectRows);
    f("centroid", kCentroidRows);
    f("dot_rows", kDotRowsRows);
    f("rescore", kRescoreRows);
}

}  // namespace kivo::simd
