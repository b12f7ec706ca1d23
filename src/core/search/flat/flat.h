// FlatStore: packed codes, ids and norms side by side in the order they were
// added. FlatIndex: the brute-force index, one store whose every code a
// query scores (the first pass skips only codes that cannot enter).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "error.h"
#include "search/filter.h"
#include "search/index_parts.h"

namespace kivo::search {

struct Marks;

// Entry j is (ids[j], codes[j * pbv ..], norms[j]). `norms` may be shorter
// than `ids` only in a store that lacks them; every store the engine builds
// or reads has them.
struct FlatStore {
    std::vector<uint8_t> codes;
    std::vector<uint64_t> ids;
    std::vector<float> norms;

    void append(uint64_t id, std::span<const uint8_t> code, float norm);
    // Entries whose code is complete: min(ids, codes / pbv).
    std::size_t count(uint64_t packed_bytes_per_vec) const;
    // Drops the marked entries (search/remove.h; and the same rows of
    // `training` when given), keeping the others in order; returns how many.
    uint64_t drop(const Marks& marks, uint64_t packed_bytes_per_vec,
                  std::vector<std::vector<float>>* training = nullptr);
    // Should the store lack its norms, the norm of each code, which a file
    // stores in their place (each is the norm of its code, so the file is
    // still complete); nothing when the store has them.
    std::optional<std::vector<float>> missing_norms(const quantize::QuantPipeline& pipeline,
                                                    uint64_t packed_bytes_per_vec) const;
    // The stored norms, or `computed` when it holds them.
    std::span<const float> norms_or(const std::optional<std::vector<float>>& computed) const {
        return computed ? std::span<const float>(*computed) : std::span<const float>(norms);
    }
};

class FlatIndex {
public:
    static constexpr vocab::IndexType kType = vocab::IndexType::BruteForce;

    static FlatIndex create(const vocab::EngineConfig& config, uint64_t packed_bytes_per_vec);
    // The body: codes, ids and (from version 2) norms, each checked against
    // the bytes that remain before it is allocated. A version 1 file stores
    // no norms; each is the norm of its code, so it is computed here and the
    // index answers as it will after a save and a reload.
    static Result<FlatIndex> read_body(io::ByteReader& reader, const BodyInfo& info);

    uint64_t len() const { return store_.ids.size(); }

    void add(const quantize::QuantPipeline& pipeline, uint64_t id, std::span<const uint8_t> code, float norm,
             std::vector<float> transformed);
    // The store is marked first (the long part, which an interrupt may stop
    // with the index as it was), then compacted in one pass.
    Result<uint64_t> remove(const Allowlist& doomed, const quantize::QuantPipeline& pipeline,
                            const InterruptCheck& interrupt);

    // Every stored code scored, the allowlist pre-filtering (excluded ids are
    // never scored).
    Result<std::vector<ScoredId>> search(const quantize::QuantPipeline& pipeline, std::span<const float> query,
                                         uint64_t k, std::optional<std::span<const uint64_t>> allowlist) const;
    // The allowed runs of the store, scanned once per group of queries.
    // `prune` false scores every code exactly.
    BatchPlan plan_batch(const quantize::QuantPipeline& pipeline, uint64_t k, const Allowlist* filter,
                         bool prune) const;

    struct SavePlan {
        const FlatIndex* index = nullptr;
        std::optional<std::vector<float>> computed_norms;
        uint64_t n_vectors = 0;
        Status write(io::ByteWriter& out) const;
    };
    Result<SavePlan> plan_save(const quantize::QuantPipeline& pipeline, const InterruptCheck& interrupt) const;

    const FlatStore& store() const { return store_; }

private:
    FlatStore store_;
    uint64_t packed_bytes_per_vec_ = 0;
};

}  // namespace kivo::search
