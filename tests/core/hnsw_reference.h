// Plain restatements of the HNSW layer search and insertion for the tests:
// linear-scan heap, ordered set for visited nodes, a full stable sort at every
// overflow of the result list, and one scalar loop per construction score.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <set>
#include <span>
#include <vector>

#include "search/hnsw/hnsw.h"

namespace kivo::search::reference {

// The graph as plain records, node order.
inline std::vector<HnswNode> records(const Hnsw& g) {
    // The graph is copied node by node through record(i), in node order, so it can be compared
    // with a Graph built by the reference insert.
    std::vector<HnswNode> out;
    for (uint32_t i = 0; i < g.size(); ++i) out.push_back(g.record(i));
    return out;
}

// A graph held as plain records, built by the restated insertion below.
struct Graph {
    // nodes and vectors are parallel: insert pushes both, so vectors[v] belongs to nodes[v].
    std::vector<HnswNode> nodes;
    std::vector<std::vector<float>> vectors;
    // The entry point is empty until the first insert, which takes it without linking.
    std::optional<uint32_t> entry_point;
    // The level of the entry point. A node drawn higher replaces both this level and the entry
    // point.
    uint64_t max_level = 0;
    uint64_t m = 0;
    uint64_t ef_construction = 0;
    // The multiplier that draw_level uses, derived from m through level_multiplier.
    double level_mult = 0.0;
    vocab::HnswSelection selection = vocab::HnswSelection::Diverse;

    // Construction scores use these full-precision vectors, never the node's codes.
    std::span<const float> vector_of(uint32_t v) const { return vectors[v]; }
};

inline Graph make_graph(uint64_t m, uint64_t ef_construction, vocab::HnswSelection selection) {
    Graph g;
    g.m = m;
    g.ef_construction = ef_construction;
    g.level_mult = vocab::level_multiplier(m);
    g.selection = selection;
    return g;
}

// The sort is stable, so candidates with equal scores keep their insertion order. ranks_above
// decides the order, NaN included.
inline void sort_desc(std::vector<Candidate>& v) {
    std::stable_sort(v.begin(), v.end(),
                     [](const Candidate& a, const Candidate& b) { return ranks_above(a.score, b.score); });
}

// NaN scores rank below every number (search/topk.h).
template <class Score>
std::vector<Candidate> layer_search(const std::vector<HnswNode>& nodes, uint32_t entry, uint64_t ef, uint64_t layer,
                                    Score score) {
    // Best-first search over one layer, starting from `entry`, which seeds both the frontier and
    // the result.
    const float s0 = score(entry);
    // The frontier is an unsorted vector; each pop scans it for the best candidate.
    std::vector<Candidate> heap{{s0, entry}};
    // Each node is scored at most once, since `visited` refuses repeats.
    std::set<uint32_t> visited{entry};
    std::vector<Candidate> result{{s0, entry}};
    // The number of pops; the stop test below may fire only after ef of them.
    uint64_t pops = 0;
    while (!heap.empty()) {
        std::size_t best = 0;
        for (std::size_t i = 1; i < heap.size(); ++i) {
            if (candidate_less(heap[best], heap[i])) best = i;
        }
        const Candidate c = heap[best];
        heap.erase(heap.begin() + static_cast<std::ptrdiff_t>(best));
        ++pops;
        // The worst kept score is recomputed from scratch at every pop, starting at +infinity. A
        // NaN score in the result becomes the worst, since NaN ranks below every number.
        float worst = std::numeric_limits<float>::infinity();
        for (const Candidate& r : result) {
            if (ranks_above(worst, r.score)) worst = r.score;
        }
        // The search stops only when the popped candidate ranks below the worst result and more
        // than ef pops have happened. With ef = 1, the entry is always expanded.
        if (ranks_above(worst, c.score) && pops > ef) break;
        // A node whose top level lies below this layer has no list here.
        if (layer >= nodes[c.node].neighbours.size()) continue;
        for (const Neighbour& link : nodes[c.node].neighbours[layer]) {
            const uint32_t n = link.node;
            if (!visited.insert(n).second) continue;
            const float s = score(n);
            heap.push_back({s, n});
            // `worst` still holds its value from before this pop, so the neighbours of one node
            // are all compared against the same bound.
            if (result.size() < ef || ranks_above(s, worst)) {
                const std::size_t before = result.size();
                result.push_back({s, n});
                // The result overflows only when it was already full. For example, with ef = 2 and
                // scores [0.9, 0.5], adding 0.7 sorts to [0.9, 0.7, 0.5] and then cuts to [0.9,
                // 0.7].
                if (before >= ef) {
                    sort_desc(result);
                    result.resize(ef);
                }
            }
        }
    }
    sort_desc(result);
    return result;
}

// For L2 the score is q·x − ½|x|², which equals −½|q−x|² plus the constant ½|q|² and so ranks
// candidates the same way. For example, with q = (1,0), x = (1,0) scores 0.5 and x = (2,0) scores
// 0.
inline float construction_score(std::span<const float> q, std::span<const float> x, vocab::Metric metric) {
    // -0.0f is the exact identity of float addition, so a one-term sum equals its product bit for
    // bit.
    float d = -0.0f;
    // The loop runs over the shorter of the two lengths, one term at a time in index order.
    for (std::size_t i = 0; i < std::min(q.size(), x.size()); ++i) d = d + q[i] * x[i];
    // Metrics other than L2 return the raw dot product.
    if (metric != vocab::Metric::L2) return d;
    float sq = 0.0f;
    for (float v : x) sq = sq + v * v;
    return d - 0.5f * sq;
}

inline std::vector<Candidate> search_layer_build(const Graph& g, std::span<const float> q, uint32_t entry,
                                                 uint64_t ef, uint64_t layer, vocab::Metric metric) {
    // The fixed query q is scored against each visited node v.
    return layer_search(g.nodes, entry, ef, layer,
                        [&](uint32_t v) { return construction_score(q, g.vector_of(v), metric); });
}

// The diversity rule restated: candidates best first; c is kept when its
// construction score (c as the query) with `base` beats the one with every
// link kept so far; the budget is then filled with the best of the rest, and
// the chosen ones are listed in candidate order.
inline std::vector<Neighbour> select_diverse(const Graph& g, uint32_t base, const std::vector<Neighbour>& sorted,
                                             uint64_t budget, vocab::Metric metric) {
    // When the candidates fit within the budget, all of them are kept and no diversity test is
    // run.
    if (sorted.size() <= budget) return sorted;
    std::vector<bool> chosen(sorted.size(), false);
    std::vector<uint32_t> kept;
    for (std::size_t i = 0; i < sorted.size() && kept.size() < budget; ++i) {
        const auto c = g.vector_of(sorted[i].node);
        // Note that the candidate c is the query in these scores. Under L2, c is kept when it is
        // closer to `base` than to every link kept so far.
        const float to_base = construction_score(c, g.vector_of(base), metric);
        bool good = true;
        for (uint32_t r : kept) good = good && to_base > construction_score(c, g.vector_of(r), metric);
        if (!good) continue;
        chosen[i] = true;
        kept.push_back(sorted[i].node);
    }
    std::size_t count = kept.size();
    // Unchosen candidates fill the remaining budget in list order, so the best-ranked ones go
    // first when the list is sorted.
    for (std::size_t i = 0; i < sorted.size() && count < budget; ++i) {
        if (!chosen[i]) {
            chosen[i] = true;
            ++count;
        }
    }
    std::vector<Neighbour> out;
    // The output follows the input order, not the order in which candidates were kept.
    for (std::size_t i = 0; i < sorted.size(); ++i) {
        if (chosen[i]) out.push_back(sorted[i]);
    }
    return out;
}

// Insertion step by step; `g` holds only the data fields and the selection.
inline void insert(Graph& g, std::vector<uint8_t> code, float norm, std::vector<float> q, uint64_t id,
                   vocab::Metric metric) {
    const bool diverse = g.selection == vocab::HnswSelection::Diverse;
    const uint64_t n = g.nodes.size();
    // The level is drawn from the node's position n and level_mult.
    const uint64_t level = Hnsw::draw_level(n, g.level_mult);
    HnswNode node;
    node.codes = std::move(code);
    node.id = id;
    node.norm = norm;
    // The node gets one neighbour list for each of the layers 0 to level.
    node.neighbours.resize(level + 1);
    g.nodes.push_back(node);
    g.vectors.push_back(q);
    if (!g.entry_point) {
        g.entry_point = static_cast<uint32_t>(n);
        g.max_level = level;
        return;
    }
    uint32_t ep = *g.entry_point;
    const uint64_t top = g.max_level;
    // Greedy descent with ef = 1 through the layers above the new node's level; each layer's best
    // node starts the next layer.
    for (uint64_t layer = top; layer > level; --layer) {
        auto r = search_layer_build(g, q, ep, 1, layer, metric);
        if (!r.empty()) ep = r[0].node;
    }
    // lc is unsigned, so the loop ends through the break at lc == 0 rather than a test that would
    // wrap.
    for (uint64_t lc = std::min(top, level);; --lc) {
        // Layer 0 allows twice as many links. For example, with m = 16 the budget is 32 there and
        // 16 on higher layers.
        const uint64_t budget = lc == 0 ? 2 * g.m : g.m;
        auto w = search_layer_build(g, q, ep, g.ef_construction, lc, metric);
        std::vector<Neighbour> selected;
        // Each neighbour keeps its score with the new vector q as the query.
        for (const Candidate& c : w) selected.push_back({c.node, c.score});
        if (diverse) {
            selected = select_diverse(g, static_cast<uint32_t>(n), selected, budget, metric);
        } else if (selected.size() > budget) {
            selected.resize(budget);
        }
        // The new node's list on this layer is written before the back-links are added.
        g.nodes[n].neighbours[lc] = selected;
        for (const Neighbour& s : selected) {
            auto& list = g.nodes[s.node].neighbours[lc];
            bool present = false;
            for (const Neighbour& e : list) present = present || e.node == n;
            // A back-link that is already present is not added twice.
            if (present) continue;
            // The back-link reuses the score from the forward search, where q was the query.
            list.push_back({static_cast<uint32_t>(n), s.score});
            // On overflow the list is sorted by stored score and then pruned by the same rule,
            // with s.node as the base.
            if (list.size() > budget) {
                std::stable_sort(list.begin(), list.end(),
                                 [](const Neighbour& a, const Neighbour& b) { return a.score > b.score; });
                if (diverse) {
                    list = select_diverse(g, s.node, list, budget, metric);
                } else {
                    list.resize(budget);
                }
            }
        }
        // The next lower layer starts from the best node found on this one.
        if (!w.empty()) ep = w[0].node;
        if (lc == 0) break;
    }
    // A node drawn above every existing level becomes the new entry point.
    if (level > g.max_level) {
        g.entry_point = static_cast<uint32_t>(n);
        g.max_level = level;
    }
}

}  // namespace kivo::search::reference
