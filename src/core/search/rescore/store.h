// RescoreStore: a second, higher-precision copy of every stored vector (the
// vector as prepared for the metric: normalized for cosine, standardized for
// l2 after fit) at float32, float16 or int8, which rescores the candidates
// that the packed codes produced. Rows are found by id, so the store does not
// depend on where an index type keeps a vector or how it reorders them.
// Rows live in memory, or (loaded with on_disk) stay in the index file and
// are read with pread per query; rows added after such a load are held in
// memory until the next save.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "config.h"
#include "error.h"
#include "io/positional_file.h"
#include "search/filter.h"
#include "search/topk.h"

namespace kivo::io {
class ByteReader;
class ByteWriter;
}  // namespace kivo::io

namespace kivo::search {

class RescoreStore {
public:
    using Precision = vocab::RescorePrecision;

    // An empty store; `precision` is not None.
    static RescoreStore create(Precision precision, uint64_t dim, vocab::Metric metric);

    Precision precision() const { return precision_; }
    uint64_t dim() const { return dim_; }
    uint64_t size() const { return ids_.size(); }
    // Bytes of one row: dim values of the precision.
    uint64_t row_bytes() const { return row_bytes_; }
    // Rows that are read from the file per query, and rows held in memory.
    uint64_t rows_on_disk() const { return file_slots_.size(); }
    uint64_t rows_in_memory() const { return size() - rows_on_disk(); }
    // Bytes of row data held in memory (rows, scales, norms, ids, lookup).
    uint64_t memory_bytes() const;

    // Appends the row of `prepared` (dim values) under `id`.
    void add(uint64_t id, std::span<const float> prepared);
    // Removes every row whose id is in `doomed`; the others keep their
    // order. Returns the number removed.
    uint64_t remove(const Allowlist& doomed);

    // The exact scores of the candidates: every row stored under each
    // distinct candidate id, scored against `prepared_query` (dim values) by
    // the metric at the store's precision (cosine clamped to [-1, 1]; dot the
    // dot product; l2 the dot product minus half the row's squared norm),
    // best first (NaN last, equal scores in candidate order), at most k.
    // A candidate id without a row is dropped. Fails only when rows on disk
    // cannot be read (a file cut short under the index gives Io).
    Result<std::vector<ScoredId>> rescore(std::span<const float> prepared_query,
                                          std::span<const ScoredId> candidates, uint64_t k) const;

    // The file section (store_file.cpp): written after the index body.
    // `prefer_on_disk` is kept in it as the default of later loads.
    Status write_section(io::ByteWriter& out, bool prefer_on_disk) const;
    struct Expected {
        uint64_t dim = 0;
        uint64_t count = 0;
        vocab::Metric metric = vocab::Metric::Cosine;
    };
    // Reads a section whose 4 magic bytes the caller has already taken.
    // The rows stay in the file when `on_disk` says so (or, without it, when
    // the section prefers it) and `open_disk` is given: they are then read
    // through the file it opens at their offset (`section_offset` is the file
    // offset of the magic); otherwise (bytes in memory have no file) they are
    // read into memory. A section that disagrees with its index (metric,
    // dimension, count), has an unknown precision or fails its checksum is
    // refused with InvalidFormat naming the field.
    using OpenDisk = std::function<Result<io::PositionalFile>()>;
    static Result<RescoreStore> read_section(io::ByteReader& reader, const Expected& expected,
                                             std::optional<bool> on_disk, const OpenDisk& open_disk,
                                             uint64_t section_offset);
    // True when rows loaded from a file are read from it per query.
    bool on_disk() const { return disk_.has_value(); }
    static constexpr uint8_t kMagic[4] = {'K', 'V', 'R', 'S'};

private:
    RescoreStore(Precision precision, uint64_t dim, vocab::Metric metric);

    // Rows of `id` in store order, appended to `rows`.
    void rows_of(uint64_t id, std::vector<uint64_t>& rows) const;
    void rebuild_lookup();
    void insert_lookup(uint64_t row);
    // Bytes of row r (on disk: read into `buffer`).
    Status row_bytes_of(uint64_t row, uint8_t* buffer) const;

    Precision precision_;
    uint64_t dim_;
    vocab::Metric metric_;
    uint64_t row_bytes_;
    // Per row, in store order: rows on disk first (file_slots_ gives each one
    // its row index in the file), then the rows in memory_.
    std::vector<uint64_t> ids_;
    std::vector<float> scales_;    // int8 only: the row's scale
    std::vector<float> sq_norms_;  // l2 only: the row's squared norm
    std::vector<uint32_t> file_slots_;
    std::vector<uint8_t> memory_;
    std::optional<io::PositionalFile> disk_;
    uint64_t disk_rows_offset_ = 0;  // file offset of the section's first row
    // Open addressing by id: row indexes, kNoRow where empty; at most half
    // full. Rows of one id are found by probing to the next empty slot.
    std::vector<uint32_t> lookup_;
    static constexpr uint32_t kNoRow = ~uint32_t{0};
};

}  // namespace kivo::search
