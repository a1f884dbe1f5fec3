/*
 * Starts programs through spawnProcess and checks what they inherit, how failures come back and
 * how environment lists are edited. The program started in the first test is this test binary
 * itself: a static object looks for an environment variable before main runs, writes a report of
 * the process state and ends, so no test runs in that copy. The parent waits for it and compares
 * the whole report.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "../libqb/QBTestTempDir.h"
#include "QBPlatformProcess.h"

namespace {

// Started with QB_TEST_STATE_OUT set, the binary writes what it inherited and ends.
struct StateReporter {
    StateReporter() {
        const char* out = std::getenv("QB_TEST_STATE_OUT");
        if (out == nullptr) {
            return;
        }
        // Collected before the report file is opened, as that file's own descriptor would
        // otherwise be in the list. Descriptors 0 to 2 are left out because they are expected to
        // be open.
        std::string fds = "fds:";
        for (int fd = 3; fd < 1024; ++fd) {
            if (::fcntl(fd, F_GETFD) != -1) {
                fds += ' ' + std::to_string(fd);
            }
        }
        std::ofstream report(out);
        report << fds;
        char buffer[4096] = {};
        // readlink adds no terminating NUL, so the text is cut to the length it returns, and to
        // nothing on an error.
        ssize_t n = ::readlink("/proc/self/fd/0", buffer, sizeof buffer - 1);
        report << "\nstdin:" << std::string(buffer, n > 0 ? static_cast<size_t>(n) : 0);
        report << "\ncwd:" << (::getcwd(buffer, sizeof buffer) != nullptr ? buffer : "?");
        const char* probe = std::getenv("QB_PROBE");
        const char* home = std::getenv("HOME");
        report << "\nprobe:" << (probe != nullptr ? probe : "<unset>")
               << "\nhome:" << (home != nullptr ? home : "<unset>");
        // A null new action changes nothing and only reads the present one; the signal mask below
        // is read the same way.
        struct sigaction pipe;
        ::sigaction(SIGPIPE, nullptr, &pipe);
        sigset_t mask;
        ::sigprocmask(SIG_BLOCK, nullptr, &mask);
        report << "\nsigpipe default:" << (pipe.sa_handler == SIG_DFL)
               << "\nusr1 blocked:" << sigismember(&mask, SIGUSR1)
               << "\nsession leader:" << (::getsid(0) == ::getpid()) << "\n";
        // _exit runs no destructors and flushes no streams, so the report has to be closed first.
        report.close();
        ::_exit(0);
    }
} stateReporter;

// The path of the running binary, or an empty string if the link cannot be read.
std::string selfProgram() {
    char buffer[4096];
    ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string();
}

TEST(QBPlatformProcessTest, TheProgramStartsClean) {
    QBTestTempDir dir;
    const std::string report = dir.path() + "/state";
    // what the caller has that must not reach the program
    int leaked = ::open("/dev/null", O_RDONLY);  // no close-on-exec
    ASSERT_GE(leaked, 0);
    // An ignored signal and a blocked mask both survive exec, so the program would start with them
    // unless the spawn resets them.
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    struct sigaction previousPipe;
    ::sigaction(SIGPIPE, &ignore, &previousPipe);
    sigset_t usr1;
    sigemptyset(&usr1);
    sigaddset(&usr1, SIGUSR1);
    sigset_t previousMask;
    ::pthread_sigmask(SIG_BLOCK, &usr1, &previousMask);

    qbplatform::SpawnRequest request;
    request.arguments = {selfProgram()};
    // HOME is not listed, so the report must show it as unset even if the caller has it.
    request.environment = {"QB_TEST_STATE_OUT=" + report, "QB_PROBE=a b;c"};  // exactly these
    request.workingFolder = dir.path();
    pid_t pid = 0;
    const int error = qbplatform::spawnProcess(request, pid);

    ::sigaction(SIGPIPE, &previousPipe, nullptr);
    ::pthread_sigmask(SIG_SETMASK, &previousMask, nullptr);
    ::close(leaked);
    // Checked only after the signal action, the mask and the descriptor are put back, so a failure
    // here leaves nothing changed for later tests.
    ASSERT_EQ(error, 0);
    int status = 0;
    ASSERT_EQ(qbplatform::waitProcess(pid, status), 0);
    EXPECT_EQ(qbplatform::exitCodeOf(status), 0);
    // The first wait has already collected the child, so there is none left under this pid.
    EXPECT_EQ(qbplatform::waitProcess(pid, status), ECHILD);

    EXPECT_EQ(QBTestTempDir::read(report),
              "fds:\nstdin:/dev/null\ncwd:" + dir.path() +
                  "\nprobe:a b;c\nhome:<unset>\nsigpipe default:1\nusr1 blocked:0\n"
                  "session leader:1\n");
}

// Errors that arise while the program is being started must come back from spawnProcess itself,
// not as an exit code of a child.
TEST(QBPlatformProcessTest, StartFailuresComeBackAsErrors) {
    QBTestTempDir dir;
    struct Case {
        const char* what;
        qbplatform::SpawnRequest request;
        int error;
    };
    qbplatform::SpawnRequest missing;
    missing.arguments = {"/no/such/program"};
    qbplatform::SpawnRequest notInPath;
    // Without a slash the name is searched in the PATH of the request, which here names an empty
    // folder.
    notInPath.arguments = {"no-such-program"};
    notInPath.environment = {"PATH=" + dir.path()};
    qbplatform::SpawnRequest badFolder;
    badFolder.arguments = {"/bin/true"};
    badFolder.workingFolder = dir.path() + "/missing";
    // Copied after the arguments were set, so it differs from the plain case in the detached flag
    // alone.
    qbplatform::SpawnRequest detachedMissing = missing;
    detachedMissing.detached = true;
    qbplatform::SpawnRequest badEnvironment;
    badEnvironment.arguments = {"/bin/true"};
    badEnvironment.environment = {"NO_EQUALS_SIGN"};
    const Case cases[] = {
        {"missing program", missing, ENOENT},
        {"not in the PATH given", notInPath, ENOENT},
        {"missing working folder", badFolder, ENOENT},
        {"detached, missing program", detachedMissing, ENOENT},
        {"malformed environment", badEnvironment, EINVAL},
        {"no arguments", qbplatform::SpawnRequest{}, EINVAL},
    };
    for (const Case& c : cases) {
        // Starts as a nonzero number so that the check for 0 shows the failed call has reset it.
        pid_t pid = 123;
        EXPECT_EQ(qbplatform::spawnProcess(c.request, pid), c.error) << c.what;
        EXPECT_EQ(pid, 0) << c.what;
    }
}

TEST(QBPlatformProcessTest, EnvironmentEntries) {
    // HOMEDIR begins with HOME, so a comparison that stopped before the equals sign would hit the
    // wrong entry. An existing name is replaced in its place and a new one goes to the end.
    std::vector<std::string> environment = {"PATH=/bin", "HOME=/root", "HOMEDIR=x"};
    qbplatform::setEnvironmentValue(environment, "HOME", "/home/u");
    qbplatform::setEnvironmentValue(environment, "DISPLAY", ":0");
    EXPECT_EQ(environment,
              (std::vector<std::string>{"PATH=/bin", "HOME=/home/u", "HOMEDIR=x", "DISPLAY=:0"}));
    EXPECT_EQ(qbplatform::environmentValue(environment, "HOME"), "/home/u");
    EXPECT_EQ(qbplatform::environmentValue(environment, "HOM"), std::nullopt);
}

}  // namespace
