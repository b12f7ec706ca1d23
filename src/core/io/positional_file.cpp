// PositionalFile: pread with EINTR and short-read handling.
#include "io/positional_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <new>

namespace kivo::io {

// Starts at -1 so copying a descriptor-less file yields another one; otherwise the copy gets its
// own close-on-exec descriptor, which its destructor closes on its own.
PositionalFile::PositionalFile(const PositionalFile& other) : fd_(-1) {
    if (other.fd_ >= 0) {
        fd_ = ::fcntl(other.fd_, F_DUPFD_CLOEXEC, 0);
        // Out of descriptors: treated like exhausted memory.
        if (fd_ < 0) throw std::bad_alloc();
    }
}

PositionalFile::~PositionalFile() {
    if (fd_ >= 0) ::close(fd_);
}

Status PositionalFile::read_at(uint64_t offset, std::span<uint8_t> out) const {
    std::size_t done = 0;
    while (done < out.size()) {
        // pread ignores the shared file position, so duplicated descriptors never disturb each
        // other; offset + done resumes after a short read.
        const ssize_t got = ::pread(fd_, out.data() + done, out.size() - done, static_cast<off_t>(offset + done));
        if (got < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(KivoError::io_os(errno));
        }
        // Zero means end of file before out filled; without this the loop would spin forever.
        if (got == 0) {
            return std::unexpected(KivoError::io_text(
                "the index file ends before the rows it was loaded with (it was cut short after loading)"));
        }
        done += static_cast<std::size_t>(got);
    }
    return {};
}

}  // namespace kivo::io
