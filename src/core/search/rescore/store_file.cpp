// The rescoring store's file section, written after the index body:
//   "KVRS", u32 version 1, u8 precision (1 float32, 2 float16, 3 int8),
//   u8 metric, u8 flags (bit 0: rows stay on disk when loaded), u8 0,
//   u32 dim, u64 count,
//   count u64 ids, count f32 scales (int8 only), count f32 squared norms (l2
//   only), count rows of dim values (little-endian), in store order,
//   u64 checksum (io::Checksum) of every section byte before it.
// A reader that does not know the section ignores it (bytes after the last
// body are not read), so older readers load such a file without it.
#include <algorithm>
#include <cstring>
#include <string>

#include "checked.h"
#include "io/checksum.h"
#include "io/file.h"
#include "search/rescore/store.h"

namespace kivo::search {

namespace {

constexpr uint32_t kVersion = 1;
constexpr uint64_t kHeaderBytes = 24;
constexpr uint64_t kChunkBytes = uint64_t{1} << 20;

template <typename T>
std::span<const uint8_t> bytes_of(const std::vector<T>& values) {
    return {reinterpret_cast<const uint8_t*>(values.data()), values.size() * sizeof(T)};
}

void put_le(uint8_t* at, uint64_t value, int bytes) {
    for (int b = 0; b < bytes; ++b) at[b] = static_cast<uint8_t>(value >> (8 * b));
}

uint64_t get_le(const uint8_t* at, int bytes) {
    uint64_t value = 0;
    for (int b = bytes - 1; b >= 0; --b) value = value << 8 | at[b];
    return value;
}

KivoError mismatch(const std::string& field, uint64_t stored, uint64_t wanted) {
    return KivoError::invalid_format("rescore store " + field + " " + std::to_string(stored) +
                                     " does not match the index's " + std::to_string(wanted));
}

}  // namespace

Status RescoreStore::write_section(io::ByteWriter& out, bool prefer_on_disk) const {
    io::Checksum sum;
    auto emit = [&](std::span<const uint8_t> bytes) -> Status {
        sum.update(bytes);
        return out.write(bytes);
    };
    uint8_t header[kHeaderBytes] = {};
    std::memcpy(header, kMagic, 4);
    put_le(header + 4, kVersion, 4);
    header[8] = static_cast<uint8_t>(precision_);
    header[9] = static_cast<uint8_t>(metric_);
    header[10] = prefer_on_disk ? 1 : 0;
    put_le(header + 12, dim_, 4);
    put_le(header + 16, size(), 8);
    KIVO_TRY(emit(header));
    KIVO_TRY(emit(bytes_of(ids_)));
    KIVO_TRY(emit(bytes_of(scales_)));
    KIVO_TRY(emit(bytes_of(sq_norms_)));
    // Rows still in the old file are copied through a small buffer.
    std::vector<uint8_t> row(row_bytes_);
    for (uint64_t r = 0; r < rows_on_disk(); ++r) {
        KIVO_TRY(row_bytes_of(r, row.data()));
        KIVO_TRY(emit(row));
    }
    KIVO_TRY(emit(memory_));
    uint8_t trailer[8];
    put_le(trailer, sum.value(), 8);
    return out.write(trailer);
}

Result<RescoreStore> RescoreStore::read_section(io::ByteReader& reader, const Expected& expected,
                                                std::optional<bool> on_disk, const OpenDisk& open_disk,
                                                uint64_t section_offset) {
    io::Checksum sum;
    sum.update(kMagic);
    uint8_t header[kHeaderBytes - 4];
    KIVO_TRY(reader.read_exact(header));
    sum.update(header);
    const uint64_t version = get_le(header, 4);
    if (version != kVersion) {
        return std::unexpected(KivoError::invalid_format("rescore store version " + std::to_string(version) +
                                                         " is not supported (this library reads version 1)"));
    }
    const uint8_t precision_byte = header[4];
    if (precision_byte < 1 || precision_byte > 3) {
        return std::unexpected(KivoError::invalid_format("rescore store precision byte " +
                                                         std::to_string(precision_byte) +
                                                         " is not 1 (float32), 2 (float16) or 3 (int8)"));
    }
    if (header[5] != static_cast<uint8_t>(expected.metric)) {
        return std::unexpected(mismatch("metric byte", header[5], static_cast<uint8_t>(expected.metric)));
    }
    const uint64_t dim = get_le(header + 8, 4);
    if (dim != expected.dim) return std::unexpected(mismatch("dimension", dim, expected.dim));
    const uint64_t count = get_le(header + 12, 8);
    if (count != expected.count) return std::unexpected(mismatch("count", count, expected.count));
    if (count >= kNoRow) return std::unexpected(KivoError::invalid_format("rescore store count is too large"));

    RescoreStore store(static_cast<Precision>(precision_byte), dim, expected.metric);
    // Everything announced must be there before anything is allocated.
    const uint64_t aux = (store.precision_ == Precision::Int8 ? 4 : 0) + (expected.metric == vocab::Metric::L2 ? 4 : 0);
    const auto body = checked_mul(count, 8 + aux + store.row_bytes_);
    if (!body || *body + 8 > reader.remaining()) return std::unexpected(KivoError::io_unexpected_eof());
    auto take = [&](uint64_t bytes, auto& into) -> Status {
        into.resize(bytes / sizeof(into[0]));
        std::span<uint8_t> raw(reinterpret_cast<uint8_t*>(into.data()), bytes);
        KIVO_TRY(reader.read_exact(raw));
        sum.update(raw);
        return {};
    };
    KIVO_TRY(take(8 * count, store.ids_));
    if (store.precision_ == Precision::Int8) KIVO_TRY(take(4 * count, store.scales_));
    if (expected.metric == vocab::Metric::L2) KIVO_TRY(take(4 * count, store.sq_norms_));
    const uint64_t rows_bytes = count * store.row_bytes_;
    // Rows stay in the file only where there is a file to read them from.
    if (open_disk && on_disk.value_or((header[6] & 1) != 0)) {
        auto disk = open_disk();
        KIVO_TRY(disk);
        // The rows are read once for the checksum and left in the file.
        std::vector<uint8_t> chunk(std::min(rows_bytes, kChunkBytes));
        for (uint64_t done = 0; done < rows_bytes;) {
            const uint64_t n = std::min<uint64_t>(chunk.size(), rows_bytes - done);
            KIVO_TRY(reader.read_exact({chunk.data(), n}));
            sum.update({chunk.data(), n});
            done += n;
        }
        store.disk_ = std::move(*disk);
        store.disk_rows_offset_ = section_offset + kHeaderBytes + count * (8 + aux);
        store.file_slots_.resize(count);
        for (uint64_t r = 0; r < count; ++r) store.file_slots_[r] = static_cast<uint32_t>(r);
    } else {
        KIVO_TRY(take(rows_bytes, store.memory_));
    }
    uint8_t trailer[8];
    KIVO_TRY(reader.read_exact(trailer));
    const uint64_t stored_sum = get_le(trailer, 8);
    if (stored_sum != sum.value()) {
        return std::unexpected(KivoError::invalid_format("rescore store checksum does not match its contents"));
    }
    store.rebuild_lookup();
    return store;
}

}  // namespace kivo::search
