/*
 * Starts child programs for tests with chosen arguments, environment, output files and, if asked,
 * another account or a system call filter, and collects their exit status. The three public start
 * functions differ only in what they pass to start(), which forks and sets up the child before
 * execve. A pid from them belongs to the caller, who hands it to finishProgram to be waited for,
 * or killed at the limit, and reaped. The process helpers at the end fork without running a
 * program.
 */
#include "QBTestProgram.h"

#include <fcntl.h>
#include <grp.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/netlink.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <thread>

extern char** environ;

namespace qbtest {

// The condition is tested before the clock, so it runs at least once even with a limit of zero.
// The return can come later than the limit by one 20 ms sleep and the time the condition takes.
bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

namespace {

struct Account {
    bool change = false;
    uid_t uid = 0;
    gid_t gid = 0;
};

// Refuses socket(AF_NETLINK, any type, NETLINK_SOCK_DIAG) with EPERM; every other call goes on.
// The filter and the flag it needs are set in the child (async-signal-safe system calls only).
bool refuseSocketDiagnostics() {
#if defined(__x86_64__) || defined(__aarch64__)
#if defined(__x86_64__)
    constexpr uint32_t kArch = AUDIT_ARCH_X86_64;
#else
    constexpr uint32_t kArch = AUDIT_ARCH_AARCH64;
#endif
    // In each test a match jumps over the next instruction, and a mismatch falls into it and
    // allows the call. The architecture comes first because system call numbers mean different
    // calls on different ones. Only a call that passes all four tests (architecture, socket,
    // AF_NETLINK, NETLINK_SOCK_DIAG) reaches the last line and gets EPERM.
    static sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kArch, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_socket, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[0])),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AF_NETLINK, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[2])),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, NETLINK_SOCK_DIAG, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EPERM & SECCOMP_RET_DATA)),
    };
    static sock_fprog program = {static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
    // The kernel lets a process without privileges install a filter only after no_new_privs is
    // set. Both settings survive execve, so they hold for the program started.
    return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
           ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program, 0, 0) == 0;
#else
    return false;
#endif
}

// A pid only says that the fork worked. Later failures show as the child's exit status: 126 for
// the output files, 125 for the account, 124 for the filter, 127 for execve.
pid_t start(const std::vector<std::string>& arguments, const std::vector<std::string>& environment,
            const std::string& outFile, const std::string& errFile, Account account,
            bool withoutSocketDiagnostics = false) {
    if (arguments.empty()) {
        return -1;
    }
    // Everything the child touches is prepared before the fork: only async-signal-safe calls follow.
    std::vector<char*> argv;
    // The pointers refer to the caller's strings, which the child sees in its copy of the memory;
    // execve does not modify them.
    for (const std::string& argument : arguments) {
        argv.push_back(const_cast<char*>(argument.c_str()));
    }
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (const std::string& entry : environment) {
        envp.push_back(const_cast<char*>(entry.c_str()));
    }
    envp.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        // Opened before the account changes, so the files are created with the test's own rights
        // and the other account needs no access to their folder.
        const int out = ::open(outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int err = ::open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (out < 0 || err < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0) {
            ::_exit(126);
        }
        // The user id goes last: once root is given up, changing the groups would be refused.
        if (account.change &&
            (::setgroups(0, nullptr) != 0 || ::setgid(account.gid) != 0 || ::setuid(account.uid) != 0)) {
            ::_exit(125);
        }
        if (withoutSocketDiagnostics && !refuseSocketDiagnostics()) {
            ::_exit(124);
        }
        ::close_range(3, ~0U, 0);
        // A blocked signal stays blocked through fork and execve, so the mask is emptied to let
        // the program receive signals such as SIGTERM.
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    return pid;
}

}  // namespace

pid_t startProgram(const std::vector<std::string>& arguments, const std::vector<std::string>& environment,
                   const std::string& outFile, const std::string& errFile) {
    return start(arguments, environment, outFile, errFile, Account{});
}

pid_t startProgramAs(const std::vector<std::string>& arguments, const std::vector<std::string>& environment,
                     const std::string& outFile, const std::string& errFile, uid_t uid, gid_t gid) {
    return start(arguments, environment, outFile, errFile, Account{true, uid, gid});
}

pid_t startProgramWithoutSocketDiagnostics(const std::vector<std::string>& arguments,
                                           const std::vector<std::string>& environment, const std::string& outFile,
                                           const std::string& errFile) {
    return start(arguments, environment, outFile, errFile, Account{}, true);
}

std::vector<std::string> currentEnvironment() {
    std::vector<std::string> entries;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        entries.emplace_back(*entry);
    }
    return entries;
}

std::vector<std::string> currentEnvironmentWithout(const std::vector<std::string>& prefixes) {
    std::vector<std::string> entries;
    for (const std::string& entry : currentEnvironment()) {
        bool dropped = false;
        for (const std::string& prefix : prefixes) {
            // True only for a match at the start of "NAME=value". The prefix "HOME" would also
            // drop "HOMEPAGE=x"; "HOME=" drops just the one variable.
            dropped = dropped || entry.rfind(prefix, 0) == 0;
        }
        if (!dropped) {
            entries.push_back(entry);
        }
    }
    return entries;
}

int finishProgram(pid_t pid, std::chrono::milliseconds limit) {
    // Also keeps a failed start's -1 away from the calls below, where waitpid would take any child
    // and kill would signal every process it may.
    if (pid <= 0) {
        return -1;
    }
    int status = 0;
    // With WNOHANG waitpid returns 0 while the child still runs, so each poll is short and the
    // limit is kept.
    const bool ended = waitUntil([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, limit);
    if (!ended) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        return -1;
    }
    // An exit code is returned as it is; death by a signal gives 128 plus its number, as shells
    // report it, so SIGKILL (9) gives 137.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

pid_t endedProcessId() {
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::_exit(0);
    }
    // Waiting reaps the child; until then a zombie would still hold the number and the process
    // would seem to exist.
    if (pid < 0 || ::waitpid(pid, nullptr, 0) != pid) {
        return -1;
    }
    return pid;
}

RunningProcess::RunningProcess() {
    m_pid = ::fork();
    if (m_pid == 0) {
        // The child must not return into the test's code. pause comes back after a handled signal,
        // hence the loop.
        for (;;) {
            ::pause();
        }
    }
}

RunningProcess::~RunningProcess() {
    // After a failed fork m_pid is -1, and kill(-1) would reach every process the test may signal.
    if (m_pid > 0) {
        ::kill(m_pid, SIGKILL);
        ::waitpid(m_pid, nullptr, 0);
    }
}

}  // namespace qbtest
