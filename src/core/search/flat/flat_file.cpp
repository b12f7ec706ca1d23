// The brute-force body of an index file, reader and writer: n codes, n ids,
// then (from version 2) n norms.
#include "checked.h"
#include "io/field_checks.h"
#include "io/file.h"
#include "io/format.h"
#include "search/flat/flat.h"

namespace kivo::search {

Result<FlatIndex::SavePlan> FlatIndex::plan_save(const quantize::QuantPipeline& pipeline,
                                                 const InterruptCheck&) const {
    SavePlan plan;
    plan.index = this;
    // Norms are computed only for a store that lacks them; otherwise nothing is held and write()
    // uses the stored ones.
    plan.computed_norms = store_.missing_norms(pipeline, packed_bytes_per_vec_);
    plan.n_vectors = store_.ids.size();
    return plan;
}

// The order codes, ids, norms is the order read_body reads back.
Status FlatIndex::SavePlan::write(io::ByteWriter& out) const {
    const FlatStore& store = index->store_;
    KIVO_TRY(out.write(store.codes));
    KIVO_TRY(out.write_u64_array(store.ids));
    return out.write_f32_array(store.norms_or(computed_norms));
}

Result<FlatIndex> FlatIndex::read_body(io::ByteReader& reader, const BodyInfo& info) {
    const uint64_t pbv = info.pipeline.packed_bytes_per_vec();
    const uint64_t n = info.header.n_vectors;
    const bool has_norms = info.header.version >= 2;
    // Codes, ids and norms must all be there before any of them is allocated.
    const uint64_t per_vector = pbv + 8 + (has_norms ? 4 : 0);
    const auto body = checked_mul(n, per_vector);
    // An overflowing product is treated as a file too short, the same error as a truncated body.
    if (!body || *body > reader.remaining()) return std::unexpected(KivoError::io_unexpected_eof());

    FlatIndex index = create(info.config, pbv);
    FlatStore& store = index.store_;
    // n * pbv cannot overflow here, being no larger than the checked product.
    auto codes = reader.read_bytes(n * pbv);
    KIVO_TRY(codes);
    store.codes = std::move(*codes);
    auto ids = reader.read_u64_array(n);
    KIVO_TRY(ids);
    store.ids = std::move(*ids);
    if (has_norms) {
        auto norms = reader.read_f32_array(n);
        KIVO_TRY(norms);
        store.norms = std::move(*norms);
        for (std::size_t i = 0; i < store.norms.size(); ++i) {
            const float norm = store.norms[i];
            // Every stored norm is checked, and the error names the first bad one by its vector
            // position.
            if (!io::valid_norm(norm)) return std::unexpected(io::bad_norm(norm, "vector " + std::to_string(i)));
        }
    } else {
        store.norms.reserve(n);
        // A version 1 body gets each norm computed from its code, so the index holds one norm per
        // id as a version 2 one does.
        for (uint64_t i = 0; i < n; ++i) {
            store.norms.push_back(info.pipeline.compute_norm({store.codes.data() + i * pbv, pbv}));
        }
    }
    return index;
}

}  // namespace kivo::search
