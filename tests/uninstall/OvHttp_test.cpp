/*
 * Checks the HTTP client core from the port override and URL parsing up to API requests, pings and
 * redirected downloads, against a scripted loopback server. _ov_httpGet does one exchange on a
 * given socket; _ov_apiRequest keeps a socket in the handle and reuses it, setting it to -1 once
 * it can no longer be used. _ov_pingClient and _ov_fetchUrl open connections of their own.
 * Failures give a null body, and the tests that check the reason read it from the thread's last
 * error, which they clear first where an old value could mislead.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "OvHandle.h"
#include "OvHttp.h"
#include "OvLastError.h"
#include "OvTestText.h"
#include "QBTestHttpServer.h"
#include "QBTestLoopback.h"

namespace {

// Builds the exact bytes expected on the wire; header order and the 1.0 version are part of the
// comparison.
std::string requestHead(const std::string& path, const std::string& host, const std::string& agent) {
    return "GET /" + path + " HTTP/1.0\r\nHost: " + host + "\r\nUser-Agent: " + agent +
           "\r\nConnection: keep-alive\r\n\r\n";
}

// Leaves the connection open after the answer, which a second request on the same socket depends
// on.
QBTestHttpServer::Reply keepAlive(const std::string& bytes) {
    QBTestHttpServer::Reply reply;
    reply.pieces.push_back(bytes);
    reply.closeAfter = false;
    return reply;
}

// The local API port points at the test's server; the network limit is short so that a fault
// shows as a failure rather than a hang.
class OvHttpTest : public testing::Test {
protected:
    void SetUp() override {
        ::setenv("QZE_OVERRIDE_PROXY_PORT", std::to_string(server.port()).c_str(), 1);
        _ov_setNetworkTimeLimitMs(5000);
        _ov_setLastError(0);
    }
    // Resets the process-wide overrides for later tests and closes the connection that a test may
    // have left open in the handle.
    void TearDown() override {
        ::unsetenv("QZE_OVERRIDE_PROXY_PORT");
        _ov_setNetworkTimeLimitMs(0);
        if (handle.socket >= 0) {
            ::close(handle.socket);
        }
    }

    char agent[8] = "App/1.0";
    QBTestHttpServer server;
    // -1 means no connection yet, so the first request through the handle has to open one.
    OvHandle handle{agent, -1};
};

TEST(OvHttpPort, OverrideFromTheEnvironment) {
    // Ports 1 to 65533 are taken from the variable. 65534, 0, a negative number, trailing text, an
    // empty value or no variable at all give 9421.
    const struct {
        const char* value;
        int port;
    } cases[] = {
        {nullptr, 9421}, {"", 9421},  {"12345", 12345}, {"1", 1},     {"65533", 65533},
        {"65534", 9421}, {"0", 9421}, {"80x", 9421},    {"-5", 9421},
    };
    for (const auto& c : cases) {
        if (c.value == nullptr) {
            ::unsetenv("QZE_OVERRIDE_PROXY_PORT");
        } else {
            ::setenv("QZE_OVERRIDE_PROXY_PORT", c.value, 1);
        }
        EXPECT_EQ(_ov_localPort(), c.port) << (c.value ? c.value : "(unset)");
    }
    ::unsetenv("QZE_OVERRIDE_PROXY_PORT");
}

TEST(OvHttpUrl, ParseSplitsHostPortAndPath) {
    const struct {
        const char* url;
        bool ok;
        const char* host;
        const char* path;
        int port;
    } cases[] = {
        {"http://example.com/a/b?c=d", true, "example.com", "a/b?c=d", 80},
        {"http://127.0.0.1:9421/api?function=ping", true, "127.0.0.1", "api?function=ping", 9421},
        {"http://h:8080", true, "h", "", 8080},
        {"http://h/", true, "h", "", 80},
        {"https://h:1/x:2", true, "h", "x:2", 1},
        {"example.com/a", false, "", "", 80},
        {"http:///a", false, "", "", 80},
        {"http://h:/a", false, "", "", 80},
        {"http://h:0/a", false, "", "", 80},
        {"http://h:65536/a", false, "", "", 80},
        {"http://h:80x/a", false, "", "", 80},
        {"http://h:99999999999999999999/a", false, "", "", 80},
    };
    for (const auto& c : cases) {
        char* host = nullptr;
        char* path = nullptr;
        // 80 is what the table expects both for a URL that names no port and for a refused one, so
        // a bad port such as 65536 must not leak out.
        int port = 80;
        _ov_setLastError(0);
        ASSERT_EQ(_ov_parseUrl(c.url, &host, &path, &port), c.ok) << c.url;
        if (c.ok) {
            EXPECT_EQ(ovTakeText(host), c.host) << c.url;
            EXPECT_EQ(ovTakeText(path), c.path) << c.url;
        } else {
            EXPECT_EQ(_ov_getLastErrorTls(), kOvErrorInvalidArgument) << c.url;
        }
        EXPECT_EQ(port, c.port) << c.url;
    }
}

TEST_F(OvHttpTest, AnswerBodyRules) {
    std::string head4096 = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nX-Pad: ";
    // Pads the head, blank line included, to exactly 4096 bytes: 43 bytes are there already and 4
    // are kept for the line ends, which leaves 4049 of padding. The next head gets one more and
    // must be refused.
    head4096 += std::string(4096 - head4096.size() - 4, 'p') + "\r\n\r\n";
    std::string head4097 = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nX-Pad: ";
    head4097 += std::string(4097 - head4097.size() - 4, 'p') + "\r\n\r\n";
    const std::string big(3 * 1048576 + 5, 'b');  // two doublings of the 1 MiB buffer

    // The status is ignored here, and Content-Length is matched by case: the lower-case header is
    // overlooked, so the body is read to the close and is "abc", not "ab". A length of 0, one that
    // is not a number, and 10485761, one byte over 10 MiB, are all reported as memory errors.
    // Fewer or more bytes than the stated length is a network error.
    const struct {
        const char* name;
        QBTestHttpServer::Reply reply;
        std::string body;  // "(null)" for a failure
        int error;
    } cases[] = {
        {"sized", keepAlive("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello"), "hello", 0},
        {"status not examined", keepAlive("HTTP/1.1 500 Oops\r\nContent-Length: 2\r\n\r\nno"), "no", 0},
        {"length 0", keepAlive("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"), "(null)", kOvErrorMemory},
        {"length over 10 MiB", keepAlive("HTTP/1.1 200 OK\r\nContent-Length: 10485761\r\n\r\nx"), "(null)",
         kOvErrorMemory},
        {"length not a number", keepAlive("HTTP/1.1 200 OK\r\nContent-Length: x\r\n\r\nx"), "(null)",
         kOvErrorMemory},
        {"no length: read to close", {{"HTTP/1.0 200 OK\r\n\r\n", big}}, big, 0},
        {"lower-case name is no length", {{"HTTP/1.0 200 OK\r\ncontent-length: 2\r\n\r\nabc"}}, "abc", 0},
        {"head of 4096 bytes", {{head4096 + "ok"}}, "ok", 0},
        {"blank line split over two reads",
         {{"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r", "\nok"}, 30},
         "ok",
         0},
        {"head of 4097 bytes", {{head4097 + "ok"}}, "(null)", kOvErrorNetwork},
        {"body cut short",
         {{"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nhalf"}},
         "(null)",
         kOvErrorNetwork},
        {"more than the length",
         {{"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nabc"}},
         "(null)",
         kOvErrorNetwork},
        {"under 9 bytes", {{"HTTP\r\n\r\n"}}, "(null)", kOvErrorNetwork},
        {"closed before the head", {{"HTTP/1.1 200 OK\r\n"}}, "(null)", kOvErrorNetwork},
    };
    for (const auto& c : cases) {
        // Queued before connecting, so that the reply is ready for this row's request.
        server.addReply(c.reply);
        const int fd = _ov_connect("127.0.0.1", server.port());
        ASSERT_GE(fd, 0) << c.name;
        _ov_setLastError(0);
        char* head = nullptr;
        size_t length = 0;
        const std::string body = ovTakeText(_ov_httpGet("p", "h", "a", fd, &head, &length));
        const std::string headText = ovTakeText(head);
        ::close(fd);
        EXPECT_EQ(body.size(), c.body.size()) << c.name;
        // A plain comparison keeps the body of over 3 MiB out of the failure message; the sizes
        // above already give a hint.
        EXPECT_TRUE(body == c.body) << c.name;
        EXPECT_EQ(_ov_getLastErrorTls(), c.error) << c.name;
        if (c.error == 0) {
            EXPECT_EQ(length, c.body.size()) << c.name;
            EXPECT_EQ(headText.substr(headText.size() - 4), "\r\n\r\n") << c.name;
            // A reply may be sent in several pieces, as in the row whose blank line is split, so
            // they are joined before the returned head is compared with their start.
            std::string sent;
            for (const std::string& piece : c.reply.pieces) {
                sent += piece;
            }
            EXPECT_EQ(sent.compare(0, headText.size(), headText), 0) << c.name;
        } else {
            // A failure must not hand back a head either.
            EXPECT_EQ(headText, "(null)") << c.name;
        }
    }
}

TEST_F(OvHttpTest, ApiRequestsShareOneKeepAliveConnection) {
    server.addReply(keepAlive(QBTestHttpServer::response(200, "OK", R"({"a":1})")));
    server.addReply(keepAlive(QBTestHttpServer::response(404, "Not Found", R"({"error":"no"})")));
    EXPECT_EQ(ovTakeText(_ov_apiRequest(&handle, "api?function=getClientAttributes&cid=1")), R"({"a":1})");
    // The body of a 404 is returned like that of a 200, and the connection is still kept.
    EXPECT_EQ(ovTakeText(_ov_apiRequest(&handle, "api?function=pauseFile&cid=2")), R"({"error":"no"})");
    EXPECT_GE(handle.socket, 0);
    const auto heads = server.connectionHeads();
    // One connection that carried two requests: the second reused the handle's socket.
    ASSERT_EQ(heads.size(), 1u);
    ASSERT_EQ(heads[0].size(), 2u);
    EXPECT_EQ(heads[0][0], requestHead("api?function=getClientAttributes&cid=1", "localhost", "App/1.0"));
    EXPECT_EQ(heads[0][1], requestHead("api?function=pauseFile&cid=2", "localhost", "App/1.0"));
}

TEST_F(OvHttpTest, BrokenConnectionFailsOneRequestAndTheNextReconnects) {
    server.addReply(QBTestHttpServer::response(200, "OK", "one"));  // the server closes afterwards
    server.addReply(keepAlive(QBTestHttpServer::response(200, "OK", "two")));
    QBTestHttpServer::Reply cut = keepAlive(QBTestHttpServer::response(200, "OK", "three-cut"));
    // Holds back the last three bytes, so "three-" arrives out of "three-cut".
    cut.cutAfter = cut.pieces[0].size() - 3;
    server.addReply(cut);
    server.addReply(keepAlive(QBTestHttpServer::response(200, "OK", "four")));

    EXPECT_EQ(ovTakeText(_ov_apiRequest(&handle, "1")), "one");
    // The failed request is not repeated internally. The reply "two" stays queued, and the
    // caller's own second attempt, on a new connection, gets it.
    EXPECT_EQ(ovTakeText(_ov_apiRequest(&handle, "2")), "(null)");  // sent on the closed connection
    EXPECT_EQ(_ov_getLastErrorTls(), kOvErrorNetwork);
    EXPECT_EQ(handle.socket, -1);
    EXPECT_EQ(ovTakeText(_ov_apiRequest(&handle, "2")), "two");
    EXPECT_EQ(ovTakeText(_ov_apiRequest(&handle, "3")), "(null)");  // cut inside the body
    EXPECT_EQ(handle.socket, -1);
    EXPECT_EQ(ovTakeText(_ov_apiRequest(&handle, "4")), "four");
    // The first connection carried "one", the second "two" and the cut reply, the third "four".
    // The failed send on the closed connection opened none.
    EXPECT_EQ(server.connectionCount(), 3u);
}

TEST_F(OvHttpTest, BodyReadToCloseEndsTheConnection) {
    // Without a Content-Length only the close marks the end of the body, so the socket is used up
    // even though the request succeeded.
    server.addReply(QBTestHttpServer::rawResponse("HTTP/1.0 200 OK", {}, "until close"));
    server.addReply(keepAlive(QBTestHttpServer::response(200, "OK", "next")));
    EXPECT_EQ(ovTakeText(_ov_apiRequest(&handle, "a")), "until close");
    EXPECT_EQ(handle.socket, -1);
    EXPECT_EQ(ovTakeText(_ov_apiRequest(&handle, "b")), "next");
}

TEST_F(OvHttpTest, NoServiceListeningIsNotInstalled) {
    ::setenv("QZE_OVERRIDE_PROXY_PORT", std::to_string(qbtest::closedLoopbackPort()).c_str(), 1);
    EXPECT_EQ(_ov_apiRequest(&handle, "api?function=ping"), nullptr);
    // A refused connection is told apart from a connection that breaks later, which gives
    // kOvErrorNetwork.
    EXPECT_EQ(_ov_getLastErrorTls(), kOvErrorNotInstalled);
    EXPECT_EQ(handle.socket, -1);
    // The result is inverted: true means that the ping failed.
    EXPECT_TRUE(_ov_pingClient("App/1.0"));
}

TEST_F(OvHttpTest, SilentServiceFailsAtTheTimeLimit) {
    // Far below the server's 10 seconds of silence. The 5-second bound lies between the two, so
    // passing it shows that the client's own limit ended the wait.
    _ov_setNetworkTimeLimitMs(300);
    server.addReply(QBTestHttpServer::silent(10000));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(_ov_apiRequest(&handle, "api?function=ping"), nullptr);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));  // not the server's close
    EXPECT_EQ(_ov_getLastErrorTls(), kOvErrorNetwork);
    EXPECT_EQ(handle.socket, -1);
}

TEST_F(OvHttpTest, PingAsksOnAConnectionOfItsOwn) {
    server.addReply(QBTestHttpServer::response(200, "OK", "anything"));
    // The status decides and the body does not: 200 with any text is a success, while 503 fails
    // although its body is "pong".
    EXPECT_FALSE(_ov_pingClient("App/1.0"));
    server.addReply(QBTestHttpServer::response(503, "Busy", "pong"));
    EXPECT_TRUE(_ov_pingClient("App/1.0"));
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    // A ping names the numeric host, unlike requests through a handle, which send localhost.
    EXPECT_EQ(requests[0], requestHead("api?function=ping&installcpcode=-1", "127.0.0.1", "App/1.0"));
    EXPECT_EQ(server.connectionCount(), 2u);
}

TEST_F(OvHttpTest, FetchFollowsRedirectsOnNewConnections) {
    // The Location is absolute and has a query, which must appear unchanged in the second request.
    server.addReply(QBTestHttpServer::response(302, "Found", "moved", {"Location: " + server.url("/b?x=1")}));
    server.addReply(QBTestHttpServer::response(200, "OK", "final"));
    int socket = -1;
    size_t length = 0;
    EXPECT_EQ(ovTakeText(_ov_fetchUrl("Agent", server.url("/a").c_str(), &socket, &length)), "final");
    EXPECT_EQ(length, 5u);
    EXPECT_GE(socket, 0);  // the 200 answer's connection, handed over
    ::close(socket);
    // Two connections with one request on each: the redirect is not followed on the old socket.
    const auto heads = server.connectionHeads();
    ASSERT_EQ(heads.size(), 2u);
    EXPECT_EQ(heads[0], std::vector<std::string>{requestHead("a", "127.0.0.1", "Agent")});
    EXPECT_EQ(heads[1], std::vector<std::string>{requestHead("b?x=1", "127.0.0.1", "Agent")});

    // Unlike an API request, a fetch treats a 404 as a failure. So is a redirect without a
    // Location, and null is accepted for both output pointers.
    server.addReply(QBTestHttpServer::response(404, "Not Found", "gone"));
    EXPECT_EQ(_ov_fetchUrl("Agent", server.url("/missing").c_str(), nullptr, nullptr), nullptr);
    server.addReply(QBTestHttpServer::response(302, "Found", "no location"));
    EXPECT_EQ(_ov_fetchUrl("Agent", server.url("/x").c_str(), nullptr, nullptr), nullptr);

    // An https URL and one without a path pass the parser's rules but are refused here, as is a
    // scheme other than http.
    for (const char* bad : {"https://127.0.0.1/a", "http://127.0.0.1", "ftp://h/a"}) {
        _ov_setLastError(0);
        EXPECT_EQ(_ov_fetchUrl("Agent", bad, nullptr, nullptr), nullptr) << bad;
        EXPECT_EQ(_ov_getLastErrorTls(), kOvErrorInvalidArgument) << bad;
    }
}

TEST_F(OvHttpTest, FetchFollowsAtMostTenRedirects) {
    // Tests both sides of the limit: ten redirects still reach the final answer, eleven do not.
    for (const int redirects : {10, 11}) {
        // A new server for each round, so the request count starts from zero.
        QBTestHttpServer counting;
        int served = 0;
        counting.setHandler([&counting, &served, redirects](const std::string&) {
            QBTestHttpServer::Reply reply;
            reply.pieces.push_back(
                ++served <= redirects
                    ? QBTestHttpServer::response(301, "Moved", "m", {"Location: " + counting.url("/r")})
                    : QBTestHttpServer::response(200, "OK", "end"));
            return reply;
        });
        _ov_setLastError(0);
        const std::string body =
            ovTakeText(_ov_fetchUrl("Agent", counting.url("/r").c_str(), nullptr, nullptr));
        EXPECT_EQ(body, redirects == 10 ? "end" : "(null)") << redirects;
        EXPECT_EQ(_ov_getLastErrorTls(), redirects == 10 ? 0 : kOvErrorNetwork) << redirects;
        // 11 in both rounds: the first request plus ten followed redirects. In the second round
        // the eleventh answer is one more 301, which is not followed.
        EXPECT_EQ(counting.requests().size(), 11u) << redirects;
    }
}

// The core runs inside applications that keep the default action of SIGPIPE: a peer that closes
// while a request is still being sent must not end the process.
TEST_F(OvHttpTest, PeerClosingDuringSendRaisesNoSigpipe) {
    uint16_t port = 0;
    const int listener = qbtest::listenLoopback(port);
    ASSERT_GE(listener, 0);
    // Accepts two connections, one for each request of the child, and closes them without reading.
    // It stays in the parent, since fork copies only the calling thread.
    std::thread closer([listener] {
        for (int i = 0; i < 2; ++i) {
            const int fd = ::accept(listener, nullptr, nullptr);
            if (fd >= 0) {
                ::close(fd);
            }
        }
    });
    const std::string longPath(8 << 20, 'p');  // far more than the socket buffers hold
    // The request runs in a child because a SIGPIPE with its default action would end the whole
    // test program.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::signal(SIGPIPE, SIG_DFL);
        ::setenv("QZE_OVERRIDE_PROXY_PORT", std::to_string(port).c_str(), 1);
        char agent[] = "A";
        OvHandle own{agent, -1};
        // The second round shows that the handle connects again after the first failure. Exit code
        // 2 means that a request did not fail with a network error as expected.
        for (int i = 0; i < 2; ++i) {
            char* body = _ov_apiRequest(&own, longPath.c_str());
            if (body != nullptr || _ov_getLastErrorTls() != kOvErrorNetwork) {
                ::_exit(2);
            }
        }
        ::_exit(0);
    }
    int status = 0;
    const pid_t waited = ::waitpid(child, &status, 0);
    ::shutdown(listener, SHUT_RDWR);  // ends the closer's accept when the child died early
    // Joined before the assertion below: an early return with the thread still joinable would end
    // the program.
    closer.join();
    ASSERT_EQ(waited, child);
    ::close(listener);
    // A child killed by SIGPIPE has not exited normally, so this fails and prints the signal
    // number.
    EXPECT_TRUE(WIFEXITED(status)) << "signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
