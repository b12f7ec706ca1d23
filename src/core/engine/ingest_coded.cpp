// Insertion into an HNSW graph that scores the codes, on one thread or
// several: vectors are transformed and encoded a chunk at a time, appended
// in input order, then linked (in order on one thread; several at once on
// more, each node's lists under its lock).
#include <algorithm>
#include <memory>
#include <mutex>

#include "engine/engine.h"
#include "engine/parallel.h"
#include "search/hnsw/hnsw_coded.h"

namespace kivo::engine {

namespace {

// Vectors per chunk: the transformed rows of one chunk are the only float
// rows held, and the threads meet once per chunk.
constexpr std::size_t kChunk = 256;
// A batch that makes up at least this share of the graph is followed by a
// check that every node can be reached (linear in the graph, so its cost
// per inserted vector stays bounded).
constexpr std::size_t kReachShare = 8;

void finish(search::Hnsw& graph, const quantize::QuantPipeline& pipeline, std::size_t count) {
    if (count * kReachShare >= graph.size()) graph.connect_unreached(pipeline);
}

// Scratch for whichever thread takes a task.
class ScratchPool {
public:
    std::unique_ptr<search::CodedScratch> take() {
        std::lock_guard lock(mutex_);
        if (free_.empty()) return std::make_unique<search::CodedScratch>();
        std::unique_ptr<search::CodedScratch> s = std::move(free_.back());
        free_.pop_back();
        return s;
    }
    void give(std::unique_ptr<search::CodedScratch> s) {
        std::lock_guard lock(mutex_);
        free_.push_back(std::move(s));
    }

private:
    std::mutex mutex_;
    std::vector<std::unique_ptr<search::CodedScratch>> free_;
};

}  // namespace

Status Kivo::ingest_coded(search::HnswIndex& index, std::span<const uint64_t> ids, const RowOf& row,
                          std::size_t count, const InterruptCheck& interrupt, const IngestOptions& options,
                          std::size_t* done) {
    search::Hnsw& graph = index.graph();
    const unsigned threads = options.threads == 0 ? available_cores() : options.threads;
    if (count == 0) {
        options.progress(0, 0);
        return {};
    }
    // Lists at their budget from the start: their arrays are then never
    // rewritten while threads link, and a batch of known size is allocated
    // once.
    graph.prepare_parallel();
    graph.reserve_nodes(count);

    if (threads <= 1) {
        search::CodedScratch scratch;
        for (std::size_t i = 0; i < count; ++i) {
            if (interrupt.requested()) {
                finish(graph, pipeline_, i);
                return std::unexpected(KivoError::interrupted());
            }
            const std::vector<float> q = pipeline_.transform_query(row(i));
            const std::vector<uint8_t> code = pipeline_.encode_transformed(q);
            const uint32_t node = graph.append_coded(code, pipeline_.compute_norm(code), ids[i]);
            graph.link_coded(node, pipeline_, q, scratch);
            if (rescore_) rescore_->add(ids[i], pipeline_.prepare_input(row(i)));
            *done = i + 1;
            if (*done % kChunk == 0) options.progress(*done, count);
        }
        finish(graph, pipeline_, count);
        options.progress(count, count);
        return {};
    }

    const std::size_t padded = static_cast<std::size_t>(pipeline_.padded_dim());
    const std::size_t bytes = static_cast<std::size_t>(packed_bytes_per_vec_);
    std::vector<float> rows(kChunk * padded);
    std::vector<uint8_t> codes(kChunk * bytes);
    std::vector<float> norms(kChunk);
    std::vector<uint8_t> linked(kChunk);
    search::LinkLocks locks;
    ScratchPool pool;
    // The rescoring copies of the vectors stored, in input order.
    auto keep_rescore_rows = [&](std::size_t from, std::size_t n) {
        if (!rescore_) return;
        for (std::size_t t = 0; t < n; ++t) rescore_->add(ids[from + t], pipeline_.prepare_input(row(from + t)));
    };
    for (std::size_t start = 0; start < count; start += kChunk) {
        const std::size_t len = std::min(kChunk, count - start);
        const bool encoded = run_tasks(len, threads, interrupt, [&](std::size_t t, const InterruptCheck&) {
            const std::vector<float> q = pipeline_.transform_query(row(start + t));
            const std::vector<uint8_t> code = pipeline_.encode_transformed(q);
            std::copy(q.begin(), q.end(), rows.begin() + static_cast<std::ptrdiff_t>(t * padded));
            std::copy(code.begin(), code.end(), codes.begin() + static_cast<std::ptrdiff_t>(t * bytes));
            norms[t] = pipeline_.compute_norm(code);
        });
        if (!encoded) {
            finish(graph, pipeline_, *done);
            return std::unexpected(KivoError::interrupted());
        }

        const std::size_t base = graph.size();
        for (std::size_t t = 0; t < len; ++t) {
            graph.append_coded(std::span<const uint8_t>(codes.data() + t * bytes, bytes), norms[t], ids[start + t]);
        }
        std::fill(linked.begin(), linked.end(), 0);
        auto link = [&](std::size_t t) {
            std::unique_ptr<search::CodedScratch> scratch = pool.take();
            graph.link_coded(static_cast<uint32_t>(base + t), pipeline_,
                             std::span<const float>(rows.data() + t * padded, padded), *scratch, &locks);
            pool.give(std::move(scratch));
            linked[t] = 1;
        };
        // The first node of an empty graph becomes its entry before any
        // other is linked.
        std::size_t first = 0;
        if (base == 0) {
            link(0);
            first = 1;
        }
        const bool all = run_tasks(len - first, threads, interrupt,
                                   [&](std::size_t t, const InterruptCheck&) { link(first + t); });
        if (!all) {
            // Every task taken ran to its end, so the linked nodes are the
            // first ones; the others are reachable from nowhere and go.
            std::size_t kept = 0;
            while (kept < len && linked[kept] != 0) ++kept;
            graph.drop_unlinked(base + kept);
            keep_rescore_rows(start, kept);
            *done = start + kept;
            finish(graph, pipeline_, *done);
            return std::unexpected(KivoError::interrupted());
        }
        keep_rescore_rows(start, len);
        *done = start + len;
        if (*done < count) options.progress(*done, count);
    }
    finish(graph, pipeline_, count);
    options.progress(count, count);
    return {};
}

}  // namespace kivo::engine
