// Rescoring: a search takes k x factor candidates from the codes and returns
// the best k by the rescoring store's exact scores; the store's section is
// read after the index body.
#include <algorithm>
#include <limits>

#include "checked.h"
#include "engine/engine.h"
#include "engine/parallel.h"
#include "io/file.h"

namespace kivo::engine {

// The factor is the caller's, else the engine's default, raised to at least 1, and the product
// saturates instead of wrapping. For example, k = 10 with factor 4 asks the codes for 40
// candidates, factor 0 gives 10, and an overflowing product asks for the largest uint64_t.
uint64_t Kivo::candidates_for(uint64_t k, std::optional<uint64_t> factor) const {
    const uint64_t f = std::max<uint64_t>(factor.value_or(rescore_factor_), 1);
    return checked_mul(k, f).value_or(std::numeric_limits<uint64_t>::max());
}

Result<std::vector<search::ScoredId>> Kivo::search(std::span<const float> query, uint64_t k,
                                                   std::optional<std::span<const uint64_t>> allowlist,
                                                   std::optional<uint64_t> rescore_factor) const {
    if (!rescore_) return search_codes(query, k, allowlist);
    auto candidates = search_codes(query, candidates_for(k, rescore_factor), allowlist);
    // An error or an empty candidate list passes through unchanged; otherwise the store rescores
    // the candidates against the prepared query and keeps the best k.
    if (!candidates || candidates->empty()) return candidates;
    return rescore_->rescore(pipeline_.prepare_input(query), *candidates, k);
}

Result<BatchResult> Kivo::search_batch(std::span<const float> queries, uint64_t nq, uint64_t k,
                                       std::optional<std::span<const uint64_t>> allowlist, unsigned threads,
                                       const InterruptCheck& interrupt, bool prune,
                                       std::optional<uint64_t> rescore_factor) const {
    if (!rescore_) return search_batch_codes(queries, nq, k, allowlist, threads, interrupt, prune);
    auto candidates =
        search_batch_codes(queries, nq, candidates_for(k, rescore_factor), allowlist, threads, interrupt, prune);
    if (!candidates) return candidates;
    return rescore_batch(queries, *candidates, k, threads, interrupt);
}

Result<BatchResult> Kivo::rescore_batch(std::span<const float> queries, const BatchResult& candidates, uint64_t k,
                                        unsigned threads, const InterruptCheck& interrupt) const {
    BatchResult out;
    out.nq = candidates.nq;
    // The width is capped by the vector count: k = 100 over 30 vectors gives rows of 30 slots.
    // Slots past counts[j] keep kNoId and minus infinity.
    out.width = std::min<uint64_t>(k, len());
    out.ids.assign(out.nq * out.width, BatchResult::kNoId);
    out.scores.assign(out.nq * out.width, -std::numeric_limits<float>::infinity());
    out.counts.assign(out.nq, 0);
    // With no queries or no width, the padded result returns without starting any thread.
    if (out.nq == 0 || out.width == 0) return out;
    if (threads == 0) threads = available_cores();
    const uint64_t dim = config_.dim;
    constexpr std::size_t kGroup = 16;
    // Queries are handed out 16 per task, so nq = 40 makes 3 tasks of 16, 16 and 8 queries.
    const std::size_t tasks = (out.nq + kGroup - 1) / kGroup;
    // A failed read of rows on disk ends the whole call; the first one is
    // reported (tasks write their own slots, read after every thread ended).
    std::vector<std::optional<KivoError>> failures(tasks);
    auto body = [&](std::size_t task, const InterruptCheck& stop) {
        const std::size_t end = std::min<std::size_t>(out.nq, (task + 1) * kGroup);
        std::vector<search::ScoredId> row;
        for (std::size_t j = task * kGroup; j < end; ++j) {
            // Once stop fires, this task's remaining queries keep count 0. run_tasks then returns
            // false and the partial output is thrown away.
            if (stop.requested()) return;
            row.clear();
            // Row j of the candidates starts at j times their width, and only its first counts[j]
            // entries are filled.
            for (uint64_t c = 0; c < candidates.counts[j]; ++c) {
                row.push_back({candidates.ids[j * candidates.width + c], candidates.scores[j * candidates.width + c]});
            }
            if (row.empty()) continue;
            auto best = rescore_->rescore(pipeline_.prepare_input(queries.subspan(j * dim, dim)), row, k);
            if (!best) {
                // A failed rescore ends only this task's remaining queries; the other tasks run on
                // until the call returns the error.
                failures[task] = best.error();
                return;
            }
            const std::size_t n = std::min<std::size_t>(best->size(), out.width);
            for (std::size_t i = 0; i < n; ++i) {
                out.ids[j * out.width + i] = (*best)[i].id;
                out.scores[j * out.width + i] = (*best)[i].score;
            }
            out.counts[j] = n;
        }
    };
    // An interrupt is reported ahead of any read failure, and failures are scanned in task order,
    // so the lowest task's error wins, not the earliest in time.
    if (!run_tasks(tasks, threads, interrupt, body)) return std::unexpected(KivoError::interrupted());
    for (const auto& failure : failures) {
        if (failure) return std::unexpected(*failure);
    }
    return out;
}

Status Kivo::load_rescore(io::ByteReader& reader, uint64_t n_vectors, const io::FileReader* file,
                          const LoadOptions& options) {
    // Bytes after the body that do not start with the store's magic are
    // ignored, as they always were.
    if (reader.remaining() < sizeof search::RescoreStore::kMagic) return {};
    // The section's start in the file, taken before its magic is read; bytes in memory have no
    // file and pass 0.
    const uint64_t offset = file != nullptr ? file->position() : 0;
    uint8_t magic[sizeof search::RescoreStore::kMagic];
    KIVO_TRY(reader.read_exact(magic));
    // A mismatch leaves the magic's bytes consumed and loads no store, returning success.
    if (!std::equal(std::begin(magic), std::end(magic), std::begin(search::RescoreStore::kMagic))) return {};
    const search::RescoreStore::Expected expected{config_.dim, n_vectors, config_.metric};
    search::RescoreStore::OpenDisk open_disk;
    // Only a file-backed load gives the store a way to reopen the file; from_bytes leaves
    // open_disk empty.
    if (file != nullptr) open_disk = [file] { return file->share(); };
    auto store = search::RescoreStore::read_section(reader, expected, options.rescore_on_disk, open_disk, offset);
    KIVO_TRY(store);
    config_.rescore = store->precision();
    // Where the rows are now (bytes in memory have no file to leave them in).
    config_.rescore_on_disk = store->on_disk();
    rescore_ = std::move(*store);
    return {};
}

}  // namespace kivo::engine
