/*
 * Reads, writes and copies through descriptors, carrying on after short transfers and EINTR. Both
 * read forms share readSpan, which returns how much it got and, when that is less than asked,
 * leaves errno at 0 for the end of the file or at the error. PlatformFdCopyAtMost depends on that
 * to tell a finished copy from a failed one.
 */
#include "PlatformFdIo.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <memory>

namespace {

constexpr size_t kCopyBlock = 65536;

// The read loop of both read forms: read(into, count, done) reads into the span left after the
// done bytes.
template <typename Read>
size_t readSpan(void* buffer, size_t length, Read read) {
    char* bytes = static_cast<char*>(buffer);
    size_t done = 0;
    while (done < length) {
        const ssize_t got = read(bytes + done, length - done, done);
        if (got > 0) {
            done += static_cast<size_t>(got);
        } else if (got == 0) {
            errno = 0;  // the end of the file
            break;
        } else if (errno != EINTR) {
            break;
        }
    }
    return done;
}

}  // namespace

size_t PlatformFdReadAll(int fd, void* buffer, size_t length) {
    return readSpan(buffer, length, [fd](char* into, size_t count, size_t) { return ::read(fd, into, count); });
}

size_t PlatformFdReadAllAt(int fd, void* buffer, size_t length, off_t offset) {
    return readSpan(buffer, length, [fd, offset](char* into, size_t count, size_t done) {
        // pread leaves the descriptor's own position alone, so the offset has to move with done.
        return ::pread(fd, into, count, offset + static_cast<off_t>(done));
    });
}

bool PlatformFdWriteAll(int fd, const void* buffer, size_t length) {
    const char* bytes = static_cast<const char*>(buffer);
    size_t done = 0;
    while (done < length) {
        const ssize_t put = ::write(fd, bytes + done, length - done);
        if (put > 0) {
            done += static_cast<size_t>(put);
        } else if (put == 0) {
            // A write of 0 bytes sets no errno and could repeat without end, so it is made an
            // error.
            errno = EIO;
            return false;
        } else if (errno != EINTR) {
            return false;
        }
    }
    return true;
}

bool PlatformFdCopy(int from, int to) {
    return PlatformFdCopyAtMost(from, to, INT64_MAX) >= 0;
}

int64_t PlatformFdCopyAtMost(int from, int to, int64_t limit) {
    std::unique_ptr<char[]> block(new char[kCopyBlock]);
    int64_t copied = 0;
    while (copied < limit) {
        // With a limit of 100000 the blocks are 65536 and then 34464; a limit of 0 or less copies
        // nothing.
        const size_t want = static_cast<size_t>(std::min<int64_t>(limit - copied, kCopyBlock));
        const size_t got = PlatformFdReadAll(from, block.get(), want);
        // Kept before the write below can change errno.
        const int readError = got < want ? errno : 0;  // 0 also at the end of the file
        if (got > 0 && !PlatformFdWriteAll(to, block.get(), got)) {
            return -1;
        }
        copied += static_cast<int64_t>(got);
        if (got < want) {
            errno = readError;
            return readError == 0 ? copied : -1;
        }
    }
    return copied;
}
