// The engine object end to end: construction, ingest, fit, build, the query
// routes with their errors, the brute-force heap rule, the allowlist and bad
// input for every index type.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <set>

#include "engine/engine.h"
#include "engine_fixture.h"
#include "persist_test_util.h"

namespace kivo::engine {
namespace {

using search::ScoredId;
using testing::make;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// Gives 4-bit configs an n4_dims equal to the padded dimension, so every padded dimension is coded
// at 4 bits; 2-bit configs get 0. Tests that need a mixed layout change n4_dims afterwards.
EngineConfig make_config(uint64_t dim, IndexType type, Metric metric = Metric::Cosine, uint8_t bits = 4) {
    return testing::small_config(dim, type, metric, bits, bits == 4 ? *vocab::padded_dim_for(dim) : 0);
}

std::vector<std::vector<float>> random_vectors(std::size_t n, std::size_t dim, uint32_t seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> g;
    std::vector<std::vector<float>> out(n, std::vector<float>(dim));
    for (auto& v : out) for (float& x : v) x = g(rng);
    return out;
}

std::vector<uint64_t> iota_ids(std::size_t n, uint64_t first = 0) {
    std::vector<uint64_t> ids(n);
    for (std::size_t i = 0; i < n; ++i) ids[i] = first + i;
    return ids;
}

// Success maps to the empty string, so one EXPECT_EQ can check both that a call failed and what
// its message says.
std::string message_of(const Status& s) { return s ? "" : s.error().message(); }
template <class T>
std::string message_of(const Result<T>& r) {
    return r ? "" : r.error().message();
}

// Ties ordered by id so that results can be compared as sets.
std::vector<ScoredId> canonical(std::vector<ScoredId> v) {
    // Orders by score, highest first, and breaks exact ties by ascending id. Two engines can then
    // be compared even when they return tied entries in different orders.
    std::stable_sort(v.begin(), v.end(), [](const ScoredId& a, const ScoredId& b) {
        return a.score > b.score || (a.score == b.score && a.id < b.id);
    });
    return v;
}

void expect_descending(const std::vector<ScoredId>& r) {
    // Checks with a negated less-than instead of greater-or-equal. Any comparison with NaN is
    // false, so NaN scores from the bad-input test do not fail it.
    for (std::size_t i = 1; i < r.size(); ++i) EXPECT_FALSE(r[i - 1].score < r[i].score) << i;
}

// ---- construction -----------------------------------------------------------

TEST(EngineCreate, RefusesBadBitWidthAndLayout) {
    auto c = make_config(8, IndexType::BruteForce);
    c.bit_width = 3;
    // Any width other than 2 or 4 is refused when the engine is created, before anything is
    // stored.
    EXPECT_EQ(message_of(Kivo::create(c)), "invalid bit width: 3 (must be 2 or 4)");
    c = make_config(8, IndexType::Hnsw);
    c.n4_dims = 6;  // padded_dim 8: not a multiple of 4
    // With dim 8 and n4_dims 6, two padded dimensions would be 2-bit, which breaks the
    // multiple-of-4 rule. The test expects the invalid-bit-width message to name the configured
    // width 4.
    EXPECT_EQ(message_of(Kivo::create(c)), "invalid bit width: 4 (must be 2 or 4)");
    c.bit_width = 2;
    // Switching to 2 bits does not clear the layout error. The kind and the message both stay on
    // the bit width, now naming 2.
    EXPECT_EQ(Kivo::create(c).error().kind(), ErrorKind::InvalidBitWidth);
    EXPECT_EQ(message_of(Kivo::create(c)), "invalid bit width: 2 (must be 2 or 4)");
}

TEST(EngineCreate, GraphOnlyForHnsw) {
    auto c = make_config(16, IndexType::Hnsw);
    c.hnsw_m = 32;
    c.hnsw_ef_construction = 100;
    Kivo h = make(c);
    ASSERT_TRUE(h.hnsw());
    EXPECT_EQ(h.hnsw()->ef_search, 64u);
    EXPECT_EQ(h.hnsw()->m, 32u);
    EXPECT_EQ(h.hnsw()->ef_construction, 100u);
    EXPECT_EQ(h.hnsw()->packed_bytes_per_vec, h.packed_bytes_per_vec());
    // The level multiplier is 1/ln(m). For m = 32 that is about 0.2885, and it sets how fast
    // higher graph levels thin out.
    EXPECT_DOUBLE_EQ(h.hnsw()->level_mult, 1.0 / std::log(32.0));
    c.hnsw_ef_search = 7;
    EXPECT_EQ(make(c).hnsw()->ef_search, 7u);
    EXPECT_EQ(h.len(), 0u);
    for (IndexType t : {IndexType::BruteForce, IndexType::IvfFlat}) {
        Kivo k = make(make_config(16, t));
        EXPECT_FALSE(k.hnsw());
        EXPECT_FALSE(k.ivf());
        EXPECT_EQ(k.config(), make_config(16, t));
        // Without a graph or lists, the config is kept exactly as given. Each code takes 8 bytes,
        // which is 16 dimensions at 4 bits each.
        EXPECT_EQ(k.packed_bytes_per_vec(), 8u);
    }
}

// ---- ingest -------------------------------------------------------------------

TEST(EngineAdd, CountAndDimensionErrorsForEveryIndexType) {
    for (IndexType t : {IndexType::BruteForce, IndexType::IvfFlat, IndexType::Hnsw}) {
        SCOPED_TRACE(index_type_name(t));
        Kivo k = make(make_config(8, t));
        const auto v = random_vectors(3, 8, 1);
        // Only the first of the three vectors is passed, so the counts differ. The check runs
        // before anything is stored, and len stays 0.
        EXPECT_EQ(message_of(k.add(std::vector<uint64_t>{1, 2}, std::span(v).first(1))),
                  "id/vector count mismatch: 2 ids vs 1 vectors");
        EXPECT_EQ(k.len(), 0u);
        // An empty batch succeeds and stores nothing.
        EXPECT_TRUE(k.add({}, {}));
        EXPECT_EQ(k.len(), 0u);

        auto bad = v;
        bad[1].push_back(0.5f);  // 9 values
        // Rows are validated one at a time as they are stored. Row 0 goes in before the 9-value
        // row 1 is rejected, so the failed call still leaves one vector behind.
        EXPECT_EQ(message_of(k.add(std::vector<uint64_t>{1, 2, 3}, bad)), "dimension mismatch: expected 8, got 9");
        EXPECT_EQ(k.len(), 1u);  // a was stored, nothing after b

        std::vector<float> flat(16, 0.25f);
        // The 16 values make two rows of 8, which does not match three ids.
        EXPECT_EQ(message_of(k.add_flat(std::vector<uint64_t>{4, 5, 6}, flat)),
                  "id/vector count mismatch: 3 ids vs 2 vectors");
        flat.push_back(1.0f);  // 17 values, not a whole number of rows
        EXPECT_EQ(message_of(k.add_flat(std::vector<uint64_t>{4, 5}, flat)),
                  "id/vector count mismatch: 2 ids vs 2 vectors");
        EXPECT_EQ(k.len(), 1u);
        EXPECT_TRUE(k.add_flat({}, {}));
        flat.pop_back();
        EXPECT_TRUE(k.add_flat(std::vector<uint64_t>{4, 5}, flat));
        EXPECT_EQ(k.len(), 3u);
    }
}

TEST(EngineAdd, FlatStoreLayoutAndDuplicateIds) {
    Kivo k = make(make_config(8, IndexType::BruteForce));
    const auto v = random_vectors(2, 8, 2);
    ASSERT_TRUE(k.add(std::vector<uint64_t>{9, 9}, v));
    EXPECT_EQ(k.len(), 2u);
    EXPECT_EQ(k.ids().size(), 2u);
    // The flat store keeps the codes back to back, with each vector taking packed_bytes_per_vec
    // bytes.
    EXPECT_EQ(k.codes().size(), 2 * k.packed_bytes_per_vec());
    EXPECT_EQ(k.norms().size(), 2u);
    const auto code = k.pipeline().encode(v[1]);
    // The second vector's code starts at byte offset packed_bytes_per_vec and equals the
    // pipeline's encoding of v[1].
    EXPECT_TRUE(std::equal(code.begin(), code.end(), k.codes().begin() + k.packed_bytes_per_vec()));
    // The stored norm comes from the quantized code, not from the float input.
    EXPECT_EQ(k.norms()[1], k.pipeline().compute_norm(code));
    // add_flat stores the same thing as add.
    Kivo f = make(make_config(8, IndexType::BruteForce));
    std::vector<float> flat(v[0]);
    flat.insert(flat.end(), v[1].begin(), v[1].end());
    // One flat buffer of 16 floats is split into two rows of 8. It must give the same codes and
    // norms as the nested form.
    ASSERT_TRUE(f.add_flat(std::vector<uint64_t>{9, 9}, flat));
    EXPECT_TRUE(std::ranges::equal(f.codes(), k.codes()));
    EXPECT_TRUE(std::ranges::equal(f.norms(), k.norms()));
    const auto r = k.search(v[0], 5, std::nullopt);
    ASSERT_TRUE(r);
    // Duplicate ids are not merged, so both copies of id 9 are stored and both come back.
    EXPECT_EQ(r->size(), 2u);  // both entries of id 9
}

TEST(EngineAdd, FlatErrorsWithDimZero) {
    Kivo k = make(make_config(0, IndexType::BruteForce));
    // With dim 0 even an empty flat batch is refused, because the row count cannot be derived from
    // the buffer. With dim 8 the same empty call succeeds.
    EXPECT_EQ(message_of(k.add_flat({}, {})), "id/vector count mismatch: 0 ids vs 0 vectors");
    EXPECT_EQ(message_of(k.add_flat(std::vector<uint64_t>{1}, std::vector<float>{1.0f})),
              "id/vector count mismatch: 1 ids vs 0 vectors");
    EXPECT_EQ(k.len(), 0u);
}

TEST(EngineAdd, IvfCollectsTrainingVectors) {
    Kivo k = make(make_config(8, IndexType::IvfFlat));
    const auto v = random_vectors(3, 8, 3);
    ASSERT_TRUE(k.add(iota_ids(3), v));
    ASSERT_EQ(k.training_vectors().size(), 3u);
    // IVF keeps each added vector in its transformed form, the same vector a query would be turned
    // into, for training centroids at build().
    EXPECT_EQ(k.training_vectors()[2], k.pipeline().transform_query(v[2]));
    EXPECT_EQ(k.ids().size(), 3u);
    EXPECT_EQ(k.len(), 3u);
}

TEST(EngineFit, PooledStatistics) {
    Kivo k = make(make_config(2, IndexType::BruteForce, Metric::L2));
    const std::vector<std::vector<float>> sample = {{1, 3}, {1, 3}};
    ASSERT_TRUE(k.fit(sample));
    ASSERT_TRUE(k.pipeline().std_params());
    // The statistics pool every component of every vector. Here (1+3+1+3)/4 = 2 is the mean, and
    // the mean squared deviation is 1, so inv_std is 1 for both dimensions.
    EXPECT_EQ(k.pipeline().std_params()->mean, (std::vector<float>{2.0f, 2.0f}));
    EXPECT_EQ(k.pipeline().std_params()->inv_std, (std::vector<float>{1.0f, 1.0f}));
    // The last call wins; a constant sample gives inv_std 1.
    ASSERT_TRUE(k.fit(std::vector<std::vector<float>>{{5, 5}, {5, 5}, {5, 5}}));
    // All components equal 5, so the variance is 0. The expected inv_std of 1 shows that zero
    // variance does not produce a division by zero.
    EXPECT_EQ(k.pipeline().std_params()->mean, (std::vector<float>{5.0f, 5.0f}));
    EXPECT_EQ(k.pipeline().std_params()->inv_std, (std::vector<float>{1.0f, 1.0f}));
    // var = 4 -> inv_std 0.5; mean 1.
    ASSERT_TRUE(k.fit(std::vector<std::vector<float>>{{-1, 3}, {-1, 3}}));
    // Pooled over {-1, 3, -1, 3}, the mean is 1 and each deviation is ±2, so the variance is 4,
    // the std is 2 and inv_std is 0.5.
    EXPECT_EQ(k.pipeline().std_params()->mean, (std::vector<float>{1.0f, 1.0f}));
    EXPECT_EQ(k.pipeline().std_params()->inv_std, (std::vector<float>{0.5f, 0.5f}));
}

TEST(EngineFit, Errors) {
    for (IndexType t : {IndexType::BruteForce, IndexType::IvfFlat, IndexType::Hnsw}) {
        SCOPED_TRACE(index_type_name(t));
        Kivo c = make(make_config(2, t, Metric::Cosine));
        // Standardization is fitted only for L2. For Cosine and Dot, fit() returns success,
        // ignores the sample and leaves std_params unset.
        EXPECT_TRUE(c.fit({}));  // not l2: not even looked at
        EXPECT_FALSE(c.pipeline().std_params());
        Kivo d = make(make_config(2, t, Metric::Dot));
        // A wrong-length sample also succeeds under Dot, because the sample is never read.
        EXPECT_TRUE(d.fit(std::vector<std::vector<float>>{{1, 2, 3}}));
        EXPECT_FALSE(d.pipeline().std_params());

        Kivo l = make(make_config(2, t, Metric::L2));
        // Under L2, an empty sample and a row of the wrong length are both refused, and neither
        // leaves parameters behind.
        EXPECT_EQ(message_of(l.fit({})), "sample is empty — provide at least 1 vector for profiling");
        EXPECT_EQ(message_of(l.fit(std::vector<std::vector<float>>{{1, 2}, {1, 2, 3}})),
                  "dimension mismatch: expected 2, got 3");
        EXPECT_FALSE(l.pipeline().std_params());
        ASSERT_TRUE(l.add(std::vector<uint64_t>{1}, std::vector<std::vector<float>>{{1, 2}}));
        EXPECT_EQ(message_of(l.fit(std::vector<std::vector<float>>{{1, 2}})),
                  "fit() must be called before add() — index already contains vectors");
        EXPECT_FALSE(l.pipeline().std_params());
    }
}

// ---- build --------------------------------------------------------------------

TEST(EngineBuild, ByIndexType) {
    const auto v = random_vectors(40, 8, 4);
    Kivo b = make(make_config(8, IndexType::BruteForce));
    EXPECT_TRUE(b.build());
    ASSERT_TRUE(b.add(iota_ids(40), v));
    EXPECT_TRUE(b.build());
    EXPECT_EQ(b.len(), 40u);

    // The closest rule holds float construction vectors until build(); the
    // diverse rule inserts from the codes and never holds any.
    for (const HnswSelection selection : {HnswSelection::Closest, HnswSelection::Diverse}) {
        auto cfg = make_config(8, IndexType::Hnsw);
        cfg.hnsw_selection = selection;
        Kivo h = make(cfg);
        ASSERT_TRUE(h.add(iota_ids(40), v));
        // With Closest selection the graph holds all 40 float vectors until build(); with Diverse
        // it holds none.
        EXPECT_EQ(h.hnsw()->vector_count(), selection == HnswSelection::Closest ? 40u : 0u);
        const auto before = h.search(v[3], 5, std::nullopt);
        EXPECT_TRUE(h.build());
        // Build drops the float vectors. A second build changes nothing, and search results match
        // those taken before the first build.
        EXPECT_EQ(h.hnsw()->vector_count(), 0u);
        EXPECT_TRUE(h.build());
        EXPECT_EQ(h.search(v[3], 5, std::nullopt), before);
    }

    Kivo i = make(make_config(8, IndexType::IvfFlat));
    EXPECT_EQ(message_of(i.build()), "index is empty");
    EXPECT_FALSE(i.ivf());
    ASSERT_TRUE(i.add(iota_ids(40), v));
    ASSERT_TRUE(i.build());
    ASSERT_TRUE(i.ivf());
    // Four lists and nprobe 2 come from the defaults in small_config, not from the data.
    EXPECT_EQ(i.ivf()->lists.size(), 4u);
    EXPECT_EQ(i.ivf()->nprobe, 2u);
    EXPECT_EQ(i.ivf()->dim, i.padded_dim());
    // Building moves the flat store and training vectors into the lists and clears them. len()
    // then counts the listed vectors.
    EXPECT_TRUE(i.ids().empty());
    EXPECT_TRUE(i.codes().empty());
    EXPECT_TRUE(i.norms().empty());
    EXPECT_TRUE(i.training_vectors().empty());
    EXPECT_EQ(i.len(), 40u);
    // Nothing pending: "index is empty", the index unchanged.
    const auto ivf_before = *i.ivf();
    EXPECT_EQ(message_of(i.build()), "index is empty");
    // A failed rebuild leaves the lists as they were.
    EXPECT_EQ(*i.ivf(), ivf_before);
}

TEST(EngineBuild, IvfListsMatchDirectBuild) {
    const auto v = random_vectors(30, 8, 5);
    Kivo i = make(make_config(8, IndexType::IvfFlat, Metric::L2));
    ASSERT_TRUE(i.add(iota_ids(30, 50), v));
    const std::vector<uint64_t> ids(i.ids().begin(), i.ids().end());
    const std::vector<uint8_t> codes(i.codes().begin(), i.codes().end());
    const std::vector<float> norms(i.norms().begin(), i.norms().end());
    const auto training = i.training_vectors();
    ASSERT_TRUE(i.build());
    // The engine's build must match a direct IvfFlat::build with the same nlist, nprobe, byte
    // width, padded dimension and kDefaultSeed, given the flat store and training vectors copied
    // just before build().
    auto direct = search::IvfFlat::build(4, 2, i.packed_bytes_per_vec(), i.padded_dim(), ids, codes, norms,
                                         training, vocab::kDefaultSeed, Metric::L2);
    ASSERT_TRUE(direct);
    EXPECT_EQ(*i.ivf(), *direct);
}

TEST(EngineBuild, LaterIvfBuildAppendsToExistingLists) {
    const auto v = random_vectors(60, 8, 6);
    Kivo i = make(make_config(8, IndexType::IvfFlat));
    ASSERT_TRUE(i.add(iota_ids(40), std::span(v).first(40)));
    ASSERT_TRUE(i.build());
    const auto first = *i.ivf();
    // Pending vectors are neither counted nor searched.
    ASSERT_TRUE(i.add(iota_ids(20, 40), std::span(v).subspan(40)));
    // The 20 new vectors wait in the flat store. len() still reports 40 until the next build
    // places them.
    EXPECT_EQ(i.len(), 40u);
    const auto training = i.training_vectors();
    ASSERT_TRUE(i.build());
    EXPECT_EQ(i.len(), 60u);
    EXPECT_TRUE(i.training_vectors().empty());
    EXPECT_TRUE(i.ids().empty());
    ASSERT_EQ(i.ivf()->lists.size(), first.lists.size());
    std::vector<std::vector<uint64_t>> expected;
    for (const auto& l : first.lists) expected.push_back(l.ids);
    // Later vectors are not reclustered. Each goes to the list whose centroid best_list picks for
    // its transformed vector, appended after the existing ids in insertion order.
    for (std::size_t j = 0; j < 20; ++j) expected[first.best_list(training[j])].push_back(40 + j);
    for (std::size_t l = 0; l < first.lists.size(); ++l) {
        EXPECT_EQ(i.ivf()->lists[l].centroid, first.lists[l].centroid);  // not retrained
        EXPECT_EQ(i.ivf()->lists[l].ids, expected[l]);
        EXPECT_EQ(i.ivf()->lists[l].codes.size(), expected[l].size() * i.packed_bytes_per_vec());
        EXPECT_EQ(i.ivf()->lists[l].norms.size(), expected[l].size());
    }
    // Every vector, old and new, can be found when all lists are probed.
    i.set_nprobe(100);
    for (std::size_t j = 0; j < 60; ++j) {
        const auto r = i.search(v[j], 60, std::nullopt);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->size(), 60u);
    }
}

TEST(EngineBuild, HnswInsertionAfterBuildRestoresConstructionVectors) {
    const auto v = random_vectors(50, 16, 7);
    auto cfg = make_config(16, IndexType::Hnsw, Metric::Dot);
    cfg.hnsw_selection = HnswSelection::Closest;
    Kivo h = make(cfg);
    ASSERT_TRUE(h.add(iota_ids(30), std::span(v).first(30)));
    ASSERT_TRUE(h.build());
    ASSERT_TRUE(h.add(iota_ids(20, 30), std::span(v).subspan(30)));
    EXPECT_EQ(h.len(), 50u);
    // Inserting into a built Closest graph brings back float vectors for every node, not just the
    // 20 new ones.
    EXPECT_EQ(h.hnsw()->vector_count(), 50u);
    // The new nodes keep their exact transformed vectors until build().
    EXPECT_TRUE(std::ranges::equal(h.hnsw()->vector_of(45), h.pipeline().transform_query(v[45])));
    ASSERT_TRUE(h.build());
    EXPECT_EQ(h.hnsw()->vector_count(), 0u);
    auto r = h.search(v[45], 50, std::nullopt);
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->empty());
}

TEST(EngineBuild, HnswDiverseInsertionNeedsNothingBuildReleases) {
    const auto v = random_vectors(50, 16, 7);
    Kivo h = make(make_config(16, IndexType::Hnsw, Metric::Cosine));
    ASSERT_TRUE(h.add(iota_ids(30), std::span(v).first(30)));
    const std::size_t built = h.hnsw()->memory_bytes();
    ASSERT_TRUE(h.build());
    // Build may release memory used for construction but never adds any.
    EXPECT_LE(h.hnsw()->memory_bytes(), built);
    ASSERT_TRUE(h.add(iota_ids(20, 30), std::span(v).subspan(30)));
    EXPECT_EQ(h.len(), 50u);
    EXPECT_EQ(h.hnsw()->vector_count(), 0u);
    // Diverse insertion after build works from codes alone, with no float vectors or cached
    // scores.
    EXPECT_FALSE(h.hnsw()->has_scores());
    // Each node inserted after build has at least one level-0 link, so a search can reach it.
    for (uint32_t node = 30; node < 50; ++node) EXPECT_FALSE(h.hnsw()->links(node, 0).empty()) << node;
    const auto r = h.search(v[45], 3, std::nullopt);
    ASSERT_TRUE(r);
    EXPECT_TRUE(std::ranges::any_of(*r, [](const auto& e) { return e.id == 45; }));
}

TEST(EngineBuild, HnswInsertionAfterLoad) {
    const auto v = random_vectors(40, 16, 15);
    auto cfg = make_config(16, IndexType::Hnsw, Metric::L2);
    cfg.hnsw_selection = HnswSelection::Closest;
    Kivo h = make(cfg);
    ASSERT_TRUE(h.add(iota_ids(25), std::span(v).first(25)));
    testing::ScratchDir dir;
    ASSERT_TRUE(h.save(dir.file("h.kivo")));
    auto loaded = Kivo::load(dir.file("h.kivo"));
    ASSERT_TRUE(loaded) << loaded.error().message();
    loaded->set_hnsw_selection(HnswSelection::Closest);
    // A loaded graph carries no float vectors.
    EXPECT_EQ(loaded->hnsw()->vector_count(), 0u);
    ASSERT_TRUE(loaded->add(iota_ids(15, 25), std::span(v).subspan(25)));
    EXPECT_EQ(loaded->len(), 40u);
    // Closest insertion into a loaded graph makes the graph hold vectors for all 40 nodes.
    EXPECT_TRUE(loaded->hnsw()->has_all_vectors());
    EXPECT_TRUE(std::ranges::equal(loaded->hnsw()->vector_of(39), loaded->pipeline().transform_query(v[39])));
    const auto r = loaded->search(v[30], 40, std::nullopt);
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->empty());
    std::set<uint64_t> seen;
    // Every node comes back at most once, even across the save, load and insert.
    for (const auto& e : *r) EXPECT_TRUE(seen.insert(e.id).second) << e.id;  // one entry per node
}

TEST(EngineBuild, IvfNlistZeroGivesOneList) {
    auto cfg = make_config(8, IndexType::IvfFlat);
    // An nlist of 0 still gives one list holding every vector in insertion order.
    cfg.ivf_nlist = 0;
    Kivo i = make(cfg);
    const auto v = random_vectors(12, 8, 16);
    ASSERT_TRUE(i.add(iota_ids(12), v));
    ASSERT_TRUE(i.build());
    ASSERT_EQ(i.ivf()->lists.size(), 1u);
    EXPECT_EQ(i.ivf()->lists[0].ids, iota_ids(12));
    const auto r = i.search(v[0], 20, std::nullopt);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->size(), 12u);
}

// ---- search -------------------------------------------------------------------

TEST(EngineSearch, ErrorsInOrder) {
    for (IndexType t : {IndexType::BruteForce, IndexType::IvfFlat, IndexType::Hnsw}) {
        SCOPED_TRACE(index_type_name(t));
        Kivo k = make(make_config(4, t));
        const std::vector<float> q3 = {1, 2, 3};
        const std::vector<float> q4 = {1, 2, 3, 4};
        // The dimension check runs first, even on an empty index. Next comes the empty check,
        // which fires even when k is 0.
        EXPECT_EQ(message_of(k.search(q3, 1, std::nullopt)), "dimension mismatch: expected 4, got 3");
        EXPECT_EQ(message_of(k.search(q4, 0, std::nullopt)), "index is empty");
        ASSERT_TRUE(k.add(std::vector<uint64_t>{1}, std::vector<std::vector<float>>{q4}));
        EXPECT_EQ(message_of(k.search(q3, 1, std::nullopt)), "dimension mismatch: expected 4, got 3");
        if (t == IndexType::IvfFlat) {
            // An IVF index with stored but unbuilt vectors reports NotBuilt even for k = 0, so
            // that check runs before the k = 0 shortcut.
            EXPECT_EQ(message_of(k.search(q4, 1, std::nullopt)), "call build() before search() for IvfFlat indexes");
            EXPECT_EQ(k.search(q4, 0, std::nullopt).error().kind(), ErrorKind::NotBuilt);
            ASSERT_TRUE(k.build());
        }
        // Once searchable, k = 0 gives an empty success, and k above the stored count returns only
        // what exists.
        auto r = k.search(q4, 0, std::nullopt);
        ASSERT_TRUE(r);
        EXPECT_TRUE(r->empty());
        r = k.search(q4, 3, std::nullopt);
        ASSERT_TRUE(r);
        ASSERT_EQ(r->size(), 1u);
        EXPECT_EQ((*r)[0].id, 1u);
    }
}

// The brute-force rule written out plainly: scan in storage order, keep at
// most k entries, replace the weakest (lowest score, then highest id) only
// by a strictly greater score.
std::vector<ScoredId> reference_scan(const Kivo& k, std::span<const float> query, uint64_t top,
                                     std::optional<std::vector<uint64_t>> allow) {
    // Scores each stored entry as the engine does: the query is transformed once, then each code
    // is scored and the score adjusted by the metric and stored norm.
    const auto q = k.pipeline().transform_query(query);
    const uint64_t pb = k.packed_bytes_per_vec();
    std::vector<ScoredId> kept;
    for (std::size_t i = 0; i < k.ids().size(); ++i) {
        const uint64_t id = k.ids()[i];
        // The allowlist filters before scoring, so entries outside it never take a slot.
        if (allow && std::find(allow->begin(), allow->end(), id) == allow->end()) continue;
        float s = k.pipeline().score(q, k.codes().subspan(i * pb, pb));
        s = quantize::adjust_score(k.metric(), s, k.norms()[i]);
        if (kept.size() < top) {
            kept.push_back({id, s});
            continue;
        }
        // With top 0, kept never grows, and this guard keeps the search for the weakest entry off
        // an empty vector.
        if (kept.empty()) continue;
        auto weakest = kept.begin();
        for (auto it = kept.begin(); it != kept.end(); ++it) {
            if (search::weaker(*it, *weakest)) weakest = it;
        }
        // The strict comparison means an equal score never displaces an entry already kept, so
        // among ties the earliest in storage order stays.
        if (s > weakest->score) *weakest = {id, s};
    }
    return canonical(kept);
}

TEST(EngineSearch, BruteForceEqualsReferenceScan) {
    for (Metric m : {Metric::Cosine, Metric::Dot, Metric::L2}) {
        for (uint8_t bits : {uint8_t{2}, uint8_t{4}}) {
            SCOPED_TRACE(std::string(metric_name(m)) + " " + std::to_string(bits));
            Kivo k = make(make_config(24, IndexType::BruteForce, m, bits));
            auto v = random_vectors(700, 24, 8);
            // Repeated vectors give equal scores; ids deliberately out of order.
            for (std::size_t j = 0; j < v.size(); j += 5) v[j] = v[(j * 7) % 50];
            std::vector<uint64_t> ids(v.size());
            // 7919 mod 1000 is 919, which shares no factor with 1000, so the 700 ids are distinct
            // but scattered: 0, 919, 838 and so on.
            for (std::size_t j = 0; j < ids.size(); ++j) ids[j] = (j * 7919) % 1000;
            ASSERT_TRUE(k.add(ids, v));
            const auto queries = random_vectors(5, 24, 9);
            // The list repeats ids[10] and includes 5000, which no stored id reaches since all are
            // below 1000.
            const std::vector<uint64_t> allow = {ids[3], ids[10], ids[10], ids[400], ids[699], 5000};
            for (const auto& q : {queries[0], queries[1], v[0], v[7]}) {
                // 257 and 1000 cover a k past any small heap size and a k above the 700 stored
                // vectors.
                for (uint64_t top : {1u, 3u, 10u, 257u, 1000u}) {
                    auto r = k.search(q, top, std::nullopt);
                    ASSERT_TRUE(r);
                    expect_descending(*r);
                    EXPECT_EQ(canonical(*r), reference_scan(k, q, top, std::nullopt)) << top;
                    r = k.search(q, top, allow);
                    ASSERT_TRUE(r);
                    EXPECT_EQ(canonical(*r), reference_scan(k, q, top, allow)) << top;
                }
            }
        }
    }
}

TEST(EngineSearch, HugeKReturnsEveryCandidate) {
    const auto v = random_vectors(300, 8, 17);
    for (IndexType t : {IndexType::BruteForce, IndexType::IvfFlat}) {
        SCOPED_TRACE(index_type_name(t));
        Kivo k = make(make_config(8, t));
        ASSERT_TRUE(k.add(iota_ids(300), v));
        ASSERT_TRUE(k.build());
        // Maximum nprobe and k must not overflow, and must return all 300 vectors in descending
        // order.
        k.set_nprobe(~uint64_t{0});
        const auto r = k.search(v[1], ~uint64_t{0}, std::nullopt);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->size(), 300u);
        expect_descending(*r);
    }
}

TEST(EngineSearch, IdenticalCodesKeepTheEarliest) {
    Kivo k = make(make_config(8, IndexType::BruteForce));
    const auto v = random_vectors(1, 8, 10);
    const std::vector<std::vector<float>> same(3, v[0]);
    ASSERT_TRUE(k.add(std::vector<uint64_t>{30, 20, 10}, same));
    auto r = k.search(v[0], 2, std::nullopt);
    ASSERT_TRUE(r);
    ASSERT_EQ(r->size(), 2u);
    // The first two stored copies, ids 30 and 20, fill k = 2, and id 10 ties without displacing
    // them. Sorting ties by id then gives 20 and 30.
    EXPECT_EQ(canonical(*r)[0].id, 20u);
    EXPECT_EQ(canonical(*r)[1].id, 30u);
}

TEST(EngineSearch, BruteForceAllowlistIsAPreFilter) {
    Kivo k = make(make_config(8, IndexType::BruteForce));
    const auto v = random_vectors(20, 8, 11);
    ASSERT_TRUE(k.add(iota_ids(20), v));
    // A large k with a one-id allowlist returns only that id.
    auto r = k.search(v[0], 1000, std::vector<uint64_t>{7});
    ASSERT_TRUE(r);
    ASSERT_EQ(r->size(), 1u);
    EXPECT_EQ((*r)[0].id, 7u);
    r = k.search(v[0], 5, std::vector<uint64_t>{});
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->empty());
    // The best allowed vectors, however far down the full ranking.
    r = k.search(v[0], 2, std::vector<uint64_t>{19, 18, 0, 1u << 30});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->size(), 2u);
    for (const auto& e : *r) EXPECT_TRUE(e.id == 19 || e.id == 18 || e.id == 0);
    r = k.search(v[0], 10, std::nullopt);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->size(), 10u);
}

TEST(EngineSearch, IvfPostFilterAndProbes) {
    const auto v = random_vectors(200, 16, 12);
    auto cfg = make_config(16, IndexType::IvfFlat);
    cfg.ivf_nlist = 8;
    cfg.ivf_nprobe = 3;
    Kivo i = make(cfg);
    Kivo b = make(make_config(16, IndexType::BruteForce));
    ASSERT_TRUE(i.add(iota_ids(200), v));
    ASSERT_TRUE(b.add(iota_ids(200), v));
    // No lists exist yet, so this nprobe is dropped. The build uses the configured 3.
    i.set_nprobe(50);  // before the first build: lost
    ASSERT_TRUE(i.build());
    EXPECT_EQ(i.ivf()->nprobe, 3u);
    EXPECT_EQ(i.config().ivf_nprobe, 3u);

    const auto q = random_vectors(3, 16, 13);
    // All lists probed: the brute-force answer.
    i.set_nprobe(8);
    for (const auto& query : q) {
        auto ri = i.search(query, 10, std::nullopt);
        auto rb = b.search(query, 10, std::nullopt);
        ASSERT_TRUE(ri && rb);
        EXPECT_EQ(canonical(*ri), canonical(*rb));
    }
    i.set_nprobe(1000);
    EXPECT_EQ(canonical(*i.search(q[0], 10, std::nullopt)), canonical(*b.search(q[0], 10, std::nullopt)));
    // nprobe 0 probes no list and returns nothing. The setters change only the live lists, never
    // config().
    i.set_nprobe(0);
    EXPECT_TRUE(i.search(q[0], 10, std::nullopt)->empty());
    EXPECT_EQ(i.config().ivf_nprobe, 3u);

    // Post-filter: the top k are chosen first, then filtered.
    i.set_nprobe(8);
    const auto top = *i.search(q[0], 5, std::nullopt);
    std::vector<uint64_t> others;
    for (uint64_t id = 0; id < 200; ++id) {
        if (std::none_of(top.begin(), top.end(), [&](const ScoredId& e) { return e.id == id; })) others.push_back(id);
    }
    // IVF picks its top 5 first and then filters, so an allowlist that excludes all five returns
    // nothing. Brute force filters first and still finds 5.
    EXPECT_TRUE(i.search(q[0], 5, others)->empty());
    EXPECT_EQ(b.search(q[0], 5, others)->size(), 5u);
    const std::vector<uint64_t> two = {top[3].id, top[1].id, top[1].id};
    // Survivors keep their rank order, top[1] before top[3], and the duplicate allowlist entry
    // adds no second copy.
    EXPECT_EQ(*i.search(q[0], 5, two), (std::vector<ScoredId>{top[1], top[3]}));
    EXPECT_TRUE(i.search(q[0], 5, std::vector<uint64_t>{})->empty());
}

TEST(EngineSearch, IvfRanksListsStablyAndProbesInOrder) {
    // Lists 0 and 2 share a centroid: with nprobe 1 only the lower index is
    // probed, with nprobe 2 both of them and never list 1.
    Kivo k = make(make_config(4, IndexType::BruteForce, Metric::Dot));
    // Vectors 0 and 2 are identical, so lists 0 and 2 get the same centroid and the query scores
    // them equally.
    const std::vector<std::vector<float>> v = {{1, 0, 0, 0}, {0, 1, 0, 0}, {1, 0, 0, 0}};
    ASSERT_TRUE(k.add(std::vector<uint64_t>{10, 11, 12}, v));
    search::IvfFlat ivf;
    ivf.packed_bytes_per_vec = k.packed_bytes_per_vec();
    ivf.dim = k.padded_dim();
    ivf.metric = Metric::Dot;
    for (std::size_t l = 0; l < 3; ++l) {
        const auto code = k.codes().subspan(l * ivf.packed_bytes_per_vec, ivf.packed_bytes_per_vec);
        // Each list holds one vector and uses that vector's transformed form as its centroid,
        // followed by the list's codes, ids and norms.
        ivf.lists.push_back({k.pipeline().transform_query(v[l]), {code.begin(), code.end()}, {k.ids()[l]},
                             {k.norms()[l]}});
    }
    const auto q = k.pipeline().transform_query(v[0]);
    ivf.nprobe = 1;
    auto r = ivf.search(k.pipeline(), q, 5, std::nullopt);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].id, 10u);
    ivf.nprobe = 2;
    r = ivf.search(k.pipeline(), q, 5, std::nullopt);
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(canonical(r)[0].id, 10u);
    EXPECT_EQ(canonical(r)[1].id, 12u);
    // k = 0 returns empty even when lists are probed.
    EXPECT_TRUE(ivf.search(k.pipeline(), q, 0, std::nullopt).empty());
}

TEST(EngineSearch, TunablesOnlyTouchTheLiveStructure) {
    Kivo h = make(make_config(8, IndexType::Hnsw));
    // The HNSW ef_search setter writes straight through to the graph, even 0. set_nprobe has no
    // lists to reach here.
    h.set_ef_search(0);
    EXPECT_EQ(h.hnsw()->ef_search, 0u);
    h.set_nprobe(9);
    EXPECT_EQ(h.config().hnsw_ef_search, 0u);
    Kivo b = make(make_config(8, IndexType::BruteForce));
    b.set_ef_search(5);
    b.set_nprobe(5);
    // For brute force, both setters have nothing to change, and the config stays equal to a fresh
    // one.
    EXPECT_EQ(b.config(), make_config(8, IndexType::BruteForce));
}

// ---- bad input ------------------------------------------------------------------

TEST(EngineBadInput, NoCrashNoCorruptionForAnyIndexType) {
    for (IndexType t : {IndexType::BruteForce, IndexType::IvfFlat, IndexType::Hnsw}) {
        for (Metric m : {Metric::Cosine, Metric::L2}) {
            for (uint64_t dim : {0u, 1u, 5u}) {
                SCOPED_TRACE(std::string(index_type_name(t)) + " " + std::string(metric_name(m)) + " dim " +
                             std::to_string(dim));
                Kivo k = make(make_config(dim, t, m));
                // With dim 0, each of the 30 vectors is empty, so the overrides below are skipped.
                std::vector<std::vector<float>> vs = random_vectors(30, dim, 14);
                if (dim > 0) {
                    vs[1].assign(dim, kNaN);
                    vs[2].assign(dim, kInf);
                    vs[3].assign(dim, 0.0f);
                    vs[4].assign(dim, -kInf);
                    // Only the first component is NaN, so a mostly normal vector carries one bad
                    // value.
                    vs[5][0] = kNaN;
                    vs[6].assign(dim, std::numeric_limits<float>::max());
                    vs[7].assign(dim, std::numeric_limits<float>::denorm_min());
                }
                std::vector<uint64_t> ids = iota_ids(30);
                // ids[3] is also 3, so id 3 is stored three times.
                ids[8] = ids[9] = 3;  // duplicate ids
                // The largest uint64 value must be stored and returned like any other id.
                ids[10] = ~uint64_t{0};
                ASSERT_TRUE(k.add(ids, vs));
                ASSERT_TRUE(k.build());
                EXPECT_EQ(k.len(), 30u);
                const std::set<uint64_t> stored(ids.begin(), ids.end());

                std::vector<std::vector<float>> queries = {vs[0], vs[1], vs[2], vs[3], std::vector<float>(dim, -kInf)};
                const std::vector<std::optional<std::vector<uint64_t>>> allows = {
                    std::nullopt, std::vector<uint64_t>{}, std::vector<uint64_t>{3, 3, 3},
                    std::vector<uint64_t>{~uint64_t{0}, 0, 1ull << 40}};
                for (uint64_t ef : {0u, 1u, 64u}) {
                    k.set_ef_search(ef);
                    // The same loop values serve as nprobe, so 0 probes no list and 64 covers all
                    // of them.
                    k.set_nprobe(ef);
                    for (const auto& q : queries) {
                        for (uint64_t top : {uint64_t{0}, uint64_t{1}, uint64_t{31}, ~uint64_t{0}}) {
                            for (const auto& a : allows) {
                                std::optional<std::span<const uint64_t>> al;
                                if (a) al = std::span<const uint64_t>(*a);
                                auto r = k.search(q, top, al);
                                ASSERT_TRUE(r) << r.error().message();
                                // No result may exceed the smaller of k and the 30 stored vectors,
                                // or name an id that was never stored.
                                EXPECT_LE(r->size(), std::min<uint64_t>(top, 30));
                                for (const auto& e : *r) {
                                    EXPECT_TRUE(stored.contains(e.id));
                                    if (a) {
                                        EXPECT_NE(std::find(a->begin(), a->end(), e.id), a->end());
                                    }
                                }
                                if (a && a->empty()) {
                                    EXPECT_TRUE(r->empty());
                                }
                                expect_descending(*r);
                            }
                        }
                    }
                }
                // Still intact and still accepting vectors.
                EXPECT_EQ(k.len(), 30u);
                k.set_ef_search(16);
                k.set_nprobe(4);
                ASSERT_TRUE(k.add(std::vector<uint64_t>{99}, std::span(vs).first(1)));
                ASSERT_TRUE(k.build());
                EXPECT_EQ(k.len(), 31u);
                auto r = k.search(vs[0], 31, std::nullopt);
                ASSERT_TRUE(r);
                // Only brute force must return all 31. IVF probes 4 lists and HNSW is approximate,
                // so each may return fewer.
                if (t == IndexType::BruteForce) {
                    EXPECT_EQ(r->size(), 31u);
                }
            }
        }
    }
}

}  // namespace
}  // namespace kivo::engine
