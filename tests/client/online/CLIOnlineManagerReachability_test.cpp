/*
 * Runs the online manager one pass at a time on a test clock and checks how it maps the share
 * port, asks a NAT-discovery server for a firewall check and concludes whether the port is
 * reachable. Each test sets its host lists first, then calls connect(), which leaves a connected
 * manager whose login is stood in for, and then alternates clock steps with pass(). Results are
 * read from the flags in the global data, the log, the download manager queue and the messages
 * that reached the fake server. Hours of timer periods pass at once, while socket traffic still
 * takes real time and is waited for separately.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "../../libqb/QBTestTempDir.h"
#include "CLIGlobalData.h"
#include "CLIIdleEngineFactory.h"
#include "CLIOnlineManager.h"
#include "CLITestOnlineManager.h"
#include "CLISharedData.h"
#include "CLIUPnPRequest.h"
#include "QBData.h"
#include "QBGuards.h"
#include "QBJsonArray.h"
#include "QBJsonLockingData.h"
#include "QBJsonValues.h"
#include "QBLog.h"
#include "QBLogCapture.h"
#include "QBLogChannelConfig.h"
#include "QBTestFakeCn.h"
#include "QBTestProgram.h"
#include "QBTestThreadTable.h"
#include "QBTestUdpPeer.h"
#include "QBTestUnits.h"
#include "QBTimeTestClock.h"

namespace {

constexpr const char* REACHABILITY_LOG_FILTER = "*,WARN+ ; CLI_ONLINE_MANAGER,*";
using qbtest::SECOND;
constexpr const char* CHECK_SENT = "Sending STUN server a CLI_STUN_FIREWALLCHECK message.";
constexpr const char* NO_GATEWAY = "Not updating port mapping for share port #";
// Matched verbatim against the log, so the spelling has to stay the same as in the manager's
// message.
constexpr const char* CHANGED = "Connectivity changed from accessable to non-accessable!";

// A CN on loopback (so there is no gateway and no UPnP request goes out) and a
// NAT-discovery server on loopback that records what it receives.
class CLIOnlineManagerReachabilityTest : public testing::Test {
protected:
    CLIOnlineManagerReachabilityTest() {
        ::unsetenv(CLIUPnPRequest::GATEWAY_VARIABLE);
        QBLog::channelConfig().setFilterFromString(REACHABILITY_LOG_FILTER);
        m_config.setInt64("MaxCnReconSec", 1800);
        m_config.setString("LogFilterString", REACHABILITY_LOG_FILTER);
        // Ten hours, well beyond the three hours the longest test advances, so a refresh does not
        // fall into the middle of a test. The host resolution period below is as long for the same
        // reason.
        m_config.setInt64("ClientINIRefreshRate", 36000);
        m_config.setInt64("STUNHostMaxResolutionsPerRound", 2);
        m_config.setInt64("STUNHostNominalNumResolvedHosts", 1);
        m_config.setInt64("STUNHostResolutionPeriodSec", 36000);
        m_global.setBool(CLIGlobalData::SHOULD_CONNECT_TO_CN, true);
        // With both nodes silent, connect() stands in for the login and the tests set the probe's
        // flags by hand.
        m_node.setSilent(true);
        m_stun.setSilent(true);
        setHosts("CNHostList", {m_node.endpoint()});
    }
    ~CLIOnlineManagerReachabilityTest() override {
        // Null when a test has not called connect() or has already taken the manager down. The
        // inner scope releases the lock before reset() destroys the object it locks.
        if (m_online != nullptr) {
            QBSynchronizedLock lock(*m_online);
            m_online->onThreadShutdown();
        }
        m_online.reset();
        QBLog::channelConfig().setFilterFromString("");
        // Environment variables belong to the process, so values set for a gateway test would
        // otherwise reach later tests.
        for (const char* name : {CLIUPnPRequest::GATEWAY_VARIABLE, CLIUPnPRequest::SSDP_TARGET_VARIABLE,
                                 CLIUPnPRequest::SSDP_PORT_VARIABLE}) {
            ::unsetenv(name);
        }
    }

    // Replaces the whole list under the key; an empty vector leaves an empty list, which is how a
    // test runs without a server.
    void setHosts(const char* key, const std::vector<std::string>& hosts) {
        auto* array = new QBJsonArray();
        for (const std::string& host : hosts) {
            array->append(new QBJsonString(host));
        }
        m_config.replace(key, array);
    }
    // Connected and logged in, with the QBP port set; the first online pass is still to come.
    CLITestOnlineManager& connect(int64_t qbpPort) {
        m_online = std::make_unique<CLITestOnlineManager>(m_shared, m_global, nullptr, m_config, nullptr,
                                                          nullptr, nullptr, nullptr, m_factory);
        // Takes the randomness out of the manager's choices so that its timing repeats from run to
        // run.
        m_online->setRandomSource([] { return 0; });
        m_online->setAddressLister([](std::vector<std::string>& out) {
            out = {"192.0.2.10"};
            return true;
        });
        m_global.setInt64(CLIGlobalData::QBP_PORT, qbpPort);
        // The node outlives a manager within a test, so the wait is for one more connection than
        // before: a second call starts at 1 and waits for 2.
        const size_t before = m_node.connectionCount();
        for (int i = 0; i < 40 && m_node.connectionCount() == before; ++i) {
            pass();
        }
        // A non-fatal check, since the fatal gtest assertions cannot be used in a function that
        // returns a value.
        EXPECT_EQ(m_node.connectionCount(), before + 1);
        m_online->standInForLogin(m_global);
        return *m_online;
    }
    // Queues a command that consists of a method name only; it waits there for a later pass().
    void post(const std::string& command) {
        m_shared.enqueue(CLISharedData::ONLINE_MANAGER_QUEUE, QBData(command).serialize());
    }
    void pass() {
        QBSynchronizedLock lock(*m_online);
        m_online->onThreadLoop();
    }
    // Drains the queue, so each call returns only what was posted since the previous one.
    std::vector<std::string> downloadQueue() {
        std::vector<std::string> out;
        std::string entry;
        while (m_shared.dequeue(CLISharedData::DOWNLOAD_MANAGER_QUEUE, entry)) {
            out.push_back(entry);
        }
        return out;
    }

    QBTestThreadTable m_threads;
    QBTimeTestClock m_clock{1000000 * SECOND};  // later than one mapping period after 0
    QBTestTempDir m_dir;
    QBJsonLockingData m_config;
    CLIGlobalData m_global{m_config};
    CLISharedData m_shared{m_dir.path(), "data.dat", m_config};
    CLIIdleEngineFactory m_factory;
    QBTestFakeCn m_node;
    QBTestFakeCn m_stun;
    // Built from the members above, so it is declared after them and would be destroyed before
    // them.
    std::unique_ptr<CLITestOnlineManager> m_online;
};

TEST_F(CLIOnlineManagerReachabilityTest, CheckGoesToTheServerAndAProbeConcludesOnTheNextPass) {
    setHosts("STUNHostList", {m_stun.endpoint()});
    m_global.setString(CLIGlobalData::GUID, "0123456789abcdef0123456789abcdef");
    QBLogCapture log;
    CLITestOnlineManager& online = connect(6881);
    m_global.setBool(CLIGlobalData::MEGA_FINISHED, true);
    // Set beforehand so that the pass has something to clear when it finds no gateway.
    m_global.setBool(CLIGlobalData::UPNP_AVAILABLE, true);
    pass();
    EXPECT_TRUE(log.contains(std::string(NO_GATEWAY) + "6881: no gateway for '127.0.0.1'."));
    EXPECT_TRUE(log.contains(CHECK_SENT));
    EXPECT_FALSE(m_global.test(CLIGlobalData::UPNP_AVAILABLE));
    // The mapping period starts even though no gateway was found, so the next attempt is a full
    // period away.
    EXPECT_EQ(online.m_portMappingTimer.start, m_clock.nowUsec());
    // Delivery over the socket takes real time, which the test clock does not measure.
    ASSERT_TRUE(qbtest::waitUntil([&] { return !m_stun.messages().empty(); }, std::chrono::seconds(5)));
    EXPECT_EQ(
        m_stun.messages().front().text,
        "QBP/1.0 CLI_STUN_FIREWALLCHECK\r\nGUID:0123456789abcdef0123456789abcdef\r\nPort4:6881\r\n\r\n");
    EXPECT_FALSE(m_global.test(CLIGlobalData::UPNP_FINISHED));

    // The probe arrives on the QBP port (the peer side sets both keys).
    m_global.setBool(CLIGlobalData::QBP_OPEN, true);
    m_global.setBool(CLIGlobalData::QBP_WAS_OPEN, true);
    // One second is well inside the ten-second wait, so the conclusion on this pass comes from the
    // probe and not from the timeout.
    m_clock.advanceSeconds(1);
    pass();
    EXPECT_TRUE(m_global.test(CLIGlobalData::UPNP_FINISHED));
    EXPECT_TRUE(m_global.test(CLIGlobalData::QBP_WAS_OPEN));
    EXPECT_FALSE(log.contains(CHANGED));
    EXPECT_FALSE(log.contains("Successfully connected to CN"));  // direct, no proxy configured
    const std::vector<std::string> queued = downloadQueue();
    ASSERT_EQ(queued.size(), 1u);
    QBData command;
    ASSERT_NE(command.deserialize(queued.front(), false), 0u);
    EXPECT_EQ(command.getMethod(), "ADDALLFILES");
    EXPECT_EQ(command.getValue("AddReason"), "QBP_GATEWAY");

    // Idle until 3 h after the mapping started.
    log.clear();
    // The clock already stands 1 s after the mapping started, so this brings it to 10799 s, one
    // short of the 10800 s period. The 2 s step further down makes it 10801 s.
    m_clock.advanceSeconds(3 * 3600 - 2);
    pass();
    EXPECT_FALSE(log.contains(CHECK_SENT));
    m_clock.advanceSeconds(2);
    pass();
    EXPECT_TRUE(log.contains(CHECK_SENT));
}

TEST_F(CLIOnlineManagerReachabilityTest, ConclusionWithoutAProbe) {
    struct Case {
        const char* name;
        bool serverListed;  // a check request goes out (it erases qbpWasOpen)
        bool wasOpen;
        bool megaFinished;
        bool changedLine;
        size_t posted;
    };
    // The change line needs a was-open flag that survives until the conclusion: in the first case
    // the request erases it, in the third it was not set. A command is posted where megaFinished
    // is true, whatever the reachability.
    const Case cases[] = {
        {"request sent, was open", true, true, true, false, 1},
        {"no server, was open", false, true, false, true, 0},
        {"no server, was not open", false, false, true, false, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        setHosts("STUNHostList",
                 c.serverListed ? std::vector<std::string>{m_stun.endpoint()} : std::vector<std::string>{});
        QBLogCapture log;
        connect(6881);
        // Set between connect() and the first pass, since that pass sends the check and may erase
        // the flag.
        m_global.setBool(CLIGlobalData::QBP_WAS_OPEN, c.wasOpen);
        m_global.setBool(CLIGlobalData::MEGA_FINISHED, c.megaFinished);
        pass();
        EXPECT_EQ(log.contains("STUN host list is empty."), !c.serverListed);
        m_clock.advanceSeconds(10);
        pass();
        EXPECT_FALSE(m_global.test(CLIGlobalData::UPNP_FINISHED));  // not before the 10 s are over
        // At exactly 10 s the wait is not yet over; one microsecond more ends it.
        m_clock.advanceUsec(1);
        pass();
        EXPECT_TRUE(m_global.test(CLIGlobalData::UPNP_FINISHED));
        EXPECT_FALSE(m_global.test(CLIGlobalData::QBP_WAS_OPEN));
        EXPECT_EQ(log.contains(CHANGED), c.changedLine);
        EXPECT_EQ(downloadQueue().size(), c.posted);
        {
            QBSynchronizedLock lock(*m_online);
            m_online->onThreadShutdown();
        }
        // The old manager must be gone before the next case connects, while node, clock and global
        // data carry over. That is why each case sets its flags anew.
        m_online.reset();
        m_node.close(m_node.connectionCount());
    }
}

TEST_F(CLIOnlineManagerReachabilityTest, PortZeroMapsNothingAndANewConnectionMapsAtOnce) {
    QBLogCapture log;
    CLITestOnlineManager& online = connect(0);
    pass();
    m_clock.advanceSeconds(20);
    pass();
    EXPECT_FALSE(log.contains(NO_GATEWAY));
    // A duration of 0 means the check timer was not started, so the 20 s step had nothing to
    // conclude.
    EXPECT_EQ(online.m_firewallCheckTimer.duration, 0);

    m_global.setInt64(CLIGlobalData::QBP_PORT, 6881);
    pass();
    EXPECT_EQ(log.count(NO_GATEWAY), 1u);
    // A minute is far short of the three-hour period, so a second mapping can come only from the
    // new connection.
    m_clock.advanceSeconds(60);
    pass();
    // A new connection a minute later maps again on its first pass.
    post("RECONNECT");
    for (int i = 0; i < 40 && m_node.connectionCount() < 2; ++i) {
        // Reconnecting may wait on a timer, so the clock moves with each pass, by up to 200 s in
        // all.
        m_clock.advanceSeconds(5);
        pass();
    }
    ASSERT_EQ(m_node.connectionCount(), 2u);
    online.standInForLogin(m_global);
    pass();
    EXPECT_EQ(log.count(NO_GATEWAY), 2u);
}

TEST_F(CLIOnlineManagerReachabilityTest, PortClosedDuringAMappingSendsNoCheck) {
    // A gateway on loopback that answers nothing: the searches run out after six seconds.
    QBTestUdpPeer gateway;
    const std::string target = gateway.endpoint();
    ::setenv(CLIUPnPRequest::GATEWAY_VARIABLE, "127.0.0.1", 1);
    ::setenv(CLIUPnPRequest::SSDP_TARGET_VARIABLE, target.c_str(), 1);
    ::setenv(CLIUPnPRequest::SSDP_PORT_VARIABLE, "0", 1);
    setHosts("STUNHostList", {m_stun.endpoint()});
    QBLogCapture log;
    CLITestOnlineManager& online = connect(6881);
    pass();
    EXPECT_TRUE(log.contains("Updating port mapping for gateway '127.0.0.1', share port #6881"));
    std::string search;
    // Waits for the search to leave, so the port is closed below while the mapping is under way
    // and not before it began.
    EXPECT_TRUE(gateway.receive(search, 5000));
    EXPECT_NE(search.find("M-SEARCH"), std::string::npos);
    m_global.setInt64(CLIGlobalData::QBP_PORT, 0);
    // Set so that the closed port can be seen to clear it.
    m_global.setBool(CLIGlobalData::QBP_OPEN, true);
    // Thirty steps of one second leave ample room for the six-second search to run out.
    for (int i = 0; i < 30 && !log.contains("because the port has been closed."); ++i) {
        m_clock.advanceSeconds(1);
        pass();
    }
    EXPECT_TRUE(log.contains(
        "Not sending STUN server a CLI_STUN_FIREWALLCHECK message because the port has been closed."));
    EXPECT_FALSE(log.contains(CHECK_SENT));
    EXPECT_FALSE(m_global.test(CLIGlobalData::QBP_OPEN));
    // Longer than the ten-second wait, so a check timer that had been started would have concluded
    // by now.
    m_clock.advanceSeconds(20);
    pass();
    EXPECT_EQ(online.m_firewallCheckTimer.duration, 0);
    EXPECT_FALSE(m_global.test(CLIGlobalData::UPNP_FINISHED));  // nothing concluded
    EXPECT_TRUE(m_stun.messages().empty());
}

}  // namespace
