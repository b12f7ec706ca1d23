// Removal and replacement of stored vectors: remove and upsert for the
// brute-force and IVF-Flat indexes, their counts with repeated ids, the
// order of what remains, the memory given back, refused input and files
// written afterwards.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <ranges>
#include <set>

#include "engine/engine.h"
#include "engine_fixture.h"
#include "persist_test_util.h"

namespace kivo::engine {
namespace {

using search::ScoredId;
using testing::make;

// One parameter set of RemoveByMode: name becomes the test-name suffix, and metric, bits and mixed
// are turned into config fields by make_config.
struct Mode {
    const char* name;
    Metric metric;
    uint8_t bits;
    bool mixed;
};

// Each metric appears twice, covering the plain 4-bit, plain 2-bit and mixed layouts make_config
// can produce, so removal is checked against every storage layout.
constexpr Mode kModes[] = {
    {"cosine4", Metric::Cosine, 4, false}, {"dot2", Metric::Dot, 2, false},
    {"l2mixed", Metric::L2, 4, true},      {"cosine2", Metric::Cosine, 2, false},
    {"dot_mixed", Metric::Dot, 2, true},   {"l2_4", Metric::L2, 4, false},
};

// Every vector and query from random_vectors has exactly kDim floats, so they all match the
// configured dimension.
constexpr uint64_t kDim = 24;  // padded to 32

// One config serves all three index types; the IVF and HNSW fields are set even when the type is
// BruteForce.
EngineConfig make_config(IndexType type, const Mode& mode) {
    EngineConfig c;
    c.dim = kDim;
    c.bit_width = mode.bits;
    c.metric = mode.metric;
    c.index_type = type;
    const uint64_t padded = *vocab::padded_dim_for(kDim);
    // mixed gives half the padded dimension (32 / 2 = 16), plain 4-bit gives all 32, and plain
    // 2-bit gives 0.
    c.n4_dims = mode.mixed ? padded / 2 : (mode.bits == 4 ? padded : 0);
    c.ivf_nlist = 6;
    c.ivf_nprobe = 3;
    c.hnsw_m = 6;
    c.hnsw_ef_construction = 40;
    c.hnsw_ef_search = 0;
    return c;
}

// A fixed seed makes every call with the same n and seed return identical vectors, so separate
// indexes built from one call compare equal; stored vectors and queries use different seeds.
std::vector<std::vector<float>> random_vectors(std::size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> g;
    std::vector<std::vector<float>> out(n, std::vector<float>(kDim));
    for (auto& v : out) for (float& x : v) x = g(rng);
    return out;
}

// Ids 0..n-1 with every fifth position repeating the id before it, so some
// ids are stored twice.
std::vector<uint64_t> ids_with_repeats(std::size_t n) {
    // For n = 60, positions 0..3 hold 1000..1003, position 4 repeats 1003 and position 5 holds
    // 1005, so id 1004 never occurs and 12 of the 48 distinct ids are stored twice.
    std::vector<uint64_t> ids(n);
    for (std::size_t i = 0; i < n; ++i) ids[i] = (i % 5 == 4) ? ids[i - 1] : 1000 + i;
    return ids;
}

// Parallel ids and vectors that survive a removal, in their original order.
struct Kept {
    std::vector<uint64_t> ids;
    std::vector<std::vector<float>> vectors;
};

// Drops every position whose id is gone, so all copies of a repeated id go together and the
// survivors keep the relative order in which add() stored them.
Kept without(const std::vector<uint64_t>& ids, const std::vector<std::vector<float>>& vectors,
             const std::set<uint64_t>& gone) {
    Kept k;
    for (std::size_t i = 0; i < ids.size(); ++i) {
        if (gone.count(ids[i])) continue;
        k.ids.push_back(ids[i]);
        k.vectors.push_back(vectors[i]);
    }
    return k;
}

// Counts stored positions, not distinct ids: with ids_with_repeats, gone = {1003} gives 2, and ids
// never stored add nothing. This is the count remove() is expected to report.
uint64_t stored_with(const std::vector<uint64_t>& ids, const std::set<uint64_t>& gone) {
    return static_cast<uint64_t>(std::count_if(ids.begin(), ids.end(), [&](uint64_t id) { return gone.count(id) > 0; }));
}

// k runs over 1, 7 and 1000, and 1000 is more than any index here holds, so it covers the whole
// ranking. Each k runs unfiltered and with the allowlist; both indexes must fail together or
// return identical id and score lists.
void expect_same_answers(const Kivo& a, const Kivo& b, const std::vector<std::vector<float>>& queries,
                         std::span<const uint64_t> allow) {
    for (const auto& q : queries) {
        for (uint64_t k : {uint64_t{1}, uint64_t{7}, uint64_t{1000}}) {
            for (bool filtered : {false, true}) {
                std::optional<std::span<const uint64_t>> al;
                if (filtered) al = allow;
                const auto ra = a.search(q, k, al);
                const auto rb = b.search(q, k, al);
                ASSERT_EQ(ra.has_value(), rb.has_value());
                if (ra) {
                    EXPECT_EQ(*ra, *rb);
                }
            }
        }
    }
}

// Asking for 1000 results returns every stored match, so no removed id can hide beyond the cut; a
// failed search fails the test instead of passing silently.
void expect_none_of(const Kivo& index, const std::vector<std::vector<float>>& queries,
                    const std::set<uint64_t>& gone, std::span<const uint64_t> allow) {
    for (const auto& q : queries) {
        for (bool filtered : {false, true}) {
            std::optional<std::span<const uint64_t>> al;
            if (filtered) al = allow;
            const auto r = index.search(q, 1000, al);
            ASSERT_TRUE(r) << r.error().message();
            for (const ScoredId& e : *r) EXPECT_EQ(gone.count(e.id), 0u) << e.id;
        }
    }
}

// Runs each TEST_P below once for each entry of kModes.
class RemoveByMode : public ::testing::TestWithParam<Mode> {};

// After removals a brute-force index is exactly the index of the remaining
// vectors added in their order: same store bytes, same answers, same file.
TEST_P(RemoveByMode, BruteForceEqualsIndexOfTheRemainingVectors) {
    const Mode mode = GetParam();
    const auto cfg = make_config(IndexType::BruteForce, mode);
    const auto vectors = random_vectors(60, 7);
    const auto ids = ids_with_repeats(60);
    const auto queries = random_vectors(6, 8);
    Kivo index = make(cfg);
    ASSERT_TRUE(index.add(ids, vectors));

    // Two batches: repeated ids, ids never stored, a repeat within the list.
    const std::vector<std::vector<uint64_t>> batches = {{ids[3], ids[4], 5, ids[10], ids[10]},
                                                        {ids[0], ids[59], 999999, ids[33]}};
    // gone collects every id removed so far, including ids never stored (5, 999999); those are
    // harmless to without().
    std::set<uint64_t> gone;
    for (const auto& batch : batches) {
        std::set<uint64_t> now(batch.begin(), batch.end());
        // An id removed by an earlier batch is no longer stored, so it must count zero the second
        // time.
        for (uint64_t id : gone) now.erase(id);
        // Batch one: 1003 is stored twice (2), 5 is absent, and 1010 is listed twice but stored
        // once (1), giving 3. Batch two: 1000 (1), 1058 at positions 58 and 59 (2), 999999 absent,
        // and 1033 at 33 and 34 (2), giving 5.
        const uint64_t expected = stored_with(ids, now);
        const auto removed = index.remove(batch);
        ASSERT_TRUE(removed);
        EXPECT_EQ(*removed, expected);
        gone.insert(now.begin(), now.end());
    }
    const Kept kept = without(ids, vectors, gone);
    // 60 - 3 - 5 = 52 rows remain.
    ASSERT_EQ(index.len(), kept.ids.size());
    // Comparing raw ids, codes and norms means remove() must compact the store in order rather
    // than leave gaps or reorder rows.
    Kivo fresh = make(cfg);
    ASSERT_TRUE(fresh.add(kept.ids, kept.vectors));
    EXPECT_TRUE(std::ranges::equal(index.ids(), fresh.ids()));
    EXPECT_TRUE(std::ranges::equal(index.codes(), fresh.codes()));
    EXPECT_TRUE(std::ranges::equal(index.norms(), fresh.norms()));
    // Mixes kept ids (1001, 1020, 1021), a removed one (ids[3] = 1003) and one never stored (77).
    const std::vector<uint64_t> allow = {ids[1], ids[3], ids[20], ids[21], 77};
    expect_same_answers(index, fresh, queries, allow);
    expect_none_of(index, queries, gone, allow);

    testing::ScratchDir dir;
    ASSERT_TRUE(index.save(dir.file("a.kivo")));
    ASSERT_TRUE(fresh.save(dir.file("b.kivo")));
    // Equal bytes show the file keeps no trace of the removals.
    EXPECT_EQ(testing::read_file(dir.file("a.kivo")), testing::read_file(dir.file("b.kivo")));
    auto loaded = Kivo::load(dir.file("a.kivo"));
    ASSERT_TRUE(loaded);
    expect_same_answers(*loaded, fresh, queries, allow);
}

// IVF-Flat after removals equals the index whose lists and pending vectors
// simply lack the removed ones; centroids stay, and a later build places the
// remaining pending vectors as it would have.
TEST_P(RemoveByMode, IvfFlatListsLoseExactlyTheRemovedVectors) {
    const Mode mode = GetParam();
    const auto cfg = make_config(IndexType::IvfFlat, mode);
    const auto vectors = random_vectors(80, 11);
    const auto ids = ids_with_repeats(80);
    const auto queries = random_vectors(6, 12);
    // The first 60 rows are built into lists; the last 20 are added after build() and stay
    // pending.
    const std::vector<uint64_t> built_ids(ids.begin(), ids.begin() + 60);
    const std::vector<std::vector<float>> built_vecs(vectors.begin(), vectors.begin() + 60);
    const std::vector<uint64_t> pending_ids(ids.begin() + 60, ids.end());
    const std::vector<std::vector<float>> pending_vecs(vectors.begin() + 60, vectors.end());

    Kivo index = make(cfg);
    ASSERT_TRUE(index.add(built_ids, built_vecs));
    ASSERT_TRUE(index.build());
    ASSERT_TRUE(index.add(pending_ids, pending_vecs));
    // The equality check further down shows that pending vectors sit outside the lists, so this
    // copy still describes the lists after the later add().
    const search::IvfFlat before = *index.ivf();

    // Built vectors (one repeated), pending ones, and an id in both.
    const std::set<uint64_t> gone = {ids[2], ids[3], ids[4], ids[17], ids[61], ids[62], 123456};
    // The stored positions of gone are 2, 3, 4 (1003 twice), 17, 61 and 62, so remove reports 6;
    // 123456 adds nothing.
    const auto removed = index.remove(std::vector<uint64_t>(gone.begin(), gone.end()));
    ASSERT_TRUE(removed);
    EXPECT_EQ(*removed, stored_with(ids, gone));
    // len() counts only rows in the lists: 60 minus the 4 built positions removed gives 56.
    EXPECT_EQ(index.len(), 60 - stored_with(built_ids, gone));

    search::IvfFlat expected = before;
    for (search::IvfList& list : expected.lists) {
        search::IvfList kept{list.centroid, {}, {}, {}};
        // Codes are fixed rows of packed_bytes_per_vec bytes, so row j spans bytes [j*pbv,
        // (j+1)*pbv). Ids, norms and code rows are filtered in step, and the centroid is kept even
        // if a list empties.
        const std::size_t pbv = index.packed_bytes_per_vec();
        for (std::size_t j = 0; j < list.ids.size(); ++j) {
            if (gone.count(list.ids[j])) continue;
            kept.ids.push_back(list.ids[j]);
            kept.norms.push_back(list.norms[j]);
            kept.codes.insert(kept.codes.end(), list.codes.begin() + j * pbv, list.codes.begin() + (j + 1) * pbv);
        }
        list = std::move(kept);
    }
    EXPECT_EQ(*index.ivf(), expected);
    const Kept pending = without(pending_ids, pending_vecs, gone);
    // ids() here lists only the pending vectors: 18 after 1061 and 1062 go, in the order they were
    // added.
    EXPECT_TRUE(std::ranges::equal(index.ids(), pending.ids));
    EXPECT_EQ(index.training_vectors().size(), pending.ids.size());
    // The allowlist of the first 30 ids includes removed ones, so filtering by removed ids must
    // not bring them back.
    expect_none_of(index, queries, gone, std::vector<uint64_t>(ids.begin(), ids.begin() + 30));

    // The saved file carries the remaining pending vectors only, in the lists
    // the next build gives them.
    testing::ScratchDir dir;
    ASSERT_TRUE(index.save(dir.file("a.kivo")));
    auto loaded = Kivo::load(dir.file("a.kivo"));
    ASSERT_TRUE(loaded);
    // A load places the pending vectors in lists, so its len() is 56 + 18 = 74.
    EXPECT_EQ(loaded->len(), 60 - stored_with(built_ids, gone) + pending.ids.size());
    // Building the original now must produce the same lists the load produced.
    ASSERT_TRUE(index.build());
    EXPECT_EQ(*index.ivf(), *loaded->ivf());
    expect_none_of(*loaded, queries, gone, std::vector<uint64_t>(ids.begin(), ids.end()));

    // The same as an index that never saw the removed pending vectors.
    Kivo other = make(cfg);
    // Here remove() runs before the pending vectors exist, so it removes only built rows, and only
    // the surviving pending vectors are added afterwards.
    ASSERT_TRUE(other.add(built_ids, built_vecs));
    ASSERT_TRUE(other.build());
    ASSERT_TRUE(other.remove(std::vector<uint64_t>(gone.begin(), gone.end())));
    ASSERT_TRUE(other.add(pending.ids, pending.vectors));
    ASSERT_TRUE(other.build());
    EXPECT_EQ(*index.ivf(), *other.ivf());
}

INSTANTIATE_TEST_SUITE_P(Modes, RemoveByMode, ::testing::ValuesIn(kModes),
                         [](const auto& info) { return std::string(info.param.name); });

// For all three types, removing from an empty index or removing an empty list succeeds and reports
// 0.
TEST(Remove, EmptyIndexAndEmptyListRemoveNothing) {
    for (IndexType type : {IndexType::BruteForce, IndexType::IvfFlat, IndexType::Hnsw}) {
        Kivo index = make(make_config(type, kModes[0]));
        auto none = index.remove(std::vector<uint64_t>{1, 2});
        ASSERT_TRUE(none);
        EXPECT_EQ(*none, 0u);
        ASSERT_TRUE(index.add(std::vector<uint64_t>{1}, random_vectors(1, 3)));
        auto empty = index.remove(std::span<const uint64_t>{});
        ASSERT_TRUE(empty);
        EXPECT_EQ(*empty, 0u);
    }
}

// The 500 ids are distinct, so removing 400 of them leaves exactly one fifth of the code bytes:
// 500 rows become 100.
TEST(Remove, BruteForceGivesMemoryBack) {
    Kivo index = make(make_config(IndexType::BruteForce, kModes[0]));
    std::vector<uint64_t> ids(500);
    for (std::size_t i = 0; i < ids.size(); ++i) ids[i] = i;
    ASSERT_TRUE(index.add(ids, random_vectors(500, 4)));
    const std::size_t bytes_before = index.codes().size();
    ASSERT_TRUE(index.remove(std::vector<uint64_t>(ids.begin(), ids.begin() + 400)));
    EXPECT_EQ(index.codes().size(), bytes_before / 5);
    // Removing everything leaves an empty index that searches as one.
    ASSERT_TRUE(index.remove(ids));
    EXPECT_EQ(index.len(), 0u);
    auto r = index.search(random_vectors(1, 5)[0], 3, std::nullopt);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::EmptyIndex);
}

// A built IVF-Flat index emptied by remove() and added to again has vectors,
// all waiting for build(): a search says so rather than "index is empty".
TEST(Remove, EmptiedIvfWithNewVectorsAsksForBuild) {
    // Eight vectors, all removed after build(), leave lists with no rows.
    Kivo index = make(make_config(IndexType::IvfFlat, kModes[0]));
    const std::vector<uint64_t> ids = {1, 2, 3, 4, 5, 6, 7, 8};
    const auto vectors = random_vectors(8, 51);
    ASSERT_TRUE(index.add(ids, vectors));
    ASSERT_TRUE(index.build());
    ASSERT_EQ(*index.remove(ids), 8u);
    // Two queries of kDim floats each, for search_batch.
    const std::vector<float> queries(2 * kDim, 0.25f);
    const auto empty = index.search(vectors[0], 3, std::nullopt);
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().message(), "index is empty");
    ASSERT_TRUE(index.add(std::vector<uint64_t>{9, 10}, random_vectors(2, 52)));
    const auto pending = index.search(vectors[0], 3, std::nullopt);
    ASSERT_FALSE(pending);
    EXPECT_EQ(pending.error().message(), "call build() before search() for IvfFlat indexes");
    const auto batch = index.search_batch(queries, 2, 3, std::nullopt, 1);
    ASSERT_FALSE(batch);
    EXPECT_EQ(batch.error().kind(), ErrorKind::NotBuilt);
    ASSERT_TRUE(index.build());
    const auto found = index.search(vectors[0], 3, std::nullopt);
    ASSERT_TRUE(found);
    // k is 3, but only ids 9 and 10 are stored.
    EXPECT_EQ(found->size(), 2u);
}

// Id 2 sits at positions 1, 3 and 7. Upserting {2, 42} removes all three and adds two rows: 12 - 3
// + 2 = 11. k = 20 exceeds the count, so id 2 appearing once in the full ranking shows no old copy
// survived.
TEST(Upsert, ReplacesEveryStoredCopyByOneVector) {
    for (IndexType type : {IndexType::BruteForce, IndexType::IvfFlat}) {
        const auto cfg = make_config(type, kModes[0]);
        const auto vectors = random_vectors(12, 21);
        const std::vector<uint64_t> ids = {1, 2, 3, 2, 4, 5, 6, 2, 7, 8, 9, 10};
        Kivo index = make(cfg);
        ASSERT_TRUE(index.add(ids, vectors));
        const auto fresh_vec = random_vectors(2, 22);
        ASSERT_TRUE(index.upsert(std::vector<uint64_t>{2, 42}, fresh_vec));
        ASSERT_TRUE(index.build());
        EXPECT_EQ(index.len(), 11u);
        // The new vector of id 2 is its own best match, and id 2 is there once.
        const auto r = index.search(fresh_vec[0], 20, std::nullopt);
        ASSERT_TRUE(r);
        EXPECT_EQ((*r)[0].id, 2u);
        EXPECT_EQ(std::ranges::count(*r | std::views::transform(&ScoredId::id), 2u), 1);
    }
}

// An id listed twice in one upsert is stored once, with its last vector,
// by both upserts and every index type: the same index as an upsert of the
// last occurrences alone.
TEST(Upsert, AnIdListedTwiceKeepsItsLastVector) {
    // In repeated, 2 last occurs at position 3, 8 at 2 and 7 at 4, which gives last_ids {8, 2, 7}
    // with fresh[2..4] in that order. Six rows plus the new ids 7 and 8, with 2 replaced, make 8.
    const auto vectors = random_vectors(6, 41);
    const std::vector<uint64_t> ids = {1, 2, 3, 4, 5, 6};
    const auto fresh = random_vectors(5, 42);
    const std::vector<uint64_t> repeated = {7, 2, 8, 2, 7};
    const std::vector<uint64_t> last_ids = {8, 2, 7};
    const std::vector<std::vector<float>> last_vectors = {fresh[2], fresh[3], fresh[4]};
    for (IndexType type : {IndexType::BruteForce, IndexType::IvfFlat, IndexType::Hnsw}) {
        SCOPED_TRACE(static_cast<int>(type));
        const auto cfg = make_config(type, kModes[0]);
        Kivo expected = make(cfg);
        ASSERT_TRUE(expected.add(ids, vectors));
        ASSERT_TRUE(expected.build());
        // Copies are taken before any upsert, so all three start from the same built index.
        Kivo by_rows = expected;
        Kivo by_flat = expected;
        ASSERT_TRUE(expected.upsert(last_ids, last_vectors));
        ASSERT_TRUE(by_rows.upsert(repeated, fresh));
        std::vector<float> flat;
        for (const auto& v : fresh) flat.insert(flat.end(), v.begin(), v.end());
        // upsert_flat gets the same five vectors laid end to end, kDim floats each.
        ASSERT_TRUE(by_flat.upsert_flat(repeated, flat));
        for (Kivo* index : {&expected, &by_rows, &by_flat}) ASSERT_TRUE(index->build());
        EXPECT_EQ(by_rows.len(), 8u);
        for (const Kivo* index : {&by_rows, &by_flat}) {
            EXPECT_EQ(index->len(), expected.len());
            for (const auto& q : fresh) {
                // k = 8 equals the row count, so the whole ranking is compared.
                const auto got = index->search(q, 8, std::nullopt);
                const auto want = expected.search(q, 8, std::nullopt);
                ASSERT_TRUE(got && want);
                EXPECT_EQ(*got, *want);
            }
        }
        // Id 2 is there once, and its best match is its last vector.
        const auto r = by_rows.search(fresh[3], 8, std::nullopt);
        ASSERT_TRUE(r);
        EXPECT_EQ((*r)[0].id, 2u);
        EXPECT_EQ(std::ranges::count(*r | std::views::transform(&ScoredId::id), 2u), 1);
    }
}

// Each refused upsert must leave ids and code bytes exactly as they were after add(); codes is a
// copy, so later checks are not made against the live store.
TEST(Upsert, RefusedInputLeavesTheIndexUnchanged) {
    Kivo index = make(make_config(IndexType::BruteForce, kModes[0]));
    const std::vector<uint64_t> ids = {1, 2, 3};
    ASSERT_TRUE(index.add(ids, random_vectors(3, 31)));
    const std::vector<uint8_t> codes(index.codes().begin(), index.codes().end());
    auto good_and_bad = random_vectors(2, 32);
    // Only the second vector is too long, so a refusal made after storing the first would show in
    // the codes.
    good_and_bad[1].push_back(1.0f);
    struct Case {
        std::vector<uint64_t> ids;
        std::vector<std::vector<float>> vectors;
        ErrorKind kind;
    } cases[] = {
        {{1, 2}, good_and_bad, ErrorKind::DimensionMismatch},
        {{1, 2, 3}, random_vectors(2, 33), ErrorKind::IdCountMismatch},
    };
    for (const Case& c : cases) {
        const auto r = index.upsert(c.ids, c.vectors);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind(), c.kind);
        EXPECT_TRUE(std::ranges::equal(index.ids(), ids));
        EXPECT_TRUE(std::ranges::equal(index.codes(), codes));
    }
    // 49 floats for two ids is not a whole number of 24-float rows; the expected message counts 49
    // / 24 rounded down, which is 2 vectors.
    const std::vector<float> flat(2 * kDim + 1, 0.5f);
    const auto r = index.upsert_flat(std::vector<uint64_t>{1, 2}, flat);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "id/vector count mismatch: 2 ids vs 2 vectors");
    EXPECT_TRUE(std::ranges::equal(index.codes(), codes));
}

}  // namespace
}  // namespace kivo::engine
