// The kernel registry as a whole: every family's table ends in a portable row
// that takes every call, rows and files follow one naming pattern, and the
// flags CMake compiles each kernel file with (kernel_file_flags.h, written by
// CMakeLists.txt) are exactly the features its rows require.
#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "kernel_file_flags.h"
#include "simd/dispatch.h"
#include "simd/registry.h"

namespace kivo::simd {
namespace {

// The features the target has without any flag.
#if defined(__aarch64__)
constexpr uint32_t kBaseline = kNeon;
#else
constexpr uint32_t kBaseline = 0;
#endif

std::vector<std::string> words(std::string_view text, char sep) {
    std::vector<std::string> out;
    std::string word;
    std::istringstream in{std::string(text)};
    while (std::getline(in, word, sep)) {
        if (!word.empty()) out.push_back(word);
    }
    return out;
}

// The feature bits a file's flags let the compiler use; an unknown flag is
// reported, so a new instruction set must be added here with its features.
uint32_t features_of_flags(std::string_view flags, std::vector<std::string>& unknown) {
    struct Known {
        const char* token;
        uint32_t bits;
    };
    static constexpr Known kX86[] = {{"-mavx2", kAvx2},         {"-mfma", kFma},
                                     {"-mavx512f", kAvx512F},   {"-mavx512bw", kAvx512Bw},
                                     {"-mavx512vl", kAvx512Vl}, {"-mavx512vnni", kAvx512Vnni}};
    static constexpr Known kArmExtensions[] = {{"dotprod", kDotprod}, {"i8mm", kI8mm}, {"sve", kSve}};
    uint32_t bits = kBaseline;
    for (const std::string& flag : words(flags, ' ')) {
        bool known = false;
        for (const Known& k : kX86) {
            if (flag == k.token) bits |= k.bits, known = true;
        }
        if (flag.starts_with("-march=armv8")) {
            known = true;
            const auto parts = words(flag, '+');
            for (std::size_t i = 1; i < parts.size(); ++i) {
                bool ext = false;
                for (const Known& k : kArmExtensions) {
                    if (parts[i] == k.token) bits |= k.bits, ext = true;
                }
                if (!ext) unknown.push_back(flag);
            }
        }
        if (!known) unknown.push_back(flag);
    }
    return bits;
}

const char* flags_of(const std::string& file) {
    for (const auto* f = testing::kKernelFileFlags; f->file != nullptr; ++f) {
        if (file == f->file) return f->flags;
    }
    return nullptr;
}

TEST(KernelRegistry, EveryFamilyEndsInAPortableRowAndNamesFollowOnePattern) {
    for_each_family([](const char* family, const auto& rows) {
        SCOPED_TRACE(family);
        const auto& last = rows[std::size(rows) - 1];
        EXPECT_EQ(std::string(last.isa), "portable");
        EXPECT_EQ(last.required, 0u);
        std::set<std::string> names;
        for (const auto& r : rows) {
            SCOPED_TRACE(r.name);
            EXPECT_TRUE(names.insert(r.name).second) << "duplicate name";
            EXPECT_TRUE(std::string(r.name).starts_with(std::string(r.isa) + "_"));
            // Only the portable rows run on any processor.
            EXPECT_EQ(r.required == 0, std::string(r.isa) == "portable");
            const auto files = words(r.files, ' ');
            ASSERT_FALSE(files.empty());
            if (std::string(r.isa) == "portable") {
                EXPECT_EQ(files, std::vector<std::string>{std::string(family) + "_portable.cpp"});
            } else {
                EXPECT_TRUE(files[0].starts_with(std::string(r.isa) + "_" + family)) << files[0];
            }
        }
    });
}

TEST(KernelRegistry, FlagsOfEachKernelFileAreTheFeaturesItsRowsRequire) {
    std::set<std::string> named;
    for_each_family([&](const char* family, const auto& rows) {
        SCOPED_TRACE(family);
        for (const auto& r : rows) {
            SCOPED_TRACE(r.name);
            if (r.required == 0) continue;
            const auto files = words(r.files, ' ');
            for (std::size_t i = 0; i < files.size(); ++i) {
                named.insert(files[i]);
                const char* flags = flags_of(files[i]);
                ASSERT_NE(flags, nullptr) << files[i] << " is not built as a kernel file";
                std::vector<std::string> unknown;
                const uint32_t have = features_of_flags(flags, unknown);
                EXPECT_TRUE(unknown.empty()) << files[i] << ": flag " << unknown.front() << " has no feature here";
                // The row never runs code built for a feature it does not
                // check, and its own instruction set's file is built for every
                // feature it checks.
                EXPECT_EQ(have & ~r.required, 0u) << files[i] << " is compiled for features the row does not require";
                if (i == 0) {
                    EXPECT_EQ(r.required & ~have, 0u) << files[i] << " lacks flags for required features";
                }
            }
        }
    });
    for (const auto* f = testing::kKernelFileFlags; f->file != nullptr; ++f) {
        EXPECT_TRUE(named.count(f->file) == 1) << f->file << " is built as a kernel file but named by no row";
    }
}

}  // namespace
}  // namespace kivo::simd
