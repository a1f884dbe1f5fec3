#include "QBTestAsUser.h"

#include <pwd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <thread>

namespace qbtest {

bool runAsUser(const std::string& account, const std::function<bool()>& step) {
    const struct passwd* entry = ::getpwnam(account.c_str());
    if (entry == nullptr) {
        return false;
    }
    const uid_t uid = entry->pw_uid;
    const gid_t gid = entry->pw_gid;
    bool result = false;
    // The C library's setuid and setgid change every thread of the process; the system calls
    // themselves change only the thread that makes them, and its rights end with it.
    std::thread worker([&] {
        if (::syscall(SYS_setgroups, 0, nullptr) != 0 || ::syscall(SYS_setresgid, gid, gid, gid) != 0 ||
            ::syscall(SYS_setresuid, uid, uid, uid) != 0 ||
            ::syscall(SYS_geteuid) != static_cast<long>(uid)) {
            return;
        }
        result = step();
    });
    worker.join();
    return result;
}

}  // namespace qbtest
