// make_index and read_index: the index type chosen from the variant's list.
#include "search/index.h"

namespace kivo::search {

namespace {

template <std::size_t... I>
Index make_at(std::size_t type, const vocab::EngineConfig& config, uint64_t pbv, std::index_sequence<I...>) {
    using Make = Index (*)(const vocab::EngineConfig&, uint64_t);
    static constexpr Make makers[] = {[](const vocab::EngineConfig& c, uint64_t p) -> Index {
        return std::variant_alternative_t<I, Index>::create(c, p);
    }...};
    return makers[type](config, pbv);
}

template <std::size_t... I>
Result<Index> read_at(std::size_t type, io::ByteReader& reader, const BodyInfo& info, std::index_sequence<I...>) {
    using Read = Result<Index> (*)(io::ByteReader&, const BodyInfo&);
    static constexpr Read readers[] = {[](io::ByteReader& r, const BodyInfo& i) -> Result<Index> {
        auto read = std::variant_alternative_t<I, Index>::read_body(r, i);
        KIVO_TRY(read);
        // Constructs by position rather than by type, so the variant holds exactly alternative I.
        return Index(std::in_place_index<I>, std::move(*read));
    }...};
    return readers[type](reader, info);
}

// One index per alternative of Index, e.g. 0, 1, 2 for three alternatives, which expands both
// tables.
constexpr auto kAll = std::make_index_sequence<std::variant_size_v<Index>>{};

}  // namespace

// The numeric value of config.index_type is used directly as the position of the alternative to
// create.
Index make_index(const vocab::EngineConfig& config, uint64_t packed_bytes_per_vec) {
    return make_at(static_cast<std::size_t>(config.index_type), config, packed_bytes_per_vec, kAll);
}

// Uses the same position mapping as make_index, but the type comes from the config stored in the
// body info.
Result<Index> read_index(io::ByteReader& reader, const BodyInfo& info) {
    return read_at(static_cast<std::size_t>(info.config.index_type), reader, info, kAll);
}

}  // namespace kivo::search
