// The HTTP source against loopback origins (the shared HTTP test server, its TLS front and the
// scripted proxy): the request text over a table of record settings, the judging of responses,
// Content-Range parsing, redirects across schemes and through a plain HTTP proxy, the activity
// timer on a test clock, and the reuse of pooled connections.
#include <gtest/gtest.h>
#include <pwd.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <limits>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "../../../libqb/QBTestTempDir.h"
#include "../CLIDownloadTestSupport.h"
#include "../CLISourceTestSupport.h"
#include "CLIAccountBounds.h"
#include "CLIAccountKey.h"
#include "CLIAccountLoad.h"
#include "CLIActAsOwner.h"
#include "CLICaller.h"
#include "CLIConfig.h"
#include "CLIError.h"
#include "CLIHTTPSource.h"
#include "CLIPersistentConnectionPool.h"
#include "QBLogCapture.h"
#include "QBNetEventSet.h"
#include "QBNetSsl.h"
#include "QBPac.h"
#include "QBTestCa.h"
#include "QBTestHttpServer.h"
#include "QBTestLoopback.h"
#include "QBTestNginx.h"
#include "QBTestPacEvaluator.h"
#include "QBTestProgram.h"
#include "QBTestProxy.h"
#include "QBTestProxyTlsFront.h"
#include "QBTimeClock.h"
#include "QBTimeTestClock.h"
#include "QBUrlCredentialsManager.h"

namespace {

// The value is never read; the call matters for its effect. As a namespace-scope constant it is
// initialised before main runs, so the evaluator is chosen before the first test asks for a proxy
// script.
[[maybe_unused]] const bool kHttpSourceTestsEvaluateScripts = qbtest::usePacEvaluator();

using Result = CLIDownloadManager::HttpUpdateResult;
using HTTPSource = CLIDownloadManager::HTTPSource;
using UR = CLIErrorUnexpectedResponse::SubError;

// Each byte depends on its absolute offset, so a piece made with from equals the same stretch of
// the whole: patternBytes(10, 10) is bytes 10 to 19 of patternBytes(20). The period of 23 does not
// divide the round offsets used here, so a block written at the wrong place shows. Byte 1000, for
// example, is 'a' + 1000 % 23 = 'a' + 11 = 'l', not 'a'.
std::string patternBytes(size_t n, size_t from = 0) {
    std::string bytes(n, '\0');
    for (size_t i = 0; i < n; ++i) {
        bytes[i] = static_cast<char>('a' + (from + i) % 23);
    }
    return bytes;
}

// One client, one File and the source's driving: passes over the File's event set as the engine
// runs them.
struct Rig {
    // Both values turn up literally in the request heads that the tests compare, so changing them
    // here means changing the expected User-Agent and X-Marrowgate-ClientGUID lines as well.
    Rig() {
        client.globalData.setString(CLIGlobalData::USER_AGENT, "Agent/1.0");
        client.globalData.setString(CLIGlobalData::GUID, "0123456789abcdef0123456789abcdef");
    }

    // Builds the record from JSON text put together by hand. The url goes in unescaped, and extra
    // must begin with a comma because it lands between the size and the closing brace.
    std::shared_ptr<CLIFileAttributes> record(const std::string& url, int64_t size,
                                              const std::string& extra = "") {
        // With size 100 and extra ,"targetSpeed":100 the text ends in
        // "size":100,"targetSpeed":100}. An empty extra leaves the two members every record here
        // has.
        return client.makeRecord(R"({"originurl":")" + url + R"(","size":)" + std::to_string(size) + extra +
                                 "}");
    }
    // The source gets bare pointers to this Rig's globalData, File and configuration, so the Rig
    // has to outlive it. Tests that need the source's end to take effect, such as the recording of
    // its transfer or the return of its connection, reset the pointer themselves.
    std::unique_ptr<HTTPSource> source(std::shared_ptr<CLIFileAttributes> rec, bool integrity = false) {
        return std::make_unique<HTTPSource>(&client.globalData, &file, &client.configuration, integrity,
                                            std::move(rec));
    }
    // Runs passes until the source asks to end (true), done() holds or timeoutMs pass (false).
    bool drive(HTTPSource& source, const std::function<bool()>& done = {}, int timeoutMs = 5000) {
        // The deadline runs on steady_clock, which the timer tests' clock does not move. Advancing
        // the test clock by 20 seconds therefore uses up none of the real time allowed here.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (std::chrono::steady_clock::now() < deadline) {
            // Asked before the wait, so a condition that already holds costs no further pass. The
            // result is false both here and when time runs out, which is why callers check the
            // File or the server afterwards instead of relying on false.
            if (done && done()) {
                return false;
            }
            std::list<QBNetEvent> events;
            // The list of events is not looked at: a pass follows whatever the wait returned, and
            // the source finds out for itself what has changed.
            QBNetEventSetWait(file.engine.eventSet, 5000, events);
            if (source.update(true, true)) {
                return true;
            }
        }
        return false;
    }

    CLIDownloadTestClient client;
    CLIFakeSourceFile file;
};

// A test CA that the process trusts while this lives, and a server identity it signed.
struct TestTrust {
    // A constructor cannot carry a fatal assertion, so the outcome is left in ready and each test
    // asserts it before going on. The CA files are written first because their path goes into the
    // environment variable, which is in place before QBNetSslInit is called. The final 1 makes
    // setenv replace a value that is already there.
    TestTrust() {
        ready = qbtest::writeTestCa(dir.path(), ca);
        setenv("QZE_OVERRIDE_ROOT_CERTS_FILE", ca.caPem.c_str(), 1);
        QBNetSslInit();
    }
    // The environment belongs to the whole process, so the variable is removed for the tests that
    // follow. It is unset, not put back to what it was before.
    ~TestTrust() { unsetenv("QZE_OVERRIDE_ROOT_CERTS_FILE"); }
    QBTestTempDir dir;
    qbtest::TestCaFiles ca;
    bool ready = false;
};

// Holds one Rig and one server, built anew for each test. Tests that loop over a table mostly
// declare a local Rig that hides this one, so that no data, ranges or recorded failures pass from
// one case to the next.
class CLIHttpSourceTest : public testing::Test {
protected:
    Rig rig;
    QBTestHttpServer server;
};

// ---- Request text ----

TEST_F(CLIHttpSourceTest, RequestTextFollowsTheRecordSettings) {
    // One row gives the record and configuration and the exact head they must produce. The order
    // of lines counts, since the whole head is compared as one string.
    struct Case {
        const char* name;
        std::string path;   // of the origin URL
        std::string extra;  // record members
        bool integrity;
        // An offset and a length, not an offset and an end: {1000, 1000} is asked for as
        // bytes=1000-1999 and {0, 1} as bytes=0-0. No Range line is expected when the range covers
        // the whole file, as {0, 4000} does for 4000 bytes, nor for {0, -1}, whose length is open.
        CLIScheduler::ByteRange range;
        // Runs before the source is created, so the configuration and the engine are already as
        // the case wants them when the source first sees them. Empty where the defaults will do.
        std::function<void(Rig&)> setup;
        std::string target;              // of the request line
        std::vector<std::string> lines;  // between Host and the blank line
    };
    const std::string guid = "X-Marrowgate-ClientGUID: 0123456789abcdef0123456789abcdef";
    // The client GUID line is expected while the record lacks its settings or support key, and for
    // an integrity request. The two rows with gotSettings and supportResourceKey that make
    // ordinary requests expect a head without it. In the rows with line breaks the header or query
    // addition is dropped as a whole, and the rest of the request still goes out.
    const std::vector<Case> cases = {
        {"old mechanism",
         "/f",
         "",
         false,
         {0, 1000},
         {},
         "/f",
         {"User-Agent: Agent/1.0", "Connection: Keep-Alive", "Accept-Encoding: identity",
          "Range: bytes=0-999", guid}},
        {"whole file",
         "/f",
         "",
         false,
         {0, 4000},
         {},
         "/f",
         {"User-Agent: Agent/1.0", "Connection: Keep-Alive", "Accept-Encoding: identity", guid}},
        {"new mechanism",
         "/f",
         R"(,"newDownloadMechanism":true)",
         false,
         {1000, 1000},
         {},
         "/f",
         {"User-Agent: Agent/1.0", "Connection: Keep-Alive", "Accept-Encoding: identity",
          "X-Ovrane-Get-Integrity-Data: other", "X-Marrowgate-Get-Settings: true",
          "X-Marrowgate-Get-SupportInfo: true", "Range: bytes=1000-1999", guid}},
        {"integrity request",
         "/f",
         R"(,"newDownloadMechanism":true,"gotSettings":true,"supportResourceKey":"k","integritySignature":"s")",
         true,
         {0, 1},
         {},
         "/f",
         {"User-Agent: Agent/1.0", "Connection: Keep-Alive", "Accept-Encoding: identity",
          "X-Ovrane-Get-Integrity-Data: integrity", "Range: bytes=0-0", guid}},
        {"signed file, ordinary request",
         "/f",
         R"(,"newDownloadMechanism":true,"gotSettings":true,"supportResourceKey":"k","integritySignature":"s")",
         false,
         {0, 1000},
         {},
         "/f",
         {"User-Agent: Agent/1.0", "Connection: Keep-Alive", "Accept-Encoding: identity",
          "X-Ovrane-Get-Integrity-Data: other", "Range: bytes=0-999"}},
        {"simple mode without pooling",
         "/f",
         R"(,"newDownloadMechanism":true,"simpleDownloadMechanism":true,"gotSettings":true,"supportResourceKey":"k")",
         false,
         {0, -1},
         [](Rig& rig) { rig.client.configuration.setBool(CLIConfig::DisableHttpPconnPool.toString(), true); },
         "/f",
         {"User-Agent: Agent/1.0", "Connection: close", "Accept-Encoding: identity"}},
        {"query authentication",
         "/f",
         R"(,"queryAuth":"sig=1")",
         false,
         {0, 4000},
         {},
         "/f?sig=1",
         {"User-Agent: Agent/1.0", "Connection: Keep-Alive", "Accept-Encoding: identity", guid}},
        {"query authentication after a query",
         "/f?a=b",
         R"(,"queryAuth":"sig=1 2")",
         false,
         {0, 4000},
         {},
         "/f?a=b&sig=1%202",
         {"User-Agent: Agent/1.0", "Connection: Keep-Alive", "Accept-Encoding: identity", guid}},
        {"query authentication with a line break",
         "/f",
         R"(,"queryAuth":"sig=1\r\nX-Evil: 1")",
         false,
         {0, 4000},
         {},
         "/f",
         {"User-Agent: Agent/1.0", "Connection: Keep-Alive", "Accept-Encoding: identity", guid}},
        {"no cache, tracking, cookies, credentials, referer",
         "/f",
         R"(,"lastModified":"Sun, 06 Nov 1994 08:49:37 GMT","cookieString":"a=1; b=2","basicAuth":"dTpw","referer":"http://page/")",
         false,
         {0, 1000},
         [](Rig& rig) {
             rig.client.configuration.setBool(CLIConfig::NoHttpCache.toString(), true);
             rig.file.engine.trackingHeaders = {{"Pragma", "ovrane-x-cache-on"},
                                                {"X-Ovrane-Request-ID", "0000002a"}};
         },
         "/f",
         {"User-Agent: Agent/1.0", "Connection: Keep-Alive", "Accept-Encoding: identity",
          "Pragma: ovrane-x-cache-on", "X-Ovrane-Request-ID: 0000002a", "Range: bytes=0-999",
          "Cache-Control: no-cache", "Pragma: no-cache", guid,
          "If-Unmodified-Since:Sun, 06 Nov 1994 08:49:37 GMT", "Cookie: a=1; b=2",
          "Authorization: Basic dTpw", "Referer: http://page/"}},
        {"values with line breaks left out",
         "/f",
         R"(,"lastModified":"x\r\nX-Evil: 1","cookieString":"a=1\r\nX-Evil: 1","basicAuth":"dTpw\n","referer":"http://page/\u0000")",
         false,
         {0, 1000},
         {},
         "/f",
         {"User-Agent: Agent/1.0", "Connection: Keep-Alive", "Accept-Encoding: identity",
          "Range: bytes=0-999", guid}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new Rig and origin for each case make connectionHeads()[0][0] the head of this case's
        // first request. Reusing the origin would leave the first case's head at that place.
        Rig rig;
        QBTestHttpServer origin;
        origin.serveBytes("/f", patternBytes(4000));
        if (c.setup) {
            c.setup(rig);
        }
        rig.file.ranges.push_back(c.range);
        // Opened before the source exists, so that messages about refused values are caught
        // whether they come while the source is built or during a pass.
        QBLogCapture capture;
        auto source = rig.source(rig.record(origin.url(c.path), 4000, c.extra), c.integrity);
        // The heads are grouped by connection and then by request. Driving stops as soon as the
        // first head is there, without waiting for the body, since only the request text is
        // judged.
        rig.drive(*source,
                  [&] { return !origin.connectionHeads().empty() && !origin.connectionHeads()[0].empty(); });
        // Fatal, because the comparison below indexes the list and a drive that ran out of time
        // may have left it empty.
        ASSERT_FALSE(origin.connectionHeads().empty());
        // The request goes out as HTTP/1.0, with Host always directly after the request line. The
        // case's lines follow in order, each with its own CRLF, and one more CRLF closes the head.
        std::string expected = "GET " + c.target + " HTTP/1.0\r\nHost: " + origin.endpoint() + "\r\n";
        for (const std::string& line : c.lines) {
            expected += line + "\r\n";
        }
        expected += "\r\n";
        // Comparing the full text catches a header that is extra, missing or moved. A search for
        // single lines would miss all but the missing one.
        EXPECT_EQ(origin.connectionHeads()[0][0], expected);
        // The rejected text must not reach the log either. This has force in the rows whose record
        // holds X-Evil and holds trivially in the others.
        EXPECT_FALSE(capture.contains("X-Evil"));
    }
}

TEST_F(CLIHttpSourceTest, RefusedValuesAreNamedNeverShown) {
    server.serveBytes("/f", patternBytes(100));
    rig.file.ranges.push_back({0, 100});
    QBLogCapture capture;
    // In the raw string the \r\n is still a backslash and a letter; it turns into a real line
    // break when the record's JSON is parsed. The request is nevertheless expected to arrive,
    // because a bad cookie costs the header and not the download.
    auto source = rig.source(rig.record(server.url("/f"), 100, R"(,"cookieString":"a=1\r\nX-Evil: 1")"));
    rig.drive(*source, [&] { return !server.requests().empty(); });
    EXPECT_TRUE(capture.contains("Refusing value of header 'Cookie'"));
    EXPECT_FALSE(capture.contains("X-Evil"));
}

// ---- Responses ----

TEST_F(CLIHttpSourceTest, ResponsesGiveResultsErrorsAndBlocks) {
    // How HTTP_BLOCKED_UNTIL is checked, in seconds since the epoch: it stays 0, it equals a given
    // time, or it lies a given number of seconds after the moment of the answer. The dated row
    // expects 784111777, which is 08:49:37 GMT on 6 November 1994, so a date in the past is stored
    // as it stands.
    enum Block { NO_BLOCK, AT, FROM_NOW };
    struct Case {
        const char* name;
        std::string reply;
        int64_t size;
        CLIScheduler::ByteRange range;
        std::string extra;     // record members
        // A pointer because results are compared by identity with the named Result objects, which
        // leaves null free to mean that nothing but Ok was reported.
        const Result* result;  // the first result other than Ok; null: only Ok
        // Independent of result: the row with the negative total goes on successfully, with a null
        // result, and still leaves INVALID_CONTENT_RANGE_VALUE in the record.
        int64_t subError;      // -1: no error recorded
        // Can be less than the body. A 200 with 10000 bytes in answer to the range {0, 1000}
        // writes 1000, as the rest was not asked for.
        size_t written;        // bytes in the File
        Block block = NO_BLOCK;
        int64_t blockValue = 0;
        std::string logged = "";
    };
    const auto raw = QBTestHttpServer::rawResponse;
    // A 206 carrying its body; an answer without one.
    const auto partial = [&](const std::string& contentRange, const std::string& body) {
        // Content-Length is taken from the body, so the rows for a wrong start, end or total
        // differ from a good answer in Content-Range alone.
        return raw("HTTP/1.1 206 Partial Content",
                   {"Content-Length: " + std::to_string(body.size()), "Content-Range: " + contentRange},
                   body);
    };
    const auto whole = [&](const std::string& statusLine, size_t n) {
        return raw(statusLine, {"Content-Length: " + std::to_string(n)}, patternBytes(n));
    };
    // Takes the headers by value so that Content-Length: 0 can be appended without touching the
    // caller's list. With that line the answer is complete at its blank line.
    const auto bare = [&](const std::string& statusLine, std::vector<std::string> headers = {}) {
        headers.push_back("Content-Length: 0");
        return raw(statusLine, headers, "");
    };
    const std::string simple = R"(,"simpleDownloadMechanism":true)";
    // For a Retry-After of 9223372036854775807, adding the current time would pass the top of
    // int64_t. The expected time is therefore the largest value itself and not a sum that has
    // wrapped to a negative number.
    const int64_t never = std::numeric_limits<int64_t>::max();
    // clang-format off
    const std::vector<Case> cases = {
        {"206", partial("bytes 0-99/1000", patternBytes(100)), 1000, {0, 100}, "", nullptr, -1, 100},
        {"200 for the whole file", whole("HTTP/1.1 200 OK", 100), 100, {0, 100}, "", nullptr, -1, 100},
        {"200 without a reason phrase", whole("HTTP/1.1 200", 100), 100, {0, 100}, "", nullptr, -1, 100},
        {"200 to an initial range", whole("HTTP/1.1 200 OK", 10000), 10000, {0, 1000}, "",
         &Result::SUCCESS_CLOSE, -1, 1000, NO_BLOCK, 0, "Treated 200 Ok like a 206"},
        {"200 to a later range", whole("HTTP/1.1 200 OK", 10000), 10000, {1000, 1000}, "",
         &Result::INVALID_RESPONSE, UR::MISSING_RANGE_HEADER.getId(), 0},
        {"200 to a later range in simple mode", whole("HTTP/1.1 200 OK", 10000), 10000, {1000, -1}, simple,
         &Result::INVALID_RESPONSE, UR::MISSING_RANGE_HEADER.getId(), 0},
        {"206 without Content-Length", raw("HTTP/1.1 206 Partial Content", {"Content-Range: bytes 0-99/1000"}, ""),
         1000, {0, 100}, "", &Result::INVALID_RESPONSE, UR::MISSING_CONTENT_LENGTH.getId(), 0},
        {"206 of the wrong total", partial("bytes 0-99/999", patternBytes(100)), 1000, {0, 100}, "",
         &Result::INVALID_RESPONSE, UR::UNEXPECTED_FILE_SIZE.getId(), 0},
        {"206 of the wrong start", partial("bytes 1-100/1000", patternBytes(100)), 1000, {0, 100}, "",
         &Result::INVALID_RESPONSE, UR::INVALID_CONTENT_RANGE.getId(), 0},
        {"206 of the wrong end", partial("bytes 0-98/1000", patternBytes(100)), 1000, {0, 100}, "",
         &Result::INVALID_RESPONSE, UR::INVALID_CONTENT_RANGE.getId(), 0},
        {"206 with a total sent as a signed 32-bit number", partial("bytes 0-0/-1294967296", "a"), 3000000000,
         {0, 1}, "", nullptr, UR::INVALID_CONTENT_RANGE_VALUE.getId(), 1, NO_BLOCK, 0,
         "Workaround for negative size in byte ranges applied"},
        {"304", bare("HTTP/1.1 304 Not Modified"), 1000, {0, 100}, "",
         &Result::REDIRECT_ERROR, UR::MISSING_LOCATION_HEADER.getId(), 0},
        {"412", bare("HTTP/1.1 412 Precondition Failed"), 1000, {0, 100}, "", &Result::CONTENT_CHANGED, -1, 0},
        {"401 with X-Cache", bare("HTTP/1.1 401 Unauthorized", {"X-Cache: TCP_MISS from edge"}), 1000, {0, 100}, "",
         &Result::HTTP_FORBIDDEN, -1, 0},
        {"404 with a reference",
         raw("HTTP/1.1 404 Not Found", {"Content-Length: 30"}, "Reference&#32;&#35;18.abcdef\r\n"), 1000, {0, 100},
         "", &Result::HTTP_NOT_FOUND, -1, 0, NO_BLOCK, 0, "Reference #18.abcdef"},
        {"408", bare("HTTP/1.1 408 Request Timeout"), 1000, {0, 100}, "",
         &Result::REQUEST_TIMEOUT, CLIErrorConnectivityError::SubError::REQUEST_TIMEOUT.getId(), 0},
        {"503 after 120 s", bare("HTTP/1.1 503 Busy", {"Retry-After: 120"}), 1000, {0, 100}, "",
         &Result::HTTP_RETRY_AFTER, -1, 0, FROM_NOW, 120},
        {"503 until a date", bare("HTTP/1.1 503 Busy", {"Retry-After: Sun, 06 Nov 1994 08:49:37 GMT"}), 1000,
         {0, 100}, "", &Result::HTTP_RETRY_AFTER, -1, 0, AT, 784111777},
        {"503 soon", bare("HTTP/1.1 503 Busy", {"Retry-After: soon"}), 1000, {0, 100}, "",
         &Result::HTTP_RETRY_AFTER, -1, 0, FROM_NOW, 600, "Retry-After was unparseable date: soon"},
        {"503 without Retry-After", bare("HTTP/1.1 503 Busy"), 1000, {0, 100}, "",
         &Result::HTTP_RETRY_AFTER, -1, 0, FROM_NOW, 600},
        {"503 for ever", bare("HTTP/1.1 503 Busy", {"Retry-After: 9223372036854775807"}), 1000, {0, 100}, "",
         &Result::HTTP_RETRY_AFTER, -1, 0, AT, never},
        {"503 whose reason names 30 seconds", bare("HTTP/1.1 503 Busy, retry in 30 s"), 1000, {0, 100}, "",
         &Result::HTTP_RETRY_AFTER, -1, 0, FROM_NOW, 600},
        {"999", bare("HTTP/1.1 999 Odd"), 1000, {0, 100}, "",
         &Result::INVALID_RESPONSE, UR::RESPONSE_NOT_RECOGNIZED.getId(), 0},
        // An encoded body is not the file's bytes, with or without a range, in any mode.
        {"206 gzip-encoded",
         raw("HTTP/1.1 206 Partial Content",
             {"Content-Length: 100", "Content-Range: bytes 0-99/1000", "Content-Encoding: gzip"},
             patternBytes(100)),
         1000, {0, 100}, "", &Result::INVALID_RESPONSE, UR::RESPONSE_NOT_RECOGNIZED.getId(), 0, NO_BLOCK, 0,
         "Content-Encoding 'gzip'"},
        {"200 gzip-encoded in simple mode",
         raw("HTTP/1.1 200 OK", {"Content-Length: 100", "Content-Encoding: gzip"}, patternBytes(100)), 100,
         {0, -1}, simple, &Result::INVALID_RESPONSE, UR::RESPONSE_NOT_RECOGNIZED.getId(), 0},
        {"200 marked identity",
         raw("HTTP/1.1 200 OK", {"Content-Length: 100", "Content-Encoding: Identity"}, patternBytes(100)),
         100, {0, 100}, "", nullptr, -1, 100},
    };
    // clang-format on
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        QBTestHttpServer origin;
        // The answer is queued before the source exists, as one piece sent in one go.
        origin.addReply(QBTestHttpServer::Reply{{c.reply}, 0, false});
        rig.file.ranges.push_back(c.range);
        // The channel is opened before the capture and the source, because some of the expected
        // lines are looked for among its messages.
        CLIVerboseChannels verbose("CLI_DOWNLOAD_MANAGER_HTTP");
        QBLogCapture capture;
        auto record = rig.record(origin.url("/f"), c.size, c.extra);
        auto source = rig.source(record);
        // The source reads the clock at some moment between before and after, so a relative block
        // is checked against both. With Retry-After: 120 the stored time must lie from before +
        // 120 to after + 120, however slowly the machine runs.
        const int64_t before = QBGetTimeUsec() / 1000000;
        // For a case that ends in a failure this condition stays false, so drive runs until the
        // source itself asks to end. For a good one the bytes decide, and written > 0 keeps a
        // still empty File from passing as finished.
        const bool ended = rig.drive(*source, [&] {
            return c.result == nullptr && rig.file.data.size() == c.written && c.written > 0;
        });
        const int64_t after = QBGetTimeUsec() / 1000000;
        EXPECT_EQ(rig.file.lastFailure(), c.result)
            << (rig.file.lastFailure() ? rig.file.lastFailure()->toString() : "Ok");
        // Tells a source that asked to end apart from one that was only given up on when the time
        // ran out.
        EXPECT_EQ(ended, c.result != nullptr);
        EXPECT_EQ(rig.file.data.size(), c.written);
        // The pattern starts at offset 0, so this also proves that the bytes kept from a longer
        // body are its first ones.
        EXPECT_EQ(rig.file.data, patternBytes(c.written));
        if (c.subError < 0) {
            // Without an expected error the main code must be 0. Otherwise the sub-error is what
            // is compared, as it names the precise cause.
            EXPECT_EQ(record->calc64(QBFileAttributes::ERROR), 0);
        } else {
            EXPECT_EQ(record->calc64(QBFileAttributes::SUB_ERROR), c.subError);
        }
        const int64_t blocked = record->calc64(CLIFileAttributes::HTTP_BLOCKED_UNTIL);
        if (c.block == NO_BLOCK) {
            EXPECT_EQ(blocked, 0);
        } else if (c.block == AT) {
            EXPECT_EQ(blocked, c.blockValue);
        } else {
            EXPECT_GE(blocked, before + c.blockValue);
            EXPECT_LE(blocked, after + c.blockValue);
        }
        if (!c.logged.empty()) {
            EXPECT_TRUE(capture.contains(c.logged)) << c.logged;
        }
    }
}

// Follows what two answers in a row leave in the record: a new cookie joins the caller's, a token
// is stored, and the first Content-Type stays when a later answer gives another.
TEST_F(CLIHttpSourceTest, HeadsFeedTheRecord) {
    // Both answers are pieces of a single Reply, so they come over one connection, and the source
    // has to find where the first body ends by its Content-Length of 10.
    server.addReply(QBTestHttpServer::Reply{
        {QBTestHttpServer::rawResponse(
             "HTTP/1.1 206 Partial Content",
             {"Content-Length: 10", "Content-Range: bytes 0-9/20", "Set-Cookie: s=1; Path=/",
              "X-Marrowgate-Auth: token", "Content-Type: video/mp4", "Content-Disposition: attachment"},
             patternBytes(10)),
         QBTestHttpServer::rawResponse(
             "HTTP/1.1 206 Partial Content",
             {"Content-Length: 10", "Content-Range: bytes 10-19/20", "Content-Type: text/html"},
             patternBytes(10, 10))},
        0,
        false});
    rig.file.ranges = {{0, 10}, {10, 10}};
    auto record = rig.record(server.url("/f"), 20, R"(,"cookieString":"a=1")");
    QBLogCapture capture;
    auto source = rig.source(record);
    rig.drive(*source, [&] { return rig.file.data.size() == 20; });
    EXPECT_EQ(rig.file.data, patternBytes(20));
    // Set-Cookie adds to the caller's cookie and does not replace it, and the attribute Path=/ is
    // left out of what is stored.
    EXPECT_EQ(record->getString(CLIFileAttributes::COOKIE_STRING), "a=1; s=1");
    EXPECT_EQ(record->getString(CLIFileAttributes::AUTH_TOKEN), "token");
    EXPECT_EQ(record->getString(CLIFileAttributes::CONTENT_TYPE), "video/mp4");
    EXPECT_EQ(record->getString(CLIFileAttributes::CONTENT_DISPOSITION), "attachment");
    // The second answer's text/html is reported and then ignored: the type from the first answer
    // stays in the record, as checked above.
    EXPECT_TRUE(capture.contains("seems to have changed from 'video/mp4' to 'text/html'"));
    ASSERT_EQ(rig.file.successCalls.size(), 2u);
    // The flag marks the success for the range starting at 0. The one for {10, 10} must come
    // without it, although both ranges are served by the same source.
    EXPECT_TRUE(rig.file.successCalls[0].initialRange);
    EXPECT_FALSE(rig.file.successCalls[1].initialRange);
    EXPECT_EQ(rig.file.engine.trackedResponses.size(), 2u);
}

// An origin's Content-Type or Content-Disposition longer than any real one is not kept (it would
// weigh on what the service holds): said once, and one within the bound that comes later is kept.
TEST_F(CLIHttpSourceTest, AnOriginsTextBeyondItsBoundIsNotKept) {
    // The fixed part is 21 characters long, so the filename fills the value up to exactly 1024
    // bytes. The first answer appends one more n and is refused at 1025; the second sends the
    // string as it is and is kept, which tests both sides of the bound.
    const std::string longest = "attachment; filename=" + std::string(1024 - 21, 'n');
    server.addReply(QBTestHttpServer::Reply{
        {QBTestHttpServer::rawResponse("HTTP/1.1 206 Partial Content",
                                       {"Content-Length: 10", "Content-Range: bytes 0-9/20",
                                        "Content-Type: video/mp4", "Content-Disposition: " + longest + "n"},
                                       patternBytes(10)),
         QBTestHttpServer::rawResponse(
             "HTTP/1.1 206 Partial Content",
             {"Content-Length: 10", "Content-Range: bytes 10-19/20",
              "Content-Type: " + std::string(7500, 't'), "Content-Disposition: " + longest},
             patternBytes(10, 10))},
        0,
        false});
    rig.file.ranges = {{0, 10}, {10, 10}};
    auto record = rig.record(server.url("/f"), 20);
    QBLogCapture capture;
    auto source = rig.source(record);
    rig.drive(*source, [&] { return rig.file.data.size() == 20; });
    EXPECT_EQ(rig.file.data, patternBytes(20));
    // The 7500-byte type of the second answer does not displace the short one from the first.
    EXPECT_EQ(record->getString(CLIFileAttributes::CONTENT_TYPE), "video/mp4");
    EXPECT_EQ(record->getString(CLIFileAttributes::CONTENT_DISPOSITION), longest);
    EXPECT_TRUE(capture.contains("Not keeping the Content-Disposition of '" + server.url("/f") +
                                 "': 1025 bytes, longer than any real one (at most 1024)."));
    // The source has already reported an over-long value, the Content-Disposition of the first
    // answer, so the over-long Content-Type that follows is passed over without a line of its own.
    EXPECT_FALSE(capture.contains("Not keeping the Content-Type")) << "said once per source";
}

// An origin that answers a new cookie with every range, and an authorization token longer than any
// real one before its first real one: the download keeps its caller's cookie and the origin's first
// ones up to their bound, and the real token; each is said once.
TEST_F(CLIHttpSourceTest, AnOriginsCookiesAndTokenAreKeptWithinTheirBounds) {
    constexpr size_t kRanges = 8;
    server.setHandler([](const std::string& request) {
        // Works out which range is being asked for, so that each answer fits its request. From
        // bytes=30-39 the parser starts after the six characters of bytes=, stops at the dash with
        // 30, and 30 / 10 gives i = 3.
        const size_t at = request.find("bytes=");
        const size_t i = at == std::string::npos ? 0 : std::stoul(request.substr(at + 6)) / 10;
        // A different name for each range makes the cookies add up, where one name would only be
        // given new values. Each is c, a digit, = and 1000 letters: 1003 bytes.
        std::vector<std::string> headers = {
            "Content-Length: 10",
            "Content-Range: bytes " + std::to_string(i * 10) + "-" + std::to_string(i * 10 + 9) + "/80",
            "Set-Cookie: c" + std::to_string(i) + "=" + std::string(1000, 'v') + "; Path=/; HttpOnly"};
        // The tokens of the first two answers are one byte over the bound of 1024, and the third
        // is short. A refused token must not keep a later good one out, and two refusals must give
        // one line in the log.
        if (i == 0 || i == 1) {
            headers.push_back("X-Marrowgate-Auth: " + std::string(1025, 't'));
        } else if (i == 2) {
            headers.push_back("X-Marrowgate-Auth: token-1");
        }
        return QBTestHttpServer::Reply{{QBTestHttpServer::rawResponse("HTTP/1.1 206 Partial Content", headers,
                                                                      patternBytes(10, i * 10))},
                                       0,
                                       false};
    });
    for (size_t i = 0; i < kRanges; ++i) {
        rig.file.ranges.push_back({static_cast<int64_t>(i * 10), 10});
    }
    auto record = rig.record(server.url("/f"), 80, R"(,"cookieString":"sid=from-the-caller")");
    QBLogCapture capture;
    auto source = rig.source(record);
    rig.drive(*source, [&] { return rig.file.data.size() == 80; });
    EXPECT_EQ(rig.file.data, patternBytes(80));

    const std::string cookies = record->getString(CLIFileAttributes::COOKIE_STRING);
    const std::string c = std::string(1000, 'v');
    // Four of the origin's cookies fit: 4 * 1003 bytes, 19 for sid=from-the-caller and 4
    // separators of 2 make 4039, below 4096. The fifth would add 1003 + 2 and reach 5044, the
    // figure in the message. The stored string is in the order of the names, so the caller's sid
    // comes last although it was there first.
    EXPECT_EQ(cookies, "c0=" + c + "; c1=" + c + "; c2=" + c + "; c3=" + c + "; sid=from-the-caller");
    EXPECT_EQ(record->getString(CLIFileAttributes::AUTH_TOKEN), "token-1");
    EXPECT_TRUE(capture.contains("Not keeping 1 cookie(s) of '" + server.url("/f") +
                                 "': with them its cookies would come to 5044 bytes, more than an origin may "
                                 "make a download keep (at most 4096)."));
    // The cookies c4 to c7 are each refused, four in all, yet the log has one line about it.
    EXPECT_EQ(capture.count("cookie(s) of"), 1u) << "said once per source";
    EXPECT_TRUE(capture.contains("Not keeping the X-Marrowgate-Auth of '" + server.url("/f") +
                                 "': 1025 bytes, longer than any real one (at most 1024)."));
    EXPECT_EQ(capture.count("Not keeping the X-Marrowgate-Auth"), 1u) << "said once per source";
}

// A new credential that the download cannot keep (a token longer than any real one, a cookie's new
// value beyond what its account has room for) takes the stale one with it: the source ends at that
// answer, before its body, and the record holds neither.
TEST_F(CLIHttpSourceTest, AStaleCredentialGoesWhenItsNewOneCannotBeKept) {
    // The account case needs the uid of an account that exists on this machine. Where there is no
    // daemon account the whole test is skipped, the token case included.
    const struct passwd* daemon = ::getpwnam("daemon");
    if (daemon == nullptr) {
        GTEST_SKIP() << "needs the account daemon";
    }
    const struct {
        const char* name;
        std::string header;  // of the second answer
        bool inAccount;      // the record counts for an account held near its bound
        // A reference to the record's key, so one loop can read back either the token or the
        // cookies.
        const CLIFileAttributes::StringKey& key;
        // Only the credential whose renewal failed goes. The cookie case keeps a=1, which the
        // origin never touched, and loses sid; the token case ends with an empty token.
        std::string left;  // what the record keeps of it
        std::string line;
    } cases[] = {
        {"a token longer than any real one", "X-Marrowgate-Auth: " + std::string(1025, 'n'), false,
         CLIFileAttributes::AUTH_TOKEN, "",
         "Dropping the X-Marrowgate-Auth that '%s' had: the origin's new one (1025 bytes) cannot be kept: "
         "longer than any real one (at most 1024)."},
        {"a cookie's new value beyond the account's room", "Set-Cookie: sid=" + std::string(200, 'n'), true,
         CLIFileAttributes::COOKIE_STRING, "a=1",
         "Dropping 1 cookie(s) that '%s' had: the origin's new values cannot be kept: Too much kept for this "
         "account (at most "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QBTestHttpServer origin;
        // The first answer plants token-1 and sid=stale, both small enough to keep. The second
        // renews one of them with a value that must be refused, so the old value is known to have
        // been in the record before.
        origin.addReply(QBTestHttpServer::Reply{
            {QBTestHttpServer::rawResponse("HTTP/1.1 206 Partial Content",
                                           {"Content-Length: 10", "Content-Range: bytes 0-9/20",
                                            "X-Marrowgate-Auth: token-1", "Set-Cookie: sid=stale; Path=/"},
                                           patternBytes(10)),
             QBTestHttpServer::rawResponse("HTTP/1.1 206 Partial Content",
                                           {"Content-Length: 10", "Content-Range: bytes 10-19/20", c.header},
                                           patternBytes(10, 10))},
            0,
            false});
        Rig rig;
        rig.file.ranges = {{0, 10}, {10, 10}};
        const std::string url = origin.url("/f");
        std::shared_ptr<CLIFileAttributes> record;
        // In the account case the record has to be one the client's file list knows and has to
        // have an owner, so that its bytes count towards that account. The token case needs
        // neither, since its value is refused for its length alone.
        if (c.inAccount) {
            ASSERT_TRUE(rig.client.files.addFile(url, 0, 0, false, false, "", 0));
            record = rig.client.files.getFileAttributes(QBFileAttributes::makeFileKey(0, url));
            // Makes the record's size agree with the total of 20 in the answers' Content-Range. A
            // different total would end the source as an unexpected file size before any
            // credential was judged.
            record->setInt64(CLIFileAttributes::SIZE, 20);
            CLIActAsOwner::setOwner(*record, CLICaller::ofUser(daemon->pw_uid));
        } else {
            record = rig.record(url, 20);
        }
        // Merged before the load is measured, so this cookie is part of the starting amount and
        // takes none of the room granted below.
        record->mergeCookies("a=1");
        CLIAccountLoad& load = rig.client.files.accountLoad();
        load.update(*record);
        // Room for 100 bytes of text more: the first answer's token and cookie fit.
        rig.client.configuration.setInt64(CLIConfig::MaxStateBytesPerAccount.toString(),
                                          load.of(CLIAccountKey::account(daemon->pw_uid)).bytes +
                                              100 * CLIAccountBounds::kBytesPerKeptByte);
        QBLogCapture capture;
        auto source = rig.source(record);
        EXPECT_TRUE(rig.drive(*source));
        EXPECT_EQ(rig.file.lastFailure(), &Result::CREDENTIAL_NOT_KEPT);
        // Ten bytes means that the second answer was judged from its head: the source ended before
        // any of that answer's body reached the File.
        EXPECT_EQ(rig.file.data, patternBytes(10)) << "the second answer's body written";
        EXPECT_EQ(record->getString(c.key), c.left);
        // The expected line contains the URL, which is known only once the origin has its port, so
        // it is put in for the two characters %s here.
        std::string line = c.line;
        line.replace(line.find("%s"), 2, url);
        EXPECT_TRUE(capture.contains(line)) << line;
    }
}

TEST_F(CLIHttpSourceTest, OverLongHeadIsUnrecognized) {
    server.addReply(QBTestHttpServer::endlessHead(64 * 1024));
    rig.file.ranges.push_back({0, 100});
    auto record = rig.record(server.url("/f"), 1000);
    auto source = rig.source(record);
    // True shows that the source ended on its own account. One that went on reading a head without
    // an end would run into the time limit and give false.
    EXPECT_TRUE(rig.drive(*source));
    EXPECT_EQ(rig.file.lastFailure(), &Result::INVALID_RESPONSE);
    EXPECT_EQ(record->calc64(QBFileAttributes::SUB_ERROR), UR::RESPONSE_NOT_RECOGNIZED.getId());
}

TEST_F(CLIHttpSourceTest, ParseContentRange) {
    struct Case {
        std::string value;
        // On the way in the flag says whether a negative total may be repaired; on the way out it
        // says whether one was. The row x0-99/100 fails so early that the flag keeps the true it
        // came with.
        bool repairAllowed;
        bool ok;
        int64_t first, last, total;
        bool repaired;
    };
    // The repair adds 2^32 to a total that was printed as a signed 32-bit number: -1294967296 +
    // 4294967296 = 3000000000. For -99999999999 the sum is still negative, so the value is
    // refused. A total too large for int64_t becomes the largest one, and a last byte of 100 in a
    // file of 100 is refused because the offsets end at 99.
    const std::vector<Case> cases = {
        {"bytes 0-0/-1294967296", true, true, 0, 0, 3000000000, true},
        {"bytes 0-0/-1294967296", false, false, 0, 0, -1294967296, false},
        {"bytes 0-99/100", true, true, 0, 99, 100, false},
        {"BYTES 5-9/10", true, true, 5, 9, 10, false},
        {"0-99/100", true, true, 0, 99, 100, false},
        {"*/100", true, false, 0, 0, 0, false},
        {"bytes */100", true, false, 0, 0, 0, false},
        {"x0-99/100", true, false, 0, 0, 0, true},  // the flag is left as it was
        {"bytes 0-100/100", true, false, 0, 100, 100, false},
        {"bytes 9-5/10", true, false, 9, 5, 10, false},
        {"bytes 0-0/0", true, false, 0, 0, 0, false},
        {"bytes 0-99/99999999999999999999999", true, true, 0, 99, std::numeric_limits<int64_t>::max(), false},
        {"bytes 0-0/-99999999999", true, false, 0, 0, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value + (c.repairAllowed ? " (repair allowed)" : ""));
        // A copy, because the parser writes its answer into the same variable and the table is
        // const.
        bool repair = c.repairAllowed;
        int64_t first = 0;
        int64_t last = 0;
        int64_t total = 0;
        EXPECT_EQ(HTTPSource::parseContentRange(c.value, repair, first, last, total), c.ok);
        EXPECT_EQ(repair, c.repaired);
        // After a failure the three numbers are not compared, so the table's entries for them in
        // those rows carry no promise.
        if (c.ok) {
            EXPECT_EQ(first, c.first);
            EXPECT_EQ(last, c.last);
            EXPECT_EQ(total, c.total);
        }
    }
}

// nginx as the origin: ranges of a file whose name holds a blank, one keep-alive connection.
TEST_F(CLIHttpSourceTest, NginxServesTheRangesOnOneConnection) {
    QBTestTempDir dir;
    const std::string content = patternBytes(300000);
    dir.write("www/big file.bin", content);
    QBTestNginx nginx(dir.path() + "/www");
    ASSERT_TRUE(nginx.started()) << nginx.error();
    rig.file.ranges = {{0, 100000}, {100000, 100000}, {200000, 100000}};
    auto source = rig.source(rig.record(nginx.url("/big file.bin"), 300000));
    // False is the good outcome here: the source did not ask to end. It is also what a time-out
    // gives, so the content is compared next.
    EXPECT_FALSE(rig.drive(*source, [&] { return rig.file.data.size() == content.size(); }));
    // Compared through EXPECT_TRUE so that a failure does not print two strings of 300000 bytes.
    EXPECT_TRUE(rig.file.data == content);
    EXPECT_EQ(rig.file.lastFailure(), nullptr);
    EXPECT_EQ(rig.file.successCalls.size(), 3u);
    // No connection was given up on the way: one connection served all three.
    EXPECT_TRUE(rig.file.transfers.empty());
}

// ---- Redirects ----

TEST_F(CLIHttpSourceTest, FiveRedirectsAreFollowedTheSixthFails) {
    const auto redirect = [](const std::string& location) {
        return QBTestHttpServer::Reply{
            {QBTestHttpServer::rawResponse("HTTP/1.1 302 Found",
                                           {"Location: " + location, "Content-Length: 0"}, "")},
            0,
            false};
    };
    // Relative forms too: "//host:port/..." keeps the scheme, "/..." the origin, a path alone is
    // taken from the folder of the URL asked for.
    server.addReply(redirect("//" + server.endpoint() + "/hop1"));
    // The chain tries each form of Location in turn. The plain ./hop4 is resolved against /hop3,
    // whose folder is the root, and so becomes /hop4.
    server.addReply(redirect("/hop2"));
    server.addReply(redirect(server.url("/hop3")));
    server.addReply(redirect("./hop4"));
    server.addReply(redirect("/hop5"));
    server.addReply(redirect("/hop6"));
    // Each request takes a range from the list, also when it repeats the last one at a new place.
    // The first request and the five redirects that are followed need six.
    rig.file.ranges = {{0, 100}, {0, 100}, {0, 100}, {0, 100}, {0, 100}, {0, 100}};
    auto record = rig.record(server.url("/start"), 1000);
    auto source = rig.source(record);
    EXPECT_TRUE(rig.drive(*source));
    EXPECT_EQ(rig.file.lastFailure(), &Result::REDIRECT_ERROR);
    EXPECT_EQ(record->calc64(QBFileAttributes::SUB_ERROR), UR::TOO_MANY_REDIRECTS.getId());
    const auto requests = server.requests();
    // The request for /start and those for /hop1 to /hop5 make six. The sixth redirect is received
    // but /hop6 is never asked for.
    ASSERT_EQ(requests.size(), 6u);
    for (int i = 1; i < 6; ++i) {
        EXPECT_TRUE(requests[i].starts_with("GET /hop" + std::to_string(i) + " HTTP/1.0\r\n")) << requests[i];
    }
    // The source's URL stays the one it was created with.
    EXPECT_EQ(record->getString(CLIFileAttributes::ORIGIN_URL), server.url("/start"));
}

// A redirect is no finished transfer: the transfer goes on at the Location, and is recorded once,
// with the redirect's bytes, when it ends. (Recorded as a failed one, it ended simple mode's one
// GET while the redirected request was still being answered.)
TEST_F(CLIHttpSourceTest, ARedirectIsNoFinishedTransfer) {
    const std::string body = patternBytes(5000);
    const std::string moved = QBTestHttpServer::rawResponse("HTTP/1.1 302 Found",
                                                            {"Location: /file", "Content-Length: 0"}, "");
    const std::string whole = QBTestHttpServer::response(200, "OK", body, {});
    server.addReply(QBTestHttpServer::Reply{{moved}, 0, false});
    server.addReply(QBTestHttpServer::Reply{{whole}, 0, false});
    rig.file.ranges = {{0, -1}, {0, -1}};  // asked again at the Location
    // The record gives a size of 0, so the length of the file is learned from the answer that
    // follows the redirect.
    auto source = rig.source(rig.record(server.url("/start"), 0, R"(,"simpleDownloadMechanism":true)"));
    EXPECT_FALSE(rig.drive(*source, [&] { return rig.file.data.size() == body.size(); }));
    EXPECT_TRUE(rig.file.data == body);
    // The body is complete but the source still lives, and nothing may have been recorded for the
    // redirect. The status after << is evaluated only when the check fails, so front() is not
    // called on an empty list.
    EXPECT_TRUE(rig.file.transfers.empty()) << rig.file.transfers.front().status;
    // Destroying the source is what records the transfer here, so the count can be checked only
    // after this line.
    source.reset();
    ASSERT_EQ(rig.file.transfers.size(), 1u);
    // The bytes of the redirect's answer and of the final one must both be counted in the single
    // record.
    EXPECT_GE(rig.file.transfers[0].bytesReceived, static_cast<int64_t>(moved.size() + whole.size()));
    EXPECT_EQ(server.requests().size(), 2u);
}

// The service's own local API (the API port and the two above it, on any name of this machine) is
// never connected to, named first or by a redirect: the source ends with "Server unreachable" and
// the API sees nothing.
TEST_F(CLIHttpSourceTest, TheLocalApiIsNeverFetched) {
    QBTestHttpServer api;
    api.addReply(QBTestHttpServer::response(200, "OK", "answered", {}));
    const int port = api.port();
    // Puts the server on the highest of the three reserved ports: with the API port at port - 2,
    // the two above it are port - 1 and port. A check that stopped one port too early would let
    // the requests through.
    rig.client.globalData.setInt64(CLIGlobalData::PROXY_PORT, port - 2);
    // Four spellings that lead to the same machine: the server's own URL, the name localhost, the
    // unspecified address and another address of the loopback network. A comparison with one fixed
    // address would miss some of them.
    const std::vector<std::string> targets = {
        api.url("/api?function=ping"),
        "http://localhost:" + std::to_string(port) + "/api",
        "http://0.0.0.0:" + std::to_string(port) + "/api",
        "http://127.0.0.9:" + std::to_string(port) + "/api",
    };
    for (const std::string& target : targets) {
        for (const bool redirected : {false, true}) {
            SCOPED_TRACE(target + (redirected ? " through a redirect" : ""));
            QBTestHttpServer origin;
            origin.addReply(QBTestHttpServer::Reply{
                {QBTestHttpServer::rawResponse("HTTP/1.1 302 Found", {"Location: " + target, "Content-Length: 0"},
                                               "")},
                0,
                false});
            // Two ranges, so that after a redirect there is still one left to ask for. Without it
            // the source might make no second request for lack of work, and the test would prove
            // nothing.
            rig.file.ranges = {{0, 100}, {0, 100}};
            auto record = rig.record(redirected ? origin.url("/moved") : target, 1000);
            auto source = rig.source(record);
            EXPECT_TRUE(rig.drive(*source));
            EXPECT_NE(rig.file.lastFailure(), nullptr);
            // The record is new in every round, so this error cannot have been left by an earlier
            // target.
            EXPECT_EQ(record->calc64(QBFileAttributes::ERROR), CLIErrorConnectivityError::CODE);
            EXPECT_EQ(record->calc64(QBFileAttributes::SUB_ERROR),
                      CLIErrorConnectivityError::SubError::SERVER_UNREACHABLE.getId());
            // With a redirect the origin is asked exactly once, and the Location it gives is
            // refused. Without one it is not involved at all.
            EXPECT_EQ(origin.requests().size(), redirected ? 1u : 0u);
        }
    }
    EXPECT_TRUE(api.requests().empty());
}

TEST_F(CLIHttpSourceTest, RedirectsBetweenPlainAndTlsFollowTheScheme) {
    TestTrust trust;
    ASSERT_TRUE(trust.ready);
    const qbtest::TestCaFiles& ca = trust.ca;
    QBTestHttpServer tlsOrigin;
    // The front ends the TLS connection and passes the plain bytes on to tlsOrigin, whose recorded
    // requests thus show what was sent inside TLS.
    QBTestProxyTlsFront front(ca.serverPem, tlsOrigin.endpoint());

    // The path goes from /start in the clear to /secure over TLS and back to /plain in the clear,
    // which makes three requests and uses the three ranges below. Both changes of scheme need a
    // new connection of the other kind.
    server.addReply(QBTestHttpServer::Reply{
        {QBTestHttpServer::rawResponse(
            "HTTP/1.1 302 Found", {"Location: https://" + front.endpoint() + "/secure", "Content-Length: 0"},
            "")},
        0,
        false});
    tlsOrigin.addReply(QBTestHttpServer::Reply{
        {QBTestHttpServer::rawResponse("HTTP/1.1 301 Moved",
                                       {"Location: " + server.url("/plain"), "Content-Length: 0"}, "")},
        0,
        false});
    server.serveBytes("/plain", patternBytes(100));
    rig.file.ranges = {{0, 100}, {0, 100}, {0, 100}};
    auto source = rig.source(rig.record(server.url("/start"), 100));
    rig.drive(*source, [&] { return rig.file.data.size() == 100; });
    EXPECT_EQ(rig.file.data, patternBytes(100));
    EXPECT_EQ(front.handshakeCount(), 1u);
    ASSERT_EQ(tlsOrigin.requests().size(), 1u);
    // Host must name the front, the address in the Location, and not the server behind it that
    // answers.
    EXPECT_TRUE(
        tlsOrigin.requests()[0].starts_with("GET /secure HTTP/1.0\r\nHost: " + front.endpoint() + "\r\n"));
    ASSERT_EQ(server.requests().size(), 2u);
    EXPECT_TRUE(server.requests()[1].starts_with("GET /plain HTTP/1.0\r\n"));
}

TEST_F(CLIHttpSourceTest, PlainProxyIsAskedForTheRedirectedUrl) {
    QBTestProxy proxy;
    QBUrlCredentialsManager credentials;
    // Stored under the proxy's endpoint. The pair u:p is dTpw in Base64, the text expected in the
    // Proxy-Authorization line.
    credentials.set(proxy.endpoint(), "u", "p");
    rig.file.engine.proxyServer = proxy.endpoint();
    rig.file.engine.proxyCredentials = &credentials;
    const std::string start = server.url("/start");
    const std::string moved = server.url("/moved");
    // Refusing CONNECT makes the source fall back to plain requests that carry the full URL. The
    // redirect then has to be followed through the proxy too, where a relative Location cannot be
    // sent on as it is.
    proxy.setHandler([&](const QBTestProxy::Request& request) {
        if (request.bytes.starts_with("CONNECT ")) {
            return QBTestProxy::httpReply(405, "Method Not Allowed");
        }
        // The blank after the URL makes this match the complete target, not merely its beginning.
        if (request.bytes.starts_with("GET " + start + " ")) {
            return QBTestProxy::httpReply(302, "Found", {"Location: /moved"});
        }
        return QBTestProxy::httpReply(206, "Partial Content", {"Content-Range: bytes 0-99/100"},
                                      patternBytes(100));
    });
    rig.file.ranges = {{0, 100}, {0, 100}, {0, 100}, {0, 100}};
    auto source = rig.source(rig.record(start, 100));
    rig.drive(*source, [&] { return rig.file.data.size() == 100; });
    EXPECT_EQ(rig.file.data, patternBytes(100));
    std::vector<std::string> gets;
    // The refused CONNECT attempts are in the proxy's list as well, so they are filtered out
    // before the GETs are counted.
    for (const QBTestProxy::Request& request : proxy.requests()) {
        if (request.bytes.starts_with("GET ")) {
            gets.push_back(request.bytes);
        }
    }
    ASSERT_EQ(gets.size(), 2u);
    // A proxy needs the full URL in the request line, while Host names the origin. There is no
    // Range line because {0, 100} is the whole file of 100 bytes.
    EXPECT_EQ(gets[0], "GET " + start + " HTTP/1.0\r\nHost: " + server.endpoint() +
                           "\r\nUser-Agent: Agent/1.0\r\nConnection: Keep-Alive\r\nAccept-Encoding: "
                           "identity\r\nX-Marrowgate-ClientGUID: "
                           "0123456789abcdef0123456789abcdef\r\nProxy-Authorization: Basic dTpw\r\n\r\n");
    EXPECT_TRUE(gets[1].starts_with("GET " + moved + " HTTP/1.0\r\n")) << gets[1];
    // Zero connections at the origin prove that neither request went round the proxy.
    EXPECT_EQ(server.connectionCount(), 0u);
}

// ---- A proxy script ----

// While the proxy script has not answered the source opens nothing, and its passes go on without
// waiting for the script; it then connects through the proxy the script named, or directly once the
// wait limit passed while the script host stayed silent.
TEST_F(CLIHttpSourceTest, AProxyScriptIsWaitedForOverPassesNotInThem) {
    for (const bool silent : {false, true}) {
        SCOPED_TRACE(silent ? "the script host never answers" : "the script names the proxy");
        QBTestProxy proxy;
        proxy.addAction(QBTestProxy::connectEstablished());
        const std::string script =
            "function FindProxyForURL(url, host) { return 'PROXY " + proxy.endpoint() + "'; }";
        QBTestHttpServer scripts;
        scripts.setHandler([&](const std::string&) {
            if (silent) {
                return QBTestHttpServer::silent(60000);
            }
            QBTestHttpServer::Reply reply;
            reply.pieces.push_back(QBTestHttpServer::response(200, "OK", script));
            return reply;
        });
        // Set by the test and read in the server's hook while the test goes on making passes,
        // hence atomic.
        std::atomic<bool> released{false};
        // Holds back the script's text until the test lets it go, so the passes below are certain
        // to run before there is an answer. The limit of 20 seconds keeps a failing test from
        // hanging.
        scripts.setPieceHook([&](size_t, size_t) {
            qbtest::waitUntil([&] { return released.load(); }, std::chrono::seconds(20));
        });
        // The limit is in microseconds, so the silent round waits 300 * 1000, or 0.3 seconds,
        // before going direct. The other round keeps the default, so that the held-back script is
        // not given up on.
        QBNetPacSetWaitLimit(silent ? 300 * 1000 : QBNet::PAC_DEFAULT_WAIT_LIMIT_USEC);
        CLIVerboseChannels verbose("CLI_DOWNLOAD_MANAGER_HTTP");
        QBLogCapture capture;
        QBTestHttpServer origin;
        origin.serveBytes("/f", patternBytes(100));
        // The Rig serves both rounds. Without this the second would start with the 100 bytes of
        // the first and seem finished at once.
        rig.file.data.clear();
        rig.file.ranges = {{0, 100}, {0, 100}};
        rig.file.engine.proxyServer = scripts.url("/proxy.pac");

        auto source = rig.source(rig.record(origin.url("/f"), 100));
        // The passes follow one another without a wait between them. Each must come back and
        // report that the source goes on, although the script's answer is still held.
        for (int pass = 0; pass < 3; ++pass) {
            EXPECT_FALSE(source->update(true, true)) << pass;
        }
        EXPECT_TRUE(capture.contains("Waiting for the proxy script's answer before connecting to '" +
                                     origin.endpoint() + "'"));
        EXPECT_EQ(origin.connectionCount(), 0u);
        // From here the script host can deliver its answer, if it has one to give. In the silent
        // round nothing comes and the wait limit decides.
        released.store(true);
        // Passes are made directly and not through drive, so the loop ends either with the full
        // content or with a source that asks to end. The checks that follow tell the two apart.
        EXPECT_TRUE(qbtest::waitUntil(
            [&] { return source->update(true, true) || rig.file.data.size() == 100; }, std::chrono::seconds(10)));
        EXPECT_EQ(rig.file.data, patternBytes(100));
        EXPECT_EQ(rig.file.lastFailure(), nullptr);
        // One request at the proxy when the script named it, none when the source went direct. The
        // same content arrives in both rounds, so this count is what tells the routes apart.
        EXPECT_EQ(proxy.requests().size(), silent ? 0u : 1u);
        // The source goes before the script session is closed, so nothing is left using the
        // session, and the next round has to fetch its script afresh.
        source.reset();
        QBNetPacSessionClose();
    }
    // The limit holds for the whole process, so the short one from the silent round must not reach
    // later tests.
    QBNetPacSetWaitLimit(QBNet::PAC_DEFAULT_WAIT_LIMIT_USEC);
}

// ---- The activity timer ----

class CLIHttpSourceTimerTest : public CLIHttpSourceTest {
protected:
    // Two passes a little apart on the test clock, seconds in all: the timer counts from the
    // last byte, and a pass that comes late does not count.
    const Result* passAfter(HTTPSource& source, int64_t seconds) { return passAfter(rig, source, seconds); }
    // Advancing in two halves keeps the gap between passes below the time-out: 22 seconds become
    // 11 and 11. A single jump of 22 would look like a thread that was held up, and the check
    // would be skipped. An odd number gives the larger part to the second step, 15 being 7 and 8.
    const Result* passAfter(Rig& on, HTTPSource& source, int64_t seconds) {
        clock.advanceSeconds(seconds / 2);
        source.update(true, true);
        clock.advanceSeconds(seconds - seconds / 2);
        source.update(true, true);
        return on.file.lastFailure();
    }
    // Starts at the present time and then moves when a test advances it, which lets the tests pass
    // 20 seconds of silence without waiting for them.
    QBTimeTestClock clock{QBGetTimeUsec()};
};

// What the activity timer ends, and with which cause in the record: a server that took the request
// and said nothing, one that never let the connection come up, and one whose answer stopped in
// its body (simple mode ends there; block mode goes on over a new connection).
TEST_F(CLIHttpSourceTimerTest, ATimedOutConnectionEndsWithItsCause) {
    using CE = CLIErrorConnectivityError::SubError;
    using Source = CLIDownloadManager::Source;
    // Both heads promise 1000 bytes, and the stalled replies stop 100 bytes after the head. The
    // answer counts as successful and yet is unfinished, unlike that of a server that said
    // nothing.
    const std::string head200 = "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n";
    const std::string head206 =
        "HTTP/1.1 206 Partial Content\r\nContent-Length: 1000\r\nContent-Range: bytes 0-999/1000\r\n\r\n";
    struct Case {
        const char* name;
        QBTestHttpServer::Reply reply;  // none: the connection never comes up
        std::string extra;              // record members
        int64_t size;
        CLIScheduler::ByteRange range;
        // How much of the body must be in the File before the clock is moved. Otherwise the
        // silence could be measured from the request and not from the last byte.
        size_t bytesBeforeSilence;
        const Result* result;  // after 22 s of silence; null: the source goes on
        const CE* subError;    // null: no error
        int32_t status;        // of the transfer recorded for the connection that timed out
        const char* logged;
    };
    const std::vector<Case> cases = {
        {"accepts the request and never answers",
         QBTestHttpServer::silent(30000),
         "",
         1000,
         {0, 100},
         0,
         &Result::CONNECTION_FAILURE,
         &CE::REQUEST_TIMEOUT,
         Source::CLINDLMSTAT_CONNECTTIMEOUT,
         "0 successful responses); aborting."},
        {"never lets the connection come up",
         {},
         "",
         1000,
         {0, 100},
         0,
         &Result::CONNECTION_FAILURE,
         &CE::SERVER_UNREACHABLE,
         Source::CLINDLMSTAT_CONNECTTIMEOUT,
         "0 successful responses); aborting."},
        {"stops in the body in simple mode",
         QBTestHttpServer::stalled(QBTestHttpServer::Reply{{head200 + patternBytes(1000)}},
                                   head200.size() + 100, 30000),
         R"(,"simpleDownloadMechanism":true)",
         0,
         {0, -1},
         100,
         &Result::CONNECTION_FAILURE,
         &CE::REQUEST_TIMEOUT,
         Source::CLINDLMSTAT_DATATIMEOUT,
         "1 successful responses); aborting."},
        {"stops in the body in block mode",
         QBTestHttpServer::stalled(QBTestHttpServer::Reply{{head206 + patternBytes(1000)}},
                                   head206.size() + 100, 30000),
         "",
         1000,
         {0, 1000},
         100,
         nullptr,
         nullptr,
         0,
         "1 successful responses); retrying."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        QBTestHttpServer origin;
        // A listener whose one place in its queue is taken answers no further connection.
        uint16_t fullPort = 0;
        // The socket listens but is never accepted from. With a backlog of 0 the filler connection
        // takes the place there is, and the source's own attempt stays pending.
        const int full = qbtest::listenLoopback(fullPort, 0);
        const int filler = qbtest::connectLoopback(fullPort);
        ASSERT_GE(filler, 0);
        // A silent reply has no pieces but a hold time, so either of the two means that a server
        // is to answer. The default-made reply has neither and selects the full listener.
        const bool connects = !c.reply.pieces.empty() || c.reply.holdMs > 0;
        if (connects) {
            origin.addReply(c.reply);
        }
        rig.file.ranges = {c.range};
        auto record =
            rig.record(connects ? origin.url("/f") : "http://127.0.0.1:" + std::to_string(fullPort) + "/f",
                       c.size, c.extra);
        CLIVerboseChannels verbose("CLI_DOWNLOAD_MANAGER_HTTP");
        QBLogCapture capture;
        auto source = rig.source(record);
        if (connects) {
            rig.drive(*source, [&] {
                return !origin.requests().empty() && rig.file.data.size() >= c.bytesBeforeSilence;
            });
        } else {
            // There is no request to wait for on a connection that does not come up. One pass is
            // enough to start the attempt.
            source->update(true, true);
        }
        // 18 seconds lie within the limit and the 4 more below make 22, past it. The two checks
        // fix the time-out between those values and also show that it does not strike early.
        EXPECT_EQ(passAfter(rig, *source, 18), nullptr);
        EXPECT_EQ(passAfter(rig, *source, 4), c.result);
        EXPECT_TRUE(capture.contains(c.logged));
        // Only block mode tries again, on a new connection.
        EXPECT_EQ(capture.count("Opened connection to '"), c.result == nullptr ? 2u : 1u);
        if (c.subError != nullptr) {
            EXPECT_EQ(record->calc64(QBFileAttributes::ERROR), CLIErrorConnectivityError::CODE);
            EXPECT_EQ(record->calc64(QBFileAttributes::SUB_ERROR), c.subError->getId());
            // The text shown to the user must name the same cause as the code: the general
            // connectivity text followed by that of the sub-error.
            EXPECT_EQ(record->getString(QBFileAttributes::ERROR_STRING),
                      std::string(CLIErrorConnectivityError::TEXT) + c.subError->toString());
        } else {
            EXPECT_EQ(record->calc64(QBFileAttributes::ERROR), 0);
        }
        if (c.result != nullptr) {
            // The transfer has to be recorded before its status can be read, so the source is
            // destroyed first. The last entry is the one for the connection that timed out.
            source.reset();
            ASSERT_FALSE(rig.file.transfers.empty());
            EXPECT_EQ(rig.file.transfers.back().status, c.status);
        }
        ::close(filler);
        ::close(full);
    }
}

// A silent origin's source is passed only by its File's pass, a little over a second apart. The
// source ends at the first such pass after the time-out, however short the time-out; a pass that
// comes after the thread was held up (longer than the time-out and than HELD_UP_USEC) only
// skips the check once.
TEST_F(CLIHttpSourceTimerTest, ASilentOriginEndsAtTheFirstPassAfterTheTimeOut) {
    using CE = CLIErrorConnectivityError::SubError;
    // A little over a second, the gap at which a quiet source is passed. It is longer than the
    // shortest time-out in the table, so such a gap alone must not count as the thread being held
    // up.
    constexpr int64_t kPassUsec = 1100000;
    struct Case {
        const char* name;
        int64_t timeoutSec;  // httptimeoutsec
        // Just above the larger of the two thresholds: HELD_UP_USEC + 1 when the time-out is 1
        // second, and 20000001 microseconds when it is 20. One microsecond over must be enough to
        // skip the check.
        int64_t heldUpUsec;  // a first gap before the passes; 0: none
        // The number of gaps that fit into the time-out: 18 * 1.1 = 19.8 seconds is below 20, and
        // the 19th pass at 20.9 must end the source. For 2 seconds one pass fits at 1.1 and the
        // next comes at 2.2; for 1 second none fits.
        int passesBefore;    // passes kPassUsec apart that find the source going on
    };
    const std::vector<Case> cases = {
        {"1 s", 1, 0, 0},
        {"2 s", 2, 0, 1},
        {"20 s", 20, 0, 18},
        {"1 s after the thread was held up", 1, HTTPSource::HELD_UP_USEC + 1, 0},
        {"20 s after the thread was held up", 20, 20000001, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        rig.client.configuration.setInt64(CLIConfig::httptimeoutsec.toString(), c.timeoutSec);
        QBTestHttpServer origin;
        origin.addReply(QBTestHttpServer::silent(30000));
        rig.file.ranges = {{0, 100}};
        auto record = rig.record(origin.url("/f"), 1000);
        auto source = rig.source(record);
        CLIVerboseChannels verbose("CLI_DOWNLOAD_MANAGER_HTTP");
        QBLogCapture capture;
        rig.drive(*source, [&] { return !origin.requests().empty(); });
        source->update(true, true);
        if (c.heldUpUsec > 0) {
            clock.advanceUsec(c.heldUpUsec);
            // This pass finds far more time gone than the time-out and must still leave the source
            // running. It does not restart the count, since one ordinary gap later the source has
            // to end.
            source->update(true, true);
            EXPECT_EQ(rig.file.lastFailure(), nullptr);
            // The message gives whole seconds, so 20000001 microseconds appear as 20.
            EXPECT_TRUE(capture.contains("' not updated in " + std::to_string(c.heldUpUsec / 1000000) +
                                         ", ignoring timeout timer."));
        }
        for (int pass = 0; pass < c.passesBefore; ++pass) {
            clock.advanceUsec(kPassUsec);
            source->update(true, true);
            ASSERT_EQ(rig.file.lastFailure(), nullptr) << "pass " << pass + 1;
        }
        clock.advanceUsec(kPassUsec);
        source->update(true, true);
        EXPECT_EQ(rig.file.lastFailure(), &Result::CONNECTION_FAILURE);
        EXPECT_EQ(record->calc64(QBFileAttributes::SUB_ERROR), CE::REQUEST_TIMEOUT.getId());
        EXPECT_TRUE(capture.contains("0 successful responses); aborting."));
    }
}

TEST_F(CLIHttpSourceTimerTest, BytesRestartTheTimer) {
    const std::string head =
        "HTTP/1.1 206 Partial Content\r\nContent-Length: 300\r\nContent-Range: bytes 0-299/1000\r\n\r\n";
    // Three pieces of 100 bytes, 300 ms apart in real time. The pause lets the test move its clock
    // between the first and the second.
    server.addReply(QBTestHttpServer::Reply{
        {head + patternBytes(100), patternBytes(100, 100), patternBytes(100, 200)}, 300, false});
    rig.file.ranges.push_back({0, 300});
    auto source = rig.source(rig.record(server.url("/f"), 1000));
    rig.drive(*source, [&] { return rig.file.data.size() >= 100; });
    // Below the time-out by itself. Together with the 15 seconds further down it would be past it,
    // if the bytes in between did not start the count again.
    clock.advanceSeconds(15);
    rig.drive(*source, [&] { return rig.file.data.size() >= 200; });
    // 30 s since the request, 15 s since the last bytes.
    EXPECT_EQ(passAfter(*source, 15), nullptr);
    rig.drive(*source, [&] { return rig.file.data.size() == 300; });
    EXPECT_EQ(rig.file.data, patternBytes(300));
}

TEST_F(CLIHttpSourceTimerTest, ProxiedConnectionIsRetriedDirectOnce) {
    QBTestProxy proxy;
    // The proxy takes the tunnel request and then holds the connection without a word, which is
    // what the timer has to notice.
    proxy.addAction(QBTestProxy::Action{{}, 0, QBTestProxy::Action::HOLD, 5000});
    rig.file.engine.proxyServer = proxy.endpoint();
    server.serveBytes("/f", patternBytes(100));
    // The first range goes into the attempt through the proxy. The second is there for the direct
    // attempt, which has to ask again.
    rig.file.ranges = {{0, 100}, {0, 100}};
    auto source = rig.source(rig.record(server.url("/f"), 100));
    CLIVerboseChannels verbose("CLI_DOWNLOAD_MANAGER_HTTP");
    QBLogCapture capture;
    // The tunnel request has gone out: the request is in flight.
    rig.drive(*source, [&] { return !proxy.requests().empty(); });
    // Past the time-out, yet no failure: with a proxy in the way, the time-out first leads to
    // another attempt without it.
    EXPECT_EQ(passAfter(*source, 22), nullptr);
    EXPECT_TRUE(capture.contains("Retrying connection to source (w/o proxy)."));
    rig.drive(*source, [&] { return rig.file.data.size() == 100; });
    EXPECT_EQ(rig.file.data, patternBytes(100));
    // Still one connection, so the retry did not go through the proxy again.
    EXPECT_EQ(proxy.connectionCount(), 1u);
}

TEST_F(CLIHttpSourceTimerTest, OriginMakesUpWhatPeersLack) {
    struct Case {
        const char* name;
        // Counted in bytes per second, whereas the record's targetSpeed is in units of 1024. The
        // last row shows which of them wins: 1000 here against 100 in the record gives a budget of
        // 2000.
        int64_t fileTarget;  // the File's target download speed; -1: the record's targetSpeed decides
        std::string extra;   // record members
        int64_t peerSpeed;
        bool emptyNetwork;
        // The lack is the target less the peers' speed. With 100 * 1024 wanted and 50 * 1024
        // coming in, two seconds of the missing 50 * 1024 make 102400. The value -1 stands for no
        // limit, where the peers suffice, the file is streamed or there are no peers to ask.
        int32_t budget;  // after the first computation (two seconds' worth at most)
    };
    const std::vector<Case> cases = {
        {"peers slower than the target", -1, R"(,"targetSpeed":100)", 50 * 1024, false, 2 * 50 * 1024},
        {"peers fast enough", -1, R"(,"targetSpeed":100)", 200 * 1024, false, -1},
        {"streamed", -1, R"(,"targetSpeed":100,"streamed":true)", 0, false, -1},
        {"no peers to ask", -1, R"(,"targetSpeed":100)", 0, true, -1},
        {"a target of the File", 1000, R"(,"targetSpeed":100)", 0, false, 2000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        QBTestHttpServer origin;
        // A silent origin sends nothing that could use up the budget before it is read.
        origin.addReply(QBTestHttpServer::silent(2000));
        rig.file.targetDownloadSpeed = c.fileTarget;
        rig.file.peerSpeed = c.peerSpeed;
        rig.file.emptyNet = c.emptyNetwork;
        rig.file.ranges.push_back({0, 100});
        auto source = rig.source(rig.record(origin.url("/f"), 1000, c.extra));
        rig.drive(*source, [&] { return !origin.requests().empty(); });
        source->update(true, true);
        // The base algorithm starts from the unlimited budget (-1), one byte short of its share.
        EXPECT_NEAR(source->getRecvBudget(), c.budget, 1);
    }
}

// ---- The connection pool ----

class CLIHttpSourcePoolTest : public CLIHttpSourceTest {
protected:
    // Without a pool in the engine nothing is kept for reuse; the tests of the base fixture run
    // that way.
    void SetUp() override { rig.file.engine.pool = &pool; }
    // Built from the Rig's engine and configuration. The Rig belongs to the base class, so it
    // exists before the pool and is destroyed after it.
    CLIPersistentConnectionPool pool{&rig.file.engine, rig.client.configuration};
};

TEST_F(CLIHttpSourcePoolTest, SecondSourceTakesTheIdleConnection) {
    server.serveBytes("/f", patternBytes(2000));
    rig.file.ranges = {{0, 1000}};
    auto first = rig.source(rig.record(server.url("/f"), 2000));
    rig.drive(*first, [&] { return rig.file.data.size() == 1000; });
    // Ending the source is what hands its idle connection to the pool. The answer has been read to
    // its end, so the next request can follow on the same connection.
    first.reset();
    EXPECT_EQ(pool.httpCount(), 1u);

    rig.file.ranges = {{1000, 1000}};
    auto second = rig.source(rig.record(server.url("/f"), 2000));
    // The count drops to zero before the second source has made a pass, so the connection is taken
    // while the source is being created.
    EXPECT_EQ(pool.httpCount(), 0u);
    rig.drive(*second, [&] { return rig.file.data.size() == 2000; });
    EXPECT_EQ(rig.file.data, patternBytes(2000));
    const auto heads = server.connectionHeads();
    // One connection carrying two heads is the proof of reuse, since the right content alone could
    // also have come over a second connection.
    ASSERT_EQ(heads.size(), 1u);
    ASSERT_EQ(heads[0].size(), 2u);
    EXPECT_TRUE(heads[0][1].find("Range: bytes=1000-1999\r\n") != std::string::npos);
}

TEST_F(CLIHttpSourcePoolTest, WholeBodyForAnInitialRangeIsNotPooled) {
    // A server that ignores the range sends 200000 bytes where 1000 were wanted. The unread rest
    // would be taken for the start of the next answer if the connection were used again, so the
    // source must close it.
    server.addReply(QBTestHttpServer::Reply{
        {QBTestHttpServer::rawResponse("HTTP/1.1 200 OK", {"Content-Length: 200000"}, patternBytes(200000))},
        0,
        false});
    rig.file.ranges = {{0, 1000}};
    auto first = rig.source(rig.record(server.url("/f"), 200000));
    EXPECT_TRUE(rig.drive(*first));
    // The name stands for a good end: the wanted bytes are in the File, and only the connection
    // cannot go on.
    EXPECT_EQ(rig.file.lastFailure(), &Result::SUCCESS_CLOSE);
    EXPECT_EQ(rig.file.data, patternBytes(1000));
    first.reset();
    EXPECT_EQ(pool.httpCount(), 0u);

    // The queued 200 has been used up. From here the server answers from these bytes, so that the
    // second source gets the range it asks for.
    server.serveBytes("/f", patternBytes(200000));
    rig.file.ranges = {{1000, 1000}};
    auto second = rig.source(rig.record(server.url("/f"), 200000));
    rig.drive(*second, [&] { return rig.file.data.size() == 2000; });
    EXPECT_EQ(rig.file.data, patternBytes(2000));
    // The second source had to open its own connection, and its bytes from 1000 on follow the
    // first thousand without a fault.
    EXPECT_EQ(server.connectionCount(), 2u);
}

TEST_F(CLIHttpSourcePoolTest, TlsConnectionsAreNeverPooled) {
    TestTrust trust;
    ASSERT_TRUE(trust.ready);
    const qbtest::TestCaFiles& ca = trust.ca;
    QBTestProxyTlsFront front(ca.serverPem, server.endpoint());
    server.serveBytes("/f", patternBytes(1000));
    // Half the file is asked for, so the connection ends up idle after a complete answer. The same
    // situation over plain HTTP would put it in the pool.
    rig.file.ranges = {{0, 500}};
    auto source = rig.source(rig.record("https://" + front.endpoint() + "/f", 1000));
    rig.drive(*source, [&] { return rig.file.data.size() == 500; });
    EXPECT_EQ(rig.file.data, patternBytes(500));
    source.reset();
    // The count is read after the source has gone, the moment at which a plain connection would
    // have been handed over.
    EXPECT_EQ(pool.httpCount(), 0u);
}

}  // namespace
