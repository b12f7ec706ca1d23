// HNSW insertion from the codes (the diverse rule): one thread gives the
// same graph run after run; several threads give a graph that searches as
// well, reaches every node, and survives an interrupt consistent.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <random>
#include <set>
#include <vector>

#include "engine/engine.h"
#include "engine_fixture.h"
#include "recall_util.h"

namespace kivo::engine {
namespace {

using testing::IndexSizes;

// Gaussian clusters: the shape of real embeddings, where the diverse rule
// has candidates to drop and nodes can lose their last way in.
std::vector<float> clustered(std::size_t count, std::size_t dim, uint32_t seed) {
    // Each row is one of 24 random centres plus Gaussian noise of spread 0.45, so the rows of a
    // cluster crowd together.
    std::mt19937 rng(seed);
    std::normal_distribution<float> normal(0.0f, 1.0f);
    const std::size_t centres = 24;
    std::vector<float> centre(centres * dim);
    for (float& x : centre) x = normal(rng);
    std::vector<float> out(count * dim);
    for (std::size_t i = 0; i < count; ++i) {
        // rng() % 24 picks each row's cluster, and the seed alone decides it, so one seed gives
        // the same rows in every run.
        const std::size_t c = rng() % centres;
        // Row-major: component d of row i sits at i * dim + d.
        for (std::size_t d = 0; d < dim; ++d) out[i * dim + d] = centre[c * dim + d] + 0.45f * normal(rng);
    }
    return out;
}

std::vector<uint64_t> ids_of(std::size_t count, uint64_t first = 1000) {
    std::vector<uint64_t> ids(count);
    // Consecutive ids from first: ids_of(3) gives 1000, 1001, 1002.
    for (std::size_t i = 0; i < count; ++i) ids[i] = first + i;
    return ids;
}

EngineConfig config(uint64_t dim, Metric metric = Metric::Cosine) {
    IndexSizes sizes;
    // A small m and ef_construction keep link lists short, so list budgets are reached at a few
    // hundred rows.
    sizes.hnsw_m = 8;
    sizes.hnsw_ef_construction = 48;
    return testing::small_config(dim, IndexType::Hnsw, metric, 4, 0, sizes);
}

Kivo make(const EngineConfig& cfg) {
    auto made = Kivo::create(cfg);
    EXPECT_TRUE(made) << made.error().message();
    return std::move(*made);
}

Kivo built(const std::vector<float>& data, uint64_t dim, unsigned threads, Metric metric = Metric::Cosine) {
    Kivo k = make(config(dim, metric));
    IngestOptions options;
    options.threads = threads;
    // The row count is data.size() / dim; the empty braces leave the call without an interrupt
    // check.
    const Status s = k.add_flat(ids_of(data.size() / dim), data, {}, options);
    EXPECT_TRUE(s) << s.error().message();
    return k;
}

std::vector<search::HnswNode> records(const search::Hnsw& g) {
    std::vector<search::HnswNode> out;
    // Records are in node index order, so two graphs compare equal only when each node matches at
    // the same index.
    for (uint32_t i = 0; i < g.size(); ++i) out.push_back(g.record(i));
    return out;
}

// Links in range, within budget, to nodes of a high enough level, no
// self-links or repeats; and every node reached from the entry on layer 0.
void expect_sound(const search::Hnsw& g) {
    ASSERT_TRUE(g.entry_point.has_value());
    ASSERT_LT(*g.entry_point, g.size());
    EXPECT_EQ(g.max_level, g.level(*g.entry_point));
    for (uint32_t i = 0; i < g.size(); ++i) {
        for (uint64_t l = 0; l <= g.level(i); ++l) {
            const auto links = g.links(i, l);
            EXPECT_LE(links.size(), g.layer_budget(l));
            const std::set<uint32_t> distinct(links.begin(), links.end());
            EXPECT_EQ(distinct.size(), links.size()) << "node " << i << " layer " << l;
            for (uint32_t t : links) {
                ASSERT_LT(t, g.size());
                EXPECT_NE(t, i);
                // A link on layer l must point to a node present on layer l, one whose level is at
                // least l.
                EXPECT_GE(g.level(t), l);
            }
        }
    }
    // Depth-first walk over layer-0 links from the entry; a node is marked when pushed, so each is
    // pushed once and reached counts distinct nodes.
    std::vector<uint8_t> seen(g.size(), 0);
    std::vector<uint32_t> stack{*g.entry_point};
    seen[*g.entry_point] = 1;
    std::size_t reached = 1;
    while (!stack.empty()) {
        const uint32_t v = stack.back();
        stack.pop_back();
        for (uint32_t t : g.links(v, 0)) {
            if (!seen[t]) {
                seen[t] = 1;
                ++reached;
                stack.push_back(t);
            }
        }
    }
    EXPECT_EQ(reached, g.size());
}

std::vector<std::vector<float>> rows_of(const std::vector<float>& data, std::size_t dim, std::size_t from,
                                        std::size_t count) {
    std::vector<std::vector<float>> out;
    // Row i spans [i * dim, (i + 1) * dim) of the flat buffer; rows from to from + count - 1 are
    // copied out.
    for (std::size_t i = from; i < from + count; ++i) out.emplace_back(data.begin() + i * dim, data.begin() + (i + 1) * dim);
    return out;
}

TEST(HnswCoded, OneThreadGivesTheSameGraphEveryRun) {
    const std::size_t dim = 24;
    const auto data = clustered(900, dim, 3);
    for (const Metric metric : {Metric::Cosine, Metric::Dot, Metric::L2}) {
        const Kivo a = built(data, dim, 1, metric);
        const Kivo b = built(data, dim, 1, metric);
        // Two one-thread builds of the same rows must agree node for node.
        EXPECT_EQ(records(*a.hnsw()), records(*b.hnsw()));
        // One vector per call, through the rows path, builds that graph too.
        Kivo c = make(config(dim, metric));
        const auto rows = rows_of(data, dim, 0, 900);
        const auto ids = ids_of(900);
        for (std::size_t i = 0; i < rows.size(); ++i) {
            // subspan(i, 1) hands over one id and one row, so each call adds a single vector.
            ASSERT_TRUE(c.add(std::span(ids).subspan(i, 1), std::span(rows).subspan(i, 1)));
        }
        // Single additions reach the reachability check only while the graph
        // is small, so the graphs may differ there; their nodes may not.
        EXPECT_EQ(c.len(), a.len());
        // Whatever the links, the rows path must give every vector the same codes in the same node
        // order as the flat path.
        EXPECT_TRUE(std::ranges::equal(c.hnsw()->codes(), a.hnsw()->codes()));
        expect_sound(*a.hnsw());
        // Under the diverse rule the build works from the codes, so the graph keeps no
        // construction vectors and has_scores is false.
        EXPECT_EQ(a.hnsw()->vector_count(), 0u);
        EXPECT_FALSE(a.hnsw()->has_scores());
    }
}

TEST(HnswCoded, NewNodesTakeAtMostMLinks) {
    const std::size_t dim = 16;
    const auto data = clustered(400, dim, 5);
    const Kivo k = built(data, dim, 1);
    const search::Hnsw& g = *k.hnsw();
    // Layer-0 lists grow past m only through later nodes' reverse links, so
    // the last node's list holds at most m.
    EXPECT_LE(g.links(static_cast<uint32_t>(g.size() - 1), 0).size(), g.m);
    // Reverse links may grow any layer-0 list, but never past 2 * m, which is 16 here.
    for (uint32_t i = 0; i < g.size(); ++i) EXPECT_LE(g.links(i, 0).size(), 2 * g.m);
}

TEST(HnswCoded, SeveralThreadsSearchAsWellAsOne) {
    const std::size_t dim = 32;
    const std::size_t n = 3000;
    // The 100 extra rows come from the same clusters and serve as queries that are not in the
    // index.
    const auto data = clustered(n + 100, dim, 11);
    const std::vector<float> base(data.begin(), data.begin() + n * dim);
    const auto queries = rows_of(data, dim, n, 100);
    // Brute force over the same rows gives the exact top 10 that recall is measured against.
    Kivo exact = make(testing::small_config(dim, IndexType::BruteForce, Metric::Cosine, 4, 0));
    ASSERT_TRUE(exact.add_flat(ids_of(n), base));
    Kivo one = built(base, dim, 1);
    for (const unsigned threads : {2u, 4u}) {
        Kivo many = built(base, dim, threads);
        ASSERT_EQ(many.len(), n);
        expect_sound(*many.hnsw());
        for (const uint64_t ef : {10u, 24u, 64u}) {
            one.set_ef_search(ef);
            many.set_ef_search(ef);
            const double r1 = testing::recall_against(one, exact, queries, 10);
            const double rn = testing::recall_against(many, exact, queries, 10);
            // Threads may change the graph, but recall@10 may fall at most 0.02 below the
            // one-thread graph at each ef.
            EXPECT_GE(rn, r1 - 0.02) << threads << " threads, ef " << ef;
            // The one-thread graph itself must reach 0.85 at every ef, even 10.
            EXPECT_GE(r1, 0.85) << "ef " << ef;
        }
    }
}

// Answers true from its n-th poll on.
struct StopAfter {
    std::atomic<int> left;
    // fetch_sub returns the value before the decrement: with left = 6, polls one to six see 6 down
    // to 1 and answer false, the seventh sees 0 and answers true, as does every later poll. The
    // atomic lets several worker threads poll at once.
    static bool poll(void* self) { return static_cast<StopAfter*>(self)->left.fetch_sub(1) <= 0; }
};

TEST(HnswCoded, InterruptLeavesEveryStoredVectorSearchable) {
    const std::size_t dim = 16;
    const std::size_t n = 1500;
    const auto data = clustered(n, dim, 17);
    for (const unsigned threads : {1u, 2u, 3u}) {
        Kivo k = make(config(dim));
        // 200 vectors go in uninterrupted first, so the interrupted call adds to a graph that
        // already has an entry point.
        ASSERT_TRUE(k.add_flat(ids_of(200), std::span(data).first(200 * dim)));
        SCOPED_TRACE(::testing::Message() << threads << " threads");
        // One thread asks before each vector; more ask every few milliseconds.
        StopAfter stop{threads == 1 ? 300 : 6};
        IngestOptions options;
        options.threads = threads;
        // Ids from 100000 cannot clash with the first call's 1000 to 1199.
        const std::vector<uint64_t> ids = ids_of(n, 100000);
        const Status s = k.add_flat(ids, data, InterruptCheck{&StopAfter::poll, &stop}, options);
        ASSERT_FALSE(s);
        EXPECT_EQ(s.error().kind(), ErrorKind::Interrupted);
        // The stop must land part way: some of the second call's vectors stored, not all.
        ASSERT_GT(k.len(), 200u);
        ASSERT_LT(k.len(), 200u + n);
        expect_sound(*k.hnsw());
        // Every stored vector is found by its own vector.
        k.set_ef_search(64);
        std::size_t found = 0;
        for (uint32_t node = 0; node < k.len(); ++node) {
            // Nodes 0 to 199 hold rows 0 to 199; node 200 + r holds row r of the second call,
            // since both calls start at row 0 of data.
            const std::size_t row = node < 200 ? node : node - 200;
            const std::vector<float> q(data.begin() + row * dim, data.begin() + (row + 1) * dim);
            const auto r = k.search(q, 5, std::nullopt);
            ASSERT_TRUE(r);
            for (const auto& e : *r) found += e.id == k.hnsw()->id(node) ? 1 : 0;
        }
        // Integer arithmetic: with 800 nodes, at least 760 must find themselves.
        EXPECT_GE(found, k.len() * 95 / 100) << threads << " threads";
        // The call can go on where it stopped.
        const std::size_t have = k.len() - 200;
        // The second call stored its first have ids and rows, so the resumed call starts at that
        // offset in both spans.
        ASSERT_TRUE(k.add_flat(std::span(ids).subspan(have), std::span(data).subspan(have * dim), {}, options));
        EXPECT_EQ(k.len(), 200u + n);
        expect_sound(*k.hnsw());
    }
}

TEST(HnswCoded, ProgressCountsGrowToTheTotal) {
    const std::size_t dim = 8;
    const auto data = clustered(1100, dim, 19);
    struct Seen {
        // Every progress callback as a (done, total) pair, in call order.
        std::vector<std::pair<uint64_t, uint64_t>> calls;
        static void report(void* self, uint64_t done, uint64_t total) {
            static_cast<Seen*>(self)->calls.emplace_back(done, total);
        }
    };
    const EngineConfig configs[] = {config(dim), testing::small_config(dim, IndexType::BruteForce, Metric::Cosine, 4, 0)};
    for (const EngineConfig& cfg : configs) {
        for (const unsigned threads : {1u, 2u}) {
            Kivo k = make(cfg);
            Seen seen;
            IngestOptions options;
            options.threads = threads;
            options.progress = ProgressReport{&Seen::report, &seen};
            ASSERT_TRUE(k.add_flat(ids_of(1100), data, {}, options));
            // At least two reports, so one final report alone does not pass.
            ASSERT_GE(seen.calls.size(), 2u);
            for (std::size_t i = 0; i < seen.calls.size(); ++i) {
                EXPECT_EQ(seen.calls[i].second, 1100u);
                // done strictly grows: no report repeats or goes back.
                if (i > 0) EXPECT_GT(seen.calls[i].first, seen.calls[i - 1].first);
            }
            EXPECT_EQ(seen.calls.back().first, 1100u);
        }
    }
}

TEST(HnswCoded, ReachabilityRepairLinksAStrandedNode) {
    const std::size_t dim = 16;
    const auto data = clustered(300, dim, 23);
    Kivo k = built(data, dim, 1);
    // const_cast lets the test edit the live graph in place.
    search::Hnsw& g = const_cast<search::Hnsw&>(*k.hnsw());
    // Cut every way into one node.
    const uint32_t victim = *g.entry_point == 5 ? 6 : 5;
    // Every layer-0 link into the victim is dropped, while its own outgoing links stay; the victim
    // is never the entry, since the walk starts there.
    for (uint32_t v = 0; v < g.size(); ++v) {
        std::vector<uint32_t> kept;
        for (uint32_t t : g.links(v, 0)) {
            if (t != victim) kept.push_back(t);
        }
        g.set_links(v, 0, kept);
    }
    // The repair finds exactly one unreached node and links it, after which the graph passes every
    // check again.
    EXPECT_EQ(g.connect_unreached(k.pipeline()), 1u);
    expect_sound(g);
    // A second pass finds nothing left to link.
    EXPECT_EQ(g.connect_unreached(k.pipeline()), 0u);
}

}  // namespace
}  // namespace kivo::engine
