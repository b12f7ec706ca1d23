// FlatStore and the brute-force index: insertion, removal and the one-query
// scan.
#include "search/flat/flat.h"

#include <algorithm>

#include "large_buffer.h"
#include "search/remove.h"
#include "search/scan.h"

namespace kivo::search {

// Keeps the three arrays in step: each call adds one id, pbv code bytes and one norm, so entry j
// stays at codes[j * pbv].
void FlatStore::append(uint64_t id, std::span<const uint8_t> code, float norm) {
    ids.push_back(id);
    reserve_large(codes, codes.size() + code.size());
    codes.insert(codes.end(), code.begin(), code.end());
    norms.push_back(norm);
}

std::size_t FlatStore::count(uint64_t packed_bytes_per_vec) const {
    const uint64_t pb = packed_bytes_per_vec;
    // Example: 10 ids and 95 code bytes with pbv 10 give min(10, 9) = 9, so a trailing partial
    // code is never counted; pbv 0 gives 0 rather than a division by zero.
    return pb == 0 ? 0 : std::min<std::size_t>(ids.size(), codes.size() / pb);
}

uint64_t FlatStore::drop(const Marks& marks, uint64_t packed_bytes_per_vec,
                         std::vector<std::vector<float>>* training) {
    return drop_marked({ids, codes, norms, training}, packed_bytes_per_vec, marks);
}

std::optional<std::vector<float>> FlatStore::missing_norms(const quantize::QuantPipeline& pipeline,
                                                           uint64_t packed_bytes_per_vec) const {
    const uint64_t n = ids.size();
    // A store whose norms match its ids needs nothing computed, and the caller then uses the
    // stored norms.
    if (norms.size() == n) return std::nullopt;
    const uint64_t pbv = packed_bytes_per_vec;
    std::vector<float> computed;
    computed.reserve(n);
    // Each norm is derived from code i alone through the pipeline, reading pbv bytes at offset i *
    // pbv.
    for (uint64_t i = 0; i < n; ++i) computed.push_back(pipeline.compute_norm({codes.data() + i * pbv, pbv}));
    return computed;
}

FlatIndex FlatIndex::create(const vocab::EngineConfig&, uint64_t packed_bytes_per_vec) {
    FlatIndex index;
    index.packed_bytes_per_vec_ = packed_bytes_per_vec;
    return index;
}

void FlatIndex::add(const quantize::QuantPipeline&, uint64_t id, std::span<const uint8_t> code, float norm,
                    std::vector<float>) {
    store_.append(id, code, norm);
}

Result<uint64_t> FlatIndex::remove(const Allowlist& doomed, const quantize::QuantPipeline&,
                                   const InterruptCheck& interrupt) {
    // Marking only reads the store, so an interrupt here returns through KIVO_TRY with every entry
    // still in place.
    auto marks = mark_entries(store_.ids, doomed, interrupt);
    KIVO_TRY(marks);
    // Compaction starts only once every mark exists; the result is the number of entries dropped.
    return store_.drop(*marks, packed_bytes_per_vec_);
}

Result<std::vector<ScoredId>> FlatIndex::search(const quantize::QuantPipeline& pipeline,
                                                std::span<const float> query, uint64_t k,
                                                std::optional<std::span<const uint64_t>> allowlist) const {
    // Pre-filter: excluded ids are never scored.
    std::optional<Allowlist> filter;
    // The filter is rebuilt from the caller's ids on every call, as a bitset or a set as
    // Allowlist::create chooses.
    if (allowlist) filter = Allowlist::create(*allowlist);
    // A k of 0 asks for nothing, so the scan is skipped entirely.
    if (k == 0) return std::vector<ScoredId>{};

    const std::size_t count = store_.count(packed_bytes_per_vec_);
    TopK heap(k, count);
    // Every stored vector has its norm (a version 1 file gets them at load).
    Scanner scanner(pipeline, query, pipeline.metric());
    // A null filter means every complete entry is scored.
    scanner.scan({store_.codes.data(), store_.ids, store_.norms, count}, filter ? &*filter : nullptr, heap);
    return std::move(heap).into_sorted();
}

}  // namespace kivo::search
