// The portable path of the pruning pass's skip rule: one code at a time.
#include "simd/select.h"
#include "simd/select_kernel.h"

namespace kivo::simd::portable {

std::size_t select_block(const BlockSelect& block, uint32_t* keep) {
    return select_by_norm(block, keep, [&](auto tag, std::size_t begin, std::size_t end, bool adjusted,
                                              uint32_t* out) {
        return keep_span<decltype(tag)::value>(block, begin, end, adjusted, out);
    });
}

}  // namespace kivo::simd::portable
