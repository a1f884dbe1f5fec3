// The real service end to end (through the service host) logged in to the fake control-plane node
// on loopback, for its peer side: the QBP port it opens once logged in, an incoming peer's CONNECT
// that the service refuses, and the reachability check whose probe comes in on that port.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <regex>
#include <string>

#include "QBTestFakeCn.h"
#include "QBTestFakeFirewallCheck.h"
#include "QBTestHttpConnection.h"
#include "QBTestProgram.h"
#include "QBTestService.h"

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

std::string tail(const std::string& text) {
    return text.size() > 8000 ? text.substr(text.size() - 8000) : text;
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
        const std::regex opened(R"(Opened QBP port '0\.0\.0\.0:(\d+)')");
        std::smatch match;
        ASSERT_TRUE(qbtest::waitUntil(
            [&] {
                m_log = service.log();
                return std::regex_search(m_log, match, opened);
            },
            30s))
            << diagnostics();
        port = std::stoi(match[1]);
        ASSERT_GT(port, 0);
    }

    std::string diagnostics() {
        return "host: " + service.hostErrors() + "\nlog tail: " + tail(service.log());
    }

    QBTestFakeCn m_node;
    qbtest::FakeFirewallCheck m_check;
    qbtest::Service service{serviceOptions()};
    std::string m_log;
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

}  // namespace

