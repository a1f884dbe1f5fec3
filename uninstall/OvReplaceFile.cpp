#include "OvReplaceFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <new>
#include <vector>

#include "OvLastError.h"
#include "PlatformFdIo.h"

namespace {

OvReplaceCheck g_check;

// The folder of path ("." for a bare name), which is synced after the rename so that the new
// name survives a crash as well.
std::string folderOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) {
        return ".";
    }
    return slash == 0 ? "/" : path.substr(0, slash);
}

bool replace(const std::string& target, const void* bytes, size_t length, mode_t mode) {
    // mkstemp wants a writable pattern; the name stays in the target's folder so that the rename
    // never crosses file systems.
    std::string pattern = target + ".XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    const int fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    const std::string temporary(name.data());
    bool ok = ::fchmod(fd, mode) == 0;
    if (ok && g_check && !g_check(target)) {
        errno = ENOSPC;
        ok = false;
    }
    ok = ok && PlatformFdWriteAll(fd, bytes, length) && ::fsync(fd) == 0;
    ok = ::close(fd) == 0 && ok;
    ok = ok && ::rename(temporary.c_str(), target.c_str()) == 0;
    if (!ok) {
        ::unlink(temporary.c_str());
        return false;
    }
    const int folder = ::open(folderOf(target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder >= 0) {
        ::fsync(folder);  // the content is in place already; a failure here loses nothing
        ::close(folder);
    }
    return true;
}

}  // namespace

bool _ov_replaceFile(const char* path, const void* bytes, size_t length, mode_t mode) {
    if (path == nullptr || *path == '\0' || (bytes == nullptr && length > 0)) {
        _ov_setLastError(kOvErrorInvalidArgument);
        return false;
    }
    try {
        if (replace(path, bytes, length, mode)) {
            return true;
        }
    } catch (const std::bad_alloc&) {
        // reported as a failed write below
    }
    _ov_setLastError(kOvErrorDiskIo);
    return false;
}

void _ov_setReplaceCheckForTesting(OvReplaceCheck check) {
    g_check = std::move(check);
}
