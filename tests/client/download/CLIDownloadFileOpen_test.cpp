/*
 * Drives a download File's open, and the searching, finishing and completing around it, against a
 * loopback HTTP server, a temporary data file and a settable clock, then checks the record, the
 * log and the disk. A test builds a stored record from JSON members, passes it to makeFile and
 * calls the File's methods in the order the engine would; the record outlives the File and carries
 * the verdict. With _openFile(true) the open takes several calls: a size request starts, later
 * calls poll it, and its answer either opens the data file or ends the download with a state and
 * an error. Cases of one test share the fixture, so log, data file and configuration have to be
 * reset between them where they matter. A data handle that is still open at the end of a case is
 * closed explicitly.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "CLIDownloadFileTestFile.h"
#include "CLIError.h"
#include "CLIGlobalData.h"
#include "CLIIntegrityChecker.h"
#include "CLIPauseReason.h"
#include "PlatformFs.h"
#include "QBHashAlgorithm.h"
#include "QBHasher.h"
#include "QBJsonArray.h"
#include "QBString.h"
#include "QBTestHttpServer.h"
#include "QBTestLoopback.h"
#include "QBTestTempDir.h"
#include "QBTimeClock.h"
#include "QBTimeTestClock.h"

namespace {

using StoredRecord = QBFileAttributes;
using S = QBFileState;

class CLIDownloadFileOpenTest : public testing::Test, public CLIDownloadFileFixture {
protected:
    // The size request carries this GUID in its x-marrowgate-clientguid header, so the value here
    // and the one expected in the request text must stay the same.
    CLIDownloadFileOpenTest() {
        client.globalData.setString(CLIGlobalData::GUID, "0123456789abcdef0123456789abcdef");
    }

    // Calls _openFile as the engine's passes do until the size request has ended.
    bool openUntilSized(CLITestDownloadFile& file) {
        // The answer comes over a real socket, so the wait is bounded by the real steady clock and
        // not by the product's clock, which a test may have replaced. Ten seconds only limits a
        // hang; a normal answer ends the loop long before.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        // The first call starts the request and the later ones collect its answer. Until
        // hasSizeRequest turns false, a true result means no more than that nothing has failed so
        // far; a false result ends the loop at once.
        bool result = file._openFile(true);
        while (result && file.hasSizeRequest() && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            result = file._openFile(true);
        }
        // Reached with the request still running only when the deadline passed, so a hang is
        // reported here instead of showing up as a puzzling state later.
        EXPECT_FALSE(file.hasSizeRequest());
        return result;
    }

    // Googletest builds a new fixture for each TEST_F, so every test has its own server, but the
    // cases looped over inside one test share it and its list of requests grows from case to case.
    QBTestHttpServer server;
};

// Feeds one canned reply per case to the size request and follows it into the record. A usable
// size opens the data file; a refusal, a missing file, a zero size or an unexpected status ends
// the download in its own state, with its own error text.
TEST_F(CLIDownloadFileOpenTest, TheSizeRequestDecidesHowTheDownloadGoesOn) {
    // The fields up to method describe the request side, the rest what must be found afterwards. A
    // null logged means that the case makes no claim about the log.
    struct Case {
        const char* name;
        const char* path;
        bool disableGetHead;
        std::string reply;
        const char* method;  // of the request
        bool opened;
        const QBFileState* state;
        int64_t size;
        const char* errorString;
        const char* extraFailureInfo;
        const char* logged;
    };
    const std::string forbidden = CLIErrorForbidden::TEXT;
    // The size comes from a different header depending on the method. A HEAD answer gives it as
    // Content-Length: 10000, while the GET asks for a single byte, so its Content-Length is 1 and
    // the 10000 has to be taken from behind the slash in "bytes 0-0/10000". Reading Content-Length
    // in both would record a size of 1.
    const Case cases[] = {
        {"HEAD 200", "/file.bin", false,
         QBTestHttpServer::rawResponse(
             "HTTP/1.1 200 OK", {"Content-Length: 10000", "X-Marrowgate-Auth: token-1", "Set-Cookie: a=1"},
             ""),
         "HEAD", true, &S::S_DOWNLOADING, 10000, "", "",
         "HEAD request for size returned size of 10000 for '"},
        {"manifest by GET 206", "/ms/v.ism/Manifest", false,
         QBTestHttpServer::rawResponse("HTTP/1.1 206 Partial Content",
                                       {"Content-Range: bytes 0-0/10000", "Content-Length: 1",
                                        "X-Marrowgate-Auth: token-1", "Set-Cookie: a=1"},
                                       "x"),
         "GET", true, &S::S_DOWNLOADING, 10000, "", "", nullptr},
        {"manifest by HEAD when disabled", "/ms/v.ism/Manifest", true,
         QBTestHttpServer::rawResponse(
             "HTTP/1.1 200 OK", {"Content-Length: 10000", "X-Marrowgate-Auth: token-1", "Set-Cookie: a=1"},
             ""),
         "HEAD", true, &S::S_DOWNLOADING, 10000, "", "", nullptr},
        {"404", "/file.bin", false,
         QBTestHttpServer::rawResponse("HTTP/1.1 404 Not Found", {"Content-Length: 0"}, ""), "HEAD", false,
         &S::S_NOT_FOUND, 0, "File not found.", "", "Marking NOTFOUND. No reference #"},
        {"403 from a cache", "/file.bin", false,
         QBTestHttpServer::rawResponse("HTTP/1.1 403 Forbidden",
                                       {"Content-Length: 0", "X-Cache: MISS from edge"}, ""),
         "HEAD", false, &S::S_FORBIDDEN, 0, "Access denied.", "X-Cache: MISS from edge",
         "403 response, Drevik X-Cache header: MISS from edge"},
        {"401", "/file.bin", false,
         QBTestHttpServer::rawResponse("HTTP/1.1 401 Unauthorized", {"Content-Length: 0"}, ""), "HEAD", false,
         &S::S_FORBIDDEN, 0, "Access denied.", "", nullptr},
        {"zero size", "/file.bin", false,
         QBTestHttpServer::rawResponse("HTTP/1.1 200 OK", {"Content-Length: 0"}, ""), "HEAD", false,
         &S::S_FORBIDDEN, 0, "Access denied.Zero file size", "",
         "HEAD request for size returned a size of 0 for '"},
        {"other status", "/file.bin", false,
         QBTestHttpServer::rawResponse("HTTP/1.1 500 Oops", {"Content-Length: 4"}, "oops"), "HEAD", false,
         &S::S_PAUSED, 0, "Received an unexpected HTTP response.", "",
         "' with status code 500.  Pausing. No reference # in HEAD requests, it's part of the body. Error: "},
    };
    // The server's request list is cumulative, so a case proves that it sent exactly one request
    // by comparing with the count the case before it left.
    size_t requestsBefore = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A line logged by an earlier case would otherwise satisfy the contains check of this one.
        log.clear();
        // An earlier case that opened leaves a 10002-byte file behind; removing it makes this case
        // start without any data.
        std::remove(dataPath().c_str());
        // Written in each pass, false included, because the configuration outlives the case: the
        // true of the third case would otherwise decide the method of the ones after it.
        client.configuration.setBool(CLIConfig::DisableGetHead.toString(), c.disableGetHead);
        // Queued before the File exists, since the first _openFile may already send the request.
        server.addReply(QBTestHttpServer::Reply{{c.reply}});
        auto record =
            makeRecord(R"("cookieString": "c=2", "referer": "http://ref.test/", "basicAuth": "dXNlcjpwdw==",)"
                       R"( "queryAuth": "qa=1", "transId": 171)",
                       "DOWNLOADING", server.url(c.path));
        auto file = makeFile(record);

        EXPECT_EQ(openUntilSized(*file), c.opened);

        const std::vector<std::string> requests = server.requests();
        ASSERT_EQ(requests.size(), requestsBefore + 1);
        const std::string request = requests.back();
        requestsBefore = requests.size();
        // rfind with position 0 can match at the start alone, which makes this a starts-with test.
        // It pins the whole request line, including the record's queryAuth appended to the path as
        // "?qa=1".
        EXPECT_EQ(request.rfind(std::string(c.method) + " " + c.path + "?qa=1 HTTP/1.0\r\n", 0), 0u)
            << request;
        // The equality works in both directions: a GET must limit itself to one byte, or it would
        // fetch the whole body just to learn its size, and a HEAD must carry no range.
        EXPECT_EQ(QBContainsI(request, "range:bytes=0-0\r\n"), std::string(c.method) == "GET") << request;
        EXPECT_TRUE(QBContainsI(request, "x-marrowgate-clientguid:0123456789abcdef0123456789abcdef\r\n"))
            << request;
        EXPECT_TRUE(QBContainsI(request, "cookie:c=2\r\n")) << request;
        EXPECT_TRUE(QBContainsI(request, "referer:http://ref.test/\r\n")) << request;
        EXPECT_TRUE(QBContainsI(request, "authorization:Basic dXNlcjpwdw==\r\n")) << request;
        // Both tracking entries of the same name go out.
        EXPECT_TRUE(QBContainsI(request, "pragma:ovrane-x-cache-on\r\n")) << request;
        EXPECT_TRUE(QBContainsI(request, "pragma:ovrane-x-get-request-id\r\n")) << request;
        // The request id is the record's transId in hexadecimal, padded to eight digits: 171 is
        // 0xab, hence 000000ab.
        EXPECT_TRUE(QBContainsI(request, "x-ovrane-request-id:000000ab\r\n")) << request;

        // States are compared by address, so the record must hand back the very same state object
        // that the table points to; the text is printed merely to make a failure readable.
        EXPECT_EQ(&record->getState(), c.state) << record->getState().toString();
        EXPECT_EQ(record->calc64(StoredRecord::SIZE), c.size);
        EXPECT_EQ(record->getString(StoredRecord::EXTRA_FAILURE_INFO), c.extraFailureInfo);
        if (c.logged != nullptr) {
            EXPECT_TRUE(log.contains(c.logged));
        }
        // The token and the new cookie are looked at when the answer was accepted. The origin's
        // a=1 joins the c=2 the record already had instead of replacing the whole cookie string.
        if (c.opened) {
            EXPECT_TRUE(file->getFileHandle()->isOpenForDownload());
            EXPECT_EQ(QBFileSize(dataPath()), 10002);  // 10 blocks need 2 map bytes
            EXPECT_EQ(record->getString(StoredRecord::AUTH_TOKEN), "token-1");
            EXPECT_EQ(record->getString(StoredRecord::COOKIE_STRING), "a=1; c=2");
            // Done by hand because the handle is still open here and the next case removes the
            // file at this path.
            file->getFileHandle()->closeForDownload();
        } else {
            EXPECT_EQ(record->getString(StoredRecord::ERROR_STRING), c.errorString);
        }
        // Of the table's end states only PAUSED gets its reason checked; of these cases it is the
        // status 500 that ends so.
        if (&record->getState() == &S::S_PAUSED) {
            EXPECT_EQ(record->getString(StoredRecord::PAUSE_REASON), "unexpected_head_response");
        }
    }
}

// A size request that gets no answer ends after the broker's 60 silent seconds, and the record says
// it timed out: "Request timeout" when the origin took the request, "Server unreachable" when the
// connection never came up.

// The size request's answer keeps the origin's texts within their bounds, as a source's answers
// do: a token or an X-Cache longer than any real one is not kept, nor a cookie beyond the bound
// of an origin's cookies; each is said. A token or a cookie the download had goes with a new one
// that cannot be kept, and the download pauses rather than go on with it.
TEST_F(CLIDownloadFileOpenTest, TheSizeRequestKeepsTheOriginsTextsWithinTheirBounds) {
    // The bounds are met from both sides. A token of 1024 characters is kept and one of 1025 is
    // not. For X-Cache the header name counts too: "X-Cache: " is 9 characters, so 9 + 1015 = 1024
    // is kept and 9 + 1016 = 1025 is not. The cookie total of 4109 is "c=2" (3), "; " (2), "big="
    // (4) and 4100 characters of value.
    const struct {
        const char* name;
        std::string reply;
        // An unkept text alone does not stop the open: with no earlier credential under that name
        // the download goes on without it. It stops when the new value was to take the place of
        // one the record had, because neither the old nor the new can then be used.
        bool opened;
        std::string authToken;
        const char* cookies;
        std::string extraFailureInfo;
        // The pieces of a message on either side of the URL, each looked up by itself; their order
        // in the log is not checked.
        std::vector<std::string> logged;
        // A default, so that the cases which leave out the last two fields start from the cookie
        // c=2 and have no token. The first case overrides it with a token and two cookies: c is
        // dropped because the origin sent a new c, while a=1 stays because it did not.
        std::string kept = R"("cookieString": "c=2")";
        const char* errorString = nullptr;  // when it says
    } cases[] = {
        {"a stale token and cookie go with new ones longer than any real one",
         QBTestHttpServer::rawResponse(
             "HTTP/1.1 200 OK",
             {"Content-Length: 10000", "X-Marrowgate-Auth: " + std::string(1025, 't'),
              "Set-Cookie: c=" + std::string(4100, 'v')},
             ""),
         false,
         "",
         "a=1",
         "",
         {"Dropping the X-Marrowgate-Auth that '", "' had: the origin's new one (1025 bytes) cannot be kept",
          "Dropping 1 cookie(s) that '", "to PAUSED state: a credential its origin sent could not be kept."},
         R"("cookieString": "a=1; c=2", "authToken": "stale")",
         "Disk Error.The origin's new credential could not be kept"},
        {"a token at the bound",
         QBTestHttpServer::rawResponse(
             "HTTP/1.1 200 OK",
             {"Content-Length: 10000", "X-Marrowgate-Auth: " + std::string(1024, 't'), "Set-Cookie: a=1"},
             ""),
         true,
         std::string(1024, 't'),
         "a=1; c=2",
         "",
         {}},
        {"a token and a cookie longer than any real one",
         QBTestHttpServer::rawResponse(
             "HTTP/1.1 200 OK",
             {"Content-Length: 10000", "X-Marrowgate-Auth: " + std::string(1025, 't'),
              "Set-Cookie: big=" + std::string(4100, 'v')},
             ""),
         true,
         "",
         "c=2",
         "",
         {"Not keeping the X-Marrowgate-Auth of '", "': 1025 bytes, longer than any real one (at most 1024).",
          "Not keeping 1 cookie(s) of '", "': with them its cookies would come to 4109 bytes"}},
        {"an X-Cache at the bound",
         QBTestHttpServer::rawResponse("HTTP/1.1 403 Forbidden",
                                       {"Content-Length: 0", "X-Cache: " + std::string(1015, 'x')}, ""),
         false,
         "",
         "c=2",
         "X-Cache: " + std::string(1015, 'x'),
         {}},
        {"an X-Cache longer than any real one",
         QBTestHttpServer::rawResponse("HTTP/1.1 403 Forbidden",
                                       {"Content-Length: 0", "X-Cache: " + std::string(1016, 'x')}, ""),
         false,
         "",
         "c=2",
         "",
         {"Not keeping the X-Cache of '", "': 1025 bytes, longer than any real one"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        log.clear();
        // The cases that open leave a sized file behind, which must not become the starting point
        // of the next one.
        std::remove(dataPath().c_str());
        server.addReply(QBTestHttpServer::Reply{{c.reply}});
        auto record = makeRecord(c.kept, "DOWNLOADING", server.url("/file.bin"));
        auto file = makeFile(record);
        EXPECT_EQ(openUntilSized(*file), c.opened);
        // Just the case with a replaced credential names an error; the 403 cases also fail to
        // open, but their state is not looked at here.
        if (c.errorString != nullptr) {
            EXPECT_EQ(record->getString(StoredRecord::ERROR_STRING), c.errorString);
            EXPECT_EQ(record->getState().toString(), "PAUSED");
        }
        EXPECT_EQ(record->getString(StoredRecord::AUTH_TOKEN), c.authToken);
        EXPECT_EQ(record->getString(StoredRecord::COOKIE_STRING), c.cookies);
        EXPECT_EQ(record->getString(StoredRecord::EXTRA_FAILURE_INFO), c.extraFailureInfo);
        for (const std::string& fragment : c.logged) {
            EXPECT_TRUE(log.contains(fragment)) << fragment;
        }
        if (c.opened) {
            file->getFileHandle()->closeForDownload();
        }
    }
}
// A size answer whose fresh credential cannot be kept also reaches the download through the
// control plane's search result that reports an authentication failure and opens it again: the
// download pauses there as on every road (the disk error, the one line, neither token left), and
// the search result ends the File.
TEST_F(CLIDownloadFileOpenTest, ASearchResultThatMeetsACredentialNotKeptPausesTheDownload) {
    // Carries 1025 characters of token, one above the bound, against a record that already has a
    // token, which is the combination that pauses.
    server.addReply(QBTestHttpServer::Reply{{QBTestHttpServer::rawResponse(
        "HTTP/1.1 200 OK", {"Content-Length: 10000", "X-Marrowgate-Auth: " + std::string(1025, 't')}, "")}});
    auto record = makeRecord(R"("authToken": "stale")", "DOWNLOADING", server.url("/file.bin"));
    auto file = makeFile(record);
    // Both calls below get this same message. What differs is the state of the size request: none
    // at the first, an answered one at the second.
    QBData authFailure("QBP/1.0 SEARCHRESULT");
    authFailure.setValue("AuthFailure", "true");
    EXPECT_FALSE(file->onSEARCHRESULT(authFailure)) << "the size request starts";
    // The answer has to have arrived before the second search result, otherwise that call would
    // find the request still running and prove nothing about the credential.
    ASSERT_TRUE(file->awaitSizeAnswer());
    // Cleared between the two calls so that the count below covers what the second one logs and
    // nothing else.
    log.clear();
    // True is the signal that the File is finished, as opposed to the false above, which keeps it
    // alive while its size request runs.
    EXPECT_TRUE(file->onSEARCHRESULT(authFailure)) << "the File ends";
    EXPECT_FALSE(file->hasSizeRequest());
    EXPECT_EQ(record->getState().toString(), "PAUSED");
    EXPECT_EQ(record->getString(StoredRecord::ERROR_STRING),
              "Disk Error.The origin's new credential could not be kept");
    EXPECT_EQ(record->getString(StoredRecord::AUTH_TOKEN), "");
    // Searched as one unbroken text with the URL inside, which is stricter than the separate
    // fragments used in the table of the test before.
    EXPECT_TRUE(log.contains("Dropping the X-Marrowgate-Auth that '" + server.url("/file.bin") +
                             "' had: the origin's new one (1025 bytes) cannot be kept: longer than any real "
                             "one (at most 1024)."));
    // Counted and not just searched for: the open and the search result both take part in the
    // ending, and the pause must still be logged a single time.
    EXPECT_EQ(log.count("to PAUSED state: a credential its origin sent could not be kept."), 1u);
}

// Tells the two kinds of silence apart. In one the connection is up and the request delivered, in
// the other the connection never gets established; both end PAUSED as a connectivity error, and
// the sub-error and text say which it was.
TEST_F(CLIDownloadFileOpenTest, ASizeRequestWithoutAnAnswerPausesWithTheTimeout) {
    struct Case {
        const char* name;
        bool accepts;
        const char* errorString;
        int64_t subError;
    };
    const Case cases[] = {
        {"origin takes the request and stays silent", true, "Connectivity Error.Request timeout", 2},
        {"connection never comes up", false, "Connectivity Error.Server unreachable", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::remove(dataPath().c_str());
        // A listener whose one place in its queue is taken answers no further connection.
        uint16_t fullPort = 0;
        // The port is returned through the first argument, and the second asks for the smallest
        // queue. The listener never accepts, so a connection that was queued keeps its place.
        const int full = qbtest::listenLoopback(fullPort, 0);
        // Takes the one place in the queue. It has to stay open until the case is over, because
        // closing it could let the download's own connection through.
        const int filler = qbtest::connectLoopback(fullPort);
        ASSERT_GE(filler, 0);
        // Taken before the File is made, so that the wait below can recognise this case's request
        // among those of earlier cases.
        const size_t requestsBefore = server.requests().size();
        if (c.accepts) {
            server.addReply(QBTestHttpServer::silent(30000));
        }
        // From here on the product's time moves only when the test advances it, which makes the
        // 60-second limit testable without waiting. The waiting loop below uses the real clock for
        // the same reason: it spends none of those seconds.
        QBTimeTestClock clock(QBGetTimeUsec());
        auto record = makeRecord("", "DOWNLOADING",
                                 c.accepts ? server.url("/file.bin")
                                           : "http://127.0.0.1:" + std::to_string(fullPort) + "/file.bin");
        auto file = makeFile(record);
        // Starts the request and returns true, since nothing has failed yet.
        EXPECT_TRUE(file->_openFile(true));
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        // Without this wait the time could be advanced before the request reached the server, and
        // the case would then end as an unreachable server instead of a request timeout. The other
        // case has no request to wait for and skips the loop.
        while (c.accepts && server.requests().size() == requestsBefore &&
               std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            EXPECT_TRUE(file->_openFile(true));
        }
        // At 59 seconds the request must still be alive; the 2 seconds added below bring it to 61,
        // past the limit of 60. The pair brackets the limit from both sides.
        clock.advanceSeconds(59);
        EXPECT_TRUE(file->_openFile(true));
        EXPECT_TRUE(file->hasSizeRequest());
        clock.advanceSeconds(2);
        // The timeout is noticed by the poll itself: no callback fires when the clock moves, so it
        // takes this call to end the request and pause the record.
        EXPECT_FALSE(file->_openFile(true));
        EXPECT_FALSE(file->hasSizeRequest());
        EXPECT_EQ(&record->getState(), &S::S_PAUSED) << record->getState().toString();
        EXPECT_EQ(record->calc64(StoredRecord::ERROR), CLIErrorConnectivityError::CODE);
        EXPECT_EQ(record->calc64(StoredRecord::SUB_ERROR), c.subError);
        EXPECT_EQ(record->getString(StoredRecord::ERROR_STRING), c.errorString);
        ::close(filler);
        ::close(full);
    }
}

TEST_F(CLIDownloadFileOpenTest, ADownloadWithoutIntegrityDataWaitsForItsSize) {
    // A record of the new mechanism learns its size from elsewhere: no request, and no failure.
    auto record = makeRecord(R"("newDownloadMechanism": true)");
    auto file = makeFile(record);
    // True here means "not failed" and not "open": the handle stays closed, as checked below, and
    // a later open can proceed once the size is known.
    EXPECT_TRUE(file->_openFile(false));
    EXPECT_FALSE(file->hasSizeRequest());
    EXPECT_TRUE(server.requests().empty());
    EXPECT_FALSE(file->getFileHandle()->isOpenForDownload());
}

// An unfinished file is as long as its data plus the block map behind it, 10000 + 2 bytes here,
// and is brought to that length when it differs. A COMPLETE file has no map, so its 10000 bytes
// are right and must not grow.
TEST_F(CLIDownloadFileOpenTest, ThePartialFileIsSizedWithItsBlockMapAndACompleteOneIsLeftAlone) {
    struct Case {
        const char* name;
        const char* status;
        // A value of -1 means that no file exists before the open, which differs from a file of
        // length 0.
        int64_t lengthBefore;
        int64_t lengthAfter;
        // The verified bitmask survives if the file has the length expected for its state. A
        // missing file or one of 500 bytes cannot hold the blocks the mask speaks of, so the mask
        // is dropped.
        bool maskKept;
        const char* openedAs;
    };
    const Case cases[] = {
        {"new partial file", "DOWNLOADING", -1, 10002, false, "Opening existing file '"},
        {"partial file of the wrong length", "DOWNLOADING", 500, 10002, false, "for reading and writing."},
        {"partial file of the right length", "PAUSED", 10002, 10002, true, "for reading and writing."},
        {"complete file", "COMPLETE", 10000, 10000, true, "' for reading."},
    };
    // Without this flag the open would leave no history, and the array read at the end of each
    // case would not be there.
    setCidFlag(CLIConfig::RecordOpenFile, true);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        log.clear();
        std::remove(dataPath().c_str());
        if (c.lengthBefore >= 0) {
            ASSERT_TRUE(QBFileSave(dataPath(), std::string(static_cast<size_t>(c.lengthBefore), 'z')));
        }
        auto record = makeRecord(R"("size": 10000, "progress": 10000, "verifiedBitmask": "gA==")", c.status);
        auto file = makeFile(record);
        ASSERT_TRUE(file->_openFile(false));
        EXPECT_TRUE(file->getFileHandle()->isOpenForDownload());
        EXPECT_EQ(QBFileSize(dataPath()), c.lengthAfter);
        EXPECT_EQ(record->getData().contains(StoredRecord::VERIFIED_BITMASK.toString()), c.maskKept);
        EXPECT_TRUE(log.contains(c.openedAs));
        // A complete file is opened for reading alone, an unfinished one for update without being
        // truncated; the history keeps the mode next to the configuration version.
        const std::string mode = std::string(c.status) == "COMPLETE" ? "rb" : "rb+";
        // The whole array is compared, so the open must have recorded itself exactly once.
        EXPECT_EQ(record->getData().getArray(StoredRecord::OPEN_HISTORY.toString())->serialize(-1),
                  "[\"" + CLIConfig::getConfigurationVersion(client.configuration) + "_" + mode + "\"]");
        file->getFileHandle()->closeForDownload();
    }
}

// Covers the three stages of the history: switched off, switched on but empty, and full.
TEST_F(CLIDownloadFileOpenTest, TheOpenHistoryEndsWithCapped) {
    auto record = makeRecord("");
    auto file = makeFile(record);
    // With the flag off the call must add nothing; the "no history" seen after switching it on
    // confirms that this entry was not stored.
    file->_recordOpenFile("rb+");
    EXPECT_TRUE(log.contains("RecordOpenFile not enabled for 0"));
    EXPECT_EQ(file->_getOpenFileHistory(), "not enabled");

    setCidFlag(CLIConfig::RecordOpenFile, true);
    EXPECT_EQ(file->_getOpenFileHistory(), "no history");
    // Two more than the limit of 50. Passes 0 to 49 are stored, pass 50 stores the word "capped"
    // in place of its mode, and pass 51 stores nothing, which gives 51 entries and one log line
    // for each of the two refusals.
    for (int i = 0; i < 52; ++i) {
        file->_recordOpenFile(i % 2 == 0 ? "rb+" : "wb+");
    }
    const QBJsonArray* history = record->getData().getArray(StoredRecord::OPEN_HISTORY.toString());
    ASSERT_EQ(history->size(), 51u);
    const std::string version = CLIConfig::getConfigurationVersion(client.configuration);
    EXPECT_EQ(history->at(0)->serialize(-1), "\"" + version + "_rb+\"");
    // Index 49 is the last real entry; 49 is odd, so its mode is wb+.
    EXPECT_EQ(history->at(49)->serialize(-1), "\"" + version + "_wb+\"");
    EXPECT_EQ(history->at(50)->serialize(-1), "\"capped\"");
    EXPECT_EQ(log.count("History limit hit (50) not recording any more history for '"), 1u);
    EXPECT_EQ(log.count("Over the history limit (50) not recording."), 1u);
    EXPECT_TRUE(QBEndsWith(file->_getOpenFileHistory(), ",\"capped\"]"));
}

// The real file system with a free space the test chooses (negative: the query fails).
class FreeSpaceFs : public PlatformFs {
public:
    explicit FreeSpaceFs(int64_t freeBytes) : m_free(freeBytes) {}
    // The single override: all other file operations go to the real file system, so a download can
    // still create and write its data file. The total is always twice the free space and exists
    // just to fill the second result.
    int diskSpace(const char*, int64_t* freeBytes, int64_t* totalBytes) override {
        if (m_free < 0) {
            // A failing query has to look like a failed system call, with -1 returned and errno
            // set.
            errno = EIO;
            return -1;
        }
        *freeBytes = m_free;
        *totalBytes = m_free * 2;
        return 0;
    }

private:
    int64_t m_free;
};

// What is still needed is the size less the progress: 10485760 - 1048576 = 9437184 bytes. Exactly
// that much free space is refused and one byte more is accepted. When the query fails the check
// passes, because an unknown amount is no reason to stop a download.
TEST_F(CLIDownloadFileOpenTest, TheFreeSpaceMustExceedWhatIsStillNeeded) {
    // These two repeat the numbers written in the record's JSON below and must be changed together
    // with them.
    constexpr int64_t SIZE = 10 << 20;
    constexpr int64_t PROGRESS = 1 << 20;
    struct Case {
        int64_t freeBytes;
        bool accepted;
    };
    for (const Case& c : {Case{SIZE - PROGRESS, false}, Case{SIZE - PROGRESS + 1, true}, Case{-1, true}}) {
        SCOPED_TRACE(c.freeBytes);
        FreeSpaceFs fs(c.freeBytes);
        // Declared after fs, so it is destroyed first and the replacement is lifted while the
        // object it refers to still exists.
        PlatformFsOverride use(fs);
        auto record = makeRecord(R"("size": 10485760, "progress": 1048576)");
        auto file = makeFile(record);
        EXPECT_EQ(file->_checkSpace(), c.accepted);
        // The refusal is also kept as a pending condition on the File, apart from the error text
        // on the record.
        EXPECT_EQ(file->hasPendingInsufficientDiskSpace(), !c.accepted);
        EXPECT_EQ(record->getString(StoredRecord::ERROR_STRING),
                  c.accepted ? "" : CLIErrorDiskError::TEXT + "Insufficient Disk Space");
        // The open stops there.
        EXPECT_EQ(file->_openFile(false), c.accepted);
        // A refused open never got as far as the data file, so there is no handle to close.
        if (c.accepted) {
            file->getFileHandle()->closeForDownload();
        }
    }
}

// A record that has not been placed yet has no folder whose space could be checked: the check
// passes instead of ending the process on the empty path.
TEST_F(CLIDownloadFileOpenTest, TheSpaceCheckOfAnUnplacedRecordPasses) {
    auto record = makeRecord(R"("size": 10485760)");
    // makeRecord supplies a path, so it is emptied here, before the File is built from the record.
    record->setString(StoredRecord::PATH, "");
    auto file = makeFile(record);
    EXPECT_TRUE(file->_checkSpace());
    EXPECT_FALSE(file->hasPendingInsufficientDiskSpace());
}

// init opens the download: a new-mechanism record waits for its size without a request; one that
// cannot get the space it needs fails with the Warn and leaves the disk error on the record.
TEST_F(CLIDownloadFileOpenTest, InitOpensTheDownloadOrFailsWithTheOpensReason) {
    {
        auto file = makeFile(makeRecord(R"("newDownloadMechanism": true)"));
        // Created after makeFile, so it holds what init logs and nothing from the construction.
        QBLogCapture capture;
        EXPECT_TRUE(file->init());
        EXPECT_TRUE(server.requests().empty());
        EXPECT_FALSE(capture.contains("during initialization"));
    }
    {
        // One free byte against the 10485760 that are needed, so the open inside init fails at the
        // space check, before any data file is touched.
        FreeSpaceFs fs(1);
        PlatformFsOverride use(fs);
        auto record = makeRecord(R"("size": 10485760)");
        auto file = makeFile(record);
        QBLogCapture capture;
        EXPECT_FALSE(file->init());
        EXPECT_TRUE(capture.contains("Error occurred in _openFile() during initialization"));
        // init adds its own warning to the log but leaves the error that the open put on the
        // record, so the user sees the cause and not the step that failed.
        EXPECT_EQ(record->getString(StoredRecord::ERROR_STRING), CLIErrorDiskError::TEXT + "Insufficient Disk Space");
    }
}

// Polls the search once per simulated second for 40 minutes and measures how far apart the
// searches really were.
TEST_F(CLIDownloadFileOpenTest, SearchesArePacedUpToTenMinutes) {
    QBTimeTestClock clock(1000000000000);
    // Needed for any search at all: an offline client refuses before the pacing is looked at.
    client.globalData.setBool(CLIGlobalData::CONNECTED_TO_CN, true);
    auto file = makeFile(makeRecord(""));
    std::vector<int64_t> searchTimes;
    for (int second = 0; second <= 2400; ++second) {
        // A search shows itself through its log line. If the count rose during the call, this
        // second was one of those that searched; the other polls were held back by the timer.
        const size_t before = log.count("sources (have 0, 0 ready, target is ");
        file->_searchAgain(3, false);
        if (log.count("sources (have 0, 0 ready, target is ") != before) {
            searchTimes.push_back(second);
        }
        clock.advanceSeconds(1);
    }
    EXPECT_TRUE(log.contains("'; will re-search in 10s."));
    std::vector<int64_t> gaps;
    // Starts at 1 since a gap needs two times; with fewer than two searches the list stays empty
    // and the comparison below fails.
    for (size_t i = 1; i < searchTimes.size(); ++i) {
        gaps.push_back(searchTimes[i] - searchTimes[i - 1]);
    }
    // A timer expires strictly after its duration: each gap is one second of polling longer.
    const std::vector<int64_t> expected = {11, 21, 41, 81, 161, 321, 601, 601};
    // The interval starts at 10 seconds and doubles up to the cap: 10, 20, 40, 80, 160, 320, then
    // 600 where doubling would give 640. With the extra second each, the eight gaps add up to
    // 1838, which fits into the 2400 seconds polled. The min keeps the range valid when fewer gaps
    // were seen.
    EXPECT_EQ(std::vector<int64_t>(gaps.begin(), gaps.begin() + std::min(gaps.size(), expected.size())),
              expected);

    // A forced search shortens the interval without restarting the timer.
    const int64_t start = file->getSearchTimer().start;
    file->_searchAgain(0, true);
    EXPECT_TRUE(log.contains("Searching for metadata for download '"));
    EXPECT_EQ(file->getSearchTimer().duration, CLIDownloadManager::File::SEARCH_FORCED_USEC);
    // Keeping the start means that time already waited still counts towards the shortened
    // interval; restarting it would push the next search further away.
    EXPECT_EQ(file->getSearchTimer().start, start);
}

// Every case is refused for its own reason, and the log must name that reason. The search is
// forced each time, which shows that forcing overrides the pacing but none of these refusals.
TEST_F(CLIDownloadFileOpenTest, SomeDownloadsNeverSearch) {
    struct Case {
        const char* name;
        const char* members;
        // True in all cases but the first, because the offline refusal would otherwise hide the
        // one under test.
        bool online;
        const char* logged;
    };
    const Case cases[] = {
        {"offline", "", false, "Not performing search, because we are offline"},
        {"simple mode", R"("simpleDownloadMechanism": true)", true,
         "' because it is in simple download mode."},
        {"re-streaming", R"("restreaming": true)", true, "' because it is re-streaming."},
        {"streamed with failures", R"("streamed": true, "failedBytes": 1)", true,
         "' because it is streaming and had hash failures."},
        {"origin only", R"("newDownloadMechanism": true, "gotSettings": true, "originOnly": true)", true,
         "', because we are downloading only from the origin in new download mode or the settings are "
         "unknown"},
        {"nothing verifiable", R"("newDownloadMechanism": true, "gotSettings": true)", true,
         "', because no hashblocks are verifiable."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        log.clear();
        client.globalData.setBool(CLIGlobalData::CONNECTED_TO_CN, c.online);
        auto file = makeFile(makeRecord(c.members));
        file->_searchAgain(3, true);
        EXPECT_TRUE(log.contains(c.logged));
        // The reason alone would not prove that the search was left out; this makes sure that none
        // was started after it was logged.
        EXPECT_FALSE(log.contains("Searching for"));
    }
}

// Produces the same bytes on each run, so digests computed from them are repeatable, and varied
// enough that a misplaced or zeroed stretch changes the content.
std::string openedFilePattern(size_t length) {
    std::string bytes(length, '\0');
    uint32_t x = 5;
    for (char& c : bytes) {
        // The generator relies on unsigned arithmetic wrapping at 32 bits. The top byte is taken
        // because the low bits of such a sequence repeat after short periods. From x = 5 the first
        // step gives 1222621274, whose top byte is 72.
        x = x * 1103515245u + 12345u;
        c = static_cast<char>(x >> 24);
    }
    return bytes;
}

// Both passes offer the same data with the same bad second digest. With re-verification on, the
// block is found out and the download continues; with it off, the byte counts alone decide and the
// download completes.
TEST_F(CLIDownloadFileOpenTest, TryCompleteReverifiesWhenAskedAndEndsComplete) {
    // Two hash blocks of 262,144 bytes under the old mechanism; the second one's digest is wrong.
    constexpr int64_t SIZE = 300000;
    const std::string content = openedFilePattern(SIZE);
    for (bool reverify : {true, false}) {
        SCOPED_TRACE(reverify);
        log.clear();
        std::remove(dataPath().c_str());
        setCidFlag(CLIConfig::ReverifyOnComplete, reverify);
        setCidFlag(CLIConfig::RecordOpenFile, true);
        auto record = makeRecord(R"("size": 300000, "progress": 300000, "uniquerecv": 300000)");
        auto file = makeFile(record);
        // Has to come before the write, which goes through the handle this opens.
        ASSERT_TRUE(file->_openFile(false));
        ASSERT_EQ(file->getFileHandle()->write(0, content.data(), SIZE), SIZE);
        // The open found no data file and forgot the bytes counted: these are counted anew.
        record->setInt64(StoredRecord::PROGRESS, SIZE);
        std::unique_ptr<QBHasher> hasher(QBHasher::createInstance(QBHashAlgorithm::sha1()));
        // The digest covers the first 262144 of the 300000 bytes, leaving 37856 for the second
        // hash block.
        const std::string good = hasher->computeHash(content.data(), 262144);
        // Digests are passed as one string, 20 bytes per hash block for SHA-1, so the appended 20
        // bytes stand in the place of block 1.
        file->getIntegrityChecker()->setHashes(good + std::string(20, '\0'), SIZE);

        // True means that the download is over. After a failed re-verification it is false, and
        // the File stays in use to fetch the block again.
        EXPECT_EQ(file->onTRYCOMPLETE(), !reverify);
        if (reverify) {
            EXPECT_TRUE(log.contains(
                "' failed (on complete) badBlocks: 1, totalBlocks: 2, badBlockList: 1 opens: [\""));
            EXPECT_EQ(&record->getState(), &S::S_DOWNLOADING);
            // The block map is still behind the data: 300000 bytes make 293 blocks of 1024, and at
            // one bit per block these need 37 bytes.
            EXPECT_EQ(QBFileSize(dataPath()), SIZE + 37);
            file->getFileHandle()->closeForDownload();
        } else {
            EXPECT_EQ(&record->getState(), &S::S_COMPLETE);
            EXPECT_EQ(fileBytes(), content);  // the block map is cut off
            EXPECT_FALSE(file->getFileHandle()->isOpenForDownload());
            EXPECT_TRUE(record->test(StoredRecord::SEARCH_BLACKOUT));
        }
    }
}

// The bytes went to the file the download opened. When that file is no longer at the record's
// path at the end (the user removed it, or put a link to another file at the name), nothing is
// cut or moved by the path: the download ends PAUSED with the reason, and the other file stays.
TEST_F(CLIDownloadFileOpenTest, ADownloadWhoseFileLeftItsPathPausesInsteadOfFinishing) {
    // Small enough for a single write. The file put in its place is 8000 bytes long, so a cut made
    // through the path would shorten it visibly.
    constexpr int64_t SIZE = 3000;
    const std::string content = openedFilePattern(SIZE);
    const std::string other = client.dir.path() + "/other.bin";
    // LINKED and REPLACED differ in how they can be noticed. A symbolic link is recognisable as a
    // link, whereas a hard link looks like an ordinary file at the name and is told apart only by
    // being a different file from the one opened.
    enum class Change { NONE, REMOVED, LINKED, REPLACED };
    const struct {
        const char* name;
        Change change;
        const QBFileState* state;
        std::string error;
    } cases[] = {
        {"in place", Change::NONE, &S::S_COMPLETE, ""},
        {"removed", Change::REMOVED, &S::S_PAUSED,
         CLIErrorDiskError::TEXT + "The specified file or directory does not exist or cannot be found"},
        {"a link at the name", Change::LINKED, &S::S_PAUSED, CLIErrorDiskError::TEXT + "Permission denied"},
        {"another file at the name", Change::REPLACED, &S::S_PAUSED,
         CLIErrorDiskError::TEXT + "Permission denied"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::remove(dataPath().c_str());
        // Written afresh for each case, so the content check at the end speaks for this case
        // alone.
        ASSERT_TRUE(QBFileSave(other, std::string(8000, 'r')));
        auto record = makeRecord(
            R"("size": 3000, "progress": 3000, "uniquerecv": 3000, "simpleDownloadMechanism": true)");
        auto file = makeFile(record);
        record->setInt64(StoredRecord::SIZE, SIZE);  // a new simple-mode File forgets it
        ASSERT_TRUE(file->_openFile(false));
        ASSERT_EQ(file->getFileHandle()->write(0, content.data(), SIZE), SIZE);
        record->setInt64(StoredRecord::PROGRESS, SIZE);  // the bytes written, counted
        // Removing the name leaves the open handle working on the nameless file, so the download
        // itself gets no error. The difference can only be seen by comparing the handle with what
        // the path leads to.
        if (c.change != Change::NONE) {
            ASSERT_EQ(::unlink(dataPath().c_str()), 0);
        }
        if (c.change == Change::LINKED) {
            ASSERT_EQ(::symlink(other.c_str(), dataPath().c_str()), 0);
        } else if (c.change == Change::REPLACED) {
            ASSERT_EQ(::link(other.c_str(), dataPath().c_str()), 0);
        }
        // The return value is not used: the outcome is judged by the record, the log and the two
        // files.
        file->onTRYCOMPLETE();
        EXPECT_EQ(&record->getState(), c.state);
        EXPECT_EQ(record->getString(StoredRecord::ERROR_STRING), c.error);
        // Holds for all four cases and is the point of the test: whatever stands at the name, the
        // other file keeps its length and its content.
        EXPECT_EQ(QBTestTempDir::read(other), std::string(8000, 'r'));
        if (c.change == Change::NONE) {
            EXPECT_EQ(fileBytes(), content);
        } else {
            EXPECT_TRUE(log.contains("' is no longer at '" + dataPath() + "'"));
            EXPECT_EQ(record->getString(StoredRecord::PAUSE_REASON), "no_file_permissions");
        }
        // Whether the handle is still open depends on how the case ended, so it is asked first.
        if (file->getFileHandle()->isOpenForDownload()) {
            file->getFileHandle()->closeForDownload();
        }
    }
}

// A simple-mode download starts again from nothing each time its File is made: it empties its
// own data file, but never a file that a link at the name leads to, and makes none.
TEST_F(CLIDownloadFileOpenTest, StartingAgainEmptiesOnlyTheDownloadsOwnFile) {
    const std::string other = client.dir.path() + "/other.bin";
    // The three things makeFile can find at the data path. They are set up before it runs, because
    // building the File is what discards the old data.
    enum class AtTheName { OWN_FILE, LINK, NOTHING };
    const struct {
        const char* name;
        AtTheName atTheName;
        int64_t length;  // of the data file afterwards; -1: none
    } cases[] = {
        {"its own file", AtTheName::OWN_FILE, 0},
        {"a link to another file", AtTheName::LINK, -1},
        {"nothing", AtTheName::NOTHING, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::remove(dataPath().c_str());
        ASSERT_TRUE(QBFileSave(other, "another file"));
        if (c.atTheName == AtTheName::OWN_FILE) {
            ASSERT_TRUE(QBFileSave(dataPath(), "partial bytes"));
        } else if (c.atTheName == AtTheName::LINK) {
            ASSERT_EQ(::symlink(other.c_str(), dataPath().c_str()), 0);
        }
        auto record =
            makeRecord(R"("size": 3000, "progress": 1000, "simpleDownloadMechanism": true)", "PAUSED");
        // No open follows: what the checks below see was done by building the File, including the
        // progress of 1000 going back to 0.
        auto file = makeFile(record);
        EXPECT_EQ(record->calc64(StoredRecord::PROGRESS), 0);
        struct stat st;
        // stat follows links, so for the link case it would report the other file's size; that
        // case is given -1 here and is judged by the content of the other file below. A failed
        // stat also gives -1, which is how "made no file" is recognised.
        EXPECT_EQ(::stat(dataPath().c_str(), &st) == 0 && c.atTheName != AtTheName::LINK ? st.st_size : -1,
                  c.length);
        EXPECT_EQ(QBTestTempDir::read(other), "another file");
    }
}

// The switch happens in two steps. The request marks the record and queues GO_SIMPLE; the switch
// itself, called directly here in place of the queue's handler, then rewrites the record.
TEST_F(CLIDownloadFileOpenTest, SimpleModeIsRequestedThenSwitchedTo) {
    auto record = makeRecord(
        R"("newDownloadMechanism": true, "integrityHashAlgorithm": "sha1", "integrityVersion": "v1", "hashBlockSize": 524288)");
    auto file = makeFile(record);
    file->_requestSimpleMode();
    EXPECT_TRUE(record->test(StoredRecord::SIMPLE_DOWNLOAD_MECHANISM));
    EXPECT_TRUE(record->test(StoredRecord::UNPAUSABLE));
    EXPECT_EQ(queuedCommands(), std::vector<std::string>{"GO_SIMPLE"});

    // Ends the current run in WAITING, from where the download can start again under the new mode.
    EXPECT_TRUE(file->switchToSimpleDownloadMode());
    EXPECT_EQ(&record->getState(), &S::S_WAITING);
    // Simple mode has no hash blocks to verify, so what described them must leave the record; the
    // File's own hash block size has to follow and become 0.
    for (const char* key : {"integrityHashAlgorithm", "integrityVersion", "hashBlockSize"}) {
        EXPECT_FALSE(record->getData().contains(std::string(key))) << key;
    }
    EXPECT_EQ(file->getHashBlockSize(), 0);
    EXPECT_TRUE(log.contains("' because it is being downloaded in simple mode."));
}

// Compares an end that will continue with ends that will not. WAITING keeps the record's retry
// details and asks for a new start, while PAUSED clears them and blacks out searching.
TEST_F(CLIDownloadFileOpenTest, FinishingClosesSourcesThenClearsTheCounters) {
    goOnline();
    struct Case {
        const char* name;
        const QBFileState* state;
        const CLIDownloadManager::PauseReason* reason;
        // Spliced into a JSON member list that already has entries, which is why a non-empty value
        // starts with a comma.
        const char* members;
        // Whether closed sources may be used again. A streamed download with failed bytes says no,
        // as one of its sources may have delivered the bad data.
        bool reuse;
        bool blackout;
    };
    const Case cases[] = {
        {"waiting", &S::S_WAITING, &CLIDownloadManager::PauseReason::NONE, "", true, false},
        {"paused", &S::S_PAUSED, &CLIDownloadManager::PauseReason::USER, "", true, true},
        {"paused after hash failures", &S::S_PAUSED, &CLIDownloadManager::PauseReason::USER,
         R"(, "streamed": true, "failedBytes": 5)", false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto record = makeRecord(
            std::string(R"("size": 4000, "invalidLastModified": "x", "inactivityCount": 3)") + c.members);
        auto file = makeFile(record);
        CLITestSource origin(client, *file, false, nullptr);
        CLITestSource uploader(client, *file, true, nullptr);
        // Marks the second source as one that is sending. It must be stopped like the other one,
        // but it does not appear among the closed sources checked below.
        uploader.uploading = true;
        file->addSource(&origin);
        file->addSource(&uploader);
        // Set to values other than zero, so that the zeros found after finishing show a reset and
        // not an initial state.
        file->setSearchCounters(4, true);
        file->setDlstatReceived(1234);

        EXPECT_TRUE(file->_finishDownload(*c.state, *c.reason));

        EXPECT_EQ(origin.stops, 1);
        EXPECT_EQ(uploader.stops, 1);
        // One entry for two stopped sources: the origin is closed, the uploading source is merely
        // stopped.
        ASSERT_EQ(file->closedSources.size(), 1u);
        EXPECT_EQ(file->closedSources[0].first, &origin);
        EXPECT_EQ(file->closedSources[0].second, c.reuse);
        EXPECT_EQ(&record->getState(), c.state);
        EXPECT_EQ(file->getSearchCount(), 0);
        EXPECT_EQ(file->getDlstatReceived(), 0);
        EXPECT_EQ(record->getString(StoredRecord::PAUSE_REASON), c.reason->toString());
        // Both members go exactly when the blackout is set; after a WAITING end they are still
        // needed by the next start.
        EXPECT_EQ(record->getData().contains(StoredRecord::INVALID_LAST_MODIFIED.toString()), !c.blackout);
        EXPECT_EQ(record->getData().contains(StoredRecord::INACTIVITY_COUNT.toString()), !c.blackout);
        EXPECT_EQ(record->test(StoredRecord::SEARCH_BLACKOUT), c.blackout);
        EXPECT_GT(record->calc64(StoredRecord::CACHE_TIMESTAMP), 0);
        // A waiting end asks the engine to start the download again at once.
        std::string entry;
        // Taking the entry out also leaves the queue empty for the next case. When there is none,
        // entry stays an empty string and the prefix check after it is false, as expected for a
        // pause.
        EXPECT_EQ(client.sharedData.dequeue(CLISharedData::DOWNLOAD_MANAGER_QUEUE, entry), c.state == &S::S_WAITING);
        EXPECT_EQ(entry.rfind("DOWNLOAD\r\n", 0) == 0, c.state == &S::S_WAITING) << entry;
    }
}

}  // namespace

namespace {

// Destroying a File in the middle of a download must not leave its record in DOWNLOADING. The
// destructor picks the state from the connection: DISCONNECTED when offline, PAUSED with the
// reason "unknown" when online.
TEST_F(CLIDownloadFileOpenTest, SimpleModeOpensOnStartAndADeletedDownloadEndsInterrupted) {
    struct Case {
        bool online;
        const QBFileState* state;
        const char* reason;
    };
    for (const Case& c :
         {Case{false, &S::S_DISCONNECTED, "disconnected"}, Case{true, &S::S_PAUSED, "unknown"}}) {
        SCOPED_TRACE(c.reason);
        std::remove(dataPath().c_str());
        client.globalData.setBool(CLIGlobalData::CONNECTED_TO_CN, c.online);
        auto record = makeRecord(R"("simpleDownloadMechanism": true, "progress": 5000)", "WAITING");
        auto file = makeFile(record);
        EXPECT_EQ(record->calc64(StoredRecord::PROGRESS), 0);  // partial data is discarded in simple mode
        // No _openFile call is needed before it: entering the downloading state opens the data
        // file in simple mode.
        ASSERT_TRUE(file->setDownloading());
        EXPECT_TRUE(file->getFileHandle()->isOpenForDownload());
        EXPECT_EQ(&record->getState(), &S::S_DOWNLOADING);
        // The interruption under test. The record is held separately, so it can still be read
        // after the File is gone.
        file.reset();
        EXPECT_EQ(&record->getState(), c.state);
        EXPECT_EQ(record->getString(StoredRecord::PAUSE_REASON), c.reason);
    }
}

}  // namespace

namespace {

// Completion is decided by verified hash blocks and not by the progress, which stands at the full
// 300000 from the beginning in both passes.
TEST_F(CLIDownloadFileOpenTest, CompletionWaitsForEveryHashBlockToVerify) {
    // Two hash blocks under the old mechanism; the short last one is hashed padded with zeros.
    constexpr int64_t SIZE = 300000;
    const std::string content = openedFilePattern(SIZE);
    std::unique_ptr<QBHasher> hasher(QBHasher::createInstance(QBHashAlgorithm::sha1()));
    const std::string first = hasher->computeHash(content.data(), 262144);
    // The last hash block has 37856 bytes of data, and 224288 zeros fill it up to 262144 before
    // hashing. A digest over the bare 37856 bytes would not match.
    std::string padded = content.substr(262144);
    padded.resize(262144, '\0');
    const std::string second = hasher->computeHash(padded.data(), padded.size());
    for (bool good : {false, true}) {
        SCOPED_TRACE(good);
        log.clear();
        // The partial file of a record with progress, as the download left it (its block map behind).
        const auto partialLength = static_cast<size_t>(SIZE + CLIDownloadManager::File::blockMapLength(SIZE));
        // The file must exist at its full length, 300000 + 37 bytes, before the open; an open that
        // finds none resets the progress, and completion would then fail for the wrong reason.
        ASSERT_TRUE(QBFileSave(dataPath(), std::string(partialLength, '\0')));
        auto record = makeRecord(R"("size": 300000, "progress": 300000, "uniquerecv": 300000)");
        auto file = makeFile(record);
        ASSERT_TRUE(file->_openFile(false));
        ASSERT_EQ(file->getFileHandle()->write(0, content.data(), SIZE), SIZE);
        CLIIntegrityChecker& checker = *file->getIntegrityChecker();
        checker.setHashes(first + (good ? second : std::string(20, '\0')), SIZE);
        // Reports both hash blocks as fully arrived, which makes them candidates for verification
        // in the completion check.
        checker.downloaded(0);
        checker.downloaded(1);
        // Without a scheduler the answer is no, even when all the data is good; the log line
        // confirms that this was the cause.
        EXPECT_FALSE(file->_checkCompletion());
        EXPECT_TRUE(log.contains("No scheduler for '"));

        // Creates the scheduler that the first check lacked, so the second check can get as far as
        // the digests.
        file->makeContigutron();
        EXPECT_EQ(file->_checkCompletion(), good);
        // A good result only queues TRY_COMPLETE; finishing is left to the handler of that
        // command. With a bad block nothing may be queued.
        EXPECT_EQ(queuedCommands(),
                  good ? std::vector<std::string>{"TRY_COMPLETE"} : std::vector<std::string>{});
        // The two blocks are accounted for separately. When the second fails, 262144 bytes are
        // verified and 300000 - 262144 = 37856 count as failed.
        EXPECT_EQ(record->calc64(StoredRecord::VERIFIED_BYTES), good ? SIZE : 262144);
        EXPECT_EQ(record->calc64(StoredRecord::FAILED_BYTES), good ? 0 : SIZE - 262144);
        // Failed bytes are taken back out of the unique count, since they have to be received
        // again: 300000 - 37856 = 262144.
        EXPECT_EQ(record->calc64(StoredRecord::UNIQUE_RECV), good ? SIZE : 262144);
        file->getFileHandle()->closeForDownload();
    }
}

}  // namespace

namespace {

// Opening a COMPLETE record with ReverifyOnShare set hashes the whole file before it is offered.
// The file stays the same in both passes; the digests given to the checker decide the outcome.
TEST_F(CLIDownloadFileOpenTest, ASharedFileThatFailsReverificationIsNoLongerShared) {
    constexpr int64_t SIZE = 300000;
    const std::string content = openedFilePattern(SIZE);
    // Written once and without a block map, as a finished file has none. Since neither pass may
    // change it, it is not written again.
    ASSERT_TRUE(QBFileSave(dataPath(), content));
    std::unique_ptr<QBHasher> hasher(QBHasher::createInstance(QBHashAlgorithm::sha1()));
    const std::string first = hasher->computeHash(content.data(), 262144);
    std::string padded = content.substr(262144);
    padded.resize(262144, '\0');
    const std::string second = hasher->computeHash(padded.data(), padded.size());
    setCidFlag(CLIConfig::ReverifyOnShare, true);
    for (bool good : {true, false}) {
        SCOPED_TRACE(good);
        log.clear();
        auto record = makeRecord(R"("size": 300000, "progress": 300000)", "COMPLETE");
        auto file = makeFile(record);
        // Must precede the open, because the verification runs inside it and needs digests to
        // compare with.
        file->getIntegrityChecker()->setHashes(first + (good ? second : std::string(20, '\0')), SIZE);
        // A failed verification makes the open itself fail, and the mark on the record keeps the
        // file from being shared later, beyond this one open.
        EXPECT_EQ(file->_openFile(false), good);
        EXPECT_EQ(record->test(StoredRecord::DONT_SHARE), !good);
        EXPECT_TRUE(
            log.contains(good ? "Full hash block re-verification for '"
                              : "' failed (on share) badBlocks: 1, totalBlocks: 2, badBlockList: 1 opens: "));
        EXPECT_EQ(QBFileSize(dataPath()), SIZE);  // a shared file is never resized
        if (file->getFileHandle()->isOpenForDownload()) {
            file->getFileHandle()->closeForDownload();
        }
    }
}

}  // namespace
