/*
 * Hands messages of the control node (CN) to an online manager and checks what comes of them:
 * entries on the shared queues, values in the global data, log lines and the text the fake node
 * receives. The usual path is settings first, then make(), connectAndLogIn() and deliver(), which
 * puts a message into the connection's receive buffer and runs one loop pass on the test's own
 * thread. Config, globals, queues and clock belong to the fixture and outlive a manager, so a
 * second make() acts as a restart. Time moves only when a test advances the clock, which makes the
 * timer and rate limit checks exact. The last test instead talks to a node of its own, starting
 * over TLS and going on with signed messages.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../../libqb/QBTestTempDir.h"
#include "CLIControlPlaneConnection.h"
#include "CLIIdleEngineFactory.h"
#include "CLIDownloadManagerFactory.h"
#include "CLIFileAttributes.h"
#include "CLIFileCollection.h"
#include "CLIGlobalData.h"
#include "CLIPathChecks.h"
#include "CLIOnlineManager.h"
#include "CLITestOnlineManager.h"
#include "CLISharedData.h"
#include "QBData.h"
#include "QBGuards.h"
#include "QBHasher.h"
#include "QBJsonLockingData.h"
#include "QBJsonArray.h"
#include "QBJsonObject.h"
#include "QBJsonValues.h"
#include "QBLog.h"
#include "QBLogCapture.h"
#include "QBLogChannelConfig.h"
#include "QBNetAddress.h"
#include "QBProxyType.h"
#include "QBNetSsl.h"
#include "QBSystemInfo.h"
#include "QBTestCa.h"
#include "QBTestFakeCn.h"
#include "QBTestHex.h"
#include "QBTestProgram.h"
#include "QBTestThreadTable.h"
#include "QBTestUnits.h"
#include "QBTimeTestClock.h"

namespace {

// Tests look for warnings of any channel and for lower levels of the three named ones, so a
// narrower filter would make their capture checks fail.
constexpr const char* MESSAGES_LOG_FILTER =
    "*,WARN+ ; CLI_ONLINE_MANAGER,* ; KEY_EVENTS,* ; CLI_DOWNLOAD_MANAGER,*";
using qbtest::SECOND;

// Works out the expected challenge proof directly from the bytes, independently of the file
// reading under test.
std::string sha1Hex(const std::string& bytes) {
    QBSha1Hasher hasher;
    return QBTestHex(hasher.computeHash(bytes.data(), bytes.size()));
}

// A connected online manager whose login the (silent) node leaves unanswered; the test hands it
// the CN's messages as if they had been read from the connection.
class CLIOnlineManagerMessagesTest : public testing::Test {
protected:
    // The filter goes both to the live channel config and into the client config, so that both
    // name the same one when the manager returns to its default filter at login. The host list
    // holds just the fake node, and silence keeps that node from answering, so that a test alone
    // decides which CN messages arrive and when.
    CLIOnlineManagerMessagesTest() {
        QBLog::channelConfig().setFilterFromString(MESSAGES_LOG_FILTER);
        m_config.setString("LogFilterString", MESSAGES_LOG_FILTER);
        m_config.setInt64("MaxCnReconSec", 1800);
        m_config.setInt64("ClientINIRefreshRate", 3600);
        auto* hosts = new QBJsonArray();
        hosts->append(new QBJsonString(m_node.endpoint()));
        m_config.replace("CNHostList", hosts);
        m_global.setBool(CLIGlobalData::SHOULD_CONNECT_TO_CN, true);
        m_global.setString(CLIGlobalData::GUID, "0123456789abcdef0123456789abcdef");
        m_global.setString(CLIGlobalData::BINARY_NAME, "marrowgate_win_7.so");
        m_node.setSilent(true);
    }
    // The manager is shut down while the members it refers to still exist. The log filter belongs
    // to the process and not to the fixture, so it is set back for the tests that run afterwards.
    ~CLIOnlineManagerMessagesTest() override {
        shutDown();
        QBLog::channelConfig().setFilterFromString("");
    }
    // Does nothing when there is no manager, so make(), a test and the destructor can each call it
    // without checking first.
    void shutDown() {
        if (m_online != nullptr) {
            // The lock refers to the manager itself, so its scope has to end before reset()
            // destroys that object.
            QBSynchronizedLock lock(*m_online);
            m_online->onThreadShutdown();
        }
        m_online.reset();
    }
    // Replaces the current manager with a new one on the same config, globals and queues. What the
    // old one stored is therefore found by the new one, as after a restart of the client. The
    // hooks below read the fixture's fields at the time of the call, so a test may change those
    // fields after make().
    CLITestOnlineManager& make() {
        shutDown();
        m_online = std::make_unique<CLITestOnlineManager>(m_shared, m_global, nullptr, m_config, &m_files,
                                                          nullptr, nullptr, nullptr, m_factory);
        // Hands out the prepared draws from the front, one per call, and 0 once they are used up.
        // A test must queue them in the order in which the manager draws.
        m_online->setRandomSource([this] {
            if (m_draws.empty()) {
                return 0;
            }
            const int draw = m_draws.front();
            m_draws.pop_front();
            return draw;
        });
        // A fixed list keeps the result independent of the network interfaces of the machine that
        // runs the test.
        m_online->setAddressLister([](std::vector<std::string>& out) {
            out = {"192.0.2.10"};
            return true;
        });
        // Just m_dnsHost resolves. For other names the result is 0, which the manager takes as a
        // failed lookup.
        m_online->setHostResolver([this](const std::string& host) { return host == m_dnsHost ? m_dnsAddress : 0u; });
        m_online->setModulePathSource([this] { return m_modulePath; });
        return *m_online;
    }
    // Runs one turn of the manager's loop on the calling thread, with the manager locked during
    // it. It needs a manager from make().
    void pass() {
        QBSynchronizedLock lock(*m_online);
        m_online->onThreadLoop();
    }
    // Passes until the login went out on a new connection.
    bool connectAndLogIn() {
        // Connecting and sending the login can take several passes, so the number is bounded at 40
        // to let a failure end the test instead of hanging it. With a login already out, no pass
        // is made.
        for (int i = 0; i < 40 && (m_online->m_cnSocket == nullptr || !m_online->m_loginSent); ++i) {
            pass();
        }
        return m_online->m_cnSocket != nullptr && m_online->m_loginSent;
    }
    // One message from the CN, dispatched in one pass.
    void deliver(const std::string& text) {
        {
            // Skips the network and writes into the receive buffer, so a connection must exist:
            // call connectAndLogIn() first. The inner scope gives the lock back before pass()
            // takes it again.
            QBSynchronizedLock lock(*m_online);
            m_online->m_cnSocket->appendReceived(text);
        }
        pass();
    }
    void deliver(const QBData& message) { deliver(message.serialize()); }
    // Takes the entries out in queue order and leaves the queue empty, so the next drain shows
    // only what came later. On the online manager's own queue this also keeps the entries from
    // being handled by the next pass.
    std::vector<std::string> drain(const char* queue) {
        std::vector<std::string> entries;
        std::string entry;
        while (m_shared.dequeue(queue, entry)) {
            entries.push_back(entry);
        }
        return entries;
    }
    // Up to 30 s: the message comes within a few passes on a machine of any speed.
    bool nodeReceived(const std::string& suffix, QBTestFakeCn::Message& out) {
        // A pass follows each wait that came back empty, because the manager moves on only when
        // the test runs its loop.
        for (int i = 0; i < 600; ++i) {
            if (m_node.waitForMessage(suffix, out, std::chrono::milliseconds(50))) {
                return true;
            }
            pass();
        }
        return false;
    }

    QBTestThreadTable m_threads;
    // The start time is in microseconds. Tests that compare against 1700000000 seconds rely on
    // this value and on the clock standing still until it is advanced.
    QBTimeTestClock m_clock{1700000000 * SECOND};
    QBTestTempDir m_dir;
    // The objects below are built from this config, and m_shared also from m_dir, so the order of
    // these declarations matters.
    QBJsonLockingData m_config;
    CLIGlobalData m_global{m_config};
    CLISharedData m_shared{m_dir.path(), "data.dat", m_config};
    CLIFileCollection m_files{m_config, m_shared, m_global};
    CLIIdleEngineFactory m_factory;
    QBTestFakeCn m_node;
    // Results for the manager's random draws, used from the front. An admin command takes two: the
    // first against its probability, the second for its delay.
    std::deque<int> m_draws;
    std::string m_dnsHost = "dns.test";
    // Result for m_dnsHost; while it is 0, that name fails to resolve as well.
    uint32_t m_dnsAddress = 0;
    // Path reported as the client's own module, which is the file a challenge hashes.
    std::string m_modulePath;
    // Declared last and so destroyed first, as it holds references to the members above.
    std::unique_ptr<CLITestOnlineManager> m_online;
};

// ---- Login ----

TEST_F(CLIOnlineManagerMessagesTest, LoginHeadIsExact) {
    m_config.setString("DeployId", "D9");
    m_config.setString("ClientBinId", "B7");
    std::string osName;
    std::string osVersion;
    bool wow64 = false;
    // The expected login is built with the values of the running machine, so the exact comparison
    // holds on any of them.
    QBGetOSInfo(osName, osVersion, wow64);
    struct Case {
        const char* name;
        bool cpCode;
        bool stamp;
        bool eulaAccepted;
        int64_t pausedUntil;
        const char* install;
        const char* upload;
    };
    // The two install headers are sent only as a pair: with just the code or just the stamp,
    // neither appears. The upload status is 1 only when the EULA is accepted and uploads are not
    // paused, where a pause time of -1 has no end.
    const std::vector<Case> cases = {
        {"install known, uploads on", true, true, true, 0, "installcpcode:42\r\ninstalltimestampsec:1699\r\n", "1"},
        {"only the code known", true, false, true, 0, "", "1"},
        {"only the stamp known", false, true, true, 0, "", "1"},
        {"EULA not accepted", true, true, false, 0, "installcpcode:42\r\ninstalltimestampsec:1699\r\n", "0"},
        {"uploads paused for good", false, false, true, -1, "", "0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The globals outlive the manager of the previous case, so its values are erased before
        // those of this case are set.
        m_global.erase(CLIGlobalData::INSTALL_CP_CODE);
        m_global.erase(CLIGlobalData::INSTALL_TIME_STAMP_SEC);
        if (c.cpCode) {
            m_global.setInt64(CLIGlobalData::INSTALL_CP_CODE, 42);
        }
        if (c.stamp) {
            m_global.setString(CLIGlobalData::INSTALL_TIME_STAMP_SEC, "1699");
        }
        m_global.setBool(CLIGlobalData::EULA_ACCEPTED, c.eulaAccepted);
        m_global.erase(CLIGlobalData::USER_SETTING_UPLOADS_PAUSED_UNTIL_TIME);
        if (c.pausedUntil != 0) {
            m_global.setInt64(CLIGlobalData::USER_SETTING_UPLOADS_PAUSED_UNTIL_TIME, c.pausedUntil);
        }
        make();
        ASSERT_TRUE(connectAndLogIn());
        QBTestFakeCn::Message login;
        ASSERT_TRUE(nodeReceived("CLI_CN_LOGIN", login));
        // The whole text is compared, which also fixes the lower-case header names and their
        // alphabetical order. The install part of the case fits in between guid and platform.
        EXPECT_EQ(login.text, std::string("QBP/1.0 CLI_CN_LOGIN\r\nclientbinid:B7\r\nclientos:") + osName + "," +
                                  osVersion +
                                  "\r\nclienttype:marrowgate_win_7.so\r\ncomponentversion:1.7.1.1\r\ndeployid:D9\r\n"
                                  "guid:0123456789abcdef0123456789abcdef\r\n" +
                                  c.install + "platform:win\r\nuploadstatus:" + c.upload + "\r\n\r\n");
        // The connection to the fake node runs over loopback, and it is this address that is
        // stored, not the one from the address lister.
        EXPECT_EQ(m_global.getString(CLIGlobalData::IP_ADDRESS), "127.0.0.1");
    }
}

// ---- Dispatch ----

TEST_F(CLIOnlineManagerMessagesTest, DispatchSendsEachMessageWhereItBelongs) {
    make();
    ASSERT_TRUE(connectAndLogIn());
    struct Case {
        const char* firstLine;
        const char* queue;  // where the message goes again, serialized; null: nowhere
        const char* activity;
    };
    // The second row shows that the message name decides the route: the protocol word in front may
    // differ and the case of the letters does not count. An activity is expected just for the
    // instructions that name one, and an ACK goes nowhere.
    const std::vector<Case> cases = {
        {"QBP/1.0 CN_CLI_SEARCHRESULT2", CLISharedData::DOWNLOAD_MANAGER_QUEUE, nullptr},
        {"XYZ/9 cn_cli_searchresult2", CLISharedData::DOWNLOAD_MANAGER_QUEUE, nullptr},
        {"QBP/1.0 CN_CLI_SEARCHRESULT", CLISharedData::DOWNLOAD_MANAGER_QUEUE, nullptr},
        {"QBP/1.0 CN_CLI_UPLOADLOGFILES", CLISharedData::BRAIN_QUEUE, "CN instructed command: CN_CLI_UPLOADLOGFILES"},
        {"QBP/1.0 CN_CLI_RESENDLOGFILES", CLISharedData::BRAIN_QUEUE, "CN instructed command: CN_CLI_RESENDLOGFILES"},
        {"QBP/1.0 CN_CLI_ADMINDOWNLOAD", CLISharedData::DOWNLOAD_MANAGER_QUEUE,
         "CN instructed command: CN_CLI_ADMINDOWNLOAD"},
        {"QBP/1.0 CN_CLI_HELPCONNECT", CLISharedData::DOWNLOAD_MANAGER_QUEUE, nullptr},
        {"QBP/1.0 CN_CLI_READD", CLISharedData::DOWNLOAD_MANAGER_QUEUE, nullptr},
        {"QBP/1.0 CN_CLI_MEGAHELPCONNECT", CLISharedData::DOWNLOAD_MANAGER_QUEUE, nullptr},
        {"QBP/1.0 CN_CLI_JSAPI_INITIALIZE_RESPONSE", CLISharedData::LOCALHOST_MANAGER_QUEUE, nullptr},
        {"QBP/1.0 ACK", nullptr, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.firstLine);
        // Without this, a message that sets no activity would still show the one of an earlier
        // case.
        m_global.erase(CLIGlobalData::USER_ACTIVITY);
        QBData message(c.firstLine);
        message.setValue("FileId", "f1");
        deliver(message);
        // Looking at the three queues each time catches a message that goes to the wrong one or to
        // more than one. It also leaves them empty for the next case.
        for (const char* queue : {CLISharedData::DOWNLOAD_MANAGER_QUEUE, CLISharedData::BRAIN_QUEUE,
                                  CLISharedData::LOCALHOST_MANAGER_QUEUE}) {
            const std::vector<std::string> entries = drain(queue);
            if (c.queue != nullptr && std::string(queue) == c.queue) {
                EXPECT_EQ(entries, std::vector<std::string>{message.serialize()}) << queue;
            } else {
                EXPECT_TRUE(entries.empty()) << queue;
            }
        }
        EXPECT_EQ(m_global.getString(CLIGlobalData::USER_ACTIVITY), c.activity != nullptr ? c.activity : "");
    }

    QBLogCapture capture;
    deliver(QBData("QBP/1.0 STAT"));
    // The answer to STAT waits on the manager's own queue, from where a later pass would send it.
    // Draining right after the delivery gets it before that.
    EXPECT_EQ(drain(CLISharedData::ONLINE_MANAGER_QUEUE), std::vector<std::string>{"QBP/1.0 ACK\r\n\r\n"});
    deliver(QBData("QBP/1.0 CN_CLI_NEWTHING"));
    EXPECT_TRUE(capture.contains("Received unknown message 'QBP/1.0 CN_CLI_NEWTHING' from CN, ignoring."));
    // Any start other than 0 would do, as the check is that the command sets the timer back to 0.
    m_online->m_refreshTimer.start = 5;
    deliver(QBData("QBP/1.0 CN_CLI_DOWNLOADCLIENTINI"));
    EXPECT_EQ(m_online->m_refreshTimer.start, 0);
    EXPECT_EQ(m_global.getString(CLIGlobalData::USER_ACTIVITY), "CN instructed command: CN_CLI_DOWNLOADCLIENTINI");
}

// ---- Integrity challenge ----

TEST(CLIOnlineManagerChallengeTest, ProofHashesTheNamedRangeOfTheFile) {
    QBTestTempDir dir;
    const std::string path = dir.path() + "/library.so";
    std::string content;
    // Multiplying by 7 alone would repeat after 256 bytes. Adding i / 300 shifts the pattern as it
    // goes on, so that a proof over the wrong range is likely to hash different bytes.
    for (int i = 0; i < 100000; ++i) {
        content += static_cast<char>(i * 7 + i / 300);
    }
    std::ofstream(path, std::ios::binary) << content;
    struct Case {
        const char* name;
        const char* x;
        const char* y;
        std::string bytes;
    };
    // X is the offset and Y the length. The file has 100000 bytes, so offset 99990 with length 500
    // covers just the last 10. A start past the end and numbers that can't be parsed or are
    // negative give the hash of no bytes instead of an error.
    const std::vector<Case> cases = {
        {"a range inside the file", "10", "20", content.substr(10, 20)},
        {"a range over several blocks", "1000", "70000", content.substr(1000, 70000)},
        {"a range past the end stops at the end", "99990", "500", content.substr(99990)},
        {"a start past the end", "200000", "5", ""},
        {"malformed X", "1x", "5", ""},
        {"negative Y", "0", "-5", ""},
        {"empty X", "", "5", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(CLIOnlineManager::challengeProof(path, c.x, c.y), sha1Hex(c.bytes)) << c.name;
    }
    // A file that can't be opened counts as having no bytes, like the bad ranges above.
    EXPECT_EQ(CLIOnlineManager::challengeProof(dir.path() + "/missing.so", "0", "5"), sha1Hex(""));
}

// With X 2 and Y 3 the proof covers the bytes "234" of the ten-byte module file. The DNS header of
// the challenge must never hold up the answer: if it is absent, empty or can't be resolved, the
// answer goes out without a DNS line, and just the unresolvable name is logged.
TEST_F(CLIOnlineManagerMessagesTest, ChallengeAnswerCarriesTheProofAndTheDnsServer) {
    m_modulePath = m_dir.path() + "/library.so";
    std::ofstream(m_modulePath, std::ios::binary) << "0123456789";
    m_dnsAddress = QBNetResolveHostToIp("127.0.0.53");
    make();
    ASSERT_TRUE(connectAndLogIn());
    struct Case {
        const char* name;
        const char* dns;  // null: no DNS header
        const char* dnsLine;
        bool warns;
    };
    const std::vector<Case> cases = {
        {"resolving", "dns.test", "DNS:127.0.0.53\r\n", false},
        {"not resolving", "nowhere.test", "", true},
        {"empty", "", "", false},
        {"absent", nullptr, "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QBLogCapture capture;
        QBData challenge("QBP/1.0 CN_CLI_CHALLENGE");
        challenge.setValue("X", "2");
        challenge.setValue("Y", "3");
        if (c.dns != nullptr) {
            challenge.setValue("DNS", c.dns);
        }
        deliver(challenge);
        QBTestFakeCn::Message answer;
        ASSERT_TRUE(nodeReceived("CLI_CN_RESPONSE", answer));
        // The DNS line, where there is one, stands between ShutdownSSL and ProxyType. The proxy
        // type is read from the live connection, so the test does not depend on its number.
        EXPECT_EQ(answer.text, "QBP/1.0 CLI_CN_RESPONSE\r\nZ:" + sha1Hex("234") +
                                   "\r\nProtocolVersion:6\r\nShutdownSSL:true\r\n" + c.dnsLine + "ProxyType:" +
                                   std::to_string(m_online->m_cnSocket->getQBProxyType().getId()) + "\r\n\r\n");
        EXPECT_EQ(capture.contains("Failed to get DNS server IP by resolving 'nowhere.test'."), c.warns);
    }
}

// ---- Login result ----

TEST_F(CLIOnlineManagerMessagesTest, AuthStatusTakesTheCnsSettings) {
    m_config.setInt64("ClientStatPeriod", 600);
    // Both overrides are given a value beforehand so that their removal by the login result can be
    // seen.
    m_global.setString(CLIGlobalData::OVERRIDE_LOG_FILTER, "*,ERROR+");
    m_global.setInt64(CLIGlobalData::OVERRIDE_LOG_FILE_UPLOAD_PERIOD_SEC, 99);
    make();
    ASSERT_TRUE(connectAndLogIn());
    QBLogCapture capture;
    QBData status("QBP/1.0 AUTH_STATUS");
    status.setValue("IP", "198.51.100.7");
    status.setValue("CN", "cn1.test");
    // The list is split at commas. 0:500 sets the general ratio to 500, 7:300 names a single CID
    // and is ignored with a message, and x has no valid form. A bad entry does not undo the good
    // one before it.
    status.setValue("PeerRatios", "0:500, 7:300, x");
    status.setValue("ThrottlingAddRemoveUSec", "2500");
    status.setValue("DLStatInterval", "900");
    deliver(status);
    EXPECT_TRUE(m_global.test(CLIGlobalData::CONNECTED_TO_CN));
    EXPECT_EQ(m_global.getString(CLIGlobalData::EXTERNAL_IP_ADDRESS), "198.51.100.7");
    EXPECT_EQ(m_global.calc64(CLIGlobalData::MAX_UL_DL_RATIO), 500);
    EXPECT_TRUE(capture.contains("Asked to set peer ratio for CID 7 to 300, but per CID peer ratio support is "
                                 "deprecated. Ignoring message."));
    EXPECT_TRUE(capture.contains("Received invalid peer ratio setting from CN, got 'x', ignoring"));
    EXPECT_EQ(m_global.calc64(CLIGlobalData::MESSAGE_THROTTLE_RATE_USEC), 2500);
    EXPECT_EQ(m_global.calc64(CLIGlobalData::ONLINE_ONLY_COMMAND_LIST_INTERVAL_SECS), 900);
    EXPECT_TRUE(capture.contains("GUID 0123456789abcdef0123456789abcdef connected to CN (CN IP: cn1.test Remote IP: "
                                 "127.0.0.1 CN thinks my IP is: 198.51.100.7)."));
    // Both overrides return to their defaults at every login.
    EXPECT_FALSE(m_global.getData().contains(CLIGlobalData::OVERRIDE_LOG_FILTER));
    EXPECT_FALSE(m_global.getData().contains(CLIGlobalData::OVERRIDE_LOG_FILE_UPLOAD_PERIOD_SEC));
    EXPECT_TRUE(capture.contains(
        "Received CN_CLI_SETTINGSOVERRIDE message. LogFilter default. LogfileUploadPeriod default."));
    // The period comes from the client config in seconds, while the timer counts in the clock's
    // units.
    EXPECT_EQ(m_online->m_statsTimer.duration, 600 * SECOND);
    // A successful login tells the download manager that the CN is reachable and queues a report
    // of the accepted EULAs, which is still waiting here because no further pass has run.
    EXPECT_EQ(drain(CLISharedData::DOWNLOAD_MANAGER_QUEUE), std::vector<std::string>{QBData("CONNECTED").serialize()});
    EXPECT_EQ(drain(CLISharedData::ONLINE_MANAGER_QUEUE),
              std::vector<std::string>{"QBP/1.0 CLI_CN_EULASTATUS\r\nEULAVersions: \r\n\r\n"});

    // An override from the CN, then one without headers.
    QBData override("QBP/1.0 CN_CLI_SETTINGSOVERRIDE");
    // Using the fixture's own filter shows that the override is stored without changing what the
    // log lets through.
    override.setValue("LogFilter", MESSAGES_LOG_FILTER);
    override.setValue("LogfileUploadPeriod", "120");
    deliver(override);
    EXPECT_EQ(m_global.getString(CLIGlobalData::OVERRIDE_LOG_FILTER), MESSAGES_LOG_FILTER);
    EXPECT_EQ(m_global.calc64(CLIGlobalData::OVERRIDE_LOG_FILE_UPLOAD_PERIOD_SEC), 120);
    EXPECT_EQ(m_global.getString(CLIGlobalData::USER_ACTIVITY), "CN instructed command: CN_CLI_SETTINGSOVERRIDE");
}

// A granted response is stored per customer and also passed on to the localhost manager. A refused
// one leaves the customer without authorized domains, even if the message names some.
TEST_F(CLIOnlineManagerMessagesTest, JsapiResponseAuthorizesTheCustomer) {
    make();
    ASSERT_TRUE(connectAndLogIn());
    QBData granted("QBP/1.0 CN_CLI_JSAPI_INITIALIZE_RESPONSE");
    granted.setValue("CustomerID", "12");
    // The flags are given in three spellings on purpose: TRUE, 1 and true count alike.
    granted.setValue("Success", "TRUE");
    granted.setValue("qb_edgeOnly", "1");
    // Blanks around a name are cut off and the empty middle entry is dropped, which leaves two
    // domains.
    granted.setValue("qb_validDomains", " a.test , ,b.test");
    granted.setValue("qb_disableChallenge", "true");
    deliver(granted);
    std::vector<std::string> authorized;
    m_global.getCustomerStringArray("authorizedDomains", "12", authorized);
    // The message has no AuthorizedJSAPIDomains header, and a grant without that list is stored as
    // the single entry ANY.
    EXPECT_EQ(authorized, std::vector<std::string>{"ANY"});
    std::vector<std::string> valid;
    m_global.getCustomerStringArray("validDomains", "12", valid);
    EXPECT_EQ(valid, (std::vector<std::string>{"a.test", "b.test"}));
    EXPECT_TRUE(m_global.getCustomerBool("edgeOnly", "12"));
    EXPECT_FALSE(m_global.getCustomerBool("openFileEnabled", "12"));
    // The header disables while the stored value enables, so true arrives here as false.
    EXPECT_FALSE(m_global.getCustomerBool("challengeEnabled", "12"));
    EXPECT_EQ(m_global.getCustomerLastDomainAuthTime("12"), 1700000000);
    EXPECT_EQ(drain(CLISharedData::LOCALHOST_MANAGER_QUEUE), std::vector<std::string>{granted.serialize()});

    QBLogCapture capture;
    QBData refused("QBP/1.0 CN_CLI_JSAPI_INITIALIZE_RESPONSE");
    refused.setValue("CustomerID", "13");
    refused.setValue("Success", "false");
    refused.setValue("AuthorizedJSAPIDomains", "c.test");
    deliver(refused);
    EXPECT_TRUE(capture.contains("JSAPI authorization failed for customerID '13'"));
    authorized.clear();
    m_global.getCustomerStringArray("authorizedDomains", "13", authorized);
    EXPECT_TRUE(authorized.empty());
}

// ---- Administrative commands ----

TEST_F(CLIOnlineManagerMessagesTest, AdminCommandsRollTheDiceAndRunOnePerPass) {
    make();
    ASSERT_TRUE(connectAndLogIn());
    // No AUTH_STATUS is delivered in this test, so the connected state is set by hand.
    m_global.setBool(CLIGlobalData::CONNECTED_TO_CN, true);
    QBLogCapture capture;
    QBData never("QBP/1.0 ADMIN_CLI_UPLOADLOGFILES");
    never.setValue("Probability", "0");
    // A command is taken when the draw is below its probability. Even the lowest draw, 0, is not
    // below 0, so this one is skipped. In the same way 99 passes for 100, and 49 for 50.
    m_draws = {0};
    deliver(never);
    EXPECT_TRUE(capture.contains("Rolled the dice. Skipping command 'QBP/1.0 ADMIN_CLI_UPLOADLOGFILES'."));
    EXPECT_TRUE(m_online->m_scheduledCommands.empty());

    // Probability 100, LinearRamp 0: due at once, run on a later pass, one per pass.
    QBData upload("QBP/1.0 ADMIN_CLI_UPLOADLOGFILES");
    upload.setValue("Probability", "100");
    upload.setValue("LinearRamp", "0");
    QBData other("QBP/1.0 ADMIN_CLI_SOMETHING");
    other.setValue("Probability", "100");
    // 99 is the roll and 5 the draw for the delay. The draw has no effect here, as a ramp of 0 or
    // no ramp at all means no delay.
    m_draws = {99, 5};
    deliver(upload);
    m_draws = {99, 5};
    deliver(other);
    // The clock has not moved between the two deliveries, so both commands have the same due time
    // and the schedule must hold them side by side.
    EXPECT_EQ(m_online->m_scheduledCommands.size(), 2u);
    EXPECT_TRUE(drain(CLISharedData::BRAIN_QUEUE).empty());  // not yet strictly in the past
    // One microsecond is enough, because a command runs once its due time is strictly in the past.
    m_clock.advanceUsec(1);
    pass();
    EXPECT_EQ(drain(CLISharedData::BRAIN_QUEUE), std::vector<std::string>{upload.serialize()});
    EXPECT_EQ(m_online->m_scheduledCommands.size(), 1u);
    pass();
    // The type is checked when a command runs and not when it is scheduled. An unknown one is
    // logged and still leaves the schedule.
    EXPECT_TRUE(capture.contains("Unknown scheduled message type 'QBP/1.0 ADMIN_CLI_SOMETHING'."));
    EXPECT_TRUE(m_online->m_scheduledCommands.empty());

    // A ramp delays by the draw modulo the ramp, in seconds.
    QBData later("QBP/1.0 ADMIN_CLI_DOWNLOAD");
    later.setValue("Probability", "50");
    later.setValue("LinearRamp", "10");
    // 49 is the highest roll that passes for 50. The delay is 23 modulo 10, so the command is due
    // 3 seconds from now.
    m_draws = {49, 23};
    deliver(later);
    ASSERT_EQ(m_online->m_scheduledCommands.size(), 1u);
    EXPECT_EQ(m_online->m_scheduledCommands.begin()->first, m_clock.nowUsec() + 3 * SECOND);
}

// ---- Rate-limited reconnect ----

TEST_F(CLIOnlineManagerMessagesTest, ReconnectFromTheCnIsObeyedOncePerFiveMinutes) {
    make();
    ASSERT_TRUE(connectAndLogIn());
    // Counts the reconnect requests the manager queued for itself. Draining them also keeps them
    // from being carried out, so the limit is tested without a real reconnection.
    auto reconnects = [this] {
        size_t count = 0;
        for (const std::string& entry : drain(CLISharedData::ONLINE_MANAGER_QUEUE)) {
            count += entry == QBData("RECONNECT").serialize();
        }
        return count;
    };
    // Logs in first if there is no logged-in connection, as after make(). The message is added and
    // handled under one lock, in a single pass, so the request is still on the queue when it is
    // counted.
    auto deliverReconnect = [this] {
        if (m_online->m_cnSocket == nullptr || !m_online->m_loginSent) {
            ASSERT_TRUE(connectAndLogIn());
        }
        QBSynchronizedLock lock(*m_online);
        m_online->m_cnSocket->appendReceived(QBData("QBP/1.0 CN_CLI_RECONNECT").serialize());
        m_online->onThreadLoop();
    };
    QBLogCapture capture;
    deliverReconnect();
    EXPECT_EQ(reconnects(), 1u);
    EXPECT_EQ(m_global.calc64(CLIGlobalData::LAST_FORCED_CN_RECONNECT_TIME), m_clock.nowUsec());
    // At exactly 300 seconds the command is still refused. One microsecond more, further below, is
    // enough for it to be obeyed.
    m_clock.advanceSeconds(300);
    deliverReconnect();
    EXPECT_EQ(reconnects(), 0u);
    EXPECT_TRUE(capture.contains(
        "Received CN_CLI_RECONNECT but previous RECONNECT command received only 300 seconds ago, ignoring."));

    // A restart keeps the limit.
    make();
    deliverReconnect();
    EXPECT_EQ(reconnects(), 0u);
    m_clock.advanceUsec(1);
    deliverReconnect();
    EXPECT_EQ(reconnects(), 1u);

    // A stored time in the future (the clock was set back) has run out.
    m_global.setInt64(CLIGlobalData::LAST_FORCED_CN_RECONNECT_TIME, m_clock.nowUsec() + 100 * SECOND);
    deliverReconnect();
    EXPECT_EQ(reconnects(), 1u);
}

// ---- EULA and install time stamp ----

TEST_F(CLIOnlineManagerMessagesTest, EulaAcknowledgementsAndTheInstallTimeStamp) {
    m_config.setInt64("EULAMaxAck", 2);
    auto* recent = new QBJsonArray();
    recent->append(new QBJsonString("12_terms"));
    m_global.getData().replace(CLIGlobalData::RECENT_EULA_VERSIONS.toString(), recent);
    make();
    ASSERT_TRUE(connectAndLogIn());
    struct Case {
        const char* version;
        const char* stamp;
        const char* warning;  // null: acknowledged
    };
    // Only the last row names a version of the form number_name that is on the recent list, with a
    // usable timestamp. The two refused rows for 12_terms must not count as acknowledgements: with
    // EULAMaxAck at 2 they would take the version off the list before the last row is reached.
    const std::vector<Case> cases = {
        {"", "5", "Received CN_CLI_EULAACK with an empty version."},
        {"12_terms", "0", "Received CN_CLI_EULAACK for '12_terms' with invalid timestamp '0' ignoring."},
        {"12_terms", "soon", "Received CN_CLI_EULAACK for '12_terms' with invalid timestamp 'soon' ignoring."},
        {"terms", "5", "Message contained invalid EULA version 'terms' ignoring."},
        {"x_terms", "5", "Message contained invalid EULA version 'x_terms' ignoring."},
        {"13_terms", "5", "Received a CN_CLI_EULAACK for an unexpected EULA version '13_terms' ignoring."},
        {"12_terms", "1699.5", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.version + std::string(" ") + c.stamp);
        QBLogCapture capture;
        QBData ack("QBP/1.0 CN_CLI_EULAACK");
        ack.setValue("Version", c.version);
        ack.setValue("Timestamp", c.stamp);
        deliver(ack);
        if (c.warning != nullptr) {
            EXPECT_TRUE(capture.contains(c.warning));
            EXPECT_EQ(m_global.getEulaTime("12_terms"), "");
        } else {
            // The CN's timestamp is kept as the text it came in, fraction included, while the time
            // of the acknowledgement is read from the client's clock in seconds.
            EXPECT_EQ(m_global.getEulaTime("12_terms"), "1699.5");
            EXPECT_EQ(m_global.getEulaLastAckTime("12_terms"), 1700000000);
        }
    }
    // The second acknowledgement reaches EULAMaxAck: no longer recent.
    QBData ack("QBP/1.0 CN_CLI_EULAACK");
    ack.setValue("Version", "12_terms");
    ack.setValue("Timestamp", "1700");
    deliver(ack);
    std::vector<std::string> left;
    m_global.getStringsInArray(CLIGlobalData::RECENT_EULA_VERSIONS, left);
    EXPECT_TRUE(left.empty());

    // The first install time stamp wins.
    for (const char* stamp : {"", "111", "222"}) {
        QBData message("QBP/1.0 CN_CLI_TIME_STAMP");
        message.setValue("TimeStampSec", stamp);
        deliver(message);
    }
    EXPECT_EQ(m_global.getString(CLIGlobalData::INSTALL_TIME_STAMP_SEC), "111");
}

// ---- Composed reports ----

TEST_F(CLIOnlineManagerMessagesTest, ReportsComposedForTheCn) {
    m_config.setInt64("ClientStatPeriod", 60);
    m_global.setInt64(CLIGlobalData::MEMORY_BYTES, 1000);
    m_global.setInt64(CLIGlobalData::CPU_CURRENT_PERCENT, 3);
    m_global.setInt64(CLIGlobalData::MAX_MEMORY_BYTES, 2000);
    m_global.setInt64(CLIGlobalData::CPU_MAX_PERCENT, 9);
    m_global.setInt64(CLIGlobalData::LIFETIME_UPLOAD_BYTES, 7);
    m_global.setString(CLIGlobalData::MEGA_ADDRESS, "not a descriptor");
    make();
    ASSERT_TRUE(connectAndLogIn());
    QBData status("QBP/1.0 AUTH_STATUS");
    status.setValue("IP", "198.51.100.7");
    deliver(status);
    // Removes the EULA report queued by the login, so that the next drain shows the statistics
    // alone.
    drain(CLISharedData::ONLINE_MANAGER_QUEUE);

    // A client that never downloaded divides by 1.
    m_clock.advanceSeconds(61);
    pass();
    EXPECT_EQ(drain(CLISharedData::ONLINE_MANAGER_QUEUE),
              std::vector<std::string>{"QBP/1.0 CLI_CN_CLIENTSTATS\r\nMemoryUse:1000\r\nCPUUse:3\r\nMaxMemoryUse:2000\r\n"
                                       "MaxCPUUse:9\r\nNumActiveShares:0\r\nNumActiveFennicSources:0\r\n"
                                       "TotalNumFiles:0\r\nNATType:unknown\r\nULDLRatioX1000:7000\r\n\r\n"});

    // The NAT type is the class of the descriptor's second part.
    struct NatCase {
        const char* megaAddress;
        const char* natType;
    };
    // In the first descriptor the part after the semicolon begins with fullcone. The second has
    // one part only and the third none, so both are reported as unknown.
    for (const NatCase& c : {NatCase{"peer7(lan:udp:10.0.0.5:4000;fullcone:udp:203.0.113.7:4000)", "fullcone"},
                             NatCase{"peer7(lan:udp:10.0.0.5:4000)", "unknown"}, NatCase{"", "unknown"}}) {
        m_global.setString(CLIGlobalData::MEGA_ADDRESS, c.megaAddress);
        deliver(QBData("QBP/1.0 ACK"));  // the CN is not silent
        m_clock.advanceSeconds(61);
        pass();
        const std::vector<std::string> sent = drain(CLISharedData::ONLINE_MANAGER_QUEUE);
        // Exactly one entry also shows that no keep-alive was queued next to the statistics, which
        // is what the ACK above is for.
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_NE(sent[0].find(std::string("\r\nNATType:") + c.natType + "\r\n"), std::string::npos) << c.megaAddress;
    }

    // The EULA names are cut at 4095 characters, at the first name that does not fit.
    const std::string big(4000, 'a');
    for (const std::string& name : {std::string("1_x"), "2_" + big, std::string("3_" + std::string(200, 'b')),
                                    std::string("4_y")}) {
        m_global.setEulaTime(name, "1");
    }
    std::vector<std::string> names;
    m_global.getEulaVersionNames(names);
    ASSERT_EQ(names.size(), 4u);
    std::string expected = names[0];
    // Follows the order in which the globals return the names, so the test makes no assumption
    // about it. The separator is not counted in the comparison, which is why the finished text may
    // reach 4096 characters. The loop ends at the first name that is too long, even if a shorter
    // one would follow.
    for (size_t i = 1; i < names.size() && expected.size() + names[i].size() <= 4095; ++i) {
        expected += ";" + names[i];
    }
    EXPECT_LE(expected.size(), 4096u);
    // The bare EULASTATUS entry is a request to the manager, which composes the full message from
    // the stored names when it handles the entry.
    m_shared.enqueue(CLISharedData::ONLINE_MANAGER_QUEUE, QBData("EULASTATUS").serialize());
    pass();
    QBTestFakeCn::Message eula;
    ASSERT_TRUE(nodeReceived("CLI_CN_EULASTATUS", eula));
    EXPECT_EQ(eula.text, "QBP/1.0 CLI_CN_EULASTATUS\r\nEULAVersions: " + expected + "\r\n\r\n");
    // The long names cannot both fit: the list was cut.
    EXPECT_LT(std::count(expected.begin(), expected.end(), ';'), 3);

    // DLSTAT becomes CLI_CN_DLSTAT2 with the age of its statistics; one taken "later" is 0 old.
    QBLogCapture capture;
    struct Case {
        int64_t timestamp;
        const char* offset;
    };
    // 2500000 microseconds are 2500 milliseconds. A timestamp ahead of the clock would give a
    // negative age, so it is held at 0. The absolute Timestamp itself does not go out.
    for (const Case& c : {Case{m_clock.nowUsec() - 2500000, "2500"}, Case{m_clock.nowUsec() + 9 * SECOND, "0"}}) {
        QBData dlstat("DLSTAT");
        dlstat.setValue("Timestamp", c.timestamp);
        dlstat.setValue("FileId", "f1");
        m_shared.enqueue(CLISharedData::ONLINE_MANAGER_QUEUE, dlstat.serialize());
        pass();
        QBTestFakeCn::Message sent;
        ASSERT_TRUE(nodeReceived("CLI_CN_DLSTAT2", sent));
        EXPECT_EQ(sent.text, std::string("QBP/1.0 CLI_CN_DLSTAT2\r\nfileid:f1\r\ntimestampoffsetmsec:") + c.offset +
                                 "\r\n\r\n");
    }
    // A stored report without Timestamp is dropped, not fatal.
    m_global.onlineOnlyCommandListPushBack(QBData("DLSTAT").serialize());
    pass();
    pass();
    EXPECT_TRUE(capture.contains("Dropping a DLSTAT report without Timestamp"));
    EXPECT_EQ(m_global.onlineOnlyCommandListSize(), 0u);

    // A changed DeployId after login is reported; an emptied one is only warned about.
    m_config.setString("DeployId", "D2");
    {
        QBSynchronizedLock lock(*m_online);
        // Called twice, yet one report is expected: after the first call the new id counts as
        // known to the CN.
        m_online->sendNewConfigToCnIfNeeded();
        m_online->sendNewConfigToCnIfNeeded();
    }
    EXPECT_EQ(drain(CLISharedData::ONLINE_MANAGER_QUEUE),
              std::vector<std::string>{"QBP/1.0 CLI_CN_CONFIG_UPDATE\r\ndeployid:D2\r\n\r\n"});
    m_config.setString("DeployId", "");
    {
        QBSynchronizedLock lock(*m_online);
        m_online->sendNewConfigToCnIfNeeded();
    }
    EXPECT_TRUE(capture.contains("client.ini contains a changed DeployId that is empty."));
    EXPECT_TRUE(drain(CLISharedData::ONLINE_MANAGER_QUEUE).empty());
}

// ---- Log dump on request ----

TEST_F(CLIOnlineManagerMessagesTest, LogDataKeepsCredentialsOutOfTheLog) {
    // A dump without any file record would not show whether a record's credentials are masked, so
    // one is added first.
    ASSERT_TRUE(m_files.addFile("http://origin.test/a.bin", 0, 0, false, false, "", 0));
    std::vector<std::string> keys;
    m_files.getKeys(keys);
    ASSERT_EQ(keys.size(), 1u);
    auto record = m_files.getFileAttributes(keys[0]);
    // Each secret is unique, so a failure names the field that got into the log.
    const std::vector<std::string> secrets = {"SECRETCOOKIE",      "SECRETBASIC",  "SECRETQUERY",
                                              "SECRETAUTH",        "SECRETCHECK",  "SECRETPENDING",
                                              "SECRETPROXYHEADER", "SECRETPROXYDB"};
    record->setString(QBFileAttributes::COOKIE_STRING, "sid=SECRETCOOKIE");
    record->setString(QBFileAttributes::BASIC_AUTH, "SECRETBASIC");
    record->setString(QBFileAttributes::QUERY_AUTH, "SECRETQUERY");
    record->setString(QBFileAttributes::AUTH_TOKEN, "SECRETAUTH");
    record->setString(QBFileAttributes::CHECK_TOKEN, "SECRETCHECK");
    CLIPathChecks::Check pending;
    pending.uid = 65534;
    pending.token = "SECRETPENDING";
    // The token of a pending path check is stored inside the file record, where masking the plain
    // token attributes alone would miss it.
    CLIPathChecks::put(*record, pending);
    m_global.setString(CLIGlobalData::PROXY_AUTHORIZATION_HEADER, "Basic SECRETPROXYHEADER");
    auto* database = new QBJsonObject();
    database->set("proxy.test:8080", new QBJsonString("user:SECRETPROXYDB"));
    // Here the credentials sit one level deeper, as values in an object keyed by proxy, so masking
    // has to reach into nested data too.
    m_global.getData().replace(CLIGlobalData::PROXY_CREDENTIALS_DATABASE.toString(), database);
    make();
    ASSERT_TRUE(connectAndLogIn());
    QBLogCapture capture;
    deliver(QBData("QBP/1.0 CN_CLI_LOGDATA"));
    EXPECT_TRUE(capture.contains("origin.test"));  // the records are in the dump
    // These checks show that the dump was written, that field names are kept and that values are
    // replaced by an asterisk. Without them the loop below would also pass on an empty log.
    EXPECT_TRUE(capture.contains("cookieString"));
    EXPECT_TRUE(capture.contains("\"*\""));
    for (const std::string& secret : secrets) {
        EXPECT_FALSE(capture.contains(secret)) << secret;
    }
    EXPECT_EQ(m_global.getString(CLIGlobalData::USER_ACTIVITY), "CN instructed command: CN_CLI_LOGDATA");
}

// ---- Against the fake node over TLS ----

TEST_F(CLIOnlineManagerMessagesTest, FullLoginOverTlsWithChallengeAndSignedMessages) {
    qbtest::TestCaFiles files;
    ASSERT_TRUE(qbtest::writeTestCa(m_dir.path(), files));
    m_modulePath = m_dir.path() + "/library.so";
    {
        std::ofstream library(m_modulePath, std::ios::binary);
        for (int i = 0; i < 5000; ++i) {
            // 251 is prime, so the pattern does not line up with read blocks whose size is a power
            // of two.
            library << static_cast<char>(i % 251);
        }
    }
    QBTestFakeCn::Options options;
    options.tlsPem = files.serverPem;
    options.pickle = "c2lnbmluZy1rZXktZm9yLXRlc3Rz";
    options.closeOnBadSignature = true;
    // Node and client hash the same file, so the node can check the answer on its own.
    options.challengeFile = m_modulePath;
    options.challengeX = 4000;
    options.challengeY = 2000;  // past the end: cut at 5000
    QBTestFakeCn node(options);
    ASSERT_TRUE(node.ok());
    // The manager must trust the test CA and reach the port the node was given, so both variables
    // are set before the manager is made and connects.
    setenv("QZE_OVERRIDE_ROOT_CERTS_FILE", files.caPem.c_str(), 1);
    setenv(CLIControlPlaneConnection::SSL_PORT_VARIABLE, std::to_string(node.port()).c_str(), 1);
    QBNetSslInit();
    auto* hosts = new QBJsonArray();
    hosts->append(new QBJsonString(node.endpoint()));
    // Replaces the fixture's silent node, which plays no part in this test.
    m_config.replace("CNHostList", hosts);
    m_config.setInt64("ClientStatPeriod", 30);
    make();

    // Passes and waits in turn until the node has the message. It takes the place of
    // nodeReceived(), which watches the fixture's node.
    auto passUntil = [&](const std::string& suffix) {
        QBTestFakeCn::Message message;
        for (int i = 0; i < 1200; ++i) {  // up to 30 s
            pass();
            if (node.waitForMessage(suffix, message, std::chrono::milliseconds(25))) {
                return true;
            }
        }
        return false;
    };
    // These three come in order: the login, the answer to the node's challenge, and the EULA
    // report that follows a successful login.
    ASSERT_TRUE(passUntil("CLI_CN_LOGIN"));
    ASSERT_TRUE(passUntil("CLI_CN_RESPONSE"));
    ASSERT_TRUE(passUntil("CLI_CN_EULASTATUS"));
    EXPECT_TRUE(m_global.test(CLIGlobalData::CONNECTED_TO_CN));
    EXPECT_TRUE(m_online->m_cnSocket->isSigned());
    // Takes the clock past the statistics period of 30 seconds, and far enough for at least one
    // keep-alive STAT to be sent on the quiet connection.
    m_clock.advanceSeconds(61);
    ASSERT_TRUE(passUntil("CLI_CN_CLIENTSTATS"));
    size_t keepAlives = 0;
    for (const QBTestFakeCn::Message& message : node.messages()) {
        keepAlives += message.firstLine() == "QBP/1.0 STAT";
    }
    EXPECT_GE(keepAlives, 1u);
    EXPECT_EQ(node.failedChallenges(), 0u);
    EXPECT_EQ(node.failedChecks(), 0u);
    ASSERT_EQ(node.clients().size(), 1u);
    EXPECT_TRUE(node.clients().at(0).signing);
    // The connection gives up TLS after the challenge, as the answer announces with ShutdownSSL,
    // and the messages are signed from then on.
    EXPECT_FALSE(node.clients().at(0).tls);

    // The CN asks for a reconnection: a new connection logs in again.
    ASSERT_TRUE(node.sendTo(1, QBData("QBP/1.0 CN_CLI_RECONNECT").serialize()));
    // The reconnection uses real sockets, so the loop sleeps between passes and gives up after
    // about 30 seconds.
    for (int i = 0; i < 6000 && node.connectionCount() < 2; ++i) {
        pass();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(node.connectionCount(), 2u);
    ASSERT_TRUE(passUntil("CLI_CN_LOGIN"));
    // The local node is destroyed at the end of this body, before the fixture's destructor runs,
    // so the manager is stopped here while its peer still exists. The variables are removed only
    // after that.
    shutDown();
    unsetenv("QZE_OVERRIDE_ROOT_CERTS_FILE");
    unsetenv(CLIControlPlaneConnection::SSL_PORT_VARIABLE);
}

}  // namespace
