// Feature-word dispatch rules and the cached feature word.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "simd/dispatch.h"
#include "simd/registry.h"

namespace kivo::simd {
namespace {

// The row each family's dispatch takes for a feature word: every row of an
// instruction set requires all its files are compiled for, so a processor
// lacking one of them (FMA, say) never runs that set's code.
struct DispatchCase {
    const char* name;
    uint32_t word;
    const char* score4;
    const char* score2;
    const char* prune;
    const char* select;
    const char* centroid;
    const char* dot_rows;
};

#if defined(__x86_64__)
constexpr uint32_t kAvx512All = kAvx2 | kFma | kAvx512F | kAvx512Bw;
constexpr DispatchCase kDispatchCases[] = {
    {"none", 0, "portable_4bit", "portable_2bit", "portable_prune", "portable_select", "portable_centroid",
     "portable_dot_rows"},
    {"avx2 without fma", kAvx2, "portable_4bit", "portable_2bit", "portable_prune", "portable_select",
     "portable_centroid", "portable_dot_rows"},
    {"fma without avx2", kFma, "portable_4bit", "portable_2bit", "portable_prune", "portable_select",
     "portable_centroid", "portable_dot_rows"},
    {"avx2 and fma", kAvx2 | kFma, "avx2_4bit", "avx2_2bit", "avx2_prune", "avx2_select", "avx2_centroid",
     "avx2_dot_rows"},
    {"avx512f without bw", kAvx2 | kFma | kAvx512F, "avx2_4bit", "avx2_2bit", "avx2_prune", "avx2_select",
     "avx2_centroid", "avx2_dot_rows"},
    {"avx512f and bw", kAvx512All, "avx512_4bit", "avx2_2bit", "avx2_prune", "avx2_select", "avx512_centroid",
     "avx2_dot_rows"},
    {"avx512 without fma", kAvx2 | kAvx512F | kAvx512Bw, "portable_4bit", "portable_2bit", "portable_prune",
     "portable_select", "portable_centroid", "portable_dot_rows"},
    {"avx512 vnni without vl", kAvx512All | kAvx512Vnni, "avx512_4bit", "avx2_2bit", "avx2_prune", "avx2_select",
     "avx512_centroid", "avx2_dot_rows"},
    {"avx512 vnni", kAvx512All | kAvx512Vl | kAvx512Vnni, "avx512_4bit", "avx2_2bit", "avx512vnni_prune",
     "avx2_select", "avx512_centroid", "avx2_dot_rows"},
    // Another architecture's features mean nothing here.
    {"arm features", kNeon | kDotprod | kI8mm | kSve, "portable_4bit", "portable_2bit", "portable_prune",
     "portable_select", "portable_centroid", "portable_dot_rows"},
};
#elif defined(__aarch64__)
constexpr DispatchCase kDispatchCases[] = {
    {"none", 0, "portable_4bit", "portable_2bit", "portable_prune", "portable_select", "portable_centroid",
     "portable_dot_rows"},
    {"advanced simd", kNeon, "neon_4bit", "neon_2bit", "neon_prune", "neon_select", "neon_centroid",
     "neon_dot_rows"},
    {"dotprod without advanced simd", kDotprod, "portable_4bit", "portable_2bit", "portable_prune",
     "portable_select", "portable_centroid", "portable_dot_rows"},
    {"dotprod", kNeon | kDotprod, "neon_4bit", "neon_2bit", "neondot_prune", "neon_select", "neon_centroid",
     "neon_dot_rows"},
    {"every arm feature", kNeon | kDotprod | kI8mm | kSve, "neon_4bit", "neon_2bit", "neondot_prune",
     "neon_select", "neon_centroid", "neon_dot_rows"},
    // Another architecture's features mean nothing here.
    {"x86 features", kAvx2 | kFma | kAvx512F | kAvx512Bw | kAvx512Vl | kAvx512Vnni, "portable_4bit",
     "portable_2bit", "portable_prune", "portable_select", "portable_centroid", "portable_dot_rows"},
};
#else
constexpr DispatchCase kDispatchCases[] = {
    {"none", 0, "portable_4bit", "portable_2bit", "portable_prune", "portable_select", "portable_centroid",
     "portable_dot_rows"},
};
#endif

TEST(Dispatch, EachFamilyTakesTheFirstRowTheFeatureWordSupports) {
    for (const auto& c : kDispatchCases) {
        SCOPED_TRACE(c.name);
        EXPECT_STREQ(select_kernel(4, c.word).name, c.score4);
        EXPECT_STREQ(select_kernel(2, c.word).name, c.score2);
        EXPECT_STREQ(first_row(kPruneRows, c.word).name, c.prune);
        EXPECT_STREQ(first_row(kSelectRows, c.word).name, c.select);
        EXPECT_STREQ(first_row(kCentroidRows, c.word).name, c.centroid);
        EXPECT_STREQ(first_row(kDotRowsRows, c.word).name, c.dot_rows);
    }
}

TEST(Dispatch, CachedWordMatchesDetection) {
    const uint32_t detected = limit_features(detect_features(), std::getenv("KIVO_SIMD"));
    EXPECT_EQ(features(), detected);
    EXPECT_EQ(features(), detected);
    // Only the defined bits may ever be reported.
    EXPECT_EQ(detected & ~uint32_t{kAvx2 | kFma | kAvx512F | kAvx512Bw | kAvx512Vl | kAvx512Vnni | kNeon | kDotprod |
                                   kI8mm | kSve},
              0u);
}

// KIVO_SIMD's limit keeps only the named instruction set's features (and
// those below it) and never adds one; other names change nothing.
TEST(Dispatch, LimitKeepsOnlyTheNamedSetsFeatures) {
    constexpr uint32_t kX86All = kAvx2 | kFma | kAvx512F | kAvx512Bw | kAvx512Vl | kAvx512Vnni;
    constexpr uint32_t kArmAll = kNeon | kDotprod | kI8mm | kSve;
    const struct {
        uint32_t word;
        const char* isa;
        uint32_t want;
    } cases[] = {
        {kX86All, "avx2", kAvx2 | kFma},
        {kX86All, "avx512", kAvx2 | kFma | kAvx512F | kAvx512Bw},
        {kX86All, "avx512vnni", kX86All},
        {kX86All, "portable", 0},
        {kAvx2, "avx512", kAvx2},  // a missing feature stays missing
        {kArmAll, "neon", kNeon},
        {kArmAll, "neondot", kNeon | kDotprod},
        {kArmAll, "avx2", 0},
        {kX86All, "AVX2", kX86All},  // not a name: no limit
        {kX86All, "", kX86All},
        {kX86All, nullptr, kX86All},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.isa == nullptr ? "(null)" : c.isa);
        EXPECT_EQ(limit_features(c.word, c.isa), c.want);
    }
    // The limited word dispatches to the named set's rows.
    EXPECT_STREQ(select_kernel(4, limit_features(kX86All, "avx2")).name,
#if defined(__x86_64__)
                 "avx2_4bit"
#else
                 "portable_4bit"
#endif
    );
}

// Linux lists a feature in /proc/cpuinfo only when the processor has it and
// the kernel enabled its register state: an independent account of the same
// facts the detection derives from CPUID and XGETBV (x86-64, "flags") or from
// the auxiliary vector (aarch64, "Features"). Under qemu-user the file is the
// host's, which names none of the emulated processor's features.
TEST(Dispatch, DetectionAgreesWithKernelReport) {
#if defined(__x86_64__)
    const char* key = "flags";
    const struct { const char* flag; uint32_t bit; } expected[] = {
        {"avx2", kAvx2},         {"fma", kFma},           {"avx512f", kAvx512F},
        {"avx512bw", kAvx512Bw}, {"avx512vl", kAvx512Vl}, {"avx512_vnni", kAvx512Vnni}};
#elif defined(__aarch64__)
    const char* key = "Features";
    const struct { const char* flag; uint32_t bit; } expected[] = {
        {"asimd", kNeon}, {"asimddp", kDotprod}, {"i8mm", kI8mm}, {"sve", kSve}};
#else
    GTEST_SKIP() << "no feature detection on this architecture";
    const char* key = "";
    const struct { const char* flag; uint32_t bit; } expected[] = {{"", 0}};
#endif
    std::ifstream cpuinfo("/proc/cpuinfo");
    std::string line;
    std::set<std::string> flags;
    while (std::getline(cpuinfo, line)) {
        if (line.rfind(key, 0) != 0) continue;
        std::istringstream words(line.substr(line.find(':') + 1));
        for (std::string w; words >> w;) flags.insert(w);
        break;
    }
    if (flags.empty()) GTEST_SKIP() << "no /proc/cpuinfo " << key << " on this system";
    const uint32_t word = detect_features();
    for (const auto& e : expected) {
        EXPECT_EQ(flags.count(e.flag) == 1, (word & e.bit) != 0) << e.flag;
    }
}

}  // namespace
}  // namespace kivo::simd
