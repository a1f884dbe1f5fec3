/*
 * Reads a file into a string, either without a limit or with a size limit and a check of the file
 * type. Both functions empty text, open the file and leave reading and closing to readToEnd; after
 * an error text is empty.
 */
#include "QBPlatformReadFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace qbplatform {

namespace {

constexpr size_t kNoLimit = static_cast<size_t>(-1);

// Reads the open file to its end, failing with EFBIG once it holds more than maxBytes.
// Closes the descriptor.
int readToEnd(int fd, std::string& text, size_t maxBytes) {
    char buffer[8192];
    int error = 0;
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n > 0) {
            // text starts empty and never exceeds maxBytes, so the subtraction cannot wrap. With a
            // limit of 10000 and 8192 bytes read, 1808 more pass and 1809 give EFBIG.
            if (static_cast<size_t>(n) > maxBytes - text.size()) {
                error = EFBIG;
                break;
            }
            text.append(buffer, static_cast<size_t>(n));
        } else if (n == 0) {
            break;
        } else if (errno != EINTR) {
            error = errno;
            break;
        }
    }
    ::close(fd);
    if (error != 0) {
        text.clear();
    }
    return error;
}

}  // namespace

int readWholeFile(const std::string& path, std::string& text) {
    text.clear();
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return errno;
    }
    return readToEnd(fd, text, kNoLimit);
}

int readRegularFile(const std::string& path, std::string& text, size_t maxBytes) {
    text.clear();
    // O_NONBLOCK keeps the open from hanging on a FIFO without a writer. The type is then checked
    // on the open descriptor, so it belongs to the very file that is read.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        return errno;
    }
    struct stat st;
    if (::fstat(fd, &st) != 0) {
        const int error = errno;
        ::close(fd);
        return error;
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        return EINVAL;
    }
    if (static_cast<uint64_t>(st.st_size) > maxBytes) {
        ::close(fd);
        return EFBIG;
    }
    return readToEnd(fd, text, maxBytes);  // the limit holds also for a file that grows meanwhile
}

}  // namespace qbplatform
