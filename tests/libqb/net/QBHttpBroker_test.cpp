/*
 * Drives QBHttpBroker against loopback peers: a scripted HTTP server, a scripted proxy, a TLS
 * front and nginx. A test prepares the peers' answers, calls send with a URL, a request and a
 * proxy setting, and then either blocks in updateUntilFinished or polls isFinished until the
 * exchange is over. The verdict comes from the broker, the bytes that arrived come from the peers,
 * and captured log lines tell apart paths that end alike. The log filter, the script wait limit
 * and a termination request belong to the process, so tests that set them also put them back.
 */
#include "QBHttpBroker.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "QBAbort.h"
#include "QBHttpBrokerStates.h"
#include "QBHttpRequest.h"
#include "QBLogCapture.h"
#include "QBLogChannelConfig.h"
#include "QBNetSsl.h"
#include "QBNetTestPeers.h"
#include "QBPac.h"
#include "QBProxyConnector.h"
#include "QBTestGzip.h"
#include "QBTestHttpServer.h"
#include "QBTestLoopback.h"
#include "QBTestNginx.h"
#include "QBTestPacEvaluator.h"
#include "QBTestProgram.h"
#include "QBTestTempDir.h"
#include "QBTestProxy.h"
#include "QBTestProxyTlsFront.h"
#include "QBTimeClock.h"
#include "QBTimeTestClock.h"
#include "QBUrlCredentialsManager.h"

namespace {

// A constant at namespace scope, so usePacEvaluator runs before the first test starts. Its value
// is not read, hence the attribute.
[[maybe_unused]] const bool kBrokerTestsEvaluateScripts = qbtest::usePacEvaluator();

using Reply = QBTestHttpServer::Reply;

// Every line of the broker and the connector, for tests that look for Info lines.
class VerboseBrokerLog {
public:
    VerboseBrokerLog() {
        QBLog::channelConfig().setFilterFromString("*,WARN+ ; QB_HTTP_BROKER,* ; QB_PROXY_CONNECTOR,*");
    }
    ~VerboseBrokerLog() { QBLog::channelConfig().setFilterFromString(""); }
    // A copy would reset the filter when it goes away, while the original still counts on it.
    VerboseBrokerLog(const VerboseBrokerLog&) = delete;
    VerboseBrokerLog& operator=(const VerboseBrokerLog&) = delete;
};

QBHttpRequest* makeRequest(const std::string& url,
                           const QBHttpRequest::HttpMethod& method = QBHttpRequest::HttpMethod::GET) {
    // Tests hand the raw pointer to send and neither delete nor touch it afterwards, so a request
    // is good for one send and a second exchange needs a new one. Headers and body must therefore
    // be set before the call.
    auto* request = new QBHttpRequest();
    QBHttpRequest::setCommonAttributes(*request, url, method, QBHttpRequest::HttpVersion::V1_1, "qb-test");
    return request;
}

Reply keepAlive(const std::string& bytes) {
    Reply reply;
    reply.pieces.push_back(bytes);
    // Leaves the connection open after the reply, which the reuse tests need: with the server's
    // end closed there would be nothing to reuse.
    reply.closeAfter = false;
    return reply;
}

std::string redirectTo(int status, const std::string& location, const std::vector<std::string>& more = {}) {
    std::vector<std::string> headers = {"Location: " + location};
    headers.insert(headers.end(), more.begin(), more.end());
    return QBTestHttpServer::response(status, "Moved", "", headers);
}

// The target of a request's first line.
std::string targetOf(const std::string& request) {
    // Takes what stands between the first two blanks: in "GET /a?b=1 HTTP/1.1" the first is at 3
    // and the second at 10, which gives "/a?b=1".
    const size_t start = request.find(' ') + 1;
    return request.substr(start, request.find(' ', start) - start);
}

bool hasHeader(const std::string& request, const std::string& line) {
    // The line ends on both sides force a match of one whole header line, not of a part of one.
    // The search minds case, so callers write names the way the broker sends them: in lower case,
    // with no blank after the colon.
    return request.find("\r\n" + line + "\r\n") != std::string::npos;
}

// Drives the broker the polled way; false when it did not finish within the bound.
bool pollUntilFinished(QBHttpBroker& broker) {
    // isFinished is what moves the exchange on; no other call is made here. 1000 rounds of 5 ms
    // give it at least 5 seconds. True means the exchange is over, not that it succeeded, so
    // callers still look at isComplete or isError.
    for (int i = 0; i < 1000; ++i) {
        if (broker.isFinished()) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

// Hands out one fixed pair when asked, and counts the questions.
class GivePair : public QBUrlCredentialsManager::RequestCallback {
public:
    GivePair(std::string username, std::string password, int* calls)
        : m_username(std::move(username)), m_password(std::move(password)), m_calls(calls) {}
    bool execute(QBUrlCredentialsManager& manager, const std::string& url, const std::string&,
                 const std::string&) override {
        ++*m_calls;
        // Being asked again means the pair did not help, so the answer is no, and the broker has
        // to go on without credentials. A test can also set the counter to 1 beforehand to get a
        // refusal on the first question.
        if (*m_calls > 1) {
            return false;
        }
        manager.set(url, m_username, m_password);
        return true;
    }

private:
    std::string m_username;
    std::string m_password;
    // Points to a counter of the test, which must outlive this callback.
    int* m_calls;
};

// ---- Plain exchanges ----

TEST(QBHttpBroker, GetCompletesWithStatusHeadersAndBody) {
    QBTestHttpServer server;
    server.addReply(QBTestHttpServer::response(200, "OK", "hello", {"X-Cache: HIT"}));
    // No credentials manager is given, and the flag lets the broker follow redirects. In send, the
    // last argument is the proxy setting, empty here for a direct connection.
    QBHttpBroker broker(nullptr, true, "");
    ASSERT_TRUE(broker.send(server.url("/a?b=1"), makeRequest(server.url("/a?b=1")), ""));
    ASSERT_TRUE(broker.updateUntilFinished());
    ASSERT_NE(broker.getResponse(), nullptr);
    EXPECT_EQ(broker.getResponse()->getStatusCode(), 200);
    EXPECT_EQ(broker.getResponse()->getBody(), "hello");
    EXPECT_EQ(broker.getResponse()->getHeader(QBHttpResponse::Header::X_CACHE), "HIT");
    const std::vector<std::string> requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    // rfind with position 0 can only match at the start, so it reads as "starts with".
    EXPECT_EQ(requests[0].rfind("GET /a?b=1 HTTP/1.1\r\n", 0), 0u) << requests[0];
    EXPECT_TRUE(hasHeader(requests[0], "host:" + server.endpoint())) << requests[0];
}

// What the broker makes of each answer, driven both ways (blocking and polled).
TEST(QBHttpBroker, AnswerTable) {
    const std::string big(100000, 'b');
    struct Case {
        const char* name;
        std::vector<std::string> pieces;
        const QBHttpRequest::HttpMethod* method;
        bool complete;
        // The status and the body are compared only in rows that complete.
        int status;
        std::string body;
        const char* log;  // a fragment some line must contain ("" for none)
    };
    // The rows differ in how the end of the body is known. Without a length the closing connection
    // ends it and the exchange completes; with a length of 100 and 5 bytes received the same close
    // is an error. An answer to HEAD and a 304 have no body whatever their headers say, so waiting
    // for the 1000 announced bytes would never end well. Statuses such as 404 complete as well:
    // judging them is left to the caller.
    const Case cases[] = {
        {"head in two pieces",
         {"HTTP/1.1 200 OK\r\nContent-Le", "ngth: 3\r\n\r\nabc"},
         &QBHttpRequest::HttpMethod::GET,
         true,
         200,
         "abc",
         ""},
        {"body larger than one receive step",
         {QBTestHttpServer::response(200, "OK", big)},
         &QBHttpRequest::HttpMethod::GET,
         true,
         200,
         big,
         ""},
        {"close-delimited body",
         {"HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nuntil ", "the end"},
         &QBHttpRequest::HttpMethod::GET,
         true,
         200,
         "until the end",
         "Forcing completion due to unknown body size and closed connection for URL '"},
        {"known length cut short",
         {"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nshort"},
         &QBHttpRequest::HttpMethod::GET,
         false,
         0,
         "",
         "Receiving resulted in Disconnected for URL '"},
        {"closed before any answer", {}, &QBHttpRequest::HttpMethod::GET, false, 0, "", ""},
        {"404 completes",
         {QBTestHttpServer::response(404, "Not Found", "missing")},
         &QBHttpRequest::HttpMethod::GET,
         true,
         404,
         "missing",
         "Unhandled status code 404 from URL 'http://127.0.0.1:"},
        {"304 completes",
         {"HTTP/1.1 304 Not Modified\r\n\r\n"},
         &QBHttpRequest::HttpMethod::GET,
         true,
         304,
         "",
         "Unhandled status code 304 from URL '"},
        {"gzip body is inflated",
         {QBTestHttpServer::response(200, "OK", QBTestGzip("inflated"), {"Content-Encoding: gzip"})},
         &QBHttpRequest::HttpMethod::GET,
         true,
         200,
         "inflated",
         ""},
        {"broken gzip body",
         {QBTestHttpServer::response(200, "OK", "not gzip", {"Content-Encoding: gzip"})},
         &QBHttpRequest::HttpMethod::GET,
         false,
         0,
         "",
         "Error occurred when reading for URL '"},
        {"answer to HEAD has no body",
         {"HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n"},
         &QBHttpRequest::HttpMethod::HEAD,
         true,
         200,
         "",
         ""},
    };
    for (bool polled : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (polled ? " (polled)" : " (blocking)"));
            VerboseBrokerLog verbose;
            QBLogCapture capture;
            QBTestHttpServer server;
            Reply reply;
            reply.pieces = c.pieces;
            // The pause gives the broker time to read one piece before the next arrives, so a
            // header name split between two pieces really has to be joined.
            reply.pauseMs = 20;
            server.addReply(reply);
            QBHttpBroker broker(nullptr, true, "");
            ASSERT_TRUE(broker.send(server.url("/x"), makeRequest(server.url("/x"), *c.method), ""));
            if (polled) {
                // Polling tells only that the exchange is over, so this branch checks just that,
                // and the verdict is compared below for both ways.
                ASSERT_TRUE(pollUntilFinished(broker));
            } else {
                EXPECT_EQ(broker.updateUntilFinished(), c.complete);
            }
            EXPECT_EQ(broker.isComplete(), c.complete);
            EXPECT_EQ(broker.isError(), !c.complete);
            if (c.complete) {
                ASSERT_NE(broker.getResponse(), nullptr);
                EXPECT_EQ(broker.getResponse()->getStatusCode(), c.status);
                EXPECT_EQ(broker.getResponse()->getBody(), c.body);
            } else {
                // A failed exchange has no response at all, so callers must look at the verdict
                // before they use the pointer.
                EXPECT_EQ(broker.getResponse(), nullptr);
            }
            if (*c.log != '\0') {
                EXPECT_TRUE(capture.contains(c.log));
            }
        }
    }
}

TEST(QBHttpBroker, SilentServerEndsWhenTheSocketTimerExpires) {
    VerboseBrokerLog verbose;
    QBLogCapture capture;
    QBTestHttpServer server;
    server.addReply(QBTestHttpServer::silent(5000));
    QBHttpBroker broker(nullptr, true, "");
    // The timeout is in microseconds: 0.2 s, far below the 5 s for which the server stays silent,
    // so the broker's own timer ends the exchange.
    broker.setSocketTimeout(200000);
    ASSERT_TRUE(broker.send(server.url("/slow"), makeRequest(server.url("/slow")), ""));
    EXPECT_FALSE(broker.updateUntilFinished());
    EXPECT_TRUE(broker.isError());
    // The message names the scheme, host and port without the path, which is why the base address
    // is expected here and not the /slow URL.
    EXPECT_TRUE(capture.contains("Timer expired when receiving data from URL '" + server.url("") + "'"));
}

// A polled exchange (as the engine drives its size request) ends in Error 60 s after its last
// byte, and says where it ran out of time; one refused at once or answered has not timed out.
TEST(QBHttpBroker, APolledExchangeSaysWhereItRanOutOfTime) {
    using TimedOut = QBHttpBroker::TimedOut;
    struct Case {
        const char* name;
        // Builds the row's URL and, where the server is to answer or to stay silent, queues that
        // reply first. It is called after the server and the full port exist, because both are new
        // for each row.
        std::function<std::string(QBTestHttpServer&, uint16_t fullPort)> url;
        bool answers;        // finishes before any time passes
        TimedOut timedOut;   // when it ends
        const char* logged;  // "" for nothing in particular
    };
    const std::vector<Case> cases = {
        {"silent server",
         [](QBTestHttpServer& server, uint16_t) {
             server.addReply(QBTestHttpServer::silent(10000));
             return server.url("/silent");
         },
         false, TimedOut::RECEIVING, "Timer expired when receiving data from URL '"},
        {"connection never comes up",
         [](QBTestHttpServer&, uint16_t fullPort) {
             return "http://127.0.0.1:" + std::to_string(fullPort) + "/x";
         },
         false, TimedOut::SENDING, "Timer expired when sending data to URL '"},
        {"connection refused",
         [](QBTestHttpServer&, uint16_t) {
             return "http://127.0.0.1:" + std::to_string(qbtest::closedLoopbackPort()) + "/x";
         },
         true, TimedOut::NO, ""},
        {"answered",
         [](QBTestHttpServer& server, uint16_t) {
             server.addReply(QBTestHttpServer::response(503, "Busy", "later"));
             return server.url("/busy");
         },
         true, TimedOut::NO, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QBLogCapture capture;
        QBTestHttpServer server;
        // A listener whose one place in its queue is taken answers no further connection.
        uint16_t fullPort = 0;
        const int full = qbtest::listenLoopback(fullPort, 0);
        const int filler = qbtest::connectLoopback(fullPort);
        ASSERT_GE(filler, 0);
        // Made before the broker, so the timer of the exchange runs on the test clock, and a
        // minute can pass at once.
        QBTimeTestClock clock(QBGetTimeUsec());
        QBHttpBroker broker(nullptr, true, "");
        const std::string url = c.url(server, fullPort);
        broker.send(url, makeRequest(url), "");
        // Polled on real time until the request is out (or refused, or answered).
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        bool finished = broker.isFinished();
        // Rows that finish by themselves are polled until they do. The silent row is polled until
        // the server holds the request; otherwise the timeout would still fall into sending. The
        // row that never connects skips the loop.
        while (!finished && std::chrono::steady_clock::now() < deadline &&
               (c.answers || (c.timedOut == TimedOut::RECEIVING && server.requests().empty()))) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            finished = broker.isFinished();
        }
        if (!c.answers) {
            EXPECT_FALSE(finished);
            // 59 s lie inside the limit of 60 s, and 59 + 2 = 61 lie past it, so the two polls
            // show that the exchange ends neither early nor late.
            clock.advanceSeconds(59);
            EXPECT_FALSE(broker.isFinished());
            clock.advanceSeconds(2);
            finished = broker.isFinished();
        }
        EXPECT_TRUE(finished);
        EXPECT_EQ(broker.timedOut(), c.timedOut);
        if (*c.logged != '\0') {
            EXPECT_TRUE(broker.isError());
            // Cuts the URL at its last slash, since the log line names the server without the
            // path.
            EXPECT_TRUE(capture.contains(c.logged + url.substr(0, url.rfind('/')) + "'"));
        }
        // A new exchange starts without the old verdict.
        broker.send(url, makeRequest(url), "");
        EXPECT_EQ(broker.timedOut(), TimedOut::NO);
        // Drops the exchange started just above before the listener and the filler are closed.
        broker.reset();
        ::close(filler);
        ::close(full);
    }
}

// The blocking wait gives up within a wait slice of a termination request of the process (and
// leaves the request for the service's main loop), or once its own bound has passed, long before
// the socket timer (60 s) or, for a server that drips bytes, never.
TEST(QBHttpBroker, BlockingWaitEndsOnATerminationRequestOrItsBound) {
    struct Case {
        const char* name;
        Reply reply;
        bool terminate;  // else the wait's own bound ends it
    };
    const Case cases[] = {
        {"silent, terminated", QBTestHttpServer::silent(10000), true},
        {"dripping, terminated", QBTestHttpServer::dripping(500, 1000), true},
        {"silent, bounded", QBTestHttpServer::silent(10000), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QBLogCapture capture;
        QBTestHttpServer server;
        server.addReply(c.reply);
        QBHttpBroker broker(nullptr, true, "");
        ASSERT_TRUE(broker.send(server.url("/wait"), makeRequest(server.url("/wait")), ""));
        // Written by the terminating thread and read by the test, hence atomic.
        std::atomic<int64_t> requestedAtUs{0};
        std::thread terminator;
        if (c.terminate) {
            terminator = std::thread([&] {
                // Gives the main thread time to enter the blocking wait, so that the request
                // arrives in the middle of it.
                std::this_thread::sleep_for(std::chrono::milliseconds(700));
                // The time is taken before the request is made, so the measured delay covers the
                // whole reaction of the wait.
                requestedAtUs = std::chrono::duration_cast<std::chrono::microseconds>(
                                    std::chrono::steady_clock::now().time_since_epoch())
                                    .count();
                // Calls the handler directly, so no real signal is raised in the test process.
                _QBOnSignal(SIGTERM);
            });
        }
        const auto start = std::chrono::steady_clock::now();
        // The argument bounds the wait in microseconds; 0 leaves it without a bound of its own, so
        // in those rows only the termination request can end it early.
        const bool completed = broker.updateUntilFinished(c.terminate ? 0 : 700000);
        const auto end = std::chrono::steady_clock::now();
        if (terminator.joinable()) {
            terminator.join();
        }
        EXPECT_FALSE(completed);
        EXPECT_TRUE(broker.isError());
        // Running into the bound counts as a timeout while receiving, since the request was
        // already out. Being told to stop is no timeout.
        EXPECT_EQ(broker.timedOut(),
                  c.terminate ? QBHttpBroker::TimedOut::NO : QBHttpBroker::TimedOut::RECEIVING);
        // Measured from the request (or the start). The bound is half the silent server's 10 s, so
        // that it tells an ended wait from one that waited the server out, however busy the machine.
        const int64_t from = c.terminate ? requestedAtUs.load()
                                         : std::chrono::duration_cast<std::chrono::microseconds>(
                                               start.time_since_epoch())
                                                   .count() +
                                               700000;
        const int64_t endUs =
            std::chrono::duration_cast<std::chrono::microseconds>(end.time_since_epoch()).count();
        EXPECT_LT(endUs - from, 5000000);
        if (c.terminate) {
            EXPECT_TRUE(capture.contains("Termination requested, abandoning the exchange with URL '" +
                                         server.url("") + "'"));
            // Taking the request also clears it. Left pending, it would end the wait of the next
            // row as well, and the bounded row would report the wrong reason.
            EXPECT_TRUE(QBTakeTerminationRequest());  // still there for the main loop
        } else {
            EXPECT_TRUE(capture.contains("Exchange with URL '" + server.url("") + "' took too long, abandoning it"));
        }
    }
}

// A head that never ends: the exchange ends in Error at 64 KiB, and the process's memory stays
// where it was (a server streaming 256 MiB of head lines would otherwise all be kept).
TEST(QBHttpBroker, EndlessHeadEndsInErrorWithBoundedMemory) {
    QBLogCapture capture;
    QBTestHttpServer server;
    server.addReply(QBTestHttpServer::endlessHead(256 << 20));
    // The peak is read before the broker exists, so the difference covers the exchange with the
    // server's stream.
    rusage before{};
    getrusage(RUSAGE_SELF, &before);
    QBHttpBroker broker(nullptr, true, "");
    ASSERT_TRUE(broker.send(server.url("/"), makeRequest(server.url("/")), ""));
    EXPECT_FALSE(broker.updateUntilFinished());
    rusage after{};
    getrusage(RUSAGE_SELF, &after);
    EXPECT_TRUE(broker.isError());
    EXPECT_TRUE(capture.contains("Response head from URL '" + server.url("") + "' is longer than 65536 bytes"));
    // On Linux ru_maxrss is the peak in KiB, so the limit is 32 MiB: far more than the 64 KiB of
    // head the broker may keep, and far less than the 256 MiB the server is ready to send.
    EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 32 * 1024) << "peak grew by " << after.ru_maxrss - before.ru_maxrss
                                                              << " KiB";
}

TEST(QBHttpBroker, TimerRestartsWhileBytesKeepMoving) {
    QBTestHttpServer server;
    Reply reply;
    // Five pieces leave four gaps of 100 ms, together 400 ms against a timer of 300 ms. A timer
    // that ran from the start of the exchange would end it before the last piece; one restarted by
    // each piece lets it finish.
    reply.pieces = {"HTTP/1.1 200 OK\r\n", "Content-Length: 2\r\n", "\r\n", "o", "k"};
    reply.pauseMs = 100;  // each pause is shorter than the timer, their sum is longer
    server.addReply(reply);
    QBHttpBroker broker(nullptr, true, "");
    broker.setSocketTimeout(300000);
    ASSERT_TRUE(broker.send(server.url("/"), makeRequest(server.url("/")), ""));
    ASSERT_TRUE(broker.updateUntilFinished());
    EXPECT_EQ(broker.getResponse()->getBody(), "ok");
}

TEST(QBHttpBroker, UnusableUrlsEndInError) {
    VerboseBrokerLog verbose;
    {
        QBLogCapture capture;
        QBHttpBroker broker(nullptr, true, "");
        // The address given to send decides, not the one inside the request: the request itself
        // names a valid http URL here and is refused all the same.
        EXPECT_FALSE(broker.send("ftp://127.0.0.1/x", makeRequest("http://127.0.0.1/x"), ""));
        EXPECT_TRUE(broker.isError());
        EXPECT_TRUE(capture.contains("Invalid URL '"));
    }
    {
        // A port that is not a port is refused before anything opens (certainly not this
        // machine's port 80).
        QBLogCapture capture;
        QBHttpBroker broker(nullptr, true, "");
        EXPECT_FALSE(broker.send("http://127.0.0.1:99999/x", makeRequest("http://127.0.0.1/x"), ""));
        EXPECT_TRUE(broker.isError());
        EXPECT_TRUE(capture.contains("Invalid URL 'http://127.0.0.1:99999'"));
    }
    {
        QBLogCapture capture;
        const std::string url = "http://" + qbtest::loopbackEndpoint(qbtest::closedLoopbackPort()) + "/x";
        QBHttpBroker broker(nullptr, true, "");
        // The result is not checked, because a refused connection may be noticed in send or only
        // while waiting. The verdict after the wait is the same in both cases.
        broker.send(url, makeRequest(url), "");
        EXPECT_FALSE(broker.updateUntilFinished());
        EXPECT_TRUE(broker.isError());
    }
}

// URLs as users write them, against nginx: a blank or a non-ASCII name is encoded on the way
// out (nginx refuses a raw blank with 400), and the fragment stays behind.
TEST(QBHttpBroker, UrlsWithBlanksFragmentsAndNonAsciiNamesReachNginx) {
    // Declared before nginx, so it is destroyed after it, and the served files stay in place as
    // long as the server runs.
    QBTestTempDir dir;
    dir.write("www/sm all.txt", "blank");
    dir.write("www/\xc3\xa9t\xc3\xa9.txt", "summer");
    QBTestNginx nginx(dir.path() + "/www");
    ASSERT_TRUE(nginx.started()) << nginx.error();
    struct Case {
        const char* path;
        const char* body;
    };
    // The second row is already encoded. Its "%20" must go out as it is: encoded once more it
    // would become "%2520", and nginx would look for a file with a literal "%20" in its name.
    const Case cases[] = {
        {"/sm all.txt", "blank"},
        {"/sm%20all.txt#part two", "blank"},
        {"/\xc3\xa9t\xc3\xa9.txt?v=1 2", "summer"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        QBHttpBroker broker(nullptr, true, "");
        ASSERT_TRUE(broker.send(nginx.url(c.path), makeRequest(nginx.url(c.path)), ""));
        ASSERT_TRUE(broker.updateUntilFinished());
        EXPECT_EQ(broker.getResponse()->getStatusCode(), 200);
        EXPECT_EQ(broker.getResponse()->getBody(), c.body);
    }
}

TEST(QBHttpBroker, RequestBodiesAreSentWholeAndAgainAfterARedirect) {
    const std::string text = "field=value";
    std::string fileBody(100000, '\0');
    // Letters in a fixed cycle make a gap or a repeated part of the large body show up in the
    // comparison.
    for (size_t i = 0; i < fileBody.size(); ++i) {
        fileBody[i] = static_cast<char>('a' + i % 26);
    }
    for (bool fromFile : {false, true}) {
        SCOPED_TRACE(fromFile ? "file body" : "text body");
        const std::string& body = fromFile ? fileBody : text;
        QBTestHttpServer server;
        // A 307 asks for the same method and body at the new address, so the broker must still be
        // able to send the body after it has gone out once.
        server.addReply(redirectTo(307, "/again"));
        server.addReply(QBTestHttpServer::response(200, "OK", "stored"));
        QBHttpRequest* request = makeRequest(server.url("/put"), QBHttpRequest::HttpMethod::PUT);
        request->setValue("Content-Length", static_cast<int64_t>(body.size()));
        if (fromFile) {
            FILE* file = std::tmpfile();
            ASSERT_NE(file, nullptr);
            std::fwrite(body.data(), 1, body.size(), file);
            // Writing leaves the stream at its end, so it is taken back to the start before the
            // request gets it.
            std::rewind(file);
            request->setBody(file);
        } else {
            request->getBodyText() = body;
        }
        QBHttpBroker broker(nullptr, true, "");
        ASSERT_TRUE(broker.send(server.url("/put"), request, ""));
        ASSERT_TRUE(broker.updateUntilFinished());
        EXPECT_EQ(broker.getResponse()->getBody(), "stored");
        const std::vector<std::string> requests = server.requests();
        ASSERT_EQ(requests.size(), 2u);
        for (const std::string& received : requests) {
            ASSERT_GE(received.size(), body.size());
            // Compares the end of what arrived, because the heads of the two requests need not
            // have the same length. For the file this means that it has to be read from its
            // beginning a second time after the redirect.
            EXPECT_EQ(received.substr(received.size() - body.size()), body);
        }
        EXPECT_EQ(targetOf(requests[1]), "/again");
    }
}

// ---- Redirects ----

TEST(QBHttpBroker, RedirectChainsEndAfterFiveRedirects) {
    struct Case {
        int redirects;
        bool complete;
        const char* log;
    };
    const Case cases[] = {
        {5, true, "', redirect attempt 5/5"},
        {6, false, "Too many redirects (5) for '"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.redirects);
        VerboseBrokerLog verbose;
        QBLogCapture capture;
        QBTestHttpServer server;
        const int redirects = c.redirects;
        server.setHandler([redirects](const std::string& request) {
            // Skips "/r" and reads the step: "/r3" gives 3. With five redirects, steps 0 to 4 send
            // the client on and "/r5" answers. With six, "/r5" redirects too, and the broker must
            // stop there.
            const int step = std::atoi(targetOf(request).c_str() + 2);  // "/r<step>"
            Reply reply;
            reply.pieces.push_back(step < redirects ? redirectTo(302, "/r" + std::to_string(step + 1))
                                                    : QBTestHttpServer::response(200, "OK", "arrived"));
            return reply;
        });
        QBHttpBroker broker(nullptr, true, "");
        ASSERT_TRUE(broker.send(server.url("/r0"), makeRequest(server.url("/r0")), ""));
        EXPECT_EQ(broker.updateUntilFinished(), c.complete);
        EXPECT_EQ(broker.tooManyRedirects(), !c.complete);
        EXPECT_TRUE(capture.contains(c.log));
        EXPECT_TRUE(capture.contains("Redirecting from '" + server.url("/r0") + "' to '" + server.url("/r1") +
                                     "', redirect attempt 1/5"));
        // Both rows come to six requests: the first one and five followed redirects. The sixth
        // redirect is received but not followed, so it adds no request.
        EXPECT_EQ(server.requests().size(), 6u);
        if (c.complete) {
            EXPECT_EQ(broker.getResponse()->getBody(), "arrived");
        }
    }
}

// Refused ports of this machine are never connected to, whether the URL names them or a redirect
// does, by whatever name; the exchange ends in Error and says why. Other ports are reached.
TEST(QBHttpBroker, RefusedPortsAreNeverConnectedTo) {
    QBTestHttpServer refusedServer;
    refusedServer.addReply(QBTestHttpServer::response(200, "OK", "reached", {}));
    const std::string port = std::to_string(refusedServer.port());
    const QBNetRefusedPorts refused(refusedServer.port(), 1);
    const std::vector<std::string> targets = {refusedServer.url("/direct"), "http://localhost:" + port + "/",
                                              "http://127.1:" + port + "/", "http://0.0.0.0:" + port + "/"};
    for (const std::string& target : targets) {
        for (const bool redirected : {false, true}) {
            SCOPED_TRACE(target + (redirected ? " through a redirect" : ""));
            QBTestHttpServer origin;
            origin.addReply(redirectTo(302, target));
            const std::string url = redirected ? origin.url("/moved") : target;
            QBHttpBroker broker(nullptr, true, "");
            broker.setRefusedPorts(refused);
            // The result of send is left open; the wait and refusedPort give the verdict for a
            // direct URL and for one met in a redirect.
            broker.send(url, makeRequest(url), "");
            EXPECT_FALSE(broker.updateUntilFinished());
            EXPECT_TRUE(broker.refusedPort());
            // With a redirect the origin must have been asked once, which shows that the refusal
            // happened on the second hop and that the first was allowed.
            EXPECT_EQ(origin.requests().size(), redirected ? 1u : 0u);
        }
    }
    // Checked once after all eight combinations: not one of them may have reached the server.
    EXPECT_TRUE(refusedServer.requests().empty());

    // Another port of this machine is no refused one.
    QBTestHttpServer other;
    other.addReply(QBTestHttpServer::response(200, "OK", "reached", {}));
    QBHttpBroker broker(nullptr, true, "");
    broker.setRefusedPorts(refused);
    ASSERT_TRUE(broker.send(other.url("/"), makeRequest(other.url("/")), ""));
    EXPECT_TRUE(broker.updateUntilFinished());
    EXPECT_FALSE(broker.refusedPort());
    EXPECT_EQ(broker.getResponse()->getBody(), "reached");
}

TEST(QBHttpBroker, RedirectsThatCannotBeFollowed) {
    struct Case {
        // When false, the broker treats a redirect as the end of the exchange, with an error, even
        // though the location is usable.
        bool follow;
        std::string location;
        const char* log;
    };
    const Case cases[] = {
        {false, "/b", "Got redirect when going to '"},
        {true, "http://", "Invalid location 'http://' provided in redirect for '"},
        {true, "", "Invalid location '' provided in redirect for '"},
        {true, "ftp://127.0.0.1/b", "Invalid location 'ftp://127.0.0.1/b'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.location);
        VerboseBrokerLog verbose;
        QBLogCapture capture;
        QBTestHttpServer server;
        // The empty location stands for an answer without a Location header at all, which the log
        // reports as an empty one.
        server.addReply(c.location.empty() ? QBTestHttpServer::response(302, "Found", "")
                                           : redirectTo(302, c.location));
        QBHttpBroker broker(nullptr, c.follow, "");
        ASSERT_TRUE(broker.send(server.url("/a"), makeRequest(server.url("/a")), ""));
        EXPECT_FALSE(broker.updateUntilFinished());
        EXPECT_TRUE(broker.isError());
        EXPECT_TRUE(capture.contains(c.log));
        // The server saw the first request and nothing after it.
        EXPECT_EQ(server.requests().size(), 1u);
    }
}

// A redirect within the origin keeps the credentials and adds the cookie's name=value; any
// other origin (another port, another host name) gets neither credentials nor cookies.
TEST(QBHttpBroker, RedirectsCarryCookiesAndCredentialsOnlyWithinTheOrigin) {
    QBTestHttpServer first;
    QBTestHttpServer second;
    struct Case {
        const char* name;
        std::string location;
        // The server that receives the second request. It may be the one that sent the redirect,
        // which changes how its requests are counted below.
        QBTestHttpServer* target;
        const char* cookie;  // the "cookie" line of the second request, "" for none
        bool authorization;
    };
    const Case cases[] = {
        {"relative", "/b", &first, "cookie:a=0; s=1", true},
        {"absolute, same origin", first.url("/b"), &first, "cookie:a=0; s=1", true},
        {"protocol-relative, same origin", "//" + first.endpoint() + "/b", &first, "cookie:a=0; s=1", true},
        {"another port", second.url("/b"), &second, "", false},
        {"another host name", "http://localhost:" + std::to_string(first.port()) + "/b", &first, "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Path and HttpOnly tell the client how to treat the cookie, so they must not come back in
        // the next request.
        first.addReply(redirectTo(302, c.location, {"Set-Cookie: s=1; Path=/; HttpOnly"}));
        // When both hops go to the same server, its replies are used in the order they were
        // queued, so the redirect has to be added before the answer.
        c.target->addReply(QBTestHttpServer::response(200, "OK", "there"));
        // The servers live through all rows and keep their requests, so each row compares with the
        // count it started from.
        const size_t before = c.target->requests().size();
        QBHttpRequest* request = makeRequest(first.url("/a"));
        request->setValue(QBHttpRequest::Header::AUTHORIZATION, "Basic dXNlcjpwdw==");
        request->setValue(QBHttpRequest::Header::COOKIE, "a=0");
        QBHttpBroker broker(nullptr, true, "");
        ASSERT_TRUE(broker.send(first.url("/a"), request, ""));
        ASSERT_TRUE(broker.updateUntilFinished());
        EXPECT_EQ(broker.getResponse()->getBody(), "there");
        const std::vector<std::string> requests = c.target->requests();
        // If the redirect leads back to the first server, that server sees both the original and
        // the followed request, so its count must grow by two; another server's must grow by one.
        ASSERT_GT(requests.size(), before + (c.target == &first ? 1 : 0));
        const std::string& followed = requests.back();
        EXPECT_EQ(targetOf(followed), "/b");
        if (*c.cookie != '\0') {
            EXPECT_TRUE(hasHeader(followed, c.cookie)) << followed;
        } else {
            EXPECT_EQ(followed.find("cookie:"), std::string::npos) << followed;
        }
        EXPECT_EQ(followed.find("authorization:") != std::string::npos, c.authorization) << followed;
    }
}

// ---- Connection reuse ----

TEST(QBHttpBroker, SecondRequestToTheSameOriginReusesTheConnection) {
    QBTestHttpServer server;
    server.addReply(keepAlive(QBTestHttpServer::response(200, "OK", "one")));
    server.addReply(QBTestHttpServer::response(200, "OK", "two"));
    QBHttpBroker broker(nullptr, true, "");
    // Nothing has been sent yet, so there is no connection to reuse.
    EXPECT_FALSE(broker.canReuseConnection());
    ASSERT_TRUE(broker.send(server.url("/1"), makeRequest(server.url("/1")), ""));
    ASSERT_TRUE(broker.updateUntilFinished());
    EXPECT_TRUE(broker.canReuseConnection());

    // Starts with the opposite of the expected result, so the check below proves that the call has
    // written it.
    bool created = true;
    // The flag before the last argument allows a new connection if the old one will not do. It is
    // allowed here, yet the open one must be preferred.
    ASSERT_TRUE(broker.sendTryReuse(server.url("/2"), makeRequest(server.url("/2")), "", true, created));
    EXPECT_FALSE(created);
    ASSERT_TRUE(broker.updateUntilFinished());
    EXPECT_EQ(broker.getResponse()->getBody(), "two");
    // Two requests over a single connection are the proof of reuse as the server sees it.
    EXPECT_EQ(server.connectionCount(), 1u);
    EXPECT_EQ(server.requests().size(), 2u);
}

TEST(QBHttpBroker, ConnectionsThatCannotCarryAnotherExchangeAreNotReused) {
    VerboseBrokerLog verbose;
    QBTestHttpServer server;
    QBTestHttpServer other;
    // The answer ends its connection.
    server.addReply(keepAlive(QBTestHttpServer::response(200, "OK", "one", {"Connection: close"})));
    server.addReply(QBTestHttpServer::response(200, "OK", "two"));
    QBHttpBroker broker(nullptr, true, "");
    ASSERT_TRUE(broker.send(server.url("/1"), makeRequest(server.url("/1")), ""));
    ASSERT_TRUE(broker.updateUntilFinished());
    EXPECT_FALSE(broker.canReuseConnection());
    bool created = false;
    ASSERT_TRUE(broker.sendTryReuse(server.url("/2"), makeRequest(server.url("/2")), "", true, created));
    EXPECT_TRUE(created);
    ASSERT_TRUE(broker.updateUntilFinished());
    EXPECT_EQ(server.connectionCount(), 2u);

    // Another origin, or another proxy, never shares the connection.
    other.addReply(QBTestHttpServer::response(200, "OK", "other"));
    ASSERT_TRUE(broker.sendTryReuse(other.url("/"), makeRequest(other.url("/")), "", true, created));
    EXPECT_TRUE(created);
    ASSERT_TRUE(broker.updateUntilFinished());
    EXPECT_EQ(broker.getResponse()->getBody(), "other");

    QBLogCapture capture;
    // The proxy differs from that of the last exchange, so the old connection cannot serve, and
    // the false flag forbids a new one. The broker gives up without connecting, which is why the
    // proxy address need not lead anywhere.
    EXPECT_FALSE(
        broker.sendTryReuse(other.url("/"), makeRequest(other.url("/")), "127.0.0.1:1", false, created));
    EXPECT_FALSE(created);
    EXPECT_TRUE(broker.isError());
    EXPECT_TRUE(capture.contains("failed and not allowed to create new connection, so deleting request"));
}

// ---- Through proxies ----

class QBHttpBrokerProxyTest : public testing::Test {
protected:
    QBHttpBrokerProxyTest() {
        // Done in the constructor body, when all members, the counter among them, have been
        // initialised.
        m_credentials.setRequestCallback(new GivePair("proxyuser", "proxypass", &m_callbackCalls));
    }

    // Runs one GET through the proxy setting to the server; true when it completed.
    bool get(const std::string& proxySpec, const std::string& path = "/p") {
        // Queued on each call, also when the proxy answers by itself; the reply then stays unused.
        // When a proxy is skipped, this body shows that the exchange went directly to the server.
        m_server.addReply(QBTestHttpServer::response(200, "OK", "origin body"));
        // Each call has a broker of its own, so no connection or proxy choice carries over. Stored
        // credentials do, since the manager belongs to the fixture.
        QBHttpBroker broker(&m_credentials, true, "");
        if (!broker.send(m_server.url(path), makeRequest(m_server.url(path)), proxySpec)) {
            return false;
        }
        const bool complete = broker.updateUntilFinished();
        m_body = complete ? broker.getResponse()->getBody() : "";
        return complete;
    }

    VerboseBrokerLog m_verbose;
    QBLogCapture m_capture;
    QBTestHttpServer m_server;
    QBTestProxy m_proxy;
    QBUrlCredentialsManager m_credentials;
    int m_callbackCalls = 0;
    std::string m_body;
};

TEST_F(QBHttpBrokerProxyTest, ConnectTunnelCarriesTheExchange) {
    m_proxy.addAction(QBTestProxy::connectEstablished());
    // With a bare host and port as the setting, the broker asks for a CONNECT tunnel first, even
    // for a plain http URL.
    ASSERT_TRUE(get(m_proxy.endpoint()));
    EXPECT_EQ(m_body, "origin body");
    const std::vector<QBTestProxy::Request> requests = m_proxy.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].bytes.rfind("CONNECT " + m_server.endpoint() + " HTTP/1.1\r\n", 0), 0u);
    // Through the tunnel the request keeps its origin form.
    ASSERT_EQ(m_server.requests().size(), 1u);
    EXPECT_EQ(targetOf(m_server.requests()[0]), "/p");
}

TEST_F(QBHttpBrokerProxyTest, BytesBehindTheConnectAnswerBelongToTheTunnel) {
    // Length headers on a 2xx answer to CONNECT describe nothing: the tunnel starts at once.
    m_proxy.addAction(QBTestProxy::connectEstablished("Content-Length: 5\r\nConnection: close\r\n"));
    ASSERT_TRUE(get(m_proxy.endpoint()));
    EXPECT_EQ(m_body, "origin body");
}

TEST_F(QBHttpBrokerProxyTest, RefusedConnectFallsBackToPlainProxying) {
    m_proxy.addAction(QBTestProxy::httpReply(405, "Method Not Allowed"));
    m_proxy.addAction(QBTestProxy::httpReply(200, "OK", {}, "proxy body"));
    ASSERT_TRUE(get(m_proxy.endpoint(), "/q?x=1"));
    EXPECT_EQ(m_body, "proxy body");
    const std::vector<QBTestProxy::Request> requests = m_proxy.requests();
    ASSERT_EQ(requests.size(), 2u);
    // Without a tunnel the proxy itself has to find the server, so the first line carries the
    // whole URL instead of "/q?x=1".
    EXPECT_EQ(requests[1].bytes.rfind("GET " + m_server.url("/q?x=1") + " HTTP/1.1\r\n", 0), 0u)
        << requests[1].bytes;
    EXPECT_EQ(requests[1].bytes.find("proxy-authorization"), std::string::npos);
    EXPECT_TRUE(m_server.requests().empty());
    EXPECT_TRUE(m_capture.contains("type 'Generic HTTP Tunnel' failed, switching to 'Generic HTTP'"));
}

TEST_F(QBHttpBrokerProxyTest, ConnectAskingForBasicCredentialsIsRetriedWithThem) {
    // The scheme is written in lower case here, so it has to be recognised whatever its case.
    m_proxy.addAction(QBTestProxy::httpReply(407, "Proxy Authentication Required",
                                             {"Proxy-Authenticate: basic realm=\"x\""}, "denied"));
    m_proxy.addAction(QBTestProxy::connectEstablished());
    ASSERT_TRUE(get(m_proxy.endpoint()));
    EXPECT_EQ(m_body, "origin body");
    EXPECT_EQ(m_callbackCalls, 1);
    const std::vector<QBTestProxy::Request> requests = m_proxy.requests();
    ASSERT_EQ(requests.size(), 2u);
    // CONNECT carries this header with capital letters, while ordinary requests send it in lower
    // case, so the two kinds of test have to search for different spellings.
    EXPECT_EQ(requests[0].bytes.find("Proxy-Authorization"), std::string::npos);
    EXPECT_NE(requests[1].bytes.find("Proxy-Authorization: Basic " +
                                     QBEncodeBasicCredentials("proxyuser", "proxypass") + "\r\n"),
              std::string::npos)
        << requests[1].bytes;
}

TEST_F(QBHttpBrokerProxyTest, UnsupportedAuthenticationSkipsTheProxy) {
    m_proxy.addAction(
        QBTestProxy::httpReply(407, "Proxy Authentication Required", {"Proxy-Authenticate: NTLM"}));
    ASSERT_TRUE(get(m_proxy.endpoint()));
    EXPECT_EQ(m_body, "origin body");
    // For a scheme the broker cannot use, no one is asked for a password and the proxy is not
    // tried a second time; the request goes directly to the server instead.
    EXPECT_EQ(m_callbackCalls, 0);
    EXPECT_EQ(m_proxy.requests().size(), 1u);
    EXPECT_EQ(m_server.requests().size(), 1u);
    EXPECT_TRUE(m_capture.contains("Proxy requires unsupported authentication scheme 'NTLM': "));
}

TEST_F(QBHttpBrokerProxyTest, PlainProxyAskingForBasicCredentialsIsRetriedWithThem) {
    // The refused CONNECT first moves the exchange to plain proxying. Only then does the 407 meet
    // the ordinary request, which is sent again with credentials as the third request on the
    // proxy.
    m_proxy.addAction(QBTestProxy::httpReply(405, "Method Not Allowed"));
    m_proxy.addAction(QBTestProxy::httpReply(407, "Proxy Authentication Required",
                                             {"Proxy-Authenticate: Basic realm=\"x\""}));
    m_proxy.addAction(QBTestProxy::httpReply(200, "OK", {}, "proxy body"));
    ASSERT_TRUE(get(m_proxy.endpoint()));
    EXPECT_EQ(m_body, "proxy body");
    EXPECT_EQ(m_callbackCalls, 1);
    const std::vector<QBTestProxy::Request> requests = m_proxy.requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_TRUE(hasHeader(requests[2].bytes,
                          "proxy-authorization:Basic " + QBEncodeBasicCredentials("proxyuser", "proxypass")))
        << requests[2].bytes;
    EXPECT_TRUE(
        m_capture.contains("Retrying new credentials for proxy authentication scheme 'Basic' for URL '"));
    // The request is traced without the credentials it carries.
    EXPECT_TRUE(m_capture.contains("proxy-authorization:(hidden)"));
    EXPECT_FALSE(m_capture.contains(QBEncodeBasicCredentials("proxyuser", "proxypass")));
}

// Only a proxy can ask for proxy credentials: the same answer from the server itself is an
// ordinary status and nobody is asked.
TEST_F(QBHttpBrokerProxyTest, ServerAskingForProxyCredentialsIsAnOrdinaryStatus) {
    m_server.addReply(QBTestHttpServer::response(407, "Proxy Authentication Required", "",
                                                 {"Proxy-Authenticate: Basic realm=\"x\""}));
    QBHttpBroker broker(&m_credentials, true, "");
    ASSERT_TRUE(broker.send(m_server.url("/"), makeRequest(m_server.url("/")), ""));
    ASSERT_TRUE(broker.updateUntilFinished());
    EXPECT_EQ(broker.getResponse()->getStatusCode(), 407);
    EXPECT_EQ(m_callbackCalls, 0);
    EXPECT_TRUE(m_capture.contains("Unhandled status code 407 from URL '"));
}

TEST_F(QBHttpBrokerProxyTest, PlainProxyWithoutNewCredentialsMovesToTheNextAddress) {
    m_proxy.addAction(QBTestProxy::httpReply(405, "Method Not Allowed"));
    m_proxy.addAction(QBTestProxy::httpReply(407, "Proxy Authentication Required",
                                             {"Proxy-Authenticate: Basic realm=\"x\""}));
    m_callbackCalls = 1;  // the callback refuses from now on
    ASSERT_TRUE(get(m_proxy.endpoint()));
    EXPECT_EQ(m_body, "origin body");
    EXPECT_TRUE(m_capture.contains("so trying next connection address for URL '"));
}

// A source of credentials that always has new ones and a proxy that refuses them all: the
// exchange retries a few times, then leaves the proxy for the next address (here direct).
TEST_F(QBHttpBrokerProxyTest, ProxyRefusingEveryCredentialIsLeftAfterAFewRetries) {
    class Always : public QBUrlCredentialsManager::RequestCallback {
    public:
        explicit Always(int* calls) : m_calls(calls) {}
        bool execute(QBUrlCredentialsManager& manager, const std::string& url, const std::string&,
                     const std::string&) override {
            // The number gives a new user name each time, so the broker cannot end the exchange by
            // noticing that it was offered the same pair again.
            ++*m_calls;
            manager.set(url, "user" + std::to_string(*m_calls), "pass");
            return true;
        }

    private:
        int* m_calls;
    };
    m_credentials.setRequestCallback(new Always(&m_callbackCalls));
    m_proxy.addAction(QBTestProxy::httpReply(405, "Method Not Allowed"));
    // More refusals than the broker will collect, so its own retry limit ends the attempts and not
    // the end of the script.
    for (int i = 0; i < 20; ++i) {
        m_proxy.addAction(QBTestProxy::httpReply(407, "Proxy Authentication Required",
                                                 {"Proxy-Authenticate: Basic realm=\"x\""}));
    }
    ASSERT_TRUE(get(m_proxy.endpoint()));
    EXPECT_EQ(m_body, "origin body");
    EXPECT_EQ(m_callbackCalls, QBHttpBroker::MAX_PROXY_AUTH_RETRIES);
    // The refused CONNECT, then the first plain request and one per retry.
    EXPECT_EQ(m_proxy.requests().size(), 2u + QBHttpBroker::MAX_PROXY_AUTH_RETRIES);
    EXPECT_TRUE(m_capture.contains("Proxy refused credentials 3 times for URL '"));
}

TEST_F(QBHttpBrokerProxyTest, SocksTunnelGrantedOrRefused) {
    struct Case {
        bool granted;
        const char* log;
    };
    for (const Case& c :
         {Case{true, "Established connection to: "}, Case{false, "SOCKS negotiation failure: "}}) {
        SCOPED_TRACE(c.granted);
        // Both rows share the fixture's capture, so a line from the first must not satisfy the
        // second.
        m_capture.clear();
        const size_t before = m_proxy.requests().size();
        m_proxy.addAction(QBTestProxy::socksReply(c.granted));
        // The "$" in front of the address selects a SOCKS proxy. Both rows expect the server's
        // body: granted, it arrives through the tunnel; refused, over the direct connection tried
        // next.
        ASSERT_TRUE(get("$" + m_proxy.endpoint()));
        EXPECT_EQ(m_body, "origin body");
        const std::vector<QBTestProxy::Request> requests = m_proxy.requests();
        ASSERT_EQ(requests.size(), before + 1);
        EXPECT_TRUE(requests.back().socks);
        EXPECT_EQ(requests.back().destination, m_server.endpoint());
        EXPECT_TRUE(m_capture.contains(c.log));
    }
}

TEST_F(QBHttpBrokerProxyTest, ProxyThatCannotBeReachedLeavesTheDirectRoute) {
    ASSERT_TRUE(get(qbtest::loopbackEndpoint(qbtest::closedLoopbackPort())));
    EXPECT_EQ(m_body, "origin body");
}

// Blocking while the proxy takes its time to answer CONNECT waits for its answer instead of
// stepping a writable socket over and over.
TEST_F(QBHttpBrokerProxyTest, WaitingForTheProxyDoesNotBusyLoop) {
    QBTestProxy::Action slow = QBTestProxy::connectEstablished();
    slow.pauseMs = 600;
    m_proxy.addAction(slow);
    rusage before{};
    // Counts the calling thread alone, so work done by other threads of the test does not blur the
    // result.
    getrusage(RUSAGE_THREAD, &before);
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(get(m_proxy.endpoint()));
    const auto wall =
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
    rusage after{};
    getrusage(RUSAGE_THREAD, &after);
    // Joins the two parts of a timeval: 2 s and 500 us give 2000500.
    auto micros = [](const timeval& t) { return int64_t{t.tv_sec} * 1000000 + t.tv_usec; };
    const int64_t cpu =
        micros(after.ru_utime) - micros(before.ru_utime) + micros(after.ru_stime) - micros(before.ru_stime);
    // Confirms that the proxy's pause was really waited out; the limit on processor time would
    // mean nothing otherwise.
    ASSERT_GE(wall.count(), 600000);
    // A loop that kept stepping the socket would use processor time for most of the 600 ms. A
    // third of the elapsed time, at least 200 ms, leaves ample room for the real work.
    EXPECT_LT(cpu, wall.count() / 3) << "cpu " << cpu << " us of " << wall.count() << " us";
}

// With a proxy script the exchange waits for the script's answer in "Proxy script", without a
// socket and without holding its polling owner; it then goes through the proxy the script named,
// or directly once the wait limit passed while the script host stayed silent.
TEST_F(QBHttpBrokerProxyTest, AProxyScriptIsWaitedForWithoutHoldingTheOwner) {
    for (const bool silent : {false, true}) {
        SCOPED_TRACE(silent ? "the script host never answers" : "the script names the proxy");
        const std::string script =
            "function FindProxyForURL(url, host) { return 'PROXY " + m_proxy.endpoint() + "'; }";
        QBTestHttpServer scripts;
        scripts.setHandler([&](const std::string&) {
            return silent ? QBTestHttpServer::silent(60000) : keepAlive(QBTestHttpServer::response(200, "OK", script));
        });
        std::atomic<bool> released{false};
        // Holds back the script server's reply until the test has looked at the waiting state.
        // Without this the answer could arrive first and the state checks below would depend on
        // timing. The 20 s keep a failed test from hanging here.
        scripts.setPieceHook([&](size_t, size_t) {
            qbtest::waitUntil([&] { return released.load(); }, std::chrono::seconds(20));
        });
        // The limit is in microseconds, so the silent host is given up after 0.3 s, and polling
        // can finish well within its bound.
        QBNetPacSetWaitLimit(silent ? 300 * 1000 : QBNet::PAC_DEFAULT_WAIT_LIMIT_USEC);
        if (!silent) {
            m_proxy.addAction(QBTestProxy::connectEstablished());
        }
        m_server.addReply(QBTestHttpServer::response(200, "OK", "origin body"));
        // The proxy is shared by both rounds, so the second compares with what the first left.
        const size_t proxied = m_proxy.requests().size();

        QBHttpBroker broker(&m_credentials, true, "");
        ASSERT_TRUE(broker.send(m_server.url("/p"), makeRequest(m_server.url("/p")), scripts.url("/proxy.pac")));
        // The states are compared by address, each being represented by its one INSTANCE.
        EXPECT_EQ(&broker.getState(), &QBHttpBroker::ProxyScriptState::INSTANCE);
        EXPECT_EQ(broker.getSocket(), nullptr);
        EXPECT_FALSE(broker.isFinished());
        EXPECT_TRUE(m_capture.contains("Waiting for the proxy script's answer before connecting for URL '" +
                                       m_server.url("") + "'"));
        // From here on the script can be answered, and the broker is expected to leave the waiting
        // state through polling alone.
        released.store(true);
        ASSERT_TRUE(pollUntilFinished(broker));
        ASSERT_TRUE(broker.isComplete());
        EXPECT_EQ(broker.getResponse()->getBody(), "origin body");
        EXPECT_EQ(m_proxy.requests().size(), proxied + (silent ? 0 : 1));
        QBNetPacSessionClose();
    }
    // The limit holds for the whole process, so later tests get the default back.
    QBNetPacSetWaitLimit(QBNet::PAC_DEFAULT_WAIT_LIMIT_USEC);
}

// A redirect to another origin through a proxy: a new tunnel to the new origin.
TEST_F(QBHttpBrokerProxyTest, RedirectOpensANewTunnelToTheNewOrigin) {
    QBTestHttpServer other;
    other.addReply(QBTestHttpServer::response(200, "OK", "moved body"));
    m_server.addReply(redirectTo(301, other.url("/there")));
    // One answer per tunnel: the first tunnel leads to the old server only, so following the
    // redirect takes a second CONNECT.
    m_proxy.addAction(QBTestProxy::connectEstablished());
    m_proxy.addAction(QBTestProxy::connectEstablished());
    QBHttpBroker broker(&m_credentials, true, "");
    ASSERT_TRUE(broker.send(m_server.url("/here"), makeRequest(m_server.url("/here")), m_proxy.endpoint()));
    ASSERT_TRUE(broker.updateUntilFinished());
    EXPECT_EQ(broker.getResponse()->getBody(), "moved body");
    const std::vector<QBTestProxy::Request> requests = m_proxy.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].destination, other.endpoint());
}

// ---- TLS ----

class QBHttpBrokerTlsTest : public testing::Test {
protected:
    // Fatal assertions need a function that returns void, so this work is done here and not in a
    // constructor.
    void SetUp() override {
        qbtest::makeCredential(m_ca, "QB Test Root", "", nullptr, true, 1);
        qbtest::makeCredential(m_identity, "qb-test-server", "DNS:localhost,IP:127.0.0.1", &m_ca, false, 2);
        qbtest::makeCredential(m_stranger, "qb-test-stranger", "", nullptr, true, 3);
        // This certificate names the same server and address as the good one and differs in its
        // issuer, so a refusal can be put down to the unknown authority and not to a wrong name.
        qbtest::makeCredential(m_strangerIdentity, "qb-test-server", "IP:127.0.0.1", &m_stranger, false, 4);
        // Written without a key: this file serves as the list of trusted roots, whereas the two
        // server files need their key for the handshake.
        ASSERT_TRUE(qbtest::writePem(m_dir.file("ca.pem"), m_ca.cert, nullptr));
        ASSERT_TRUE(qbtest::writePem(m_dir.file("server.pem"), m_identity.cert, m_identity.key));
        ASSERT_TRUE(
            qbtest::writePem(m_dir.file("stranger.pem"), m_strangerIdentity.cert, m_strangerIdentity.key));
        // Only the first authority is trusted, and the variable is set before the SSL setup below
        // and before any broker exists.
        setenv("QZE_OVERRIDE_ROOT_CERTS_FILE", m_dir.file("ca.pem").c_str(), 1);
        QBNetSslInit();
    }
    // Keeps the test authority from being used by tests outside this fixture.
    void TearDown() override { unsetenv("QZE_OVERRIDE_ROOT_CERTS_FILE"); }

    std::string httpsUrl(const QBTestProxyTlsFront& front, const std::string& path) const {
        // The front ends the TLS connection and passes the plain bytes on to m_server, so replies
        // are still queued there.
        return "https://" + front.endpoint() + path;
    }

    qbtest::TempDir m_dir;
    qbtest::Credential m_ca;
    qbtest::Credential m_identity;
    qbtest::Credential m_stranger;
    qbtest::Credential m_strangerIdentity;
    QBTestHttpServer m_server;
};

TEST_F(QBHttpBrokerTlsTest, HttpsExchangesShareOneContext) {
    VerboseBrokerLog verbose;
    QBLogCapture capture;
    QBTestProxyTlsFront front(m_dir.file("server.pem"), m_server.endpoint());
    m_server.addReply(QBTestHttpServer::response(200, "OK", "secret one"));
    m_server.addReply(QBTestHttpServer::response(200, "OK", "secret two"));
    QBHttpBroker broker(nullptr, true, "");
    for (const char* expected : {"secret one", "secret two"}) {
        ASSERT_TRUE(broker.send(httpsUrl(front, "/s"), makeRequest(httpsUrl(front, "/s")), ""));
        ASSERT_TRUE(broker.updateUntilFinished());
        EXPECT_EQ(broker.getResponse()->getBody(), expected);
    }
    // Each exchange made its own TLS connection, yet the line about creating a context appears
    // once: the broker keeps the context between calls to send.
    EXPECT_EQ(front.handshakeCount(), 2u);
    EXPECT_EQ(capture.count("Using HTTPS and no SSL context specified, so creating default context"), 1u);
}

TEST_F(QBHttpBrokerTlsTest, HttpsThroughAConnectTunnel) {
    for (bool polled : {false, true}) {
        SCOPED_TRACE(polled ? "polled" : "blocking");
        QBTestProxyTlsFront front(m_dir.file("server.pem"), m_server.endpoint());
        QBTestProxy proxy;
        proxy.addAction(QBTestProxy::connectEstablished());
        m_server.addReply(QBTestHttpServer::response(200, "OK", "tunnelled secret"));
        QBHttpBroker broker(nullptr, true, "");
        ASSERT_TRUE(broker.send(httpsUrl(front, "/t"), makeRequest(httpsUrl(front, "/t")), proxy.endpoint()));
        // Polling reports only the end of the exchange, so success is checked separately to match
        // what the blocking call returns.
        ASSERT_TRUE(polled ? pollUntilFinished(broker) && broker.isComplete() : broker.updateUntilFinished());
        EXPECT_EQ(broker.getResponse()->getBody(), "tunnelled secret");
        ASSERT_EQ(proxy.requests().size(), 1u);
        // The tunnel is opened to the TLS front, and the handshake then runs inside it, so the
        // proxy sees the destination but not the plain request.
        EXPECT_EQ(proxy.requests()[0].destination, front.endpoint());
        EXPECT_EQ(front.handshakeCount(), 1u);
    }
}

TEST_F(QBHttpBrokerTlsTest, ServerOfAnUnknownAuthorityIsRefused) {
    for (bool viaProxy : {false, true}) {
        SCOPED_TRACE(viaProxy ? "through a tunnel" : "direct");
        QBTestProxyTlsFront front(m_dir.file("stranger.pem"), m_server.endpoint());
        QBTestProxy proxy;
        // Used only in the tunnel round. Granting the CONNECT makes sure that the failure comes
        // from the certificate and not from the proxy.
        proxy.addAction(QBTestProxy::connectEstablished());
        QBHttpBroker broker(nullptr, true, "");
        broker.send(httpsUrl(front, "/"), makeRequest(httpsUrl(front, "/")),
                    viaProxy ? proxy.endpoint() : "");
        EXPECT_FALSE(broker.updateUntilFinished());
        EXPECT_TRUE(broker.isError());
        // The certificate is judged before anything is sent, so not even the request may reach the
        // server.
        EXPECT_TRUE(m_server.requests().empty());
    }
}

}  // namespace
