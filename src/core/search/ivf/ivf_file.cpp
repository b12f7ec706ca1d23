// The IVF body of an index file, reader and writer: the lists, each its
// centroid, member count and members (id, code, norm); pending vectors are
// written as members of the lists the next build() would give them.
#include <string>

#include "checked.h"
#include "io/field_checks.h"
#include "io/file.h"
#include "search/ivf/ivf.h"
#include "search/ivf/ivf_index.h"

namespace kivo::search {

// Reads and writes the IVF section of an index file: a u32 list count and a u32 centroid length,
// then for each list its centroid floats, a u32 member count and each member as a u64 id, a packed
// code and an f32 norm. read_data parses that layout into an IvfFlat, and read_body checks it
// against the pipeline and wraps it in an IvfIndex. plan_save walks an IvfIndex, assigns each
// pending vector to a list and checks that every count fits 32 bits. SavePlan::write then emits
// the same layout without size checks of its own.
Result<IvfFlat> IvfFlat::read_data(io::ByteReader& reader, uint64_t packed_bytes_per_vec, uint64_t nprobe,
                                   vocab::Metric metric) {
    // The size prechecks below use this to fail before any allocation when the remaining bytes
    // cannot hold what the counts promise.
    auto eof = [] { return std::unexpected(KivoError::io_unexpected_eof()); };

    auto n_lists = reader.read_u32();
    KIVO_TRY(n_lists);
    auto centroid_len = reader.read_u32();
    KIVO_TRY(centroid_len);

    // Each list record holds at least its centroid and its member count.
    const auto list_min = checked_mul(*centroid_len, 4);
    // Example: 256 lists with centroid_len 128 need at least 256 * (512 + 4) = 132096 bytes;
    // checking before reserve keeps a corrupt count from allocating room for lists that are not
    // there.
    const auto lists_min = checked_mul(*n_lists, *list_min + 4);
    // An overflowing product counts as too short as well.
    if (!lists_min || *lists_min > reader.remaining()) return eof();
    const auto member_bytes = packed_bytes_per_vec + 12;  // id, code, norm

    IvfFlat index;
    index.packed_bytes_per_vec = packed_bytes_per_vec;
    index.nprobe = nprobe;
    index.metric = metric;
    // An index with no lists records dimension 0, so read_body skips its centroid-length check.
    index.dim = *n_lists > 0 ? *centroid_len : 0;
    index.lists.reserve(*n_lists);
    for (uint32_t l = 0; l < *n_lists; ++l) {
        IvfList list;
        auto centroid = reader.read_f32_array(*centroid_len);
        KIVO_TRY(centroid);
        list.centroid = std::move(*centroid);
        auto members = reader.read_u32();
        KIVO_TRY(members);
        // Example: with 16-byte packed codes each member takes 8 + 16 + 4 = 28 bytes, so 1000
        // members need 28000 remaining bytes before the arrays below are sized.
        const auto needed = checked_mul(*members, member_bytes);
        if (!needed || *needed > reader.remaining()) return eof();
        list.ids.reserve(*members);
        list.norms.reserve(*members);
        // Codes sit contiguously, member j at j * packed_bytes_per_vec, and are read straight into
        // place through the span below.
        list.codes.resize(static_cast<std::size_t>(*members * packed_bytes_per_vec));
        for (uint32_t j = 0; j < *members; ++j) {
            auto id = reader.read_u64();
            KIVO_TRY(id);
            std::span<uint8_t> code(list.codes.data() + j * packed_bytes_per_vec, packed_bytes_per_vec);
            KIVO_TRY(reader.read_exact(code));
            auto norm = reader.read_f32();
            KIVO_TRY(norm);
            list.ids.push_back(*id);
            list.norms.push_back(*norm);
        }
        index.lists.push_back(std::move(list));
    }
    return index;
}

Result<IvfIndex> IvfIndex::read_body(io::ByteReader& reader, const BodyInfo& info) {
    const uint64_t padded = info.pipeline.padded_dim();
    // nprobe and metric come from the engine config, not the file; the file's centroid length must
    // equal the pipeline's padded dimension whenever any list exists.
    auto read = IvfFlat::read_data(reader, info.pipeline.packed_bytes_per_vec(), info.config.ivf_nprobe,
                                   info.config.metric);
    KIVO_TRY(read);
    if (!read->lists.empty() && read->dim != padded) {
        return std::unexpected(KivoError::invalid_format("IVF centroid length " + std::to_string(read->dim) +
                                                         " does not match the padded dimension " +
                                                         std::to_string(padded)));
    }
    for (std::size_t l = 0; l < read->lists.size(); ++l) {
        const auto& list_norms = read->lists[l].norms;
        for (std::size_t j = 0; j < list_norms.size(); ++j) {
            // The first norm failing io::valid_norm fails the read, and the error names its list
            // and member position.
            if (io::valid_norm(list_norms[j])) continue;
            return std::unexpected(
                io::bad_norm(list_norms[j], "IVF list " + std::to_string(l) + " member " + std::to_string(j)));
        }
    }
    // create sets the config fields, then built_ is replaced by the lists read, so the result is
    // built, with nothing pending and no training vectors.
    IvfIndex index = create(info.config, info.pipeline.packed_bytes_per_vec());
    index.built_ = std::move(*read);
    return index;
}

Result<IvfIndex::SavePlan> IvfIndex::plan_save(const quantize::QuantPipeline& pipeline,
                                               const InterruptCheck& interrupt) const {
    SavePlan plan;
    plan.index = this;
    // write() takes the pending norms through norms_or with these, so it needs no pipeline.
    plan.computed_norms = pending_.missing_norms(pipeline, packed_bytes_per_vec_);
    // built_ is dereferenced unchecked: plan_save requires a built index.
    const auto& lists = built_->lists;
    // write() casts counts and lengths to u32, so each is checked here, where failing leaves
    // nothing half-written.
    KIVO_TRY(io::check_fits("IVF list count", lists.size(), 32));
    const uint64_t centroid_len = lists.empty() ? 0 : lists.front().centroid.size();
    KIVO_TRY(io::check_fits("IVF centroid length", centroid_len, 32));
    // The file holds one centroid length for all lists, so lists with differing lengths cannot be
    // saved.
    for (const auto& list : lists) {
        if (list.centroid.size() != centroid_len) {
            return std::unexpected(KivoError::io_text("IVF lists do not share one centroid length"));
        }
    }
    const uint64_t n_pending = pending_.ids.size();
    if (n_pending > 0) {
        if (lists.empty()) {
            return std::unexpected(KivoError::io_text(
                std::to_string(n_pending) +
                " vectors added after build() have no list to go into; call build() before save()"));
        }
        // The pending vectors are the latest additions: their training
        // vectors are the last n_pending entries.
        if (training_.size() < n_pending) {
            return std::unexpected(KivoError::io_text("vectors added after build() lack their training vectors"));
        }
        // Example: 10 training vectors with 3 pending give first = 7, so pending entry j uses
        // training_[7 + j].
        const uint64_t first = training_.size() - n_pending;
        plan.pending_by_list.resize(lists.size());
        for (uint64_t j = 0; j < n_pending; ++j) {
            // plan_save changes nothing in the index, so returning on an interrupt leaves it as it
            // was.
            if (j % 256 == 0 && interrupt.requested()) return std::unexpected(KivoError::interrupted());
            // j runs in ascending order, so each list's pending members keep the order they were
            // added in.
            plan.pending_by_list[built_->best_list(training_[first + j])].push_back(j);
        }
    }
    for (uint64_t l = 0; l < lists.size(); ++l) {
        const uint64_t pending = plan.pending_by_list.empty() ? 0 : plan.pending_by_list[l].size();
        // A list's stored and pending members are written under one u32 count, so their sum must
        // fit.
        KIVO_TRY(io::check_fits("IVF list size", lists[l].size() + pending, 32));
        plan.n_vectors += lists[l].size() + pending;
    }
    return plan;
}

Status IvfIndex::SavePlan::write(io::ByteWriter& out) const {
    // The index is read through the pointer plan_save set, and pending_by_list indexes its pending
    // store, so the index must not change between plan_save and write.
    const uint64_t pbv = index->packed_bytes_per_vec_;
    const FlatStore& pending = index->pending_;
    const std::span<const float> pending_norms = pending.norms_or(computed_norms);
    const auto& lists = index->built_->lists;
    const uint64_t centroid_len = lists.empty() ? 0 : lists.front().centroid.size();
    // The casts are exact because plan_save checked both values against 32 bits; fields follow the
    // order read_data reads them.
    KIVO_TRY(out.write_u32(static_cast<uint32_t>(lists.size())));
    KIVO_TRY(out.write_u32(static_cast<uint32_t>(centroid_len)));
    auto write_member = [&](uint64_t id, const uint8_t* code, float norm) -> Status {
        KIVO_TRY(out.write_u64(id));
        KIVO_TRY(out.write({code, pbv}));
        return out.write_f32(norm);
    };
    for (uint64_t l = 0; l < lists.size(); ++l) {
        const auto& list = lists[l];
        // pending_by_list is empty when nothing was pending, so every list then gets no extra
        // members.
        const uint64_t n_pending = pending_by_list.empty() ? 0 : pending_by_list[l].size();
        KIVO_TRY(out.write_f32_array(list.centroid));
        KIVO_TRY(out.write_u32(static_cast<uint32_t>(list.size() + n_pending)));
        for (uint64_t j = 0; j < list.size(); ++j) {
            KIVO_TRY(write_member(list.ids[j], list.codes.data() + j * pbv, list.norms[j]));
        }
        // Pending members follow the list's stored ones; j indexes the pending store, whose ids,
        // codes and norms are parallel.
        for (uint64_t k = 0; k < n_pending; ++k) {
            const uint64_t j = pending_by_list[l][k];
            KIVO_TRY(write_member(pending.ids[j], pending.codes.data() + j * pbv, pending_norms[j]));
        }
    }
    return {};
}

}  // namespace kivo::search
