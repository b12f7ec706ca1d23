// RescoreStore: row encoding, the lookup by id, removal and rescoring.
#include "search/rescore/store.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <new>
#include <unordered_set>

#include "simd/rescore.h"

namespace kivo::search {

// Keeps one row per vector for rescoring. add() encodes a prepared vector as float32, float16, or
// int8 with a per-row scale, stores the squared norm for l2, and indexes the row in an
// open-addressing table keyed by id. Rows below rows_on_disk() are read from disk through
// file_slots_, while later rows live in memory_. remove() compacts both parts and rebuilds the
// table. rescore() looks up each distinct candidate's rows, scores them in one typed dot-product
// call and returns the best k. Rows are copied as native bytes, so the host must be little-endian.
static_assert(std::endian::native == std::endian::little, "rows are kept in the file's byte order");

namespace {

// Bytes per row element; None gives 0, so such a store has empty rows.
uint64_t element_bytes(vocab::RescorePrecision precision) {
    switch (precision) {
        case vocab::RescorePrecision::Float32: return 4;
        case vocab::RescorePrecision::Float16: return 2;
        case vocab::RescorePrecision::Int8: return 1;
        case vocab::RescorePrecision::None: break;
    }
    return 0;
}

simd::RowType row_type(vocab::RescorePrecision precision) {
    return precision == vocab::RescorePrecision::Float32   ? simd::RowType::F32
           : precision == vocab::RescorePrecision::Float16 ? simd::RowType::F16
                                                           : simd::RowType::I8;
}

// float32 to IEEE binary16, rounded to nearest with ties to even; values
// beyond the largest half become infinities, NaN stays NaN.
uint16_t f32_to_f16(float value) {
    const uint32_t x = std::bit_cast<uint32_t>(value);
    const uint16_t sign = static_cast<uint16_t>((x >> 16) & 0x8000u);
    const uint32_t exponent = (x >> 23) & 0xffu;
    uint32_t mantissa = x & 0x7fffffu;
    // Infinity keeps a zero mantissa; any NaN becomes a quiet NaN with only its top mantissa bit
    // set, dropping its payload.
    if (exponent == 0xff) return static_cast<uint16_t>(sign | 0x7c00u | (mantissa != 0 ? 0x200u : 0u));
    // Example: 1.0f has exponent 127, so e = 15 and the result is 15 << 10 = 0x3c00; 65536.0f
    // gives e = 31 and so infinity.
    const int e = static_cast<int>(exponent) - 127 + 15;
    if (e >= 31) return static_cast<uint16_t>(sign | 0x7c00u);
    if (e <= 0) {
        // Subnormal half (or zero): shift the full significand into place.
        if (e < -10) return sign;
        mantissa |= 0x800000u;
        // For e = 0 the shift is 14, turning the 24-bit significand into a 10-bit subnormal; below
        // e = -10 the value is under half the smallest subnormal, hence the signed zero.
        const unsigned shift = static_cast<unsigned>(14 - e);
        uint32_t half = mantissa >> shift;
        const uint32_t rest = mantissa & ((1u << shift) - 1u);
        const uint32_t midpoint = 1u << (shift - 1);
        // Rounding up from the largest subnormal gives 0x400, the smallest normal half.
        if (rest > midpoint || (rest == midpoint && (half & 1u))) ++half;
        return static_cast<uint16_t>(sign | half);
    }
    uint32_t half = static_cast<uint32_t>(e) << 10 | mantissa >> 13;
    // The 13 dropped mantissa bits decide the rounding, and 0x1000 is their halfway point.
    const uint32_t rest = mantissa & 0x1fffu;
    // A carry out of the mantissa raises the exponent, up to infinity: right.
    if (rest > 0x1000u || (rest == 0x1000u && (half & 1u))) ++half;
    return static_cast<uint16_t>(sign | half);
}

// Multiplicative hash; callers take its bits from 20 upward, masked to the table size.
uint64_t hash_id(uint64_t id) { return id * 0x9e3779b97f4a7c15ULL; }

}  // namespace

// Example: 768 float16 elements give row_bytes_ = 1536.
RescoreStore::RescoreStore(Precision precision, uint64_t dim, vocab::Metric metric)
    : precision_(precision), dim_(dim), metric_(metric), row_bytes_(dim * element_bytes(precision)) {}

RescoreStore RescoreStore::create(Precision precision, uint64_t dim, vocab::Metric metric) {
    return RescoreStore(precision, dim, metric);
}

// Counts capacities: one byte per memory_ byte, 8 per id, and 4 per scale, squared norm, file slot
// and lookup entry.
uint64_t RescoreStore::memory_bytes() const {
    return memory_.capacity() + 8 * ids_.capacity() + 4 * (scales_.capacity() + sq_norms_.capacity()) +
           4 * (file_slots_.capacity() + lookup_.capacity());
}

void RescoreStore::add(uint64_t id, std::span<const float> prepared) {
    // The lookup holds row indexes below kNoRow; more rows than that would
    // not fit this machine's memory at any dimension anyway.
    if (size() + 1 >= kNoRow) throw std::bad_alloc();
    // memory_ holds the rows that are not on disk, in row order; the new row goes at its end.
    const std::size_t at = memory_.size();
    memory_.resize(at + row_bytes_);
    uint8_t* row = memory_.data() + at;
    // The row as scored: its values and, for l2, its squared norm in the
    // kernels' order (so a rescored l2 score depends on the stored row only).
    std::vector<float> stored(dim_);
    switch (precision_) {
        case Precision::Float32:
            if (row_bytes_ > 0) std::memcpy(row, prepared.data(), row_bytes_);
            std::copy(prepared.begin(), prepared.end(), stored.begin());
            break;
        case Precision::Float16:
            for (uint64_t i = 0; i < dim_; ++i) {
                const uint16_t h = f32_to_f16(prepared[i]);
                std::memcpy(row + 2 * i, &h, 2);
                stored[i] = simd::portable::f16_to_f32(h);
            }
            break;
        case Precision::Int8: {
            float largest = 0.0f;
            for (float x : prepared) largest = std::max(largest, std::fabs(x));
            // Example: {0.25, -1.0} gives largest 1.0 and scale 1/127, so the codes are 32 and
            // -127; rescore multiplies dots by the scale to undo this.
            const float scale = largest / 127.0f;
            for (uint64_t i = 0; i < dim_; ++i) {
                // A non-finite vector keeps zeros and a non-finite scale: its
                // scores are NaN, which rank last.
                const float q = std::isfinite(scale) && scale > 0.0f
                                    ? std::clamp(std::nearbyint(prepared[i] / scale), -127.0f, 127.0f)
                                    : 0.0f;
                row[i] = static_cast<uint8_t>(static_cast<int8_t>(q));
                stored[i] = q;
            }
            // scales_ holds one entry per int8 row, indexed by row like ids_.
            scales_.push_back(std::isfinite(scale) ? scale : std::numeric_limits<float>::quiet_NaN());
            break;
        }
        case Precision::None: break;
    }
    if (metric_ == vocab::Metric::L2) {
        float sq = 0.0f;
        const uint8_t* rows[] = {row};
        simd::dot_rows_typed(row_type(precision_), stored.data(), dim_, rows, 1, &sq);
        // The dot ran on integer codes, so it is rescaled by the scale squared; codes {32, -127}
        // give 17153 times scale squared.
        if (precision_ == Precision::Int8) sq = sq * (scales_.back() * scales_.back());
        sq_norms_.push_back(sq);
    }
    ids_.push_back(id);
    // The table is kept more than half empty: with size() already counting the new id, needing 2 *
    // (size() + 1) slots forces a rebuild. The first add finds the table empty and builds 16
    // slots.
    if (2 * (size() + 1) > lookup_.size()) {
        rebuild_lookup();
    } else {
        insert_lookup(size() - 1);
    }
}

void RescoreStore::insert_lookup(uint64_t row) {
    const uint64_t mask = lookup_.size() - 1;
    // Linear probing; the capacity is a power of two, so the mask wraps the index, and the
    // half-empty table guarantees a free slot.
    uint64_t slot = hash_id(ids_[row]) >> 20 & mask;
    while (lookup_[slot] != kNoRow) slot = (slot + 1) & mask;
    lookup_[slot] = static_cast<uint32_t>(row);
}

void RescoreStore::rebuild_lookup() {
    uint64_t capacity = 16;
    while (capacity < 2 * (size() + 1)) capacity *= 2;
    lookup_.assign(capacity, kNoRow);
    for (uint64_t r = 0; r < size(); ++r) insert_lookup(r);
}

void RescoreStore::rows_of(uint64_t id, std::vector<uint64_t>& rows) const {
    if (lookup_.empty()) return;
    const std::size_t first = rows.size();
    const uint64_t mask = lookup_.size() - 1;
    // An id may own several rows; every row holding it is collected, probing until an empty slot
    // ends the chain.
    for (uint64_t slot = hash_id(id) >> 20 & mask; lookup_[slot] != kNoRow; slot = (slot + 1) & mask) {
        if (ids_[lookup_[slot]] == id) rows.push_back(lookup_[slot]);
    }
    // Only the rows appended by this call are sorted, ascending.
    std::sort(rows.begin() + static_cast<std::ptrdiff_t>(first), rows.end());
}

uint64_t RescoreStore::remove(const Allowlist& doomed) {
    // Rows below on_disk are on disk through file_slots_; row r at or above it sits in memory_ at
    // index r - on_disk. Compaction keeps that split because the disk rows come first.
    const uint64_t on_disk = rows_on_disk();
    uint64_t kept = 0;
    uint64_t kept_on_disk = 0;
    for (uint64_t r = 0; r < size(); ++r) {
        if (doomed.contains(ids_[r])) continue;
        ids_[kept] = ids_[r];
        if (!scales_.empty()) scales_[kept] = scales_[r];
        if (!sq_norms_.empty()) sq_norms_[kept] = sq_norms_[r];
        if (r < on_disk) {
            file_slots_[kept_on_disk++] = file_slots_[r];
        } else if (kept != r && row_bytes_ > 0) {
            const uint64_t from = (r - on_disk) * row_bytes_;
            const uint64_t to = (kept - kept_on_disk) * row_bytes_;
            std::memmove(memory_.data() + to, memory_.data() + from, row_bytes_);
        }
        ++kept;
    }
    const uint64_t removed = size() - kept;
    if (removed == 0) return 0;
    ids_.resize(kept);
    if (!scales_.empty()) scales_.resize(kept);
    if (!sq_norms_.empty()) sq_norms_.resize(kept);
    file_slots_.resize(kept_on_disk);
    memory_.resize((kept - kept_on_disk) * row_bytes_);
    // Row indexes have shifted, so the table is rebuilt from scratch.
    rebuild_lookup();
    return removed;
}

Status RescoreStore::row_bytes_of(uint64_t row, uint8_t* buffer) const {
    return disk_->read_at(disk_rows_offset_ + uint64_t{file_slots_[row]} * row_bytes_, {buffer, row_bytes_});
}

Result<std::vector<ScoredId>> RescoreStore::rescore(std::span<const float> prepared_query,
                                                    std::span<const ScoredId> candidates, uint64_t k) const {
    // Rows of the distinct candidate ids, in candidate order.
    std::vector<uint64_t> rows;
    rows.reserve(candidates.size());
    {
        std::unordered_set<uint64_t> seen;
        seen.reserve(candidates.size());
        for (const ScoredId& c : candidates) {
            // An id found in several candidates is looked up once, but every row stored under it
            // is scored.
            if (seen.insert(c.id).second) rows_of(c.id, rows);
        }
    }
    const uint64_t on_disk = rows_on_disk();
    std::vector<const uint8_t*> addresses(rows.size());
    std::vector<uint8_t> read_back;
    uint64_t disk_count = 0;
    for (uint64_t row : rows) disk_count += row < on_disk;
    // read_back is sized before any address into it is taken, so those pointers stay valid.
    read_back.resize(disk_count * row_bytes_);
    uint64_t next_read = 0;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        if (rows[i] < on_disk) {
            uint8_t* target = read_back.data() + next_read++ * row_bytes_;
            // A failed disk read aborts the whole rescore with its error.
            if (auto ok = row_bytes_of(rows[i], target); !ok) return std::unexpected(ok.error());
            addresses[i] = target;
        } else {
            addresses[i] = memory_.data() + (rows[i] - on_disk) * row_bytes_;
        }
    }
    std::vector<float> dots(rows.size());
    simd::dot_rows_typed(row_type(precision_), prepared_query.data(), dim_, addresses.data(), rows.size(),
                         dots.data());
    std::vector<ScoredId> out(rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        float s = dots[i];
        // Int8 dots come from integer codes and are multiplied by the row's scale to return to the
        // query's units.
        if (precision_ == Precision::Int8) s = s * scales_[rows[i]];
        switch (metric_) {
            case vocab::Metric::Cosine:
                // Both vectors have norm 1 up to the row's rounding.
                if (s > 1.0f) s = 1.0f;
                if (s < -1.0f) s = -1.0f;
                break;
            case vocab::Metric::Dot: break;
            // l2 ranks by q·x - |x|²/2, which is -|q - x|²/2 plus a term fixed by the query, so
            // higher means nearer; dot 3 with squared norm 4 gives 1.
            case vocab::Metric::L2: s = s + sq_norms_[rows[i]] * -0.5f; break;
        }
        out[i] = ScoredId{ids_[rows[i]], s};
    }
    sort_by_score_desc(out);
    // At most k results remain, and fewer when candidates have no stored rows.
    if (out.size() > k) out.resize(k);
    return out;
}

}  // namespace kivo::search
