// One index of each type through its whole life: add, build, search, save,
// load, remove, search again. Small enough to run under an emulator, where
// it shows that the kernels the processor offers serve every index type.
#include <gtest/gtest.h>

#include <random>
#include <set>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "engine_fixture.h"
#include "persist_test_util.h"

namespace kivo {
namespace {

using engine::IndexType;
using engine::Metric;

constexpr IndexType kTypes[] = {IndexType::BruteForce, IndexType::IvfFlat, IndexType::Hnsw};

TEST(EndToEnd, EveryIndexTypeAddsSearchesSavesLoadsAndRemoves) {
    constexpr std::size_t kCount = 600, kDim = 72;
    std::mt19937 rng(5);
    std::normal_distribution<float> normal(0.0f, 1.0f);
    std::vector<std::vector<float>> vectors(kCount, std::vector<float>(kDim));
    for (auto& v : vectors) {
        for (float& x : v) x = normal(rng);
    }
    std::vector<uint64_t> ids(kCount);
    for (std::size_t i = 0; i < kCount; ++i) ids[i] = 1000 + i;
    testing::ScratchDir dir;
    for (IndexType type : kTypes) {
        for (uint64_t n4 : {uint64_t{128}, uint64_t{64}}) {  // all 4-bit, and mixed (the padded dimension is 128)
            const std::string what = std::to_string(static_cast<int>(type)) + " n4 " + std::to_string(n4);
            SCOPED_TRACE(what);
            testing::IndexSizes sizes;
            sizes.ivf_nlist = 8;
            sizes.ivf_nprobe = 8;
            sizes.hnsw_m = 12;
            sizes.hnsw_ef_construction = 80;
            sizes.hnsw_ef_search = 80;
            engine::Kivo index = testing::make(testing::small_config(kDim, type, Metric::Cosine, 4, n4, sizes));
            ASSERT_TRUE(index.add(ids, vectors).has_value());
            ASSERT_TRUE(index.build().has_value());
            // Each stored vector is its own best match.
            std::vector<std::vector<search::ScoredId>> before;
            for (std::size_t i = 0; i < kCount; i += 37) {
                auto hits = index.search(vectors[i], 5, std::nullopt);
                ASSERT_TRUE(hits.has_value());
                ASSERT_FALSE(hits->empty());
                EXPECT_EQ(hits->front().id, ids[i]);
                before.push_back(*hits);
            }
            const std::string path = dir.file("index.kivo");
            ASSERT_TRUE(index.save(path).has_value());
            auto loaded = engine::Kivo::load(path);
            ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
            for (std::size_t i = 0, n = 0; i < kCount; i += 37, ++n) {
                auto hits = loaded->search(vectors[i], 5, std::nullopt);
                ASSERT_TRUE(hits.has_value());
                EXPECT_EQ(*hits, before[n]);
            }
            // Remove every other vector: none of them is found again, the rest still are.
            std::vector<uint64_t> gone;
            for (std::size_t i = 0; i < kCount; i += 2) gone.push_back(ids[i]);
            auto removed = loaded->remove(gone);
            ASSERT_TRUE(removed.has_value());
            EXPECT_EQ(*removed, gone.size());
            const std::set<uint64_t> gone_set(gone.begin(), gone.end());
            for (std::size_t i = 0; i < kCount; i += 37) {
                auto hits = loaded->search(vectors[i], 10, std::nullopt);
                ASSERT_TRUE(hits.has_value());
                for (const auto& h : *hits) EXPECT_EQ(gone_set.count(h.id), 0u) << h.id;
                if (i % 2 == 1) {
                    ASSERT_FALSE(hits->empty());
                    EXPECT_EQ(hits->front().id, ids[i]);
                }
            }
        }
    }
}

}  // namespace
}  // namespace kivo
