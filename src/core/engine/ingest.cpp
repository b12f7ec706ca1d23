// Ingest: add, add_flat, fit and build.
#include <cmath>

#include "engine/engine.h"

namespace kivo::engine {

// Order matters: transform once, encode that, derive the norm from the code, give the rescoring
// store the prepared original vector, then hand the transformed row to the index by move.
void Kivo::ingest_one(uint64_t id, std::span<const float> vector) {
    // One transform serves the code and the index (IVF training vector,
    // HNSW construction vector).
    std::vector<float> transformed = pipeline_.transform_query(vector);
    const std::vector<uint8_t> code = pipeline_.encode_transformed(transformed);
    // The norm comes from the quantized code, not from the float vector.
    const float norm = pipeline_.compute_norm(code);
    if (rescore_) rescore_->add(id, pipeline_.prepare_input(vector));
    // transformed is moved only here, after the code and norm no longer need it.
    std::visit([&](auto& index) { index.add(pipeline_, id, code, norm, std::move(transformed)); }, index_);
}

Status Kivo::add(std::span<const uint64_t> ids, std::span<const std::vector<float>> vectors,
                 const InterruptCheck& interrupt, const IngestOptions& options) {
    // A count mismatch is refused before anything is stored.
    if (ids.size() != vectors.size()) {
        return std::unexpected(KivoError::id_count_mismatch(ids.size(), vectors.size()));
    }
    // Vectors before the first one of another length are stored, then that
    // one is refused.
    std::size_t accepted = 0;
    while (accepted < vectors.size() && vectors[accepted].size() == config_.dim) ++accepted;
    std::size_t done = 0;
    // An interrupt during the prefix returns Interrupted here, before any dimension error can be
    // reported.
    KIVO_TRY(ingest_rows(
        ids, [&](std::size_t i) { return std::span<const float>(vectors[i]); }, accepted, interrupt, options,
        &done));
    if (accepted < vectors.size()) {
        return std::unexpected(KivoError::dimension_mismatch(config_.dim, vectors[accepted].size()));
    }
    return {};
}

Status Kivo::add_flat(std::span<const uint64_t> ids, std::span<const float> data, const InterruptCheck& interrupt,
                      const IngestOptions& options) {
    const uint64_t dim = config_.dim;
    // Compared by division so that ids x dim cannot wrap.
    if (dim == 0 || data.size() % dim != 0 || data.size() / dim != ids.size()) {
        return std::unexpected(KivoError::id_count_mismatch(ids.size(), dim == 0 ? 0 : data.size() / dim));
    }
    std::size_t done = 0;
    return ingest_rows(
        ids, [&](std::size_t i) { return data.subspan(i * dim, dim); }, ids.size(), interrupt, options, &done);
}

Status Kivo::ingest_rows(std::span<const uint64_t> ids, const RowOf& row, std::size_t count,
                         const InterruptCheck& interrupt, const IngestOptions& options, std::size_t* done) {
    *done = 0;
    // Graphs that insert from codes take the chunked path, which may use several threads. Every
    // other type and rule inserts here one vector at a time, whatever options.threads is.
    if (auto* hnsw = std::get_if<search::HnswIndex>(&index_); hnsw != nullptr && hnsw->graph().inserts_from_codes()) {
        return ingest_coded(*hnsw, ids, row, count, interrupt, options, done);
    }
    // Progress is reported every 1024 vectors and once more at the end. With count 2048, the
    // reports are 1024, 2048 and 2048 again.
    constexpr std::size_t kReportEvery = 1024;
    for (std::size_t i = 0; i < count; ++i) {
        // Vectors accepted before an interrupt stay stored.
        if (interrupt.requested()) return std::unexpected(KivoError::interrupted());
        ingest_one(ids[i], row(i));
        *done = i + 1;
        if (*done % kReportEvery == 0) options.progress(*done, count);
    }
    options.progress(count, count);
    return {};
}

Status Kivo::fit(std::span<const std::vector<float>> vectors) {
    // Only L2 is standardized; other metrics return success and leave the pipeline as it was.
    if (config_.metric != Metric::L2) return {};
    // Once vectors are stored, a fit is refused, so every stored code is made under one
    // standardization.
    if (len() > 0) return std::unexpected(KivoError::fit_after_add());
    if (vectors.empty()) return std::unexpected(KivoError::empty_sample());
    for (const auto& v : vectors) {
        if (v.size() != config_.dim) return std::unexpected(KivoError::dimension_mismatch(config_.dim, v.size()));
    }
    // One pooled mean and deviation over every value, in float64.
    double s1 = 0.0;
    double s2 = 0.0;
    for (const auto& v : vectors) {
        for (float x : v) {
            const double d = x;
            s1 += d;
            s2 += d * d;
        }
    }
    // The variance is computed as E[x²] − mean². For example, the values 1 and 3 give s1 4, s2 10
    // and count 2, so the mean is 2, the variance is 5 − 4 = 1, and inv is 1.
    const double count = static_cast<double>(vectors.size()) * static_cast<double>(config_.dim);
    const double mean = count > 0.0 ? s1 / count : 0.0;
    double var = count > 0.0 ? s2 / count - mean * mean : 0.0;
    // Floating-point cancellation can push the difference slightly below zero; it is clamped to 0.
    if (var < 0.0) var = 0.0;
    // For near-constant data (variance at most 1e-10), inv falls back to 1 instead of scaling by a
    // huge factor.
    const float inv = var > 1e-10 ? static_cast<float>(1.0 / std::sqrt(var)) : 1.0f;
    quantize::StdParams params;
    // The one pooled mean and inverse deviation are repeated for every coordinate.
    params.mean.assign(config_.dim, static_cast<float>(mean));
    params.inv_std.assign(config_.dim, inv);
    pipeline_.set_std_params(std::move(params));
    return {};
}

uint64_t Kivo::pending_build() const {
    // For IvfFlat, the pending vectors are the pending store's ids, which len() does not count
    // once the index is built.
    return config_.index_type == IndexType::IvfFlat ? ids().size() : len();
}

Status Kivo::build(const InterruptCheck& interrupt) {
    // Dispatches to the search::build overload for the held index type, with the pipeline the
    // index scores against.
    return std::visit([&](auto& index) { return search::build(index, pipeline_, interrupt); }, index_);
}

}  // namespace kivo::engine
