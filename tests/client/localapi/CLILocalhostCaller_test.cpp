// The local server's callers, over the wire: whom the server takes a call to come from, and that
// finding it out holds no other call up. The test process plays the service: a connection it makes
// to its own listener is the service's own.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "CLIConfig.h"
#include "CLILocalServerTestSupport.h"
#include "CLILocalhostConnection.h"
#include "PlatformSocketOwner.h"
#include "QBTestAsUser.h"
#include "QBTestHttpConnection.h"
#include "QBTestLoopback.h"
#include "QBTestProgram.h"
#include "QBTestReachableDir.h"
#include "QBTestTempDir.h"

namespace {

constexpr const char* kUnknownCaller = "Permission denied. The calling account is not known.";
constexpr const char* kUrl = "http://cdn.test/caller.bin";

class CLILocalhostCallerTest : public CLILocalServerFixture {
protected:
    CLILocalhostCallerTest() {
        setCustomer(kRequestTestCid, {}, {});
        client.globalData.setBool(CLIGlobalData::CONNECTED_TO_CN, true);
    }
    void SetUp() override {
        if (::geteuid() != 0 || ::getpwnam("nobody") == nullptr) {
            GTEST_SKIP() << "needs root and the account nobody";
        }
    }

    // The request line of a downloadFile to a path (which the caller's account must be known for).
    std::string downloadTarget(const std::string& url = kUrl) const {
        return "/api?function=downloadFile&cid=" + std::to_string(kRequestTestCid) +
               "&url=" + QBUrlEncode(url) +
               "&path=" + QBUrlEncode(m_folder.path() + url.substr(url.rfind('/')));
    }
    static std::string request(const std::string& target) {
        return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    }
    // The member of the URL in a downloadFile answer's body ("" when there is none).
    static std::string member(const std::string& body, const std::string& url = kUrl) {
        std::unique_ptr<QBJsonObject> object(qbtest::parseObject(body));
        const QBJsonData* value = object ? object->get(url) : nullptr;
        return value != nullptr && value->isString() ? value->asString()->getValue() : std::string();
    }

    // The caller look-ups that wait for a read of the kernel's tables, and the reads so far.
    size_t lookupsWaiting() {
        QBSynchronizedLock lock(*manager);
        return manager->getCallerLookups().waiting();
    }
    uint64_t tableReads() {
        QBSynchronizedLock lock(*manager);
        return manager->getCallerLookups().tableReads();
    }
    // Whether a thread of the look-ups runs in this process (started when a look-up is first
    // handed to it; its name cut to the 15 characters a thread's name holds).
    static bool lookupsThreadRuns() {
        for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
            if (QBTestTempDir::read(task.path().string() + "/comm") == "CLICallerLookup\n") {
                return true;
            }
        }
        return false;
    }
    // Whether netlink answers a look-up here (else every look-up goes to the tables, on the
    // look-ups' thread).
    static bool netlinkAnswers() {
        uint16_t port = 0;
        const int listener = qbtest::listenLoopback(port);
        const int caller = qbtest::connectLoopback(port);
        const int accepted =
            listener >= 0 && caller >= 0 ? ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC) : -1;
        PlatformSocketOwner::Endpoints endpoints;
        const bool answers = accepted >= 0 &&
                             PlatformSocketOwner::callerEndpoints(accepted, endpoints) == 0 &&
                             PlatformSocketOwner::askNetlink(endpoints).found;
        for (const int fd : {listener, caller, accepted}) {
            if (fd >= 0) {
                ::close(fd);
            }
        }
        return answers;
    }

    // Every account may reach it and make a file there (TMPDIR may be a folder only root may
    // enter): any known caller is asked for the proof.
    QBTestReachableDir m_folder{0777};
};

// A connection of the account's own (made on a thread that took its identity), read and written
// directly, so that its endpoints can be put in a table of the kernel's.
class CallerSocket {
public:
    CallerSocket(uint16_t port, const std::string& account) {
        qbtest::runAsUser(account, [&] {
            m_fd = qbtest::connectLoopback(port);
            return m_fd >= 0;
        });
    }
    ~CallerSocket() {
        if (m_fd >= 0) {
            ::close(m_fd);
        }
    }
    CallerSocket(const CallerSocket&) = delete;
    CallerSocket& operator=(const CallerSocket&) = delete;

    bool send(const std::string& bytes) const { return m_fd >= 0 && qbtest::writeAll(m_fd, bytes); }
    // Whether anything came within timeoutMs.
    bool answered(int timeoutMs) const {
        pollfd one{m_fd, POLLIN, 0};
        return ::poll(&one, 1, timeoutMs) == 1;
    }
    // The body of the answer (the server closes after it), "" when none came within timeoutMs.
    std::string body(int timeoutMs = 10000) const {
        std::string all;
        char buffer[4096];
        while (answered(timeoutMs)) {
            const ssize_t n = ::recv(m_fd, buffer, sizeof buffer, 0);
            if (n <= 0) {
                break;
            }
            all.append(buffer, static_cast<size_t>(n));
        }
        const size_t end = all.find("\r\n\r\n");
        return end == std::string::npos ? std::string() : all.substr(end + 4);
    }
    // The line of /proc/net/tcp that the kernel shows for this socket, owned by uid.
    std::string tableLine(uid_t uid) const {
        sockaddr_in local{};
        sockaddr_in remote{};
        socklen_t length = sizeof local;
        ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&local), &length);
        length = sizeof remote;
        ::getpeername(m_fd, reinterpret_cast<sockaddr*>(&remote), &length);
        struct stat st {};
        ::fstat(m_fd, &st);
        // Each address as the number the machine reads from its bytes, as the kernel prints it.
        uint32_t localWord = 0;
        uint32_t remoteWord = 0;
        std::memcpy(&localWord, &local.sin_addr, 4);
        std::memcpy(&remoteWord, &remote.sin_addr, 4);
        char line[256];
        std::snprintf(
            line, sizeof line,
            "   1: %08X:%04X %08X:%04X 01 00000000:00000000 00:00000000 00000000 %5u        0 %lu 1 "
            "0000000000000000 20 4 30 10 -1\n",
            localWord, ntohs(local.sin_port), remoteWord, ntohs(remote.sin_port), uid,
            static_cast<unsigned long>(st.st_ino));
        return line;
    }

private:
    int m_fd = -1;
};

// The kernel's TCP table as a FIFO below a folder that the look-ups read instead of /proc: a read
// of the table waits until the test serves it, so the test decides when each read ends.
class HeldTables {
public:
    HeldTables() : m_procOnly(m_root.path()) {
        std::filesystem::create_directories(m_root.path() + "/net");
        m_made = ::mkfifo(fifo().c_str(), 0600) == 0;
    }
    bool made() const { return m_made; }
    // Waits (bounded) until a read of the table has begun, and holds it open: the reader waits for
    // the rest.
    bool holdRead(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        // A writer may open without waiting only once a reader has the FIFO open.
        return qbtest::waitUntil(
            [&] {
                m_writer = ::open(fifo().c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
                return m_writer >= 0;
            },
            limit);
    }
    // Ends the read held with this text as the whole table.
    void serve(const std::string& text) {
        // A table of a few lines fits the FIFO's buffer: one write.
        EXPECT_EQ(::write(m_writer, text.data(), text.size()), static_cast<ssize_t>(text.size()));
        ::close(m_writer);
        m_writer = -1;
    }
    // A read still waiting for the table ends with an empty one, and so does every later one: the
    // FIFO is opened as a writer too (which lets a reader waiting in its open go on; an open for
    // both never waits), an empty file takes its name, and the writers go.
    void answerEveryReadEmpty() {
        if (m_released) {
            return;
        }
        m_released = true;
        const int both = ::open(fifo().c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
        m_root.write("net/empty", "");
        std::filesystem::rename(m_root.path() + "/net/empty", fifo());
        for (const int fd : {both, m_writer}) {
            if (fd >= 0) {
                ::close(fd);
            }
        }
        m_writer = -1;
    }
    // (A test that failed half-way.)
    ~HeldTables() { answerEveryReadEmpty(); }

private:
    std::string fifo() const { return m_root.path() + "/net/tcp"; }

    QBTestTempDir m_root;
    PlatformSocketOwner::ProcTablesOnly m_procOnly;
    bool m_made = false;
    bool m_released = false;
    int m_writer = -1;
};

constexpr const char* kTableHeader =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";

// The kernel's table with each caller's connection in it as the account's (uid).
std::string tableOf(const std::vector<std::unique_ptr<CallerSocket>>& callers, uid_t uid) {
    std::string table = kTableHeader;
    for (const auto& caller : callers) {
        table += caller->tableLine(uid);
    }
    return table;
}

// Nothing the service does by itself is a call: a connection that the service's own process made
// to its local API has an unknown caller, and a path call on it acts on nothing, while the same
// call from a socket of root's made by another program acts for root. Where netlink answers, both
// are told on the API's thread: the check of a root caller's socket against the service's own
// is a look-up among the sockets the service recorded, no work for the look-ups' thread.
TEST_F(CLILocalhostCallerTest, TheServicesOwnConnectionIsNoCaller) {
    startThread();
    const std::string target = downloadTarget();
    {
        qbtest::HttpConnection own(static_cast<uint16_t>(port), qbtest::HttpConnection::ProcessOwn{});
        const auto answer = own.exchange(request(target));
        EXPECT_EQ(member(answer.body), kUnknownCaller) << answer.body;
    }
    EXPECT_TRUE(log.contains(" is a socket of the service's own: its calls act on no path."));
    EXPECT_EQ(client.files.getFileAttributes(QBFileAttributes::makeFileKey(kRequestTestCid, kUrl)), nullptr);

    // curl: root's socket, of another process.
    const std::string body = m_folder.path() + "/curl.out";
    const pid_t curl = qbtest::startProgram({"/usr/bin/curl", "-s", "--max-time", "20", "-o", body,
                                             "http://127.0.0.1:" + std::to_string(port) + target},
                                            qbtest::currentEnvironment(), m_folder.path() + "/out",
                                            m_folder.path() + "/err");
    ASSERT_EQ(qbtest::finishProgram(curl, std::chrono::seconds(30)), 0);
    EXPECT_EQ(member(QBTestTempDir::read(body)).rfind("Challenge:", 0), 0u) << QBTestTempDir::read(body);
    if (netlinkAnswers()) {
        EXPECT_FALSE(lookupsThreadRuns()) << "a root caller's look-up went to the look-ups' thread";
    }
}

// While the kernel's tables are read for a caller (netlink not used), the server goes on: a ping on
// a kept connection and a poll on a new one are answered, the path call waits for its caller, and
// once the read ends it acts for the account the table names.
TEST_F(CLILocalhostCallerTest, ReadingTheTablesHoldsNoOtherCallUp) {
    HeldTables tables;
    ASSERT_TRUE(tables.made());
    startThread();
    qbtest::HttpConnection pings(static_cast<uint16_t>(port));
    const std::string ping =
        "GET /api?function=ping HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: keep-alive\r\n\r\n";
    ASSERT_EQ(pings.exchange(ping).body, R"({"pong":true})");

    CallerSocket caller(static_cast<uint16_t>(port), "nobody");
    ASSERT_TRUE(caller.send(request(downloadTarget())));
    ASSERT_TRUE(tables.holdRead()) << "no read of the tables began";

    EXPECT_EQ(pings.exchange(ping, 2000).body, R"({"pong":true})") << "a ping while the tables are read";
    qbtest::HttpConnection poll(static_cast<uint16_t>(port));
    const auto polled =
        poll.exchange(request("/api?function=getFileAttributes&cid=" + std::to_string(kRequestTestCid) +
                              "&url=" + QBUrlEncode(kUrl)),
                      2000);
    EXPECT_EQ(polled.status, 200) << "a poll on a new connection while the tables are read";
    EXPECT_FALSE(caller.answered(200)) << "the path call waits for its caller";

    const passwd* nobody = ::getpwnam("nobody");
    tables.serve(kTableHeader + caller.tableLine(nobody->pw_uid));
    const std::string answer = member(caller.body());
    EXPECT_EQ(answer.rfind("Challenge:", 0), 0u) << answer;
    for (const auto& line : log.lines()) {
        EXPECT_EQ(line.text.find("is not known"), std::string::npos) << line.text;
    }
}

// One read of the tables answers every look-up that waits when it begins: three path calls cost
// two reads (the first call's, and one for the two that came while it ran).
TEST_F(CLILocalhostCallerTest, OneReadOfTheTablesAnswersEveryCallWaitingForIt) {
    HeldTables tables;
    ASSERT_TRUE(tables.made());
    startThread();
    std::vector<std::unique_ptr<CallerSocket>> callers;
    for (int i = 0; i < 3; ++i) {
        callers.push_back(std::make_unique<CallerSocket>(static_cast<uint16_t>(port), "nobody"));
    }
    const std::string url2 = "http://cdn.test/caller2.bin";
    const std::string url3 = "http://cdn.test/caller3.bin";
    const std::string urls[] = {kUrl, url2, url3};
    ASSERT_TRUE(callers[0]->send(request(downloadTarget(urls[0]))));
    ASSERT_TRUE(tables.holdRead());
    ASSERT_TRUE(callers[1]->send(request(downloadTarget(urls[1]))));
    ASSERT_TRUE(callers[2]->send(request(downloadTarget(urls[2]))));
    ASSERT_TRUE(qbtest::waitUntil([&] { return lookupsWaiting() == 2; }, std::chrono::seconds(10)));

    const std::string table = tableOf(callers, ::getpwnam("nobody")->pw_uid);
    tables.serve(table);
    // The first read is over (the FIFO closed) before the next one is waited for.
    ASSERT_TRUE(qbtest::waitUntil([&] { return tableReads() == 1; }, std::chrono::seconds(10)));
    ASSERT_TRUE(tables.holdRead());
    tables.serve(table);
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        const std::string answer = member(callers[size_t(i)]->body(), urls[i]);
        EXPECT_EQ(answer.rfind("Challenge:", 0), 0u) << answer;
    }
    EXPECT_EQ(tableReads(), 2u);
}

// At the limit, connections that only wait for their caller's account make no room and close no
// newcomer either: a newcomer waits in the listener's queue until they are answered (and, let in
// while the API is still full, for its own account), then gets its own answer.
TEST_F(CLILocalhostCallerTest, AtTheLimitANewcomerWaitsForTheCallsThatWaitForTheirCaller) {
    // Every connection's call is one account's challenge: the account's bound leaves room for all.
    client.configuration.setInt64(CLIConfig::MaxPendingChallengesPerAccount.toString(),
                                  static_cast<int64_t>(CLILocalhostManager::MAX_CONNECTIONS));
    client.configuration.setInt64(CLIConfig::MaxDownloadsPerAccount.toString(),
                                  static_cast<int64_t>(CLILocalhostManager::MAX_CONNECTIONS));
    // ... and so does its share of the connections.
    client.configuration.setInt64(CLIConfig::MaxApiConnectionsPerAccount.toString(),
                                  static_cast<int64_t>(CLILocalhostManager::MAX_CONNECTIONS));
    // (Some 20 KB each, with its challenge.)
    for (const auto* weight :
         {&CLIConfig::MaxStateBytesPerAccount, &CLIConfig::MaxStateBytesOfOtherAccounts}) {
        client.configuration.setInt64(weight->toString(),
                                      static_cast<int64_t>(CLILocalhostManager::MAX_CONNECTIONS) * 32768);
    }
    HeldTables tables;
    ASSERT_TRUE(tables.made());
    startThread();
    std::vector<std::unique_ptr<CallerSocket>> callers;
    std::vector<std::string> urls;
    for (size_t i = 0; i < CLILocalhostManager::MAX_CONNECTIONS; ++i) {
        callers.push_back(std::make_unique<CallerSocket>(static_cast<uint16_t>(port), "nobody"));
        urls.push_back("http://cdn.test/full" + std::to_string(i) + ".bin");
        ASSERT_TRUE(callers.back()->send(request(downloadTarget(urls.back())))) << i;
        if (i == 0) {
            ASSERT_TRUE(tables.holdRead());
        }
    }
    ASSERT_TRUE(
        qbtest::waitUntil([&] { return lookupsWaiting() == CLILocalhostManager::MAX_CONNECTIONS - 1; },
                          std::chrono::seconds(30)));

    qbtest::HttpConnection newcomer(static_cast<uint16_t>(port));
    ASSERT_TRUE(newcomer.send("GET /api?function=ping HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    EXPECT_FALSE(newcomer.closedByServer(500)) << "the newcomer was closed";
    EXPECT_FALSE(log.contains("localhost connections; closing new ones."));

    const std::string table = tableOf(callers, ::getpwnam("nobody")->pw_uid);
    tables.serve(table);
    ASSERT_TRUE(qbtest::waitUntil([&] { return tableReads() == 1; }, std::chrono::seconds(10)));
    ASSERT_TRUE(tables.holdRead());
    tables.serve(table);
    for (size_t i = 0; i < callers.size(); ++i) {
        const std::string answer = member(callers[i]->body(), urls[i]);
        ASSERT_EQ(answer.rfind("Challenge:", 0), 0u) << i << ": " << answer;
        callers[i].reset();  // the caller closes once it has its answer
    }
    // A newcomer that comes while the API still holds all of them has its own account looked up
    // before it is let in (its line is in no table).
    tables.answerEveryReadEmpty();
    EXPECT_EQ(newcomer.read(false, 10000).body, R"({"pong":true})");
}

}  // namespace
