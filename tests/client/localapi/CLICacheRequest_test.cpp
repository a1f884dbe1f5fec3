#include "CLICaller.h"
#include "CLICacheRequest.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <list>
#include <thread>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "../download/CLIDownloadFileTestFile.h"
#include "../download/CLITestCacheRequest.h"
#include "CLIAPIRequestTestSupport.h"
#include "CLICacheRequestTestSupport.h"
#include "QBData.h"
#include "QBTestTempDir.h"
#include "CLILocalServerTestSupport.h"
#include "QBTestHttpConnection.h"
#include "ICLICacheRequest.h"
#include "CLIFileHandle.h"
#include "CLIGlobalData.h"
#include "CLISharedData.h"
#include "QBLogChannelConfig.h"
#include "QBHashAlgorithm.h"
#include "QBHasher.h"
#include "QBTestFiles.h"
#include "QBTestProgram.h"

namespace {

constexpr const char* kCacheUrl = "http://origin.example/video/clip.mp4";

// Bytes that differ at every offset within a period of 251.
std::string cacheFilePattern(size_t size, int seed = 0) {
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<char>((i * 7 + static_cast<size_t>(seed)) % 251);
    }
    return bytes;
}

std::string serveFileRequest(const std::vector<std::string>& headers = {},
                             const std::string& target = "/api?function=serveFile") {
    std::string text = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    for (const std::string& header : headers) {
        text += header + "\r\n";
    }
    return text + "\r\n";
}

class CLICacheRequestTest : public CLIAPIRequestFixture {
protected:
    CLICacheRequestTest() {
        QBLog::channelConfig().setFilterFromString("*,WARN+ ; CLI_CACHE_REQUEST,*");
        path = client.dir.path() + "/clip.mp4.part";
    }

    // A data file with the bytes and a record over it.
    std::shared_ptr<CLIFileAttributes> makeServed(const std::string& bytes, const char* status, int64_t servable,
                                                   const std::string& extra = "") {
        std::ofstream(path, std::ios::binary) << bytes;
        data = bytes;
        return client.makeRecord(std::string("{\"url\": \"") + kCacheUrl + "\", \"path\": \"" + path +
                                 "\", \"size\": " + std::to_string(bytes.size()) + ", \"status\": \"" +
                                 status + "\", \"progress\": " + std::to_string(servable) +
                                 ", \"servableProgress\": " + std::to_string(servable) +
                                 ", \"contenttype\": \"video/mp4\", \"contentDisposition\": "
                                 "\"attachment; filename=clip.mp4\"" +
                                 extra + "}");
    }
    std::shared_ptr<CLIFileAttributes> makeComplete(size_t size = 1000) {
        return makeServed(cacheFilePattern(size), "COMPLETE", static_cast<int64_t>(size));
    }
    std::unique_ptr<CLITestServedRequest> serve(std::shared_ptr<CLIFileAttributes> record,
                                                const std::vector<std::string>& headers = {}, bool headOnly = false,
                                                const std::string& target = "/api?function=serveFile") {
        std::string text = serveFileRequest(headers, target);
        if (headOnly) {
            text.replace(0, 3, "HEAD");
        }
        return std::make_unique<CLITestServedRequest>(text, std::move(record), client.globalData,
                                                      client.configuration, headOnly);
    }

public:
    CLIGlobalData& globalData() { return client.globalData; }
    QBJsonLockingData& configuration() { return client.configuration; }

protected:
    std::string path;
    std::string data;
};

// ---- Ranges and heads ----

TEST_F(CLICacheRequestTest, CompleteFileWithoutRangeGetsTheExactWholeAnswer) {
    auto record = makeComplete();
    auto served = serve(record, {"Connection: keep-alive"});
    served->run();
    ASSERT_TRUE(served->finished);
    EXPECT_EQ(served->head(),
              std::string("HTTP/1.1 200 OK\r\n"
                          "Content-Length: 1000\r\n"
                          "Content-Type: video/mp4\r\n"
                          "Content-Disposition: attachment; filename=clip.mp4\r\n"
                          "Date: ") +
                  kDate +
                  "\r\n"
                  "Server: " +
                  CLIGlobalData::DISPLAY_NAME +
                  "\r\n"
                  "Accept-Ranges: bytes\r\n"
                  "Content-Security-Policy: sandbox\r\n"
                  "X-Content-Type-Options: nosniff\r\n"
                  "Connection: keep-alive\r\n\r\n");
    EXPECT_EQ(served->body(), data);
    // A complete answer leaves the kept-alive connection open, and the counters move.
    EXPECT_TRUE(served->request->isAnswerComplete());
    EXPECT_FALSE(served->playerSeesEnd(100));
    EXPECT_EQ(record->calc64(CLIFileAttributes::ACTIVE_STREAM_COUNT), 1);
    EXPECT_EQ(record->calc64(CLIFileAttributes::STREAM_COUNT), 1);
    served.reset();
    EXPECT_EQ(record->calc64(CLIFileAttributes::ACTIVE_STREAM_COUNT), 0);
    EXPECT_EQ(record->calc64(CLIFileAttributes::STREAM_COUNT), 1);
}

TEST_F(CLICacheRequestTest, RangeTableOnACompleteFile) {
    struct Case {
        const char* range;  // null: no Range header
        int status;
        int64_t first;
        int64_t last;
    };
    const Case cases[] = {
        {nullptr, 200, 0, 999},        {"bytes=100-199", 206, 100, 199}, {"bytes=-100", 206, 900, 999},
        {"bytes=900-", 206, 900, 999}, {"bytes=900-5000", 206, 900, 999}, {"bytes= 0 - 0", 206, 0, 0},
        {"bytes=5", 200, 0, 999},      {"bytes=30-20", 200, 0, 999},     {"items=0-1", 200, 0, 999},
        {"bytes=-5000", 206, 0, 999},  {"bytes=,", 200, 0, 999},         {"bytes=99999999999999999999-", 200, 0, 999},
    };
    auto record = makeComplete();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.range == nullptr ? "none" : c.range);
        auto served = serve(record, c.range == nullptr ? std::vector<std::string>{}
                                                       : std::vector<std::string>{std::string("Range: ") + c.range});
        served->run();
        ASSERT_TRUE(served->finished);
        const std::string head = served->head();
        EXPECT_EQ(served->body(), data.substr(c.first, c.last - c.first + 1));
        EXPECT_EQ(qbtest::httpContentLength(head), static_cast<size_t>(c.last - c.first + 1));
        EXPECT_EQ(head.compare(0, 12, "HTTP/1.1 " + std::to_string(c.status)), 0) << head;
        EXPECT_NE(head.find("Content-Security-Policy: sandbox\r\n"), std::string::npos);
        EXPECT_NE(head.find("X-Content-Type-Options: nosniff\r\n"), std::string::npos);
        if (c.status == 206) {
            EXPECT_EQ(qbtest::httpHeader(head, "Content-Range"),
                      "bytes " + std::to_string(c.first) + "-" + std::to_string(c.last) + "/1000");
            EXPECT_EQ(qbtest::httpHeader(head, "Content-Type"), "");
            EXPECT_EQ(qbtest::httpHeader(head, "Content-Disposition"), "");
        } else {
            EXPECT_EQ(qbtest::httpHeader(head, "Content-Type"), "video/mp4");
            EXPECT_EQ(qbtest::httpHeader(head, "Content-Disposition"), "attachment; filename=clip.mp4");
        }
    }
}

TEST_F(CLICacheRequestTest, SeveralRangesMakeAMultipartAnswerThatEndsTheConnection) {
    auto record = makeComplete();
    // Unsorted ranges are sent as given; one inside another is merged into it.
    auto served = serve(record, {"Range: bytes=20-29,0-9,5-6", "Connection: keep-alive"});
    served->run();
    ASSERT_TRUE(served->finished);
    const std::string head = served->head();
    const std::string marker = "Content-type: multipart/byteranges; boundary=";
    const size_t at = head.find(marker);
    ASSERT_NE(at, std::string::npos) << head;
    const std::string boundary = head.substr(at + marker.size(), head.find("\r\n", at) - at - marker.size());
    ASSERT_EQ(boundary.size(), 64u);
    EXPECT_EQ(boundary.find_first_not_of("0123456789"), std::string::npos);
    EXPECT_EQ(qbtest::httpHeader(head, "Content-Length"), "");
    EXPECT_EQ(qbtest::httpHeader(head, "Connection"), "close");
    auto part = [&](int first, int last) {
        return "--" + boundary + "\r\nContent-Type: video/mp4\r\nContent-Range: bytes " + std::to_string(first) + "-" +
               std::to_string(last) + "/1000\r\n\r\n" + data.substr(first, last - first + 1) + "\r\n";
    };
    EXPECT_EQ(served->body(), part(20, 29) + part(0, 9) + "--" + boundary + "--");
    // Without a length the player learns the end only from the closed stream.
    EXPECT_TRUE(served->playerSeesEnd());
}

// A player may list many ranges: overlapping ones are merged (at the place of the first), and
// past a small number of parts, or of pieces in the header, the whole file is served instead.
TEST_F(CLICacheRequestTest, OverlappingRangesAreMergedAndTooManyServeTheWholeFile) {
    auto pieces = [](size_t count, size_t step, size_t length) {
        std::string value = "bytes=";
        for (size_t i = 0; i < count; ++i) {
            value += (i == 0 ? "" : ",") + std::to_string(i * step) + "-" + std::to_string(i * step + length - 1);
        }
        return value;
    };
    using Parts = std::vector<std::pair<int64_t, int64_t>>;  // first, last; empty: the whole file
    Parts most;
    for (size_t i = 0; i < CLICacheRequest::MAX_RANGES; ++i) {
        most.emplace_back(i * 10, i * 10 + 4);
    }
    const struct {
        const char* name;
        std::string value;
        Parts parts;
    } cases[] = {
        {"overlap", "bytes=0-9,5-14", {{0, 14}}},
        {"inside", "bytes=20-29,0-9,5-6", {{20, 29}, {0, 9}}},
        {"bridging", "bytes=0-9,20-29,5-25", {{0, 29}}},
        {"adjacent stay apart", "bytes=0-9,10-19", {{0, 9}, {10, 19}}},
        {"the most parts", pieces(CLICacheRequest::MAX_RANGES, 10, 5), most},
        {"one part too many", pieces(CLICacheRequest::MAX_RANGES + 1, 10, 5), {}},
        {"many pieces, one part", pieces(CLICacheRequest::MAX_RANGE_PIECES, 0, 1), {{0, 0}}},
        {"too many pieces", pieces(CLICacheRequest::MAX_RANGE_PIECES + 1, 0, 1), {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Parts parts;
        for (const CLICacheRequest::Range& range : CLICacheRequest::parseByteRanges(true, c.value, 1000)) {
            parts.emplace_back(range.start, range.start + range.length - 1);
        }
        EXPECT_EQ(parts, c.parts);
    }
    EXPECT_TRUE(log.contains("Ignoring range of " + std::to_string(CLICacheRequest::MAX_RANGES + 1) + " parts (at most " +
                             std::to_string(CLICacheRequest::MAX_RANGES) + "): bytes=0-4,10-14,"));
    EXPECT_TRUE(log.contains("Ignoring range of more than " + std::to_string(CLICacheRequest::MAX_RANGE_PIECES) +
                             " pieces."));
    // Served: the whole file with 200.
    auto record = makeComplete();
    auto served = serve(record, {"Range: " + pieces(CLICacheRequest::MAX_RANGES + 1, 10, 5)});
    served->run();
    ASSERT_TRUE(served->finished);
    EXPECT_EQ(served->head().compare(0, 12, "HTTP/1.1 200"), 0) << served->head();
    EXPECT_EQ(served->body(), data);
}

TEST_F(CLICacheRequestTest, HeadRequestGetsTheHeadOnly) {
    auto record = makeComplete();
    auto served = serve(record, {"Range: bytes=0-9"}, true);
    served->run();
    ASSERT_TRUE(served->finished);
    EXPECT_EQ(served->body(), "");
    EXPECT_EQ(served->head().compare(0, 17, "HTTP/1.1 200 OK\r\n"), 0);
    EXPECT_EQ(qbtest::httpHeader(served->head(), "Content-Length"), "1000");
    EXPECT_TRUE(served->request->isAnswerComplete());
    EXPECT_TRUE(log.contains("Finished sending HEAD response for '" + std::string(kCacheUrl) + "'"));
}

// The local connection stays open only after a request that asked for keep-alive; the answer
// says which it is.
TEST_F(CLICacheRequestTest, ConnectionHeaderIsEchoedOnlyForKeepAlive) {
    struct Case {
        const char* header;  // null: no Connection header
        const char* line;
    };
    const Case cases[] = {
        {"Connection: Keep-Alive", "\r\nConnection: Keep-Alive\r\n"},
        {"Connection: Upgrade", "\r\nConnection: close\r\n"},
        {"Connection: close", "\r\nConnection: close\r\n"},
        {nullptr, "\r\nConnection: close\r\n"},
    };
    auto record = makeComplete();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.header == nullptr ? "none" : c.header);
        auto served = serve(record, c.header == nullptr ? std::vector<std::string>{}
                                                        : std::vector<std::string>{c.header});
        served->run();
        const std::string head = served->head();
        EXPECT_NE(head.find(c.line), std::string::npos) << head;
        EXPECT_EQ(head.find("Connection"), head.rfind("Connection")) << "one Connection line: " << head;
    }
}

TEST_F(CLICacheRequestTest, OriginTextCannotAddLinesToTheHead) {
    auto record = makeComplete();
    record->setString(CLIFileAttributes::CONTENT_TYPE, "text/html\r\nSet-Cookie: a=b");
    record->setString(CLIFileAttributes::CONTENT_DISPOSITION, std::string("\r\n\r\n<b>\0x", 10));
    auto served = serve(record, {"Connection: keep-alive"});
    served->run();
    ASSERT_TRUE(served->finished);
    const std::string head = served->head();
    EXPECT_NE(head.find("\r\nContent-Type: text/htmlSet-Cookie: a=b\r\n"), std::string::npos) << head;
    EXPECT_NE(head.find(std::string("\r\nContent-Disposition: <b>x\r\n")), std::string::npos) << head;
    EXPECT_EQ(qbtest::httpHeader(head, "Set-Cookie"), "");
    EXPECT_EQ(served->body(), data);
    EXPECT_TRUE(log.contains("Removed line breaks and NUL bytes from the Content-Type line"));
    EXPECT_TRUE(log.contains("Removed line breaks and NUL bytes from the Content-Disposition line"));
}

// ---- A download in progress ----

TEST_F(CLICacheRequestTest, DownloadInProgressHoldsBackTheLastServableBytesUntilComplete) {
    const size_t size = 300000;
    auto record = makeServed(cacheFilePattern(size), "DOWNLOADING", 200000);
    auto handle = std::make_shared<CLIFileHandle>();
    auto served = serve(record);
    // Not attached to the running download yet: nothing to read through.
    served->run(20);
    EXPECT_EQ(served->received, "");
    served->request->setFile(nullptr, handle);
    served->run(50);
    EXPECT_FALSE(served->finished);
    EXPECT_EQ(served->body(), data.substr(0, 200000 - 4096));
    EXPECT_EQ(served->request->getNextOffset(), 200000 - 4096);
    // Writability is not waited for while no bytes are pending (readability is, for the player's
    // close).
    EXPECT_EQ(QBNetEventSetGetFlags(served->entry), QBNetWantRead);
    record->setInt64(CLIFileAttributes::SERVABLE_PROGRESS, static_cast<int64_t>(size));
    record->setString(CLIFileAttributes::STATUS, "COMPLETE");
    served->run();
    ASSERT_TRUE(served->finished);
    EXPECT_EQ(served->body(), data);
}

// A download to a path passes MOVING on its way to COMPLETE (its finished ".part" file renamed into
// place): its player, which has every byte but the last ones held back, waits for them then, reads
// on through its descriptor after the rename, and gets them once the download is COMPLETE. A
// download that stops short of COMPLETE after its MOVING (its move refused) ends the answer.
TEST_F(CLICacheRequestTest, APlayerWaitsForTheLastBytesWhileTheFinishedFileIsMovedIntoPlace) {
    const size_t size = 300000;
    for (const bool refused : {false, true}) {
        SCOPED_TRACE(refused ? "the move refused" : "moved");
        auto record = makeServed(cacheFilePattern(size), "DOWNLOADING", 200000);
        auto served = serve(record);
        served->request->setFile(nullptr, std::make_shared<CLIFileHandle>());
        served->run(50);
        ASSERT_EQ(served->body(), data.substr(0, 200000 - 4096));
        // Finished: every byte servable, the File gone (the request is the engine's), the file
        // being moved.
        served->request->setFile(nullptr, nullptr);
        record->setInt64(CLIFileAttributes::SERVABLE_PROGRESS, static_cast<int64_t>(size));
        record->setInt64(CLIFileAttributes::PROGRESS, static_cast<int64_t>(size));
        record->setString(CLIFileAttributes::STATUS, "MOVING");
        served->run(50);
        EXPECT_FALSE(served->finished) << "ended while the file was moved";
        EXPECT_EQ(served->body(), data.substr(0, size - 4096));
        const std::string placed = client.dir.path() + "/clip.mp4";
        if (refused) {
            record->setString(CLIFileAttributes::STATUS, "PAUSED");
        } else {
            ASSERT_EQ(std::rename(path.c_str(), placed.c_str()), 0);
            record->setString(CLIFileAttributes::PATH, placed);
            record->setString(CLIFileAttributes::STATUS, "COMPLETE");
        }
        served->run();
        ASSERT_TRUE(served->finished);
        EXPECT_EQ(served->request->isAnswerComplete(), !refused);
        EXPECT_TRUE(served->body() == (refused ? data.substr(0, size - 4096) : data))
            << served->body().size() << " bytes";
        if (!refused) {
            ASSERT_EQ(std::rename(placed.c_str(), path.c_str()), 0);
        }
    }
}

// A download's file that another program cut (a page's token written over it) while a player
// streams it: none of what the cut took is served, the stream waits while the download fetches
// the bytes again (here: the file written again), then goes on with them. A player that asks
// while the file is cut gets no answer head until the bytes are back, read from the file then at
// the path (the download fetches it again into a new file).
TEST_F(CLICacheRequestTest, AFileCutUnderItsDownloadServesNoneOfWhatTheCutTook) {
    const size_t size = 300000;
    const std::string token(44, 't');
    const auto writeAgain = [&] {
        // The download's new file: written aside and put in place, as a new file.
        std::ofstream(path + ".new", std::ios::binary) << data;
        ASSERT_EQ(std::rename((path + ".new").c_str(), path.c_str()), 0);
    };
    for (const bool streaming : {true, false}) {
        SCOPED_TRACE(streaming ? "while streaming" : "before the answer");
        auto record = makeServed(cacheFilePattern(size), "DOWNLOADING", 200000);
        auto served = serve(record);
        served->request->setFile(nullptr, std::make_shared<CLIFileHandle>());
        if (streaming) {
            served->run(50);
            ASSERT_EQ(served->body(), data.substr(0, 200000 - 4096));
        }
        std::ofstream(path, std::ios::binary | std::ios::trunc) << token;
        record->setInt64(CLIFileAttributes::SERVABLE_PROGRESS, static_cast<int64_t>(size));
        const std::string before = served->received;
        served->run(20);
        EXPECT_FALSE(served->finished);
        EXPECT_EQ(served->received, before) << "nothing of the cut file";
        writeAgain();
        record->setString(CLIFileAttributes::STATUS, "COMPLETE");
        served->run();
        ASSERT_TRUE(served->finished);
        EXPECT_EQ(served->received.rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
        EXPECT_TRUE(served->body() == data) << served->body().size() << " bytes";
    }
}

TEST_F(CLICacheRequestTest, DownloadThatStopsEndsTheStreamAndTheConnection) {
    auto record = makeServed(cacheFilePattern(100000), "DOWNLOADING", 20000);
    auto served = serve(record, {"Connection: keep-alive"});
    served->request->setFile(nullptr, std::make_shared<CLIFileHandle>());
    served->run(50);
    EXPECT_EQ(served->body(), data.substr(0, 20000 - 4096));
    record->setString(CLIFileAttributes::STATUS, "PAUSED");
    served->run(5);
    ASSERT_TRUE(served->finished);
    EXPECT_TRUE(
        log.contains("No more data for '" + std::string(kCacheUrl) + "' and status is 'PAUSED'. Closing."));
    // The head promised 100000 bytes: the player learns at once that no more come.
    EXPECT_FALSE(served->request->isAnswerComplete());
    EXPECT_TRUE(served->playerSeesEnd());
}

TEST_F(CLICacheRequestTest, DeletedOrUnreadableFileEndsTheStreamAndTheConnection) {
    struct Case {
        const char* name;
        bool markDeleted;  // else the data file is cut short
        const char* warning;
    };
    const Case cases[] = {
        {"deleted", true, "File is being deleted, cancelling file stream."},
        {"cut short", false, "' was cut while it was served; aborting cached file request."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto record = makeComplete(16 * 1024 * 1024);
        auto served = serve(record, {"Connection: keep-alive"});
        served->playerReads = false;
        served->run(30);  // the socket fills up
        ASSERT_FALSE(served->finished);
        if (c.markDeleted) {
            record->setBool(CLIFileAttributes::DELETE, true);
        } else {
            ASSERT_EQ(::truncate(path.c_str(), 0), 0);
        }
        served->playerReads = true;
        served->run();
        ASSERT_TRUE(served->finished);
        EXPECT_TRUE(log.contains(c.warning));
        EXPECT_TRUE(served->playerSeesEnd());
        EXPECT_LT(served->body().size(), data.size());
    }
}

// A player still waiting for the first byte of a download that is then deleted (it never started)
// gets an answer all the same: it is sent to the origin, and its connection goes on.
TEST_F(CLICacheRequestTest, APlayerWaitingForADownloadThatIsDeletedIsSentToTheOrigin) {
    auto record = makeServed(cacheFilePattern(1000), "WAITING", 0);
    auto served = serve(record, {"Connection: keep-alive"});
    served->run(5);
    ASSERT_FALSE(served->finished);
    EXPECT_EQ(served->received, "");
    record->setBool(CLIFileAttributes::DELETE, true);
    served->run();
    ASSERT_TRUE(served->finished);
    EXPECT_EQ(served->received, "HTTP/1.1 302 Found\r\nServer: " + std::string(CLIGlobalData::DISPLAY_NAME) +
                                    "\r\nContent-Length: 0\r\nLocation: " + kCacheUrl +
                                    "\r\nConnection: keep-alive\r\n\r\n");
    EXPECT_TRUE(served->request->isAnswerComplete());
}

// A player waits on a download whose data file cannot be opened (its folder gone from the path
// for a while): the request tries the open again a few times a second, not on every pass of the
// engine, and says so once. It is served as soon as the file can be opened again, or sent to the
// origin once its wait limit passed, whichever comes first.
TEST_F(CLICacheRequestTest, AFileThatCannotBeOpenedIsTriedAgainAtABoundedRate) {
    struct Case {
        const char* name;
        bool folderComesBack;  // else the wait limit passes first
    };
    const Case cases[] = {{"the folder comes back", true}, {"the wait limit passes", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string folder = client.dir.path() + "/" + (c.folderComesBack ? "back" : "gone");
        ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
        path = folder + "/clip.mp4.part";
        auto record = makeServed(cacheFilePattern(100000), "DOWNLOADING", 20000);
        auto served = serve(record, {"Connection: keep-alive"});
        served->request->setFile(nullptr, std::make_shared<CLIFileHandle>());
        ASSERT_EQ(::rename(folder.c_str(), (folder + ".away").c_str()), 0);
        log.clear();

        // A second of the engine's passes, 400 of them: at most one try every 250 ms.
        for (int i = 0; i < 400; ++i) {
            served->pass(0);
            clock.advanceUsec(2500);
        }
        EXPECT_FALSE(served->finished);
        EXPECT_EQ(served->received, "");
        EXPECT_EQ(log.count("Unable to open '" + path + "' for serving"), 1u);
        const size_t tries = log.count("nable to open '" + path + "' for serving");
        EXPECT_GE(tries, 4u);
        EXPECT_LE(tries, 5u);

        if (c.folderComesBack) {
            ASSERT_EQ(::rename((folder + ".away").c_str(), folder.c_str()), 0);
            clock.advanceUsec(CLICacheRequest::OPEN_RETRY_USEC);
            served->run(50);
            EXPECT_EQ(served->body(), data.substr(0, 20000 - CLICacheRequest::HOLD_BACK_BYTES));
            EXPECT_TRUE(log.contains("Opened '" + path + "' for serving '" + kCacheUrl + "' again."));
        } else {
            clock.advanceUsec(30 * 1000000LL);
            served->run();
            ASSERT_TRUE(served->finished);
            EXPECT_EQ(served->received.rfind("HTTP/1.1 302 Found\r\n", 0), 0u) << served->received;
        }
        EXPECT_EQ(log.count("nable to open '" + path + "' for serving"), tries);
    }
}

// ---- Answers other than the file ----

TEST_F(CLICacheRequestTest, ForbiddenDownloadGets403AndTheConnectionEnds) {
    auto record = makeServed(cacheFilePattern(1000), "FORBIDDEN", 0);
    auto served = serve(record, {"Connection: keep-alive"});
    served->run();
    ASSERT_TRUE(served->finished);
    EXPECT_EQ(served->received, std::string("HTTP/1.1 403 Forbidden\r\nDate: ") + kDate + "\r\nServer: " +
                                    CLIGlobalData::DISPLAY_NAME +
                                    "\r\nConnection: close\r\nContent-Length: 0\r\n\r\n");
    EXPECT_TRUE(served->playerSeesEnd());
}

TEST_F(CLICacheRequestTest, FileThatNeverBecomesServableIsRedirectedToItsOrigin) {
    struct Case {
        const char* target;
        int waitSeconds;
        std::vector<std::string> headers;
        const char* connection;  // the answer's "Connection" value
    };
    const Case cases[] = {
        {"/api?function=serveFile", 30, {"Connection: keep-alive"}, "keep-alive"},
        {"/ms/origin.example/video/clip.ism/QualityLevels(400000)/Fragments(video=0)", 10,
         {"Connection: keep-alive"}, "keep-alive"},
        // The local connection closes after it.
        {"/api?function=serveFile", 30, {}, "close"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.target) + " " + c.connection);
        auto record = makeServed(cacheFilePattern(1000), "WAITING", 0);
        auto served = serve(record, c.headers, false, c.target);
        clock.advanceUsec(c.waitSeconds * 1000000LL - 1000);
        served->run(5);
        EXPECT_FALSE(served->finished);
        EXPECT_EQ(served->received, "");
        clock.advanceUsec(2000);
        served->run();
        ASSERT_TRUE(served->finished);
        EXPECT_EQ(served->received,
                  "HTTP/1.1 302 Found\r\nServer: " + std::string(CLIGlobalData::DISPLAY_NAME) +
                      "\r\nContent-Length: 0\r\nLocation: " + kCacheUrl + "\r\nConnection: " + c.connection +
                      "\r\n\r\n");
        // A complete answer: the connection goes on.
        EXPECT_TRUE(served->request->isAnswerComplete());
    }
}

// Other bytes written over a finished download (a delete check's token that was never used) are
// never served as the download: the request answers nothing, the engine is asked to fetch it
// again, and the player waits for it like for any download that is not servable yet, then goes
// to the origin.
TEST_F(CLICacheRequestTest, ACompleteFileOverOtherBytesIsNeverServedAsTheDownload) {
    auto record =
        makeServed(cacheFilePattern(1000), "COMPLETE", 1000,
                   ", \"newDownloadMechanism\": true, \"simpleDownloadMechanism\": true, \"cid\": 0");
    const std::string token(44, 't');
    std::ofstream(path, std::ios::binary | std::ios::trunc) << token;
    auto served = serve(record, {"Connection: keep-alive"});
    served->run(5);
    EXPECT_FALSE(served->finished);
    EXPECT_EQ(served->received, "");
    EXPECT_TRUE(log.contains("it holds 44 bytes, not the download's 1000"));
    const std::vector<std::string> commands = drain(CLISharedData::DOWNLOAD_MANAGER_QUEUE);
    ASSERT_FALSE(commands.empty());
    for (const std::string& text : commands) {
        QBData command;
        command.deserialize(text + "\r\n\r\n", false);
        EXPECT_EQ(command.getMethod(), "REFETCH");
        EXPECT_TRUE(command.getBool("Download"));
    }
    EXPECT_EQ(QBTestTempDir::read(path), token);

    clock.advanceUsec(31 * 1000000LL);
    served->run();
    ASSERT_TRUE(served->finished);
    EXPECT_EQ(served->received.rfind("HTTP/1.1 302 Found\r\n", 0), 0u) << served->received;
}

// A hole punched into a finished download's file (its length kept) is never served as the
// download's bytes: found before the answer, nothing is answered and the engine is asked to fetch
// the download again (the owner's edit); found while the file is served, the answer ends before
// the chunk that holds it, and the engine is asked the same. Either way the record no longer
// counts as finished. A hole that the completion found over zeros the download wrote (kept in
// the record) is the download's own and is served as its zeros.
TEST_F(CLICacheRequestTest, AHoleCutIntoAFinishedFileIsNeverServedAsItsBytes) {
    constexpr size_t kSize = 16 * 1024 * 1024;
    constexpr int64_t kHoleAt = 12 * 1024 * 1024;
    constexpr int64_t kHole = 64 * 1024;
    struct Case {
        const char* name;
        bool whileServed;  // else punched before the player asks
        bool own;          // over zeros the download wrote, which its completion kept
    };
    const Case cases[] = {
        {"cut before the answer", false, false},
        {"cut while served", true, false},
        {"the download's own zeros kept as a hole", false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string bytes = cacheFilePattern(kSize);
        if (c.own) {
            bytes.replace(kHoleAt, kHole, std::string(kHole, '\0'));
        }
        const std::string own = ", \"ownHoles\": [[" + std::to_string(kHoleAt) + ", " +
                                std::to_string(kHoleAt + kHole) + "]]";
        const std::string simple =
            ", \"newDownloadMechanism\": true, \"simpleDownloadMechanism\": true, \"cid\": 0";
        auto record = makeServed(bytes, "COMPLETE", static_cast<int64_t>(kSize),
                                 simple + (c.own ? own : std::string()));
        if (!c.whileServed && !qbtest::punchHole(path, kHoleAt, kHole)) {
            GTEST_SKIP() << "the file system of " << path << " punches no holes";
        }
        auto served = serve(record, {"Connection: keep-alive"});
        if (c.whileServed) {
            served->playerReads = false;
            served->run(30);  // the socket fills up long before the hole
            ASSERT_FALSE(served->finished);
            ASSERT_LT(served->request->getNextOffset(), kHoleAt);
            ASSERT_TRUE(qbtest::punchHole(path, kHoleAt, kHole));
            served->playerReads = true;
        }
        // (Nothing comes of a file cut before the answer: a few passes show it.)
        served->run(c.whileServed || c.own ? 20000 : 20);
        const std::vector<std::string> commands = drain(CLISharedData::DOWNLOAD_MANAGER_QUEUE);
        if (c.own) {
            ASSERT_TRUE(served->finished);
            EXPECT_TRUE(served->body() == data) << "the download's own zeros are its bytes";
            EXPECT_TRUE(commands.empty());
            EXPECT_FALSE(record->test(CLIFileAttributes::CUT_FOUND));
            continue;
        }
        if (c.whileServed) {
            ASSERT_TRUE(served->finished);
            EXPECT_FALSE(served->request->isAnswerComplete());
            EXPECT_TRUE(served->playerSeesEnd());
            EXPECT_LE(served->body().size(), static_cast<size_t>(kHoleAt));
            EXPECT_TRUE(served->body() == data.substr(0, served->body().size())) << "other bytes served";
        } else {
            EXPECT_FALSE(served->finished);
            EXPECT_EQ(served->received, "");
        }
        EXPECT_TRUE(
            log.contains("has a hole at " + std::to_string(kHoleAt) + " where its download wrote no zeros"));
        EXPECT_TRUE(record->test(CLIFileAttributes::CUT_FOUND));
        ASSERT_FALSE(commands.empty());
        QBData command;
        command.deserialize(commands.front() + "\r\n\r\n", false);
        EXPECT_EQ(command.getMethod(), "REFETCH");
        EXPECT_TRUE(command.getBool("Download"));
    }
}

// A finished download whose name the user made a second name of another file (a hard link to a
// file of root's, of the same size) is never served: the player gets none of that file's bytes
// and goes to the origin once its wait is over.
TEST_F(CLICacheRequestTest, AFileWithASecondNameIsNeverServed) {
    auto record =
        makeServed(cacheFilePattern(1000), "COMPLETE", 1000,
                   ", \"newDownloadMechanism\": true, \"simpleDownloadMechanism\": true, \"cid\": 0");
    const std::string secret = path + ".secret";
    std::ofstream(secret, std::ios::binary | std::ios::trunc) << std::string(1000, 's');
    ASSERT_EQ(std::remove(path.c_str()), 0);
    ASSERT_EQ(::link(secret.c_str(), path.c_str()), 0);
    auto served = serve(record, {"Connection: keep-alive"});
    served->run(5);
    EXPECT_FALSE(served->finished);
    EXPECT_EQ(served->received, "");
    EXPECT_TRUE(log.contains("it has another name as well"));

    clock.advanceUsec(31 * 1000000LL);
    served->run();
    ASSERT_TRUE(served->finished);
    EXPECT_EQ(served->received.rfind("HTTP/1.1 302 Found\r\n", 0), 0u) << served->received;
    EXPECT_EQ(served->received.find("sss"), std::string::npos);
}

// ---- Players that read slowly, and several players ----

TEST_F(CLICacheRequestTest, SlowPlayerMakesTheRequestWaitWithoutReadingAhead) {
    const size_t size = 16 * 1024 * 1024;
    auto record = makeComplete(size);
    auto served = serve(record);
    served->playerReads = false;
    for (int i = 0; i < 200; ++i) {
        served->pass();
    }
    ASSERT_FALSE(served->finished);
    const int64_t sent = served->request->getTotalSent();
    // The socket is full: the request waits for writability with at most one chunk in hand (and
    // for readability all along, to see its player let go).
    EXPECT_EQ(QBNetEventSetGetFlags(served->entry), QBNetWantWrite | QBNetWantRead);
    for (int i = 0; i < 200; ++i) {
        served->pass();
    }
    EXPECT_EQ(served->request->getTotalSent(), sent);
    EXPECT_LT(sent, static_cast<int64_t>(size));
    EXPECT_LE(served->request->getNextOffset(), sent + CLICacheRequest::CHUNK_BYTES);
    served->playerReads = true;
    served->run(20000);
    ASSERT_TRUE(served->finished);
    EXPECT_TRUE(served->body() == data);
}

// A player of a download that has nothing servable yet (the request waits, sending nothing that
// could fail) lets go: by closing its connection, by resetting it; or it stays: it sends the next
// request of a kept-alive connection, or it shuts its sending side down and reads on (a shell
// tool, a relay). One that left ends the request on its socket's event (the engine then deletes
// it, and the record counts the player no more); one that stays is still served once the download
// has bytes, every one of them, and its request waits no more for readability (its bytes, or the
// end of its stream, are the local connection's). A player that shut its sending side down and
// then closes is seen gone while the request waits all the same (its socket is looked at again).
TEST_F(CLICacheRequestTest, APlayerThatLetsGoOfAWaitingServeEndsItOnItsSocketsEvent) {
    enum class LetsGo { CLOSES, RESETS, SENDS_MORE, HALF_CLOSES, HALF_CLOSES_THEN_CLOSES };
    const struct Case {
        const char* name;
        LetsGo how;
        bool stays;
    } cases[] = {{"closes", LetsGo::CLOSES, false},
                 {"resets", LetsGo::RESETS, false},
                 {"sends more", LetsGo::SENDS_MORE, true},
                 {"shuts its sending side down", LetsGo::HALF_CLOSES, true},
                 {"shuts its sending side down, then closes", LetsGo::HALF_CLOSES_THEN_CLOSES, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto record = makeServed(cacheFilePattern(300000), "DOWNLOADING", 0);
        auto served = serve(record, {"Connection: keep-alive"});
        for (int i = 0; i < 5; ++i) {
            served->pass();
        }
        ASSERT_FALSE(served->finished);
        EXPECT_EQ(QBNetEventSetGetFlags(served->entry), QBNetWantRead);
        switch (c.how) {
            case LetsGo::SENDS_MORE: {
                const std::string next = serveFileRequest();
                ASSERT_EQ(::send(served->player, next.data(), next.size(), 0),
                          static_cast<ssize_t>(next.size()));
                break;
            }
            case LetsGo::HALF_CLOSES:
            case LetsGo::HALF_CLOSES_THEN_CLOSES:
                ASSERT_EQ(::shutdown(served->player, SHUT_WR), 0);
                break;
            case LetsGo::RESETS: {
                const linger reset{1, 0};
                ::setsockopt(served->player, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
                [[fallthrough]];
            }
            case LetsGo::CLOSES:
                ::close(served->player);
                served->player = -1;
                break;
        }
        served->playerReads = false;
        for (int i = 0; i < 20 && !served->finished; ++i) {
            served->pass(5);
        }
        if (c.how == LetsGo::HALF_CLOSES_THEN_CLOSES) {
            ASSERT_FALSE(served->finished) << "a half-close ended the serve";
            ::close(served->player);
            served->player = -1;
            // (Looked at again every PLAYER_LOOK_USEC while it waits.)
            for (int i = 0; i < 20 && !served->finished; ++i) {
                clock.advanceUsec(CLICacheRequest::PLAYER_LOOK_USEC);
                served->pass(5);
            }
        }
        EXPECT_EQ(served->finished, !c.stays);
        EXPECT_EQ(served->request->getTotalSent(), 0);
        if (c.stays) {
            EXPECT_EQ(QBNetEventSetGetFlags(served->entry), 0);
            record->setInt64(CLIFileAttributes::SERVABLE_PROGRESS, 300000);
            record->setInt64(CLIFileAttributes::PROGRESS, 300000);
            record->setString(CLIFileAttributes::STATUS, "COMPLETE");
            served->playerReads = true;
            served->run(20000);
            ASSERT_TRUE(served->finished);
            EXPECT_EQ(qbtest::httpHeader(served->head(), "Content-Length"), "300000");
            EXPECT_TRUE(served->body() == data) << served->body().size() << " bytes";
            EXPECT_TRUE(served->request->isAnswerComplete());
        }
        EXPECT_EQ(record->calc64(CLIFileAttributes::ACTIVE_STREAM_COUNT), 1);
        served.reset();
        EXPECT_EQ(record->calc64(CLIFileAttributes::ACTIVE_STREAM_COUNT), 0);
    }
}

TEST_F(CLICacheRequestTest, TwoPlayersOfOneDownloadAreServedByteExactAndIndependently) {
    const size_t size = 600000;
    // The first 100 bytes live only in the download's memory buffer.
    const std::string bytes = cacheFilePattern(size, 3);
    auto record = makeServed(std::string(100, 'X') + bytes.substr(100), "DOWNLOADING", static_cast<int64_t>(size));
    auto handle = std::make_shared<CLIFileHandle>();
    handle->setMemBufLen(100);
    ASSERT_TRUE(handle->openForDownload(path, "rb+"));
    ASSERT_EQ(handle->write(0, bytes.data(), 100), 100);
    auto first = serve(record, {"Range: bytes=50-300049"});
    auto second = serve(record, {"Range: bytes=0-"});
    first->request->setFile(nullptr, handle);
    second->request->setFile(nullptr, handle);
    for (int i = 0; i < 4000 && !first->finished; ++i) {
        first->pass(0);
        second->pass(0);
    }
    ASSERT_TRUE(first->finished);
    EXPECT_TRUE(first->body() == bytes.substr(50, 300000));
    EXPECT_EQ(record->calc64(CLIFileAttributes::ACTIVE_STREAM_COUNT), 2);
    first.reset();
    // The download completes and moves its file into place while the second player streams.
    const std::string placed = client.dir.path() + "/clip.mp4";
    ASSERT_EQ(std::rename(path.c_str(), placed.c_str()), 0);
    record->setString(CLIFileAttributes::PATH, placed);
    record->setString(CLIFileAttributes::STATUS, "COMPLETE");
    second->run(20000);
    ASSERT_TRUE(second->finished);
    EXPECT_TRUE(second->body() == bytes);
    EXPECT_EQ(qbtest::httpHeader(second->head(), "Content-Range"), "bytes 0-599999/600000");
}

}  // namespace

// ---- Through the local server ----

namespace {

class CLICacheRequestServerTest : public CLILocalServerFixture {
protected:
    CLICacheRequestServerTest() {
        QBLog::channelConfig().setFilterFromString("*,WARN+ ; CLI_CACHE_REQUEST,* ; CLI_LOCALHOST_MANAGER,*");
    }
};

TEST_F(CLICacheRequestServerTest, LentSocketComesBackAndTheConnectionAnswersTheNextRequest) {
    const std::string path = client.dir.path() + "/clip.mp4";
    const std::string bytes = cacheFilePattern(300000);
    std::ofstream(path, std::ios::binary) << bytes;
    auto record =
        client.makeRecord(std::string("{\"url\": \"") + kCacheUrl + "\", \"path\": \"" + path +
                          "\", \"size\": 300000, \"status\": \"COMPLETE\", \"servableProgress\": 300000}");
    startThread();
    qbtest::HttpConnection player(static_cast<uint16_t>(port));
    ASSERT_TRUE(player.connected());
    const std::string ping = serveFileRequest({"Connection: keep-alive"}, "/api?function=ping");
    ASSERT_EQ(player.exchange(ping).status, 200);
    {
        QBSynchronizedLock lock(*manager);
        ASSERT_EQ(manager->getConnections().size(), 1u);
        const auto& [socket, connection] = *manager->getConnections().begin();
        QBData head;
        CLILocalhostConnection::parseHead(serveFileRequest({"Connection: keep-alive"}), head);
        auto* request = new CLICacheRequest(socket, false, client.globalData, client.configuration, record, head, "");
        request->setCaller(CLICaller::ofUser(::geteuid()));
        manager->lendConnectionSocket(socket, request);
    }
    std::thread engine([&] { runEngineOnce(*manager); });
    const auto answer = player.read();
    engine.join();
    EXPECT_EQ(answer.status, 200);
    EXPECT_TRUE(answer.body == bytes);
    EXPECT_EQ(player.exchange(ping).body, R"({"pong":true})");
    EXPECT_EQ(record->calc64(CLIFileAttributes::ACTIVE_STREAM_COUNT), 0);
}

}  // namespace

// ---- curl as the player ----

namespace {

// curl fetches the file over one connection that a cache request serves; its output file and
// the head it saw.
struct CurlFetch {
    int status = -1;
    std::string body;
    std::string head;
};

CurlFetch fetchWithCurl(CLICacheRequestTest& test, const std::shared_ptr<CLIFileAttributes>& record,
                        const std::vector<std::string>& options, const std::string& dir) {
    CurlFetch fetch;
    QBNetTcpPort* listener = QBNetTcpPortOpen("127.0.0.1:0");
    EXPECT_NE(listener, nullptr);
    const std::string address = QBNetTcpPortGetLocalHost(listener);
    std::vector<std::string> arguments = {"/usr/bin/curl", "-s", "-S", "--max-time", "20", "-o", dir + "/body",
                                          "-D", dir + "/head"};
    arguments.insert(arguments.end(), options.begin(), options.end());
    arguments.push_back("http://" + address + "/api?function=serveFile");
    const pid_t curl = qbtest::startProgram(arguments, qbtest::currentEnvironment(), dir + "/out", dir + "/err");
    EXPECT_GT(curl, 0);
    QBNetTcpSocket* socket = nullptr;
    EXPECT_TRUE(qbtest::waitUntil([&] { return (socket = QBNetTcpPortAccept(listener)) != nullptr; },
                                  std::chrono::seconds(10)));
    if (socket != nullptr) {
        std::string text;
        QBData head;
        qbtest::waitUntil([&] {
            QBNetTcpSocketRecvAppend(socket, text, 65536);
            return CLILocalhostConnection::parseHead(text, head) > 0;
        });
        QBNetEventSet* events = QBNetEventSetOpen();
        QBNetEventSetEntry* entry = QBNetEventSetAddTCPSocketEntry(events, socket);
        {
            CLICacheRequest request(socket, false, test.globalData(), test.configuration(), record, head, "");
            request.setCaller(CLICaller::ofUser(::geteuid()));
            request.setEventSetEntry(entry);
            bool finished = false;
            for (int i = 0; i < 20000 && !finished; ++i) {
                finished = request.update(true, true);
                std::list<QBNetEvent> fired;
                QBNetEventSetWait(events, 1000, fired);
                for (const QBNetEvent& event : fired) {
                    finished = finished || request.update((event.flags & QBNetEventReadable) != 0,
                                                          (event.flags & QBNetEventWritable) != 0);
                }
            }
            EXPECT_TRUE(finished);
        }
        QBNetEventSetRemoveEntry(entry, events);
        QBNetEventSetClose(events);
        // Back at the local connection, which has no more to say and closes.
        QBNetTcpSocketClose(socket);
    }
    fetch.status = qbtest::finishProgram(curl, std::chrono::seconds(30));
    QBNetTcpPortClose(listener);
    fetch.body = qbtest::readFile(dir + "/body");
    fetch.head = qbtest::readFile(dir + "/head");
    return fetch;
}

TEST_F(CLICacheRequestTest, CurlGetsTheFileItsRangeAndItsParts) {
    auto record = makeComplete(1000000);
    const std::string dir = client.dir.path();

    const CurlFetch whole = fetchWithCurl(*this, record, {}, dir);
    EXPECT_EQ(whole.status, 0);
    EXPECT_TRUE(whole.body == data);

    const CurlFetch range = fetchWithCurl(*this, record, {"--range", "100-199"}, dir);
    EXPECT_EQ(range.status, 0);
    EXPECT_EQ(range.body, data.substr(100, 100));
    EXPECT_NE(range.head.find("Content-Range: bytes 100-199/1000000"), std::string::npos) << range.head;

    const CurlFetch parts = fetchWithCurl(*this, record, {"--range", "0-9,500000-500009"}, dir);
    EXPECT_EQ(parts.status, 0);
    EXPECT_NE(parts.head.find("multipart/byteranges; boundary="), std::string::npos) << parts.head;
    EXPECT_NE(parts.body.find("Content-Range: bytes 0-9/1000000\r\n\r\n" + data.substr(0, 10) + "\r\n--"),
              std::string::npos);
    EXPECT_NE(parts.body.find("Content-Range: bytes 500000-500009/1000000\r\n\r\n" + data.substr(500000, 10) + "\r\n--"),
              std::string::npos);
    EXPECT_EQ(parts.body.substr(parts.body.size() - 2), "--");
}

}  // namespace

// ---- A running download ----

namespace {

class CLICacheRequestFileTest : public testing::Test, public CLIDownloadFileFixture {
protected:
    CLICacheRequestFileTest() {
        QBLog::channelConfig().setFilterFromString("*,WARN+ ; CLI_CACHE_REQUEST,* ; CLI_DOWNLOAD_MANAGER_FILE,*");
    }

    // Lets go of the served request: it is the engine's to end, and its socket goes back to the
    // engine's local server. (The socket's entry is the test's own wait, not the engine's.)
    void letGo(CLITestDownloadFile& file, CLITestServedRequest& served) {
        served.request->setEventSetEntry(nullptr);
        file.detachCacheRequest(served.request.get());
        engine.closeCacheRequest(served.request.release());
    }
};

TEST_F(CLICacheRequestFileTest, RunningDownloadFeedsItsPlayersThroughItsOwnUpdates) {
    const int64_t size = 400000;
    const int64_t step = 50000;
    const std::string bytes = cacheFilePattern(static_cast<size_t>(size), 5);
    auto record = makeRecord("\"size\": 400000, \"streamed\": true, \"peerRecv\": 0");
    auto file = makeFile(record);
    ASSERT_TRUE(file->_openFile(false));
    CLITestServedRequest served(serveFileRequest(), record, client.globalData, client.configuration);
    served.run(5);
    EXPECT_EQ(served.received, "");
    file->addCacheRequest(served.request.get());
    ASSERT_EQ(served.request->getFileHandle(), file->getFileHandle());
    for (int64_t at = 0; at < size; at += step) {
        ASSERT_EQ(file->getFileHandle()->write(at, bytes.data() + at, static_cast<int32_t>(step)), step);
        file->_advanceProgress(at + step);
        served.receive();
        // Only what the download made servable, less the bytes still held back, has left.
        EXPECT_LE(static_cast<int64_t>(served.body().size()), std::max<int64_t>(0, at + step - 4096));
    }
    ASSERT_EQ(record->calc64(CLIFileAttributes::SERVABLE_PROGRESS), size);
    record->setString(CLIFileAttributes::STATUS, "COMPLETE");
    served.run();
    ASSERT_TRUE(served.finished);
    EXPECT_TRUE(served.body() == bytes);
    // Let go, the request is the engine's to end; its socket goes back to the local server.
    CLITestLocalServer localServer;
    engine.setLocalServer(&localServer);
    letGo(*file, served);
    EXPECT_EQ(localServer.returned, std::list<QBNetTcpSocket*>{served.server});

    // A player of the finished file that the download takes in after the answer began keeps
    // its own reading, and the download keeps its handle.
    CLITestServedRequest late(serveFileRequest({"Range: bytes=1000-"}), record, client.globalData,
                              client.configuration);
    late.playerReads = false;
    late.pass();
    ASSERT_GT(late.request->getTotalSent(), 0);
    file->addCacheRequest(late.request.get());
    late.playerReads = true;
    late.run();
    ASSERT_TRUE(late.finished);
    EXPECT_TRUE(late.body() == bytes.substr(1000));
    letGo(*file, late);
    engine.setLocalServer(nullptr);
}

// A player of a running download gets what the download's file holds and nothing that another
// program's cut took. A simple-mode download's file grows as it is written, shorter than the size
// the origin announced, and is streamed all the same. Its file cut under it (a page's token
// written over it) and grown back by the download's next write, which looks at nothing, has its
// length over a hole: the player streaming it gets none of the hole, and a second player that
// asks for the first bytes, where the token lies, gets none of them, while the download still
// counts those bytes servable. A
// block-mode download's file cut under it, then grown back past its content (as a write in the
// middle and its block-map bits did before the map's look was made) before the download looked,
// serves none of it either; a write through the download finds such a cut at the block map
// instead of giving the file its length back, and nothing counts or is served from then until
// the download is fetched again.
TEST_F(CLICacheRequestFileTest, APlayerOfARunningDownloadGetsWhatItsFileHoldsAndNothingOfACut) {
    const int64_t size = 400000;
    const int64_t firstPart = 150000;
    const std::string bytes = cacheFilePattern(static_cast<size_t>(size), 9);
    const std::string token(44, 't');
    enum class Cut { NONE, GROWN_BACK_BY_A_WRITE, GROWN_BACK_BY_THE_MAP };
    struct Case {
        const char* name;
        bool simple;
        Cut cut;
    };
    const Case cases[] = {
        {"simple mode, a file that grows as it is written", true, Cut::NONE},
        {"simple mode, cut and grown back over a hole by the next write", true, Cut::GROWN_BACK_BY_A_WRITE},
        {"block mode, cut and grown again", false, Cut::GROWN_BACK_BY_THE_MAP},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::remove(dataPath().c_str());
        auto record = makeRecord(c.simple ? R"("simpleDownloadMechanism": true, "streamed": true)"
                                          : R"("size": 400000, "streamed": true, "peerRecv": 0)");
        auto file = makeFile(record);
        ASSERT_TRUE(file->_openFile(false));
        if (c.simple) {
            record->setInt64(CLIFileAttributes::SIZE, size);  // as the origin's answer sets it
        }
        CLIRecordingSourceState state;
        CLITestSource source(client, *file, false, c.simple ? nullptr : &state);
        CLITestServedRequest served(serveFileRequest(), record, client.globalData, client.configuration);
        file->addCacheRequest(served.request.get());
        file->write(bytes.data(), 0, firstPart, &source);
        record->setInt64(CLIFileAttributes::SERVABLE_PROGRESS, firstPart);
        served.run(20);
        ASSERT_EQ(served.body(), bytes.substr(0, firstPart - CLICacheRequest::HOLD_BACK_BYTES));
        if (c.simple) {
            EXPECT_LT(QBFileSize(dataPath()), size) << "the file grows as it is written";
        }
        std::unique_ptr<CLITestServedRequest> second;
        if (c.cut == Cut::GROWN_BACK_BY_A_WRITE) {
            std::ofstream(dataPath(), std::ios::binary | std::ios::trunc) << token;
            file->write(bytes.data() + firstPart, firstPart, firstPart, &source);
            ASSERT_EQ(QBFileSize(dataPath()), 2 * firstPart);
            EXPECT_FALSE(file->hasPendingCut());
            record->setInt64(CLIFileAttributes::SERVABLE_PROGRESS, 2 * firstPart);
            const std::string before = served.received;
            served.run(20);
            EXPECT_FALSE(served.finished);
            EXPECT_EQ(served.received, before) << "nothing of the hole";
            second = std::make_unique<CLITestServedRequest>(serveFileRequest({"Range: bytes=0-43"}), record,
                                                            client.globalData, client.configuration);
            file->addCacheRequest(second->request.get());
            second->run(20);
            EXPECT_FALSE(second->finished);
            EXPECT_EQ(second->received.rfind("HTTP/1.1 206 Partial Content\r\n", 0), 0u) << second->head();
            EXPECT_EQ(second->body(), "") << "nothing of the token";
            EXPECT_TRUE(log.contains("' has a hole at "));
        } else if (c.cut == Cut::GROWN_BACK_BY_THE_MAP) {
            std::ofstream(dataPath(), std::ios::binary | std::ios::trunc) << token;
            // Grown again behind the content, where the block map lies: no byte of it is served.
            const std::string mapByte(1, '\x80');
            ASSERT_EQ(file->getFileHandle()->write(size + 1, mapByte.data(), 1), 1);
            ASSERT_GE(QBFileSize(dataPath()), size);
            record->setInt64(CLIFileAttributes::SERVABLE_PROGRESS, 2 * firstPart);
            const std::string before = served.received;
            served.run(20);
            EXPECT_FALSE(served.finished);
            EXPECT_EQ(served.received, before) << "nothing of the cut file";
            // The download's next write, in the middle, finds the cut at the block map.
            file->write(bytes.data() + 2 * firstPart, 2 * firstPart, 16384, &source);
            EXPECT_TRUE(file->hasPendingCut());
            EXPECT_EQ(record->calc64(CLIFileAttributes::SERVABLE_PROGRESS), 0);
            EXPECT_EQ(record->calc64(CLIFileAttributes::UNIQUE_RECV), 0);
            // The blocks its scheduler still counts bring none of it back before it is fetched again.
            file->onContiguousBlockDownloaded(10);
            EXPECT_EQ(record->calc64(CLIFileAttributes::PROGRESS), 0);
            EXPECT_EQ(record->calc64(CLIFileAttributes::SERVABLE_PROGRESS), 0);
            served.run(20);
            EXPECT_EQ(served.received, before);
        }
        // Let go: the requests are the engine's to end, and their sockets go back.
        CLITestLocalServer localServer;
        engine.setLocalServer(&localServer);
        for (CLITestServedRequest* request : {&served, second.get()}) {
            if (request != nullptr) {
                letGo(*file, *request);
            }
        }
        engine.setLocalServer(nullptr);
        file->getFileHandle()->closeForDownload();
    }
}

// A player of a running download is served a hole over zeros that the download's File wrote (a
// file system may keep such a run as a hole, compressing ones do) as the zeros it reads as,
// without waiting, in simple and in block mode. A hole anywhere else is not served until the
// download has those bytes again: over zeros written before this File opened the file (it cannot
// tell them from lost bytes), or one that also takes the file-system block holding data beside
// the zeros.
TEST_F(CLICacheRequestFileTest, AHoleOverZerosTheDownloadWroteIsServedAndNoOtherHoleIs) {
    const int64_t size = 400000;
    const int64_t written = 300000;
    const int64_t zerosAt = 65536 + 100;  // (the first block of the run holds 100 bytes of data)
    const int64_t zerosEnd = 196608;
    std::string bytes = cacheFilePattern(static_cast<size_t>(size), 3);
    bytes.replace(static_cast<size_t>(zerosAt), static_cast<size_t>(zerosEnd - zerosAt),
                  std::string(static_cast<size_t>(zerosEnd - zerosAt), '\0'));
    struct Case {
        const char* name;
        bool simple;
        bool byThisFile;    // else written before this File opened the data file
        int64_t holeStart;  // the hole punched up to zerosEnd
        bool served;
    };
    const Case cases[] = {
        {"simple mode, zeros this File wrote", true, true, 69632, true},
        {"block mode, zeros this File wrote", false, true, 69632, true},
        {"simple mode, zeros written before this File opened the file", true, false, 69632, false},
        {"simple mode, a hole that also takes the block with data beside the zeros", true, true, 65536, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::remove(dataPath().c_str());
        log.clear();
        auto record = makeRecord(c.simple ? R"("simpleDownloadMechanism": true, "streamed": true)"
                                          : R"("size": 400000, "streamed": true, "peerRecv": 0)");
        auto file = makeFile(record);
        ASSERT_TRUE(file->_openFile(false));
        if (c.simple) {
            record->setInt64(CLIFileAttributes::SIZE, size);  // as the origin's answer sets it
        }
        CLIRecordingSourceState state;
        CLITestSource source(client, *file, false, c.simple ? nullptr : &state);
        if (c.byThisFile) {
            file->write(bytes.data(), 0, written, &source);
        } else {
            ASSERT_EQ(file->getFileHandle()->write(0, bytes.data(), static_cast<int32_t>(written)), written);
        }
        record->setInt64(CLIFileAttributes::SERVABLE_PROGRESS, written);
        const int fd = ::open(dataPath().c_str(), O_RDWR | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        const bool punched =
            ::fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, c.holeStart, zerosEnd - c.holeStart) == 0 &&
            ::lseek(fd, c.holeStart, SEEK_HOLE) == c.holeStart;
        ::close(fd);
        if (!punched) {
            file->getFileHandle()->closeForDownload();
            GTEST_SKIP() << "the file system of " << dataPath() << " keeps no punched holes";
        }

        CLITestServedRequest served(serveFileRequest(), record, client.globalData, client.configuration);
        file->addCacheRequest(served.request.get());
        served.run(50);
        EXPECT_FALSE(served.finished);
        const std::string body = served.body();
        if (c.served) {
            EXPECT_TRUE(body == bytes.substr(0, written - CLICacheRequest::HOLD_BACK_BYTES))
                << body.size() << " bytes served";
            EXPECT_FALSE(log.contains("' has a hole at "));
        } else {
            EXPECT_LE(static_cast<int64_t>(body.size()), c.holeStart) << "nothing of the hole";
            EXPECT_TRUE(body == bytes.substr(0, body.size()));
            EXPECT_TRUE(log.contains("' has a hole at "));
        }
        CLITestLocalServer localServer;
        engine.setLocalServer(&localServer);
        letGo(*file, served);
        engine.setLocalServer(nullptr);
        file->getFileHandle()->closeForDownload();
    }
}

// A block-mode download from two connections whose file another program cut while a player
// streamed it (a page's token written as its whole content, then its length given back, so no
// look at the length finds the cut): one connection had written the first hash block and part of
// the second, the other the end of the second. The second fails its check once its last bytes
// come after the cut, and the download fetches it again while its progress, and what counts as
// servable, stay past it. The refetch stops short of the hash block's end (the origin sends its
// answer in bursts), inside its last file-system block: the rest of that block still reads as the
// cut's zeros, and the third hash block holds bytes written after the cut, so no hole lies in reach
// of the player's next chunk. Nothing of the hash block reaches the player until it is downloaded
// again; then the player gets the origin's bytes, every one.
TEST_F(CLICacheRequestFileTest, AHashBlockFetchedAgainAfterACutIsServedOnlyOnceItIsDownloadedAgain) {
    // Three hash blocks of 256 KiB (the old mechanism: the last, short one hashed padded with zeros).
    constexpr int64_t kHashBlock = 262144;
    constexpr int64_t kSize = 600000;
    constexpr int64_t kFirstAt = kHashBlock + 100000;   // where the first connection was at the cut
    constexpr int64_t kSecondFrom = kHashBlock + 200000;  // where the second one's range began
    constexpr int64_t kBurstEnd = 2 * kHashBlock - 212;   // where the refetch of the second hash block waits
    const std::string bytes = cacheFilePattern(static_cast<size_t>(kSize), 11);
    std::unique_ptr<QBHasher> hasher(QBHasher::createInstance(QBHashAlgorithm::sha1()));
    std::string hashes;
    for (int64_t at = 0; at < kSize; at += kHashBlock) {
        std::string block = bytes.substr(static_cast<size_t>(at), static_cast<size_t>(kHashBlock));
        block.resize(static_cast<size_t>(kHashBlock), '\0');
        hashes += hasher->computeHash(block.data(), block.size());
    }
    auto record = makeRecord(R"("size": 600000, "streamed": true, "peerRecv": 0)");
    auto file = makeFile(record);
    ASSERT_TRUE(file->_openFile(false));
    file->getIntegrityChecker()->setHashes(hashes, kSize);
    file->makeContigutron();
    CLIRecordingSourceState state;
    CLITestSource source(client, *file, false, &state);
    const auto write = [&](int64_t from, int64_t to) {
        file->write(bytes.data() + from, from, to - from, &source);
    };
    // (The counts the scheduler would raise.)
    const auto receivedUpTo = [&](int64_t end) {
        record->setInt64(CLIFileAttributes::PROGRESS, end);
        record->setInt64(CLIFileAttributes::SERVABLE_PROGRESS, end);
    };
    CLITestServedRequest served(serveFileRequest(), record, client.globalData, client.configuration);
    file->addCacheRequest(served.request.get());

    write(0, kFirstAt);
    write(kSecondFrom, 2 * kHashBlock);
    receivedUpTo(kFirstAt);
    file->getIntegrityChecker()->downloaded(0);
    file->_checkCompletion();
    ASSERT_TRUE(file->getIntegrityChecker()->isVerified(0));
    served.run(20);
    ASSERT_TRUE(served.body() == bytes.substr(0, kFirstAt - CLICacheRequest::HOLD_BACK_BYTES));

    // The cut, and the rest of the file written after it: the second hash block fails its check.
    const int64_t length = QBFileSize(dataPath());
    std::ofstream(dataPath(), std::ios::binary | std::ios::trunc) << std::string(44, 't');
    ASSERT_EQ(::truncate(dataPath().c_str(), length), 0);
    write(kFirstAt, kSecondFrom);
    write(2 * kHashBlock, kSize);
    receivedUpTo(kSize);
    file->getIntegrityChecker()->downloaded(1);
    file->getIntegrityChecker()->downloaded(2);
    file->_checkCompletion();
    ASSERT_FALSE(file->getIntegrityChecker()->isDownloaded(1));
    ASSERT_TRUE(file->getIntegrityChecker()->isVerified(2));
    EXPECT_FALSE(file->hasPendingCut());
    EXPECT_EQ(record->calc64(CLIFileAttributes::SERVABLE_PROGRESS), kSize);
    served.run(20);
    EXPECT_TRUE(served.body() == bytes.substr(0, kFirstAt - CLICacheRequest::HOLD_BACK_BYTES));

    // Its refetch, up to the burst's end.
    write(kHashBlock, kBurstEnd);
    served.run(20);
    EXPECT_FALSE(served.finished);
    const std::string body = served.body();
    EXPECT_TRUE(body == bytes.substr(0, body.size())) << "other bytes served from " << [&] {
        return std::mismatch(body.begin(), body.end(), bytes.begin()).first - body.begin();
    }();
    EXPECT_LE(static_cast<int64_t>(body.size()), kBurstEnd);

    // The rest of it: downloaded and verified again, the player gets all but the bytes held back.
    write(kBurstEnd, 2 * kHashBlock);
    file->getIntegrityChecker()->downloaded(1);
    file->_checkCompletion();
    ASSERT_TRUE(file->getIntegrityChecker()->isVerified(1));
    served.run(50);
    EXPECT_TRUE(served.body() == bytes.substr(0, kSize - CLICacheRequest::HOLD_BACK_BYTES))
        << served.body().size() << " bytes served";
    record->setString(CLIFileAttributes::STATUS, "COMPLETE");
    served.run();
    ASSERT_TRUE(served.finished);
    EXPECT_TRUE(served.body() == bytes);

    CLITestLocalServer localServer;
    engine.setLocalServer(&localServer);
    letGo(*file, served);
    engine.setLocalServer(nullptr);
    file->getFileHandle()->closeForDownload();
}

}  // namespace
