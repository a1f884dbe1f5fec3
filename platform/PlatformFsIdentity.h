// The file-system identity of the calling thread, taken for a while: the user, group and
// supplementary groups that the kernel checks every file act of the thread against. The service
// runs as root and acts on paths that a local user named (a download's target and its files, a
// file to delete, a challenge's token file); in a scope that took that user's identity the kernel
// decides each such act exactly as it would for the user: the rights on the folders on the way,
// a sticky folder's rule, fs.protected_regular, who owns what. A file made in the scope is the
// user's, without a chown. With a file-system user other than 0 the kernel also drops the
// thread's file capabilities (CAP_DAC_OVERRIDE, CAP_FOWNER, CAP_CHOWN ...); they come back when
// the scope gives the thread its own identity again.
//
// Linux keeps these credentials per thread: setfsuid and setfsgid change only the calling
// thread, and so does setgroups made as the raw system call (the C library's wrapper changes
// every thread of the process). Nothing else of the thread changes: its real and effective ids
// stay root's, so a descriptor it holds, a signal it sends or a program it starts are as before.
// What the thread opens in the scope it may keep using afterwards: a descriptor carries the
// rights it was opened with.
//
// One scope per act, made and ended on one thread, not nested; it ends (and the thread is itself
// again) when the object goes. Taking an account that is the process's own changes nothing.
// Every switch back (and each switch of ProcessOwn) is read back from the kernel: user, group and
// groups. A thread that did not get the identity it should have would go on acting with rights
// that are not its own, for the user or for root: the process then ends at once on the fatal path
// (a line on standard error, then abort(): the SIGABRT handler writes the crash report).
// Messages: none but that line; the caller reports a scope that could not be taken.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

class PlatformFsIdentity {
public:
    struct Account {
        uid_t uid = 0;
        gid_t gid = 0;
        std::vector<gid_t> groups;  // supplementary groups
    };

    // The account's user, primary group and groups (the account database, through NSS; answers
    // are kept a while, PlatformAccountCache). 0, or -1 with errno (ENOENT when there is no such
    // account).
    static int lookup(const std::string& name, Account& out);

    // Takes the account's identity for the calling thread. taken() says whether it did; when it
    // did not (a process that may not change its identity, EPERM), the thread is left as it was.
    explicit PlatformFsIdentity(const Account& account);
    ~PlatformFsIdentity();
    PlatformFsIdentity(const PlatformFsIdentity&) = delete;
    PlatformFsIdentity& operator=(const PlatformFsIdentity&) = delete;

    bool taken() const { return m_taken; }

    // The calling thread's file-system user and group now.
    static uid_t currentUser();
    static gid_t currentGroup();
    // The calling thread's groups now (the raw system call: the thread's own): 0, or -1 with errno.
    static int currentGroups(std::vector<gid_t>& out);

    // The process's own file-system user and group on the calling thread for a while, whatever
    // account's identity the thread took: for the service's own files (its log, rotated by a line
    // logged in the middle of an act for a user), which the user may not write. The identity the
    // thread had comes back when the object goes. Nests inside a PlatformFsIdentity.
    class ProcessOwn {
    public:
        ProcessOwn();
        ~ProcessOwn();
        ProcessOwn(const ProcessOwn&) = delete;
        ProcessOwn& operator=(const ProcessOwn&) = delete;

    private:
        uid_t m_user;
        gid_t m_group;
    };
    // The same for good, async-signal-safe: for a thread that writes the crash report and ends.
    static void takeProcessOwnForGood();

    // Runs on the thread right after each switch that is checked (a scope's switch back, and both
    // switches of ProcessOwn), before the check reads the thread's identity back: lets a test leave
    // the thread as a refused switch would. Null outside tests; process-wide.
    using SwitchHook = void (*)();
    static void setSwitchHook(SwitchHook hook);

private:
    // Gives the thread back what it had, and ends the process when the thread does not have it
    // afterwards (never expected: the thread keeps the capabilities that allow the switch).
    void _restore();

    bool m_taken = false;
    bool m_changed = false;
    uid_t m_savedUser = 0;
    gid_t m_savedGroup = 0;
    std::vector<gid_t> m_savedGroups;
};
