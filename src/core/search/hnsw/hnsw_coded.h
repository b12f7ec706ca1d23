// The scratch of an insertion scored on the packed codes (Hnsw::link_coded):
// one per thread, reused from node to node so that an insertion allocates
// nothing once its buffers have grown.
#pragma once

#include <cstdint>
#include <vector>

#include "search/hnsw/hnsw.h"
#include "search/hnsw/hnsw_layer.h"

namespace kivo::search {

struct CodedScratch {
    detail::VisitedSet visited;
    std::vector<float> base_row;   // a pruned list's owner, dequantized
    std::vector<float> row;        // the candidate being tested, dequantized
    std::vector<const uint8_t*> codes;
    std::vector<float> scores;
    std::vector<Candidate> pool;   // one selection's candidates, best first
    std::vector<uint32_t> kept;
    std::vector<uint32_t> list;    // a copy of one neighbour list
};

}  // namespace kivo::search
