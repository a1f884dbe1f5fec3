// The real service end to end (through the service host, nginx on loopback as the origin, curl as
// the player; qbtest::AccountsServiceTest) for the local API's connections, which all callers
// share: one ordinary account that opens far more connections than its share
// (MaxApiConnectionsPerAccount, 64 here) and holds them, each a serve of its own slow download
// that it never reads, leaves the other accounts' calls answered. While daemon holds its 300
// connections (its sending side shut down once it asked, or left open), the desktop user's ping,
// downloadFile and player are answered as on an idle service, and daemon was served on no more
// connections than its share.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "QBTestAccountsService.h"
#include "QBTestCallingAs.h"
#include "QBTestHttpConnection.h"
#include "QBTestService.h"

namespace {
namespace connectionshare {

using namespace std::chrono_literals;
using Heard = qbtest::HttpConnection::Heard;

constexpr const char* kDesktopUser = "nobody";
constexpr const char* kHolder = "daemon";
constexpr int kHeldConnections = 300;
constexpr size_t kShare = 64;

// How the holder leaves each connection once it has sent its request.
struct Case {
    const char* name;
    bool halfClosed;  // its sending side shut down, else left open
};

void PrintTo(const Case& c, std::ostream* out) {
    *out << c.name;
}

// The origin's slow location sends 16 KiB/s: the held download (3 MiB) runs all through a test, and
// what its serves have to send stays small.
class CLIEndToEndConnectionShareTest : public qbtest::AccountsServiceTest,
                                       public testing::WithParamInterface<Case> {
protected:
    CLIEndToEndConnectionShareTest()
        : AccountsServiceTest({.accounts = {kDesktopUser, kHolder}, .slowRate = "16k"}) {}

    // The test holds some 300 sockets besides its own descriptors; the service's host, which
    // inherits the limit, as many.
    void SetUp() override {
        rlimit descriptors{};
        if (::getrlimit(RLIMIT_NOFILE, &descriptors) == 0 && descriptors.rlim_cur < 4096) {
            m_descriptors = descriptors;
            descriptors.rlim_cur = std::min<rlim_t>(4096, descriptors.rlim_max);
            ::setrlimit(RLIMIT_NOFILE, &descriptors);
        }
        AccountsServiceTest::SetUp();
    }
    void TearDown() override {
        AccountsServiceTest::TearDown();
        if (m_descriptors) {
            ::setrlimit(RLIMIT_NOFILE, &*m_descriptors);
        }
    }

    // The request line's target of a serveFile of the URL ("/api?function=serveFile&...").
    std::string serveTarget(const std::string& url) const {
        const std::string whole =
            service->apiUrl("function=serveFile&cid=0&url=" + qbtest::Service::encode(url));
        return whole.substr(whole.find("/api?"));
    }

private:
    std::optional<rlimit> m_descriptors;  // the limit before SetUp raised it
};

// daemon's own download in the cache, running with bytes to serve; then 300 connections of
// daemon's, each asking to be served that download and reading nothing, held until the service has
// answered or ended each of them. Meanwhile the desktop user's calls get their answers, each
// within the bound of a call: ping, a downloadFile of another URL, and a player of a small download
// that gets every byte. Once daemon lets go of its connections, the service still answers.
TEST_P(CLIEndToEndConnectionShareTest, AnAccountHoldingConnectionsLeavesTheOtherAccountsAnswered) {
    const Case& c = GetParam();
    ASSERT_NO_FATAL_FAILURE(
        startService({.extraIni = "MaxApiConnectionsPerAccount=" + std::to_string(kShare) + "\r\n",
                      .desktopUser = kDesktopUser,
                      .callingAccount = kDesktopUser}));
    const std::string held = originUrl("held.bin", "slow");
    {
        const qbtest::CallingAs daemon(*service, kHolder);
        ASSERT_EQ(service->downloadFile(held), "null") << diagnostics();
        std::map<std::string, std::string> attributes;
        ASSERT_TRUE(service->waitForAttributes(
            held,
            [](std::map<std::string, std::string>& a) {
                return a["status"] == "DOWNLOADING" && std::atoll(a["progress"].c_str()) >= 64 * 1024;
            },
            60s, &attributes))
            << attributes["status"] << " " << attributes["progress"] << " " << attributes["errorstring"]
            << diagnostics();
    }

    const std::string request = "GET " + serveTarget(held) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    std::vector<std::unique_ptr<qbtest::HttpConnection>> holding;
    for (int i = 0; i < kHeldConnections; ++i) {
        auto connection = std::make_unique<qbtest::HttpConnection>(service->machine().apiPort(), kHolder);
        ASSERT_TRUE(connection->connected()) << "connection " << i;
        // (A connection the service has closed already takes no request: that is its answer.)
        if (connection->send(request) && c.halfClosed) {
            connection->shutdownSending();
        }
        holding.push_back(std::move(connection));
    }
    // Each served (its answer's first bytes came) or ended by the service.
    std::map<Heard, size_t> heard;
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    for (auto& connection : holding) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        ++heard[connection->heard(std::max<int>(0, static_cast<int>(left.count())))];
    }
    const std::string holdings = "\ndaemon's connections: " + std::to_string(heard[Heard::Bytes]) +
                                 " served, " + std::to_string(heard[Heard::End]) + " ended by the service, " +
                                 std::to_string(heard[Heard::Nothing]) + " without an answer";
    EXPECT_EQ(heard[Heard::Nothing], 0u) << holdings << diagnostics();
    EXPECT_LE(heard[Heard::Bytes], kShare) << holdings;

    EXPECT_EQ(service->api("function=ping"), "{\"pong\":true}") << holdings << diagnostics();
    EXPECT_EQ(service->downloadFile(originUrl("other.bin")), "null") << holdings;
    const std::string small = originFile("small.bin", 256 * 1024);
    const std::string played = play(small, kDesktopUser);
    EXPECT_EQ(played.rfind("HTTP/1.1 200 ", 0), 0u) << played.substr(0, 300) << holdings;
    const size_t body = played.find("\r\n\r\n");
    EXPECT_TRUE(body != std::string::npos && played.substr(body + 4) == originBytes("small.bin"))
        << "the player got " << (body == std::string::npos ? 0 : played.size() - body - 4) << " of "
        << originBytes("small.bin").size() << " bytes" << holdings;

    holding.clear();
    EXPECT_EQ(service->api("function=ping"), "{\"pong\":true}") << diagnostics();
    EXPECT_EQ(service->stop(), 0) << diagnostics();
}

INSTANTIATE_TEST_SUITE_P(Held, CLIEndToEndConnectionShareTest,
                         testing::Values(Case{"HalfClosed", true}, Case{"LeftOpen", false}),
                         [](const testing::TestParamInfo<Case>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace connectionshare
}  // namespace
