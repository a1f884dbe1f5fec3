/*
 * Drives QBThreadObject through its life: start, repeated steps, sleeps between them, stop or
 * self-chosen end, join and destruction. Scripted plays back given step results and records events
 * under its own lock, which lets the test thread check order, timing and thread identity while the
 * worker runs. Busy shows that steps exclude callers holding the object's mutex, and Throwing
 * shows that an exception in a step ends the process. Waits in the tests rest on recorded steps,
 * and time limits are one-sided so that a slow machine does not fail them.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "QBAbortTestSupport.h"
#include "QBGuards.h"
#include "QBLibrary.h"
#include "QBLogCapture.h"
#include "QBSignals.h"
#include "QBThreadObject.h"

namespace {

using Clock = std::chrono::steady_clock;

// Runs the scripted step results in turn (the last one again when the script runs out) and
// records what happened, on which thread and when.
class Scripted : public QBThreadObject {
public:
    // The script needs at least one entry, since its last one is repeated. A negative result ends
    // the thread; otherwise the result is the sleep before the next step in microseconds.
    explicit Scripted(std::vector<int64_t> script) : m_script(std::move(script)) {}

    void onThreadStartup() override { record("start"); }
    int64_t onThreadLoop() override {
        record("step");
        size_t index = m_steps++;
        return m_script[index < m_script.size() ? index : m_script.size() - 1];
    }
    void onThreadShutdown() override { record("end"); }

    std::vector<std::string> events() {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_events;
    }
    std::vector<Clock::time_point> stepTimes() {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_stepTimes;
    }
    size_t steps() { return events().size() - 1; }
    // Polls until the steps have begun, not until they have returned. The script must reach that
    // many steps, or the loop does not end.
    void waitForSteps(size_t count) {
        while (stepTimes().size() < count) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    std::atomic<QBThreadId> threadSeen{0};

private:
    void record(const char* event) {
        // Set before the event is added, so whoever sees an event also finds the thread id.
        threadSeen = QBThreadCurrentId();
        std::lock_guard<std::mutex> guard(m_lock);
        m_events.push_back(event);
        // Compared as a string, because comparing the two pointers would compare addresses.
        if (std::string(event) == "step") {
            m_stepTimes.push_back(Clock::now());
        }
    }
    std::vector<int64_t> m_script;
    // Touched only by onThreadLoop() on the worker thread, so it needs no lock; m_lock guards the
    // two vectors below.
    size_t m_steps = 0;
    std::mutex m_lock;
    std::vector<std::string> m_events;
    std::vector<Clock::time_point> m_stepTimes;
};

// The library is started, as in the service, so that joins find their threads in the table.
class QBThreadObjectTest : public testing::Test {
protected:
    void SetUp() override { QBLibraryStart(); }
    void TearDown() override { QBLibraryStop(); }
};

// 3900 is F3C in hexadecimal and is filled up with zeros to 00000F3C.
TEST(QBThreadObjectLabelTest, ShowsTheIdAsEightUpperCaseHexDigits) {
    const struct {
        const char* name;
        QBThreadId id;
        const char* label;
    } cases[] = {
        {"CLIBrain", 3900, "thread 'CLIBrain' (00000F3C)"},
        {"CLIOnlineManager", 0xABCDEF12u, "thread 'CLIOnlineManager' (ABCDEF12)"},
        {"", 0, "thread '' (00000000)"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(QBThreadObjectLabel(c.name, c.id), c.label);
    }
}

TEST_F(QBThreadObjectTest, StartupStepsAndShutdownRunInOrderOnTheThreadUntilANegativeStep) {
    QBLogCapture capture;
    // Three steps run: 0 goes on at once, 1500 sleeps 1.5 ms and -1 ends the thread, so the last
    // entry is not reached.
    Scripted worker({0, 1500, -1, 0});
    worker.start("scripted");
    EXPECT_EQ(worker.getName(), "scripted");
    worker.join();  // ends by itself on the negative step
    EXPECT_EQ(worker.events(), (std::vector<std::string>{"start", "step", "step", "step", "end"}));
    EXPECT_NE(worker.threadSeen, 0u);
    EXPECT_NE(worker.threadSeen, QBThreadCurrentId());
    worker.join();  // a second join has nothing to wait for
    EXPECT_TRUE(capture.lines().empty());
}

TEST_F(QBThreadObjectTest, BaseObjectEndsRightAfterStartupAndCanStartAgain) {
    QBLogCapture capture;
    // The base class brings its own step, which ends the thread without any override. After a join
    // the same object takes a new thread and a new name.
    QBThreadObject idle;
    idle.start("idle");
    idle.join();
    idle.start("idle again");
    idle.stop(true);
    EXPECT_EQ(idle.getName(), "idle again");
    EXPECT_TRUE(capture.lines().empty());
}

TEST_F(QBThreadObjectTest, SleepsTheMicrosecondsTheStepReturns) {
    Scripted worker({30000, -1});
    worker.start("sleeper");
    worker.join();
    auto times = worker.stepTimes();
    ASSERT_EQ(times.size(), 2u);
    // Times are taken as a step begins, so the gap holds the whole sleep of 30000 microseconds.
    // There is no upper limit, as the scheduler may add to it.
    EXPECT_GE(times[1] - times[0], std::chrono::milliseconds(30));
}

TEST_F(QBThreadObjectTest, StopWakesALongSleepAndRunsNoFurtherStep) {
    for (bool joinInStop : {true, false}) {
        SCOPED_TRACE(joinInStop ? "stop(true)" : "stop(false) then join");
        Scripted worker({60 * 1000000LL});
        worker.start("long sleeper");
        // Without this wait the stop could come before the first step, and the expected events
        // would not be certain.
        worker.waitForSteps(1);
        auto begin = Clock::now();
        worker.stop(joinInStop);
        if (!joinInStop) {
            worker.join();
        }
        // The step asks for 60 seconds of sleep, so finishing within 20 shows that the stop cut it
        // short rather than waited it out.
        EXPECT_LT(Clock::now() - begin, std::chrono::seconds(20));
        EXPECT_EQ(worker.events(), (std::vector<std::string>{"start", "step", "end"}));
    }
}

TEST_F(QBThreadObjectTest, StopOnAnObjectNeverStartedReturnsAtOnce) {
    QBLogCapture capture;
    QBThreadObject never;
    never.stop(true);
    never.stop(false);
    EXPECT_TRUE(capture.lines().empty());
}

// Steps hold the object's mutex from start to end, so callers that take it run between steps.
class Busy : public QBThreadObject {
public:
    // Spins for 300 microseconds to keep the mutex busy, and returns 0 so that the next step
    // follows without a sleep.
    int64_t onThreadLoop() override {
        inStep = true;
        auto until = Clock::now() + std::chrono::microseconds(300);
        while (Clock::now() < until) {
        }
        inStep = false;
        return 0;
    }
    std::atomic<bool> inStep{false};
};

TEST_F(QBThreadObjectTest, CallersTakingTheMutexRunBetweenSteps) {
    Busy busy;
    busy.start("busy");
    int overlaps = 0;
    for (int i = 0; i < 200; ++i) {
        // Held for one round only, which gives the worker a chance to run steps between rounds.
        // Seeing inStep set here would mean that a step ran without the mutex.
        QBSynchronizedLock lock(busy);
        overlaps += busy.inStep ? 1 : 0;
    }
    busy.stop(true);
    EXPECT_EQ(overlaps, 0);
}

TEST_F(QBThreadObjectTest, DestroyingWithAThreadStillRecordedWarns) {
    QBLogCapture capture;
    {
        Scripted worker({-1});
        worker.start("forgotten");
        worker.waitForSteps(1);
        // Closing by id goes past the object, which still has the thread on record when the block
        // ends and its destructor runs.
        QBThreadClose(worker.threadSeen);  // the thread has ended, but the object was never joined
    }
    EXPECT_EQ(capture.count("Expected condition false. (!_thread)"), 1u);
}

class Throwing : public QBThreadObject {
public:
    int64_t onThreadLoop() override { throw std::runtime_error("step failed"); }
};

TEST(QBThreadObjectDeathTest, ExceptionFromAStepAborts) {
    QBChildLog log("step_throws");
    // The statement runs in a child process, so its log goes through QBChildLog for the parent to
    // read. The join keeps the child from reaching the end of the statement before the worker
    // aborts it.
    EXPECT_EXIT(
        {
            log.attach();
            QBThreadInit();
            Throwing throwing;
            throwing.start("thrower");
            throwing.join();
        },
        testing::ExitedWithCode(255), "");
    EXPECT_TRUE(log.hasInOrder({"ERROR Uncaught 'exception' exception in thread, aborting. (step failed)",
                                "---- ERROR: UNCLEAN SHUTDOWN ----"}));
}

}  // namespace
