/*
 * Opens a program file and keeps its descriptor only when every check on the way to it passes. The
 * public open splits the path, resolves the folder part, walks that folder from the root with
 * _checkFolder at each step and ends with _checkProgram on the file itself. A failing step stores
 * its reason through _refuse, while the local HeldFd objects close what was opened. Only the last
 * step hands the descriptor to m_fd, and each new open starts by dropping the earlier result.
 */
#include "PlatformTrustedProgram.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

constexpr int kWalkFlags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// The mask drops the file type bits and keeps the permissions with setuid, setgid and sticky:
// 0100644 gives "0644", 041777 gives "1777".
std::string modeText(mode_t mode) {
    char text[8];
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
    return text;
}

// The components of an absolute path without links, "." or "..", as realpath makes it.
std::vector<std::string> pathComponents(const std::string& path) {
    std::vector<std::string> parts;
    // Starts behind the leading '/': "/usr/lib" gives "usr" (1 to 3) and "lib" (5 to 7), and "/"
    // gives no component at all.
    size_t start = 1;
    while (start < path.size()) {
        size_t slash = path.find('/', start);
        if (slash == std::string::npos) {
            slash = path.size();
        }
        if (slash > start) {
            parts.push_back(path.substr(start, slash - start));
        }
        start = slash + 1;
    }
    return parts;
}

// A descriptor closed when it goes.
class HeldFd {
public:
    explicit HeldFd(int fd) : m_fd(fd) {}
    ~HeldFd() {
        if (m_fd >= 0) {
            ::close(m_fd);
        }
    }
    HeldFd(const HeldFd&) = delete;
    HeldFd& operator=(const HeldFd&) = delete;
    int get() const { return m_fd; }
    // Gives the descriptor to the caller, who must close it; with -1 left here the destructor does
    // nothing.
    int release() {
        const int fd = m_fd;
        m_fd = -1;
        return fd;
    }
    void reset(int fd) {
        if (m_fd >= 0) {
            ::close(m_fd);
        }
        m_fd = fd;
    }

private:
    int m_fd;
};

}  // namespace

PlatformTrustedProgram::~PlatformTrustedProgram() {
    if (m_fd >= 0) {
        ::close(m_fd);
    }
}

std::string PlatformTrustedProgram::runPath(int childFd) {
    return "/proc/self/fd/" + std::to_string(childFd);
}

bool PlatformTrustedProgram::_refuse(const std::string& why) {
    m_refusal = why;
    return false;
}

bool PlatformTrustedProgram::_trustedOwner(uid_t uid) const {
    return uid == 0 || uid == ::geteuid();
}

bool PlatformTrustedProgram::_checkFolder(const std::string& folder, const struct stat& status) {
    if (!_trustedOwner(status.st_uid)) {
        return _refuse("the folder '" + folder + "' belongs to uid " + std::to_string(status.st_uid));
    }
    // Write bits for group or others pass only together with the sticky bit: 0775 is refused, 1777
    // is accepted.
    if ((status.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (status.st_mode & S_ISVTX) == 0) {
        return _refuse("the folder '" + folder + "' may be written by group or others (mode " +
                       modeText(status.st_mode) + ")");
    }
    return true;
}

bool PlatformTrustedProgram::_checkProgram(const struct stat& status) {
    // O_PATH with O_NOFOLLOW opens a link itself instead of failing, so a link has to be
    // recognised here by its type.
    if (S_ISLNK(status.st_mode)) {
        return _refuse("it is a link");
    }
    if (!S_ISREG(status.st_mode)) {
        return _refuse("it is not a regular file");
    }
    if (!_trustedOwner(status.st_uid)) {
        return _refuse("it belongs to uid " + std::to_string(status.st_uid));
    }
    if ((status.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        return _refuse("it may be written by group or others (mode " + modeText(status.st_mode) + ")");
    }
    if ((status.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) == 0) {
        return _refuse("it is not executable (mode " + modeText(status.st_mode) + ")");
    }
    return true;
}

bool PlatformTrustedProgram::open(const std::string& path) {
    if (m_fd >= 0) {
        ::close(m_fd);
        m_fd = -1;
    }
    m_path = path;
    m_checkedPath.clear();
    m_refusal.clear();
    const size_t slash = path.rfind('/');
    // The order of the tests matters: for an empty path size() - 1 wraps round, and without a
    // leading '/' rfind may have found nothing.
    if (path.empty() || path[0] != '/' || slash == path.size() - 1) {
        return _refuse("it is not an absolute path of a file");
    }
    const std::string name = path.substr(slash + 1);
    // The last component is not resolved by realpath, so these two would name a folder rather than
    // an entry in it.
    if (name == "." || name == "..") {
        return _refuse("it is not an absolute path of a file");
    }
    // The folder without links: each link on the way is judged by the folders it leads through.
    char resolved[PATH_MAX];
    if (::realpath(slash == 0 ? "/" : path.substr(0, slash).c_str(), resolved) == nullptr) {
        return _refuse(errno == ENOENT || errno == ENOTDIR ? "it does not exist"
                                                           : std::string("its folder: ") + std::strerror(errno));
    }
    const std::string folder = resolved;
    // For "/tool" the folder "/" becomes "", which gives "/tool" and not "//tool". The path is set
    // before the checks and so stays readable after a later refusal.
    m_checkedPath = (folder == "/" ? "" : folder) + "/" + name;

    HeldFd current(::open("/", kWalkFlags));
    struct stat status {};
    if (current.get() < 0 || ::fstat(current.get(), &status) != 0) {
        return _refuse(std::string("the folder '/': ") + std::strerror(errno));
    }
    if (!_checkFolder("/", status)) {
        return false;
    }
    std::string walked;
    for (const std::string& component : pathComponents(folder)) {
        walked += "/" + component;
        const int next = ::openat(current.get(), component.c_str(), kWalkFlags);
        if (next < 0) {
            // A link put on the way since realpath looked (ELOOP, ENOTDIR) or a folder gone.
            return _refuse("the folder '" + walked + "': " + std::strerror(errno));
        }
        // The next folder was opened relative to the old descriptor, which may be closed only now.
        current.reset(next);
        if (::fstat(current.get(), &status) != 0) {
            return _refuse("the folder '" + walked + "': " + std::strerror(errno));
        }
        if (!_checkFolder(walked, status)) {
            return false;
        }
    }
    HeldFd program(::openat(current.get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (program.get() < 0) {
        return _refuse(errno == ENOENT ? "it does not exist" : std::strerror(errno));
    }
    if (program.get() <= STDERR_FILENO) {
        // Never one of the three a child's standard streams are put at.
        program.reset(::fcntl(program.get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1));
    }
    if (::fstat(program.get(), &status) != 0) {
        return _refuse(std::strerror(errno));
    }
    if (!_checkProgram(status)) {
        return false;
    }
    // It is run as /proc/self/fd/N: without a /proc that shows this process's descriptors (a
    // container without one) it could not be, which is better said now than at each start.
    struct stat throughProc {};
    // stat follows the /proc entry to the open file; the same device and inode show that the name
    // leads to the file checked above.
    if (::stat(runPath(program.get()).c_str(), &throughProc) != 0 || throughProc.st_dev != status.st_dev ||
        throughProc.st_ino != status.st_ino) {
        return _refuse("/proc does not show this process's descriptors, through which it is run");
    }
    m_fd = program.release();
    return true;
}
