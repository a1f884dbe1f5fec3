#include "PlatformDirHandle.h"

#include <atomic>
#include <cerrno>
#include <deque>
#include <mutex>
#include <vector>

#include <fcntl.h>
#include <linux/openat2.h>
#include <stdio.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "PlatformFileId.h"

namespace {

// The search right on the folders on the way suffices, as for the user's own open: a folder the
// user may pass through but not list (0711) does not stop the walk.
constexpr int kFolderFlags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// The opened hook, which a test may set or clear while other threads open folders. The flag
// spares every open the lock while no hook is set (always, outside tests); the hook runs on a
// copy, outside the lock.
struct OpenedHookSlot {
    std::atomic<bool> set{false};
    std::mutex lock;
    PlatformDirHandle::OpenedHook hook;
};

OpenedHookSlot& openedHookSlot() {
    // Never destroyed: threads may still open folders while the process exits.
    static OpenedHookSlot* slot = new OpenedHookSlot;
    return *slot;
}

void runOpenedHook(const std::string& folder) {
    OpenedHookSlot& slot = openedHookSlot();
    if (!slot.set.load(std::memory_order_acquire)) {
        return;
    }
    PlatformDirHandle::OpenedHook hook;
    {
        std::lock_guard<std::mutex> guard(slot.lock);
        hook = slot.hook;
    }
    if (hook) {
        hook(folder);
    }
}

// The components of a path, "." and empty ones left out.
void appendComponents(const std::string& path, std::deque<std::string>& out, bool atFront) {
    std::vector<std::string> parts;
    size_t start = 0;
    while (start <= path.size()) {
        size_t slash = path.find('/', start);
        if (slash == std::string::npos) {
            slash = path.size();
        }
        const std::string part = path.substr(start, slash - start);
        if (!part.empty() && part != ".") {
            parts.push_back(part);
        }
        start = slash + 1;
    }
    if (atFront) {
        out.insert(out.begin(), parts.begin(), parts.end());
    } else {
        out.insert(out.end(), parts.begin(), parts.end());
    }
}

// A link that only root could have placed: root's, in a folder that is root's and that
// neither group nor others may write.
bool isTrustedLink(int folderFd, const std::string& name) {
    struct stat folder;
    struct stat link;
    if (::fstat(folderFd, &folder) != 0 || ::fstatat(folderFd, name.c_str(), &link, AT_SYMLINK_NOFOLLOW) != 0) {
        return false;
    }
    return S_ISLNK(link.st_mode) && link.st_uid == 0 && folder.st_uid == 0 &&
           (folder.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// Opens what lies at the path in one resolution that follows no link at all, on the way or at
// the name (openat2 with RESOLVE_NO_SYMLINKS); -1 with errno, ENOSYS from a kernel without openat2.
int openWithoutLinks(const std::string& path, int flags) {
    open_how how{};
    how.flags = static_cast<uint64_t>(flags | O_NOFOLLOW | O_CLOEXEC);
    how.resolve = RESOLVE_NO_SYMLINKS;
    return static_cast<int>(::syscall(SYS_openat2, AT_FDCWD, path.c_str(), &how, sizeof how));
}

bool readLink(int folderFd, const std::string& name, std::string& target) {
    std::vector<char> buffer(4096);
    const ssize_t length = ::readlinkat(folderFd, name.c_str(), buffer.data(), buffer.size());
    if (length < 0 || static_cast<size_t>(length) >= buffer.size()) {
        return false;
    }
    target.assign(buffer.data(), static_cast<size_t>(length));
    return true;
}

}  // namespace

PlatformDirHandle::~PlatformDirHandle() {
    _close();
}

void PlatformDirHandle::_close() {
    if (m_fd >= 0) {
        ::close(m_fd);
        m_fd = -1;
    }
}

void PlatformDirHandle::setOpenedHook(OpenedHook hook) {
    OpenedHookSlot& slot = openedHookSlot();
    std::lock_guard<std::mutex> guard(slot.lock);
    slot.set.store(static_cast<bool>(hook), std::memory_order_release);
    slot.hook = std::move(hook);
}

int PlatformDirHandle::open(const std::string& folder) {
    _close();
    if (folder.empty() || folder.find('\0') != std::string::npos) {
        errno = ENOENT;
        return -1;
    }
    int current = ::open(folder[0] == '/' ? "/" : ".", kFolderFlags);
    if (current < 0) {
        return -1;
    }
    std::deque<std::string> pending;
    appendComponents(folder, pending, false);
    int links = 0;
    while (!pending.empty()) {
        const std::string part = pending.front();
        pending.pop_front();
        const int next = ::openat(current, part.c_str(), kFolderFlags);
        if (next >= 0) {
            ::close(current);
            current = next;
            continue;
        }
        // A link opens as itself with O_PATH and O_NOFOLLOW, which O_DIRECTORY refuses with
        // ENOTDIR; ELOOP where a kernel answers so.
        const int code = errno;
        struct stat entry;
        const bool isLink = (code == ELOOP || code == ENOTDIR) &&
                            ::fstatat(current, part.c_str(), &entry, AT_SYMLINK_NOFOLLOW) == 0 &&
                            S_ISLNK(entry.st_mode);
        std::string target;
        if (!isLink || !isTrustedLink(current, part) || ++links > MAX_LINKS || !readLink(current, part, target) ||
            target.empty()) {
            ::close(current);
            errno = isLink ? ELOOP : code;
            return -1;
        }
        appendComponents(target, pending, true);
        if (target[0] == '/') {
            ::close(current);
            current = ::open("/", kFolderFlags);
            if (current < 0) {
                return -1;
            }
        }
    }
    if (::fstat(current, &m_status) != 0) {
        const int code = errno;
        ::close(current);
        errno = code;
        return -1;
    }
    m_fd = current;
    runOpenedHook(folder);
    return 0;
}

int PlatformDirHandle::openParentOf(const std::string& path) {
    _close();
    const size_t slash = path.find_last_of('/');
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    if (name.empty() || name == "." || name == "..") {
        errno = EISDIR;
        return -1;
    }
    const std::string folder = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
    if (open(folder) != 0) {
        return -1;
    }
    m_name = name;
    return 0;
}

int PlatformDirHandle::statEntry(const std::string& name, struct stat* out, bool followLink) const {
    return ::fstatat(m_fd, name.c_str(), out, followLink ? 0 : AT_SYMLINK_NOFOLLOW);
}

int PlatformDirHandle::fileIdEntry(const std::string& name, PlatformFileId& out) const {
    return PlatformFileId::ofEntry(m_fd, name.c_str(), out);
}

int PlatformDirHandle::openEntry(const std::string& name, int flags, mode_t mode) const {
    return ::openat(m_fd, name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
}

int PlatformDirHandle::openRegularFile(const std::string& name, int flags, mode_t mode) const {
    struct stat entry;
    if (statEntry(name, &entry) == 0 && !S_ISREG(entry.st_mode)) {
        errno = S_ISDIR(entry.st_mode) ? EISDIR : (S_ISLNK(entry.st_mode) ? ELOOP : EINVAL);
        return -1;
    }
    // Something swapped in between the look and the open is caught by the second look; the
    // non-blocking open keeps a FIFO from holding the thread until then. Nothing is cut before
    // the file is known to be one of its own.
    const int fd = openEntry(name, (flags & ~O_TRUNC) | O_NONBLOCK, mode);
    if (fd < 0) {
        return -1;
    }
    const bool writes = (flags & O_ACCMODE) != O_RDONLY;
    int code = 0;
    if (::fstat(fd, &entry) != 0) {
        code = errno;
    } else if (!S_ISREG(entry.st_mode)) {
        code = S_ISDIR(entry.st_mode) ? EISDIR : EINVAL;
    } else if (entry.st_nlink > 1) {
        code = EMLINK;
    } else {
        const int status = ::fcntl(fd, F_GETFL);
        if (status < 0 || ::fcntl(fd, F_SETFL, status & ~O_NONBLOCK) != 0) {
            code = errno;
        } else if (writes && (flags & O_TRUNC) != 0 && ::ftruncate(fd, 0) != 0) {
            code = errno;
        }
    }
    if (code != 0) {
        ::close(fd);
        errno = code;
        return -1;
    }
    return fd;
}

int PlatformDirHandle::removeEntry(const std::string& name) const {
    return ::unlinkat(m_fd, name.c_str(), 0);
}

int PlatformDirHandle::renameEntry(const std::string& from, const std::string& to) const {
    return ::renameat(m_fd, from.c_str(), m_fd, to.c_str());
}

int PlatformDirHandle::renameEntryNoReplace(const std::string& from, const std::string& to) const {
    if (::renameat2(m_fd, from.c_str(), m_fd, to.c_str(), RENAME_NOREPLACE) == 0) {
        return 0;
    }
    if (errno != EINVAL && errno != ENOSYS) {
        return -1;
    }
    // The file system takes no flags (NFS, some FUSE file systems): a new name is made only when
    // none stands there, and the old one goes once the entry has both.
    if (::linkat(m_fd, from.c_str(), m_fd, to.c_str(), 0) != 0) {
        return -1;
    }
    if (::unlinkat(m_fd, from.c_str(), 0) != 0) {
        const int code = errno;
        ::unlinkat(m_fd, to.c_str(), 0);
        errno = code;
        return -1;
    }
    return 0;
}

int PlatformDirHandle::exchangeEntries(const std::string& first, const std::string& second) const {
    return ::renameat2(m_fd, first.c_str(), m_fd, second.c_str(), RENAME_EXCHANGE);
}

int PlatformDirHandle::statWithoutLinks(const std::string& path, struct stat* out) {
    const int fd = openWithoutLinks(path, O_PATH);
    if (fd < 0) {
        return -1;
    }
    const int result = ::fstat(fd, out);
    const int code = errno;
    ::close(fd);
    errno = code;
    return result;
}

int PlatformDirHandle::fileIdWithoutLinks(const std::string& path, PlatformFileId& out) {
    int fd = openWithoutLinks(path, O_PATH);
    if (fd < 0) {
        return -1;
    }
    const int result = PlatformFileId::ofDescriptor(fd, out);
    const int code = errno;
    ::close(fd);
    if (result == 0 && !out.hasGeneration() && S_ISREG(out.status().st_mode)) {
        // The generation through a descriptor that may be read, of the same file.
        fd = openWithoutLinks(path, O_RDONLY | O_NONBLOCK | O_NOCTTY);
        PlatformFileId opened;
        if (fd >= 0 && PlatformFileId::ofDescriptor(fd, opened) == 0 && S_ISREG(opened.status().st_mode) &&
            opened.status().st_dev == out.status().st_dev && opened.status().st_ino == out.status().st_ino) {
            out = opened;
        }
        if (fd >= 0) {
            ::close(fd);
        }
    }
    errno = code;
    return result;
}
