#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "../../libqb/QBTestTempDir.h"
#include "CLIDownloadManager.h"
#include "CLIDownloadManagerTestSupport.h"
#include "CLIFennicSource.h"
#include "CLIFirewallManager.h"
#include "CLIMegaPort.h"
#include "CLIMegaSocket.h"
#include "CLIPersistentConnectionPool.h"
#include "CLIStun.h"
#include "QBJsonValues.h"
#include "QBLog.h"
#include "QBLogCapture.h"
#include "QBLogChannelConfig.h"
#include "QBNetAddress.h"
#include "QBNetEventSet.h"
#include "QBNetTcpPort.h"
#include "QBPlatformFirewall.h"
#include "QBTestFakeStun.h"
#include "QBTestScopedEnvironment.h"
#include "QBTestUdpPeer.h"
#include "QBTestUnits.h"
#include "QBTimeTestClock.h"

namespace {

using namespace qbplatform;

using qbtest::SECOND;
constexpr const char* FIREWALL_CLOSED = "QBP/1.0 CLI_CN_FIREWALLSTATUS\r\nPort4:0\r\nFW4:true\r\n\r\n";
// A finished download of the old mechanism that may be shared.
constexpr const char* SHARED_RECORD =
    R"({"cid":5,"url":"http://127.0.0.1/old.bin","status":"COMPLETE","transId":4,"authToken":"tok"})";

// Engines over one temporary registry store (where the firewall entries go) and the test clock.
class CLIEnginePortsTest : public testing::Test {
protected:
    CLIEnginePortsTest() {
        QBLog::channelConfig().setFilterFromString("*,WARN+ ; CLI_DOWNLOAD_MANAGER,* ; CLI_NAT,*");
        CLIFirewallManager::clearPorts();  // the ports-added flag is process-wide
        FirewallClearFailures();
    }
    ~CLIEnginePortsTest() override {
        FirewallClearFailures();
        CLIFirewallManager::clearPorts();
        QBLog::channelConfig().setFilterFromString("");
    }

    // An engine started with the QBP port wanted, the Mega port not and no IP address.
    std::unique_ptr<CLIEngineFixture> makeEngine() {
        auto rig = std::make_unique<CLIEngineFixture>();
        rig->start();
        return rig;
    }
    // Logged in (or not) with the address; the other flags as they are.
    static void setOnline(CLIEngineFixture& rig, bool connected, const std::string& ipAddress) {
        if (connected) {
            rig.goOnline();
        } else {
            rig.client.globalData.setBool(CLIGlobalData::CONNECTED_TO_CN, false);
        }
        rig.client.globalData.setString(CLIGlobalData::IP_ADDRESS, ipAddress);
    }
    // A pass with the top-down update (more than a second after the last one).
    void update(CLIEngineFixture& rig) {
        clock.advanceUsec(CLIDownloadManager::UPDATE_PERIOD_USEC + 1);
        rig.pass();
    }
    static void openDownload(CLIEngineFixture& rig, const std::string& url = "http://127.0.0.1/a.bin") {
        ASSERT_TRUE(rig.engine.addFile("1:" + url, std::make_unique<CLIEngineFakeFile>(rig.client, rig.engine, url)));
    }
    // The raw texts that reached the online manager's queue since the last call.
    static std::vector<std::string> rawSent(CLIEngineFixture& rig) {
        std::vector<std::string> out;
        std::string entry;
        while (rig.client.sharedData.dequeue(CLISharedData::ONLINE_MANAGER_QUEUE, entry)) {
            out.push_back(entry);
        }
        return out;
    }
    // The client's firewall entries as "<port>/<protocol>", sorted.
    std::vector<std::string> firewallEntries() const {
        std::vector<FirewallPort> list;
        FirewallOpenPorts ports{RegistryStore(m_registryRoot)};
        EXPECT_EQ(0, ports.enumerate(list));
        std::vector<std::string> out;
        for (const FirewallPort& entry : list) {
            if (entry.name == CLIFirewallManager::entryName()) {
                out.push_back(std::to_string(entry.port) + "/" + std::to_string(entry.protocol));
            }
        }
        std::sort(out.begin(), out.end());
        return out;
    }
    static std::vector<std::string> entriesFor(int qbpPort) {
        std::vector<std::string> out = {std::to_string(qbpPort) + "/" + std::to_string(FIREWALL_PROTOCOL_TCP),
                                        std::to_string(CLIFirewallManager::UDP_PORT) + "/" +
                                            std::to_string(FIREWALL_PROTOCOL_UDP)};
        std::sort(out.begin(), out.end());
        return out;
    }
    static int qbpPortNumber(CLIEngineFixture& rig) {
        return QBGetPortFromHostPort(QBNetTcpPortGetLocalHost(rig.engine.getQbpPort()));
    }
    // Whether a blocking connection to 127.0.0.1:port is taken (a listener's backlog takes it).
    static bool connects(int port) {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
        ::close(fd);
        return connected;
    }
    static bool hasQbpPortValue(CLIEngineFixture& rig) {
        return rig.client.globalData.getData().contains(CLIGlobalData::QBP_PORT);
    }

    QBTimeTestClock clock{1000 * SECOND};
    QBTestTempDir m_dir;
    std::string m_registryRoot = m_dir.path() + "/registry";
    ScopedEnvironment m_registry{"QB_REGISTRY_ROOT", m_registryRoot};
};

// ---- When each port is open ----

TEST_F(CLIEnginePortsTest, QbpPortDecisionTable) {
    struct Case {
        const char* name;
        bool wasOpen;  // opened by an earlier update while logged in
        bool connected;
        bool download;  // one open download object
        bool disabled;  // disableqbpport
        const char* ipAddress;
        bool open;  // after the update
        bool upnpFinished;
        const char* closing;  // the reason logged when the update closes the port
    };
    const Case cases[] = {
        {"online opens", false, true, false, false, "127.0.0.1", true, false, nullptr},
        {"online without address", false, true, false, false, "", false, false, nullptr},
        {"online with placeholder address", false, true, false, false, "0.0.0.0", false, false, nullptr},
        {"online, disabled", false, true, true, true, "127.0.0.1", false, true, nullptr},
        {"online, disabled while open", true, true, true, true, "127.0.0.1", false, true,
         "Closing QBP port due to configuration"},
        {"online, open, address lost", true, true, false, false, "", true, false, nullptr},
        {"offline never opens", false, false, false, false, "127.0.0.1", false, true, nullptr},
        {"offline never opens, download open", false, false, true, false, "127.0.0.1", false, true, nullptr},
        {"offline keeps it for a download", true, false, true, false, "127.0.0.1", true, false, nullptr},
        {"offline without download", true, false, false, false, "127.0.0.1", false, true,
         "Closing QBP port due to being offline"},
        {"offline, disabled, download open", true, false, true, true, "127.0.0.1", false, true,
         "Closing QBP port due to configuration"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto rig = makeEngine();
        if (c.wasOpen) {
            setOnline(*rig, true, "127.0.0.1");
            update(*rig);
            ASSERT_NE(rig->engine.getQbpPort(), nullptr);
            rawSent(*rig);
        }
        setOnline(*rig, c.connected, c.ipAddress);
        rig->client.configuration.setBool("disableqbpport", c.disabled);
        if (c.download) {
            openDownload(*rig);
        }
        rig->client.globalData.setBool(CLIGlobalData::UPNP_FINISHED, false);
        const int before = c.wasOpen ? qbpPortNumber(*rig) : 0;

        QBLogCapture log;
        update(*rig);
        EXPECT_EQ(rig->engine.getQbpPort() != nullptr, c.open);
        EXPECT_EQ(rig->client.globalData.test(CLIGlobalData::UPNP_FINISHED), c.upnpFinished);
        EXPECT_EQ(hasQbpPortValue(*rig), c.open);
        if (c.open) {
            const int port = qbpPortNumber(*rig);
            EXPECT_GT(port, 0);
            EXPECT_EQ(rig->client.globalData.calc64(CLIGlobalData::QBP_PORT), port);
            EXPECT_EQ(firewallEntries(), entriesFor(port));
            if (c.wasOpen) {
                EXPECT_EQ(port, before) << "reopened";
            } else {
                EXPECT_TRUE(log.contains("Opened QBP port '0.0.0.0:" + std::to_string(port) + "'"));
            }
        } else {
            EXPECT_TRUE(firewallEntries().empty());
            EXPECT_FALSE(log.contains("Opened QBP port"));
        }
        if (c.closing != nullptr) {
            EXPECT_TRUE(log.contains(c.closing));
            EXPECT_TRUE(log.contains("Closed QBP port"));
            // The control plane hears of it only while logged in.
            EXPECT_EQ(rawSent(*rig), c.connected ? std::vector<std::string>{FIREWALL_CLOSED}
                                                 : std::vector<std::string>{});
            EXPECT_EQ(log.contains("Offline, so not notifying CN about closing QBP port"), !c.connected);
        } else {
            EXPECT_FALSE(log.contains("Closing QBP port"));
            EXPECT_TRUE(rawSent(*rig).empty());
        }
        // Nothing about the QBP port is logged for a missing address.
        EXPECT_FALSE(log.contains("Unable to open QBP port"));
    }
}

TEST_F(CLIEnginePortsTest, MegaPortDecisionTable) {
    struct Case {
        const char* name;
        bool wasOpen;
        bool connected;
        bool download;
        bool enabled;  // enablemega
        const char* ipAddress;
        bool open;
        bool megaFinished;
        const char* logged;  // null: no line of the Mega port's upkeep
    };
    const Case cases[] = {
        {"online opens", false, true, false, true, "127.0.0.1", true, false, "Enabled Mega on '127.0.0.1'"},
        {"online without address", false, true, false, true, "", false, false,
         "Global IP address not set, so not opening Mega port"},
        {"online with placeholder address", false, true, false, true, "0.0.0.0", false, false,
         "Global IP address not set, so not opening Mega port"},
        {"online, not enabled", false, true, true, false, "127.0.0.1", false, true, nullptr},
        {"online, disabled while open", true, true, true, false, "127.0.0.1", false, true,
         "Closing Mega port due to configuration"},
        {"offline never opens", false, false, false, true, "127.0.0.1", false, true, nullptr},
        {"offline never opens, download open", false, false, true, true, "127.0.0.1", false, true, nullptr},
        {"offline keeps it for a download", true, false, true, true, "127.0.0.1", true, false, nullptr},
        {"offline without download", true, false, false, true, "127.0.0.1", false, true,
         "Closing Mega port due to being offline"},
        {"offline, disabled, download open", true, false, true, false, "127.0.0.1", false, true,
         "Closing Mega port due to configuration"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto rig = makeEngine();
        rig->client.configuration.setBool("disableqbpport", true);
        if (c.wasOpen) {
            rig->client.configuration.setBool("enablemega", true);
            setOnline(*rig, true, "127.0.0.1");
            update(*rig);
            ASSERT_NE(rig->engine.getMegaPort(), nullptr);
            rig->client.globalData.setString(CLIGlobalData::MEGA_ADDRESS, "reported earlier");
        }
        setOnline(*rig, c.connected, c.ipAddress);
        rig->client.configuration.setBool("enablemega", c.enabled);
        if (c.download) {
            openDownload(*rig);
        }
        rig->client.globalData.setBool(CLIGlobalData::MEGA_FINISHED, false);

        QBLogCapture log;
        update(*rig);
        EXPECT_EQ(rig->engine.getMegaPort() != nullptr, c.open);
        EXPECT_EQ(rig->client.globalData.test(CLIGlobalData::MEGA_FINISHED), c.megaFinished);
        if (c.open && !c.wasOpen) {
            // The port opens its UDP socket in the same pass.
            EXPECT_NE(rig->engine.getMegaPort()->getUdpPort(), nullptr);
        }
        if (c.logged != nullptr) {
            EXPECT_TRUE(log.contains(c.logged));
        } else {
            EXPECT_FALSE(log.contains("Mega port")) << "nothing to do, nothing logged";
            EXPECT_FALSE(log.contains("Enabled Mega"));
        }
        if (c.wasOpen && !c.open) {
            EXPECT_TRUE(log.contains("Closed Mega port"));
            EXPECT_FALSE(rig->client.globalData.getData().contains(CLIGlobalData::MEGA_ADDRESS));
        }
        EXPECT_TRUE(rawSent(*rig).empty());
    }
}

// ---- Retries and the firewall ----

TEST_F(CLIEnginePortsTest, FailedOpensAreRetriedWithADoublingPeriodThatIsNeverReset) {
    auto rig = makeEngine();
    setOnline(*rig, true, "127.0.0.1");
    std::vector<std::string> asked;
    std::vector<int64_t> attempts;  // clock times of the attempts
    bool fail = true;
    rig->engine.setQbpPortOpener([&](const std::string& localHost) -> QBNetTcpPort* {
        asked.push_back(localHost);
        attempts.push_back(clock.nowUsec());
        return fail ? nullptr : QBNetTcpPortOpen(localHost);
    });

    QBLogCapture log;
    update(*rig);
    ASSERT_EQ(attempts.size(), 1u);
    EXPECT_EQ(asked.front(), "0.0.0.0:0");
    EXPECT_TRUE(log.contains("Unable to open QBP port, will try again in 2s."));

    // 2, 4, 8 ... seconds after each attempt, at most an hour.
    std::vector<int64_t> periods;
    for (int64_t period = 2; periods.size() < 14; period = std::min<int64_t>(period * 2, 3600)) {
        periods.push_back(period);
    }
    ASSERT_EQ(periods[11], 3600);  // 2^12 would be 4096
    for (size_t i = 0; i < periods.size(); ++i) {
        SCOPED_TRACE(periods[i]);
        const size_t before = attempts.size();
        const int64_t last = attempts.back();
        // One second early: no attempt; just after the period: one.
        clock.setUsec(last + (periods[i] - 1) * SECOND);
        rig->pass();
        ASSERT_EQ(attempts.size(), before);
        clock.setUsec(last + periods[i] * SECOND + 1);
        log.clear();
        rig->pass();
        ASSERT_EQ(attempts.size(), before + 1);
        const int64_t next = std::min<int64_t>(periods[i] * 2, 3600);
        EXPECT_TRUE(log.contains("Unable to open QBP port, will try again in " + std::to_string(next) + "s."));
        EXPECT_FALSE(rig->client.globalData.getData().contains(CLIGlobalData::QBP_PORT));
    }
    EXPECT_EQ(rig->engine.getQbpPortRetryTimer().duration, 3600 * SECOND);

    // The next attempt succeeds; closing and wanting the port again waits for the last period.
    fail = false;
    clock.setUsec(attempts.back() + 3600 * SECOND + 1);
    rig->pass();
    ASSERT_NE(rig->engine.getQbpPort(), nullptr);
    const int64_t opened = attempts.back();
    rig->client.configuration.setBool("disableqbpport", true);
    update(*rig);
    ASSERT_EQ(rig->engine.getQbpPort(), nullptr);
    rig->client.configuration.setBool("disableqbpport", false);
    clock.setUsec(opened + 3599 * SECOND);
    rig->pass();
    EXPECT_EQ(rig->engine.getQbpPort(), nullptr);
    clock.setUsec(opened + 3600 * SECOND + 1);
    rig->pass();
    EXPECT_NE(rig->engine.getQbpPort(), nullptr);
}

TEST_F(CLIEnginePortsTest, FirewallEntriesFollowTheOpenPortAndAreAddedAgainWhenMissing) {
    auto rig = makeEngine();
    setOnline(*rig, true, "127.0.0.1");
    // The firewall cannot be reached at first: the port opens all the same.
    FirewallSetFailure(FirewallStep::Manager, EACCES);
    update(*rig);
    ASSERT_NE(rig->engine.getQbpPort(), nullptr);
    const int port = qbpPortNumber(*rig);
    EXPECT_FALSE(CLIFirewallManager::portsAdded());
    EXPECT_TRUE(firewallEntries().empty());

    // Each update tries again until the entries are there.
    FirewallClearFailures();
    update(*rig);
    EXPECT_TRUE(CLIFirewallManager::portsAdded());
    EXPECT_EQ(firewallEntries(), entriesFor(port));

    // Offline with a download the port stays, and lost entries come back.
    setOnline(*rig, false, "127.0.0.1");
    openDownload(*rig);
    CLIFirewallManager::clearPorts();
    ASSERT_TRUE(firewallEntries().empty());
    update(*rig);
    EXPECT_EQ(qbpPortNumber(*rig), port);
    EXPECT_EQ(firewallEntries(), entriesFor(port));

    // The port takes peers' connections on loopback.
    EXPECT_TRUE(connects(port));
}

// ---- The Mega address ----

// A Mega port opened by the engine, whose NAT detection asks fake servers on loopback: two
// different mappings decide a symmetric NAT, and the address goes to the control plane.
TEST_F(CLIEnginePortsTest, DetectedMegaAddressIsReportedAndFilesAreAnnouncedAgain) {
    auto rig = makeEngine();
    setOnline(*rig, true, "127.0.0.1");
    rig->client.configuration.setBool("enablemega", true);
    rig->addRecord(SHARED_RECORD);
    rig->client.globalData.setBool(CLIGlobalData::UPNP_FINISHED, true);
    std::vector<std::unique_ptr<qbtest::FakeStun>> servers;
    for (int i = 0; i < 5; ++i) {
        servers.push_back(std::make_unique<qbtest::FakeStun>());
        ASSERT_TRUE(servers.back()->bound());
        servers.back()->setMapping("203.0.113.9:" + std::to_string(5100 + i));
        servers.back()->setLongestDelayMs(0);  // the keep-alive port's delayed requests go unanswered
        rig->client.globalData.getData().pushBack(CLIGlobalData::STUN_HOST_LIST.toString(),
                                                  new QBJsonString(servers.back()->endpoint()));
    }
    rig->engine.setWaiter([](QBNetEventSet* eventSet, int64_t timeoutUsec, std::list<QBNetEvent>& events) {
        return QBNetEventSetWait(eventSet, std::min<int64_t>(timeoutUsec, 50000), events);
    });

    update(*rig);
    ASSERT_NE(rig->engine.getMegaPort(), nullptr);
    CLIStun& stun = rig->engine.getStun();
    for (int i = 0; i < 40 && stun.getMegaAddress().empty(); ++i) {
        for (auto& server : servers) {
            server->serve(0, 10);
        }
        rig->pass();
    }
    const std::string address = stun.getMegaAddress();
    ASSERT_NE(address.find(";symmetric:udp:203.0.113.9:51"), std::string::npos) << address;
    EXPECT_EQ(rig->client.globalData.getString(CLIGlobalData::MEGA_ADDRESS), address);
    EXPECT_TRUE(rig->client.globalData.test(CLIGlobalData::MEGA_FINISHED));

    std::vector<QBData> sent = rig->sentToOnlineManager();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].getMethod(), "QBP/1.0 CLI_CN_SETADDRESS");
    EXPECT_EQ(sent[0].getValue("Address"), address);
    EXPECT_EQ(sent[1].getMethod(), "QBP/1.0 CLI_CN_ADD");
    EXPECT_EQ(sent[1].getValue("AddReason"), "SET_ADDRESS");

    // Each login reports the known address again; files are announced again only once the
    // QBP port's reachability check has ended.
    for (bool upnpFinished : {false, true}) {
        SCOPED_TRACE(upnpFinished);
        rig->client.globalData.setBool(CLIGlobalData::UPNP_FINISHED, upnpFinished);
        rig->client.globalData.setBool(CLIGlobalData::MEGA_FINISHED, false);
        rig->post("CONNECTED\r\n\r\n");
        rig->pass();
        sent = rig->sentToOnlineManager();
        ASSERT_EQ(sent.size(), upnpFinished ? 2u : 1u);
        EXPECT_EQ(sent[0].getMethod(), "QBP/1.0 CLI_CN_SETADDRESS");
        EXPECT_EQ(sent[0].getValue("Address"), address);
        if (upnpFinished) {
            EXPECT_EQ(sent[1].getValue("AddReason"), "SET_ADDRESS");
        }
        EXPECT_TRUE(rig->client.globalData.test(CLIGlobalData::MEGA_FINISHED));
    }

    // Offline the address is kept to itself.
    rig->client.globalData.setBool(CLIGlobalData::CONNECTED_TO_CN, false);
    rig->client.globalData.setBool(CLIGlobalData::MEGA_FINISHED, false);
    {
        QBSynchronizedLock lock(rig->engine);
        rig->engine.sendMegaAddressToCn();
    }
    EXPECT_TRUE(rig->sentToOnlineManager().empty());
    EXPECT_TRUE(rig->client.globalData.test(CLIGlobalData::MEGA_FINISHED));

    // Closing the port forgets the address.
    openDownload(*rig);
    rig->client.configuration.setBool("enablemega", false);
    update(*rig);
    EXPECT_EQ(rig->engine.getMegaPort(), nullptr);
    EXPECT_TRUE(stun.getMegaAddress().empty());
    EXPECT_FALSE(rig->client.globalData.getData().contains(CLIGlobalData::MEGA_ADDRESS));
}

TEST_F(CLIEnginePortsTest, WithoutAMegaAddressNothingIsReportedButTheWorkCountsAsDone) {
    for (bool connected : {true, false}) {
        SCOPED_TRACE(connected);
        auto rig = makeEngine();
        setOnline(*rig, connected, "127.0.0.1");
        rig->client.globalData.setBool(CLIGlobalData::UPNP_FINISHED, true);
        rig->addRecord(SHARED_RECORD);
        QBLogCapture log;
        rig->post("CONNECTED\r\n\r\n");  // no address known: no report
        rig->pass();
        {
            QBSynchronizedLock lock(rig->engine);
            rig->engine.sendMegaAddressToCn();
        }
        EXPECT_EQ(log.count("Mega address not set"), connected ? 1u : 0u);
        EXPECT_TRUE(rig->client.globalData.test(CLIGlobalData::MEGA_FINISHED));
        EXPECT_TRUE(rig->sentToOnlineManager().empty());
    }
}

// ---- Mega sockets and the pass ----

class CLIEngineMegaSocketsTest : public CLIEnginePortsTest {
protected:
    CLIEngineMegaSocketsTest() {
        rig = makeEngine();
        setOnline(*rig, true, "127.0.0.1");
        rig->client.configuration.setBool("enablemega", true);
        update(*rig);
        EXPECT_NE(rig->engine.getMegaPort(), nullptr);
        EXPECT_TRUE(peer.bound());
    }
    CLIMegaPort& megaPort() { return *rig->engine.getMegaPort(); }
    // A peer on loopback that the connections send to.
    std::string descriptor() const {
        return "peer(lan:udp:" + peer.endpoint() + ";fullcone:udp:" + peer.endpoint() + ")";
    }

    QBTestUdpPeer peer;
    std::unique_ptr<CLIEngineFixture> rig;
};

TEST_F(CLIEngineMegaSocketsTest, TheMegaPortsNextDeadlineShortensTheWait) {
    rig->waits.clear();
    rig->pass();  // nothing on the port: the usual wait
    EXPECT_EQ(rig->waits.back(), CLIDownloadManager::MAX_WAIT_USEC);

    // A connection being set up sends its SYN twice a second on the public route.
    megaPort().openSocket(descriptor(), 9);
    rig->pass();
    std::string datagram;
    EXPECT_TRUE(peer.receive(datagram, 2000)) << "no SYN on loopback";
    clock.advanceUsec(400000);
    rig->pass();
    EXPECT_EQ(rig->waits.back(), 100000);
    EXPECT_EQ(rig->engine.getLastWaitUsec(), 100000);
}

TEST_F(CLIEngineMegaSocketsTest, ClosingAMegaSocketNeedsTheMegaPort) {
    CLIMegaSocket* ours = megaPort().openSocket(descriptor(), 4);
    {
        QBSynchronizedLock lock(rig->engine);
        rig->engine.closeMegaSocket(ours);
    }
    EXPECT_EQ(megaPort().getClosingSocketCount(), 1u);

    // A socket of another port, with the engine's port closed: warned about and left alone.
    CLIMegaPort other(rig->client.configuration);
    other.update();
    CLIMegaSocket* foreign = other.openSocket(descriptor(), 5);
    const int state = foreign->getState();
    rig->client.configuration.setBool("enablemega", false);
    update(*rig);
    ASSERT_EQ(rig->engine.getMegaPort(), nullptr);
    QBLogCapture log;
    {
        QBSynchronizedLock lock(rig->engine);
        rig->engine.closeMegaSocket(foreign);
    }
    EXPECT_TRUE(log.contains("No megaport, can't close mega socket"));
    EXPECT_EQ(foreign->getState(), state);
    EXPECT_EQ(other.getClosingSocketCount(), 0u);
}

// The port deletes its sockets with it: a pooled connection or a File's source still on one of
// them would be left with a dangling socket.
TEST_F(CLIEngineMegaSocketsTest, ConnectionsOnTheMegaPortEndBeforeThePortCloses) {
    // Offline without a download: a pooled connection ends with the port.
    ASSERT_TRUE(rig->engine.getPool()->saveMega("m1", megaPort().openSocket(descriptor(), 6), 10));
    setOnline(*rig, false, "127.0.0.1");
    update(*rig);
    ASSERT_EQ(rig->engine.getMegaPort(), nullptr);
    EXPECT_EQ(rig->engine.getPool()->megaCount(), 0u);

    // Disabled while a File downloads from a Fennic peer: the File closes the source first.
    setOnline(*rig, true, "127.0.0.1");
    update(*rig);
    ASSERT_NE(rig->engine.getMegaPort(), nullptr);
    auto file = std::make_unique<CLIEngineFakeFile>(rig->client, rig->engine);
    CLIEngineFakeFile* raw = file.get();
    ASSERT_TRUE(rig->engine.addFile("1:http://127.0.0.1/file.bin", std::move(file)));
    auto record = rig->client.makeRecord(
        R"({"size":1000,"hashBlockSize":65536,"integrityMasterVersion":"m1","integrityVersion":"v1"})");
    auto* source = new CLIDownloadManager::FennicSource(&rig->client.sharedData, &rig->client.globalData, raw,
                                                        &rig->client.configuration, record, descriptor(), 7,
                                                        nullptr, false, 0);
    rig->client.configuration.setBool("enablemega", false);
    update(*rig);
    ASSERT_EQ(rig->engine.getMegaPort(), nullptr);
    EXPECT_EQ(raw->closed, std::vector<CLIDownloadManager::Source*>{source});
}

// ---- The thread end ----

TEST_F(CLIEnginePortsTest, ThreadEndClosesBothPortsWithoutLeftovers) {
    auto rig = makeEngine();
    setOnline(*rig, true, "127.0.0.1");
    rig->client.configuration.setBool("enablemega", true);
    update(*rig);
    ASSERT_NE(rig->engine.getQbpPort(), nullptr);
    ASSERT_NE(rig->engine.getMegaPort(), nullptr);
    const int port = qbpPortNumber(*rig);

    QBLogCapture log;
    {
        QBSynchronizedLock lock(rig->engine);
        rig->engine.onThreadShutdown();
        rig->engine.onThreadStartup();  // the fixture shuts the engine down again
    }
    EXPECT_EQ(rig->engine.getQbpPort(), nullptr);
    EXPECT_EQ(rig->engine.getMegaPort(), nullptr);
    EXPECT_FALSE(hasQbpPortValue(*rig));
    EXPECT_TRUE(firewallEntries().empty());
    // Mega first; still logged in, so the control plane hears of the QBP port.
    const std::vector<QBLogCapture::Line> lines = log.lines();
    auto at = [&](const std::string& text) {
        return std::find_if(lines.begin(), lines.end(),
                            [&](const QBLogCapture::Line& l) { return l.text.find(text) != std::string::npos; }) -
               lines.begin();
    };
    EXPECT_LT(at("Closed Mega port"), at("Closing QBP port..."));
    EXPECT_LT(at("Closing QBP port..."), static_cast<std::ptrdiff_t>(lines.size()));
    EXPECT_EQ(rawSent(*rig), std::vector<std::string>{FIREWALL_CLOSED});

    EXPECT_FALSE(connects(port)) << "still listening";
}
}  // namespace
