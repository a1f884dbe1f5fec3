// The real service end to end (through the service host) logged in to the fake control-plane node
// on loopback, for its peer side: the QBP port it opens once logged in, an incoming peer's CONNECT
// that the service refuses, the reachability check whose probe comes in on that port, and two
// services of which one downloads a file from the other, over QBP and over the Mega transport.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <regex>
#include <string>

#include "QBBase64.h"
#include "QBHasher.h"
#include "QBHex.h"
#include "QBTestFakeCn.h"
#include "QBTestFakeFirewallCheck.h"
#include "QBTestFakeStunServers.h"
#include "QBTestFiles.h"
#include "QBTestHttpConnection.h"
#include "QBTestNginx.h"
#include "QBTestProgram.h"
#include "QBTestService.h"
#include "QBTestTempDir.h"

namespace {

using namespace std::chrono_literals;

constexpr const char* LOG_FILTER =
    "*,WARN+ ; KEY_EVENTS,* ; CLI_ONLINE_MANAGER,INFO+ ; CLI_DOWNLOAD_MANAGER,INFO+ ; "
    "CLI_DOWNLOAD_MANAGER_UNAUTHENTICATED,INFO+";

// What a command prints on its standard output.
std::string commandOutput(const std::string& command) {
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return out;
    }
    char buffer[4096];
    size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) {
        out.append(buffer, n);
    }
    ::pclose(pipe);
    return out;
}

// The listening TCP sockets as `ss` reports them, with their processes ("-p" shows those of our
// own children).
std::string listeners() {
    return commandOutput("ss -ltnpH 2>&1");
}

std::string logTail(const std::string& text) {
    return text.size() > 8000 ? text.substr(text.size() - 8000) : text;
}

// Waits for the service's QBP port to open; its number from the log line.
void waitForQbpPort(const qbtest::Service& service, int& port) {
    const std::regex opened(R"(Opened QBP port '0\.0\.0\.0:(\d+)')");
    std::smatch match;
    std::string log;
    ASSERT_TRUE(qbtest::waitUntil(
        [&] {
            log = service.log();
            return std::regex_search(log, match, opened);
        },
        30s))
        << "host: " << service.hostErrors() << "\nlog tail: " << logTail(log);
    port = std::stoi(match[1]);
    ASSERT_GT(port, 0);
}

// The service logged in to a fake node, with a fake NAT-discovery server as its only
// STUNHostList entry.
class CLIEndToEndPeersTest : public testing::Test {
protected:
    qbtest::Service::Options serviceOptions() {
        qbtest::Service::Options options;
        options.controlPlane = m_node.endpoint();
        options.stunHosts = m_check.endpoint();
        options.extraIni = std::string("LogFilterString=") + LOG_FILTER + "\r\n";
        return options;
    }

    // Starts the service and waits for its login and its QBP port; the port from the log line.
    void startLoggedIn(int& port) {
        ASSERT_TRUE(m_node.ok());
        ASSERT_TRUE(m_check.ok());
        ASSERT_TRUE(service.start()) << diagnostics();
        QBTestFakeCn::Message login;
        ASSERT_TRUE(m_node.waitForMessage("CLI_CN_LOGIN", login, 60s)) << diagnostics();
        ASSERT_NO_FATAL_FAILURE(waitForQbpPort(service, port));
    }

    std::string diagnostics() const { return service.diagnostics(8000); }

    QBTestFakeCn m_node;
    qbtest::FakeFirewallCheck m_check;
    qbtest::Service service{serviceOptions()};
};

TEST_F(CLIEndToEndPeersTest, LoggedInTheServiceListensOnItsQbpPortAndAnnouncesIt) {
    int port = 0;
    ASSERT_NO_FATAL_FAILURE(startLoggedIn(port));

    // The listener is the service's, on every address, at the port it logged.
    const std::string table = listeners();
    const std::regex line("0\\.0\\.0\\.0:" + std::to_string(port) + R"(\s[^\n]*pid=(\d+))");
    std::smatch match;
    ASSERT_TRUE(std::regex_search(table, match, line)) << table;
    EXPECT_EQ(std::stoi(match[1]), service.machine().servicePid()) << table;

    // The reachability check names the same port.
    ASSERT_TRUE(qbtest::waitUntil([&] { return !m_check.checks().empty(); }, 30s)) << diagnostics();
    const std::string check = m_check.checks().front().text;
    EXPECT_NE(check.find("Port4:" + std::to_string(port) + "\r\n"), std::string::npos) << check;
}

// Another client's first message names what it wants; a request with a field missing or empty is
// answered with the status that says so, as the last message before the service closes.
TEST_F(CLIEndToEndPeersTest, AConnectWithAnEmptyFieldIsRefusedWithItsStatusAndClosed) {
    struct Case {
        const char* name;
        const char* user;
        const char* lastHeader;  // the header naming the version
        const char* status;
    };
    const Case cases[] = {
        {"empty FileId", "0123456789abcdef0123456789abcdef", "FileId:", "missing Hash or FileId"},
        {"empty Hash", "0123456789abcdef0123456789abcdef", "Hash:", "missing Hash or FileId"},
        {"empty User", "", "FileId:7", "missing User"},
    };
    int port = 0;
    ASSERT_NO_FATAL_FAILURE(startLoggedIn(port));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        qbtest::HttpConnection peer(static_cast<uint16_t>(port));
        ASSERT_TRUE(peer.connected());
        ASSERT_TRUE(peer.send(std::string("QBP/1.0 CLI_CLI_CONNECT\r\nUser:") + c.user +
                              "\r\nCustomerId:0\r\nUrl:http://127.0.0.1/file.bin\r\nFileSize:1000WD\r\n" +
                              c.lastHeader + "\r\n\r\n"));
        const std::string reply = peer.readUntilClosed(10000);
        EXPECT_NE(reply.find("AUTH_STATUS"), std::string::npos) << reply << diagnostics();
        EXPECT_NE(reply.find(c.status), std::string::npos) << reply;
        EXPECT_TRUE(peer.closedByServer(0)) << reply;
    }
}

// The reachability check end to end: the NAT-discovery server's probe comes in on the port the
// check named, the service closes it without a word and tells the node the port is reachable.
TEST_F(CLIEndToEndPeersTest, TheReachabilityProbeArrivesOnTheQbpPortAndTheNodeHearsOfIt) {
    int port = 0;
    ASSERT_NO_FATAL_FAILURE(startLoggedIn(port));
    const std::string guid = m_node.clients().front().guid;
    ASSERT_FALSE(guid.empty());

    qbtest::FakeFirewallCheck::Probe probe;
    ASSERT_TRUE(m_check.waitForProbe(probe, 30s)) << diagnostics();
    EXPECT_EQ(probe.guid, guid);
    EXPECT_EQ(probe.target, "127.0.0.1:" + std::to_string(port));
    EXPECT_TRUE(probe.connected);
    EXPECT_TRUE(probe.closedByClient) << diagnostics();
    EXPECT_EQ(probe.received, "");

    QBTestFakeCn::Message status;
    ASSERT_TRUE(m_node.waitForMessage("CLI_CN_FIREWALLSTATUS", status, 20s)) << diagnostics();
    EXPECT_EQ(status.text,
              "QBP/1.0 CLI_CN_FIREWALLSTATUS\r\nPort4:" + std::to_string(port) + "\r\nFW4:false\r\n\r\n");
    EXPECT_TRUE(service.waitForLog("Received STUN_CLI_FIREWALLPING on our QBP port, notifying the CN.", 5s));
}

// Two services logged in to one node that answers peer searches, and nginx as the origin of a
// file with its integrity headers (one hash block: the SHA-1 of the whole file). The origin turns
// slow once the file flag "slow" exists in its configuration folder: 4 KiB/s per request, so that
// a 32 KiB block takes it seconds.
class CLIEndToEndPeerDownloadTest : public testing::Test {
protected:
    static constexpr const char* HOLDER = "0000000000000000000000000000000a";
    static constexpr const char* SEEKER = "0000000000000000000000000000000b";
    static constexpr size_t FILE_SIZE = 4u * 1024 * 1024;

    CLIEndToEndPeerDownloadTest() {
        m_content = qbtest::randomContent(FILE_SIZE);
        std::ofstream(m_origin.path() + "/file.bin", std::ios::binary) << m_content;
        ::chmod(m_origin.path().c_str(), 0755);
        ::chmod(m_conf.path().c_str(), 0755);
        QBSha1Hasher hasher;
        const std::string digest = hasher.computeHash(m_content.data(), m_content.size());
        const std::string version = QBToHex(digest);
        std::ofstream(m_conf.path() + "/origin.conf")
            << "location = /file.bin {\n    set $rate 0;\n    if (-f \"" << m_conf.path()
            << "/slow\") {\n        set $rate 4k;\n    }\n    limit_rate $rate;\n"
            << "    add_header X-Marrowgate-Settings peer;\n"
            << "    add_header X-Ovrane-Integrity-Data-Version \"SHA1 " << version << "\";\n"
            << "    add_header X-Ovrane-Integrity-Data-Sig sig" << version << ";\n"
            << "    add_header X-Ovrane-Integrity-Data-Hash " << QBToBase64(digest) << ";\n}\n";
    }

    std::unique_ptr<QBTestNginx> startOrigin() {
        QBTestNginx::Options options;
        options.serverIncludes.push_back(m_conf.path() + "/origin.conf");
        return std::make_unique<QBTestNginx>(m_origin.path(), options);
    }
    void slowOriginDown() { std::ofstream(m_conf.path() + "/slow") << ""; }

    // Accepted the EULA (so it shares), with a known GUID.
    qbtest::Service::Options serviceOptions(const char* guid) {
        qbtest::Service::Options options;
        options.controlPlane = m_node.endpoint();
        options.stunHosts = m_check.endpoint();
        options.extraIni =
            std::string("LogFilterString=") + LOG_FILTER + " ; CLI_DOWNLOAD_MANAGER_FILE,INFO+ ; CLI_DOWNLOAD_MANAGER_QBP,INFO+\r\n";
        options.dataDat = std::string("global_guid=") + guid + "\nglobal_qb_attributes_acceptedeula=true\n\n";
        return options;
    }

    // Peers over the Mega transport only: no QBP port, the NAT detection asking the servers.
    qbtest::Service::Options megaServiceOptions(const char* guid, const qbtest::FakeStunServers& stun) {
        qbtest::Service::Options options = serviceOptions(guid);
        options.stunHosts = stun.hostList();
        options.extraIni = std::string("LogFilterString=") + LOG_FILTER +
                           " ; CLI_DOWNLOAD_MANAGER_FILE,INFO+ ; CLI_DOWNLOAD_MANAGER_FENNIC_SOURCE,INFO+ ; "
                           "CLI_NAT,INFO+ ; QB_MEGA_PORT,INFO+\r\nenablemega=true\r\nenablefennic=true\r\n"
                           "disableqbpport=true\r\n";
        return options;
    }

    // The Mega address the service reported to the node.
    std::string waitForMegaAddress(const char* guid, const qbtest::Service& service) {
        std::string address;
        qbtest::waitUntil(
            [&] {
                for (const QBTestFakeCn::Client& client : m_node.clients()) {
                    const auto udp = client.addresses.find("lan:udp");
                    if (client.guid == guid && udp != client.addresses.end()) {
                        address = udp->second;
                        return true;
                    }
                }
                return false;
            },
            30s);
        EXPECT_FALSE(address.empty()) << logTail(service.log());
        return address;
    }

    // Downloads the file into the holder from the fast origin and waits for its announcement.
    void holderDownloads(const qbtest::Service& holder, const std::string& url) {
        ASSERT_EQ(holder.downloadFile(url), "null");
        ASSERT_EQ(holder.waitForStatus(url, "COMPLETE", 60s)["status"], "COMPLETE") << logTail(holder.log());
        ASSERT_TRUE(qbtest::waitUntil(
            [&] {
                for (const QBTestFakeCn::Client& client : m_node.clients()) {
                    if (client.guid == HOLDER && !client.announced.empty()) {
                        return true;
                    }
                }
                return false;
            },
            30s))
            << logTail(holder.log());
    }

    // Slows the origin down, has the seeker download the file and checks what both sides must
    // show whatever the transport: a whole copy, bytes from the peer in the seeker's record and
    // bytes to the peer in the holder's. The seeker's attributes at the end.
    std::map<std::string, std::string> seekerDownloadsFromHolder(const qbtest::Service& seeker,
                                                                 const qbtest::Service& holder,
                                                                 const std::string& url, const QBTestNginx& nginx) {
        slowOriginDown();
        EXPECT_EQ(seeker.downloadFile(url), "null");
        std::map<std::string, std::string> got = seeker.waitForStatus(url, "COMPLETE", 90s);
        EXPECT_EQ(got["status"], "COMPLETE")
            << logTail(seeker.log()) << "\nholder: " << logTail(holder.log());
        EXPECT_TRUE(QBTestTempDir::read(got["path"]) == m_content) << got["path"];
        EXPECT_GT(std::stoll("0" + got["peerrecv"]), 0) << nginx.accessLog();
        // What the holder uploaded counts in its record, as the peer upload ratio needs.
        const std::map<std::string, std::string> shared = holder.fileAttributes(url);
        EXPECT_GT(std::stoll("0" + (shared.count("peersent") != 0 ? shared.at("peersent") : "")), 0)
            << logTail(holder.log());
        return got;
    }

    static QBTestFakeCn::Options nodeOptions() {
        QBTestFakeCn::Options options;
        options.peerSearch = true;
        return options;
    }

    QBTestTempDir m_origin;
    QBTestTempDir m_conf;
    std::string m_content;
    QBTestFakeCn m_node{nodeOptions()};
    qbtest::FakeFirewallCheck m_check;
};

// The holder downloads the file from the origin and announces it; the origin then turns slow and
// the seeker, finding the holder through the node, gets its bytes from the holder over QBP: the
// same bytes, counted as peer bytes, with the QBP connection in both logs.
TEST_F(CLIEndToEndPeerDownloadTest, ASecondServiceDownloadsFromTheFirstOverQbp) {
    std::unique_ptr<QBTestNginx> nginx = startOrigin();
    ASSERT_TRUE(nginx->started()) << nginx->error();
    const std::string url = nginx->url("/file.bin");
    qbtest::Service holder{serviceOptions(HOLDER)};
    qbtest::Service seeker{serviceOptions(SEEKER)};
    ASSERT_TRUE(holder.start()) << holder.hostErrors();
    ASSERT_TRUE(seeker.start()) << seeker.hostErrors();
    int holderPort = 0;
    int seekerPort = 0;
    ASSERT_NO_FATAL_FAILURE(waitForQbpPort(holder, holderPort));
    ASSERT_NO_FATAL_FAILURE(waitForQbpPort(seeker, seekerPort));
    // Reachable, so the node hands out their QBP addresses.
    QBTestFakeCn::Message status;
    for (int reports = 0; reports < 2; ++reports) {
        ASSERT_TRUE(m_node.waitForMessage("CLI_CN_FIREWALLSTATUS", status, 30s))
            << logTail(holder.log()) << logTail(seeker.log());
    }

    ASSERT_NO_FATAL_FAILURE(holderDownloads(holder, url));
    seekerDownloadsFromHolder(seeker, holder, url, *nginx);
    EXPECT_NE(seeker.log().find(std::string("Connected to '") + HOLDER + "(TCP4:127.0.0.1:" +
                                std::to_string(holderPort) + ")' for '" + url + "', downloading."),
              std::string::npos)
        << logTail(seeker.log());
    EXPECT_NE(holder.log().find(std::string("Accepted CONNECT from '") + SEEKER), std::string::npos)
        << logTail(holder.log());
}

// The same over the Mega transport, with no QBP port on either side: each service finds its Mega
// address through the NAT-discovery servers and reports it to the node; the node answers the
// seeker's search with the holder's Mega address and tells the holder to connect to the seeker
// with the same token, and the seeker gets the bytes from the holder over that connection.
TEST_F(CLIEndToEndPeerDownloadTest, ASecondServiceDownloadsFromTheFirstOverMega) {
    qbtest::FakeStunServers stun;
    ASSERT_TRUE(stun.ok());
    std::unique_ptr<QBTestNginx> nginx = startOrigin();
    ASSERT_TRUE(nginx->started()) << nginx->error();
    const std::string url = nginx->url("/file.bin");
    qbtest::Service holder{megaServiceOptions(HOLDER, stun)};
    qbtest::Service seeker{megaServiceOptions(SEEKER, stun)};
    ASSERT_TRUE(holder.start()) << holder.hostErrors();
    ASSERT_TRUE(seeker.start()) << seeker.hostErrors();

    // Seen by the servers from 127.0.0.1 and called back there: a full-cone client.
    const std::regex descriptor(R"(\((lan:udp:[0-9.]+:\d+);fullstatic:udp:127\.0\.0\.1:(\d+)\))");
    const std::string holderAddress = waitForMegaAddress(HOLDER, holder);
    const std::string seekerAddress = waitForMegaAddress(SEEKER, seeker);
    EXPECT_TRUE(std::regex_search(holderAddress, descriptor)) << holderAddress;
    EXPECT_TRUE(std::regex_search(seekerAddress, descriptor)) << seekerAddress;
    EXPECT_EQ(holderAddress.rfind(HOLDER, 0), 0u) << holderAddress;
    EXPECT_EQ(seekerAddress.rfind(SEEKER, 0), 0u) << seekerAddress;
    EXPECT_GT(stun.countOf("RELAYED"), 0u);
    // No QBP port on any interface (the service's own API listens on 127.0.0.1 only).
    for (qbtest::Service* service : {&holder, &seeker}) {
        const std::regex qbpPort(R"(0\.0\.0\.0:\d+\s[^\n]*pid=)" +
                                 std::to_string(service->machine().servicePid()) + "\\b");
        EXPECT_FALSE(std::regex_search(listeners(), qbpPort)) << listeners();
    }

    ASSERT_NO_FATAL_FAILURE(holderDownloads(holder, url));
    seekerDownloadsFromHolder(seeker, holder, url, *nginx);
    EXPECT_NE(seeker.log().find("Created fennic source to '" + holderAddress + "'"), std::string::npos)
        << logTail(seeker.log());
    EXPECT_NE(holder.log().find("Processed CN_CLI_MEGAHELPCONNECT for '" + url + "' from '" + seekerAddress +
                                "' with token#"),
              std::string::npos)
        << logTail(holder.log());
    EXPECT_NE(holder.log().find("Created fennic source to '" + seekerAddress + "'"), std::string::npos)
        << logTail(holder.log());
}

}  // namespace
