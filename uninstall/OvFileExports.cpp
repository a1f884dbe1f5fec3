// The exports that leave a note for the service in the installation folder instead of asking it:
// an accepted EULA (one line appended to accepteula.txt) and the pause of uploads (user.dat).
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <string>

#include "OvFile.h"
#include "OvInstallDir.h"
#include "OvLastError.h"
#include "ov_api.h"

namespace {

// Appends the line with one write on a descriptor opened for appending, so that lines of
// applications writing at the same time never interleave.
bool appendLine(const std::string& path, const std::string& line) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        return false;
    }
    ssize_t written;
    do {
        written = ::write(fd, line.data(), line.size());
    } while (written < 0 && errno == EINTR);
    const bool closed = ::close(fd) == 0;
    return closed && written == static_cast<ssize_t>(line.size());
}

// Replaces the file's content: the text goes to a temporary file beside it, which then takes its
// name, so a failed write leaves the old content in place.
bool replaceFile(const std::string& path, const std::string& text) {
    const std::string temporary = path + ".tmp";
    if (!_ov_writeFile(temporary.c_str(), "wb", text.data(), text.size())) {
        ::unlink(temporary.c_str());
        return false;
    }
    if (::rename(temporary.c_str(), path.c_str()) != 0) {
        ::unlink(temporary.c_str());
        return false;
    }
    return true;
}

}  // namespace

extern "C" {

int ov_acceptEULA(int32_t eulaId, const char* eulaName, int reserved) {
    if (eulaId < 0 || eulaName == nullptr || *eulaName == '\0' || reserved != 0 ||
        std::strpbrk(eulaName, "\r\n") != nullptr) {
        return _ov_fail(kOvErrorInvalidArgument);
    }
    _ov_setLastError(kOvErrorInternal);
    try {
        std::string path;
        if (!_ov_installFilePath("accepteula.txt", path) ||
            !appendLine(path, std::to_string(eulaId) + "_" + eulaName + "\r\n")) {
            return _ov_fail(kOvErrorDiskIo);
        }
    } catch (const std::bad_alloc&) {
        return _ov_fail(kOvErrorMemory);
    }
    _ov_setLastError(kOvErrorSuccess);
    return 0;
}

int ov_setUploadState(int64_t pausedUntil, int reserved) {
    if (reserved != 0) {
        return _ov_fail(kOvErrorInvalidArgument);
    }
    _ov_setLastError(kOvErrorInternal);
    try {
        std::string path;
        if (!_ov_installFilePath("user.dat", path) ||
            !replaceFile(path, "UploadsPausedUntil=" + std::to_string(pausedUntil) + "\r\n")) {
            return _ov_fail(kOvErrorDiskIo);
        }
    } catch (const std::bad_alloc&) {
        return _ov_fail(kOvErrorMemory);
    }
    _ov_setLastError(kOvErrorSuccess);
    return 0;
}

}  // extern "C"
