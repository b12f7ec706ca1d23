// Hnsw insertion scored on the packed codes: the new vector's layer searches
// are queries (the search kernels against the stored codes), and the diverse
// rule compares candidates through their dequantized codes, one temporary
// row at a time, so construction holds no float rows. Linking may run on
// several threads at once (LinkLocks).
#include <algorithm>
#include <cmath>
#include <mutex>

#include "large_buffer.h"
#include "quantize/tables.h"
#include "search/hnsw/hnsw.h"
#include "search/hnsw/hnsw_coded.h"

namespace kivo::search {

namespace {

// Holds a mutex when there is one (several threads link), else nothing.
class MaybeLock {
public:
    explicit MaybeLock(std::mutex* mutex) : mutex_(mutex) {
        if (mutex_ != nullptr) mutex_->lock();
    }
    ~MaybeLock() {
        if (mutex_ != nullptr) mutex_->unlock();
    }
    MaybeLock(const MaybeLock&) = delete;
    MaybeLock& operator=(const MaybeLock&) = delete;

private:
    std::mutex* mutex_;
};

std::mutex* lock_of(const LinkLocks* locks, uint32_t node) { return locks == nullptr ? nullptr : &locks->of(node); }

// The dequantized code (the centroid of each slot in the transformed space),
// into `out` (padded_dim values). For cosine the row is scaled to `length`,
// the length every transformed vector has, so that a code's quantization
// error in length does not tilt the comparisons of the diverse rule.
void dequantize_into(std::span<const uint8_t> code, uint64_t padded_dim, uint64_t n4_dims, float norm,
                     vocab::Metric metric, float length, std::vector<float>& out) {
    out.assign(static_cast<std::size_t>(padded_dim), 0.0f);
    const uint64_t n4 = std::min(n4_dims, padded_dim);
    const uint64_t pb4 = (n4 + 1) / 2;
    for (uint64_t i = 0; i < n4; ++i) {
        const uint64_t byte = i / 2;
        if (byte >= code.size()) break;
        const unsigned nibble = (i % 2 == 0) ? (code[byte] & 0x0Fu) : (code[byte] >> 4);
        out[i] = quantize::CENTROIDS_4BIT[nibble];
    }
    for (uint64_t j = 0; j < padded_dim - n4; ++j) {
        const uint64_t byte = pb4 + j / 4;
        if (byte >= code.size()) break;
        const unsigned slot = (code[byte] >> (2 * (j % 4))) & 0x3u;
        out[n4 + j] = quantize::CENTROIDS_2BIT[slot];
    }
    if (metric == vocab::Metric::Cosine && norm > 1e-9f && length > 0.0f) {
        const float scale = length / norm;
        for (float& x : out) x = x * scale;
    }
}

// The search's score of each node's code for `query`, into scratch.scores.
void score_nodes(const Hnsw& graph, const quantize::QuantPipeline& pipeline, std::span<const float> query,
                 const uint32_t* nodes, std::size_t count, CodedScratch& s) {
    s.codes.resize(count);
    s.scores.resize(count);
    for (std::size_t i = 0; i < count; ++i) s.codes[i] = graph.code(nodes[i]).data();
    pipeline.score_gather(query, s.codes.data(), count, s.scores.data());
    const vocab::Metric metric = pipeline.metric();
    for (std::size_t i = 0; i < count; ++i) {
        s.scores[i] = quantize::adjust_score(metric, s.scores[i], graph.norm(nodes[i]));
    }
}

// The diverse rule without fill: walks scratch.pool (best first, scores seen
// from the base) and keeps a candidate when it scores strictly higher with
// the base than with every candidate kept before it (each scored with the
// candidate's dequantized code as the query), until `budget` are kept. The
// kept nodes land in scratch.kept, best first.
void select_diverse(const Hnsw& graph, const quantize::QuantPipeline& pipeline, uint64_t budget, float length,
                    CodedScratch& s) {
    constexpr std::size_t kPerPass = 8;
    s.kept.clear();
    for (const Candidate& c : s.pool) {
        if (s.kept.size() >= budget) break;
        if (s.kept.empty()) {
            s.kept.push_back(c.node);
            continue;
        }
        dequantize_into(graph.code(c.node), pipeline.padded_dim(), pipeline.n4_dims(), graph.norm(c.node),
                        pipeline.metric(), length, s.row);
        bool keep = true;
        for (std::size_t begin = 0; keep && begin < s.kept.size(); begin += kPerPass) {
            const std::size_t count = std::min(kPerPass, s.kept.size() - begin);
            score_nodes(graph, pipeline, s.row, s.kept.data() + begin, count, s);
            for (std::size_t j = 0; j < count; ++j) {
                if (!(c.score > s.scores[j])) {
                    keep = false;
                    break;
                }
            }
        }
        if (keep) s.kept.push_back(c.node);
    }
}

// Length of a transformed vector (sum of squares in index order).
float length_of(std::span<const float> q) {
    float acc = 0.0f;
    for (float v : q) {
        const float p = v * v;
        acc = acc + p;
    }
    return std::sqrt(acc);
}

}  // namespace

uint32_t Hnsw::append_coded(std::span<const uint8_t> code, float norm, uint64_t id) {
    // The float construction state of the other path has no use here.
    if (has_scores_ || vector_count() > 0) release_vectors();
    return append_node(id, code, norm, draw_level(size(), level_mult));
}

void Hnsw::reserve_nodes(uint64_t more) {
    const std::size_t n = size() + static_cast<std::size_t>(more);
    reserve_large(ids_, n);
    reserve_large(norms_, n);
    reserve_large(levels_, n);
    reserve_large(upper_block_, n);
    reserve_large(codes_, n * static_cast<std::size_t>(packed_bytes_per_vec));
    reserve_large(layer0_, n * static_cast<std::size_t>(layer0_stride_ + 1));
}

void Hnsw::prepare_parallel() {
    // Dropped before anything is reserved: releasing shrinks every array.
    if (has_scores_ || vector_count() > 0) release_vectors();
    ensure_stride(false, layer_budget(0));
    ensure_stride(true, layer_budget(1));
}

void Hnsw::drop_unlinked(uint64_t count) {
    if (count >= size()) return;
    const std::size_t n = static_cast<std::size_t>(count);
    const uint64_t blocks = upper_block_[n];
    ids_.resize(n);
    norms_.resize(n);
    levels_.resize(n);
    upper_block_.resize(n);
    codes_.resize(n * static_cast<std::size_t>(packed_bytes_per_vec));
    layer0_.resize(n * static_cast<std::size_t>(layer0_stride_ + 1));
    upper_blocks_ = blocks;
    upper_.resize(static_cast<std::size_t>(blocks * (upper_stride_ + 1)));
    if (has_scores_) {
        layer0_scores_.resize(layer0_.size());
        upper_scores_.resize(upper_.size());
        if (!layer0_status_.empty()) layer0_status_.resize(layer0_.size());
        if (!upper_status_.empty()) upper_status_.resize(upper_.size());
    }
    if (vectors_.size() > count) truncate_vectors(count);
}

void Hnsw::link_coded(uint32_t node, const quantize::QuantPipeline& pipeline, std::span<const float> query,
                      CodedScratch& s, const LinkLocks* locks) {
    const vocab::Metric metric = pipeline.metric();
    const uint64_t level = levels_[node];
    uint32_t ep = 0;
    uint64_t top_level = 0;
    {
        MaybeLock lock(locks == nullptr ? nullptr : &locks->entry());
        if (!entry_point) {
            entry_point = node;
            max_level = level;
            return;
        }
        ep = *entry_point;
        top_level = max_level;
    }
    const float length = length_of(query);

    // Greedy descent. The entry has no links above its own level.
    const uint64_t top = std::min<uint64_t>(top_level, levels_[ep]);
    for (uint64_t layer = top; layer > level; --layer) {
        const std::vector<Candidate> r = search_layer_locked(pipeline, query, ep, 1, layer, metric, s.visited, locks);
        if (!r.empty()) ep = r[0].node;
    }

    for (uint64_t lc = std::min(top, level);; --lc) {
        const std::vector<Candidate> w =
            search_layer_locked(pipeline, query, ep, ef_construction, lc, metric, s.visited, locks);
        s.pool.clear();
        for (const Candidate& c : w) {
            if (c.node != node) s.pool.push_back(c);
        }
        // A new node takes at most m links on every layer.
        select_diverse(*this, pipeline, m, length, s);
        {
            MaybeLock lock(lock_of(locks, node));
            set_links(node, lc, s.kept);
        }
        // s.kept is reused by the pruning below.
        const std::vector<uint32_t> chosen = s.kept;
        const uint64_t budget = layer_budget(lc);
        for (const uint32_t nb : chosen) {
            // A node below this layer can only be reached through a damaged
            // graph; it gets no list here.
            if (lc > levels_[nb]) continue;
            MaybeLock lock(lock_of(locks, nb));
            const std::span<const uint32_t> present = links(nb, lc);
            if (std::find(present.begin(), present.end(), node) != present.end()) continue;
            if (present.size() < budget) {
                ensure_stride(lc > 0, present.size() + 1);
                push_link(nb, lc, node, 0.0f);
                continue;
            }
            // Overfull: the list is chosen anew from its links and the new
            // one, scored from its owner.
            s.list.assign(present.begin(), present.end());
            s.list.push_back(node);
            dequantize_into(code(nb), pipeline.padded_dim(), pipeline.n4_dims(), norm(nb), metric, length,
                            s.base_row);
            score_nodes(*this, pipeline, s.base_row, s.list.data(), s.list.size(), s);
            s.pool.clear();
            for (std::size_t i = 0; i < s.list.size(); ++i) s.pool.push_back({s.scores[i], s.list[i]});
            std::sort(s.pool.begin(), s.pool.end(), [](const Candidate& a, const Candidate& b) {
                return candidate_less(b, a);
            });
            select_diverse(*this, pipeline, budget, length, s);
            set_links(nb, lc, s.kept);
        }
        if (!w.empty()) ep = w[0].node;
        if (lc == 0) break;
    }

    // Only a strictly higher level takes over the entry.
    if (level > top_level) {
        MaybeLock lock(locks == nullptr ? nullptr : &locks->entry());
        if (level > max_level) {
            entry_point = node;
            max_level = level;
        }
    }
}

uint64_t Hnsw::connect_unreached(const quantize::QuantPipeline& pipeline) {
    if (!entry_point || *entry_point >= size()) return 0;
    const std::size_t n = size();
    std::vector<uint8_t> reached(n, 0);
    std::vector<uint32_t> stack;
    auto mark_from = [&](uint32_t from) {
        if (reached[from]) return;
        reached[from] = 1;
        stack.assign(1, from);
        while (!stack.empty()) {
            const uint32_t v = stack.back();
            stack.pop_back();
            for (const uint32_t t : links(v, 0)) {
                if (t < n && !reached[t]) {
                    reached[t] = 1;
                    stack.push_back(t);
                }
            }
        }
    };
    mark_from(*entry_point);
    if (std::find(reached.begin(), reached.end(), uint8_t{0}) == reached.end()) return 0;

    std::vector<uint32_t> in_degree(n, 0);
    for (uint32_t v = 0; v < n; ++v) {
        for (const uint32_t t : links(v, 0)) {
            if (t < n) ++in_degree[t];
        }
    }
    const vocab::Metric metric = pipeline.metric();
    const uint64_t budget = layer_budget(0);
    CodedScratch s;
    std::vector<float> query;
    uint64_t connected = 0;
    for (uint32_t x = 0; x < n; ++x) {
        if (reached[x]) continue;
        dequantize_into(code(x), pipeline.padded_dim(), pipeline.n4_dims(), norm(x), vocab::Metric::Dot, 0.0f, query);
        const std::vector<Candidate> near =
            search_layer(pipeline, query, *entry_point, std::max<uint64_t>(ef_construction, 1), 0, metric, s.visited);
        for (const Candidate& c : near) {
            if (c.node == x || !reached[c.node]) continue;
            s.list.assign(links(c.node, 0).begin(), links(c.node, 0).end());
            if (s.list.size() < budget) {
                s.list.push_back(x);
            } else {
                dequantize_into(code(c.node), pipeline.padded_dim(), pipeline.n4_dims(), norm(c.node), metric,
                                std::sqrt(norm(c.node) * norm(c.node)), s.base_row);
                score_nodes(*this, pipeline, s.base_row, s.list.data(), s.list.size(), s);
                std::size_t weakest = s.list.size();
                for (std::size_t i = 0; i < s.list.size(); ++i) {
                    if (in_degree[s.list[i]] < 2) continue;
                    if (weakest == s.list.size() || ranks_above(s.scores[weakest], s.scores[i])) weakest = i;
                }
                if (weakest == s.list.size()) continue;
                --in_degree[s.list[weakest]];
                s.list[weakest] = x;
            }
            set_links(c.node, 0, s.list);
            ++in_degree[x];
            ++connected;
            break;
        }
        mark_from(x);
    }
    return connected;
}

}  // namespace kivo::search
