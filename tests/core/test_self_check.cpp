// The kernel self-check that packaged builds report: one selected row per
// family (per code width for scoring), the first supported one, and every
// supported row agreeing.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "simd/dispatch.h"
#include "simd/registry.h"
#include "simd/self_check.h"

namespace kivo::simd {
namespace {

// check_kernels reports one entry per kernel row, tagged by family and code width, with its
// supported, agrees and selected flags. Each family and width group must have exactly one selected
// row, and it must be the first supported one. The selected names must then match what the runtime
// selectors pick for the current feature word.
TEST(KernelSelfCheck, SelectsTheFirstSupportedRowOfEachFamilyAndEverySupportedRowAgrees) {
    const auto checks = check_kernels();
    std::set<std::string> families;
    for (const KernelCheck& check : checks) families.insert(check.family);
    EXPECT_EQ(families, (std::set<std::string>{"score", "prune", "select", "centroid", "dot_rows", "rescore"}));
    for (const std::string& family : families) {
        // Width 0 stands for families that have no code width. Widths 2 and 4 are the ones checked
        // for scoring.
        for (uint8_t bits : {uint8_t{0}, uint8_t{2}, uint8_t{4}}) {
            int rows = 0, selected = 0;
            bool seen_supported = false;
            for (const KernelCheck& check : checks) {
                if (check.family != family || check.bits != bits) continue;
                SCOPED_TRACE(check.name);
                ++rows;
                if (check.selected) {
                    ++selected;
                    // seen_supported is updated only after this check, so a selected row may be
                    // the first supported one but never come after one.
                    EXPECT_FALSE(seen_supported) << "chosen after a supported row of higher priority";
                    EXPECT_TRUE(check.supported);
                }
                seen_supported = seen_supported || check.supported;
                // A supported row must agree with the reference, and an unsupported row reports no
                // agreement.
                EXPECT_EQ(check.agrees, check.supported);
                // The portable rows run everywhere.
                if (std::string(check.name).starts_with("portable")) {
                    EXPECT_TRUE(check.supported && check.agrees);
                }
            }
            // Family and width pairs with no rows, such as a non-scoring family at width 2, are
            // skipped rather than required to select one.
            if (rows != 0) {
                EXPECT_EQ(selected, 1) << family << " bits " << int(bits);
            }
        }
    }
    // The selection is the one the entry points make.
    const uint32_t word = features();
    for (const KernelCheck& check : checks) {
        if (!check.selected) continue;
        const std::string family = check.family;
        // Scoring is resolved through select_kernel with its code width. Every other family takes
        // the first row of its table that the feature word supports.
        const char* expected = family == "score"      ? select_kernel(check.bits, word).name
                               : family == "prune"    ? first_row(kPruneRows, word).name
                               : family == "select"   ? first_row(kSelectRows, word).name
                               : family == "centroid" ? first_row(kCentroidRows, word).name
                               : family == "dot_rows" ? first_row(kDotRowsRows, word).name
                                                      : first_row(kRescoreRows, word).name;
        EXPECT_STREQ(check.name, expected);
    }
}

}  // namespace
}  // namespace kivo::simd
