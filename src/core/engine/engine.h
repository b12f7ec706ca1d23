// Kivo: one index object. Owns its configuration, quantization pipeline and
// one index of its type (search/index.h).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "config.h"
#include "error.h"
#include "interrupt.h"
#include "quantize/pipeline.h"
#include "search/index.h"
#include "search/rescore/store.h"
#include "search/topk.h"
#include "simd/self_check.h"

namespace kivo::io {
class ByteReader;
class ByteWriter;
class FileReader;
struct Header;
struct WriteFaults;
}  // namespace kivo::io

namespace kivo::engine {

// The engine's interface speaks the shared vocabulary.
using vocab::EngineConfig;
using vocab::IndexType;
using vocab::HnswSelection;
using vocab::Metric;
using vocab::RescorePrecision;

// Candidates per result taken from the codes when an index rescores and the
// caller names no factor.
inline constexpr uint64_t kDefaultRescoreFactor = 4;

// Choices a load may make that the file does not fix.
struct LoadOptions {
    // Rows of a rescoring store stay in the file (true) or are read into
    // memory (false); nothing: as the file was saved. Bytes in memory
    // (from_bytes) have no file: their rows are always read into memory.
    std::optional<bool> rescore_on_disk = std::nullopt;
};

// The scoring kernels as this build and processor run them (for checking a
// packaged build; see simd/self_check.h).
using simd::KernelCheck;
inline std::vector<KernelCheck> check_kernels() { return simd::check_kernels(); }

// nq rows of `width` = min(k, len()) entries, row-major; a row with fewer
// results is padded with kNoId and -infinity. Neither marks padding for
// sure (kNoId is a valid caller id, and a query with infinite values can
// score a stored vector -infinity): counts[i] is row i's result count.
struct BatchResult {
    static constexpr uint64_t kNoId = ~uint64_t{0};
    uint64_t nq = 0;
    uint64_t width = 0;
    std::vector<uint64_t> ids;
    std::vector<float> scores;
    std::vector<uint64_t> counts;
};

// How add, add_flat and upsert insert: on `threads` threads (0: every core
// this process may run on; 1: the calling thread only) and whom they tell
// of their progress. Only an HnswIndex with the diverse rule inserts on
// several threads; the other types and rules insert on the calling thread
// (their results never depend on the count).
struct IngestOptions {
    unsigned threads = 1;
    ProgressReport progress;
};

class Kivo {
public:
    static Result<Kivo> create(const EngineConfig& config);

    // Vector count: IVF list sizes once built (the pending vectors before),
    // HNSW node count, the flat store's ids.
    uint64_t len() const;
    // The error of a query on an index with nothing to search: NotBuilt for
    // an IvfFlat index whose only vectors wait for build(), else EmptyIndex.
    KivoError nothing_to_search() const;

    // Ingest (exclusive access). add and add_flat ask `interrupt` before each
    // vector: an interrupted add returns Interrupted and keeps the vectors
    // added before it, each complete. An interrupted build() returns
    // Interrupted with the index exactly as it was.
    //
    // With one thread the result is the same run after run. With more, an
    // HNSW graph may differ between runs (nodes linked at the same time do
    // not see each other until linked); an interrupt still leaves every
    // vector either linked and searchable or not stored.
    Status add(std::span<const uint64_t> ids, std::span<const std::vector<float>> vectors,
               const InterruptCheck& interrupt = {}, const IngestOptions& options = {});
    Status add_flat(std::span<const uint64_t> ids, std::span<const float> data, const InterruptCheck& interrupt = {},
                    const IngestOptions& options = {});
    Status fit(std::span<const std::vector<float>> vectors);
    Status build(const InterruptCheck& interrupt = {});
    // The vectors a build() works on: those an IvfFlat index holds pending,
    // every vector of the other types.
    uint64_t pending_build() const;

    // Removal (exclusive access). Every stored vector whose id is listed goes,
    // all of them when an id is stored more than once; ids not stored are
    // ignored. Returns the number of vectors removed, counting the pending
    // vectors of an IvfFlat index (which len() does not count). The remaining
    // vectors keep their order. An interrupted remove returns Interrupted
    // with the index exactly as it was.
    Result<uint64_t> remove(std::span<const uint64_t> ids, const InterruptCheck& interrupt = {});
    // Replacement: the vectors stored under each id give way to the given
    // one (remove, then add). The input is checked first, by add's rules, and
    // a refused call leaves the index unchanged. An id listed more than once
    // is stored once, with its last vector. An IvfFlat index holds the new
    // vectors pending until the next build(), as add does. `interrupt` is
    // asked while the old vectors are removed (Interrupted: the index is as
    // it was) and before each new vector; an interrupt there returns
    // Interrupted with the old vectors of every id removed and the new ones
    // of the first `*added` (distinct) ids in. `*added` is set once the old
    // vectors are gone and stays empty otherwise. Calling upsert again with
    // the same arguments then finishes the replacement.
    Status upsert(std::span<const uint64_t> ids, std::span<const std::vector<float>> vectors,
                  const InterruptCheck& interrupt = {}, std::optional<uint64_t>* added = nullptr,
                  const IngestOptions& options = {});
    Status upsert_flat(std::span<const uint64_t> ids, std::span<const float> data,
                       const InterruptCheck& interrupt = {}, std::optional<uint64_t>* added = nullptr,
                       const IngestOptions& options = {});

    // Query (shared access). An index with a rescoring store takes
    // k x factor candidates from the codes (`rescore_factor`, else the
    // index's factor; 0 counts as 1) and returns the best k by the store's
    // exact scores (search/rescore/store.h); without a store the factor is
    // ignored and every result is the codes' own.
    Result<std::vector<search::ScoredId>> search(std::span<const float> query, uint64_t k,
                                                 std::optional<std::span<const uint64_t>> allowlist,
                                                 std::optional<uint64_t> rescore_factor = std::nullopt) const;

    // Batch query (shared access): `queries` holds nq rows of dim values.
    // Row i of the result is search(row i, k) without allowlist, bit for bit,
    // whatever `threads` is; with an allowlist every index type pre-filters
    // (see batch.cpp). threads = 0 uses every core the process may run on.
    // `prune` false scores every brute-force code exactly (the first pass
    // only skips work, never changes a row; for comparisons).
    Result<BatchResult> search_batch(std::span<const float> queries, uint64_t nq, uint64_t k,
                                     std::optional<std::span<const uint64_t>> allowlist, unsigned threads,
                                     const InterruptCheck& interrupt = {}, bool prune = true,
                                     std::optional<uint64_t> rescore_factor = std::nullopt) const;

    // Runtime tunables: change the live structure only, never the config.
    void set_ef_search(uint64_t ef);
    void set_nprobe(uint64_t nprobe);
    // Candidates per result for rescoring (0 counts as 1); kept when the
    // index has no store, unused there. Not stored in the file.
    void set_rescore_factor(uint64_t factor) { rescore_factor_ = factor; }
    uint64_t rescore_factor() const { return rescore_factor_; }
    // How later insertions choose HNSW links. Not stored in the file: a
    // loaded index starts with the default (Diverse) and its loader sets
    // this when the caller asks for another rule.
    void set_hnsw_selection(HnswSelection selection);

    // Persistence. Paths are passed unchanged to the operating system; one
    // holding a NUL byte is refused. save() replaces the file atomically and
    // durably (io::FileWriter): after a failure or an interrupt the old file
    // is as it was. The loads read the file into memory the engine owns; an
    // interrupted or failed load returns nothing else.
    Status save(const std::string& path, const InterruptCheck& interrupt = {}) const;
    // save() with failures injected into the writer, for tests of what a
    // failed save leaves behind.
    Status save_with_faults(const std::string& path, const io::WriteFaults& faults,
                            const InterruptCheck& interrupt = {}) const;
    // A rescoring store is saved after the index body, in the same file, so
    // the one rename commits both; it is read back with every check.
    static Result<Kivo> load(const std::string& path, const InterruptCheck& interrupt = {},
                             const LoadOptions& options = {});
    static Result<Kivo> load_mmap(const std::string& path, const InterruptCheck& interrupt = {},
                                  const LoadOptions& options = {});
    // The bytes save() would write, in memory, and an index read back from
    // such bytes with every check of load() (a rescoring store with them,
    // its rows always in memory).
    Result<std::vector<uint8_t>> to_bytes(const InterruptCheck& interrupt = {}) const;
    static Result<Kivo> from_bytes(std::span<const uint8_t> bytes);

    // The query as the scoring kernels see it: standardized (when fitted),
    // rotated and scaled; padded_dim() floats. `query` holds dim() floats.
    std::vector<float> transform_query(std::span<const float> query) const;
    // Per padded coordinate variance of a sample after the index's own
    // normalization, rotation and scale.
    Result<std::vector<float>> profile_variance(std::span<const std::vector<float>> sample) const;
    // n4_dims for an average bit budget, from a sample under this index's
    // configuration.
    Result<uint64_t> optimal_n4_dims(std::span<const std::vector<float>> sample, double avg_bits) const;
    // The 16 and 4 codebook values (float32) every index scores with.
    static std::span<const float> centroids_4bit();
    static std::span<const float> centroids_2bit();

    // Accessors.
    const EngineConfig& config() const { return config_; }
    const quantize::QuantPipeline& pipeline() const { return pipeline_; }
    uint64_t dim() const { return config_.dim; }
    Metric metric() const { return config_.metric; }
    uint8_t bit_width() const { return config_.bit_width; }
    IndexType index_type() const { return config_.index_type; }
    uint64_t n4_dims() const { return pipeline_.n4_dims(); }
    uint64_t padded_dim() const { return pipeline_.padded_dim(); }
    uint64_t pb4_per_vec() const { return pipeline_.pb4_per_vec(); }
    uint64_t packed_bytes_per_vec() const { return packed_bytes_per_vec_; }
    // The flat store: a brute-force index's vectors or an IvfFlat index's
    // pending ones (empty for HNSW), and those pending vectors' training
    // vectors (empty for the other types).
    std::span<const uint8_t> codes() const;
    std::span<const uint64_t> ids() const;
    std::span<const float> norms() const;
    const std::vector<std::vector<float>>& training_vectors() const;
    // The built IVF lists and the HNSW graph; null for other types (and for
    // an IvfFlat index before its first build()).
    const search::IvfFlat* ivf() const;
    const search::Hnsw* hnsw() const;
    // The rescoring store; empty for an index without one.
    const std::optional<search::RescoreStore>& rescore_store() const { return rescore_; }

private:
    Kivo(EngineConfig config, quantize::QuantPipeline pipeline, search::Index index);

    // The checks and the bytes of a save. `open` supplies the sink once the
    // index has passed every check, so a refused save creates nothing.
    Status write_index(const std::function<Result<io::ByteWriter*>()>& open, const InterruptCheck& interrupt) const;

    // Both load paths after the header: checks, standardization section,
    // body, pipeline and assembly.
    static Result<Kivo> load_body(io::ByteReader& reader, const io::Header& header);

    // Rescoring (rescore.cpp): the searches of the codes alone, and the
    // store's section read after the body (`file`: the file it comes from,
    // whose rows may stay there; null for bytes in memory).
    Result<std::vector<search::ScoredId>> search_codes(std::span<const float> query, uint64_t k,
                                                       std::optional<std::span<const uint64_t>> allowlist) const;
    Result<BatchResult> search_batch_codes(std::span<const float> queries, uint64_t nq, uint64_t k,
                                           std::optional<std::span<const uint64_t>> allowlist, unsigned threads,
                                           const InterruptCheck& interrupt, bool prune) const;
    uint64_t candidates_for(uint64_t k, std::optional<uint64_t> factor) const;
    Result<BatchResult> rescore_batch(std::span<const float> queries, const BatchResult& candidates, uint64_t k,
                                      unsigned threads, const InterruptCheck& interrupt) const;
    Status load_rescore(io::ByteReader& reader, uint64_t n_vectors, const io::FileReader* file,
                        const LoadOptions& options);

    // An upsert's removal, leaving the index ready for the insertions that
    // follow it.
    Status remove_replaced(std::span<const uint64_t> ids, const InterruptCheck& interrupt);

    // Both upserts after their checks: `row(i)` is the vector of ids[i].
    using RowOf = std::function<std::span<const float>(std::size_t)>;
    Status replace(std::span<const uint64_t> ids, const RowOf& row, const InterruptCheck& interrupt,
                   std::optional<uint64_t>* added, const IngestOptions& options);

    // One accepted vector (steps shared by add and add_flat).
    void ingest_one(uint64_t id, std::span<const float> vector);
    // Inserts row(i) under ids[i] for i in [0, count), in order; `*done`
    // counts the vectors stored so far (a prefix). Interrupted when
    // `interrupt` fired.
    Status ingest_rows(std::span<const uint64_t> ids, const RowOf& row, std::size_t count,
                       const InterruptCheck& interrupt, const IngestOptions& options, std::size_t* done);
    // ingest_rows for an HnswIndex that inserts from the codes.
    Status ingest_coded(search::HnswIndex& index, std::span<const uint64_t> ids, const RowOf& row,
                        std::size_t count, const InterruptCheck& interrupt, const IngestOptions& options,
                        std::size_t* done);

    // The brute-force store or the IVF pending store; null for HNSW.
    const search::FlatStore* flat_store() const;

    quantize::QuantPipeline pipeline_;
    uint64_t packed_bytes_per_vec_ = 0;
    search::Index index_;
    std::optional<search::RescoreStore> rescore_;
    uint64_t rescore_factor_ = kDefaultRescoreFactor;
    EngineConfig config_;
};

}  // namespace kivo::engine
