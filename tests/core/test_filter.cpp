// Allowlist: bitset or set choice, membership, and the post-filter of the
// IVF and HNSW queries.
#include <gtest/gtest.h>

#include <numeric>

#include "persist_test_util.h"
#include "search/filter.h"

namespace kivo::search {
namespace {

// The cases pin the choice: a bitset only when max id / 64 is below 32 times the id count, and it
// then holds max / 64 + 1 words. For {2048, 5}, 32 < 64 gives 33 words, while {2048} alone has 32,
// which is not below 32. An empty list is a set.
TEST(Allowlist, RepresentationChoice) {
    struct Case {
        const char* name;
        std::vector<uint64_t> ids;
        bool bitset;
        std::size_t words;  // for a bitset
    };
    std::vector<uint64_t> dense(32768);
    std::iota(dense.begin(), dense.end(), 0);
    dense.back() = 0x3FFFFFF;  // max/64 = 1048575 < 32 * 32768
    std::vector<uint64_t> dense_short(dense.begin(), dense.end() - 1);
    dense_short.push_back(0x3FFFFFF);  // 32767 ids: 1048575 is not below 32 * 32767
    // Erasing id 0 leaves 32767 ids with the same maximum, so the limit drops to 32 * 32767 =
    // 1048544 and a set is chosen.
    dense_short.erase(dense_short.begin());
    const Case cases[] = {
        {"empty is an empty set", {}, false, 0},
        {"id 0: one word", {0}, true, 1},
        {"2047: 32 words, 31 < 32", {2047}, true, 32},
        {"2048: 32 is not below 32", {2048}, false, 0},
        {"two ids double the limit", {2048, 5}, true, 33},
        {"2^26 - 1 with enough ids", dense, true, 1048576},
        {"2^26 - 1 with one id too few", dense_short, false, 0},
        {"2^26 forces a set", {1, 2, 3, 67108864}, false, 0},
        {"huge id", {~uint64_t{0}}, false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Allowlist a = Allowlist::create(c.ids);
        ASSERT_EQ(a.is_bitset(), c.bitset);
        if (c.bitset) {
            EXPECT_EQ(std::get<Allowlist::Bitset>(a.repr()).words.size(), c.words);
        }
        // Every listed id must be found whichever representation was picked.
        for (uint64_t id : c.ids) EXPECT_TRUE(a.contains(id)) << id;
    }
}

TEST(Allowlist, Membership) {
    // The first list (duplicate 7, max 130: 2 < 128) gives a bitset and the second (2^40) a set,
    // so both lookup paths see the same probes.
    for (const std::vector<uint64_t>& ids :
         {std::vector<uint64_t>{7, 7, 3, 130}, std::vector<uint64_t>{7, 3, 130, 1ull << 40}}) {
        const Allowlist a = Allowlist::create(ids);
        // Probes sit next to members, on word boundaries (64, 191, 192) and far past the highest
        // member (2^30, ~0), and all must read as absent.
        for (uint64_t id : {0ull, 1ull, 2ull, 4ull, 6ull, 8ull, 64ull, 129ull, 131ull, 191ull, 192ull, 1ull << 30,
                            ~0ull}) {
            EXPECT_FALSE(a.contains(id)) << id;
        }
        for (uint64_t id : ids) EXPECT_TRUE(a.contains(id));
    }
    const Allowlist empty = Allowlist::create({});
    EXPECT_FALSE(empty.contains(0));
    EXPECT_FALSE(empty.contains(~0ull));
}

// A large set (a removal of many ids) asks to stop while it is filled: once
// per kPollIds ids, and the set built without an interrupt is the same set.
TEST(Allowlist, FillingALargeSetAsksToStop) {
    // Ids 977 apart above 2^40 force the set path; 3 * kPollIds + 5 of them give four polls, as
    // late.polls shows.
    std::vector<uint64_t> ids(3 * Allowlist::kPollIds + 5);
    for (std::size_t i = 0; i < ids.size(); ++i) ids[i] = (uint64_t{1} << 40) + 977 * i;
    // A check that fires at poll 0, 1 or 3 must end the fill with Interrupted and no allowlist;
    // one set for 4 never fires.
    for (uint64_t fire_at : {0u, 1u, 3u}) {
        kivo::testing::PollAfter poll{fire_at};
        const auto made = Allowlist::create(ids, poll.check());
        ASSERT_FALSE(made.has_value()) << fire_at;
        EXPECT_EQ(made.error().kind(), ErrorKind::Interrupted);
    }
    kivo::testing::PollAfter late{4};
    const auto made = Allowlist::create(ids, late.check());
    ASSERT_TRUE(made.has_value());
    EXPECT_EQ(late.polls, 4u);
    EXPECT_FALSE(made->is_bitset());
    for (uint64_t id : ids) ASSERT_TRUE(made->contains(id));
    EXPECT_FALSE(made->contains(ids[0] + 1));
}

TEST(KeepListed, KeepsListedEntriesInOrder) {
    const std::vector<ScoredId> entries = {{5, 3.0f}, {2, 2.0f}, {9, 1.0f}, {2, 0.5f}, {4, 0.0f}};
    // Output follows the entries' order and keeps both entries with id 2; the allowlist's own
    // order and its repeated 2 change nothing.
    EXPECT_EQ(keep_listed(entries, std::vector<uint64_t>{2, 4, 2}),
              (std::vector<ScoredId>{{2, 2.0f}, {2, 0.5f}, {4, 0.0f}}));
    EXPECT_TRUE(keep_listed(entries, std::vector<uint64_t>{}).empty());
    EXPECT_TRUE(keep_listed(entries, std::vector<uint64_t>{100}).empty());
    // A long allowlist takes the set path; the answer is the same.
    std::vector<uint64_t> many(10000);
    std::iota(many.begin(), many.end(), 1000);
    many.push_back(9);
    // The matching ids come last in the list, yet 5 still precedes 9 because the entries set the
    // order.
    many.push_back(5);
    EXPECT_EQ(keep_listed(entries, many), (std::vector<ScoredId>{{5, 3.0f}, {9, 1.0f}}));
}

}  // namespace
}  // namespace kivo::search
