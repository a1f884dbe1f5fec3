/*
 * Exercises the crash dump handler in two settings. Inside the test process it is installed, asked
 * for dumps and shut down in temporary working directories, because the dump folder is derived
 * from the directory that is current at installation. For real crashes a child process sets up a
 * small service, fails on purpose and exits, and the parent then reads the log and the dump left
 * on disk. The log filter and the handler are global state, so the fixture resets both after each
 * test.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "QBAbort.h"
#include "QBAbortTestSupport.h"
#include "QBBreakpad.h"
#include "QBCheck.h"
#include "QBFileDir.h"
#include "QBLogCapture.h"
#include "QBLogChannelConfig.h"
#include "QBLogFileWriter.h"
#include "QBSignals.h"
#include "QBTestTempDir.h"
#include "QBThread.h"

namespace {

const char kDumped[] = "BP - minidumpCallback - dumped: ";

// Makes the folder the current directory (the module directory) for the scope.
class CurrentDirectory {
public:
    explicit CurrentDirectory(const std::string& path) : m_previous(std::filesystem::current_path()) {
        std::filesystem::current_path(path);
    }
    // Declare an instance after the temporary folder it enters, so that the old directory is back
    // before that folder object is destroyed.
    ~CurrentDirectory() { std::filesystem::current_path(m_previous); }
    CurrentDirectory(const CurrentDirectory&) = delete;
    CurrentDirectory& operator=(const CurrentDirectory&) = delete;

private:
    std::filesystem::path m_previous;
};

// The names (without ".dmp") of the dumps in the folder.
std::vector<std::string> dumpIds(const std::string& folder) {
    std::vector<std::string> ids;
    // With the error code, a missing folder gives an empty range instead of an exception, so
    // callers can ask about folders that were never created.
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator(folder, ignored)) {
        if (entry.path().extension() == ".dmp") {
            ids.push_back(entry.path().stem().string());
        }
    }
    return ids;
}

// The text of the line holding the fragment, from the fragment on; empty when none has it.
std::string lineFrom(const std::string& text, const std::string& fragment) {
    size_t at = text.find(fragment);
    if (at == std::string::npos) {
        return "";
    }
    // Without a closing newline find returns npos; the count is then still longer than the rest,
    // and substr stops at the end of the text.
    return text.substr(at, text.find('\n', at) - at);
}

// A folder below base whose absolute path is exactly length bytes long.
std::string folderOfLength(const std::string& base, size_t length) {
    std::string path = base;
    while (path.size() < length) {
        size_t room = length - path.size() - 1;                        // for the piece after the "/"
        // A leftover of one byte would only hold the "/", and the path would end in a slash. With
        // 101 bytes of room, 98 are used and 3 remain, enough for a slash and a two-byte name.
        // Pieces of at most 100 bytes also stay below the usual limit for a single name.
        size_t piece = room <= 100 ? room : (room == 101 ? 98 : 100);  // never leave one byte
        path += "/" + std::string(piece, 'd');
    }
    std::filesystem::create_directories(path);
    return path;
}

class BreakpadTest : public testing::Test {
protected:
    // "BP - breakpad initialized!" is an Info line.
    void SetUp() override { QBLog::channelConfig().setFilterFromString("*,WARN+ ; QB_BREAKPAD,*"); }
    void TearDown() override {
        // Also runs after tests that have already shut the handler down, so a repeated shutdown
        // has to be harmless.
        QBBreakpad::breakpadShutdown();
        QBLog::channelConfig().setFilterFromString("");
    }

    QBTestTempDir m_dir;
};

TEST_F(BreakpadTest, DumpRequestsAreRefusedUntilInstalledAndAfterShutdown) {
    QBLogCapture capture;
    EXPECT_FALSE(QBBreakpad::writeMiniDump());
    EXPECT_EQ(capture.count(kNoDump), 1u);

    QBTestTempDir other;
    std::string first;
    {
        CurrentDirectory cwd(m_dir.path());
        first = std::filesystem::current_path().string();
        EXPECT_TRUE(QBBreakpad::breakpadInit());
    }
    {
        // A second call keeps the first handler and its folder, and only moves the path.
        CurrentDirectory cwd(other.path());
        EXPECT_TRUE(QBBreakpad::breakpadInit());
        EXPECT_EQ(QBBreakpad::getDumpFolder(), std::filesystem::current_path().string() + "/Logs/dump");
    }
    EXPECT_EQ(capture.count("BP - breakpad initialized!"), 2u);

    const std::string folder = first + "/Logs/dump";  // missing until the first dump
    // The dump goes to the folder of the first installation, although getDumpFolder already names
    // the second.
    ASSERT_TRUE(QBBreakpad::writeMiniDump());
    std::vector<std::string> ids = dumpIds(folder);
    ASSERT_EQ(ids.size(), 1u);
    EXPECT_TRUE(dumpIds(other.path() + "/Logs/dump").empty());
    EXPECT_TRUE(capture.contains(kDumped + folder + "/" + ids[0]));
    const std::string dump = QBTestTempDir::read(folder + "/" + ids[0] + ".dmp");
    EXPECT_NE(dump.find("thread: " + std::to_string(QBThreadCurrentId()) + "\n"), std::string::npos) << dump;
    // Signal 0 marks a dump that was asked for and not caused by a crash, hence no "BP -
    // Exception" line either.
    EXPECT_NE(dump.find("signal: 0 (requested)\n"), std::string::npos) << dump;
    EXPECT_FALSE(capture.contains("BP - Exception"));

    QBBreakpad::breakpadShutdown();
    EXPECT_FALSE(QBBreakpad::writeMiniDump());
    EXPECT_EQ(capture.count(kNoDump), 2u);
    EXPECT_EQ(dumpIds(folder).size(), 1u);
}

TEST_F(BreakpadTest, UnusableDumpFolderFallsBackToTheRelativeOne) {
    struct Case {
        const char* name;
        size_t cwdLength;
        bool folderNamedInWarning;  // false: the module folder itself could not be read
    };
    // The "/Logs/dump" tail adds 10 bytes. A directory of 255 bytes can still be read, but its
    // dump folder needs 265 and is refused; at 300 bytes reading the directory itself already
    // fails, so the warning shows the tail with nothing before it.
    const Case cases[] = {
        {"dump folder too long", 255, true},
        {"module folder too long", 300, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QBTestTempDir dir;
        const std::string deep = folderOfLength(std::filesystem::canonical(dir.path()).string(), c.cwdLength);
        ASSERT_EQ(deep.size(), c.cwdLength);
        QBLogCapture capture;
        CurrentDirectory cwd(deep);
        QBBreakpad::breakpadInit();
        const std::string shown = c.folderNamedInWarning ? deep + "/Logs/dump" : "/Logs/dump";
        EXPECT_TRUE(capture.contains("BP - error converting " + shown + ", using Logs/dump"));
        ASSERT_TRUE(QBBreakpad::writeMiniDump());
        std::vector<std::string> ids = dumpIds(deep + "/Logs/dump");
        ASSERT_EQ(ids.size(), 1u);
        EXPECT_TRUE(capture.contains(kDumped + std::string("./Logs/dump/") + ids[0]));
        QBBreakpad::breakpadShutdown();
    }
}

TEST_F(BreakpadTest, FailedDumpIsReported) {
    // A plain file named Logs makes it impossible to create Logs/dump, so the failure has to show
    // up when the dump is written.
    m_dir.write("Logs", "a file where the folder should be");
    CurrentDirectory cwd(m_dir.path());
    const std::string folder = std::filesystem::current_path().string() + "/Logs/dump";
    QBLogCapture capture;
    QBBreakpad::breakpadInit();
    EXPECT_FALSE(QBBreakpad::writeMiniDump());
    EXPECT_TRUE(
        capture.contains("BP - minidumpCallback - dump file generation file failed!, path was: " + folder));
    EXPECT_FALSE(capture.contains(kDumped));
}

// Volatile, so the compiler can neither foresee the invalid write nor fold the condition of the
// assertion. The value turns up again as the fault address in the dump.
volatile uintptr_t g_badAddress = 0x10;
std::atomic<bool> g_helperStarted{false};

// A service-like child: the log file in Logs/debug.log, the signal handlers, a second thread
// that waits, and crash dumps installed or not.
void startService(bool installDumps) {
    QBDirCreate("Logs");
    QBDirCreate("Logs/dump");
    QBLog::registerWriter(new QBLog::FileWriter("Logs/debug.log"));
    QBThreadInit();
    QBThreadOpen(
        [](void*) {
            QBLOG(QB, WARN, "helper thread ", QBThreadCurrentId());
            g_helperStarted = true;
            for (;;) {
                pause();
            }
        },
        nullptr, "helper");
    // Waits up to 30000 times 1 ms, about 30 seconds, until the helper has logged its id; after an
    // earlier crash the parent could miss that line in the log.
    for (int i = 0; i < 30000 && !g_helperStarted; ++i) {
        usleep(1000);
    }
    if (installDumps) {
        QBBreakpad::breakpadInit();
    }
}

TEST_F(BreakpadTest, CrashingServiceLeavesADumpAndTheAbortLines) {
    struct Case {
        const char* name;
        bool installDumps;
        std::function<void()> fail;
        std::vector<std::string> logInOrder;
        std::vector<std::string> notLogged;
        std::vector<std::string> inDump;  // empty: no dump expected
    };
    // A failed assertion ends in a simulated SIGABRT and its dump counts as requested, with signal
    // 0, while a real fault is dumped with its own signal and a "BP - Exception" line.
    const Case cases[] = {
        {"segmentation fault",
         true,
         [] { *reinterpret_cast<volatile int*>(g_badAddress) = 1; },
         {"Signal 'SIGSEGV' caught, aborting.", kUnclean, "BP - Exception", kDumped},
         {kNoDump},
         {"signal: 11 SIGSEGV\n", "code: 1\n", "fault address: 0x0000000000000010\n", "pc: 0x"}},
        {"assertion",
         true,
         [] { QBASSERT(QB, g_badAddress == 0); },
         {"Assertion failed, aborting. (g_badAddress == 0)", "Causing hard abort (simulating SIGABRT)",
          "Signal 'SIGABRT' caught, aborting.", kUnclean, kDumped},
         {"BP - Exception", kNoDump},
         {"signal: 0 (requested)\n"}},
        {"segmentation fault before installation",
         false,
         [] { *reinterpret_cast<volatile int*>(g_badAddress) = 1; },
         {"Signal 'SIGSEGV' caught, aborting.", kUnclean, kNoDump},
         {"BP - Exception", kDumped},
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QBTestTempDir dir;
        const std::string root = std::filesystem::canonical(dir.path()).string();
        // The statement runs in a child process, so its directory change, log writer and crash
        // leave the parent untouched. Exit code 255 means that the process ended through an exit;
        // death by an uncaught signal would not match.
        EXPECT_EXIT(
            {
                std::filesystem::current_path(root);
                startService(c.installDumps);
                c.fail();
            },
            testing::ExitedWithCode(255), "");

        const std::string log = QBTestTempDir::read(root + "/Logs/debug.log");
        size_t at = 0;
        // Each search starts behind the previous hit, so the fragments must appear in this order,
        // though other text may lie between them.
        for (const std::string& fragment : c.logInOrder) {
            size_t found = log.find(fragment, at);
            ASSERT_NE(found, std::string::npos) << "'" << fragment << "' (in order) in\n" << log;
            at = found + fragment.size();
        }
        for (const std::string& fragment : c.notLogged) {
            EXPECT_EQ(log.find(fragment), std::string::npos) << fragment;
        }

        const std::vector<std::string> ids = dumpIds(root + "/Logs/dump");
        if (c.inDump.empty()) {
            EXPECT_TRUE(ids.empty());
            continue;
        }
        ASSERT_EQ(ids.size(), 1u);
        EXPECT_EQ(lineFrom(log, kDumped), kDumped + root + "/Logs/dump/" + ids[0]);
        const std::string dump = QBTestTempDir::read(root + "/Logs/dump/" + ids[0] + ".dmp");
        for (const std::string& fragment : c.inDump) {
            EXPECT_NE(dump.find(fragment), std::string::npos) << fragment << " in\n" << dump;
        }
        // The failing thread is the main one; the waiting helper is listed too.
        const std::string pid = lineFrom(dump, "pid: ").substr(5);
        EXPECT_EQ(lineFrom(dump, "thread: "), "thread: " + pid);
        const std::string helper = lineFrom(log, "helper thread ").substr(14);
        ASSERT_FALSE(helper.empty());
        EXPECT_NE(dump.find("threads:\n"), std::string::npos);
        // Searching from "threads:" with a newline on both sides matches the id as a whole line of
        // the list, not as part of a longer number or of an earlier line.
        EXPECT_NE(dump.find("\n" + helper + "\n", dump.find("threads:\n")), std::string::npos) << dump;
        EXPECT_NE(dump.find("backtrace:\n"), std::string::npos);
        EXPECT_NE(dump.find("[stack]"), std::string::npos);
        // The closing "end" shows that the dump was written through to its last line.
        EXPECT_EQ(dump.substr(dump.size() - 4), "end\n");
    }
}

}  // namespace
