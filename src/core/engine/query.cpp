// search of the codes: query validation, the one transform and the held
// index's search (search() adds rescoring, rescore.cpp).
#include "engine/engine.h"

namespace kivo::engine {

Result<std::vector<search::ScoredId>> Kivo::search_codes(std::span<const float> query, uint64_t k,
                                                        std::optional<std::span<const uint64_t>> allowlist) const {
    if (query.size() != config_.dim) {
        return std::unexpected(KivoError::dimension_mismatch(config_.dim, query.size()));
    }
    if (len() == 0) return std::unexpected(nothing_to_search());
    const std::vector<float> q = pipeline_.transform_query(query);
    return std::visit([&](const auto& index) { return index.search(pipeline_, q, k, allowlist); }, index_);
}

}  // namespace kivo::engine
