// Kivo construction, vector count, the runtime tunables, the views of the
// held index and of the quantizer offered to callers.
#include "engine/engine.h"

#include "quantize/tables.h"

namespace kivo::engine {

// Private; create fills rescore_ afterwards, so a Kivo built here starts with no rescoring store
// and the default rescore factor.
Kivo::Kivo(EngineConfig config, quantize::QuantPipeline pipeline, search::Index index)
    : pipeline_(std::move(pipeline)), index_(std::move(index)), config_(config) {
    // Assigned in the body, after pipeline_ has received the moved pipeline, so this reads the
    // member and not the moved-from argument.
    packed_bytes_per_vec_ = pipeline_.packed_bytes_per_vec();
}

// Steps run in a fixed order: check the bit width, build the pipeline, draw the rotation, size the
// index from the pipeline, then attach a rescoring store only when one is asked for.
Result<Kivo> Kivo::create(const EngineConfig& config) {
    // The bit width is checked before anything (the rotation included) is built.
    if (config.bit_width != 2 && config.bit_width != 4) {
        return std::unexpected(KivoError::invalid_bit_width(config.bit_width));
    }
    auto pipeline = quantize::QuantPipeline::create(config);
    KIVO_TRY(pipeline);
    // A new index draws its rotation now, so that a dimension too large for
    // this machine fails here rather than at the first add (a load defers it).
    (void)pipeline->rhdh().signs();
    // The index needs the packed code size per vector, so it can only be made once the pipeline
    // exists.
    search::Index index = search::make_index(config, pipeline->packed_bytes_per_vec());
    Kivo kivo(config, std::move(*pipeline), std::move(index));
    // With RescorePrecision::None, rescore_ stays empty.
    if (config.rescore != RescorePrecision::None) {
        kivo.rescore_ = search::RescoreStore::create(config.rescore, config.dim, config.metric);
    }
    return kivo;
}

uint64_t Kivo::len() const {
    // std::visit calls len() on whichever index alternative index_ holds. Each type counts its
    // vectors its own way.
    return std::visit([](const auto& index) { return index.len(); }, index_);
}

KivoError Kivo::nothing_to_search() const {
    return std::visit([](const auto& index) { return search::nothing_to_search(index); }, index_);
}

// Only an HnswIndex takes this; for other types the call does nothing, and config_ is never
// touched.
void Kivo::set_ef_search(uint64_t ef) {
    if (auto* h = std::get_if<search::HnswIndex>(&index_)) h->graph().ef_search = ef;
}

// Unlike ef_search and nprobe, the rule is also written into config_, so config() reports it. For
// types other than HNSW, both stay unchanged.
void Kivo::set_hnsw_selection(HnswSelection selection) {
    auto* h = std::get_if<search::HnswIndex>(&index_);
    if (h == nullptr) return;
    config_.hnsw_selection = selection;
    h->graph().selection = selection;
}

// Before the first build() an IvfIndex has no built lists, so the value is dropped rather than
// kept for later.
void Kivo::set_nprobe(uint64_t nprobe) {
    auto* ivf = std::get_if<search::IvfIndex>(&index_);
    if (ivf != nullptr && ivf->built() != nullptr) ivf->built()->nprobe = nprobe;
}

// For an IvfIndex this is the pending store, the vectors not yet placed in lists by build(), not
// the built lists.
const search::FlatStore* Kivo::flat_store() const {
    if (const auto* flat = std::get_if<search::FlatIndex>(&index_)) return &flat->store();
    if (const auto* ivf = std::get_if<search::IvfIndex>(&index_)) return &ivf->pending();
    return nullptr;
}

std::span<const uint8_t> Kivo::codes() const {
    const search::FlatStore* store = flat_store();
    // HNSW yields an empty span rather than failing, so callers can read these views without first
    // checking the index type.
    return store ? std::span<const uint8_t>(store->codes) : std::span<const uint8_t>();
}

std::span<const uint64_t> Kivo::ids() const {
    const search::FlatStore* store = flat_store();
    return store ? std::span<const uint64_t>(store->ids) : std::span<const uint64_t>();
}

std::span<const float> Kivo::norms() const {
    const search::FlatStore* store = flat_store();
    return store ? std::span<const float>(store->norms) : std::span<const float>();
}

const std::vector<std::vector<float>>& Kivo::training_vectors() const {
    // A function-local static gives a reference that stays valid for types without training
    // vectors.
    static const std::vector<std::vector<float>> none;
    const auto* ivf = std::get_if<search::IvfIndex>(&index_);
    return ivf ? ivf->training_vectors() : none;
}

const search::IvfFlat* Kivo::ivf() const {
    const auto* ivf = std::get_if<search::IvfIndex>(&index_);
    return ivf ? ivf->built() : nullptr;
}

const search::Hnsw* Kivo::hnsw() const {
    const auto* h = std::get_if<search::HnswIndex>(&index_);
    return h ? &h->graph() : nullptr;
}

std::vector<float> Kivo::transform_query(std::span<const float> query) const {
    return pipeline_.transform_query(query);
}

Result<std::vector<float>> Kivo::profile_variance(std::span<const std::vector<float>> sample) const {
    return quantize::QuantPipeline::profile_variance(config_, sample);
}

Result<uint64_t> Kivo::optimal_n4_dims(std::span<const std::vector<float>> sample, double avg_bits) const {
    return quantize::optimal_n4_dims(config_, sample, avg_bits);
}

// The codebooks are shared tables, identical for every index, hence static.
std::span<const float> Kivo::centroids_4bit() { return quantize::CENTROIDS_4BIT; }

std::span<const float> Kivo::centroids_2bit() { return quantize::CENTROIDS_2BIT; }

}  // namespace kivo::engine
