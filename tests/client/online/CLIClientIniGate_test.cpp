/*
 * Checks when the gate lets client.ini be refreshed and when user activity or a download postpones
 * it. The gate keeps two times between calls, the first refusal of the current postponement and
 * the last look at the activity, and allow decides from these, the settings and the caller's
 * current state. The table tests single decisions from a given state; the other tests follow a
 * busy client through a whole postponement and switch the activity interval off.
 */
#include <gtest/gtest.h>

#include <cstdint>

#include "CLIClientIniGate.h"
#include "QBLogCapture.h"
#include "QBLogChannelConfig.h"
#include "QBTestUnits.h"

namespace {

using qbtest::SECOND;
constexpr int64_t NOW_SEC = 1700000000;
// The gate's own times are in microseconds, but the activity time passed to allow is in seconds,
// hence two constants.
constexpr int64_t NOW = NOW_SEC * SECOND;

struct Case {
    const char* name;
    // -1 means that nothing was decided yet, 0 that no postponement is running.
    int64_t firstBlocked;
    int64_t lastCheck;
    int64_t activityAgeSec;  // -1: no activity recorded
    bool downloading;
    int64_t maxDelaySec;
    bool allowed;
    int64_t firstBlockedAfter;
    bool looked;  // the activity was looked at (last check = now)
};

// The maximum delay outranks the pause between checks: at 21600 seconds the gate opens although it
// looked 1 second ago, while at 21599 it still refuses.
TEST(CLIClientIniGateTest, DecisionTable) {
    const Case cases[] = {
        {"first decision allows at once", -1, 0, 10, true, 21600, true, 0, false},
        {"no postponement allowed", 0, 0, 10, true, 0, true, 0, false},
        {"idle allows", 0, 0, -1, false, 21600, true, 0, true},
        {"old activity allows", 0, 0, 90, false, 21600, true, 0, true},
        {"recent activity refuses, first refusal noted", 0, 0, 60, false, 21600, false, NOW, true},
        {"a downloading file refuses", 0, 0, -1, true, 21600, false, NOW, true},
        {"later refusal keeps the first time", NOW - 100 * SECOND, NOW - 20 * SECOND, 1, false, 21600, false,
         NOW - 100 * SECOND, true},
        {"checked recently: refused without looking", NOW - 100 * SECOND, NOW - 5 * SECOND, -1, false, 21600,
         false, NOW - 100 * SECOND, false},
        {"postponed long enough runs regardless", NOW - 21600 * SECOND, NOW - 1 * SECOND, 1, true, 21600,
         true, 0, false},
        {"one second short of the maximum", NOW - 21599 * SECOND, NOW - 20 * SECOND, 1, true, 21600, false,
         NOW - 21599 * SECOND, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CLIClientIniGate gate;
        gate.setState(c.firstBlocked, c.lastCheck);
        CLIClientIniGate::Settings settings;
        settings.maxDelaySec = c.maxDelaySec;
        const int64_t activity = c.activityAgeSec < 0 ? 0 : NOW_SEC - c.activityAgeSec;
        EXPECT_EQ(gate.allow(NOW, settings, activity, [&] { return c.downloading; }), c.allowed);
        EXPECT_EQ(gate.firstBlockedUsec(), c.firstBlockedAfter);
        // No row starts with a last check of NOW, so equality proves that this call looked.
        EXPECT_EQ(gate.lastCheckUsec() == NOW, c.looked);
    }
}

TEST(CLIClientIniGateTest, BusyClientIsRefreshedAfterTheMaximumDelay) {
    QBLogCapture log;
    QBLog::channelConfig().setFilterFromString("*,WARN+ ; CLI_ONLINE_MANAGER,*");
    CLIClientIniGate gate;
    const CLIClientIniGate::Settings settings;
    const auto busy = [] { return true; };
    int64_t now = NOW;
    ASSERT_TRUE(gate.allow(now, settings, 0, busy));  // never decided before
    int refusals = 0;
    int looks = 0;
    while (!gate.allow(now, settings, 0, busy)) {
        // Adds 1 only for calls that looked: at 0, 15, 30 and so on up to 21585 seconds, 1440 in
        // all.
        looks += gate.lastCheckUsec() == now;
        ++refusals;
        now += SECOND;
        // Ends the test if the gate never opens.
        ASSERT_LT(now, NOW + 30000 * SECOND);
    }
    EXPECT_EQ(now, NOW + 21600 * SECOND);
    EXPECT_EQ(refusals, 21600);
    // The engine is asked at most once per check interval.
    EXPECT_EQ(looks, 21600 / 15);
    EXPECT_EQ(log.count("Download or other activity prevented updating client.ini"), 21600u / 15);

    // After the forced refresh, the next refusal starts a new postponement; a reset allows at once.
    ASSERT_FALSE(gate.allow(now + SECOND, settings, 0, busy));
    EXPECT_EQ(gate.firstBlockedUsec(), now + SECOND);
    gate.reset();
    EXPECT_TRUE(gate.allow(now + 2 * SECOND, settings, 0, busy));
}

TEST(CLIClientIniGateTest, ZeroActivityIntervalIgnoresTheUser) {
    CLIClientIniGate gate;
    // A new gate would allow its first decision anyway and prove nothing about the interval.
    gate.setState(0, 0);
    CLIClientIniGate::Settings settings;
    settings.activityIntervalSec = 0;
    EXPECT_TRUE(gate.allow(NOW, settings, NOW_SEC, [] { return false; }));
}

}  // namespace
