/*
 * Drives the client's online manager against a fake CN node on local sockets and checks when it
 * connects, how long it waits after a loss, what it sends and how it shuts down. A test fills the
 * config, builds the manager with make(), then usually runs its loop one pass at a time on the
 * test thread. Time for the manager comes from a test clock that moves only when a test advances
 * it, so timer fields can be compared exactly, while anything seen at the node is polled in real
 * time. Config, global flags, the command queue, the scripted draws and the address list are
 * shared between fixture and manager, and a test steers the manager by changing them between
 * passes.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "../../libqb/QBTestTempDir.h"
#include "CLIControlPlaneConnection.h"
#include "CLIIdleEngineFactory.h"
#include "CLIDownloadManagerFactory.h"
#include "CLIGlobalData.h"
#include "CLIOnlineManager.h"
#include "CLITestOnlineManager.h"
#include "CLISharedData.h"
#include "QBData.h"
#include "QBDelete.h"
#include "QBGuards.h"
#include "QBJsonLockingData.h"
#include "QBJsonArray.h"
#include "QBJsonValues.h"
#include "QBLog.h"
#include "QBLogCapture.h"
#include "QBLogChannelConfig.h"
#include "QBNetAddress.h"
#include "QBNetSsl.h"
#include "QBNetTcpSocket.h"
#include "QBTestCa.h"
#include "QBTestFakeCn.h"
#include "QBTestProgram.h"
#include "QBTestThreadTable.h"
#include "QBTestUnits.h"
#include "QBTimeTestClock.h"

namespace {

// Many tests look for exact log lines, so the channels that write them must pass this filter or
// the captures stay empty.
constexpr const char* CONNECTION_LOG_FILTER =
    "*,WARN+ ; CLI_ONLINE_MANAGER,* ; CLI_ITERATIVE_HOST_RESOLVER,*";
using qbtest::SECOND;

class CLIOnlineManagerConnectionTest : public testing::Test {
protected:
    CLIOnlineManagerConnectionTest() {
        QBLog::channelConfig().setFilterFromString(CONNECTION_LOG_FILTER);
        // Caps the back-off at 1800 s. With a cap of 0, nextBackoffUsec() gives 250 ms for any
        // previous wait, and the growth could not be seen.
        m_config.setInt64("MaxCnReconSec", 1800);
        // Every login applies the configured filter again.
        m_config.setString("LogFilterString", CONNECTION_LOG_FILTER);
        m_config.setInt64("ClientINIRefreshRate", 3600);
        // Starts the client wanting a connection. The offline-reasons test clears the flag again
        // before it calls make().
        m_global.setBool(CLIGlobalData::SHOULD_CONNECT_TO_CN, true);
    }
    // Shuts down first, because destroying a manager that still holds a CN socket logs a failed
    // condition. The lock ends with the block, before reset() destroys the object it locks. The
    // null check covers tests that have already reset the manager themselves.
    ~CLIOnlineManagerConnectionTest() override {
        if (m_online != nullptr) {
            QBSynchronizedLock lock(*m_online);
            m_online->onThreadShutdown();
        }
        m_online.reset();
        QBLog::channelConfig().setFilterFromString("");
    }

    // Replaces the whole list under the key. An empty vector stores an empty array rather than
    // removing the key, which is what the empty-list test relies on.
    void setHosts(const std::vector<std::string>& hosts, const char* key = "CNHostList") {
        auto* array = new QBJsonArray();
        for (const std::string& host : hosts) {
            array->append(new QBJsonString(host));
        }
        m_config.replace(key, array);
    }
    // Builds a new manager and destroys the previous one, so a test that calls this repeatedly
    // must shut the old one down first. The returned reference is valid until the next make() or
    // until m_online is reset.
    CLITestOnlineManager& make() {
        m_online = std::make_unique<CLITestOnlineManager>(m_shared, m_global, nullptr, m_config, nullptr,
                                                          nullptr, nullptr, nullptr, m_factory);
        // Hands out the scripted draws in order, one per call, and 0 once they run out. A test
        // without a script therefore gets the smallest back-off, with no random part.
        m_online->setRandomSource([this] {
            if (m_draws.empty()) {
                return 0;
            }
            const int draw = m_draws.front();
            m_draws.pop_front();
            return draw;
        });
        // Reads m_addresses at each call, so a test can change the machine's addresses between
        // passes. An empty list is reported as failure.
        m_online->setAddressLister([this](std::vector<std::string>& out) {
            out = m_addresses;
            return !out.empty();
        });
        return *m_online;
    }
    // One pass on the test thread, as the online thread runs it.
    void pass() {
        // The lock covers just the loop call. Between passes the tests read and write the
        // manager's fields without it, which works because no other thread runs the loop in those
        // tests.
        QBSynchronizedLock lock(*m_online);
        m_online->onThreadLoop();
    }
    // Passes (clock frozen) until the node has accepted count connections.
    bool passUntilConnections(size_t count) {
        // Several passes may be needed because the node accepts in real time. The final comparison
        // is for equality, so one connection too many fails as well as one too few.
        for (int i = 0; i < 40 && m_node.connectionCount() < count; ++i) {
            pass();
        }
        return m_node.connectionCount() == count;
    }
    // Passes until the client has noticed that its connection is gone.
    bool passUntilClosed() {
        // The node's close reaches the client through the socket, not through the test clock, so a
        // single pass may come too early to see it.
        for (int i = 0; i < 40 && m_online->m_cnSocket != nullptr; ++i) {
            pass();
        }
        return m_online->m_cnSocket == nullptr;
    }
    // Only queues the command; it takes effect in the next pass, after whatever was queued before
    // it.
    void post(const std::string& command) {
        m_shared.enqueue(CLISharedData::ONLINE_MANAGER_QUEUE, QBData(command).serialize());
    }
    // Counts messages whose first line ends in the suffix. "STAT" matches "QBP/1.0 STAT" but also
    // "QBP/1.0 CLI_CN_DLSTAT", while "DLSTAT" does not match "CLI_CN_DLSTAT2". The size test comes
    // first because the subtraction below it would wrap around for a shorter line.
    size_t messagesNamed(const std::string& suffix) const {
        size_t count = 0;
        for (const QBTestFakeCn::Message& message : m_node.messages()) {
            count += message.firstLine().size() >= suffix.size() &&
                     message.firstLine().compare(message.firstLine().size() - suffix.size(), suffix.size(),
                                                 suffix) == 0;
        }
        return count;
    }

    QBTestThreadTable m_threads;
    // Starts well above zero so that a timer restarted now can be told from one whose start is 0,
    // which the tests use for "already due".
    QBTimeTestClock m_clock{1000 * SECOND};
    QBTestTempDir m_dir;
    QBJsonLockingData m_config;
    CLIGlobalData m_global{m_config};
    CLISharedData m_shared{m_dir.path(), "data.dat", m_config};
    CLIIdleEngineFactory m_factory;
    QBTestFakeCn m_node;
    std::deque<int> m_draws;
    // An address other than loopback, without which a CN entry given by name would not be tried.
    std::vector<std::string> m_addresses{"192.0.2.10"};
    // Declared last so that it is destroyed before the config, global data, shared data and
    // factory it was built with.
    std::unique_ptr<CLITestOnlineManager> m_online;
};

// ---- Back-off ----

TEST(CLIOnlineManagerBackoffTest, GrowsByHalfPlusTheDrawUpToTheCap) {
    // The expected value is previous * 3 / 2 plus (draw % 1000) ms, cut to the cap. For the
    // DISCONNECT case, 2500000 * 3 / 2 = 3750000, and a draw of 10 adds 10000, giving 3760000. A
    // cap of zero or less yields 250000 whatever went before. INT64_MAX seconds cannot be
    // expressed in microseconds, so converting the cap must not wrap.
    struct Case {
        const char* name;
        int64_t previous;
        int draw;
        int64_t maxCnReconSec;
        int64_t next;
    };
    const std::vector<Case> cases = {
        {"first loss", 250000, 0, 1800, 375000},
        {"largest draw", 250000, 999, 1800, 1374000},
        {"draw taken modulo 1000", 250000, 1999, 1800, 1374000},
        {"after DISCONNECT", 2500000, 10, 1800, 3760000},
        {"reaches the cap", 1200 * SECOND, 500, 1800, 1800 * SECOND},
        {"stays at the cap", 1800 * SECOND, 999, 1800, 1800 * SECOND},
        {"no cap configured", 250000, 999, 0, 250000},
        {"negative cap", 2500000, 0, -5, 250000},
        {"huge cap does not overflow", 250000, 0, INT64_MAX, 375000},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(CLIOnlineManager::nextBackoffUsec(c.previous, c.draw, c.maxCnReconSec), c.next) << c.name;
    }
    // From 250 ms, each wait is at least 1.5 times the last, never above 1800 s, until the cap.
    int64_t wait = 250000;
    int steps = 0;
    while (wait < 1800 * SECOND) {
        // The multiplier spreads the draws, and from the fourth step on (3 * 337 = 1011) they also
        // exceed 1000 and exercise the modulo.
        const int64_t next = CLIOnlineManager::nextBackoffUsec(wait, steps * 337, 1800);
        ASSERT_LE(next, 1800 * SECOND);
        // The second alternative is for the final step, where the cap may cut growth short: a wait
        // of 1500 s would become at least 2250 s but is held at 1800 s.
        ASSERT_TRUE(next >= wait * 3 / 2 || next == 1800 * SECOND);
        wait = next;
        ++steps;
    }
    // Growth by half alone takes 22 steps from 0.25 s to 1800 s, a factor of 7200, and draws can
    // only shorten that.
    EXPECT_LT(steps, 30);
}

// Follows two losses in a row, one after a login and one before it, to show that merely connecting
// again does not bring the back-off down to its start value.
TEST_F(CLIOnlineManagerConnectionTest, LostConnectionWaitsTheBackoffBeforeTheNextAttempt) {
    m_node.setSilent(true);  // the login goes unanswered: the test logs in itself
    setHosts({m_node.endpoint()});
    CLITestOnlineManager& online = make();
    ASSERT_TRUE(passUntilConnections(1));
    EXPECT_EQ(online.m_cnSocket->getDestination(), m_node.endpoint());
    EXPECT_FALSE(QBNetTcpSocketIsSsl(online.m_cnSocket->getSocket()));
    online.standInForLoginAndAuthStatus(m_global);

    QBLogCapture capture;
    // The draw must be in place before the loss is noticed, since that is when the new wait is
    // computed.
    m_draws = {400};
    m_node.close(1);
    ASSERT_TRUE(passUntilClosed());
    EXPECT_TRUE(
        capture.contains("Was online and connected to " + m_node.endpoint() + ", but lost connection."));
    EXPECT_FALSE(m_global.test(CLIGlobalData::CONNECTED_TO_CN));
    // The initial wait of 250000 grows by half to 375000, and the draw of 400 adds 400 ms, 775000
    // in all.
    EXPECT_EQ(online.m_reconnectTimer.duration, 375000 + 400000);
    EXPECT_EQ(online.m_reconnectTimer.start, m_clock.nowUsec());

    // Not before the wait is over; then at once.
    m_clock.advanceUsec(775000);
    // Exactly 775000 microseconds have passed here, and that is still too early: the elapsed time
    // must exceed the duration, which the single microsecond added below achieves.
    pass();
    pass();
    EXPECT_EQ(online.m_cnSocket, nullptr);
    EXPECT_EQ(m_node.connectionCount(), 1u);
    m_clock.advanceUsec(1);
    EXPECT_TRUE(passUntilConnections(2));

    // A loss that was not logged in grows the wait again, without the online notice.
    m_draws = {0};
    m_node.close(2);
    ASSERT_TRUE(passUntilClosed());
    // Starts from the earlier 775000 rather than 250000, so with a draw of 0 the result is
    // 1162500.
    EXPECT_EQ(online.m_reconnectTimer.duration, 775000 * 3 / 2);
    EXPECT_EQ(capture.count("but lost connection."), 1u);
}

// DISCONNECT waits 2.5 s, RECONNECT connects again at once; neither changes shouldConnectToCn.
// DOWNLOADCLIENTINI makes the refresh due and leaves the connection alone.
TEST_F(CLIOnlineManagerConnectionTest, CommandsSetTheReconnectAndRefreshTimers) {
    // Placeholder for the clock reading at the time of the check. It cannot be mistaken for the
    // real start value 0, which means the wait is already over.
    constexpr int64_t NOW = -1;
    struct Case {
        const char* command;
        const char* line;
        int64_t reconnectStart;
        int64_t reconnectDuration;
        bool connectedAfterPass;  // a connection exists after the pass
        size_t newConnections;    // opened in the pass
        bool refreshDue;
    };
    // The commands are written in differing case on purpose: matching must not depend on it. The
    // last row expects the 600 s back-off set up below to be left as it was.
    const std::vector<Case> cases = {
        {"DISCONNECT", "Received DISCONNECT message, going offline.", NOW, 2500000, false, 0, false},
        {"Reconnect", "Received RECONNECT message, disconnecting from and reconnecting to CN.", 0, 250000,
         true, 1, false},
        {"downloadclientini", "Message received by Online Manager: downloadclientini", NOW, 600 * SECOND,
         true, 0, true},
    };
    setHosts({m_node.endpoint()});
    CLITestOnlineManager& online = make();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        // A fresh connection, logged in, with a long back-off left from an earlier loss.
        {
            // Drops the previous case's connection and makes the wait long expired (start 0, 250
            // ms, clock at 1000 s or later), so that the next pass connects.
            QBSynchronizedLock lock(online);
            QBDelete(online.m_cnSocket);
            online.m_reconnectTimer.start = 0;
            online.m_reconnectTimer.duration = 250000;
        }
        // The node keeps counting across the cases, so the checks are relative to this value.
        const size_t before = m_node.connectionCount();
        ASSERT_TRUE(passUntilConnections(before + 1));
        online.standInForLoginAndAuthStatus(m_global);
        online.m_reconnectTimer.duration = 600 * SECOND;
        online.m_reconnectTimer.restart();
        online.m_refreshTimer.restart();
        // A nonzero value makes the reset visible: without it the counter would read 8 after
        // DISCONNECT instead of 1.
        online.m_connectCalls = 7;

        QBLogCapture capture;
        post(c.command);
        pass();
        EXPECT_TRUE(capture.contains(c.line));
        EXPECT_EQ(online.m_reconnectTimer.start,
                  c.reconnectStart == NOW ? m_clock.nowUsec() : c.reconnectStart);
        EXPECT_EQ(online.m_reconnectTimer.duration, c.reconnectDuration);
        EXPECT_TRUE(m_global.test(CLIGlobalData::SHOULD_CONNECT_TO_CN));
        EXPECT_EQ(online.m_refreshTimer.start == 0, c.refreshDue);
        EXPECT_EQ(online.m_cnSocket != nullptr, c.connectedAfterPass);
        // The setup accounts for one connection beyond before; RECONNECT adds a second in the same
        // pass.
        EXPECT_TRUE(
            qbtest::waitUntil([&] { return m_node.connectionCount() == before + 1 + c.newConnections; },
                              std::chrono::seconds(5)));
        if (!c.connectedAfterPass) {
            EXPECT_EQ(online.m_connectCalls, 1);  // reset, then one call that waits
            pass();
            EXPECT_EQ(online.m_cnSocket, nullptr);
            // Just past the 2.5 s wait. The client comes back by itself because DISCONNECT left
            // SHOULD_CONNECT_TO_CN set.
            m_clock.advanceUsec(2500001);
            EXPECT_TRUE(passUntilConnections(before + 2));
        }
    }
}

// ---- Whether and where to connect ----

TEST_F(CLIOnlineManagerConnectionTest, AttemptsNeedAnAddressUnlessTheCnIsOnThisMachine) {
    struct Case {
        const char* name;
        std::vector<std::string> addresses;
        bool loopbackEntry;  // the first entry names 127.0.0.1, else "localhost"
        bool attempts;
    };
    const std::vector<Case> cases = {
        {"only loopback, CN named by address", {}, true, true},
        {"only loopback, CN named by name", {}, false, false},
        {"loopback listed too", {"127.0.0.1"}, false, false},
        {"another address", {"192.0.2.10"}, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        m_addresses = c.addresses;
        const std::string entry =
            c.loopbackEntry ? m_node.endpoint() : "localhost:" + std::to_string(m_node.port());
        setHosts({entry});
        CLITestOnlineManager& online = make();
        const size_t before = m_node.connectionCount();
        for (int i = 0; i < 3; ++i) {
            pass();
            // Eleven seconds step over the 10 s address check, so a refusal has to hold over
            // several checks and not just in the first pass.
            m_clock.advanceSeconds(11);
        }
        EXPECT_EQ(online.m_cnSocket != nullptr, c.attempts);
        // A wanted connection gets up to 5 s to show up. For an unwanted one the full 300 ms are
        // spent watching that none arrives.
        EXPECT_EQ(qbtest::waitUntil([&] { return m_node.connectionCount() > before; },
                                    std::chrono::milliseconds(c.attempts ? 5000 : 300)),
                  c.attempts);
        // The next make() destroys this manager, so its connection has to be closed here. The lock
        // is released at the end of the iteration, before that happens.
        QBSynchronizedLock lock(online);
        online.onThreadShutdown();
    }
}

TEST_F(CLIOnlineManagerConnectionTest, ChangedAddressCutsTheBackoff) {
    setHosts({"localhost:" + std::to_string(m_node.port())});
    QBLogCapture capture;
    CLITestOnlineManager& online = make();
    // Without the cut this wait would block the connection for the whole test, because the clock
    // does not move before the first check.
    online.m_reconnectTimer.duration = 900 * SECOND;
    online.m_reconnectTimer.restart();
    pass();  // the first look at the addresses counts as a change
    ASSERT_TRUE(capture.contains("A local IP address changed"));
    EXPECT_TRUE(passUntilConnections(1));

    // Lost, with a long wait; the same addresses leave it so.
    {
        QBSynchronizedLock lock(online);
        QBDelete(online.m_cnSocket);
    }
    online.m_reconnectTimer.duration = 900 * SECOND;
    online.m_reconnectTimer.restart();
    // Past the 10 s address check but far short of 900 s, so a missing socket shows that the check
    // ran and left the wait alone.
    m_clock.advanceSeconds(11);
    pass();
    EXPECT_EQ(online.m_cnSocket, nullptr);
    EXPECT_EQ(capture.count("A local IP address changed"), 1u);

    // A new address: within the next check the wait is cut to 250 ms and the client connects.
    m_addresses = {"192.0.2.10", "198.51.100.4"};
    pass();
    EXPECT_EQ(online.m_cnSocket, nullptr);  // the check runs every 10 s
    m_clock.advanceSeconds(11);
    pass();
    EXPECT_EQ(capture.count("A local IP address changed"), 2u);
    EXPECT_NE(online.m_cnSocket, nullptr);
    EXPECT_TRUE(passUntilConnections(2));
}

TEST_F(CLIOnlineManagerConnectionTest, EmptyHostListWarnsAtMostOnceInTenSeconds) {
    setHosts({});
    CLITestOnlineManager& online = make();
    QBLogCapture capture;
    const char* notice = "Not connecting to the CN because CNHostList is empty.";
    // Each step advances the clock, runs one pass and gives the total of notices so far. The
    // interval must be exceeded, not just reached: the first notice comes 10 s and 1 microsecond
    // after the start. The 9 s step is still inside the next interval, and the last second brings
    // the time since that notice to 10 s and 1 microsecond, so the second one appears.
    struct Step {
        int64_t advanceUsec;
        size_t notices;
    };
    // The notice timer starts with the object: the first notice comes 10 s later.
    for (const Step& step : std::vector<Step>{
             {0, 0}, {5 * SECOND, 0}, {5 * SECOND + 1, 1}, {1, 1}, {9 * SECOND, 1}, {SECOND, 2}}) {
        m_clock.advanceUsec(step.advanceUsec);
        pass();
        EXPECT_EQ(capture.count(notice), step.notices) << m_clock.nowUsec();
    }
    EXPECT_EQ(online.m_cnSocket, nullptr);
    EXPECT_EQ(m_node.connectionCount(), 0u);
}

// An empty entry is skipped for that attempt (paced like the notice); another draw connects.
TEST_F(CLIOnlineManagerConnectionTest, EmptyEntryDrawnSkipsThatAttempt) {
    setHosts({"", m_node.endpoint()});
    CLITestOnlineManager& online = make();
    // Lets the notice timer run out, as it starts with the object and would otherwise hold back
    // the message expected below.
    m_clock.advanceSeconds(11);
    QBLogCapture capture;
    // The draw picks an entry modulo the list size: of two entries, 0 and 2 both give the empty
    // entry 0, and 3 gives entry 1, the node.
    m_draws = {0, 2, 3};
    pass();
    pass();
    EXPECT_EQ(online.m_cnSocket, nullptr);
    // Two attempts were skipped but only one notice was written, because the clock stood still
    // between them.
    EXPECT_EQ(capture.count("Not connecting to the CN because CNHostList entry 0 is empty."), 1u);
    pass();
    EXPECT_NE(online.m_cnSocket, nullptr);
    EXPECT_TRUE(passUntilConnections(1));
    // Each of the three attempts used up exactly one draw.
    EXPECT_TRUE(m_draws.empty());
}

// ---- Online and offline ----

TEST_F(CLIOnlineManagerConnectionTest, OfflineReasonsDecideWhetherTheClientConnects) {
    setHosts({m_node.endpoint()});
    m_global.setBool(CLIGlobalData::SHOULD_CONNECT_TO_CN, false);
    m_global.setInt64(CLIGlobalData::OFFLINE_REASONS, 2);
    CLITestOnlineManager& online = make();
    QBLogCapture capture;
    pass();
    EXPECT_FALSE(m_global.test(CLIGlobalData::SHOULD_CONNECT_TO_CN));
    EXPECT_EQ(online.m_cnSocket, nullptr);

    // No reason left: online, and connecting, in the same pass.
    m_global.setInt64(CLIGlobalData::OFFLINE_REASONS, 0);
    pass();
    EXPECT_TRUE(capture.contains("Going online as there are no offline reasons"));
    EXPECT_TRUE(m_global.test(CLIGlobalData::SHOULD_CONNECT_TO_CN));
    EXPECT_NE(online.m_cnSocket, nullptr);
    ASSERT_TRUE(passUntilConnections(1));

    // A reason while logged in: this pass decides, the next one closes.
    online.standInForLoginAndAuthStatus(m_global);
    m_global.setInt64(CLIGlobalData::OFFLINE_REASONS, 2);
    // Going online above took one pass, going offline takes two. The checks after each pass
    // therefore pin the order of the steps inside the loop.
    pass();
    EXPECT_FALSE(m_global.test(CLIGlobalData::SHOULD_CONNECT_TO_CN));
    EXPECT_NE(online.m_cnSocket, nullptr);
    pass();
    EXPECT_TRUE(capture.contains("Going offline as 'shouldConnectToCn' is false"));
    EXPECT_EQ(online.m_cnSocket, nullptr);
    EXPECT_FALSE(m_global.test(CLIGlobalData::CONNECTED_TO_CN));
}

// ---- Keep-alive and silence ----

TEST_F(CLIOnlineManagerConnectionTest, StatEveryMinuteWhileLoggedIn) {
    m_node.setSilent(true);  // the login goes unanswered: the test logs in itself
    setHosts({m_node.endpoint()});
    make();
    ASSERT_TRUE(passUntilConnections(1));
    pass();
    // STAT belongs to a logged-in connection; an open socket alone must not trigger it.
    EXPECT_EQ(messagesNamed("STAT"), 0u);  // not before the login
    m_online->standInForLoginAndAuthStatus(m_global);
    pass();
    ASSERT_TRUE(qbtest::waitUntil([&] { return messagesNamed("STAT") == 1; }, std::chrono::seconds(5)));
    EXPECT_EQ(m_node.messages().back().text, "QBP/1.0 STAT\r\n\r\n");
    m_clock.advanceSeconds(30);
    pass();
    m_clock.advanceSeconds(30);
    pass();
    EXPECT_EQ(messagesNamed("STAT"), 1u);
    // The two advances of 30 s reach exactly 60 s, which is not yet enough; the extra microsecond
    // makes the next STAT due.
    m_clock.advanceUsec(1);
    pass();
    EXPECT_TRUE(qbtest::waitUntil([&] { return messagesNamed("STAT") == 2; }, std::chrono::seconds(5)));
}

TEST_F(CLIOnlineManagerConnectionTest, SilentCnIsReplacedOnceAndAStalledPassIsForgiven) {
    m_node.setSilent(true);  // the login goes unanswered: the test logs in itself
    setHosts({m_node.endpoint()});
    CLITestOnlineManager& online = make();
    ASSERT_TRUE(passUntilConnections(1));
    online.standInForLoginAndAuthStatus(m_global);
    pass();
    QBLogCapture capture;

    // 200 s of passes without a word from the CN.
    for (int i = 0; i < 4; ++i) {
        // Four steps of 50 s add up to exactly 200 s, the last moment still tolerated. Passing at
        // each step keeps the loop itself up to date, so the rule for stalled passes stays out of
        // play.
        m_clock.advanceSeconds(50);
        pass();
    }
    EXPECT_FALSE(capture.contains("no activity has been seen"));
    m_clock.advanceSeconds(1);
    // This pass detects the silence of 201 s and only queues a RECONNECT, so the connection is
    // replaced in the pass after it.
    pass();
    EXPECT_TRUE(capture.contains(
        "Disconnect/reconnect to CN as no activity has been seen from the CN in '201' seconds. "));
    // A duration of 0 disarms the check, which keeps one silence from being reported again before
    // the next login.
    EXPECT_EQ(online.m_silenceTimer.duration, 0);
    pass();  // RECONNECT: closed and opened again at once
    EXPECT_TRUE(capture.contains("Received RECONNECT message, disconnecting from and reconnecting to CN."));
    EXPECT_TRUE(passUntilConnections(2));
    EXPECT_FALSE(m_global.test(CLIGlobalData::CONNECTED_TO_CN));

    // Disarmed until the next login, which the new connection sends at once.
    EXPECT_TRUE(online.m_loginSent);
    // Sending the login arms the timer again from the current time, even though the silent node
    // never answers it.
    EXPECT_EQ(online.m_silenceTimer.duration, CLIOnlineManager::SILENCE_USEC);
    EXPECT_EQ(online.m_silenceTimer.start, m_clock.nowUsec());

    // After a login, a pass held up longer than the silence is forgiven once.
    online.standInForLoginAndAuthStatus(m_global);
    pass();
    // One jump longer than the silence limit: the client itself did not run in that time, so the
    // missing traffic says nothing about the CN.
    m_clock.advanceSeconds(250);
    pass();
    EXPECT_TRUE(capture.contains("CN loop not updated in 250, ignoring timeout timer."));
    EXPECT_EQ(capture.count("no activity has been seen"), 1u);
    // The loop is on time again, but the silence has kept adding up to 251 s. Being forgiven did
    // not restart the timer, so this pass reports it.
    m_clock.advanceSeconds(1);
    pass();
    EXPECT_EQ(capture.count("no activity has been seen"), 2u);
}

// ---- Messages that must survive going offline ----

TEST_F(CLIOnlineManagerConnectionTest, OnlineOnlyMessagesGoOutOnlyOnceLoggedIn) {
    m_node.setSilent(true);  // the login goes unanswered: the test logs in itself
    setHosts({m_node.endpoint()});
    CLITestOnlineManager& online = make();
    // Both messages are listed before there is any connection, to show that they wait for the
    // login and not just for the socket.
    m_global.onlineOnlyCommandListPushBack(QBData("QBP/1.0 CLI_CN_DLSTAT").serialize());
    m_global.onlineOnlyCommandListPushBack(QBData("QBP/1.0 CLI_CN_UNINSTALL").serialize());
    ASSERT_TRUE(passUntilConnections(1));
    EXPECT_EQ(m_global.onlineOnlyCommandListSize(), 2u);  // connected, not logged in

    QBLogCapture capture;
    online.standInForLoginAndAuthStatus(m_global);
    pass();
    EXPECT_TRUE(capture.contains("Sending 2 online-only messages to CN"));
    EXPECT_EQ(m_global.onlineOnlyCommandListSize(), 0u);
    EXPECT_TRUE(m_global.test(CLIGlobalData::UNINSTALL_MESSAGE_SENT));
    // Waiting for the second message is enough: both travel over one connection, so DLSTAT has
    // arrived by then.
    ASSERT_TRUE(qbtest::waitUntil([&] { return messagesNamed("UNINSTALL") == 1; }, std::chrono::seconds(5)));
    std::vector<std::string> order;
    for (const QBTestFakeCn::Message& message : m_node.messages()) {
        // Leaves out STAT, whose place among the other messages is not part of this check.
        if (message.firstLine().find("CLI_CN_") != std::string::npos) {
            order.push_back(message.firstLine());
        }
    }
    EXPECT_EQ(order, (std::vector<std::string>{"QBP/1.0 CLI_CN_LOGIN", "QBP/1.0 CLI_CN_DLSTAT",
                                                "QBP/1.0 CLI_CN_UNINSTALL"}));

    // One install notice per life: a second one is dropped.
    QBData install("QBP/1.0 CLI_CN_INSTALL");
    install.setValue("InstallCpCode", 42);
    m_global.onlineOnlyCommandListPushBack(install.serialize());
    // Each notice gets its own pass. The second is taken off the list like the first, hence the
    // size of 0, but it is not sent.
    pass();
    m_global.onlineOnlyCommandListPushBack(install.serialize());
    pass();
    EXPECT_TRUE(online.isInstallMessageSent());
    EXPECT_EQ(m_global.onlineOnlyCommandListSize(), 0u);
    ASSERT_TRUE(
        qbtest::waitUntil([&] { return messagesNamed("CLI_CN_INSTALL") == 1; }, std::chrono::seconds(5)));
    pass();
    EXPECT_EQ(messagesNamed("CLI_CN_INSTALL"), 1u);
}

// Moved into the queue behind a RECONNECT (as the silence check posts it): the connection is
// gone before their turn, so they go back to the front of the list, in order.
TEST_F(CLIOnlineManagerConnectionTest, OnlineOnlyMessagesOutliveAConnectionLostInThePass) {
    setHosts({m_node.endpoint()});
    CLITestOnlineManager& online = make();
    ASSERT_TRUE(passUntilConnections(1));
    online.standInForLoginAndAuthStatus(m_global);
    const std::vector<std::string> texts = {QBData("QBP/1.0 CLI_CN_DLSTAT").serialize(),
                                            QBData("QBP/1.0 CLI_CN_UNINSTALL").serialize(),
                                            QBData("QBP/1.0 CLI_CN_DLSTAT2").serialize()};
    for (const std::string& text : texts) {
        m_global.onlineOnlyCommandListPushBack(text);
    }
    // Posted before the pass moves the list into the same queue, so the order becomes RECONNECT,
    // CLI_CN_OTHER, then the three listed messages.
    post("RECONNECT");
    post("QBP/1.0 CLI_CN_OTHER");  // queued before the move: dropped as usual
    QBLogCapture capture;
    pass();
    // CLI_CN_OTHER and the three listed messages each meet a closed connection. Only the three are
    // kept, which is why the list holds 3 below.
    EXPECT_EQ(capture.count("because not connected, ignoring."), 4u);
    // The flag records an uninstall message that was really sent, so one put back on the list must
    // not set it.
    EXPECT_FALSE(m_global.test(CLIGlobalData::UNINSTALL_MESSAGE_SENT));
    ASSERT_EQ(m_global.onlineOnlyCommandListSize(), 3u);
    for (const std::string& text : texts) {
        EXPECT_EQ(m_global.onlineOnlyCommandListPopFront(), text);
    }
    EXPECT_EQ(messagesNamed("DLSTAT"), 0u);
}

// ---- Thread end and destruction ----

TEST_F(CLIOnlineManagerConnectionTest, ThreadEndLogsOffTheCn) {
    setHosts({m_node.endpoint()});
    make();
    QBLogCapture capture;
    // Runs the manager on its own thread, unlike the tests that call pass(), because the logoff is
    // part of how that thread ends.
    m_online->start("CLIOnlineManager");
    const bool connected =
        qbtest::waitUntil([&] { return m_node.connectionCount() == 1; }, std::chrono::seconds(10));
    ASSERT_TRUE(connected);
    m_online->standInForLoginAndAuthStatus(m_global);
    QBTestFakeCn::Message stat;
    ASSERT_TRUE(m_node.waitForMessage("STAT", stat));  // the connection is up and logged in
    m_online->stop(true);
    QBTestFakeCn::Message logoff;
    ASSERT_TRUE(m_node.waitForMessage("CLI_CN_LOGOFF", logoff));
    EXPECT_EQ(logoff.text, "QBP/1.0 CLI_CN_LOGOFF\r\n\r\n");
    // Nothing may follow the logoff, not even a STAT.
    EXPECT_EQ(m_node.messages().back().text, logoff.text);
    EXPECT_TRUE(capture.contains("Logging off CN"));
    EXPECT_FALSE(m_global.test(CLIGlobalData::CONNECTED_TO_CN));
    // Destroyed while the capture is still active, so a failed condition in the destructor would
    // show up in the next check.
    m_online.reset();
    EXPECT_FALSE(capture.contains("Expected condition false"));
}

TEST_F(CLIOnlineManagerConnectionTest, DestroyingWithAConnectionWarns) {
    setHosts({m_node.endpoint()});
    make();
    ASSERT_TRUE(passUntilConnections(1));
    QBLogCapture capture;
    // Skips onThreadShutdown() on purpose, leaving the CN socket open. The fixture's destructor
    // then finds a null pointer and does nothing more with the manager.
    m_online.reset();
    EXPECT_TRUE(capture.contains("Expected condition false. (!m_cnSocket)"));
    EXPECT_FALSE(capture.contains("(!m_stunSocket)"));
}

// ---- TLS ----

TEST_F(CLIOnlineManagerConnectionTest, EntryOnTheSslPortOpensTls) {
    qbtest::TestCaFiles files;
    ASSERT_TRUE(qbtest::writeTestCa(m_dir.path(), files));
    QBTestFakeCn::Options options;
    options.tlsPem = files.serverPem;
    options.silent = true;  // an answered login would hand the connection over to plain text
    QBTestFakeCn tlsNode(options);
    // Both variables have to be set before the TLS setup and the first connection: one names the
    // test CA that signed the node's certificate, the other declares the node's port to be the SSL
    // port. The entry is opened with TLS because its port matches.
    setenv("QZE_OVERRIDE_ROOT_CERTS_FILE", files.caPem.c_str(), 1);
    setenv(CLIControlPlaneConnection::SSL_PORT_VARIABLE, std::to_string(tlsNode.port()).c_str(), 1);
    QBNetSslInit();
    setHosts({tlsNode.endpoint()});
    CLITestOnlineManager& online = make();
    pass();
    ASSERT_NE(online.m_cnSocket, nullptr);
    EXPECT_TRUE(QBNetTcpSocketIsSsl(online.m_cnSocket->getSocket()));
    online.m_cnSocket->send(QBData("QBP/1.0 CLI_CN_HELLO").serialize());
    QBTestFakeCn::Message hello;
    // The handshake and the queued message move forward only while passes run, so the loop has to
    // drive them before anything can arrive at the node.
    for (int i = 0; i < 40 && tlsNode.messages().empty(); ++i) {
        pass();
    }
    ASSERT_TRUE(tlsNode.waitForMessage("CLI_CN_HELLO", hello, std::chrono::seconds(2)));
    EXPECT_TRUE(tlsNode.clients().at(0).tls);
    {
        // The node is local to this test and is gone before the fixture's destructor runs, so the
        // client is shut down and destroyed here.
        QBSynchronizedLock lock(online);
        online.onThreadShutdown();
    }
    m_online.reset();
    // The environment belongs to the whole process; leftover values would affect the tests that
    // run after this one.
    unsetenv("QZE_OVERRIDE_ROOT_CERTS_FILE");
    unsetenv(CLIControlPlaneConnection::SSL_PORT_VARIABLE);
}

// ---- NAT-discovery hosts ----

TEST_F(CLIOnlineManagerConnectionTest, ResolvedStunHostsArePublishedWhenTheyChange) {
    setHosts({"198.51.100.1:3478", "localhost:3479"}, "STUNHostList");
    m_config.setInt64("STUNHostResolutionPeriodSec", 30);
    m_config.setInt64("STUNHostMaxResolutionsPerRound", 0);
    m_config.setInt64("STUNHostNominalNumResolvedHosts", 16);
    // An empty CN list keeps the client from connecting, so the passes below only do resolver
    // work.
    setHosts({});
    // The first round of resolution happens during construction: the list is already published
    // before any pass has run.
    CLITestOnlineManager& online = make();
    std::vector<std::string> published;
    m_global.getStringsInArray(CLIGlobalData::STUN_HOST_LIST, published);
    // The order of the published hosts is not part of the contract, so they are sorted before
    // comparing.
    std::sort(published.begin(), published.end());
    EXPECT_EQ(published, (std::vector<std::string>{"127.0.0.1:3479", "198.51.100.1:3478"}));

    // The name gives another address on the next round, due 30 s later.
    online.getHostResolver().setResolveFunction([](const std::string& name, std::vector<uint32_t>* out) {
        out->push_back(QBNetStringToIp(name == "localhost" ? "127.0.0.2" : name));
    });
    pass();  // not due yet
    published.clear();
    m_global.getStringsInArray(CLIGlobalData::STUN_HOST_LIST, published);
    EXPECT_EQ(published.size(), 2u);
    // One second past the configured period of 30 s, which makes the second round due.
    m_clock.advanceSeconds(31);
    pass();
    published.clear();
    m_global.getStringsInArray(CLIGlobalData::STUN_HOST_LIST, published);
    std::sort(published.begin(), published.end());
    // The new address of the name joins the earlier one instead of replacing it, and the entry
    // given as an address stays as it was, which makes three.
    EXPECT_EQ(published, (std::vector<std::string>{"127.0.0.1:3479", "127.0.0.2:3479", "198.51.100.1:3478"}));
}

}  // namespace
