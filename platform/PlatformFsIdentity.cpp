#include "PlatformFsIdentity.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <utility>

#include <sys/fsuid.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "PlatformAccountCache.h"

namespace {

// The raw system calls: they change the calling thread's credentials only.
int threadSetGroups(const std::vector<gid_t>& groups) {
    return static_cast<int>(
        ::syscall(SYS_setgroups, groups.size(), groups.empty() ? nullptr : groups.data()));
}

int threadGetGroups(std::vector<gid_t>& out) {
    for (;;) {
        const long count = ::syscall(SYS_getgroups, 0, nullptr);
        if (count < 0) {
            return -1;
        }
        out.resize(static_cast<size_t>(count));
        const long got = ::syscall(SYS_getgroups, out.size(), out.empty() ? nullptr : out.data());
        if (got >= 0) {
            out.resize(static_cast<size_t>(got));
            return 0;
        }
        if (errno != EINVAL) {  // EINVAL: the groups grew meanwhile
            return -1;
        }
    }
}

// setfsuid and setfsgid answer the value before the call, whether or not they changed it; asked
// for an id that is no id they change nothing and answer the current one.
constexpr uid_t kNoUser = static_cast<uid_t>(-1);
constexpr gid_t kNoGroup = static_cast<gid_t>(-1);

bool setFsUser(uid_t uid) {
    ::setfsuid(uid);
    return static_cast<uid_t>(::setfsuid(kNoUser)) == uid;
}

bool setFsGroup(gid_t gid) {
    ::setfsgid(gid);
    return static_cast<gid_t>(::setfsgid(kNoGroup)) == gid;
}

std::atomic<PlatformFsIdentity::SwitchHook> g_switchHook{nullptr};

void runSwitchHook() {
    const PlatformFsIdentity::SwitchHook hook = g_switchHook.load(std::memory_order_acquire);
    if (hook != nullptr) {
        hook();
    }
}

bool hasGroups(const std::vector<gid_t>& wanted) {
    std::vector<gid_t> current;
    if (threadGetGroups(current) != 0) {
        return false;
    }
    std::vector<gid_t> expected = wanted;
    std::sort(current.begin(), current.end());
    std::sort(expected.begin(), expected.end());
    return current == expected;
}

// The thread does not have the identity it must have and may not go on: it would act with
// rights that are not its own. One line on standard error, then the fatal path, whose SIGABRT
// handler writes the crash report; what that path writes (the log, the report) is the process's
// own, so the thread first takes the process's identity as far as the kernel lets it.
template <size_t N>
[[noreturn]] void endProcess(const char (&line)[N]) {
    const ssize_t written = ::write(STDERR_FILENO, line, N - 1);
    (void)written;
    PlatformFsIdentity::takeProcessOwnForGood();
    std::abort();
}

}  // namespace

int PlatformFsIdentity::lookup(const std::string& name, Account& out) {
    PlatformAccountCache::Account account;
    const int rc = name.empty() ? ENOENT : PlatformAccountCache::process().lookup(name, account);
    if (rc != 0) {
        errno = rc;
        return -1;
    }
    out = std::move(account.identity);
    return 0;
}

uid_t PlatformFsIdentity::currentUser() {
    return static_cast<uid_t>(::setfsuid(kNoUser));
}

gid_t PlatformFsIdentity::currentGroup() {
    return static_cast<gid_t>(::setfsgid(kNoGroup));
}

int PlatformFsIdentity::currentGroups(std::vector<gid_t>& out) {
    return threadGetGroups(out);
}

PlatformFsIdentity::PlatformFsIdentity(const Account& account) {
    m_savedUser = currentUser();
    m_savedGroup = currentGroup();
    if (account.uid == m_savedUser && account.gid == m_savedGroup && account.uid == ::geteuid()) {
        m_taken = true;  // the process's own account: nothing to change
        return;
    }
    if (threadGetGroups(m_savedGroups) != 0) {
        return;
    }
    // The groups and the group first: once the user is no longer root, the thread keeps the right
    // to change its identity (CAP_SETUID and CAP_SETGID are no file capabilities), but the order
    // makes a refusal leave the least behind.
    m_changed = true;
    int code = 0;
    if (threadSetGroups(account.groups) != 0) {
        code = errno;
    } else if (!setFsGroup(account.gid) || !setFsUser(account.uid)) {
        code = EPERM;
    }
    if (code != 0) {
        _restore();
        m_changed = false;
        errno = code;
        return;
    }
    m_taken = true;
}

PlatformFsIdentity::~PlatformFsIdentity() {
    if (m_changed) {
        _restore();
    }
}

void PlatformFsIdentity::_restore() {
    const int code = errno;
    // The user first: as root again the thread has its file capabilities back.
    ::setfsuid(m_savedUser);
    ::setfsgid(m_savedGroup);
    threadSetGroups(m_savedGroups);
    runSwitchHook();
    if (currentUser() != m_savedUser || currentGroup() != m_savedGroup || !hasGroups(m_savedGroups)) {
        endProcess(
            "PlatformFsIdentity: a thread did not get its own file-system identity back; "
            "ending the process\n");
    }
    errno = code;
}

void PlatformFsIdentity::setSwitchHook(SwitchHook hook) {
    g_switchHook.store(hook, std::memory_order_release);
}

PlatformFsIdentity::ProcessOwn::ProcessOwn() : m_user(currentUser()), m_group(currentGroup()) {
    const int code = errno;
    const uid_t user = ::geteuid();
    const gid_t group = ::getegid();
    ::setfsuid(user);
    ::setfsgid(group);
    runSwitchHook();
    if (currentUser() != user || currentGroup() != group) {
        endProcess(
            "PlatformFsIdentity: a thread did not get the process's own file-system identity; "
            "ending the process\n");
    }
    errno = code;
}

PlatformFsIdentity::ProcessOwn::~ProcessOwn() {
    const int code = errno;
    ::setfsgid(m_group);
    ::setfsuid(m_user);
    runSwitchHook();
    if (currentUser() != m_user || currentGroup() != m_group) {
        endProcess(
            "PlatformFsIdentity: a thread did not get back the file-system identity it acts "
            "with; ending the process\n");
    }
    errno = code;
}

void PlatformFsIdentity::takeProcessOwnForGood() {
    const int code = errno;
    ::syscall(SYS_setfsuid, ::geteuid());
    ::syscall(SYS_setfsgid, ::getegid());
    errno = code;
}
