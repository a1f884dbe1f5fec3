/*
 * Sets an open file's length by seeking to the new end and then truncating or extending there.
 * Success leaves the file offset at size, so a caller that writes from the start must seek back
 * first.
 */
#include "QBSystemFileAllocate.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "QBCheck.h"

bool QBFileAllocate(int fd, const std::string& path, int64_t size) {
    QBEXPECT(QB_WIN32, fd >= 0);
    QBLOG(QB_WIN32, INFO, "Allocating file '", path, "' to size ", size);
    // Files are sparse by nature here: ftruncate sets the length without writing blocks.
    if (::lseek(fd, static_cast<off_t>(size), SEEK_SET) < 0) {
        const int error = errno;
        QBLOG(QB_WIN32, WARN, "Error setting file pointer on file '", path, "'", " [",
              QBLog::errorMessageWin32(error), "]");
        // Logging may change errno, so the saved value is put back for the caller.
        errno = error;
        return false;
    }
    if (::ftruncate(fd, static_cast<off_t>(size)) != 0) {
        const int error = errno;
        QBLOG(QB_WIN32, WARN, "Error setting end of file on file '", path, "'", " [",
              QBLog::errorMessageWin32(error), "]");
        errno = error;
        return false;
    }
    return true;
}
