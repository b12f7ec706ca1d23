// A read-only file descriptor read at given offsets (pread), for data that
// stays on disk while an index is in use. It keeps the file it was opened on:
// a rename over its path by a later save does not change what it reads.
#pragma once

#include <cstdint>
#include <span>
#include <utility>

#include "error.h"

namespace kivo::io {

class PositionalFile {
public:
    // Takes ownership of `fd` (open for reading).
    explicit PositionalFile(int fd) : fd_(fd) {}
    // A copy reads the same open file through its own descriptor (dup).
    PositionalFile(const PositionalFile& other);
    PositionalFile(PositionalFile&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    PositionalFile& operator=(PositionalFile other) noexcept {
        std::swap(fd_, other.fd_);
        return *this;
    }
    ~PositionalFile();

    // Fills all of `out` from `offset`. A file that ends first (cut short
    // since it was opened) fails with Io saying so; other failures carry the
    // operating system's error.
    Status read_at(uint64_t offset, std::span<uint8_t> out) const;

private:
    int fd_ = -1;
};

}  // namespace kivo::io
