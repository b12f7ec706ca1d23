// A streaming 64-bit checksum of a byte sequence (FNV-1a over 8-byte
// little-endian words, four interleaved lanes, then the tail bytes): cheap
// enough to check every byte of a large section at load, and the same value
// whatever pieces the bytes arrive in.
#pragma once

#include <cstdint>
#include <span>

namespace kivo::io {

class Checksum {
public:
    void update(std::span<const uint8_t> bytes);
    // The checksum of every byte given so far.
    uint64_t value() const;

private:
    void mix_block(const uint8_t* block);  // 32 bytes, one word per lane

    uint64_t lanes_[4] = {0xcbf29ce484222325ULL, 0x84222325cbf29ce4ULL, 0x9ce484222325cbf2ULL,
                          0x2325cbf29ce48422ULL};
    uint8_t pending_[32] = {};
    unsigned pending_size_ = 0;
    uint64_t total_ = 0;
};

}  // namespace kivo::io
