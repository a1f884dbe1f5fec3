/*
 * Drives PlatformDumpWriter through a hand-made fault, a real signal caught in a handler and a
 * plain request, then reads each dump back and checks its text. The id that a write returns names
 * the file to read, and the section helper cuts out the thread, backtrace and mapping lists.
 * Parked threads give the thread list known entries, so they have to outlive the writes. A second
 * test uses folders where no dump can be made and expects a failure that still yields an id.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "../libqb/QBTestTempDir.h"
#include "PlatformDump.h"

namespace {

// Gives the kernel's thread id, the number used for entries in /proc/self/task, which a
// std::thread::id would not match.
long currentTid() {
    return syscall(SYS_gettid);
}

std::string dumpPath(const std::string& folder, const char* id) {
    return folder + "/" + id + ".dmp";
}

// The lines of one section of a dump ("threads:", "backtrace:", "maps:"), up to the next
// section's label.
std::vector<std::string> section(const std::string& dump, const std::string& label) {
    // "end" closes the last section, so the closing line is not taken for one of its entries.
    static const std::vector<std::string> kLabels = {"threads:", "backtrace:", "maps:", "end"};
    std::vector<std::string> lines;
    size_t at = dump.find("\n" + label + "\n");
    if (at == std::string::npos) {
        return lines;
    }
    // Skips the label and the newlines on both sides: for "maps:" that is 5 + 2 = 7 characters.
    at += label.size() + 2;
    while (at < dump.size()) {
        size_t end = dump.find('\n', at);
        std::string line = dump.substr(at, end - at);
        for (const std::string& next : kLabels) {
            if (line == next) {
                return lines;
            }
        }
        lines.push_back(line);
        at = end + 1;
    }
    return lines;
}

// Threads that stay alive (and so listed in /proc/self/task) until released.
class ParkedThreads {
public:
    // Returns only once all the threads have recorded their ids, so a dump written afterwards can
    // be checked against the full list.
    explicit ParkedThreads(int count) {
        for (int i = 0; i < count; ++i) {
            m_threads.emplace_back([this] {
                std::unique_lock<std::mutex> guard(m_lock);
                m_tids.push_back(currentTid());
                // The constructor and the parked threads wait on the same condition variable, so
                // notifying just one could wake a parked thread and leave the constructor asleep.
                m_changed.notify_all();
                m_changed.wait(guard, [this] { return m_released; });
            });
        }
        std::unique_lock<std::mutex> guard(m_lock);
        m_changed.wait(guard, [&] { return m_tids.size() == static_cast<size_t>(count); });
    }
    ~ParkedThreads() {
        {
            std::lock_guard<std::mutex> guard(m_lock);
            m_released = true;
            m_changed.notify_all();
        }
        // Joins after the lock is released: each thread must take the mutex again to leave its
        // wait, so joining under it would deadlock.
        for (std::thread& t : m_threads) {
            t.join();
        }
    }
    std::vector<long> tids() {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_tids;
    }

private:
    std::mutex m_lock;
    std::condition_variable m_changed;
    bool m_released = false;
    std::vector<long> m_tids;
    std::vector<std::thread> m_threads;
};

// A signal handler gets no argument of the caller's choosing, so the writer goes in and the id and
// result come out through these globals.
const PlatformDumpWriter* g_signalWriter = nullptr;
char g_signalId[kPlatformDumpIdSize];
bool g_signalWritten = false;

void dumpFromHandler(int signal, siginfo_t* info, void* ucontext) {
    g_signalWritten = g_signalWriter->write(signal, info, ucontext, g_signalId);
}

TEST(PlatformDumpTest, DumpHoldsSignalThreadsBacktraceAndMaps) {
    QBTestTempDir dir;
    const std::string folder = dir.path() + "/Logs/dump";  // missing: created on the first dump
    PlatformDumpWriter writer(folder.c_str());
    ASSERT_TRUE(writer.isValid());
    ParkedThreads parked(3);

    siginfo_t fault{};
    fault.si_signo = SIGBUS;
    fault.si_code = BUS_ADRERR;
    fault.si_addr = reinterpret_cast<void*>(0x1234);
    ucontext_t context{};
    // Fills the context with this thread's real registers, which gives the fault case a program
    // counter to print.
    ASSERT_EQ(getcontext(&context), 0);

    struct Case {
        const char* name;
        std::function<bool(char*)> write;
        std::vector<std::string> fragments;
        std::vector<std::string> absent;
    };
    const std::string pid = std::to_string(getpid());
    const std::string tid = std::to_string(currentTid());
    const Case cases[] = {
        {"fault",
         [&](char* id) { return writer.write(SIGBUS, &fault, &context, id); },
         {"signal: 7 SIGBUS\n", "code: 2\n", "fault address: 0x0000000000001234\n", "pc: 0x"},
         {"sender pid"}},
        {"signal sent to the process, written inside its handler",
         [&](char* id) {
             g_signalWriter = &writer;
             struct sigaction action {};
             struct sigaction previous {};
             action.sa_sigaction = dumpFromHandler;
             action.sa_flags = SA_SIGINFO;
             sigemptyset(&action.sa_mask);
             // The old action is kept and put back after the raise, so a later real SIGSEGV does
             // not end up in this handler.
             sigaction(SIGSEGV, &action, &previous);
             // The signal goes to the calling thread and raise returns after the handler has, so
             // the id and result are ready to read below. Sent this way it carries code -6
             // (SI_TKILL) and this process as sender.
             raise(SIGSEGV);
             sigaction(SIGSEGV, &previous, nullptr);
             std::copy(g_signalId, g_signalId + kPlatformDumpIdSize, id);
             return g_signalWritten;
         },
         {"signal: 11 SIGSEGV\n", "code: -6\n", "sender pid: " + pid + "\n", "pc: 0x"},
         {"fault address"}},
        {"requested",
         [&](char* id) { return writer.write(0, nullptr, nullptr, id); },
         {"signal: 0 (requested)\n"},
         {"code: ", "fault address", "pc: "}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        char id[kPlatformDumpIdSize];
        // Fatal on failure, because the id array starts uninitialized and the checks below read
        // it.
        ASSERT_TRUE(c.write(id));
        // The form of a random UUID: version digit 4, then a variant digit from 8 to b, 36
        // characters in all.
        EXPECT_TRUE(std::regex_match(
            id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
            << id;
        const std::string dump = QBTestTempDir::read(dumpPath(folder, id));
        // Searching backwards from position 0 can match only at the start, so this tests a prefix:
        // the header lines must come first and in this order.
        EXPECT_EQ(
            dump.rfind(
                "QB crash dump 1\nid: " + std::string(id) + "\npid: " + pid + "\nthread: " + tid + "\n", 0),
            0u)
            << dump;
        for (const std::string& fragment : c.fragments) {
            EXPECT_NE(dump.find(fragment), std::string::npos) << fragment << " in\n" << dump;
        }
        for (const std::string& fragment : c.absent) {
            EXPECT_EQ(dump.find(fragment), std::string::npos) << fragment << " in\n" << dump;
        }

        std::vector<std::string> threads = section(dump, "threads:");
        for (long expected : parked.tids()) {
            EXPECT_NE(std::find(threads.begin(), threads.end(), std::to_string(expected)), threads.end())
                << expected;
        }
        EXPECT_NE(std::find(threads.begin(), threads.end(), tid), threads.end());
        EXPECT_FALSE(section(dump, "backtrace:").empty());
        std::vector<std::string> maps = section(dump, "maps:");
        EXPECT_GT(maps.size(), 5u);
        bool stackListed = false;
        for (const std::string& line : maps) {
            // The kernel gives this name to the main thread's stack in the process's memory map.
            stackListed = stackListed || line.find("[stack]") != std::string::npos;
        }
        EXPECT_TRUE(stackListed);
        EXPECT_GE(dump.size(), 4u);
        EXPECT_EQ(dump.substr(dump.size() - 4), "end\n");
    }
    // Every dump got a file of its own.
    size_t files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        files += entry.path().extension() == ".dmp" ? 1 : 0;
    }
    EXPECT_EQ(files, std::size(cases));
}

TEST(PlatformDumpTest, UnusableFolderFailsButStillNamesTheDump) {
    QBTestTempDir dir;
    dir.write("blocked", "a file where the folder should be");
    // Together with its terminating null this needs one byte more than kPlatformDumpFolderSize.
    const std::string tooLong(kPlatformDumpFolderSize, 'x');
    struct Case {
        const char* name;
        std::string folder;
        bool valid;
    };
    // The last folder counts as valid although "blocked" is a regular file: validity does not
    // cover whether the folder can be created, so that failure shows only in the write.
    const Case cases[] = {
        {"empty", "", false},
        {"too long", tooLong, false},
        {"below a file", dir.path() + "/blocked/dump", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PlatformDumpWriter writer(c.folder.c_str());
        EXPECT_EQ(writer.isValid(), c.valid);
        // Zeroed so that an id left unwritten reads as an empty string and fails the length check.
        char id[kPlatformDumpIdSize] = {};
        EXPECT_FALSE(writer.write(0, nullptr, nullptr, id));
        EXPECT_EQ(std::string(id).size(), kPlatformDumpIdSize - 1);
    }
}

}  // namespace
