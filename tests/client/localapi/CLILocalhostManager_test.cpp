/*
 * Runs the manager of the local HTTP server against real loopback sockets and checks what callers
 * see: the exact answers, whether a connection stays open, who gives way at the limits, and how
 * ports and lent sockets recover. Settings are made first; then startThread() lets the server run
 * by itself, or startManual() leaves each step to pass() and the time to the test's clock.
 * Requests come from getRequest(), and expected answers from canned() and policy(). Connections,
 * counts and port timers are read under the manager's QBSynchronizedLock, and the log shows
 * decisions that the caller cannot see.
 */
#include "CLILocalhostManager.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "CLIAPIRequest.h"
#include "CLIConfig.h"
#include "CLIGlobalData.h"
#include "CLILocalServerTestSupport.h"
#include "CLILocalhostConnection.h"
#include "CLIStreamingUrl.h"
#include "CLIValidDomains.h"
#include "CLISharedData.h"
#include "ICLICacheRequest.h"
#include "QBData.h"
#include "QBPlatformSystemRoots.h"
#include "QBTestHttpConnection.h"
#include "QBTestLoopback.h"

namespace {

using qbtest::HttpConnection;

class CLILocalhostManagerTest : public CLILocalServerFixture {};

// Headers are passed without their line ends; the last CRLF is the blank line that completes the
// head. No Host or Connection line is added by itself, so a test that wants the connection kept
// must pass "Connection: keep-alive".
std::string getRequest(const std::string& target, const std::vector<std::string>& headers = {}) {
    std::string request = "GET " + target + " HTTP/1.1\r\n";
    for (const std::string& header : headers) {
        request += header + "\r\n";
    }
    return request + "\r\n";
}

// The head ends with the CRLF of its last header line, so one more CRLF restores the blank line
// and the text can be compared byte for byte with canned().
std::string whole(const HttpConnection::Response& response) {
    return response.head + "\r\n" + response.body;
}

// A canned answer of the local server; its "Connection" line says what the connection does next.
std::string canned(const std::string& status, const std::string& contentType, const std::string& body,
                   const std::string& connection = "close") {
    // The comparison is exact, so the order of the lines counts as much as their content. The
    // length follows from the body: "Invalid Host header." gives 20, and an empty body gives 0. An
    // empty content type leaves its whole line out, as in the 501 and 404 answers.
    return "HTTP/1.1 " + status + "\r\nServer: Ovrane Marrowgate Interface\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n" + (contentType.empty() ? "" : "Content-Type: " + contentType + "\r\n") +
           "Connection: " + connection + "\r\n\r\n" + body;
}

// The port in the text is the one the caller connected to. The answer over HTTP carries the
// site-control line; the raw answer on the third port goes without it, so the two forms must not
// be mixed up.
std::string policy(int toPort, bool siteControl) {
    std::string text =
        "<?xml version=\"1.0\"?>\r\n"
        "<!DOCTYPE cross-domain-policy SYSTEM \"http://www.adobe.com/xml/dtds/cross-domain-policy.dtd\">\r\n"
        "<cross-domain-policy>\r\n"
        "<allow-access-from domain=\"*\" to-ports=\"" +
        std::to_string(toPort) + "\"/>\r\n<allow-http-request-headers-from domain=\"*\" headers=\"*\"/>\r\n";
    if (siteControl) {
        text += "<site-control permitted-cross-domain-policies=\"by-content-type\"/>\r\n";
    }
    return text + "</cross-domain-policy>\r\n";
}

// ---- Listening and routes ----

TEST_F(CLILocalhostManagerTest, ListensOnLoopbackOnlyOnThreePorts) {
    startThread();
    for (int p : {port, port + 1, port + 2}) {
        SCOPED_TRACE(p);
        HttpConnection connection(static_cast<uint16_t>(p));
        ASSERT_TRUE(connection.connected());
        auto pong = connection.exchange(getRequest("/api?function=ping"));
        EXPECT_EQ(pong.status, 200);
        EXPECT_EQ(pong.body, R"({"pong":true})");
        // Bound to 127.0.0.1 itself: another loopback address finds nobody.
        const int other = qbtest::connectLoopback(static_cast<uint16_t>(p), INADDR_LOOPBACK + 1);
        // INADDR_LOOPBACK + 1 is 127.0.0.2. On Linux the loopback interface answers for the whole
        // 127 network, so a listener bound to the wildcard address would accept this connection;
        // the failure therefore comes from the bind address.
        EXPECT_LT(other, 0);
        if (other >= 0) {
            ::close(other);
        }
    }
}

TEST_F(CLILocalhostManagerTest, FixedAnswersAreExact) {
    // This setting turns off the client access policy alone: the table below still expects
    // /crossdomain.xml to be served while /clientaccesspolicy.xml gets the 400 of an unknown path.
    client.configuration.setBool(CLIConfig::DisableCrossDomainSL.toString(), true);
    startThread();
    struct Case {
        const char* name;
        std::string request;
        std::string answer;
        bool closes;
    };
    const std::string crossDomain = policy(port, true);
    // Each case opens a connection of its own. That matters for the favicon: as the first request
    // it is an invalid URL with a 400, while after a keep-alive API request the same path gets a
    // 404 and the connection stays. The bare CR case asks for keep-alive and is closed all the
    // same.
    const std::vector<Case> cases = {
        {"unknown path", getRequest("/nothing/here"),
         canned("400 Bad Request", "text/plain", "Invalid URL request: '/nothing/here'."), true},
        {"request line without a version", "BOGUS LINE\r\n\r\n",
         canned("400 Bad Request", "text/plain", "Invalid HTTP request: BOGUS LINE"), true},
        {"bare CR in the head",
         "GET /api?function=ping HTTP/1.1\r\x02Host: 127.0.0.1\r\nConnection: keep-alive\r\n\r\n",
         canned("400 Bad Request", "text/plain", "Invalid HTTP request: bare CR in the head"), true},
        {"POST", "POST /api?function=ping HTTP/1.1\r\nContent-Length: 0\r\n\r\n",
         canned("501 Not Implemented", "", ""), true},
        {"favicon first", getRequest("/favicon.ico"),
         canned("400 Bad Request", "text/plain", "Invalid URL request: '/favicon.ico'."), true},
        {"cross-domain policy", getRequest("/crossdomain.xml"),
         "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(crossDomain.size()) +
             "\r\nContent-Type: text/x-cross-domain-policy\r\nConnection: close\r\n\r\n" + crossDomain,
         true},
        {"disabled client access policy", getRequest("/clientaccesspolicy.xml"),
         canned("400 Bad Request", "text/plain", "Invalid URL request: '/clientaccesspolicy.xml'."), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HttpConnection connection(static_cast<uint16_t>(port));
        auto response = connection.exchange(c.request);
        ASSERT_TRUE(response.complete);
        EXPECT_EQ(whole(response), c.answer);
        EXPECT_EQ(connection.closedByServer(), c.closes);
    }
}

TEST_F(CLILocalhostManagerTest, KeepAliveConnectionsStayOpenAndAnswerPipelinedRequestsInOrder) {
    client.configuration.setBool(CLIConfig::DisableCrossDomain.toString(), true);
    startThread();
    HttpConnection connection(static_cast<uint16_t>(port));
    const std::string keepAlive = "Connection: Keep-Alive";
    // Both heads go out in one send, so the second may already sit in the server's buffer while
    // the first is being answered. It must be kept and served afterwards, or the second read()
    // below would wait in vain.
    ASSERT_TRUE(connection.send(getRequest("/api?function=ping&requestID=1", {keepAlive}) +
                                getRequest("/api?function=ping&requestID=2", {keepAlive})));
    EXPECT_NE(connection.read().body.find(R"("requestID":"1")"), std::string::npos);
    EXPECT_NE(connection.read().body.find(R"("requestID":"2")"), std::string::npos);
    // After an API request with keep-alive, the favicon and ServerIP answers keep the connection.
    const std::string kept404 = canned("404 Not Found", "", "", "keep-alive");
    EXPECT_EQ(whole(connection.exchange(getRequest("/favicon.ico"))), kept404);
    EXPECT_EQ(whole(connection.exchange(getRequest("/ServerIP"))), kept404);
    // A head in three pieces.
    for (const std::string piece : {"GET /api?function=ping&request", "ID=3 HTTP/1.1\r\nConnection: keep-al",
                                    "ive\r\n\r\n"}) {
        ASSERT_TRUE(connection.send(piece));
        // The cuts fall inside a parameter name and inside a header value. The pause gives the
        // server time to read each piece by itself, so that it meets an incomplete head and has to
        // keep what it has until the rest comes.
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
    }
    EXPECT_NE(connection.read().body.find(R"("requestID":"3")"), std::string::npos);
    // A disabled policy route falls through to the 400 and the close.
    EXPECT_EQ(connection.exchange(getRequest("/crossdomain.xml")).status, 400);
    EXPECT_TRUE(connection.closedByServer());

    // The client access policy, then a close.
    HttpConnection silverlight(static_cast<uint16_t>(port));
    EXPECT_EQ(whole(silverlight.exchange(getRequest("/clientaccesspolicy.xml"))),
              canned("200 OK", "application/xml", CLILocalhostConnection::CLIENT_ACCESS_POLICY));
    // The comparison above has the same constant on both sides and would pass with any text in it.
    // The fixed size makes a change of the policy text show up here.
    EXPECT_EQ(std::string(CLILocalhostConnection::CLIENT_ACCESS_POLICY).size(), 262u);
    EXPECT_TRUE(silverlight.closedByServer());

    // Without keep-alive the answer is followed by a close.
    HttpConnection once(static_cast<uint16_t>(port));
    EXPECT_EQ(once.exchange(getRequest("/api?function=ping")).status, 200);
    EXPECT_TRUE(once.closedByServer());
    EXPECT_TRUE(log.contains("Beginning graceful shutdown"));
}

// A caller that shuts its sending side down once it has asked (a shell tool, a relay) and reads
// on is answered every request it sent whole before that, in order, and the connection then
// closes; one whose head was not whole when its stream ended gets no answer, only the close.
TEST_F(CLILocalhostManagerTest, ACallerThatShutsItsSendingSideDownIsAnsweredWhatItAsked) {
    startThread();
    // An empty list of answers means that the read loop does not run and the close alone is
    // checked. The kept-alive pair shows that the end of the caller's stream overrides keep-alive,
    // but not before both answers have gone out.
    const struct {
        const char* name;
        std::string sent;
        std::vector<std::string> answered;  // the requestIDs answered, in order
    } cases[] = {
        {"one request", getRequest("/api?function=ping&requestID=1"), {"1"}},
        {"two kept-alive requests",
         getRequest("/api?function=ping&requestID=1", {"Connection: keep-alive"}) +
             getRequest("/api?function=ping&requestID=2", {"Connection: keep-alive"}),
         {"1", "2"}},
        {"a head cut short", "GET /api?function=ping&requestID=1 HTTP/1.1\r\nConnection: keep", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HttpConnection connection(static_cast<uint16_t>(port));
        ASSERT_TRUE(connection.send(c.sent));
        // This ends only the client's sending direction. The server reads an end of stream, while
        // its answers can still reach the caller; treating that end as a full close would lose the
        // requests already received.
        ASSERT_TRUE(connection.shutdownSending());
        for (const std::string& id : c.answered) {
            const HttpConnection::Response response = connection.read();
            ASSERT_TRUE(response.complete) << "request " << id << " not answered";
            EXPECT_EQ(response.status, 200);
            EXPECT_NE(response.body.find(R"("requestID":")" + id + R"(")"), std::string::npos)
                << response.body;
        }
        EXPECT_TRUE(connection.closedByServer());
    }
    // The close seen by the client says nothing about the server's own bookkeeping. The count
    // shows that the manager has also dropped the connections it kept for these callers.
    QBSynchronizedLock lock(*manager);
    EXPECT_EQ(manager->getConnectionCount(), 0u);
}

// The "Connection" line of every answer says what the connection does next: it stays open only
// after an "/api" answer to a request that asked for keep-alive (whatever the HTTP version), and
// is closed after every other. A caller told keep-alive and then cut off would count an error.
TEST_F(CLILocalhostManagerTest, EveryAnswerSaysWhetherTheConnectionStaysOpen) {
    startThread();
    {
        QBSynchronizedLock lock(*manager);
        // With the domain marked invalid beforehand, the serveFile request below gets its refusal
        // page right away and needs no outside check of the domain.
        manager->getValidDomains().setDomainValidity("cdn.test", CLIValidDomains::INVALID, 60);
    }
    struct Form {
        const char* name;
        const char* version;
        std::vector<std::string> headers;
        // Follows from the Connection header alone. HTTP/1.1 without that header counts as not
        // asking, although the protocol itself would keep such a connection open by default.
        bool asksForKeepAlive;
    };
    const std::vector<Form> forms = {
        {"HTTP/1.1 plain", "HTTP/1.1", {}, false},
        {"HTTP/1.1 close", "HTTP/1.1", {"Connection: close"}, false},
        {"HTTP/1.1 keep-alive", "HTTP/1.1", {"Connection: keep-alive"}, true},
        {"HTTP/1.0 plain", "HTTP/1.0", {}, false},
        {"HTTP/1.0 keep-alive", "HTTP/1.0", {"Connection: Keep-Alive"}, true},
    };
    struct Answer {
        const char* name;
        std::string target;
        int status;
        // Depends on the route and not on the status: the refused serveFile page is a 400 and may
        // keep the connection, since it came through "/api", while the 400 for an unknown path may
        // not.
        bool mayKeepTheConnection;
    };
    const std::vector<Answer> answers = {
        {"API answer", "/api?function=ping", 200, true},
        {"refused serveFile page", "/api?function=serveFile&url=http%3A%2F%2Fcdn.test%2Ff", 400, true},
        {"unknown path", "/nothing/here", 400, false},
    };
    for (const Form& form : forms) {
        for (const Answer& answer : answers) {
            SCOPED_TRACE(std::string(form.name) + ", " + answer.name);
            std::string request = "GET " + answer.target + " " + form.version + "\r\nHost: 127.0.0.1\r\n";
            for (const std::string& header : form.headers) {
                request += header + "\r\n";
            }
            request += "\r\n";
            HttpConnection connection(static_cast<uint16_t>(port));
            const auto response = connection.exchange(request);
            ASSERT_TRUE(response.complete);
            EXPECT_EQ(response.status, answer.status);
            // Five forms and three answers give fifteen connections, of which four stay open: the
            // two keep-alive forms, each with the two "/api" targets. For HTTP/1.0 keep-alive with
            // /nothing/here, true && false expects "close".
            const bool staysOpen = form.asksForKeepAlive && answer.mayKeepTheConnection;
            EXPECT_EQ(response.header("Connection"), staysOpen ? "keep-alive" : "close") << response.head;
            if (staysOpen) {
                // The header is only a promise; a second answer on the same connection shows that
                // it was kept.
                EXPECT_EQ(connection.exchange(request).status, answer.status) << "a second request on it";
            } else {
                EXPECT_TRUE(connection.closedByServer());
            }
        }
    }
}

// Many connections at a time: idle kept-alive ones do not hold up the others, clients that come
// at once are all accepted and answered, and a request on a connection that stayed idle through
// many passes is still read.
TEST_F(CLILocalhostManagerTest, ClientsThatComeAtOnceAreAllAnsweredBesideIdleConnections) {
    startThread();
    const std::string keepAlive = "Connection: keep-alive";
    // The searched text is 13 characters long, so the value starts at at + 13 and runs to the next
    // quote. In {"requestID":"i7"} the match is at 1, the value starts at 14, the quote is at 16,
    // and 16 - 1 - 13 leaves 2 characters. A body without an ID gives an empty string, which
    // matches none of the expected ones.
    auto requestId = [](const std::string& body) {
        const size_t at = body.find(R"("requestID":")");
        return at == std::string::npos ? std::string() : body.substr(at + 13, body.find('"', at + 13) - at - 13);
    };
    std::vector<std::unique_ptr<HttpConnection>> idle;
    // The IDs carry a letter for each round: i for the first request on a kept connection, o for
    // the one-time callers, j for the second request on the kept ones. An answer from the wrong
    // round or connection cannot pass for the right one.
    for (int i = 0; i < 100; ++i) {
        idle.push_back(std::make_unique<HttpConnection>(static_cast<uint16_t>(port)));
        ASSERT_TRUE(idle.back()->connected());
        const std::string body =
            idle.back()->exchange(getRequest("/api?function=ping&requestID=i" + std::to_string(i), {keepAlive})).body;
        ASSERT_EQ(requestId(body), "i" + std::to_string(i));
    }
    std::vector<std::unique_ptr<HttpConnection>> once;
    for (int i = 0; i < 40; ++i) {
        once.push_back(std::make_unique<HttpConnection>(static_cast<uint16_t>(port)));
        ASSERT_TRUE(once.back()->connected());
        // Nothing is read in this loop, so up to forty requests are outstanding together. Reading
        // each answer here would turn them into one caller after another.
        ASSERT_TRUE(once.back()->send(getRequest("/api?function=ping&requestID=o" + std::to_string(i))));
    }
    for (int i = 0; i < 40; ++i) {
        EXPECT_EQ(requestId(once[i]->read(false, 30000).body), "o" + std::to_string(i));
        EXPECT_TRUE(once[i]->closedByServer(30000));
    }
    // Requests go out from the last connection to the first and the answers are read the other way
    // round, so the test does not lean on the server visiting connections in the order they were
    // opened.
    for (int i = 99; i >= 0; --i) {
        ASSERT_TRUE(idle[i]->send(getRequest("/api?function=ping&requestID=j" + std::to_string(i), {keepAlive})));
    }
    for (int i = 0; i < 100; ++i) {
        EXPECT_EQ(requestId(idle[i]->read(false, 30000).body), "j" + std::to_string(i));
    }
}

TEST_F(CLILocalhostManagerTest, RawFlashPolicyOnlyOnTheThirdPort) {
    startThread();
    HttpConnection flash(static_cast<uint16_t>(port + 2));
    // Neither policy request has a line end, so it must be recognised without waiting for a
    // complete HTTP head. The capitals show that the third port does not insist on lower case, and
    // the answer is the bare policy with no HTTP head in front.
    ASSERT_TRUE(flash.send("<POLICY-file-request/>"));
    EXPECT_EQ(flash.readUntilClosed(), policy(port + 2, false));

    HttpConnection api(static_cast<uint16_t>(port));
    ASSERT_TRUE(api.send("<policy-file-request/>"));
    // On the API port the caller gets no byte at all, only the close, so the reason can be seen in
    // the log alone.
    EXPECT_EQ(api.readUntilClosed(), "");
    EXPECT_TRUE(log.contains("Got ActionScript policy file request on wrong port."));
}

// ---- Limits on what callers send ----

TEST_F(CLILocalhostManagerTest, HostMustNameThisMachine) {
    startThread();
    struct Case {
        std::string host;  // empty: no Host line
        bool served;
    };
    const std::vector<Case> cases = {
        {"127.0.0.1:" + std::to_string(port), true},
        {"LOCALHOST", true},
        {"localhost:" + std::to_string(port), true},
        {"", true},
        {"evil.test:" + std::to_string(port), false},
        {"127.0.0.1.evil.test", false},
        {"localhost@x", false},
        {"127.0.0.1:80x", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.host);
        HttpConnection connection(static_cast<uint16_t>(port));
        std::vector<std::string> headers;
        // An empty entry sends no Host line at all, which is a different case from a Host line
        // with an empty value. HTTP/1.0 callers may leave the line out.
        if (!c.host.empty()) {
            headers.push_back("Host: " + c.host);
        }
        auto response = connection.exchange(getRequest("/api?function=ping", headers));
        if (c.served) {
            EXPECT_EQ(response.body, R"({"pong":true})");
        } else {
            EXPECT_EQ(whole(response), canned("400 Bad Request", "text/plain", "Invalid Host header."));
            EXPECT_TRUE(connection.closedByServer());
        }
    }
}

TEST_F(CLILocalhostManagerTest, OversizedHeadsAndFloodsEndTheConnection) {
    startThread();
    // A head that does not end within 64 KiB.
    HttpConnection big(static_cast<uint16_t>(port));
    // The 70000 fill bytes exceed the 65536 allowed and no blank line follows. The caller still
    // gets a 400 that names the reason before the connection closes.
    ASSERT_TRUE(big.send("GET /api?function=ping HTTP/1.1\r\nX-Fill: " + std::string(70000, 'a')));
    EXPECT_EQ(whole(big.read()), canned("400 Bad Request", "text/plain", "Invalid HTTP request: head too large"));
    EXPECT_TRUE(big.closedByServer());

    // A parked request (customer metadata missing, offline) whose client keeps sending.
    HttpConnection flood(static_cast<uint16_t>(port));
    ASSERT_TRUE(
        flood.send(getRequest("/api?function=getFileAttributes&cid=5&url=u", {"Connection: keep-alive"})));
    // The request should be parked before the flood starts, because the log line checked below
    // names the state PROCESSING. Bytes that came earlier could be met while the head is still
    // being read.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const std::string chunk(65536, 'x');
    bool cut = false;
    // At most 16 chunks of 64 KiB, so 1 MiB, are sent. A failed send means that the server has
    // already ended the connection, and the loop stops there.
    for (int i = 0; i < 16 && !cut; ++i) {
        cut = !flood.send(chunk);
    }
    // Either ending is right: when a socket is closed with received bytes still unread, TCP sends
    // a reset instead of an orderly end, and which one the client sees depends on timing.
    EXPECT_TRUE(flood.closedByServer(3000) || flood.resetByServer());
    EXPECT_TRUE(log.contains("bytes waiting in state PROCESSING, closing the connection."));
}

// Every connection must bring a complete head within thirty seconds of the moment it began to
// wait: its accept, or the answer before. A caller that never sends a byte is no exception.
TEST_F(CLILocalhostManagerTest, ConnectionsWithoutACompleteHeadAreCutOffThirtySecondsAfterAccept) {
    startManual();
    HttpConnection slow(static_cast<uint16_t>(port));
    HttpConnection silent(static_cast<uint16_t>(port));
    pass();  // accepts one
    pass();  // accepts the other
    ASSERT_TRUE(slow.send("GET /api?func"));
    pass();
    clock.advanceSeconds(20);
    // A keep-alive caller answered at 20 s waits from its answer on.
    HttpConnection answered(static_cast<uint16_t>(port));
    pass();
    ASSERT_TRUE(answered.send(getRequest("/api?function=ping", {"Connection: keep-alive"})));
    pass();
    pass();
    EXPECT_EQ(answered.read().body, R"({"pong":true})");
    // The clock now stands exactly 30 seconds after the first two accepts. The limit itself still
    // counts as in time, so three connections remain; the microsecond added next puts slow and
    // silent over it.
    clock.advanceSeconds(10);
    pass();
    {
        QBSynchronizedLock lock(*manager);
        EXPECT_EQ(manager->getConnectionCount(), 3u);
    }
    clock.advanceUsec(1);
    pass();
    EXPECT_TRUE(slow.closedByServer());
    EXPECT_TRUE(silent.closedByServer()) << "a connection that never sent a byte";
    EXPECT_EQ(log.count("Request head still incomplete after 30 seconds, closing the connection."), 2u);
    {
        QBSynchronizedLock lock(*manager);
        EXPECT_EQ(manager->getConnectionCount(), 1u) << "the keep-alive caller has 20 s left";
    }
    // That makes 50 seconds and 1 microsecond in total. The third caller was answered at 20
    // seconds, so it has now waited 30 seconds and 1 microsecond. Counted from its accept or from
    // the last pass alone, the time would not show the rule as clearly.
    clock.advanceSeconds(20);
    pass();
    EXPECT_TRUE(answered.closedByServer());
    QBSynchronizedLock lock(*manager);
    EXPECT_EQ(manager->getConnectionCount(), 0u);
}

// A refused request is answered and shut down; a peer that never closes its end is closed for it.
TEST_F(CLILocalhostManagerTest, APeerThatDoesNotCloseAfterTheShutdownIsClosedAfterThirtySeconds) {
    startManual();
    HttpConnection lingering(static_cast<uint16_t>(port));
    pass();
    ASSERT_TRUE(lingering.send(getRequest("/nowhere")));
    pass();
    pass();
    EXPECT_EQ(lingering.read().status, 400);
    // The client has read its answer but keeps its own end open until the test returns, so the
    // server sees no end of stream. At exactly 30 seconds the connection is still there, and one
    // microsecond later it is gone.
    clock.advanceSeconds(30);
    pass();
    {
        QBSynchronizedLock lock(*manager);
        EXPECT_EQ(manager->getConnectionCount(), 1u);
    }
    clock.advanceUsec(1);
    pass();
    EXPECT_TRUE(log.contains("Peer did not close within 30 seconds of the shutdown, closing the connection."));
    QBSynchronizedLock lock(*manager);
    EXPECT_EQ(manager->getConnectionCount(), 0u);
}

// At the limit a newcomer makes room: the connection that has waited longest for a request goes,
// a connection with a request in progress stays. Only when none waits is the newcomer refused.
TEST_F(CLILocalhostManagerTest, AtTheLimitTheConnectionWaitingLongestMakesRoom) {
    // Every connection is the test's own account's: its share is above the limit, so that the
    // newcomer is within it also where the test does not run as root.
    client.configuration.setInt64(CLIConfig::MaxApiConnectionsPerAccount.toString(),
                                  static_cast<int64_t>(2 * CLILocalhostManager::MAX_CONNECTIONS));
    startManual();
    // Holds the lock just for the reading and gives it back before the next pass(), so the
    // server's own work does not run inside the test's lock.
    auto count = [&] {
        QBSynchronizedLock lock(*manager);
        return manager->getConnectionCount();
    };
    // The first connection has a request parked (customer metadata that never comes).
    HttpConnection busy(static_cast<uint16_t>(port));
    pass();
    ASSERT_TRUE(
        busy.send(getRequest("/api?function=getFileAttributes&cid=5&url=u", {"Connection: keep-alive"})));
    pass();
    // The others only connect; they are accepted in the order they came, a microsecond apart,
    // in batches that fit the listener's backlog.
    std::vector<std::unique_ptr<HttpConnection>> idle;
    while (count() < CLILocalhostManager::MAX_CONNECTIONS) {
        // With a limit of 256 and one busy connection, 255 are left to open: seven batches of 32
        // and a last one of 31.
        const size_t batch = std::min<size_t>(32, CLILocalhostManager::MAX_CONNECTIONS - count());
        const size_t expected = count() + batch;
        for (size_t i = 0; i < batch; ++i) {
            idle.push_back(std::make_unique<HttpConnection>(static_cast<uint16_t>(port)));
            // connected() is true as soon as the kernel has finished the handshake and put the
            // connection in the backlog. The server may not have accepted it yet, which is why the
            // loop below runs passes until the count has caught up.
            ASSERT_TRUE(idle.back()->connected());
        }
        for (int i = 0; i < 1000 && count() < expected; ++i) {
            pass();
            // The small step gives connections accepted in different passes different waiting
            // times, so there is a longest waiting one to find. A batch moves the clock by at most
            // 1000 microseconds, far from the thirty seconds at which idle connections are cut
            // off.
            clock.advanceUsec(1);
        }
        ASSERT_EQ(count(), expected);
    }
    HttpConnection newcomer(static_cast<uint16_t>(port));
    // The newcomer is not accepted until a pass runs, so passes alternate with short looks at the
    // oldest idle connection until that one is closed.
    for (int i = 0; i < 100 && !idle.front()->closedByServer(10); ++i) {
        pass();
    }
    EXPECT_TRUE(log.contains("localhost connections; closing the one that waited longest for a request."));
    // One left and one came in, so the number is at the limit again and not above it.
    EXPECT_EQ(count(), CLILocalhostManager::MAX_CONNECTIONS);
    EXPECT_FALSE(idle[1]->closedByServer(10)) << "only the longest waiting one";
    ASSERT_TRUE(newcomer.send(getRequest("/api?function=ping")));
    pass();
    pass();
    EXPECT_EQ(newcomer.read().body, R"({"pong":true})");
    EXPECT_FALSE(busy.closedByServer(10)) << "a connection with a request in progress";
}

TEST_F(CLILocalhostManagerTest, ConnectionsBeyondTheLimitAreClosedWhenEveryOneIsBusy) {
    // (As above: the newcomer is within its share wherever the test runs.)
    client.configuration.setInt64(CLIConfig::MaxApiConnectionsPerAccount.toString(),
                                  static_cast<int64_t>(2 * CLILocalhostManager::MAX_CONNECTIONS));
    startThread();
    std::vector<std::unique_ptr<HttpConnection>> busy;
    // Both ends of each connection live in this process, so 256 connections take at least 512 file
    // descriptors. The descriptor limit of the environment has to leave room for that.
    for (size_t i = 0; i < CLILocalhostManager::MAX_CONNECTIONS; ++i) {
        busy.push_back(std::make_unique<HttpConnection>(static_cast<uint16_t>(port)));
        ASSERT_TRUE(busy.back()->connected());
        // Parked for customer metadata that never comes.
        ASSERT_TRUE(busy.back()->send(getRequest("/api?function=getFileAttributes&cid=5&url=u")));
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Counts connections that hold an API request. An accepted connection whose head has not been
    // read yet does not count, because it is still waiting and could be closed to make room.
    auto parked = [&] {
        QBSynchronizedLock lock(*manager);
        size_t n = 0;
        for (const auto& [socket, connection] : manager->getConnections()) {
            n += connection->getApiRequest() != nullptr ? 1 : 0;
        }
        return n;
    };
    // The newcomer may come only after each connection has its request. If one were still waiting,
    // the server would close that one and accept the newcomer, and the refusal under test would
    // not happen. The deadline ends the wait when a request gets lost, and the assertion after it
    // reports that.
    while (parked() < CLILocalhostManager::MAX_CONNECTIONS && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_EQ(parked(), CLILocalhostManager::MAX_CONNECTIONS);
    HttpConnection refused(static_cast<uint16_t>(port));
    EXPECT_TRUE(refused.closedByServer(5000)) << "the 257th is closed";
    {
        QBSynchronizedLock lock(*manager);
        EXPECT_EQ(manager->getConnectionCount(), CLILocalhostManager::MAX_CONNECTIONS);
    }
    EXPECT_EQ(log.count("localhost connections; closing new ones."), 1u);
}

// The connections are shared among the accounts. Once the API holds more connections than an
// account's share, an account at its share makes room among its own connections (the one that
// waited longest goes) or, when each of them is busy, its newcomer is closed at once; another
// account's newcomers, and root's, are answered as usual. The desktop user's share is its own.
TEST_F(CLILocalhostManagerTest, AnAccountAtItsShareOfConnectionsShutsNoOtherAccountOut) {
    // Opening a connection under another account takes root, and both accounts must exist on the
    // machine; without them the test is skipped, not failed.
    if (::geteuid() != 0 || ::getpwnam("daemon") == nullptr || ::getpwnam("nobody") == nullptr) {
        GTEST_SKIP() << "needs root and the accounts daemon and nobody";
    }
    client.configuration.setInt64(CLIConfig::MaxApiConnectionsPerAccount.toString(), 4);
    client.configuration.setInt64(CLIConfig::MaxApiConnectionsOfDesktopUser.toString(), 6);
    qbplatform::setConfiguredDesktopAccount("nobody");
    // A failed ASSERT leaves the test early. The destructor undoes the desktop account then too,
    // so the setting does not leak into the tests that follow.
    struct Restore {
        ~Restore() { qbplatform::resetSystemRoots(); }
    } restore;
    startManual();
    auto count = [&] {
        QBSynchronizedLock lock(*manager);
        return manager->getConnectionCount();
    };
    // Runs up to 2000 passes with a millisecond of real time between them, and asks the condition
    // a last time before giving up. The condition is called many times, so it must bear
    // repetition.
    auto passUntil = [&](const std::function<bool()>& done) {
        for (int i = 0; i < 2000 && !done(); ++i) {
            pass();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return done();
    };
    const uint16_t at = static_cast<uint16_t>(port);
    const std::string parked =
        getRequest("/api?function=getFileAttributes&cid=5&url=u", {"Connection: keep-alive"});
    // daemon: one connection that only waits, then three with a request parked (customer metadata
    // that never comes). Within the share: nobody is looked up.
    HttpConnection waiting(at, "daemon");
    ASSERT_TRUE(passUntil([&] { return count() == 1; }));
    std::vector<std::unique_ptr<HttpConnection>> busy;
    for (int i = 0; i < 3; ++i) {
        busy.push_back(std::make_unique<HttpConnection>(at, "daemon"));
        // The waiting connection and the i + 1 opened here make i + 2. Waiting for the count
        // before sending makes sure that each connection has been accepted and that the order of
        // arrival is fixed.
        ASSERT_TRUE(passUntil([&] { return count() == static_cast<size_t>(i) + 2; }));
        ASSERT_TRUE(busy.back()->send(parked));
        pass();
    }
    // Its fifth takes the place of its own waiting one.
    busy.push_back(std::make_unique<HttpConnection>(at, "daemon"));
    ASSERT_TRUE(passUntil([&] { return waiting.closedByServer(1); })) << "its own waiting one stays";
    ASSERT_TRUE(busy.back()->send(parked));
    pass();
    EXPECT_TRUE(
        log.contains("localhost connections, its share; closing the one of its own that waited longest"));
    // Now each of its four is busy: its next is closed at once, many times over.
    std::vector<std::unique_ptr<HttpConnection>> refused;
    // Eight refusals in a row show that a refused newcomer does not use up or free a place. They
    // leave a single log line between them, checked below, so a caller that keeps trying does not
    // fill the log.
    for (int i = 0; i < 8; ++i) {
        refused.push_back(std::make_unique<HttpConnection>(at, "daemon"));
        ASSERT_TRUE(passUntil([&] { return refused.back()->closedByServer(1); }))
            << "daemon's newcomer " << i;
    }
    EXPECT_EQ(log.count("localhost connections, its share, all busy; closing its new ones."), 1u);
    for (const auto& connection : busy) {
        EXPECT_FALSE(connection->closedByServer(1)) << "a busy connection of daemon's";
    }
    // Another account's calls and root's are answered meanwhile.
    for (const char* account : {"nobody", ""}) {
        SCOPED_TRACE(account);
        auto other =
            *account ? std::make_unique<HttpConnection>(at, account) : std::make_unique<HttpConnection>(at);
        ASSERT_TRUE(other->send(getRequest("/api?function=ping")));
        // No pass has run since the send, so this request is not in the log yet and the number is
        // a true starting point. The wait then ends with this ping and not with an earlier one.
        const size_t pings = log.count("Received 'ping' request");
        ASSERT_TRUE(passUntil([&] { return log.count("Received 'ping' request") > pings; }));
        pass();
        EXPECT_EQ(other->read().body, R"({"pong":true})");
    }
    // The desktop user (nobody) holds six busy ones beside them; its seventh is closed.
    std::vector<std::unique_ptr<HttpConnection>> desktop;
    for (int i = 0; i < 6; ++i) {
        desktop.push_back(std::make_unique<HttpConnection>(at, "nobody"));
        ASSERT_TRUE(desktop.back()->send(parked));
        // daemon's four parked requests are already in the log, so the first of these makes five
        // and the sixth makes ten. Waiting for each one makes sure that it is busy before the next
        // arrives; an idle one would be closed in favour of the seventh.
        ASSERT_TRUE(passUntil([&] { return log.count("Received 'getFileAttributes' request") >= 5u + i; }));
    }
    HttpConnection seventh(at, "nobody");
    ASSERT_TRUE(passUntil([&] { return seventh.closedByServer(1); })) << "the desktop user's seventh";
    for (const auto& connection : desktop) {
        EXPECT_FALSE(connection->closedByServer(1)) << "a busy connection of the desktop user's";
    }
}

// Header and query values reach the request unchanged: no unescaping of backslashes.
TEST_F(CLILocalhostManagerTest, BackslashesReachTheRequestUnchanged) {
    startManual();
    HttpConnection connection(static_cast<uint16_t>(port));
    pass();
    ASSERT_TRUE(
        connection.send(getRequest("/api?function=getFileAttributes&cid=5&url=u&path=C%3A%5Cdir%5Cr%5Cn",
                                   {"Referer: http://a.test/x\\r\\ny", "Connection: keep-alive"})));
    // (A poll on a connection kept alive runs once its caller's account is known.)
    for (int i = 0; i < 100; ++i) {
        pass();
        QBSynchronizedLock lock(*manager);
        const auto& connections = manager->getConnections();
        CLIAPIRequest* request = connections.empty() ? nullptr : connections.begin()->second->getApiRequest();
        // The request object can exist before its values are filled in, so the loop waits for the
        // referer and not just for a pointer.
        if (request != nullptr && !request->getReferer().empty()) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // The connections belong to the manager, and a pass may remove one. The raw request pointer is
    // therefore fetched again under this lock and used while the lock is held.
    QBSynchronizedLock lock(*manager);
    ASSERT_EQ(manager->getConnections().size(), 1u);
    CLIAPIRequest* request = manager->getConnections().begin()->second->getApiRequest();
    ASSERT_NE(request, nullptr) << "parked for the customer's metadata";
    // %5C is decoded once to a backslash, and that is the end of it: the value holds a backslash
    // followed by the letter r, not a carriage return. The same holds for the referer, which is
    // sent with literal backslashes.
    EXPECT_EQ(request->getParameter(CLIAPIRequest::PATH), "C:\\dir\\r\\n");
    EXPECT_EQ(request->getReferer(), "http://a.test/x\\r\\ny");
}

TEST_F(CLILocalhostManagerTest, CredentialsAreMaskedInTheLog) {
    startThread();
    HttpConnection connection(static_cast<uint16_t>(port));
    connection.exchange(
        getRequest("/api?function=ping&basicauth=s3cret1&queryauth=s3cret2&cookiestring=s3cret3"));
    connection.exchange(getRequest("/nowhere?cookiestring=s3cret4"));
    EXPECT_TRUE(log.contains("Received web proxy request 'GET /api?function=ping&basicauth=***&queryauth=***"));
    EXPECT_TRUE(log.contains("Parsed name: 'basicauth', value '***'"));
    // The four values share this beginning, so one search covers them in whatever line they might
    // appear, including those logged for the request with the unknown path. The two checks above
    // show that the names stay readable and only the values are replaced.
    EXPECT_FALSE(log.contains("s3cret"));
}

// ---- Media URLs ----

TEST_F(CLILocalhostManagerTest, MediaPathsBecomeServeRequests) {
    struct Case {
        std::string path;  // with its query
        std::string url;   // "" when the rewrite fails
    };
    // The first path element is dropped and the second becomes the host. The query is written
    // again from the parsed map, so b=2&a=1 comes out sorted as a=1&b=2, and a name without a
    // value, x, becomes x=.
    const std::vector<Case> cases = {
        {"/ms/cdn.test/v/clip.ism/QualityLevels(1)/Fragments(video=0)?b=2&a=1",
         "http://cdn.test/v/clip.ism/QualityLevels(1)/Fragments(video=0)?a=1&b=2"},
        {"/adobe/cdn.test/v/clipSeg1-Frag7", "http://cdn.test/v/clipSeg1-Frag7"},
        {"/adobe/cdn.test/v/manifest.f4m?x", "http://cdn.test/v/manifest.f4m?x="},
        {"/ms/clip.ism/Manifest", ""},
        {"/ms/c/v/clip.ism/QualityLevels(1)/Fragments(video=0)", ""},
        {"/MS/cdn.test/v/clip.ism/QualityLevels(1)/Fragments(video=0)", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        std::string version, method, path;
        QBUrlParameterMap query;
        ASSERT_TRUE(QBParseHTTPMethodLine("GET " + c.path + " HTTP/1.1", query, version, method, path));
        // This holds for the paths that cannot be rewritten too: recognising a media path is
        // looser than rewriting it. A caller has to look at the result of rewriteMediaUrl() as
        // well before it uses the URL.
        EXPECT_TRUE(CLIStreamingUrl::isStreamingFragmentUrl(path, true));
        std::string url;
        EXPECT_EQ(CLILocalhostConnection::rewriteMediaUrl(path, query, url), !c.url.empty());
        if (!c.url.empty()) {
            EXPECT_EQ(url, c.url);
        }
    }
    // With true as the second argument manifests count as well as fragments; with false they do
    // not, as the next two lines show. The ending is compared with its case, and "/ms/" has to be
    // at the start of the path, not somewhere inside a query.
    EXPECT_FALSE(CLIStreamingUrl::isStreamingFragmentUrl("/adobe/h/v/clip.F4M", true));
    EXPECT_FALSE(CLIStreamingUrl::isStreamingFragmentUrl("/adobe/h/v/manifest.f4m", false));
    EXPECT_FALSE(CLIStreamingUrl::isStreamingFragmentUrl("/ms/h/v/clip.ism/Manifest", false));
    EXPECT_FALSE(CLIStreamingUrl::isStreamingFragmentUrl("/api?x=/ms/", true));

    // Over the wire: a rewritten path is a serveFile request (refused here by the domain check, a
    // plain page); one that does not rewrite is an invalid URL.
    startThread();
    {
        QBSynchronizedLock lock(*manager);
        // Lets the rewritten request end in a refusal page at once. The refusal still proves the
        // route, because an unrewritten path would get the invalid URL text instead.
        manager->getValidDomains().setDomainValidity("cdn.test", CLIValidDomains::INVALID, 60);
    }
    HttpConnection connection(static_cast<uint16_t>(port));
    EXPECT_EQ(
        whole(connection.exchange(getRequest("/ms/cdn.test/v/clip.ism/QualityLevels(1)/Fragments(video=0)"))),
        canned("400 Bad Request", "text/plain", "This domain is not authorized!"));
    EXPECT_TRUE(log.contains("Created new serveFile API request for 'http://cdn.test/v/clip.ism/QualityLevels(1)/"
                             "Fragments(video=0)'"));
    HttpConnection second(static_cast<uint16_t>(port));
    EXPECT_EQ(whole(second.exchange(getRequest("/ms/clip.ism/Manifest"))),
              canned("400 Bad Request", "text/plain", "Invalid URL request: '/ms/clip.ism/Manifest'."));
}

// ---- Ports ----

TEST_F(CLILocalhostManagerTest, APortThatIsTakenIsRetriedWithBackOff) {
    uint16_t held = static_cast<uint16_t>(port + 1);
    const int blocker = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(held);
    ASSERT_EQ(::bind(blocker, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // The blocker has to listen and not merely be bound: on Linux a listening socket keeps others
    // from binding the address even when they ask to reuse it. It must be in place before the
    // server starts, so that the first bind fails.
    ASSERT_EQ(::listen(blocker, 1), 0);

    startManual();
    // The lambda's return type is a plain value, so the timer is copied under the lock and its
    // fields can be read after the lock is gone.
    auto timer = [&] {
        QBSynchronizedLock lock(*manager);
        return manager->getPortRetryTimer(held);
    };
    auto bound = [&] {
        QBSynchronizedLock lock(*manager);
        return manager->isPortBound(held);
    };
    EXPECT_FALSE(bound());
    EXPECT_TRUE(bound() == false && timer().duration == 1000000 && timer().start == clock.nowUsec());
    EXPECT_TRUE(log.contains("Could not bind to 127.0.0.1:" + std::to_string(held) + ". Will retry later"));
    // Each round first moves to the exact end of the wait, where nothing may happen yet, and then
    // one microsecond past it, where the bind is tried and fails again. The wait doubles up to a
    // minute: after 32 seconds min(64, 60) gives 60, and it stays at 60 from then on.
    for (int64_t seconds : {1, 2, 4, 8, 16, 32, 60, 60}) {
        SCOPED_TRACE(seconds);
        clock.advanceSeconds(seconds);
        pass();
        EXPECT_EQ(timer().duration, seconds * 1000000) << "not yet";
        clock.advanceUsec(1);
        pass();
        EXPECT_TRUE(log.contains("Retrying TCP bind after " + std::to_string(seconds) + " seconds."));
        EXPECT_EQ(timer().duration, std::min<int64_t>(seconds * 2, 60) * 1000000);
    }
    ::close(blocker);
    // The wait now stands at 60 seconds, so 61 is past it, and with the blocker closed the next
    // attempt succeeds.
    clock.advanceSeconds(61);
    pass();
    EXPECT_TRUE(bound());
    HttpConnection connection(held);
    ASSERT_TRUE(connection.connected());
    ASSERT_TRUE(connection.send(getRequest("/api?function=ping")));
    pass();
    pass();
    EXPECT_EQ(connection.read().body, R"({"pong":true})");
}

// The descriptor of this process's listening socket on 127.0.0.1:port; -1 when none.
int listenerDescriptor(int port) {
    // Linux lists the open descriptors of the process here, each under its number as the file
    // name. Some are not sockets, among them the one used for reading this directory;
    // getsockname() fails on those and they are passed over.
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        const int fd = std::atoi(entry.path().filename().c_str());
        sockaddr_in address{};
        socklen_t length = sizeof address;
        int listening = 0;
        socklen_t size = sizeof listening;
        // Accepted connections have the same local address and port as their listener, so the port
        // alone is not enough. SO_ACCEPTCONN is nonzero only for a socket that is listening.
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0 && address.sin_family == AF_INET &&
            ntohs(address.sin_port) == port &&
            ::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) == 0 && listening != 0) {
            return fd;
        }
    }
    return -1;
}

TEST_F(CLILocalhostManagerTest, APortThatDiesIsReopened) {
    startManual();
    const int dying = port + 1;
    // A socket with an error pending takes the listener's descriptor: the next wait reports it.
    const int broken = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in closed{};
    closed.sin_family = AF_INET;
    closed.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    closed.sin_port = htons(qbtest::closedLoopbackPort());
    ASSERT_EQ(::connect(broken, reinterpret_cast<sockaddr*>(&closed), sizeof closed), 0);
    // The datagram itself leaves without trouble. As nobody has the port, an ICMP message comes
    // back, and since the socket is connected the kernel keeps the refusal as its pending error.
    // The short sleep gives that message time to arrive.
    ASSERT_EQ(::send(broken, "x", 1, 0), 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const int listener = listenerDescriptor(dying);
    ASSERT_GE(listener, 0);
    // dup2() closes the listener and puts the broken socket under the same number in one step. The
    // manager goes on using that number and meets the error there; the other number of the broken
    // socket can be closed without ending it.
    ASSERT_EQ(::dup2(broken, listener), listener);
    ::close(broken);
    pass();
    pass();
    EXPECT_TRUE(log.contains("TCP port #" + std::to_string(dying) + " died."));
    {
        QBSynchronizedLock lock(*manager);
        EXPECT_FALSE(manager->isPortBound(dying));
        EXPECT_EQ(manager->getPortRetryTimer(dying).duration, 1000000);
    }
    // One microsecond more than the wait of one second that a port gets after its first failure,
    // because at exactly one second the retry is not due yet.
    clock.advanceUsec(1000001);
    pass();
    EXPECT_TRUE(log.contains("Retrying TCP bind after 1 seconds."));
    HttpConnection connection(static_cast<uint16_t>(dying));
    ASSERT_TRUE(connection.connected());
    ASSERT_TRUE(connection.send(getRequest("/api?function=ping")));
    pass();
    pass();
    EXPECT_EQ(connection.read().body, R"({"pong":true})");
}

// ---- Commands ----

TEST_F(CLILocalhostManagerTest, QueueCommandsReachOnlyTheirRequests) {
    client.sharedData.enqueue(CLISharedData::LOCALHOST_MANAGER_QUEUE,
                              "QBP/1.0 CN_CLI_JSAPI_INITIALIZE_RESPONSE\r\nCustomerID:5\r\n\r\n");
    startManual();  // drops what was posted before
    std::vector<std::unique_ptr<HttpConnection>> connections;
    // Both requests are parked because neither customer has metadata yet. The first command for
    // customer 5 was queued before the start; had it survived, the log would already show a
    // signal, which is checked after the loop.
    for (int cid : {5, 6}) {
        connections.push_back(std::make_unique<HttpConnection>(static_cast<uint16_t>(port)));
        pass();
        ASSERT_TRUE(connections.back()->send(getRequest(
            "/api?function=getFileAttributes&url=u&cid=" + std::to_string(cid), {"Connection: keep-alive"})));
        pass();
    }
    EXPECT_FALSE(log.contains("Signaling to CN_CLI_JSAPI_INITIALIZE_RESPONSE"));
    // Metadata for 5 arrives; the online manager's answer sits between two broken entries.
    setCustomer(5, {}, {});
    // A command is a first line, then name:value lines, then a blank line. This entry has no blank
    // line and cannot be taken apart; the next one can, but its name is unknown. Neither may keep
    // the entries behind it from being handled.
    client.sharedData.enqueue(CLISharedData::LOCALHOST_MANAGER_QUEUE, "no blank line");
    client.sharedData.enqueue(CLISharedData::LOCALHOST_MANAGER_QUEUE, "SOMETHING_ELSE\r\n\r\n");
    client.sharedData.enqueue(CLISharedData::LOCALHOST_MANAGER_QUEUE,
                              "QBP/1.0 CN_CLI_JSAPI_INITIALIZE_RESPONSE\r\nCustomerID:5\r\n\r\n");
    client.sharedData.enqueue(CLISharedData::LOCALHOST_MANAGER_QUEUE,
                              "RUN_PERIODIC_TASKS_DONE\r\nsuccess:true\r\nstarttime:1\r\nendtime:2\r\n\r\n");
    pass();
    EXPECT_TRUE(log.contains("Couldn't deserialize command 'no blank line', ignoring."));
    EXPECT_TRUE(log.contains("Received invalid message 'SOMETHING_ELSE', ignoring."));
    EXPECT_TRUE(log.contains("Received RUN_PERIODIC_TASKS_DONE from brain: true; 1 - 2"));
    EXPECT_EQ(log.count("Signaling to CN_CLI_JSAPI_INITIALIZE_RESPONSE request for customerID '5'"), 1u);
    EXPECT_FALSE(log.contains("customerID '6' that authorization"));
    // A single pass has emptied the queue, broken entries included, so a bad command is dropped
    // and not tried again.
    EXPECT_EQ(client.sharedData.queueSize(CLISharedData::LOCALHOST_MANAGER_QUEUE), 0u);
    pass();
    EXPECT_EQ(connections[0]->read().body, R"({"u":"Invalid URL."})");
    QBSynchronizedLock lock(*manager);
    // The request for customer 5 was answered and is gone. The one left must belong to 6, which
    // shows that the signal went by customer and did not wake whoever was parked.
    size_t parked = 0;
    for (const auto& [socket, connection] : manager->getConnections()) {
        if (CLIAPIRequest* request = connection->getApiRequest()) {
            EXPECT_EQ(request->getCustomerId(), 6);
            ++parked;
        }
    }
    EXPECT_EQ(parked, 1u);
}

// A request that gives the engine work wakes its thread with one datagram.
TEST_F(CLILocalhostManagerTest, EngineWorkWakesTheDownloadManager) {
    uint16_t signalPort = 0;
    const int udp = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel choose a free port, and getsockname() then reads back which one it
    // was. The address has to be known before the server starts, as it is passed on through the
    // global data.
    ASSERT_EQ(::bind(udp, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    socklen_t length = sizeof address;
    ::getsockname(udp, reinterpret_cast<sockaddr*>(&address), &length);
    signalPort = ntohs(address.sin_port);
    client.globalData.setString(CLIGlobalData::DOWNLOAD_MANAGER_SIGNAL_HOST, "127.0.0.1:" + std::to_string(signalPort));
    setCustomer(50992, {}, {});
    client.globalData.setBool(CLIGlobalData::EULA_ACCEPTED, false);
    startThread();
    HttpConnection connection(static_cast<uint16_t>(port));
    EXPECT_EQ(connection.exchange(getRequest("/api?function=getFileAttributes&cid=50992&url=u")).status, 200);
    std::atomic<bool> never{false};
    ASSERT_TRUE(qbtest::waitReadable(udp, 2000, never));
    char datagram[16];
    // The buffer is larger than the expected single byte, so a longer datagram would show in the
    // returned length instead of being cut down to a match.
    EXPECT_EQ(::recv(udp, datagram, sizeof datagram, 0), 1);
    EXPECT_FALSE(qbtest::waitReadable(udp, 200, never)) << "one datagram only";
    ::close(udp);
}

// ---- Lending sockets to the engine ----

// What the engine holds while it streams: the lent socket, never closed by the request.
class StandInCacheRequest : public ICLICacheRequest {
public:
    explicit StandInCacheRequest(QBNetTcpSocket* socket) : m_socket(socket) {}
    QBNetTcpSocket* getSocket() const override { return m_socket; }
    const std::string& getUrl() const override { return m_url; }
    std::shared_ptr<CLIFileAttributes> getFileAttributes() const override { return nullptr; }
    CLIDownloadManager::File* getFile() const override { return nullptr; }
    void setEventSetEntry(QBNetEventSetEntry*) override {}
    QBNetEventSetEntry* getEventSetEntry() const override { return nullptr; }
    std::shared_ptr<CLIFileHandle> getFileHandle() const override { return nullptr; }
    void setFile(CLIDownloadManager::File*, std::shared_ptr<CLIFileHandle>) override {}
    int64_t getNextOffset() const override { return 0; }
    bool hasRangeHeader() const override { return false; }
    bool hasAnswerHead() const override { return false; }
    bool update() override { return false; }

private:
    // Not owned. Deleting the request leaves the socket open, so whoever ends a request must also
    // give the socket back with returnSocket(), or nobody would close it.
    QBNetTcpSocket* m_socket;
    std::string m_url;
};

TEST_F(CLILocalhostManagerTest, LentSocketsAreClosedExactlyOnceAtShutdown) {
    startManual();
    std::vector<std::unique_ptr<HttpConnection>> clients;
    std::vector<QBNetTcpSocket*> sockets;  // the server's side of each client, in order
    for (int i = 0; i < 4; ++i) {
        clients.push_back(std::make_unique<HttpConnection>(static_cast<uint16_t>(port)));
        pass();
        QBSynchronizedLock lock(*manager);
        // After each accept there is one socket that is not in the list yet, and it belongs to the
        // client just connected. This pairs sockets[i] with clients[i] whatever order the
        // container has.
        for (const auto& [socket, connection] : manager->getConnections()) {
            if (std::find(sockets.begin(), sockets.end(), socket) == sockets.end()) {
                sockets.push_back(socket);
            }
        }
    }
    ASSERT_EQ(sockets.size(), 4u);
    // 0 keeps its socket; 1 waits on the engine's list; 2 came back from the engine; 3 is still
    // streaming on the engine when the thread ends.
    std::list<ICLICacheRequest*> taken;
    {
        QBSynchronizedLock lock(*manager);
        for (size_t i = 1; i < 4; ++i) {
            // The new request goes to the manager's list. takeCacheRequests() moves the pointers
            // out, and from then on the taker has to delete them or put them back.
            manager->lendConnectionSocket(sockets[i], new StandInCacheRequest(sockets[i]));
        }
    }
    manager->takeCacheRequests(taken);
    ASSERT_EQ(taken.size(), 3u);
    std::unique_ptr<ICLICacheRequest> waiting(taken.front());
    // release() gives the pointer up as it goes back on the manager's list. If the unique_ptr kept
    // it, the request would be deleted twice.
    manager->addCacheRequestTransfer(waiting.release());  // 1 back on the list
    taken.pop_front();
    std::unique_ptr<ICLICacheRequest> finished(taken.front());
    std::unique_ptr<ICLICacheRequest> streaming(taken.back());
    // The socket is asked of the request first, while the request still exists; the request is
    // deleted after that.
    manager->returnSocket(finished->getSocket());
    finished.reset();

    stopServer();
    // Three different owners at the end of the thread lead to the same result: a connection with
    // its own socket, a request still on the list, and a socket that was returned but not yet
    // picked up.
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_TRUE(clients[i]->closedByServer()) << i;
    }
    EXPECT_FALSE(clients[3]->closedByServer(200)) << "the engine still streams on it";
    // The engine finishes after the thread ended; the manager's destructor closes the socket.
    manager->returnSocket(streaming->getSocket());
    streaming.reset();
    // No thread is left to pick up the returned socket, so it stays with the manager until this
    // destructor runs. The client sees its connection end here and not earlier.
    manager.reset();
    EXPECT_TRUE(clients[3]->closedByServer());
    EXPECT_TRUE(log.contains("Closing 1 socket(s) returned after shutdown."));
    EXPECT_FALSE(log.contains("Expected condition false"));
}

// A socket that comes back resumes its connection, which answers the next request on it.
TEST_F(CLILocalhostManagerTest, ReturnedSocketResumesItsConnection) {
    startManual();
    HttpConnection connection(static_cast<uint16_t>(port));
    pass();
    ASSERT_TRUE(connection.send(getRequest("/api?function=ping", {"Connection: keep-alive"})));
    pass();
    EXPECT_EQ(connection.read().body, R"({"pong":true})");
    QBNetTcpSocket* socket = nullptr;
    {
        QBSynchronizedLock lock(*manager);
        socket = manager->getConnections().begin()->first;
        manager->lendConnectionSocket(socket, new StandInCacheRequest(socket));
    }
    std::list<ICLICacheRequest*> taken;
    manager->takeCacheRequests(taken);
    ASSERT_EQ(taken.size(), 1u);
    // The request arrives while the socket is lent. The connection must not read from it
    // meanwhile, so the bytes wait in the kernel's buffer and the pass below neither answers nor
    // closes.
    ASSERT_TRUE(connection.send(getRequest("/api?function=ping&requestID=2", {"Connection: keep-alive"})));
    pass();
    EXPECT_FALSE(connection.closedByServer(100));
    delete taken.front();
    // The pointer was saved in socket, so deleting the request first does no harm. Returning the
    // socket is what lets its connection go on, and the request sent during the loan is answered
    // without being sent again.
    manager->returnSocket(socket);
    pass();
    pass();
    EXPECT_TRUE(log.contains("Transferred 1 socket(s)."));
    EXPECT_NE(connection.read().body.find(R"("requestID":"2")"), std::string::npos);
}

}  // namespace
