/*
 * Starts programs with fork and execve and reaps them. spawnProcess checks the request and
 * prepares a ChildPlan, then forks; runChild sets up the new process step by step and execs. A
 * close-on-exec pipe joins the two sides: a failing child step writes its errno there, while a
 * successful execve just closes it. A pid above zero is left to the caller to reap with
 * waitProcess or tryReapProcess.
 */
#include "QBPlatformProcess.h"

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "PlatformFdIo.h"

extern char** environ;

namespace qbplatform {
namespace {

#ifndef CLOSE_RANGE_CLOEXEC
#define CLOSE_RANGE_CLOEXEC (1U << 2)
#endif

// The program file for argv[0]: as given when it holds "/", else the first executable
// match in the PATH.
int resolveProgram(const std::string& name, const std::vector<std::string>& environment, std::string& path) {
    if (name.empty()) {
        return ENOENT;
    }
    if (name.find('/') != std::string::npos) {
        path = name;
        return 0;
    }
    // The PATH the program will get wins over the caller's. One that is set but empty still counts
    // and means the current folder.
    std::optional<std::string> search = environmentValue(environment, "PATH");
    if (!search) {
        const char* own = ::getenv("PATH");
        search = own != nullptr ? own : "/usr/local/bin:/usr/bin:/bin";
    }
    int error = ENOENT;
    size_t start = 0;
    for (;;) {
        size_t end = search->find(':', start);
        std::string folder =
            search->substr(start, end == std::string::npos ? std::string::npos : end - start);
        std::string candidate = (folder.empty() ? std::string(".") : folder) + "/" + name;
        if (::access(candidate.c_str(), X_OK) == 0) {
            path = candidate;
            return 0;
        }
        // A match that may not be executed does not end the search, but EACCES is then reported
        // instead of ENOENT if no later folder has the program.
        if (errno == EACCES) {
            error = EACCES;
        }
        if (end == std::string::npos) {
            return error;
        }
        start = end + 1;
    }
}

// Everything the child needs, prepared before fork: after fork only async-signal-safe
// calls are made.
struct ChildPlan {
    std::string program;
    // The pointers here and below refer to strings and objects held by spawnProcess or its caller,
    // which must stay unmoved until the child has called execve.
    std::vector<char*> argv;
    std::vector<char*> envp;
    const char* folder = nullptr;
    const SpawnCredentials* credentials = nullptr;
    bool newSession = true;
    bool detached = false;
    int reportFd = -1;
    long openMax = 1024;
};

[[noreturn]] void childFail(int reportFd, int error) {
    // An int is far below PIPE_BUF, so it is written whole. The _exit after it skips exit handlers
    // and leaves stdio buffers copied from the parent unflushed.
    ssize_t ignored = ::write(reportFd, &error, sizeof error);
    (void)ignored;
    ::_exit(127);
}

[[noreturn]] void runChild(const ChildPlan& plan) {
    if (plan.detached) {
        pid_t grandchild = ::fork();
        if (grandchild < 0) {
            childFail(plan.reportFd, errno);
        }
        if (grandchild > 0) {
            ::_exit(0);  // the program goes on under init
        }
    }
    // A blocked mask and ignored signals survive execve, so both have to be cleared here.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction standard;
    std::memset(&standard, 0, sizeof standard);
    standard.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig) {
        ::sigaction(sig, &standard, nullptr);  // fails harmlessly for SIGKILL, SIGSTOP and unused numbers
    }
    if (plan.newSession && ::setsid() < 0) {
        childFail(plan.reportFd, errno);
    }
    int devNull = ::open("/dev/null", O_RDONLY);
    if (devNull < 0) {
        childFail(plan.reportFd, errno);
    }
    // When open itself returned 0 there is nothing to copy, and closing it would leave the program
    // without standard input.
    if (devNull != STDIN_FILENO) {
        if (::dup2(devNull, STDIN_FILENO) < 0) {
            childFail(plan.reportFd, errno);
        }
        ::close(devNull);
    }
    // Nothing beyond 0, 1 and 2 reaches the program; the report pipe closes on execve.
    if (::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
        // Runs where close_range or its flag is not supported. Descriptors are marked, not closed,
        // because the steps below still need reportFd.
        for (int fd = 3; fd < plan.openMax; ++fd) {
            ::fcntl(fd, F_SETFD, FD_CLOEXEC);
        }
    }
    if (plan.credentials != nullptr) {
        const SpawnCredentials& c = *plan.credentials;
        // The user id goes last: once root is given up, the right to change the groups is gone
        // too.
        if (::setgroups(c.groups.size(), c.groups.data()) != 0 || ::setgid(c.gid) != 0 ||
            ::setuid(c.uid) != 0) {
            childFail(plan.reportFd, errno);
        }
    }
    // Changing folder after the ids lets the target user's own rights decide whether the folder
    // can be entered.
    if (plan.folder != nullptr && ::chdir(plan.folder) != 0) {
        childFail(plan.reportFd, errno);
    }
    ::execve(plan.program.c_str(), plan.argv.data(), plan.envp.data());
    childFail(plan.reportFd, errno);
}

bool hasNul(const std::string& text) {
    return text.find('\0') != std::string::npos;
}

}  // namespace

int spawnProcess(const SpawnRequest& request, pid_t& pid) {
    pid = 0;
    if (request.arguments.empty()) {
        return EINVAL;
    }
    // execve takes C strings, so an argument with a NUL inside would arrive cut off at it; such
    // text is refused instead.
    for (const std::string& argument : request.arguments) {
        if (hasNul(argument)) {
            return EINVAL;
        }
    }
    for (const std::string& entry : request.environment) {
        if (hasNul(entry) || entry.find('=') == std::string::npos) {
            return EINVAL;
        }
    }
    if (hasNul(request.workingFolder)) {
        return EINVAL;
    }
    ChildPlan plan;
    if (int error = resolveProgram(request.arguments[0], request.environment, plan.program)) {
        return error;
    }
    // execve wants writable char pointers, hence the copies. The pointers are taken once the
    // vectors are complete, since growth could move the strings.
    std::vector<std::string> arguments = request.arguments;
    std::vector<std::string> environment = request.environment;
    for (std::string& argument : arguments) {
        plan.argv.push_back(argument.data());
    }
    plan.argv.push_back(nullptr);
    for (std::string& entry : environment) {
        plan.envp.push_back(entry.data());
    }
    plan.envp.push_back(nullptr);
    plan.folder = request.workingFolder.empty() ? nullptr : request.workingFolder.c_str();
    plan.credentials = request.credentials ? &*request.credentials : nullptr;
    plan.newSession = request.newSession;
    plan.detached = request.detached;
    // Bounds the fallback loop in runChild: 1024 stays 1024, while -1 for no limit and anything
    // from 65536 up become 65536.
    long openMax = ::sysconf(_SC_OPEN_MAX);
    plan.openMax = openMax > 0 && openMax < 65536 ? openMax : 65536;

    int report[2];
    // O_CLOEXEC makes a successful execve visible as end of file and keeps the pipe out of
    // programs that other threads start.
    if (::pipe2(report, O_CLOEXEC) != 0) {
        return errno;
    }
    plan.reportFd = report[1];
    pid_t child = ::fork();
    if (child < 0) {
        int error = errno;
        ::close(report[0]);
        ::close(report[1]);
        return error;
    }
    if (child == 0) {
        ::close(report[0]);
        runChild(plan);
    }
    ::close(report[1]);
    // EOF without data: execve succeeded (the pipe closed on exec); an int: the child's errno.
    int childError = 0;
    // The parent's write end must be closed by now, or end of file would never come. In a detached
    // start the grandchild holds the pipe too, so its failures also arrive here.
    const size_t got = PlatformFdReadAll(report[0], &childError, sizeof childError);
    ::close(report[0]);
    if (got != sizeof childError) {
        childError = 0;
    }
    // A failed child and the middle process of a detached start are reaped here, and pid stays 0.
    // For a missing program the child exits with 127, but the caller gets ENOENT from the pipe.
    if (request.detached || childError != 0) {
        int status = 0;
        while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
        }
        if (childError != 0) {
            return childError;
        }
        if (request.detached && !(WIFEXITED(status) && WEXITSTATUS(status) == 0)) {
            return ECHILD;
        }
        return 0;
    }
    pid = child;
    return 0;
}

int waitProcess(pid_t pid, int& status) {
    // waitpid reads 0 and negative values as a process group or any child, so letting them through
    // could reap a child someone else is waiting for.
    if (pid <= 0) {
        return ECHILD;
    }
    for (;;) {
        pid_t result = ::waitpid(pid, &status, 0);
        if (result == pid) {
            return 0;
        }
        if (result < 0 && errno != EINTR) {
            return errno;
        }
    }
}

int tryReapProcess(pid_t pid, bool& ended, int& status) {
    ended = false;
    if (pid <= 0) {
        return ECHILD;
    }
    for (;;) {
        pid_t result = ::waitpid(pid, &status, WNOHANG);
        if (result == pid) {
            ended = true;
            return 0;
        }
        // With WNOHANG, 0 means the child still runs: ended stays false and status is not to be
        // used.
        if (result == 0) {
            return 0;
        }
        if (errno != EINTR) {
            return errno;
        }
    }
}

int exitCodeOf(int status) {
    if (WIFEXITED(status)) {
        return WEXITSTATUS(status);
    }
    // A program ended by signal 9 gives 137. The -1 below covers a status that is neither, such as
    // that of a stopped child.
    if (WIFSIGNALED(status)) {
        return 128 + WTERMSIG(status);
    }
    return -1;
}

std::vector<std::string> currentEnvironment() {
    std::vector<std::string> out;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        out.emplace_back(*entry);
    }
    return out;
}

void setEnvironmentValue(std::vector<std::string>& environment, const std::string& name,
                         const std::string& value) {
    const std::string prefix = name + "=";
    for (std::string& entry : environment) {
        // The "=" in the prefix keeps "PATH" from matching "PATHEXT=...". Only the first match is
        // replaced, the same one environmentValue reads.
        if (entry.compare(0, prefix.size(), prefix) == 0) {
            entry = prefix + value;
            return;
        }
    }
    environment.push_back(prefix + value);
}

std::optional<std::string> environmentValue(const std::vector<std::string>& environment,
                                            const std::string& name) {
    // An entry "NAME=" gives an empty string, distinct from nullopt; resolveProgram relies on that
    // difference.
    const std::string prefix = name + "=";
    for (const std::string& entry : environment) {
        if (entry.compare(0, prefix.size(), prefix) == 0) {
            return entry.substr(prefix.size());
        }
    }
    return std::nullopt;
}

}  // namespace qbplatform
