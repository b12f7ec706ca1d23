// Names, byte mappings and derived sizes of the shared vocabulary.
#include "config.h"

#include <algorithm>
#include <bit>
#include <cmath>

namespace kivo::vocab {

// Every enumerator returns inside the switch; the trailing return covers values outside the enum,
// such as one cast from a byte, and names them "cosine".
std::string_view metric_name(Metric metric) {
    switch (metric) {
        case Metric::Cosine: return "cosine";
        case Metric::Dot: return "dot";
        case Metric::L2: return "l2";
    }
    return "cosine";
}

// Out-of-range values, as with metrics, fall through to "BruteForce".
std::string_view index_type_name(IndexType index_type) {
    switch (index_type) {
        case IndexType::BruteForce: return "BruteForce";
        case IndexType::IvfFlat: return "IvfFlat";
        case IndexType::Hnsw: return "Hnsw";
    }
    return "BruteForce";
}

// Every value other than Closest, including out-of-range ones, is named "diverse".
std::string_view hnsw_selection_name(HnswSelection selection) {
    return selection == HnswSelection::Closest ? "closest" : "diverse";
}

// None breaks out of the switch to share the final "none" with out-of-range values.
std::string_view rescore_precision_name(RescorePrecision precision) {
    switch (precision) {
        case RescorePrecision::Float32: return "float32";
        case RescorePrecision::Float16: return "float16";
        case RescorePrecision::Int8: return "int8";
        case RescorePrecision::None: break;
    }
    return "none";
}

// Bytes 0, 1 and 2 map to Cosine, Dot and L2 in that order.
std::optional<Metric> metric_from_byte(uint8_t byte) {
    if (byte > 2) return std::nullopt;
    return static_cast<Metric>(byte);
}

std::optional<IndexType> index_type_from_byte(uint8_t byte) {
    if (byte >= kIndexTypeCount) return std::nullopt;
    return static_cast<IndexType>(byte);
}

// Dimensions 0 and 1 give 1. Above 2^63 the next power of two needs bit 64, so nothing is
// returned. For example, 384 gives 512 and 512 stays 512.
std::optional<uint64_t> padded_dim_for(uint64_t dim) {
    if (dim < 2) return 1;
    if (dim > (uint64_t{1} << 63)) return std::nullopt;
    return std::bit_ceil(dim);
}

// This assumes n4_dims does not exceed padded_dim, which check_n4_dims enforces; otherwise the
// subtraction wraps.
uint64_t n2_dims_for(uint64_t padded_dim, uint64_t n4_dims) { return padded_dim - n4_dims; }

// Two 4-bit coordinates fit in a byte, and an odd count rounds up: 5 gives 3.
uint64_t pb4_per_vec_for(uint64_t n4_dims) { return n4_dims / 2 + n4_dims % 2; }

// Four 2-bit coordinates fit in a byte, rounded up. For example, padded 512 with n4 256 gives 128
// + 64 = 192 bytes.
uint64_t packed_bytes_per_vec_for(uint64_t padded_dim, uint64_t n4_dims) {
    const uint64_t n2 = n2_dims_for(padded_dim, n4_dims);
    return pb4_per_vec_for(n4_dims) + n2 / 4 + (n2 % 4 != 0 ? 1 : 0);
}

// With padded 512, n4 of 256 or 512 passes, while 254 (not a multiple of 4) and 513 (over the
// padded dimension) fail.
Status check_n4_dims(uint64_t n4_dims, uint64_t padded_dim, uint8_t bit_width) {
    if (n4_dims > padded_dim || (n4_dims < padded_dim && n4_dims % 4 != 0)) {
        return std::unexpected(KivoError::invalid_bit_width(bit_width));
    }
    return {};
}

// An ef_search of 0 means unset; with m 32 it gives 64.
uint64_t effective_ef_search(uint64_t hnsw_m, uint64_t hnsw_ef_search) {
    // 2 * m wraps for absurd m; such an m cannot be saved anyway.
    return hnsw_ef_search != 0 ? hnsw_ef_search : hnsw_m * 2;
}

// The max keeps the result finite: for m 1, ln is 0 and m 0 gives -inf, so both use 1e-9 and give
// 1e9. For m 32 the result is about 0.2885.
double level_multiplier(uint64_t hnsw_m) {
    return 1.0 / std::max(std::log(static_cast<double>(hnsw_m)), 1e-9);
}

}  // namespace kivo::vocab
