/*
 * Tests the installer's HTTP download and upload against loopback servers, with and without a
 * proxy or TLS in front. Most tests prepare the fixture's server, call the download() helper,
 * which gathers body, success and last error in one struct, and then check the result and often
 * the requests that arrived. A transfer may take more than one pass, through the user's proxy and
 * then directly, so replies that must hold for each pass come from a handler and not from the
 * queue. The proxy source and the download limit outlive a single call, so they are put back after
 * use.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "OvInternet.h"
#include "OvLastError.h"
#include "QBTestCa.h"
#include "QBTestGzip.h"
#include "QBTestHttpServer.h"
#include "QBTestProxy.h"
#include "QBTestProxyTlsFront.h"
#include "QBTestScopedEnvironment.h"
#include "QBTestTempDir.h"

namespace {

constexpr const char* kAgent = "Quillbrae Installer win test";

// The outcome of one download. The error is copied right after the call, so later calls can't
// change what a test checks.
struct Download {
    bool ok = false;
    std::string body;
    int error = 0;
};

Download download(const std::string& url, const OvProgress* progress = nullptr, int lowest = 0,
                  int highest = 0) {
    Download out;
    // Starts at a value that is neither 0 nor a likely length, so the check on the failure path
    // proves that the download itself set it to 0.
    size_t length = 99;
    _ov_setLastError(0);
    char* body = _ov_httpDownload(url.c_str(), kAgent, &length, progress, lowest, highest);
    out.ok = body != nullptr;
    if (body != nullptr) {
        out.body.assign(body, length);
        // The body carries a NUL just past its length, which is not counted in it. The caller owns
        // the buffer and releases it with free().
        EXPECT_EQ(body[length], '\0');
        std::free(body);
    } else {
        EXPECT_EQ(length, 0u);
    }
    out.error = _ov_getLastErrorTls();
    return out;
}

// Keeps the line end of the last header, so a search for "name:value\r\n" finds that header too,
// and leaves out the body.
std::string headOf(const std::string& request) {
    return request.substr(0, request.find("\r\n\r\n") + 2);
}

// The first pass goes through the proxy a test names; every test ends with direct access again.
class OvInternetTest : public testing::Test {
protected:
    // The proxy source is not part of the fixture; left in place, it would send the next test to a
    // proxy that has already gone.
    void TearDown() override { _ov_setUserProxySource(nullptr); }

    static void useProxy(const std::string& endpoint) {
        // The function is called after useProxy() has returned, so it captures a copy of the
        // endpoint and not the reference.
        _ov_setUserProxySource([endpoint] { return endpoint; });
    }

    QBTestHttpServer server;
};

TEST_F(OvInternetTest, DownloadSendsAgentAndGzipAndDecodesAGzipBody) {
    const std::string text(100000, 'z');
    // The coding's name is in capitals on purpose: it has to be recognised whatever its case. The
    // 100000 letters must come back decoded, with the length of the decoded text.
    server.addReply(QBTestHttpServer::response(200, "OK", QBTestGzip(text), {"Content-Encoding: GZIP"}));
    const Download got = download(server.url("/conf/client_ini.html?guid=1"));
    ASSERT_TRUE(got.ok);
    EXPECT_EQ(got.body, text);
    // One request shows that a first pass that succeeds is not followed by another.
    ASSERT_EQ(server.requests().size(), 1u);
    const std::string head = headOf(server.requests()[0]);
    EXPECT_EQ(head.rfind("GET /conf/client_ini.html?guid=1 HTTP/1.0\r\n", 0), 0u) << head;
    EXPECT_NE(head.find(std::string("user-agent:") + kAgent + "\r\n"), std::string::npos) << head;
    EXPECT_NE(head.find("accept-encoding:gzip\r\n"), std::string::npos) << head;
}

TEST_F(OvInternetTest, FailedDownloadsGiveNull) {
    const struct {
        const char* name;
        std::string reply;
    } cases[] = {
        // A known length cut short must not pass for the whole file.
        {"cut short",
         QBTestHttpServer::rawResponse("HTTP/1.1 200 OK", {"Content-Length: 5000"}, std::string(1000, 'a'))},
        {"not found", QBTestHttpServer::response(404, "Not Found", "missing")},
        {"corrupt gzip", QBTestHttpServer::response(200, "OK", "\x1f\x8b garbage that is not deflate",
                                                    {"Content-Encoding: gzip"})},
        {"empty", QBTestHttpServer::response(200, "OK", "")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string reply = c.reply;  // every pass gets the same answer
        server.setHandler([reply](const std::string&) { return QBTestHttpServer::Reply{{reply}}; });
        const Download got = download(server.url("/file"));
        EXPECT_FALSE(got.ok);
        EXPECT_EQ(got.error, kOvErrorNetwork);
    }
    // A scheme that is not supported is reported as an invalid argument, unlike the cases above,
    // where a server was asked and its answer was of no use.
    const Download ftp = download("ftp://127.0.0.1/file");
    EXPECT_FALSE(ftp.ok);
    EXPECT_EQ(ftp.error, kOvErrorInvalidArgument);
}

// An answer larger than the download limit, as sent or once decoded, fails the download; one at
// the limit arrives whole.
TEST_F(OvInternetTest, ABodyBeyondTheLimitFailsTheDownload) {
    // The limit is 65536 bytes. One case declares 65537, one sends 262144 with no length to warn
    // of it, and one is small on the wire but decodes to 262144, so checking Content-Length alone
    // would not catch them all.
    constexpr size_t kLimit = 64 * 1024;
    _ov_setDownloadLimitBytes(kLimit);
    const struct {
        const char* name;
        std::string reply;
        bool ok;
    } cases[] = {
        {"at the limit", QBTestHttpServer::response(200, "OK", std::string(kLimit, 'a')), true},
        {"declared one byte longer", QBTestHttpServer::response(200, "OK", std::string(kLimit + 1, 'a')), false},
        {"no length, read to the end", QBTestHttpServer::rawResponse("HTTP/1.0 200 OK", {}, std::string(4 * kLimit, 'b')),
         false},
        {"small gzip that decodes past it",
         QBTestHttpServer::response(200, "OK", QBTestGzip(std::string(4 * kLimit, 'c')), {"Content-Encoding: gzip"}),
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string reply = c.reply;
        server.setHandler([reply](const std::string&) { return QBTestHttpServer::Reply{{reply}}; });
        const Download got = download(server.url("/file"));
        // The loop uses EXPECT and not ASSERT, so a failing case doesn't leave the test before the
        // limit is put back below.
        EXPECT_EQ(got.ok, c.ok);
        if (c.ok) {
            EXPECT_EQ(got.body.size(), kLimit);
        } else {
            EXPECT_EQ(got.error, kOvErrorNetwork);
        }
    }
    // Setting 0 brings back the default limit; the small one would otherwise apply to later tests
    // in this process.
    _ov_setDownloadLimitBytes(0);
    EXPECT_EQ(_ov_downloadLimitBytes(), kOvDownloadLimitBytes);
}

TEST_F(OvInternetTest, ProxyDemandingCredentialsFallsBackToDirectAccess) {
    QBTestProxy proxy;
    proxy.setHandler([](const QBTestProxy::Request&) {
        return QBTestProxy::httpReply(407, "Proxy Authentication Required",
                                      {"Proxy-Authenticate: Basic realm=\"p\""});
    });
    useProxy(proxy.endpoint());
    server.serveBytes("/file", "direct body");
    const Download got = download(server.url("/file"));
    ASSERT_TRUE(got.ok);
    EXPECT_EQ(got.body, "direct body");
    // Shows that the proxy was really tried first; without this check a download that ignored the
    // proxy would pass as well.
    EXPECT_GE(proxy.requests().size(), 1u);

    // The log upload takes the same way.
    server.setHandler([](const std::string&) {
        return QBTestHttpServer::Reply{{QBTestHttpServer::response(200, "OK", "")}};
    });
    const size_t before = server.requests().size();
    const size_t proxied = proxy.requests().size();
    EXPECT_EQ(_ov_httpPut(server.url("/logs/").c_str(), "/logs/m.log", "log text", 8), 200);
    // Just one request reaches the server, the direct one, because the proxy answered 407 itself
    // and passed nothing on.
    ASSERT_EQ(server.requests().size(), before + 1);
    EXPECT_EQ(server.requests().back().rfind("PUT /logs/m.log HTTP/1.1\r\n", 0), 0u);
    EXPECT_GT(proxy.requests().size(), proxied);
}

TEST_F(OvInternetTest, ProgressIsReportedPerBlockWithinTheSpanWhenTheLengthIsKnown) {
    // Three blocks of 32768 bytes make the 98304 that the header declares. The pauses between the
    // pieces let the blocks arrive one by one, so that progress is seen at several points and not
    // once at the end.
    const std::string body(3 * 32768, 'b');
    QBTestHttpServer::Reply reply;
    reply.pieces = {QBTestHttpServer::rawResponse("HTTP/1.1 200 OK", {"Content-Length: 98304"}, ""),
                    body.substr(0, 32768), body.substr(32768, 32768), body.substr(65536)};
    reply.pauseMs = 50;
    server.addReply(reply);
    std::vector<int> values;
    const OvProgress progress = [&values](int percentage) { values.push_back(percentage); };
    const Download got = download(server.url("/big"), &progress, 25, 70);
    ASSERT_TRUE(got.ok);
    EXPECT_EQ(got.body, body);
    // Three blocks over the span from 25 to 70 are 15 points each, which would give 40, 55 and 70.
    // A read may return less than a block, so the test asks for at least three rising values
    // within the span and not for exact ones.
    ASSERT_GE(values.size(), 3u);
    for (size_t i = 0; i < values.size(); ++i) {
        EXPECT_GE(values[i], 25);
        EXPECT_LE(values[i], 70);
        if (i > 0) {
            EXPECT_GT(values[i], values[i - 1]);
        }
    }
    EXPECT_EQ(values.back(), 70);
    EXPECT_LT(values.front(), 70);

    // Without a length nothing is reported.
    values.clear();
    QBTestHttpServer::Reply open;
    open.pieces = {QBTestHttpServer::rawResponse("HTTP/1.1 200 OK", {"Connection: close"}, body)};
    server.addReply(open);
    ASSERT_TRUE(download(server.url("/open"), &progress, 25, 70).ok);
    EXPECT_TRUE(values.empty());
}

TEST_F(OvInternetTest, HttpsTrustsTheConfiguredRootsOnly) {
    QBTestTempDir trusted;
    QBTestTempDir other;
    qbtest::TestCaFiles trustedCa;
    qbtest::TestCaFiles otherCa;
    ASSERT_TRUE(qbtest::writeTestCa(trusted.path(), trustedCa));
    ASSERT_TRUE(qbtest::writeTestCa(other.path(), otherCa));
    // The override names the first authority's certificate alone. Both fronts below lead to the
    // same server, so the authority behind their certificates is what decides the outcome.
    ScopedEnvironment roots("QZE_OVERRIDE_ROOT_CERTS_FILE", trustedCa.caPem);
    server.serveBytes("/client.ini", "ClientDLLURL=x\r\n");
    {
        QBTestProxyTlsFront front(trustedCa.serverPem, server.endpoint());
        const Download got = download("https://127.0.0.1:" + std::to_string(front.port()) + "/client.ini");
        ASSERT_TRUE(got.ok);
        EXPECT_EQ(got.body, "ClientDLLURL=x\r\n");
    }
    {
        QBTestProxyTlsFront front(otherCa.serverPem, server.endpoint());
        const size_t before = server.requests().size();
        EXPECT_FALSE(download("https://127.0.0.1:" + std::to_string(front.port()) + "/client.ini").ok);
        // The connection must fail during the TLS handshake, before a request is sent: the server
        // behind the front sees nothing, on any pass.
        EXPECT_EQ(server.requests().size(), before);
    }
}

}  // namespace
