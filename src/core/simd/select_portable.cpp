// The portable path of the pruning pass's skip rule: one code at a time.
#include "simd/select.h"
#include "simd/select_kernel.h"

namespace kivo::simd::portable {

namespace {

template <Adjust M>
std::size_t keep_all(const BlockSelect& b, uint32_t* keep) {
    const std::size_t with_norm = b.with_norm < b.count ? b.with_norm : b.count;
    const std::size_t kept = keep_span<M>(b, 0, with_norm, true, keep);
    return kept + keep_span<M>(b, with_norm, b.count, false, keep + kept);
}

}  // namespace

std::size_t select_block(const BlockSelect& block, uint32_t* keep) {
    return with_adjust(block.adjust, [&](auto m) { return keep_all<decltype(m)::value>(block, keep); });
}

}  // namespace kivo::simd::portable
