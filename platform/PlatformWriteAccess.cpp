#include "PlatformWriteAccess.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>

#include "PlatformFsIdentity.h"

#ifndef SYS_faccessat2
#define SYS_faccessat2 439  // the same number on every architecture
#endif

namespace {

// Set once the kernel showed that it has no faccessat2 (or may not be asked it).
std::atomic<bool> g_writeAccessNoKernelCall{false};
// How many OwnDecisionOnly objects live.
std::atomic<int> g_writeAccessOwnOnly{0};

// faccessat2 with AT_EACCESS, never following a link at the name: 0, or the errno value.
int writeAccessKernelCall(int folderFd, const char* name, int mode) {
    if (::syscall(SYS_faccessat2, folderFd, name, mode, AT_EACCESS | AT_SYMLINK_NOFOLLOW) == 0) {
        return 0;
    }
    return errno;
}

}  // namespace

bool PlatformWriteAccess::decide(const Entry& entry, const Identity& who, bool isFolder) {
    const mode_t type = entry.mode & S_IFMT;
    if (entry.readOnlyMount && (type == S_IFREG || type == S_IFDIR || type == S_IFLNK)) {
        return false;
    }
    if (entry.immutable) {
        return false;
    }
    const mode_t wanted = isFolder ? (S_IWOTH | S_IXOTH) : S_IWOTH;
    mode_t granted = entry.mode & S_IRWXO;
    if (entry.uid == who.uid) {
        granted = (entry.mode & S_IRWXU) >> 6;
    } else if (entry.gid == who.gid ||
               std::find(who.groups.begin(), who.groups.end(), entry.gid) != who.groups.end()) {
        granted = (entry.mode & S_IRWXG) >> 3;
    }
    if ((wanted & ~granted) == 0) {
        return true;
    }
    if (who.uid != 0) {
        return false;
    }
    // Root's capabilities: a folder is written and searched whatever its bits; a file is
    // written whatever its bits, and executed only when some x bit is set.
    return type == S_IFDIR || (wanted & S_IXOTH) == 0 || (entry.mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0;
}

bool PlatformWriteAccess::mayWrite(int folderFd, const std::string& name, bool isFolder) {
    if (g_writeAccessOwnOnly.load(std::memory_order_relaxed) == 0 &&
        !g_writeAccessNoKernelCall.load(std::memory_order_relaxed)) {
        const int error = _askKernel(folderFd, name, isFolder);
        if (error == 0) {
            return true;
        }
        if (error != ENOSYS && error != EPERM) {
            return false;
        }
        // EPERM is also the answer of a filter that refuses system calls it does not know; no
        // kernel refuses to say whether "/" exists.
        if (error == EPERM && writeAccessKernelCall(AT_FDCWD, "/", F_OK) != EPERM) {
            return false;  // an immutable entry
        }
        g_writeAccessNoKernelCall.store(true, std::memory_order_relaxed);
    }
    return _decideHere(folderFd, name, isFolder);
}

int PlatformWriteAccess::_askKernel(int folderFd, const std::string& name, bool isFolder) {
    return writeAccessKernelCall(folderFd, name.c_str(), isFolder ? (W_OK | X_OK) : W_OK);
}

bool PlatformWriteAccess::_decideHere(int folderFd, const std::string& name, bool isFolder) {
    // Opened as itself (a link at the name too), in the thread's identity: the lookup the kernel
    // makes, which needs the search right on the folder.
    const int fd = ::openat(folderFd, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    struct statx status {};
    struct statvfs volume {};
    const bool looked =
        ::statx(fd, "", AT_EMPTY_PATH, STATX_TYPE | STATX_MODE | STATX_UID | STATX_GID, &status) == 0 &&
        ::fstatvfs(fd, &volume) == 0;
    const int code = errno;
    ::close(fd);
    if (!looked) {
        errno = code;
        return false;
    }
    Identity who;
    who.uid = PlatformFsIdentity::currentUser();
    who.gid = PlatformFsIdentity::currentGroup();
    if (PlatformFsIdentity::currentGroups(who.groups) != 0) {
        return false;
    }
    Entry entry;
    entry.mode = status.stx_mode;
    entry.uid = status.stx_uid;
    entry.gid = status.stx_gid;
    entry.immutable = (status.stx_attributes & STATX_ATTR_IMMUTABLE) != 0;
    entry.readOnlyMount = (volume.f_flag & ST_RDONLY) != 0;
    return decide(entry, who, isFolder);
}

PlatformWriteAccess::OwnDecisionOnly::OwnDecisionOnly() {
    g_writeAccessOwnOnly.fetch_add(1);
}

PlatformWriteAccess::OwnDecisionOnly::~OwnDecisionOnly() {
    g_writeAccessOwnOnly.fetch_sub(1);
}
