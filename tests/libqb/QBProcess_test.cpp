/*
 * Starts child processes and checks their arguments, user, exit code and clean-up, with this same
 * test binary acting as the child. A global object built before main looks at QB_TEST_ARGV_OUT:
 * when it is set, the process writes its uid and raw arguments to that file and exits without
 * running a test. The fixture sets the variable, the child inherits it, and readReport turns the
 * file back into a HelperReport. The environment and the configured desktop account are shared by
 * the whole process, so a test must change them before it starts a program.
 */
#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "QBLogCapture.h"
#include "QBPlatformProcess.h"
#include "QBPlatformSystemRoots.h"
#include "QBProcess.h"
#include "QBTestReachableDir.h"
#include "QBTestTempDir.h"

namespace {

// Started as the helper program of these tests (QB_TEST_ARGV_OUT set), the binary writes
// its real user id and its arguments as the kernel holds them, then ends at once with
// the exit code that QB_TEST_EXIT_CODE names.
struct HelperProgram {
    // Runs during static initialisation, before main can parse flags, so an argument such as
    // --gtest_list_tests is recorded and not acted on. Without the variable it returns and the
    // normal test run follows.
    HelperProgram() {
        const char* out = std::getenv("QB_TEST_ARGV_OUT");
        if (out == nullptr) {
            return;
        }
        // A global constructor receives no argv, so the arguments come from the kernel's copy,
        // where each one ends with a NUL byte.
        std::ifstream in("/proc/self/cmdline", std::ios::binary);
        std::string arguments((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // The temporary stream is destroyed at the end of this statement, which flushes and closes
        // the file. The _exit below runs no destructors and would lose output still in a buffer.
        std::ofstream(out, std::ios::binary) << ::getuid() << '\n' << arguments;
        const char* code = std::getenv("QB_TEST_EXIT_CODE");
        ::_exit(code != nullptr ? std::atoi(code) : 0);
    }
} helperProgram;

std::string selfProgram() {
    char buffer[4096];
    ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    // readlink adds no terminating NUL, so the string is built from the returned length. A failure
    // gives an empty string.
    return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string();
}

std::string accountName(uid_t uid) {
    struct passwd* entry = ::getpwuid(uid);
    return entry != nullptr ? entry->pw_name : "";
}

// What the helper wrote: its uid and its arguments after argv[0].
struct HelperReport {
    // Tells a missing report from one written by uid 0, which is also the default of the next
    // field.
    bool present = false;
    uid_t uid = 0;
    std::vector<std::string> arguments;
};

HelperReport readReport(const std::string& path) {
    HelperReport report;
    std::string text = QBTestTempDir::read(path);
    size_t newline = text.find('\n');
    // Without a newline the uid line is absent or incomplete, so present stays false and a polling
    // caller tries again.
    if (newline == std::string::npos) {
        return report;
    }
    report.present = true;
    report.uid = static_cast<uid_t>(std::stoul(text.substr(0, newline)));
    std::string rest = text.substr(newline + 1);
    std::vector<std::string> all;
    size_t start = 0;
    while (start < rest.size()) {
        // For the bytes x, NUL, NUL the first pass takes "x" and moves start to 2; the second
        // finds a NUL right there and adds an empty argument. Empty arguments therefore survive
        // the parsing.
        size_t end = rest.find('\0', start);
        all.push_back(rest.substr(start, end - start));
        start = end + 1;
    }
    report.arguments.assign(all.begin() + (all.empty() ? 0 : 1), all.end());
    return report;
}

// Starts programs as the account running the tests (or as one given), reporting to a file.
class QBProcessTest : public testing::Test {
protected:
    QBProcessTest() {
        ::chmod(m_dir.path().c_str(), 0777);
        m_report = m_dir.path() + "/report";
        ::setenv("QB_TEST_ARGV_OUT", m_report.c_str(), 1);
        // Makes the account running the tests the desktop user, so a child started by root reports
        // the same uid as its parent.
        qbplatform::setConfiguredDesktopAccount(accountName(::geteuid()));
    }
    ~QBProcessTest() override {
        ::unsetenv("QB_TEST_ARGV_OUT");
        ::unsetenv("QB_TEST_EXIT_CODE");
        qbplatform::resetSystemRoots();
    }

    QBTestTempDir m_dir;
    std::string m_report;
};

// Texts that word splitting, shell expansion or careless quoting would alter, plus a GoogleTest
// flag that has to arrive as plain data.
const std::vector<std::string> kAwkwardArguments = {
    "name with spaces",
    "\"double\" and 'single' quotes",
    "",
    "back\\slash\\",
    "tab\tand\nnewline",
    "*",
    "$HOME",
    "; echo injected",
    "--gtest_list_tests",
};

// Exit code 7 differs from the helper's default of 0, so a match shows that the code really came
// from the child. The capture opens before the start and is read after the close, so the whole
// successful cycle has to log nothing.
TEST_F(QBProcessTest, ArgumentsArriveUnsplit) {
    std::vector<std::string> arguments = {selfProgram()};
    arguments.insert(arguments.end(), kAwkwardArguments.begin(), kAwkwardArguments.end());
    ::setenv("QB_TEST_EXIT_CODE", "7", 1);
    QBLogCapture capture;
    std::unique_ptr<QBProcess> process;
    ASSERT_TRUE(QBCreateProcess(arguments, &process));
    ASSERT_NE(process, nullptr);
    EXPECT_EQ(process->path, QBCommandLineText(arguments));
    ASSERT_TRUE(QBWaitForProcessToExit(process.get()));
    EXPECT_EQ(qbplatform::exitCodeOf(process->status), 7);
    EXPECT_TRUE(QBWaitForProcessToExit(process.get()));  // a second wait reports the same end

    HelperReport report = readReport(m_report);
    ASSERT_TRUE(report.present);
    EXPECT_EQ(report.arguments, kAwkwardArguments);
    EXPECT_EQ(report.uid, ::geteuid());
    QBCloseProcess(process);
    EXPECT_EQ(process, nullptr);
    EXPECT_EQ(capture.lines().size(), 0u);
}

TEST_F(QBProcessTest, WithoutARecordTheProgramIsDetached) {
    ASSERT_TRUE(QBCreateProcess({selfProgram(), "detached"}, nullptr));
    HelperReport report;
    // There is no record to wait on, so the report file is polled, up to 3000 times at 10 ms, or
    // about 30 seconds.
    for (int i = 0; i < 3000 && !report.present; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        report = readReport(m_report);
    }
    ASSERT_TRUE(report.present);
    EXPECT_EQ(report.arguments, std::vector<std::string>{"detached"});
    // nothing is left for this process to reap
    int status = 0;
    // With WNOHANG a running child would give 0 and an ended one its pid; -1 with ECHILD means
    // that no child is left at all.
    EXPECT_EQ(::waitpid(-1, &status, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
}

TEST_F(QBProcessTest, ARecordReleasedWhileRunningIsReapedLater) {
    std::unique_ptr<QBProcess> process;
    ASSERT_TRUE(QBCreateProcess({"/bin/sleep", "0.2"}, &process));
    // Copied now because QBCloseProcess resets the pointer.
    const pid_t pid = process->pid;
    QBCloseProcess(process);
    // Wait until it has ended, leaving it unreaped (WNOWAIT), however slowly it runs.
    siginfo_t info{};
    for (int i = 0; i < 6000 && info.si_pid != pid; ++i) {
        // The call also returns 0 while the child is still running, but then si_pid stays 0, so
        // the loop tests si_pid and not the result.
        ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT), 0);
        if (info.si_pid != pid) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    ASSERT_EQ(info.si_pid, pid) << "the child never ended";
    ASSERT_TRUE(QBCreateProcess({selfProgram()}, nullptr));  // any later start reaps the ended one
    // An ended child that was still unreaped would make this return its pid.
    EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
}

TEST_F(QBProcessTest, FailuresToStartAreReported) {
    struct Case {
        std::vector<std::string> arguments;
        const char* message;
    };
    // The folder gives error 13 because it cannot be executed. The length 10 in the last case
    // keeps the NUL inside the text, which would otherwise be cut to "nul".
    const Case cases[] = {
        {{"/nonexistent/program", "a b"},
         "Error creating process as user executed with path '/nonexistent/program \"a b\"'. [[2] No such "
         "file or "
         "directory]"},
        {{"no-such-program-anywhere"}, "[[2] No such file or directory]"},
        {{m_dir.path()}, "[[13] Permission denied]"},
        {{}, "Error creating process as user executed with path ''. [[22] Invalid argument]"},
        {{selfProgram(), std::string("nul\0inside", 10)}, "[[22] Invalid argument]"},
    };
    for (const Case& c : cases) {
        // A new capture for each case keeps one case's message from satisfying the next.
        QBLogCapture capture;
        std::unique_ptr<QBProcess> process;
        EXPECT_FALSE(QBCreateProcess(c.arguments, &process)) << c.message;
        EXPECT_EQ(process, nullptr);
        EXPECT_TRUE(capture.contains(c.message)) << c.message;
    }
    QBProcess empty;
    EXPECT_FALSE(QBWaitForProcessToExit(&empty));
    EXPECT_FALSE(QBWaitForProcessToExit(nullptr));
}

TEST_F(QBProcessTest, RunsAsTheLoggedOnUser) {
    if (::geteuid() != 0 || ::getpwnam("nobody") == nullptr) {
        GTEST_SKIP() << "needs root and the account nobody";
    }
    // The program and its report go to a folder that nobody can reach (and write the report in).
    struct statvfs tmp;
    if (::statvfs("/tmp", &tmp) == 0 && (tmp.f_flag & ST_NOEXEC) != 0) {
        GTEST_SKIP() << "/tmp does not allow running programs";
    }
    QBTestReachableDir reachable(0777);
    ASSERT_TRUE(reachable.ready());
    const std::string program = reachable.path() + "/helper";
    ASSERT_TRUE(std::filesystem::copy_file(selfProgram(), program));
    ::chmod(program.c_str(), 0755);
    // Replaces the report path set by the fixture; it has to be in the environment before the
    // start, because the child gets its copy then.
    const std::string report = reachable.path() + "/report";
    ::setenv("QB_TEST_ARGV_OUT", report.c_str(), 1);

    qbplatform::setConfiguredDesktopAccount("nobody");
    std::unique_ptr<QBProcess> process;
    QBLogCapture capture;
    ASSERT_TRUE(QBCreateProcess({program, "as nobody"}, &process));
    ASSERT_TRUE(QBWaitForProcessToExit(process.get()));
    EXPECT_EQ(qbplatform::exitCodeOf(process->status), 0);
    HelperReport helper = readReport(report);
    ASSERT_TRUE(helper.present);
    EXPECT_EQ(helper.uid, ::getpwnam("nobody")->pw_uid);
    EXPECT_EQ(helper.arguments, std::vector<std::string>{"as nobody"});
}

TEST_F(QBProcessTest, NoLoggedOnUserStartsNothing) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "a process that does not run as root starts programs as its own user";
    }
    QBTestTempDir fakeProc;
    qbplatform::setConfiguredDesktopAccount("");
    qbplatform::setLoginSessionsFolder(fakeProc.path() + "/no-sessions");
    qbplatform::setProcRoot(fakeProc.path());
    QBLogCapture capture;
    EXPECT_FALSE(QBCreateProcess({selfProgram()}, nullptr));
    EXPECT_TRUE(capture.contains("Error finding any processes"));
    EXPECT_TRUE(capture.contains("Error opening token"));
    EXPECT_FALSE(readReport(m_report).present);
}

// Plain words stay bare, while a space, a quote, a backslash or an empty text brings quotes.
// Inside them quotes and backslashes are escaped, so c:\x becomes "c:\\x".
TEST(QBCommandLineTextTest, QuotesWhatWouldBeAmbiguous) {
    EXPECT_EQ(QBCommandLineText({"/opt/app/qbwinui", "-s", "a b", "", "say \"hi\"", "c:\\x"}),
              "/opt/app/qbwinui -s \"a b\" \"\" \"say \\\"hi\\\"\" \"c:\\\\x\"");
}

}  // namespace
