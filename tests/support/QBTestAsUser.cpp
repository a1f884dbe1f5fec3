#include "QBTestAsUser.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

namespace qbtest {

namespace {

// Writes every byte and closes the descriptor; true when both went well.
bool writeAllAndClose(int fd, const std::string& bytes) {
    size_t done = 0;
    while (fd >= 0 && done < bytes.size()) {
        const ssize_t wrote = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (wrote <= 0) {
            break;
        }
        done += static_cast<size_t>(wrote);
    }
    return fd >= 0 && ::close(fd) == 0 && done == bytes.size();
}

}  // namespace

bool runAsUser(const std::string& account, const std::function<bool()>& step) {
    const struct passwd* entry = ::getpwnam(account.c_str());
    if (entry == nullptr) {
        return false;
    }
    const uid_t uid = entry->pw_uid;
    const gid_t gid = entry->pw_gid;
    // The account's groups as the account database lists them (its primary group among them).
    std::vector<gid_t> groups(16);
    int count = static_cast<int>(groups.size());
    while (::getgrouplist(account.c_str(), gid, groups.data(), &count) < 0) {
        if (count <= static_cast<int>(groups.size())) {
            return false;
        }
        groups.resize(static_cast<size_t>(count));
    }
    groups.resize(static_cast<size_t>(count));
    return runAsIds(uid, gid, groups, step);
}

bool runAsIds(uid_t uid, gid_t gid, const std::vector<gid_t>& groups, const std::function<bool()>& step) {
    bool result = false;
    // The C library's setuid, setgid and setgroups change every thread of the process; the system
    // calls themselves change only the thread that makes them, and its rights end with it.
    std::thread worker([&] {
        if (::syscall(SYS_setgroups, groups.size(), groups.data()) != 0 ||
            ::syscall(SYS_setresgid, gid, gid, gid) != 0 || ::syscall(SYS_setresuid, uid, uid, uid) != 0 ||
            ::syscall(SYS_geteuid) != static_cast<long>(uid)) {
            return;
        }
        result = step();
    });
    worker.join();
    return result;
}

bool writeFileAsUser(const std::string& account, const std::string& path, const std::string& bytes) {
    return runAsUser(account, [&] {
        // Opened without O_CREAT first: a file of another account's in a shared sticky folder may
        // be opened that way where fs.protected_regular refuses an open that could create.
        int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0 && errno == ENOENT) {
            fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
        }
        return writeAllAndClose(fd, bytes);
    });
}

bool makeFileAsUser(const std::string& account, const std::string& path, const std::string& bytes,
                    mode_t mode) {
    return runAsUser(account, [&] {
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) {
            return false;
        }
        // The mode is set on the descriptor once the bytes are in: the umask leaves it alone, and
        // a write of an account without CAP_FSETID would clear a set-user-id bit set before.
        const bool written = ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
        const bool moded = ::fchmod(fd, mode) == 0;
        return ::close(fd) == 0 && written && moded;
    });
}

uid_t uidOf(const std::string& account) {
    const struct passwd* entry = ::getpwnam(account.c_str());
    return entry != nullptr ? entry->pw_uid : static_cast<uid_t>(-1);
}

gid_t gidOf(const std::string& account) {
    const struct passwd* entry = ::getpwnam(account.c_str());
    return entry != nullptr ? entry->pw_gid : static_cast<gid_t>(-1);
}

bool makeFolderFor(const std::string& account, const std::string& path, mode_t mode) {
    // Closed to everyone else until it is the account's with its mode.
    return ::mkdir(path.c_str(), 0700) == 0 && ::chown(path.c_str(), uidOf(account), gidOf(account)) == 0 &&
           ::chmod(path.c_str(), mode) == 0;
}

}  // namespace qbtest
