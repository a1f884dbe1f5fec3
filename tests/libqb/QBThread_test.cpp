/*
 * Tests the plain thread functions together with the library start and stop that set up and free
 * the table of thread names. Threads opened here report back through small structs on the test's
 * stack, which is sound because QBThreadClose() waits for the thread before the struct is read or
 * goes away. Other tests cover the generator seed of a new thread, the balance of starts and
 * stops, the shortest sleep and the checks that end the process.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "QBAbortTestSupport.h"
#include "QBLibrary.h"
#include "QBLogCapture.h"
#include "QBString.h"
#include "QBThread.h"
#include "QBTimeTestClock.h"

namespace {

// Logged when a thread is closed whose id is not in the table; the tests count it to tell the two
// cases apart.
const char kUnknownThread[] =
    "Expected condition false. (QBAssocContains( QBThread_threadIDThreadMap, threadID ))";

// The test sets release and the thread sets the rest. argumentSeen can be a plain int because it
// is read only after the close has waited for the thread.
struct ThreadProbe {
    std::atomic<bool> release{false};
    std::atomic<bool> finished{false};
    std::atomic<QBThreadId> id{0};
    int argumentSeen = 0;
};

void probeThread(void* data) {
    ThreadProbe* probe = static_cast<ThreadProbe*>(data);
    probe->id = QBThreadCurrentId();
    probe->argumentSeen = 42;
    while (!probe->release) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // still running when the close begins
    probe->finished = true;
}

TEST(QBThreadTest, OpenRegistersTheThreadAndCloseWaitsThenForgetsIt) {
    QBLogCapture capture;
    QBLibraryStart();
    EXPECT_EQ(QBThreadName(QBThreadCurrentId()), "(main)");

    ThreadProbe probe;
    QBThreadId id = QBThreadOpen(probeThread, &probe, "prober");
    ASSERT_NE(id, 0u);
    // The new thread may not have run yet when QBThreadOpen() returns, so wait until it has
    // published its own id.
    while (probe.id == 0) {
        std::this_thread::yield();
    }
    EXPECT_EQ(probe.id, id);
    EXPECT_NE(id, QBThreadCurrentId());
    EXPECT_EQ(QBThreadName(id), "prober");

    // Has to come before the close, which would otherwise wait for a thread that loops until it is
    // released.
    probe.release = true;
    QBThreadClose(id);
    EXPECT_TRUE(probe.finished);
    EXPECT_EQ(probe.argumentSeen, 42);
    EXPECT_EQ(QBThreadName(id), "");
    EXPECT_EQ(capture.count(kUnknownThread), 0u);
    QBLibraryStop();
}

struct Draws {
    QBThreadId id = 0;
    int first = 0;
    int second = 0;
};

void drawTwice(void* data) {
    Draws* draws = static_cast<Draws*>(data);
    draws->id = QBThreadCurrentId();
    draws->first = QBRandom();
    draws->second = QBRandom();
}

// The seed is the id with its 16-bit halves swapped, xor the seconds with theirs swapped. For
// these seconds the second part is 0x56781234; an id of 0x00000F3C becomes 0x0F3C0000, and the
// seed 0x59441234.
TEST(QBThreadTest, NewThreadSeedsItsGeneratorFromItsIdAndTheClock) {
    QBLogCapture capture;
    QBLibraryStart();
    const uint32_t t = 0x12345678;  // seconds
    // The 999999 microseconds must have no effect, as only whole seconds enter the seed.
    QBTimeTestClock clock(int64_t{t} * 1000000 + 999999);
    Draws draws;
    QBThreadClose(QBThreadOpen(drawTwice, &draws, "dice"));
    ASSERT_NE(draws.id, 0u);

    const uint32_t rotated = (draws.id << 16) | (draws.id >> 16);
    Draws expected;
    // A std::thread does not go through QBThreadOpen(), so the seed is set by hand. The join makes
    // the results ready to compare.
    std::thread([&] {
        QBRandomSeed(rotated ^ (t >> 16) ^ (t << 16));
        expected.first = QBRandom();
        expected.second = QBRandom();
    }).join();
    EXPECT_EQ(draws.first, expected.first);
    EXPECT_EQ(draws.second, expected.second);
    QBLibraryStop();
}

TEST(QBThreadTest, CloseAfterLibraryStopStillWaitsThenWarns) {
    QBLogCapture capture;
    QBLibraryStart();
    ThreadProbe probe;
    QBThreadId id = QBThreadOpen(probeThread, &probe, "late");
    QBLibraryStop();  // frees the table while the thread runs
    probe.release = true;
    QBThreadClose(id);
    EXPECT_TRUE(probe.finished);
    // The wait does not depend on the table; only forgetting the thread does, and that finds no
    // entry.
    EXPECT_EQ(capture.count(kUnknownThread), 1u);
}

TEST(QBThreadTest, TableLivesUntilTheStopThatBalancesTheFirstStart) {
    QBLogCapture capture;
    QBThreadId self = QBThreadCurrentId();
    // Starts are counted: of two starts, the first stop leaves the table alone and the second one
    // frees it.
    QBLibraryStart();
    QBLibraryStart();
    QBLibraryStop();
    EXPECT_EQ(QBThreadName(self), "(main)");
    QBLibraryStop();
    EXPECT_EQ(QBThreadName(self), "");
    EXPECT_EQ(capture.count("Expected condition false."), 0u);
    QBLibraryStop();  // one stop too many
    EXPECT_EQ(capture.count("Expected condition false. (!unbalanced)"), 1u);
    QBLibraryStart();  // a new start after the last stop sets up again
    EXPECT_EQ(QBThreadName(self), "(main)");
    QBLibraryStop();
}

// Part milliseconds may be dropped: 999 microseconds may return at once, and 1500 need to last
// only 1 ms. A longer sleep is accepted.
TEST(QBThreadTest, SleepLastsAtLeastTheWholeMilliseconds) {
    const struct {
        int64_t duration;
        std::chrono::milliseconds atLeast;
    } cases[] = {{999, std::chrono::milliseconds(0)},
                 {1500, std::chrono::milliseconds(1)},
                 {25000, std::chrono::milliseconds(25)}};
    for (const auto& c : cases) {
        auto begin = std::chrono::steady_clock::now();
        QBThreadSleep(c.duration);
        EXPECT_GE(std::chrono::steady_clock::now() - begin, c.atLeast) << c.duration;
    }
}

TEST(QBThreadDeathTest, BrokenContractsEndTheProcess) {
    const struct {
        const char* name;
        void (*action)();
        const char* line;
    } cases[] = {
        {"negative sleep", [] { QBThreadSleep(-1); }, "Assertion failed, aborting. (duration >= 0)"},
        {"no function", [] { QBThreadOpen(nullptr, nullptr, "none"); },
         "Assertion failed, aborting. (threadProc)"},
        {"no thread", [] { QBThreadClose(0); }, "Assertion failed, aborting. (thread)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The index of the case, 0 to 2, gives each child process a log name of its own.
        QBChildLog log(std::string("contract_") + std::to_string(&c - cases));
        EXPECT_EXIT(
            {
                log.attach();
                c.action();
            },
            testing::ExitedWithCode(255), "");
        EXPECT_TRUE(log.hasInOrder({c.line, "---- ERROR: UNCLEAN SHUTDOWN ----"}));
    }
}

}  // namespace
