// The real service end to end (through the service host, nginx on loopback as the origin, curl as
// the player; qbtest::AccountsServiceTest) for the local API's connections, which all callers
// share: one ordinary account that opens far more connections than its share
// (MaxApiConnectionsPerAccount, 64 here) and holds them, each a serve of its own slow download
// that it never reads, leaves the other accounts' calls answered. While daemon holds its 300
// connections (its sending side shut down once it asked, or left open), the desktop user's ping,
// downloadFile and player are answered as on an idle service, and daemon was served on no more
// connections than its share. With the 256 connections taken, a newcomer's share is decided
// before anyone else's connection is touched: a newcomer of an account at its share closes no
// other account's connection, and while four ordinary accounts hold every connection busy the
// desktop user, below its own share, is answered all the same.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "QBTestAccountsService.h"
#include "QBTestCallingAs.h"
#include "QBTestHttpConnection.h"
#include "QBTestLoopback.h"
#include "QBTestService.h"
#include "QBTestServiceMachine.h"
#include "QBTestTempDir.h"

namespace {
namespace connectionshare {

using namespace std::chrono_literals;
using Heard = qbtest::HttpConnection::Heard;

constexpr const char* kDesktopUser = "nobody";
constexpr const char* kHolder = "daemon";
constexpr int kHeldConnections = 300;
constexpr size_t kShare = 64;

// The origin's slow location sends 16 KiB/s: the held download (3 MiB) runs all through a test, and
// what its serves have to send stays small. The test holds some 300 sockets besides its own
// descriptors; the service's host, which inherits the limit, as many.
class ConnectionShareServiceTest : public qbtest::AccountsServiceTest {
protected:
    explicit ConnectionShareServiceTest(std::vector<std::string> accounts)
        : AccountsServiceTest({.accounts = std::move(accounts), .slowRate = "16k"}) {}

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

    // The account's own download of the slow location, running with bytes to serve: its URL. Call it
    // under ASSERT_NO_FATAL_FAILURE.
    void heldDownload(const std::string& account, std::string& url) {
        url = originUrl("held-" + account + ".bin", "slow");
        const qbtest::CallingAs calling(*service, account);
        ASSERT_EQ(service->downloadFile(url), "null") << diagnostics();
        std::map<std::string, std::string> attributes;
        ASSERT_TRUE(service->waitForAttributes(
            url,
            [](std::map<std::string, std::string>& a) {
                return a["status"] == "DOWNLOADING" && std::atoll(a["progress"].c_str()) >= 64 * 1024;
            },
            60s, &attributes))
            << attributes["status"] << " " << attributes["progress"] << " " << attributes["errorstring"]
            << diagnostics();
    }

    // The account's connections, each a serve of the URL that it never reads, each served (its
    // answer's first bytes came) before the next is made. Call it under ASSERT_NO_FATAL_FAILURE.
    void holdServes(const std::string& account, const std::string& url, size_t count,
                    std::vector<std::unique_ptr<qbtest::HttpConnection>>& held) {
        const std::string request = "GET " + serveTarget(url) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
        for (size_t i = 0; i < count; ++i) {
            auto connection = std::make_unique<qbtest::HttpConnection>(service->machine().apiPort(), account);
            ASSERT_TRUE(connection->connected()) << account << "'s connection " << i;
            ASSERT_TRUE(connection->send(request)) << account << "'s connection " << i;
            ASSERT_EQ(connection->heard(20000), Heard::Bytes) << account << "'s connection " << i << diagnostics();
            held.push_back(std::move(connection));
        }
    }

    // The account's connections, each answered a ping with keep-alive and then left idle, waiting
    // for its next request. Call it under ASSERT_NO_FATAL_FAILURE.
    void holdIdle(const std::string& account, size_t count,
                  std::vector<std::unique_ptr<qbtest::HttpConnection>>& held) {
        const std::string whole = service->apiUrl("function=ping");
        const std::string request = "GET " + whole.substr(whole.find("/api?")) +
                                    " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: keep-alive\r\n\r\n";
        for (size_t i = 0; i < count; ++i) {
            auto connection = std::make_unique<qbtest::HttpConnection>(service->machine().apiPort(), account);
            ASSERT_TRUE(connection->connected()) << account << "'s connection " << i;
            ASSERT_EQ(connection->exchange(request, 20000).body, "{\"pong\":true}")
                << account << "'s connection " << i << diagnostics();
            held.push_back(std::move(connection));
        }
    }

    // How many of the connections the service has ended by now. A serve's end comes after its bytes,
    // which may fill its socket's buffers: what each was sent is read, a few times over, before.
    static size_t endedOf(const std::vector<std::unique_ptr<qbtest::HttpConnection>>& held) {
        for (int round = 0; round < 10; ++round) {
            for (const auto& connection : held) {
                connection->readAvailable();
            }
            std::this_thread::sleep_for(20ms);
        }
        return static_cast<size_t>(std::count_if(held.begin(), held.end(), [](const auto& connection) {
            return connection->heard(0) == Heard::End;
        }));
    }

private:
    std::optional<rlimit> m_descriptors;  // the limit before SetUp raised it
};

// How the holder leaves each connection once it has sent its request.
struct Case {
    const char* name;
    bool halfClosed;  // its sending side shut down, else left open
};

void PrintTo(const Case& c, std::ostream* out) {
    *out << c.name;
}

class CLIEndToEndConnectionShareTest : public ConnectionShareServiceTest,
                                       public testing::WithParamInterface<Case> {
protected:
    CLIEndToEndConnectionShareTest() : ConnectionShareServiceTest({kDesktopUser, kHolder}) {}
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
    std::string held;
    ASSERT_NO_FATAL_FAILURE(heldDownload(kHolder, held));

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

// The 256 taken, as the desktop user's 128 idle keep-alive connections and daemon's and
// www-data's 64 busy ones each: daemon's newcomers, beyond its share, are closed one after another,
// and none of the desktop user's waiting connections is closed for them; a newcomer of the desktop
// user's own, within its share, is answered.
class CLIEndToEndConnectionShareAtTheLimitTest : public ConnectionShareServiceTest {
protected:
    CLIEndToEndConnectionShareAtTheLimitTest()
        : ConnectionShareServiceTest({kDesktopUser, "daemon", "www-data", "bin", "sys"}) {}
};

TEST_F(CLIEndToEndConnectionShareAtTheLimitTest, ANewcomerOverItsShareClosesNoOtherAccountsConnection) {
    ASSERT_NO_FATAL_FAILURE(startService({.desktopUser = kDesktopUser, .callingAccount = kDesktopUser}));
    std::string held;
    ASSERT_NO_FATAL_FAILURE(heldDownload("daemon", held));
    std::vector<std::unique_ptr<qbtest::HttpConnection>> idle;
    std::vector<std::unique_ptr<qbtest::HttpConnection>> busy;
    ASSERT_NO_FATAL_FAILURE(holdServes("www-data", held, kShare, busy));
    ASSERT_NO_FATAL_FAILURE(holdServes("daemon", held, kShare, busy));
    // (Last: a connection waits at most 30 s for its next request.)
    ASSERT_NO_FATAL_FAILURE(holdIdle(kDesktopUser, 2 * kShare, idle));

    const std::string request = "GET " + serveTarget(held) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    for (int i = 0; i < 8; ++i) {
        qbtest::HttpConnection newcomer(service->machine().apiPort(), "daemon");
        ASSERT_TRUE(newcomer.connected());
        newcomer.send(request);  // (it may be closed before it could ask)
        EXPECT_EQ(newcomer.heard(20000), Heard::End) << "daemon's newcomer " << i << diagnostics();
    }
    EXPECT_EQ(endedOf(idle), 0u) << "of the desktop user's waiting connections" << diagnostics();
    EXPECT_EQ(endedOf(busy), 0u) << "of www-data's and daemon's serves";
    const std::string log = service->log();
    EXPECT_EQ(countOf(log, "closing the one that waited longest for a request."), 0u);
    EXPECT_GE(countOf(log, "localhost connections, its share, all busy; closing its new ones."), 1u);

    // The desktop user's newcomer takes the place of its own waiting connection that waited longest.
    EXPECT_EQ(service->api("function=ping"), "{\"pong\":true}") << diagnostics();
    EXPECT_EQ(endedOf(idle), 1u);
    EXPECT_EQ(endedOf(busy), 0u);
    EXPECT_EQ(service->stop(), 0) << diagnostics();
}

// Four ordinary accounts hold their 64 connections each, every one a serve they never read: the
// 256 are taken and none waits. The desktop user holds none of its 128: its ping, downloadFile and
// player are answered, an account that holds the most giving up one serve for each newcomer that
// finds no room, and no more than that.
TEST_F(CLIEndToEndConnectionShareAtTheLimitTest,
       TheDesktopUserIsAnsweredWhileFourAccountsHoldEveryConnectionBusy) {
    ASSERT_NO_FATAL_FAILURE(startService({.desktopUser = kDesktopUser, .callingAccount = kDesktopUser}));
    std::string held;
    ASSERT_NO_FATAL_FAILURE(heldDownload("daemon", held));
    std::map<std::string, std::vector<std::unique_ptr<qbtest::HttpConnection>>> busy;
    for (const char* account : {"daemon", "www-data", "bin", "sys"}) {
        ASSERT_NO_FATAL_FAILURE(holdServes(account, held, kShare, busy[account]));
    }

    EXPECT_EQ(service->api("function=ping"), "{\"pong\":true}") << diagnostics();
    EXPECT_EQ(service->downloadFile(originUrl("other.bin")), "null") << diagnostics();
    const std::string small = originFile("small.bin", 256 * 1024);
    const std::string played = play(small, kDesktopUser);
    EXPECT_EQ(played.rfind("HTTP/1.1 200 ", 0), 0u) << played.substr(0, 300) << diagnostics();
    const size_t body = played.find("\r\n\r\n");
    EXPECT_TRUE(body != std::string::npos && played.substr(body + 4) == originBytes("small.bin"))
        << "the player got " << (body == std::string::npos ? 0 : played.size() - body - 4) << " of "
        << originBytes("small.bin").size() << " bytes";

    size_t gaveWay = 0;
    std::string ended;
    for (const auto& [account, connections] : busy) {
        const size_t n = endedOf(connections);
        EXPECT_LE(n, 1u) << account << " gave up more than one serve while another held more";
        gaveWay += n;
        ended += " " + account + ": " + std::to_string(n);
    }
    EXPECT_GE(gaveWay, 1u) << "the 256 were all busy;" << ended;
    EXPECT_LE(gaveWay, 3u) << "one for each of the desktop user's newcomers at most;" << ended;
    EXPECT_GE(countOf(service->log(), ", the most, gives one of its own up."), 1u);
    // The serves given up come back from the engine and are closed; the rest end with the service.
    busy.clear();
    EXPECT_EQ(service->api("function=ping"), "{\"pong\":true}") << diagnostics();
    EXPECT_EQ(service->stop(), 0) << diagnostics();
}

// Idle loopback connections of the test's to a listener of its own, two lines of the kernel's TCP
// table each, so that a look-up that reads the tables takes its time.
class GrownTable {
public:
    explicit GrownTable(size_t pairs) {
        uint16_t port = 0;
        m_listener = qbtest::listenLoopback(port, 1024);
        for (size_t i = 0; m_listener >= 0 && i < pairs; ++i) {
            const int caller = qbtest::connectLoopback(port);
            const int accepted = caller >= 0 ? ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC) : -1;
            if (accepted < 0) {
                if (caller >= 0) {
                    ::close(caller);
                }
                break;
            }
            m_fds.push_back(caller);
            m_fds.push_back(accepted);
        }
    }
    // Reset, not closed: no TIME_WAIT remnant stays in the table of a later test.
    ~GrownTable() {
        const linger reset{1, 0};
        for (const int fd : m_fds) {
            ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
            ::close(fd);
        }
        if (m_listener >= 0) {
            ::close(m_listener);
        }
    }
    size_t lines() const { return m_fds.size(); }

private:
    int m_listener = -1;
    std::vector<int> m_fds;
};

// One account's 500 connections at once, each a downloadFile to a path of its own (a call that
// waits for its caller's account), while the service may not use the socket-diagnostics interface
// and every look-up reads a TCP table of some 3,000 lines: the newcomers wait for their look-ups
// and the API fills. Root's pings, each on a new connection, made every 20 ms all through the
// flood, are every one answered: no newcomer whose account is not known yet makes room by closing
// another account's connection.
class CLIEndToEndConnectionShareFloodTest : public ConnectionShareServiceTest {
protected:
    CLIEndToEndConnectionShareFloodTest() : ConnectionShareServiceTest({kDesktopUser, kHolder}) {}
};

TEST_F(CLIEndToEndConnectionShareFloodTest, EveryPingOfAnotherAccountIsAnsweredThroughAFloodWhileLookUpsAreSlow) {
    constexpr int kFlood = 500;
    ASSERT_NO_FATAL_FAILURE(startService({.desktopUser = kDesktopUser,
                                          .beforeStart = [](qbtest::Service& s) {
                                              s.machine().refuseSocketDiagnostics();
                                          }}));
    // (The filter holds: the service's look-ups read the tables.)
    ASSERT_NE(QBTestTempDir::read("/proc/" + std::to_string(service->hostPid()) + "/status").find("Seccomp:\t2"),
              std::string::npos);
    const GrownTable table(1000);
    ASSERT_EQ(table.lines(), 2000u);
    const std::string folder = ownFolder(kHolder);

    std::atomic<bool> flooding{true};
    std::vector<std::string> unanswered;
    int pings = 0;
    std::thread pinger([&] {
        const std::string ping = "GET /api?function=ping HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
        while (flooding) {
            qbtest::HttpConnection connection(service->machine().apiPort());
            const qbtest::HttpConnection::Response answer = connection.exchange(ping, 30000);
            ++pings;
            if (answer.body != "{\"pong\":true}") {
                unanswered.push_back("ping " + std::to_string(pings) + ": " + std::to_string(answer.status) + " '" +
                                     answer.body + "'" + (connection.resetByServer() ? " (reset)" : ""));
            }
            std::this_thread::sleep_for(20ms);
        }
    });
    std::vector<std::unique_ptr<qbtest::HttpConnection>> flood;
    for (int i = 0; i < kFlood; ++i) {
        flood.push_back(std::make_unique<qbtest::HttpConnection>(service->machine().apiPort(), kHolder));
    }
    for (int i = 0; i < kFlood; ++i) {
        const std::string whole = service->apiUrl("function=downloadFile&cid=0&url=" +
                                                  qbtest::Service::encode(originUrl("flood" + std::to_string(i))) +
                                                  "&path=" + qbtest::Service::encode(folder + "/flood" +
                                                                                     std::to_string(i) + ".bin"));
        flood[size_t(i)]->send("GET " + whole.substr(whole.find("/api?")) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    }
    // Each of daemon's answered or ended by the service.
    size_t silent = 0;
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    for (auto& connection : flood) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        silent += connection->heard(std::max<int>(0, static_cast<int>(left.count()))) == Heard::Nothing ? 1 : 0;
    }
    flooding = false;
    pinger.join();
    EXPECT_EQ(silent, 0u) << "of daemon's connections were neither answered nor ended" << diagnostics();
    EXPECT_GE(pings, 3) << "root's pings during the flood";
    EXPECT_TRUE(unanswered.empty()) << pings << " pings; unanswered:\n"
                                    << [&] {
                                           std::string all;
                                           for (const std::string& line : unanswered) {
                                               all += line + "\n";
                                           }
                                           return all;
                                       }()
                                    << diagnostics();
    EXPECT_EQ(service->stop(), 0) << diagnostics();
}

}  // namespace connectionshare
}  // namespace
