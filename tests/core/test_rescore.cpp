// The rescoring store and its use by the engine: exact top k of the
// candidates against a scalar reference, removal and replacement in step,
// memory and disk modes answering alike, the file section (round trip,
// damaged and mismatching sections, a file cut short under a disk-mode
// index, a save that fails midway), and every index type and search form.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <random>
#include <set>
#include <vector>

#include "engine/engine.h"
#include "engine_fixture.h"
#include "io/file.h"
#include "persist_test_util.h"
#include "search/rescore/store.h"
#include "simd/rescore.h"

namespace kivo {
namespace {

using engine::IndexType;
using engine::Kivo;
using engine::Metric;
using engine::RescorePrecision;
using search::RescoreStore;
using search::ScoredId;
using testing::ScratchDir;

// Standard normal components, dim floats per vector; the same n, dim and seed always give the same
// vectors.
std::vector<std::vector<float>> random_vectors(std::size_t n, std::size_t dim, uint32_t seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> normal(0.0f, 1.0f);
    std::vector<std::vector<float>> out(n, std::vector<float>(dim));
    for (auto& v : out) {
        for (float& x : v) x = normal(rng);
    }
    return out;
}

// The value a row keeps of x at each precision, restated independently:
// float16 through the compiler's own conversion, int8 by the scale rule.
std::vector<float> stored_values(RescorePrecision p, const std::vector<float>& x, float& scale) {
    // Float32 keeps x with scale 1. Int8 sets scale so the largest magnitude maps to 127: a
    // largest value of 2.54 gives scale 0.02, and 1.0 becomes 50. The int8 values are returned as
    // floats, and the caller multiplies by scale.
    std::vector<float> out(x.size());
    scale = 1.0f;
    if (p == RescorePrecision::Float32) return x;
    if (p == RescorePrecision::Float16) {
        for (std::size_t i = 0; i < x.size(); ++i) out[i] = static_cast<float>(static_cast<_Float16>(x[i]));
        return out;
    }
    float largest = 0.0f;
    for (float v : x) largest = std::max(largest, std::fabs(v));
    scale = largest / 127.0f;
    // nearbyint rounds in the current rounding mode, which is round-to-nearest by default.
    for (std::size_t i = 0; i < x.size(); ++i) out[i] = std::nearbyint(x[i] / scale);
    return out;
}

// The fixed summation order of simd/rescore.h, restated.
float ordered_dot(const std::vector<float>& q, const std::vector<float>& r) {
    // Product i goes to lane i % 16, then the lanes fold pairwise at widths 8, 4, 2 and 1. With 37
    // dims, lanes 0..4 take three products and lanes 5..15 take two. Float addition is not
    // associative, so only this exact order lets the tests compare scores with EXPECT_EQ.
    float lanes[16] = {};
    for (std::size_t i = 0; i < q.size(); ++i) lanes[i % 16] = lanes[i % 16] + q[i] * r[i];
    // w is unsigned; halving 1 gives 0, which ends the loop.
    for (std::size_t w = 8; w >= 1; w /= 2) {
        for (std::size_t j = 0; j < w; ++j) lanes[j] = lanes[j] + lanes[j + w];
    }
    return lanes[0];
}

const RescorePrecision kPrecisions[] = {RescorePrecision::Float32, RescorePrecision::Float16, RescorePrecision::Int8};
const Metric kMetrics[] = {Metric::Cosine, Metric::Dot, Metric::L2};

TEST(RescoreStore, ReturnsTheReferenceTopKOfItsCandidates) {
    // 37 dims leave a partial group of 5 after two full rounds of 16 lanes.
    const std::size_t dim = 37;  // not a multiple of the 16 lanes
    const auto vectors = random_vectors(60, dim, 3);
    const auto query = random_vectors(1, dim, 4)[0];
    for (RescorePrecision p : kPrecisions) {
        for (Metric m : kMetrics) {
            RescoreStore store = RescoreStore::create(p, dim, m);
            for (std::size_t i = 0; i < vectors.size(); ++i) store.add(100 + i, vectors[i]);
            // Every third vector is a candidate, plus an id the store lacks.
            std::vector<ScoredId> candidates;
            // Candidates 100, 103, ..., 157 (20 ids) carry placeholder scores of 0; id 7 is absent
            // from the store and must simply be dropped.
            for (std::size_t i = 0; i < vectors.size(); i += 3) candidates.push_back({100 + i, 0.0f});
            candidates.push_back({7, 1.0f});
            std::vector<ScoredId> want;
            for (const ScoredId& c : candidates) {
                if (c.id < 100) continue;
                float scale = 1.0f;
                const auto row = stored_values(p, vectors[c.id - 100], scale);
                float s = ordered_dot(query, row);
                // Int8 rows hold integers, so the dot product is scaled back by scale, and the
                // squared norm below by scale squared.
                if (p == RescorePrecision::Int8) s = s * scale;
                // Cosine scores are clamped to [-1, 1] after the int8 rescale.
                if (m == Metric::Cosine) s = std::clamp(s, -1.0f, 1.0f);
                // L2 scores q.r - |r|^2 / 2, which equals -|q - r|^2 / 2 plus the query-only term
                // |q|^2 / 2, so higher scores mean nearer rows.
                if (m == Metric::L2) {
                    float sq = ordered_dot(row, row);
                    if (p == RescorePrecision::Int8) sq = sq * (scale * scale);
                    s = s + sq * -0.5f;
                }
                want.push_back({c.id, s});
            }
            // stable_sort keeps candidate order among equal scores, and the store is expected to
            // match that order.
            std::stable_sort(want.begin(), want.end(), [](auto& a, auto& b) { return a.score > b.score; });
            want.resize(5);
            auto got = store.rescore(query, candidates, 5);
            ASSERT_TRUE(got);
            EXPECT_EQ(*got, want) << "precision " << int(p) << " metric " << int(m);
        }
    }
}

// Each id 0..19 is stored twice (rows i and i + 20), so k = 100 returns all 40 rows. Removing {3,
// 11, 99} drops 4 rows because 99 is absent. The later results must equal the earlier ones minus
// those ids, with unchanged scores and order.
TEST(RescoreStore, RemoveKeepsTheOtherRowsAndTheirLookups) {
    const auto vectors = random_vectors(40, 8, 5);
    RescoreStore store = RescoreStore::create(RescorePrecision::Float16, 8, Metric::Dot);
    for (std::size_t i = 0; i < vectors.size(); ++i) store.add(i % 20, vectors[i]);  // every id twice
    std::vector<ScoredId> all;
    for (uint64_t id = 0; id < 20; ++id) all.push_back({id, 0.0f});
    auto before = store.rescore(vectors[0], all, 100);
    ASSERT_TRUE(before);
    EXPECT_EQ(before->size(), 40u);  // both rows of each id
    const uint64_t doomed_ids[] = {3, 11, 99};
    EXPECT_EQ(store.remove(search::Allowlist::create(doomed_ids)), 4u);
    EXPECT_EQ(store.size(), 36u);
    auto after = store.rescore(vectors[0], all, 100);
    ASSERT_TRUE(after);
    std::vector<ScoredId> expected;
    for (const ScoredId& e : *before) {
        if (e.id != 3 && e.id != 11) expected.push_back(e);
    }
    EXPECT_EQ(*after, expected);
}

// ---- engine ------------------------------------------------------------------

struct IndexCase {
    IndexType type;
    Metric metric;
    RescorePrecision precision;
};

engine::EngineConfig rescore_config(const IndexCase& c, std::size_t dim) {
    auto config = testing::small_config(dim, c.type, c.metric, 4, vocab::padded_dim_for(dim).value());
    config.rescore = c.precision;
    return config;
}

Kivo filled(const IndexCase& c, const std::vector<std::vector<float>>& vectors) {
    // Row i gets id 1000 + i, so vectors[0] is id 1000, and build() runs for every type. EXPECT is
    // used rather than ASSERT because this function returns a value.
    Kivo index = testing::make(rescore_config(c, vectors[0].size()));
    std::vector<uint64_t> ids(vectors.size());
    for (std::size_t i = 0; i < ids.size(); ++i) ids[i] = 1000 + i;
    EXPECT_TRUE(index.add(ids, vectors));
    EXPECT_TRUE(index.build());
    return index;
}

// Five cases covering every index type, every metric and every stored precision at least once.
const IndexCase kIndexCases[] = {
    {IndexType::BruteForce, Metric::Cosine, RescorePrecision::Float16},
    {IndexType::BruteForce, Metric::L2, RescorePrecision::Int8},
    {IndexType::IvfFlat, Metric::Dot, RescorePrecision::Float32},
    {IndexType::Hnsw, Metric::Cosine, RescorePrecision::Float16},
    {IndexType::Hnsw, Metric::L2, RescorePrecision::Float32},
};

TEST(RescoreEngine, FactorOneChangesOnlyTheScores) {
    const auto vectors = random_vectors(300, 24, 8);
    const auto queries = random_vectors(10, 24, 9);
    for (const IndexCase& c : kIndexCases) {
        Kivo with = filled(c, vectors);
        IndexCase plain_case = c;
        plain_case.precision = RescorePrecision::None;
        Kivo without = filled(plain_case, vectors);
        for (const auto& q : queries) {
            // The fourth argument is the rescore factor; with 1, the result holds the same ids as
            // the unrescored index, reordered by the stored vectors.
            auto a = with.search(q, 10, std::nullopt, 1);
            auto b = without.search(q, 10, std::nullopt);
            ASSERT_TRUE(a && b);
            std::set<uint64_t> ids_a, ids_b;
            for (auto& e : *a) ids_a.insert(e.id);
            for (auto& e : *b) ids_b.insert(e.id);
            EXPECT_EQ(ids_a, ids_b) << int(c.type);
            // Rescored results still come back best score first.
            for (std::size_t i = 1; i < a->size(); ++i) EXPECT_GE((*a)[i - 1].score, (*a)[i].score);
        }
    }
}

TEST(RescoreEngine, WideFactorGivesTheExactTopKOfEveryVector) {
    // Brute force with k x factor above the count: every vector is a
    // candidate, so the result is the exact top k at float32.
    const auto vectors = random_vectors(200, 20, 10);
    // Factor 100 asks for 5 x 100 = 500 candidates against 200 vectors.
    const auto q = random_vectors(1, 20, 11)[0];
    Kivo index = filled({IndexType::BruteForce, Metric::Dot, RescorePrecision::Float32}, vectors);
    auto got = index.search(q, 5, std::nullopt, 100);
    ASSERT_TRUE(got);
    std::vector<ScoredId> want;
    // Dot at Float32 keeps the vectors unchanged, so the reference score is the ordered dot
    // product itself.
    for (std::size_t i = 0; i < vectors.size(); ++i) want.push_back({1000 + i, ordered_dot(q, vectors[i])});
    std::stable_sort(want.begin(), want.end(), [](auto& a, auto& b) { return a.score > b.score; });
    want.resize(5);
    EXPECT_EQ(*got, want);
}

TEST(RescoreEngine, BatchRowsEqualSingleSearchesWithAndWithoutAllowlist) {
    const auto vectors = random_vectors(300, 24, 12);
    const auto queries = random_vectors(20, 24, 13);
    std::vector<float> flat;
    for (auto& q : queries) flat.insert(flat.end(), q.begin(), q.end());
    std::vector<uint64_t> allowed;
    // Even offsets only: 150 allowed ids, 1000, 1002, ..., 1298.
    for (uint64_t i = 0; i < 300; i += 2) allowed.push_back(1000 + i);
    for (const IndexCase& c : kIndexCases) {
        Kivo index = filled(c, vectors);
        // Neither search form below passes a factor of its own.
        index.set_rescore_factor(3);
        for (bool filtered : {false, true}) {
            std::optional<std::span<const uint64_t>> allow;
            if (filtered) allow = std::span<const uint64_t>(allowed);
            auto batch = index.search_batch(flat, queries.size(), 7, allow, 2);
            ASSERT_TRUE(batch);
            for (std::size_t j = 0; j < queries.size(); ++j) {
                // The batch pre-filters every index type; the single search
                // of IVF and HNSW post-filters, so only the unfiltered rows
                // are compared for them.
                if (filtered && c.type != IndexType::BruteForce) continue;
                auto one = index.search(queries[j], 7, allow);
                ASSERT_TRUE(one);
                for (std::size_t i = 0; i < one->size(); ++i) {
                    // Batch rows are width slots wide, with row j starting at j * width; only the
                    // first one->size() slots are compared.
                    EXPECT_EQ(batch->ids[j * batch->width + i], (*one)[i].id);
                    EXPECT_EQ(batch->scores[j * batch->width + i], (*one)[i].score);
                }
            }
            if (filtered) {
                for (uint64_t id : batch->ids) {
                    // Empty slots hold kNoId; every filled slot must be an even offset from 1000.
                    if (id != engine::BatchResult::kNoId) {
                        EXPECT_EQ((id - 1000) % 2, 0u);
                    }
                }
            }
        }
    }
}

TEST(RescoreEngine, RemoveAndUpsertKeepTheStoreInStep) {
    const auto vectors = random_vectors(120, 16, 14);
    const auto fresh = random_vectors(2, 16, 15);
    for (const IndexCase& c : kIndexCases) {
        Kivo index = filled(c, vectors);
        const uint64_t gone[] = {1000, 1005};
        ASSERT_TRUE(index.remove(gone));
        // Two of the 120 rows go, leaving 118.
        EXPECT_EQ(index.rescore_store()->size(), 118u);
        const uint64_t replaced[] = {1010};
        ASSERT_TRUE(index.upsert(replaced, std::span(fresh).first(1)));
        ASSERT_TRUE(index.build());
        // Upserting 1010, which is already stored, replaces its row, so the count stays 118.
        EXPECT_EQ(index.rescore_store()->size(), 118u);
        // Searching with vector 1000 finds neither removed id; the replaced
        // id answers with its new vector's exact score.
        auto got = index.search(vectors[0], 5, std::nullopt, 50);
        ASSERT_TRUE(got);
        for (auto& e : *got) EXPECT_TRUE(e.id != 1000 && e.id != 1005);
        // k = 1 with factor 50 gives 50 candidates, rescored against the stored new vector of
        // 1010.
        auto self = index.search(fresh[0], 1, std::nullopt, 50);
        ASSERT_TRUE(self);
        ASSERT_EQ(self->size(), 1u);
        EXPECT_EQ((*self)[0].id, 1010u) << int(c.type);
    }
}

TEST(RescoreEngine, AnUpsertListingAnIdTwiceKeepsOneRowWithItsLastVector) {
    const auto vectors = random_vectors(60, 16, 26);
    const auto fresh = random_vectors(2, 16, 27);
    for (const IndexCase& c : kIndexCases) {
        // fresh holds two vectors, one for each listed copy of 1003.
        Kivo index = filled(c, vectors);
        const uint64_t twice[] = {1003, 1003};
        ASSERT_TRUE(index.upsert(twice, fresh));
        ASSERT_TRUE(index.build());
        // There are 60 rows before and after: the old 1003 row is replaced by one row, not two.
        EXPECT_EQ(index.rescore_store()->size(), 60u) << int(c.type);
        // Only the second vector is stored: the first one finds it only by
        // chance, the second one scores it exactly.
        auto got = index.search(fresh[1], 60, std::nullopt, 1);
        // k = 60 covers every row, so 1003 must appear exactly once.
        ASSERT_TRUE(got);
        EXPECT_EQ(std::count_if(got->begin(), got->end(), [](const ScoredId& e) { return e.id == 1003; }), 1);
        auto exact = index.search(fresh[1], 1, std::nullopt, 60);
        ASSERT_TRUE(exact);
        EXPECT_EQ((*exact)[0].id, 1003u) << int(c.type);
    }
}

// Uses k = 6 with the index's own factor; a failed search records a failure and yields an empty
// row, so the comparison goes on.
std::vector<std::vector<ScoredId>> answers(const Kivo& index, const std::vector<std::vector<float>>& queries) {
    std::vector<std::vector<ScoredId>> out;
    for (const auto& q : queries) {
        auto r = index.search(q, 6, std::nullopt);
        EXPECT_TRUE(r);
        out.push_back(r ? *r : std::vector<ScoredId>{});
    }
    return out;
}

TEST(RescoreEngine, SavedAndLoadedInMemoryAndOnDiskAnswerAlike) {
    ScratchDir dir;
    const auto vectors = random_vectors(150, 16, 16);
    const auto queries = random_vectors(8, 16, 17);
    for (const IndexCase& c : kIndexCases) {
        Kivo index = filled(c, vectors);
        // Each case saves over the same path and loads from it before the next case saves.
        const std::string path = dir.file("r.kivo");
        ASSERT_TRUE(index.save(path));
        const auto want = answers(index, queries);
        for (bool disk : {false, true}) {
            // The third argument picks disk mode, in which the 150 rows stay in the file.
            auto loaded = Kivo::load(path, {}, {disk});
            ASSERT_TRUE(loaded) << loaded.error().message();
            EXPECT_EQ(loaded->config().rescore, c.precision);
            EXPECT_EQ(loaded->rescore_store()->rows_on_disk(), disk ? 150u : 0u);
            EXPECT_EQ(answers(*loaded, queries), want) << int(c.type) << " disk " << disk;
            // Additions after a disk load live in memory; a save writes both.
            const uint64_t extra[] = {5};
            // Id 5 with queries[0] is added after the load.
            ASSERT_TRUE(loaded->add(extra, std::span(queries).first(1)));
            ASSERT_TRUE(loaded->build());
            const std::string again = dir.file("again.kivo");
            ASSERT_TRUE(loaded->save(again));
            auto reloaded = Kivo::load(again);
            ASSERT_TRUE(reloaded);
            EXPECT_EQ(answers(*reloaded, queries), answers(*loaded, queries));
        }
    }
}

TEST(RescoreEngine, BytesCarryTheStoreAndHoldItInMemory) {
    ScratchDir dir;
    const auto vectors = random_vectors(80, 16, 28);
    const auto queries = random_vectors(5, 16, 29);
    for (const IndexCase& c : kIndexCases) {
        Kivo index = filled(c, vectors);
        const std::string path = dir.file("b.kivo");
        ASSERT_TRUE(index.save(path));
        // to_bytes must equal the saved file byte for byte.
        auto bytes = index.to_bytes();
        ASSERT_TRUE(bytes);
        EXPECT_EQ(*bytes, testing::read_file(path));
        // A disk-mode index copies its rows from its file into the bytes;
        // read back, they are in memory (there is no file) and it answers
        // alike.
        auto on_disk = Kivo::load(path, {}, {true});
        ASSERT_TRUE(on_disk);
        auto again = on_disk->to_bytes();
        ASSERT_TRUE(again);
        // The size is the same because the disk rows are read back from the file into the bytes.
        EXPECT_EQ(again->size(), bytes->size());
        auto back = Kivo::from_bytes(*again);
        ASSERT_TRUE(back) << back.error().message();
        EXPECT_EQ(back->rescore_store()->rows_on_disk(), 0u);
        EXPECT_FALSE(back->config().rescore_on_disk);
        EXPECT_EQ(back->config().rescore, c.precision);
        EXPECT_EQ(answers(*back, queries), answers(index, queries)) << int(c.type);
    }
}

TEST(RescoreEngine, DiskModeSurvivesARenameOverItsFileAndReportsAFileCutShort) {
    ScratchDir dir;
    const auto vectors = random_vectors(100, 16, 18);
    const auto queries = random_vectors(4, 16, 19);
    Kivo index = filled({IndexType::Hnsw, Metric::Cosine, RescorePrecision::Float16}, vectors);
    const std::string path = dir.file("d.kivo");
    ASSERT_TRUE(index.save(path));
    auto on_disk = Kivo::load(path, {}, {true});
    ASSERT_TRUE(on_disk);
    const auto want = answers(*on_disk, queries);
    // Another index saved over the path (atomic rename): the loaded one
    // keeps reading the file it was loaded from.
    Kivo other = filled({IndexType::Hnsw, Metric::Cosine, RescorePrecision::Float16}, random_vectors(10, 16, 20));
    // The save replaces the path, yet the disk-mode index still answers from its own earlier file.
    ASSERT_TRUE(other.save(path));
    EXPECT_EQ(answers(*on_disk, queries), want);

    // Cut short in place: the rows are gone and the search says so.
    const std::string cut = dir.file("cut.kivo");
    ASSERT_TRUE(index.save(cut));
    auto victim = Kivo::load(cut, {}, {true});
    ASSERT_TRUE(victim);
    // Truncating the file in place to 200 bytes removes the rows the disk-mode index reads.
    ASSERT_EQ(::truncate(cut.c_str(), 200), 0);
    auto r = victim->search(queries[0], 5, std::nullopt);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::Io);
    EXPECT_NE(r.error().message().find("cut short"), std::string::npos) << r.error().message();
    std::vector<float> flat(queries[0]);
    // search_batch reports the same Io error kind.
    auto b = victim->search_batch(flat, 1, 5, std::nullopt, 1);
    ASSERT_FALSE(b);
    EXPECT_EQ(b.error().kind(), ErrorKind::Io);
}

TEST(RescoreEngine, WithoutTheOptionTheFileEndsWithTheBody) {
    ScratchDir dir;
    const auto vectors = random_vectors(50, 16, 21);
    const IndexCase c{IndexType::BruteForce, Metric::Cosine, RescorePrecision::None};
    Kivo index = filled(c, vectors);
    ASSERT_TRUE(index.save(dir.file("p.kivo")));
    const uint64_t pbv = index.packed_bytes_per_vec();
    // The file is exactly the body-size formula, 56 bytes plus pbv + 12 per vector, so nothing
    // follows the body when rescoring is off.
    EXPECT_EQ(testing::read_file(dir.file("p.kivo")).size(), 56 + 50 * (pbv + 12));
    auto loaded = Kivo::load(dir.file("p.kivo"));
    ASSERT_TRUE(loaded);
    EXPECT_FALSE(loaded->rescore_store());
    EXPECT_EQ(loaded->config().rescore, RescorePrecision::None);
}

TEST(RescoreEngine, EmptyStoresAndZeroDimensionsSaveAndLoad) {
    ScratchDir dir;
    // Dimensions 0 and 5 at each precision are saved empty and loaded in both modes.
    for (uint64_t dim : {uint64_t{0}, uint64_t{5}}) {
        for (RescorePrecision p : kPrecisions) {
            auto config = testing::small_config(dim, IndexType::BruteForce, Metric::L2, 4,
                                                vocab::padded_dim_for(dim).value());
            config.rescore = p;
            Kivo index = testing::make(config);
            const std::string path = dir.file("e.kivo");
            ASSERT_TRUE(index.save(path));
            for (bool disk : {false, true}) {
                auto loaded = Kivo::load(path, {}, {disk});
                ASSERT_TRUE(loaded) << loaded.error().message();
                EXPECT_EQ(loaded->rescore_store()->size(), 0u);
            }
            // With zero dimensions, two empty rows are still stored and found by an empty query,
            // kept by save and load, and removed one at a time.
            if (dim == 0) {
                const uint64_t ids[] = {1, 2};
                std::vector<std::vector<float>> empty_rows(2);
                ASSERT_TRUE(index.add(ids, empty_rows));
                auto got = index.search(std::vector<float>{}, 2, std::nullopt);
                ASSERT_TRUE(got);
                EXPECT_EQ(got->size(), 2u);
                ASSERT_TRUE(index.save(path));
                auto loaded = Kivo::load(path);
                ASSERT_TRUE(loaded);
                EXPECT_EQ(loaded->rescore_store()->size(), 2u);
                const uint64_t gone[] = {1};
                ASSERT_TRUE(index.remove(gone));
                EXPECT_EQ(index.rescore_store()->size(), 1u);
            }
        }
    }
}

TEST(RescoreEngine, DamagedOrMismatchingSectionsAreRefusedNamingTheField) {
    ScratchDir dir;
    const auto vectors = random_vectors(30, 16, 22);
    Kivo index = filled({IndexType::BruteForce, Metric::L2, RescorePrecision::Int8}, vectors);
    const std::string path = dir.file("s.kivo");
    ASSERT_TRUE(index.save(path));
    const auto good = testing::read_file(path);
    // The section starts right after the body, at the offset the size formula gives.
    const std::size_t section = 56 + 30 * (index.packed_bytes_per_vec() + 12);
    ASSERT_EQ(std::string(good.begin() + section, good.begin() + section + 4), "KVRS");
    struct Case {
        const char* what;
        std::size_t offset;
        uint8_t value;
        const char* message;
    } cases[] = {
        {"version", section + 4, 2, "rescore store version 2 is not supported"},
        {"precision", section + 8, 9, "rescore store precision byte 9"},
        {"metric", section + 9, 0, "rescore store metric byte 0 does not match the index's 2"},
        {"dimension", section + 12, 17, "rescore store dimension 17 does not match the index's 16"},
        {"count", section + 16, 31, "rescore store count 31 does not match the index's 30"},
        {"a row byte", good.size() - 20, 0x55, "rescore store checksum does not match"},
        {"an id byte", section + 24, 0x55, "rescore store checksum does not match"},
    };
    for (const Case& c : cases) {
        auto bad = good;
        // If the byte already holds the target value, value + 1 is written instead, so every case
        // changes the file.
        bad[c.offset] = bad[c.offset] == c.value ? static_cast<uint8_t>(c.value + 1) : c.value;
        testing::write_file(path, bad);
        for (bool disk : {false, true}) {
            // Each damaged file must be refused in both memory and disk mode, with a message
            // naming the field.
            auto loaded = Kivo::load(path, {}, {disk});
            ASSERT_FALSE(loaded) << c.what;
            EXPECT_NE(loaded.error().message().find(c.message), std::string::npos)
                << c.what << ": " << loaded.error().message();
        }
    }
    // Cut anywhere inside the section: an early end, never a crash.
    for (std::size_t keep : {section + 3, section + 10, section + 40, good.size() - 1}) {
        // section + 3 leaves three bytes after the body; the other cuts keep the four-byte tag and
        // break the section after it, down to one byte short of the end.
        testing::write_file(path, std::vector<uint8_t>(good.begin(), good.begin() + keep));
        auto loaded = Kivo::load(path);
        if (keep < section + 4) {
            // Fewer than four bytes after the body are ignored, as before.
            EXPECT_TRUE(loaded);
        } else {
            ASSERT_FALSE(loaded) << keep;
            EXPECT_EQ(loaded.error().kind(), ErrorKind::Io);
        }
    }
    // Other bytes after the body are ignored, as they always were.
    auto junk = std::vector<uint8_t>(good.begin(), good.begin() + section);
    // Seven bytes starting with a tag other than KVRS, so no rescore store is created.
    junk.insert(junk.end(), {'J', 'U', 'N', 'K', 1, 2, 3});
    testing::write_file(path, junk);
    auto loaded = Kivo::load(path);
    ASSERT_TRUE(loaded);
    EXPECT_FALSE(loaded->rescore_store());
}

TEST(RescoreEngine, AFailedSaveLeavesTheOldIndexAndRowsTogether) {
    ScratchDir dir;
    const std::string path = dir.file("c.kivo");
    const auto queries = random_vectors(4, 16, 23);
    Kivo old_index = filled({IndexType::Hnsw, Metric::Cosine, RescorePrecision::Float16}, random_vectors(60, 16, 24));
    ASSERT_TRUE(old_index.save(path));
    const auto old_bytes = testing::read_file(path);
    Kivo new_index = filled({IndexType::Hnsw, Metric::Cosine, RescorePrecision::Float16}, random_vectors(90, 16, 25));
    // Failures inside the body, inside the rows, at fsync and at rename.
    for (uint64_t after : {uint64_t{100}, uint64_t{9000}, uint64_t{old_bytes.size()}}) {
        // fail_after_bytes is set to 100, 9000 and the old file's size in turn, and the write
        // fails after that many bytes; the old file must stay byte-for-byte unchanged.
        io::WriteFaults faults;
        faults.fail_after_bytes = after;
        EXPECT_FALSE(new_index.save_with_faults(path, faults));
        EXPECT_EQ(testing::read_file(path), old_bytes);
    }
    for (int which = 0; which < 2; ++which) {
        io::WriteFaults faults;
        (which == 0 ? faults.fail_at_fsync : faults.fail_at_rename) = true;
        // Failures at fsync and at rename are tried one at a time.
        EXPECT_FALSE(new_index.save_with_faults(path, faults));
        EXPECT_EQ(testing::read_file(path), old_bytes);
    }
    // The untouched file still loads and answers like the old index.
    auto loaded = Kivo::load(path);
    ASSERT_TRUE(loaded);
    EXPECT_EQ(answers(*loaded, queries), answers(old_index, queries));
}

}  // namespace
}  // namespace kivo
