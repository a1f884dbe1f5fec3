// The configuration fetch against a configuration server on 127.0.0.1.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cctype>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../../libqb/QBTestTempDir.h"
#include "CLIConfigFetch.h"
#include "CLIEscapeHatchInfoLines.h"
#include "CLIServiceTestSupport.h"
#include "QBAbort.h"
#include "QBLogCapture.h"
#include "QBLogChannelConfig.h"
#include "QBPlatformRegistryStore.h"
#include "QBPlatformSystemRoots.h"
#include "QBTestGzip.h"
#include "QBTestHttpServer.h"
#include "QBTestLoopback.h"
#include "QBTestProxy.h"

namespace {

// A configuration server on 127.0.0.1 that answers every request with one canned answer and
// keeps what it was asked.
class ConfigServer {
public:
    // One request head as received. Names are kept in lower case so that lookups need not care how
    // the client wrote them; if a name is repeated, the last value wins.
    struct Request {
        std::string line;
        std::map<std::string, std::string> headers;  // lower-case name -> value
    };

    // Listens before returning, so base() is usable at once. The thread starts in the body, when
    // all members are initialised, including the lock and the list declared after m_thread. If no
    // listener can be opened, no thread runs and the port stays 0.
    explicit ConfigServer(std::string answer) : m_answer(std::move(answer)) {
        uint16_t port = 0;
        m_listener = qbtest::listenLoopback(port, 8);
        if (m_listener < 0) {
            return;
        }
        m_port = port;
        m_thread = std::thread([this] { _serve(); });
    }
    // An idle server thread sees the flag within one 50 ms poll. The listener is closed only after
    // the join, because the thread polls it until then.
    ~ConfigServer() {
        m_stop = true;
        if (m_thread.joinable()) {
            m_thread.join();
        }
        ::close(m_listener);
    }

    std::string base() const { return "http://127.0.0.1:" + std::to_string(m_port) + "/base/"; }
    std::vector<Request> requests() const {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_requests;
    }

private:
    // Handles one connection at a time: accept, read up to the blank line, record, answer, close.
    // The short poll timeouts let m_stop be looked at again even when nobody connects.
    void _serve() {
        while (!m_stop) {
            pollfd listening{m_listener, POLLIN, 0};
            if (::poll(&listening, 1, 50) <= 0) {
                continue;
            }
            const int connection = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (connection < 0) {
                continue;
            }
            std::string head;
            // Bounds the read, since a client that never completes its head would otherwise hold
            // up the loop and the destructor's join. Whatever has arrived by then is still
            // recorded and answered.
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            while (head.find("\r\n\r\n") == std::string::npos &&
                   std::chrono::steady_clock::now() < deadline) {
                pollfd readable{connection, POLLIN, 0};
                if (::poll(&readable, 1, 50) <= 0) {
                    continue;
                }
                char buffer[4096];
                const ssize_t n = ::recv(connection, buffer, sizeof buffer, 0);
                if (n <= 0) {
                    break;
                }
                head.append(buffer, static_cast<size_t>(n));
            }
            // Recorded before the answer is sent: by the time the fetch has its reply, requests()
            // already holds the request, so tests can read it without waiting.
            _record(head);
            qbtest::writeAll(connection, m_answer);
            ::close(connection);
        }
    }

    void _record(const std::string& head) {
        Request request;
        size_t start = 0;
        // Walks the head line by line and stops at the empty line, where end equals start. For
        // "GET /a HTTP/1.0\r\nHost: x\r\n\r\n" end is 15, then 24, and from start 26 it is 26
        // again. An empty head still stores a request, with an empty line.
        for (size_t end = head.find("\r\n"); end != std::string::npos && end > start;
             start = end + 2, end = head.find("\r\n", start)) {
            const std::string line = head.substr(start, end - start);
            if (request.line.empty()) {
                request.line = line;
                continue;
            }
            const size_t colon = line.find(':');
            std::string name = line.substr(0, colon);
            for (char& c : name) {
                c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            }
            std::string value = colon == std::string::npos ? "" : line.substr(colon + 1);
            // Drops leading spaces. If there is nothing else, find_first_not_of returns npos and
            // the whole value is erased.
            value.erase(0, value.find_first_not_of(' '));
            request.headers[name] = value;
        }
        std::lock_guard<std::mutex> guard(m_lock);
        m_requests.push_back(request);
    }

    std::string m_answer;
    int m_listener = -1;
    int m_port = 0;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
    // Guards m_requests, which the server thread appends to and the test thread copies. It is
    // mutable so that the const requests() can lock it.
    mutable std::mutex m_lock;
    std::vector<Request> m_requests;
};

// Content-Length counts the bytes sent, so with gzip it is the compressed size; for kServed
// uncompressed it is 42. Connection: close matches ConfigServer, which closes after one answer.
std::string answer(const std::string& status, const std::string& body, bool gzip) {
    const std::string content = gzip ? QBTestGzip(body) : body;
    return "HTTP/1.1 " + status + "\r\nContent-Length: " + std::to_string(content.size()) +
           (gzip ? "\r\nContent-Encoding: gzip" : "") + "\r\nConnection: close\r\n\r\n" + content;
}

// The installation folder as current directory, with a configuration server set.
struct Installation {
    // Must stay the first member: registry and cwd read dir.path() when they are initialised, in
    // declaration order. Destruction runs the other way, so the folder object goes last.
    QBTestTempDir dir;
    ScopedEnvironment registry{"QB_REGISTRY_ROOT", dir.path() + "/registry"};
    ScopedEnvironment qaServer{"QB_CONFIG_SERVER_QA_URL", nullptr};
    ScopedCurrentDirectory cwd{dir.path()};
};

const char* const kFetchGuid = "0123456789abcdef0123456789abcdef";
// Differs from every client.ini the tests put on disk, so comparing the file afterwards shows
// whether the served one replaced it.
const char* const kServed = "ClientBinId=43\r\nDeployId=d8\r\nHttpLimit=9\r\n";

TEST(CLIConfigFetchHttpTest, FetchSendsTheQueryAndHeadersAndKeepsTheServedFile) {
    struct Case {
        const char* onDisk;
        bool gzipAnswer;
        const char* target;  // after the port
        const char* acceptEncoding;
        const char* userAgent;
    };
    // The first file names a DeployId and leaves gzip on; the second has no DeployId and turns
    // gzip off, so no Accept-Encoding header may be sent. The 42 in the user agent is the
    // ClientBinId on disk, not the 43 being served.
    const Case cases[] = {
        {"ClientBinId=42\r\nDeployId=d7\r\n", true,
         "/base/staging/conf/"
         "client_ini.html?guid=0123456789abcdef0123456789abcdef&stagingKey=rc1&stage=startup"
         "&rand=",
         "gzip", "Ovrane Marrowgate Interface (42) win"},
        {"ClientBinId=42\nDisableEHGzip=true\n", false,
         "/base/staging/conf/"
         "client_ini.html?guid=0123456789abcdef0123456789abcdef&stagingKey=rc1&stage=startup"
         "&rand=",
         "<none>", "Ovrane Marrowgate Interface (42) win"},
    };
    for (const Case& c : cases) {
        Installation installation;
        installation.dir.write("client.ini", c.onDisk);
        installation.dir.write("guid.ini", kFetchGuid);
        // Puts the fetch on the staging path: rc1 comes back as stagingKey and the path gains
        // staging/. The proxy test below writes no such file and expects /base/conf/ instead.
        installation.dir.write("custom-version.txt", "rc1");
        ConfigServer server(answer("200 OK", kServed, c.gzipAnswer));
        ScopedEnvironment base("QB_CONFIG_SERVER_URL", server.base());

        std::string library;
        // Starts at -1 so that the 0 expected below must have been written by checkConfig().
        int64_t delay = -1;
        EXPECT_FALSE(CLIEscapeHatch::checkConfig(library, delay));
        EXPECT_EQ(delay, 0);

        const auto requests = server.requests();
        ASSERT_EQ(requests.size(), 1u);
        const ConfigServer::Request& request = requests[0];
        EXPECT_EQ(request.line.rfind(std::string("GET ") + c.target, 0), 0u) << request.line;
        EXPECT_NE(request.line.find(" HTTP/1.0"), std::string::npos) << request.line;
        const bool versioned = std::string(c.onDisk).find("DeployId") != std::string::npos;
        EXPECT_EQ(request.line.find("&iniKey=win_42_1.7.1.1-d7 ") != std::string::npos, versioned)
            << request.line;
        const auto header = [&](const char* name) {
            auto found = request.headers.find(name);
            return found == request.headers.end() ? std::string("<none>") : found->second;
        };
        EXPECT_EQ(header("accept-encoding"), c.acceptEncoding);
        EXPECT_EQ(header("user-agent"), c.userAgent);
        // Cuts off the 7 characters of the scheme and the 6 of /base/, leaving host and port: with
        // port 8080 the base has 27 characters and 14 remain.
        EXPECT_EQ(header("host"), server.base().substr(7, server.base().size() - 7 - 6));
        // The served file, decoded, is now client.ini.
        EXPECT_EQ(QBTestTempDir::read(installation.dir.path() + "/client.ini"), kServed);
    }
}

TEST(CLIConfigFetchHttpTest, FailedFetchFallsBackToTheFileOnDisk) {
    const char* const onDisk = "ClientBinId=42\r\nDelayUpgradeAtStartupSec=30\r\n";
    struct Case {
        const char* status;  // null: nobody listens
        const char* warning;
    };
    const Case cases[] = {
        {"304 Not Modified", "Received 'HTTP/1.1 304 Not Modified' for 'http://127.0.0.1:"},
        {"404 Not Found", "Received 'HTTP/1.1 404 Not Found' for 'http://127.0.0.1:"},
        {"500 Internal Server Error", "Received 'HTTP/1.1 500 Internal Server Error'"},
        {nullptr, "Error occurred when sending to 'http://127.0.0.1:"},
    };
    EscapeHatchInfoLines infoLines;
    for (const Case& c : cases) {
        Installation installation;
        installation.dir.write("client.ini", onDisk);
        std::string base;
        {
            ConfigServer closed("");
            base = closed.base();
        }
        // The error answers carry the kServed body too, so if a body were kept regardless of its
        // status, client.ini would change and the last check would fail.
        ConfigServer server(answer(c.status != nullptr ? c.status : "200 OK", kServed, false));
        ScopedEnvironment serverBase("QB_CONFIG_SERVER_URL", c.status != nullptr ? server.base() : base);
        QBLogCapture capture;

        std::string library;
        int64_t delay = 0;
        EXPECT_FALSE(CLIEscapeHatch::checkConfig(library, delay));
        // Comes from DelayUpgradeAtStartupSec on disk, which shows that the fallback file is
        // evaluated and not merely kept.
        EXPECT_EQ(delay, 30);
        EXPECT_TRUE(capture.contains(c.warning)) << (c.status ? c.status : "closed");
        EXPECT_TRUE(capture.contains("Couldn't get client.ini (probably not online), using file from disk."));
        EXPECT_EQ(QBTestTempDir::read(installation.dir.path() + "/client.ini"), onDisk);
    }
}

// Servers that would hold the start-up fetch or fill the service's memory: the fetch ends (on
// its own, or within a wait slice of the termination request for the ones that never finish),
// falls back to the file on disk, and the process's peak memory barely moves.
TEST(CLIConfigFetchHttpTest, HostileServersNeitherHoldTheStartNorFillTheMemory) {
    using Reply = QBTestHttpServer::Reply;
    const char* const onDisk = "ClientBinId=42\r\n";
    const std::string bomb = QBTestGzipZeros(2ULL << 30);    // 2 GiB inflated, about 2 MiB sent
    const std::string smallBomb = QBTestGzipZeros(512 << 20);  // about 0.5 MiB sent, under the limit
    // Without a length the body simply ends when the connection closes, so its size shows only as
    // the bytes arrive.
    const auto gzipAnswer = [](const std::string& body, bool withLength) {
        Reply reply;
        reply.pieces = {withLength ? QBTestHttpServer::response(200, "OK", body, {"Content-Encoding: gzip"})
                                   : "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nConnection: close\r\n\r\n" +
                                         body};
        return reply;
    };
    struct Case {
        const char* name;
        Reply reply;
        bool terminate;
        const char* warning;
    };
    // The two gzip cases meet different limits. About 2 MiB compressed exceeds the maximum of
    // 1048576 bytes and is refused by size; about 0.5 MiB stays under it and has to be stopped
    // while being inflated.
    const Case cases[] = {
        {"silent", QBTestHttpServer::silent(10000), true, "Termination requested, abandoning the exchange"},
        {"one byte every 0.5 s", QBTestHttpServer::dripping(500, 1000), true,
         "Termination requested, abandoning the exchange"},
        {"endless head", QBTestHttpServer::endlessHead(256 << 20), false, "' is longer than 65536 bytes"},
        {"2 GiB gzip with its length", gzipAnswer(bomb, true), false, "exceeds the maximum of 1048576 bytes"},
        {"512 MiB gzip until close", gzipAnswer(smallBomb, false), false, "Failed ungzipping buffer"},
    };
    EscapeHatchInfoLines infoLines;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Installation installation;
        installation.dir.write("client.ini", onDisk);
        QBTestHttpServer server;
        server.addReply(c.reply);
        ScopedEnvironment base("QB_CONFIG_SERVER_URL", server.url("/base/"));
        QBLogCapture capture;

        std::atomic<int64_t> requestedAtMs{0};
        const auto nowMs = [] {
            return std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::steady_clock::now().time_since_epoch())
                .count();
        };
        std::thread terminator;
        if (c.terminate) {
            // Waits up to 30 s (3000 times 10 ms) for the fetch to connect, then 600 ms more, so
            // that the request arrives in the middle of the exchange. The time is stored before
            // the handler is called, so the measured span covers the whole reaction.
            terminator = std::thread([&] {
                for (int i = 0; i < 3000 && server.connectionCount() == 0; ++i) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(600));
                requestedAtMs = nowMs();
                _QBOnSignal(SIGTERM);
            });
        }
        // ru_maxrss is the peak of the whole process and never falls, so the difference shows only
        // growth beyond the earlier peak. Linux reports it in KiB: the bound of 64 * 1024 is 64
        // MiB, far below the 512 MiB or 2 GiB of full inflation.
        rusage before{};
        getrusage(RUSAGE_SELF, &before);
        std::string library;
        int64_t delay = 0;
        EXPECT_FALSE(CLIEscapeHatch::checkConfig(library, delay));
        const int64_t endedAtMs = nowMs();
        rusage after{};
        getrusage(RUSAGE_SELF, &after);
        // The thread uses server and requestedAtMs by reference, and destroying a std::thread that
        // is still joinable ends the program, so the join belongs inside the loop body.
        if (terminator.joinable()) {
            terminator.join();
        }

        EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 64 * 1024)
            << "peak grew by " << after.ru_maxrss - before.ru_maxrss << " KiB";
        EXPECT_TRUE(capture.contains(c.warning));
        EXPECT_TRUE(capture.contains("Couldn't get client.ini (probably not online), using file from disk."));
        EXPECT_TRUE(QBTestTempDir::read(installation.dir.path() + "/client.ini") == onDisk);
        if (c.terminate) {
            // One wait slice is 250 ms; the bound, half the silent server's 10 s, leaves room for
            // a busy machine and still tells an ended wait from one that waited the server out.
            EXPECT_LT(endedAtMs - requestedAtMs.load(), 5000);
            EXPECT_TRUE(QBTakeTerminationRequest());  // left for the main loop
        }
    }
}

TEST(CLIConfigFetchHttpTest, DisabledDownloadNeverAsksTheServer) {
    Installation installation;
    installation.dir.write("client.ini", "DisableClientIniDownload=TRUE\r\nDelayUpgradeAtStartupSec=600\r\n");
    // A working server with a good answer: if the switch were ignored, the fetch would succeed and
    // be recorded.
    ConfigServer server(answer("200 OK", kServed, false));
    ScopedEnvironment base("QB_CONFIG_SERVER_URL", server.base());
    std::string library;
    int64_t delay = 0;
    EXPECT_FALSE(CLIEscapeHatch::checkConfig(library, delay));
    EXPECT_EQ(delay, 600);
    // Two of the server's 50 ms poll slices, so that a late connection can be accepted and
    // recorded before the list is read.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_TRUE(server.requests().empty());
    EXPECT_NE(QBTestTempDir::read(installation.dir.path() + "/client.ini").find("DisableClientIniDownload"),
              std::string::npos);
}

// The user's manual proxy in the registry store carries the fetch.
TEST(CLIConfigFetchHttpTest, FetchGoesThroughTheUsersManualProxy) {
    // No client.ini is written here, so the one read at the end can only be the served file.
    Installation installation;
    installation.dir.write("guid.ini", kFetchGuid);
    ConfigServer server(answer("200 OK", kServed, false));
    ScopedEnvironment base("QB_CONFIG_SERVER_URL", server.base());
    QBTestProxy proxy;
    proxy.addAction(QBTestProxy::connectEstablished());

    const std::string account = qbplatform::RegistryStore::currentUserName();
    qbplatform::setConfiguredDesktopAccount(account);
    {
        const qbplatform::RegistryStore store(installation.dir.path() + "/registry");
        // The scope uses the same account that was configured as the desktop account, and the
        // store opens the same path that Installation puts in QB_REGISTRY_ROOT, so the fetch finds
        // the settings written here.
        qbplatform::RegistryUserScope user(account);
        const char* settings = "Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";
        ASSERT_EQ(store.setValue(qbplatform::RegistryHive::CurrentUser, settings, "ProxyEnable",
                                 qbplatform::RegistryValue::dword(1)),
                  0);
        ASSERT_EQ(store.setValue(qbplatform::RegistryHive::CurrentUser, settings, "ProxyServer",
                                 qbplatform::RegistryValue::string(proxy.endpoint())),
                  0);
    }
    QBLog::channelConfig().setFilterFromString("*,WARN+ ; KEY_EVENTS,*");
    QBLogCapture capture;
    std::string library;
    int64_t delay = 0;
    EXPECT_FALSE(CLIEscapeHatch::checkConfig(library, delay));
    // The filter and the system roots are reset before the checks, since a failing ASSERT leaves
    // the test at once and later tests in the process would inherit them.
    QBLog::channelConfig().setFilterFromString("");
    qbplatform::resetSystemRoots();

    EXPECT_TRUE(capture.contains("HTTP Proxy is '" + proxy.endpoint() + "'"));
    // The proxy's connection test sends nothing; then the fetch tunnels through it.
    const std::vector<QBTestProxy::Request> requests = proxy.requests();
    ASSERT_EQ(requests.size(), 1u);
    const std::string origin = server.base().substr(7, server.base().size() - 7 - 6);
    EXPECT_EQ(requests[0].destination, origin);
    const auto served = server.requests();
    ASSERT_EQ(served.size(), 1u);
    EXPECT_EQ(served[0].line.rfind(std::string("GET /base/conf/client_ini.html?guid=") + kFetchGuid, 0), 0u)
        << served[0].line;
    EXPECT_EQ(QBTestTempDir::read(installation.dir.path() + "/client.ini"), kServed);
}

}  // namespace
