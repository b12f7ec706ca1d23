// Checksum: four FNV-1a lanes over 8-byte words, folded with the length.
#include "io/checksum.h"

#include <algorithm>
#include <cstring>

namespace kivo::io {

namespace {

constexpr uint64_t kPrime = 0x100000001b3ULL;

// Builds the word from p[7] down to p[0], so p[0] is the lowest byte on any host byte order.
uint64_t load_le64(const uint8_t* p) {
    uint64_t v = 0;
    for (int b = 7; b >= 0; --b) v = v << 8 | p[b];
    return v;
}

}  // namespace

void Checksum::mix_block(const uint8_t* block) {
    // Each of the four lanes takes its own 8-byte word of the 32-byte block.
    for (int lane = 0; lane < 4; ++lane) lanes_[lane] = (lanes_[lane] ^ load_le64(block + 8 * lane)) * kPrime;
}

void Checksum::update(std::span<const uint8_t> bytes) {
    if (bytes.empty()) return;  // an empty vector's data() may be null, which memcpy must not see
    total_ += bytes.size();
    std::size_t i = 0;
    // Bytes held back by an earlier call are topped up to a full block first. For example, 20
    // pending plus 5 new gives 25 pending and returns.
    if (pending_size_ > 0) {
        const std::size_t take = std::min<std::size_t>(32 - pending_size_, bytes.size());
        std::memcpy(pending_ + pending_size_, bytes.data(), take);
        pending_size_ += static_cast<unsigned>(take);
        i = take;
        if (pending_size_ < 32) return;
        mix_block(pending_);
        pending_size_ = 0;
    }
    // Whole blocks are mixed straight from the input, and the tail of under 32 bytes waits for the
    // next call or value().
    for (; i + 32 <= bytes.size(); i += 32) mix_block(bytes.data() + i);
    std::memcpy(pending_, bytes.data() + i, bytes.size() - i);
    pending_size_ = static_cast<unsigned>(bytes.size() - i);
}

uint64_t Checksum::value() const {
    // value() leaves the state untouched. It folds each lane's bytes lowest first, then the
    // pending bytes, then the total length, so how the input was split across update calls does
    // not change the result.
    uint64_t h = 0xcbf29ce484222325ULL;
    for (uint64_t lane : lanes_) {
        for (int b = 0; b < 8; ++b) h = (h ^ ((lane >> (8 * b)) & 0xff)) * kPrime;
    }
    for (unsigned b = 0; b < pending_size_; ++b) h = (h ^ pending_[b]) * kPrime;
    for (int b = 0; b < 8; ++b) h = (h ^ ((total_ >> (8 * b)) & 0xff)) * kPrime;
    return h;
}

}  // namespace kivo::io
