#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "../../libqb/QBTestTempDir.h"
#include "CLIGlobalData.h"
#include "CLIMessageThrottler.h"
#include "CLISharedData.h"
#include "QBJsonLockingData.h"
#include "QBLog.h"
#include "QBLogCapture.h"
#include "QBLogChannelConfig.h"
#include "QBTestUnits.h"
#include "QBTimeTestClock.h"

namespace {

using qbtest::SECOND;
constexpr int64_t STEP = 1000;  // how far the clock moves between two passes of the owner
constexpr const char* QUEUE = CLISharedData::ONLINE_MANAGER_QUEUE;

class CLIMessageThrottlerTest : public testing::Test {
protected:
    CLIMessageThrottlerTest() { QBLog::channelConfig().setFilterFromString("*,WARN+ ; CLI_MESSAGE_THROTTLER,*"); }
    ~CLIMessageThrottlerTest() override { QBLog::channelConfig().setFilterFromString(""); }

    void setPeriod(int64_t usec) { m_global.setInt64(CLIGlobalData::MESSAGE_THROTTLE_RATE_USEC, usec); }

    // Everything that reached the target queue, oldest first.
    std::vector<std::string> drain() {
        std::vector<std::string> out;
        std::string entry;
        while (m_shared.dequeue(QUEUE, entry)) {
            out.push_back(entry);
        }
        return out;
    }

    // Runs the owner's passes, one per STEP, for the given time; records when each command
    // reached the queue (microseconds after the start of the run).
    std::vector<std::pair<std::string, int64_t>> run(int64_t forUsec) {
        std::vector<std::pair<std::string, int64_t>> arrivals;
        for (int64_t elapsed = STEP; elapsed <= forUsec; elapsed += STEP) {
            m_clock.advanceUsec(STEP);
            m_throttler.update();
            for (std::string& entry : drain()) {
                arrivals.emplace_back(entry, m_clock.nowUsec() - m_runStart);
            }
        }
        m_runStart = m_clock.nowUsec();
        return arrivals;
    }

    QBTimeTestClock m_clock{1000 * SECOND};
    int64_t m_runStart = m_clock.nowUsec();
    QBTestTempDir m_dir;
    QBJsonLockingData m_config;
    CLIGlobalData m_global{m_config};
    CLISharedData m_shared{m_dir.path(), "data.dat", m_config};
    CLIMessageThrottler m_throttler{m_shared, m_global, QUEUE};
};

TEST_F(CLIMessageThrottlerTest, WithoutAPeriodCommandsArePostedAtOnce) {
    QBLogCapture capture;
    for (int64_t period : {int64_t{0}, int64_t{-5}}) {
        setPeriod(period);
        EXPECT_FALSE(m_throttler.queueCommand("A")) << period;
        EXPECT_FALSE(m_throttler.queueCommand("B")) << period;
        EXPECT_EQ(drain(), (std::vector<std::string>{"A", "B"})) << period;
        EXPECT_TRUE(run(3 * SECOND).empty()) << period;
    }
    // Also when the key was never set.
    m_global.erase(CLIGlobalData::MESSAGE_THROTTLE_RATE_USEC);
    EXPECT_FALSE(m_throttler.queueCommand("C"));
    EXPECT_EQ(drain(), std::vector<std::string>{"C"});
    EXPECT_EQ(m_throttler.pendingCount(), 0u);
    EXPECT_FALSE(capture.contains("timer is fired"));
}

// Commands queued together leave one per period, in order, the first after one full period.
TEST_F(CLIMessageThrottlerTest, ReleasesOnePerPeriodInOrder) {
    QBLogCapture capture;
    setPeriod(SECOND);
    for (const char* command : {"A", "B", "C"}) {
        EXPECT_TRUE(m_throttler.queueCommand(command));
    }
    EXPECT_TRUE(drain().empty());

    const auto arrivals = run(5 * SECOND);
    ASSERT_EQ(arrivals.size(), 3u);
    const char* names[] = {"A", "B", "C"};
    for (size_t i = 0; i < 3; ++i) {
        const int64_t due = static_cast<int64_t>(i + 1) * SECOND;
        EXPECT_EQ(arrivals[i].first, names[i]);
        EXPECT_GT(arrivals[i].second, due - STEP) << names[i];
        EXPECT_LE(arrivals[i].second, due + 5 * STEP) << names[i];
    }
    EXPECT_EQ(m_throttler.pendingCount(), 0u);
    EXPECT_FALSE(capture.contains("timer is fired"));

    // Idle again: a new command waits a full period, not what is left of an old one.
    EXPECT_TRUE(m_throttler.queueCommand("D"));
    const auto later = run(2 * SECOND);
    ASSERT_EQ(later.size(), 1u);
    EXPECT_GE(later[0].second, SECOND);
}

// The running period is kept; the new one applies from the next release.
TEST_F(CLIMessageThrottlerTest, PeriodChangeAppliesFromTheNextRelease) {
    setPeriod(SECOND);
    m_throttler.queueCommand("A");
    m_throttler.queueCommand("B");
    setPeriod(3 * SECOND);
    const auto arrivals = run(6 * SECOND);
    ASSERT_EQ(arrivals.size(), 2u);
    EXPECT_EQ(arrivals[0].first, "A");
    EXPECT_LE(arrivals[0].second, SECOND + 5 * STEP);
    EXPECT_EQ(arrivals[1].first, "B");
    EXPECT_GE(arrivals[1].second - arrivals[0].second, 3 * SECOND);
    EXPECT_LE(arrivals[1].second - arrivals[0].second, 3 * SECOND + 5 * STEP);
}

TEST_F(CLIMessageThrottlerTest, ClearDropsHeldCommandsAndDisarms) {
    QBLogCapture capture;
    setPeriod(SECOND);
    m_throttler.queueCommand("A");
    m_throttler.queueCommand("B");
    run(SECOND / 2);
    m_throttler.clear();
    EXPECT_EQ(m_throttler.pendingCount(), 0u);
    EXPECT_TRUE(run(3 * SECOND).empty());
    // A disarmed timer fires no empty release.
    EXPECT_FALSE(capture.contains("timer is fired"));

    // The next command starts its own full period.
    EXPECT_TRUE(m_throttler.queueCommand("C"));
    const auto arrivals = run(2 * SECOND);
    ASSERT_EQ(arrivals.size(), 1u);
    EXPECT_EQ(arrivals[0].first, "C");
    EXPECT_GE(arrivals[0].second, SECOND);
}

// Pacing switched off while commands are held: the next update posts all of them, in order;
// they do not wait for a timer that can no longer expire.
TEST_F(CLIMessageThrottlerTest, PeriodDroppedToZeroFlushesHeldCommands) {
    for (int64_t dropped : {int64_t{0}, int64_t{-1}}) {
        setPeriod(SECOND);
        for (const char* command : {"A", "B", "C"}) {
            m_throttler.queueCommand(command);
        }
        const auto first = run(SECOND + 2 * STEP);
        ASSERT_EQ(first.size(), 1u) << dropped;
        setPeriod(dropped);
        m_throttler.update();
        EXPECT_EQ(drain(), (std::vector<std::string>{"B", "C"})) << dropped;
        EXPECT_EQ(m_throttler.pendingCount(), 0u);

        // Pacing back on: the throttler starts from idle.
        setPeriod(SECOND);
        EXPECT_TRUE(m_throttler.queueCommand("D"));
        const auto later = run(2 * SECOND);
        ASSERT_EQ(later.size(), 1u) << dropped;
        EXPECT_GE(later[0].second, SECOND);
    }
}

}  // namespace
