// What every index type's operations share: the plan through which the
// engine spreads a batch of queries over its threads, and what the reader
// of an index body knows when the body begins.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "config.h"
#include "interrupt.h"
#include "quantize/pipeline.h"
#include "search/topk.h"

namespace kivo::io {
class ByteReader;
class ByteWriter;
struct Header;
}  // namespace kivo::io

namespace kivo::search {

// Queries per task of the code scans: a group shares each pass over the
// codes, and there are still enough tasks to spread over the cores.
inline constexpr std::size_t kScanGroup = 32;
// Queries per task of the graph walks (no shared scan work): small tasks
// keep the threads evenly busy.
inline constexpr std::size_t kWalkGroup = 4;

// A batch search prepared once per call (the allowlist's runs, members or
// nodes) and then run, from several threads at once, on groups of at most
// `group` transformed queries (padded_dim floats each). run() fills rows[j]
// with query j's results, best first, and returns false when `stop` fired.
struct BatchPlan {
    std::size_t group = kScanGroup;
    std::function<bool(const float* const* queries, std::size_t nq, std::vector<ScoredId>* rows,
                       const InterruptCheck& stop)>
        run;
};

// What the reader of an index body knows: the header, the configuration it
// gives and the pipeline built from it (whose rotation is not drawn yet).
struct BodyInfo {
    const io::Header& header;
    const vocab::EngineConfig& config;
    const quantize::QuantPipeline& pipeline;
};

}  // namespace kivo::search
