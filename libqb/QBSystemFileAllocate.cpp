#include "QBSystemFileAllocate.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "QBCheck.h"
#include "QBPlatformUtf16Count.h"

bool QBFileAllocate(const std::string& path, int64_t size) {
    QBEXPECT(QB_WIN32, !path.empty());
    QBLOG(QB_WIN32, INFO, "Allocating file '", path, "' to size ", size);
    if (!qbplatform::fitsUtf16Buffer(path, 260)) {
        QBLOG(QB_WIN32, WARN, "Unicode conversion failed for file '", path, "', not allocating.");
        return false;
    }
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) {
        fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    }
    if (fd < 0) {
        QBLOG(QB_WIN32, WARN, "Error opening file '", path, "' to allocate it, not allocating.");
        return false;
    }
    // Files are sparse by nature here: ftruncate sets the length without writing blocks.
    bool result = true;
    if (::lseek(fd, static_cast<off_t>(size), SEEK_SET) < 0) {
        int error = errno;
        QBLOG(QB_WIN32, WARN, "Error setting file pointer on file '", path, "'", " [",
              QBLog::errorMessageWin32(error), "]");
        result = false;
    } else if (::ftruncate(fd, static_cast<off_t>(size)) != 0) {
        int error = errno;
        QBLOG(QB_WIN32, WARN, "Error setting end of file on file '", path, "'", " [",
              QBLog::errorMessageWin32(error), "]");
        result = false;
    }
    if (::close(fd) != 0) {
        int error = errno;
        QBLOG(QB_WIN32, WARN, "Error closing file '", path, "'", " [", QBLog::errorMessageWin32(error), "]");
    }
    return result;
}
