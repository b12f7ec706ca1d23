// Kivo::save, Kivo::load and Kivo::load_mmap: the engine to and from the
// .kivo file (header, standardization section, body of the index type);
// to_bytes and from_bytes: the same bytes in memory.
#include <cmath>
#include <string>
#include <string_view>
#include <tuple>

#include "engine/engine.h"
#include "io/field_checks.h"
#include "io/file.h"
#include "io/format.h"

namespace kivo::engine {

namespace {

// What the constructor gives an index of this type when the caller passes no
// values: its own parameters at their defaults, the other types' at 0. Files
// before version 4 do not store these parameters.
void apply_constructor_defaults(EngineConfig& config) {
    config.ivf_nlist = config.ivf_nprobe = 0;
    config.hnsw_m = config.hnsw_ef_construction = config.hnsw_ef_search = 0;
    if (config.index_type == IndexType::IvfFlat) {
        config.ivf_nlist = 256;
        config.ivf_nprobe = 8;
    } else if (config.index_type == IndexType::Hnsw) {
        config.hnsw_m = 32;
        config.hnsw_ef_construction = 200;
    }
}

// fit() writes a reciprocal deviation of at most 1e5 or exactly 1: always
// finite and positive. (The mean may be anything fit() met, NaN included, and
// k-means centroids may hold what the training vectors held, so neither is
// checked.)
Status check_inv_std(std::span<const float> inv_std) {
    for (std::size_t i = 0; i < inv_std.size(); ++i) {
        if (std::isfinite(inv_std[i]) && inv_std[i] > 0.0f) continue;
        return std::unexpected(KivoError::invalid_format(
            "standardization inv_std[" + std::to_string(i) + "] is " + io::describe(inv_std[i]) +
            "; stored values are finite and positive"));
    }
    return {};
}

}  // namespace

// ---- save ----------------------------------------------------------------------

Status Kivo::save(const std::string& path, const InterruptCheck& interrupt) const {
    return save_with_faults(path, io::WriteFaults{}, interrupt);
}

Status Kivo::save_with_faults(const std::string& path, const io::WriteFaults& faults,
                              const InterruptCheck& interrupt) const {
    std::optional<io::FileWriter> file;
    auto open = [&]() -> Result<io::ByteWriter*> {
        auto writer = io::FileWriter::create(path, interrupt, faults);
        KIVO_TRY(writer);
        return &file.emplace(std::move(*writer));
    };
    KIVO_TRY(write_index(open, interrupt));
    // The last buffered bytes, the fsync, the close and the rename are part of
    // the save: a failure of any is reported, never passed off as success.
    return file->commit();
}

Result<std::vector<uint8_t>> Kivo::to_bytes(const InterruptCheck& interrupt) const {
    io::MemoryWriter memory;
    KIVO_TRY(write_index([&]() -> Result<io::ByteWriter*> { return &memory; }, interrupt));
    return memory.take();
}

Status Kivo::write_index(const std::function<Result<io::ByteWriter*>()>& open,
                         const InterruptCheck& interrupt) const {
    KIVO_TRY(std::visit([](const auto& index) { return search::ready(index); }, index_));

    // Everything that could refuse the index is decided before the file is
    // created, so a refused save leaves no file behind.
    for (auto [field, value, bits] : {std::tuple<std::string_view, uint64_t, unsigned>{"dim", config_.dim, 32},
                                      {"n4_dims", config_.n4_dims, 32},
                                      {"ivf_nlist", config_.ivf_nlist, 32},
                                      {"ivf_nprobe", config_.ivf_nprobe, 32},
                                      {"hnsw_m", config_.hnsw_m, 16},
                                      {"hnsw_ef_construction", config_.hnsw_ef_construction, 16},
                                      {"hnsw_ef_search", config_.hnsw_ef_search, 16}}) {
        KIVO_TRY(io::check_fits(field, value, bits));
    }
    const auto& std_params = pipeline_.std_params();
    if (std_params && (std_params->mean.size() != config_.dim || std_params->inv_std.size() != config_.dim)) {
        return std::unexpected(KivoError::io_text("standardization parameters do not hold dim values"));
    }

    return std::visit(
        [&](const auto& index) -> Status {
            const auto body = index.plan_save(pipeline_, interrupt);
            KIVO_TRY(body);
            if (rescore_ && rescore_->size() != body->n_vectors) {
                return std::unexpected(KivoError::io_text("rescore store holds " + std::to_string(rescore_->size()) +
                                                          " rows for " + std::to_string(body->n_vectors) +
                                                          " vectors"));
            }

            io::Header header;
            header.dim = static_cast<uint32_t>(config_.dim);
            header.metric = static_cast<uint8_t>(config_.metric);
            header.bit_width = config_.bit_width;
            header.index_type = static_cast<uint8_t>(config_.index_type);
            header.n_vectors = body->n_vectors;
            header.seed = config_.seed;
            header.n4_dims = config_.n4_dims;
            header.ivf_nlist = static_cast<uint32_t>(config_.ivf_nlist);
            header.ivf_nprobe = static_cast<uint32_t>(config_.ivf_nprobe);
            header.hnsw_m = static_cast<uint16_t>(config_.hnsw_m);
            header.hnsw_ef_construction = static_cast<uint16_t>(config_.hnsw_ef_construction);
            header.hnsw_ef_search = static_cast<uint16_t>(config_.hnsw_ef_search);
            header.has_std_params = std_params.has_value();

            // The new file replaces the old one only when it is complete: any
            // failure or interrupt below leaves the old file as it was.
            auto writer = open();
            KIVO_TRY(writer);
            io::ByteWriter& out = **writer;
            KIVO_TRY(io::Header::write(header, out));
            if (std_params) {
                KIVO_TRY(out.write_f32_array(std_params->mean));
                KIVO_TRY(out.write_f32_array(std_params->inv_std));
            }
            KIVO_TRY(body->write(out));
            // The rescoring rows follow the body in the same file, so the one
            // commit of the writer puts index and rows in place together.
            if (rescore_) KIVO_TRY(rescore_->write_section(out, config_.rescore_on_disk));
            return {};
        },
        index_);
}

// ---- load ----------------------------------------------------------------------

Result<Kivo> Kivo::load_body(io::ByteReader& reader, const io::Header& header) {
    const auto metric = vocab::metric_from_byte(header.metric);
    if (!metric) return std::unexpected(KivoError::invalid_metric(header.metric));
    const auto type = vocab::index_type_from_byte(header.index_type);
    if (!type) return std::unexpected(KivoError::unsupported_index_type(header.index_type));

    // Sizes come from arithmetic on the header alone.
    const uint64_t padded = vocab::padded_dim_for(header.dim).value_or(1);
    KIVO_TRY(vocab::check_n4_dims(header.n4_dims, padded, header.bit_width));

    EngineConfig config;
    config.dim = header.dim;
    config.n4_dims = header.n4_dims;
    config.seed = header.seed;
    config.bit_width = header.bit_width;
    config.metric = *metric;
    config.index_type = *type;
    if (io::Header::stores_index_params(header.version)) {
        config.ivf_nlist = header.ivf_nlist;
        config.ivf_nprobe = header.ivf_nprobe;
        config.hnsw_m = header.hnsw_m;
        config.hnsw_ef_construction = header.hnsw_ef_construction;
        config.hnsw_ef_search = header.hnsw_ef_search;
    } else {
        apply_constructor_defaults(config);
    }

    std::optional<quantize::StdParams> std_params;
    if (header.has_std_params) {
        KIVO_TRY(reader.require(uint64_t{header.dim} * 8));
        auto mean = reader.read_f32_array(header.dim);
        KIVO_TRY(mean);
        auto inv_std = reader.read_f32_array(header.dim);
        KIVO_TRY(inv_std);
        KIVO_TRY(check_inv_std(*inv_std));
        std_params = quantize::StdParams{std::move(*mean), std::move(*inv_std)};
    }

    // The rotation's signs are drawn at its first use, not here: loading
    // costs what the file holds, whatever dimension its header names.
    auto pipeline = quantize::QuantPipeline::create(config);
    KIVO_TRY(pipeline);
    if (std_params) pipeline->set_std_params(std::move(*std_params));

    auto index = search::read_index(reader, {header, config, *pipeline});
    KIVO_TRY(index);
    return Kivo(config, std::move(*pipeline), std::move(*index));
}

Result<Kivo> Kivo::load(const std::string& path, const InterruptCheck& interrupt, const LoadOptions& options) {
    // read(2) into memory the engine owns: a file that is cut short or
    // rewritten meanwhile gives an error or other bytes, never a fault.
    // Rescoring rows left in the file are read with pread through a
    // descriptor of their own (search/rescore/store.h).
    auto reader = io::FileReader::open(path, interrupt);
    KIVO_TRY(reader);
    auto header = io::Header::read(*reader);
    KIVO_TRY(header);
    auto engine = load_body(*reader, *header);
    KIVO_TRY(engine);
    KIVO_TRY(engine->load_rescore(*reader, header->n_vectors, &*reader, options));
    return engine;
}

Result<Kivo> Kivo::from_bytes(std::span<const uint8_t> bytes) {
    io::SpanReader reader(bytes);
    auto header = io::Header::read(reader);
    if (!header) return std::unexpected(header.error());
    auto engine = load_body(reader, *header);
    KIVO_TRY(engine);
    KIVO_TRY(engine->load_rescore(reader, header->n_vectors, nullptr, {}));
    return engine;
}

Result<Kivo> Kivo::load_mmap(const std::string& path, const InterruptCheck& interrupt,
                             const LoadOptions& options) {
    // A memory map would be no faster for what a load does (copy every byte
    // into the engine) and would turn a file cut short by another process
    // into SIGBUS; both names read the file the same way.
    return load(path, interrupt, options);
}

}  // namespace kivo::engine
