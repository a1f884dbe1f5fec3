#include "QBPlatformReadFile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace qbplatform {

int readWholeFile(const std::string& path, std::string& text) {
    text.clear();
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return errno;
    }
    char buffer[8192];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n > 0) {
            text.append(buffer, static_cast<size_t>(n));
        } else if (n == 0) {
            break;
        } else if (errno != EINTR) {
            int error = errno;
            ::close(fd);
            text.clear();
            return error;
        }
    }
    ::close(fd);
    return 0;
}

}  // namespace qbplatform
