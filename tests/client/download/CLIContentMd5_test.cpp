/*
 * Checks the Content-MD5 verification of downloaded files, first on the checker alone and then
 * through the download engine. The checker tests write known bytes to a data file, put the
 * expected digest and the progress in a record, and call update() to hash what the progress covers
 * before verify() judges the result. The hashed offset lives in the record, so a second checker
 * can go on where the first one stopped. The engine test downloads from a local HTTP server and
 * looks at the same record fields once the file is complete. Both fixtures change the global log
 * filter and set it back in their destructors.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "CLIContentMd5Checker.h"
#include "CLIDownloadManagerTestSupport.h"
#include "CLIDownloadTestSupport.h"
#include "CLIEngineQueue.h"
#include "CLIFileAttributes.h"
#include "CLIFileHandle.h"
#include "QBBase64.h"
#include "QBData.h"
#include "QBFileState.h"
#include "QBHashAlgorithm.h"
#include "QBHasher.h"
#include "QBLog.h"
#include "QBLogCapture.h"
#include "QBLogChannelConfig.h"
#include "QBNetEventSet.h"
#include "QBString.h"
#include "QBTestHttpServer.h"

namespace {

using Record = CLIFileAttributes;

// An MD5 digest has 16 bytes, so the text is 24 Base64 characters long; the header lengths in the
// cases below build on that.
std::string md5Base64(const std::string& bytes) {
    std::unique_ptr<QBHasher> hasher(QBHasher::createInstance(QBHashAlgorithm::md5()));
    return QBToBase64(hasher->computeHash(bytes.data(), bytes.size()));
}

// Bytes that do not repeat within a read piece.
std::string md5Content(size_t length) {
    // The seed is fixed, so equal lengths give equal bytes and a shorter result is a prefix of a
    // longer one.
    std::string out(length, '\0');
    uint32_t x = 777;
    for (size_t i = 0; i < length; ++i) {
        // Unsigned arithmetic wraps modulo 2^32 by definition. The top byte is used because the
        // low bits of such a generator repeat after short periods.
        x = x * 1103515245u + 12345u;
        out[i] = static_cast<char>(x >> 24);
    }
    return out;
}

// The members are built in declaration order, so client exists before record is made from it, and
// log captures before a test body runs.
class CLIContentMd5Test : public testing::Test {
protected:
    CLIContentMd5Test() {
        // The checker's channel is opened fully because the tests look for messages that need not
        // be warnings, such as the one for a good sum.
        QBLog::channelConfig().setFilterFromString("*,WARN+ ; CLI_CONTENT_MD5_CHECKER,*");
        record->setString(Record::URL, "http://origin.test/a.bin");
        record->setInt64(Record::SIZE, static_cast<int64_t>(bytes.size()));
    }
    ~CLIContentMd5Test() override {
        // Closed here, while the client and its temporary directory still exist; members are
        // destroyed only after this body.
        handle.closeForDownload();
        QBLog::channelConfig().setFilterFromString("");
    }

    // The data file holding the first count bytes, open in the handle.
    void holdBytes(size_t count) {
        // An open file is kept and written over from offset 0, so a smaller count leaves the
        // older, longer content behind. A test that needs a truly short file has to close the
        // handle first, since mode "wb+" starts with an empty file.
        if (!handle.isOpenForDownload()) {
            ASSERT_TRUE(handle.openForDownload(client.dir.path() + "/a.bin", "wb+"));
        }
        ASSERT_EQ(handle.write(0, bytes.data(), static_cast<int32_t>(count)), static_cast<int32_t>(count));
    }

    CLIDownloadTestClient client;
    // Several read pieces and a short last one.
    std::string bytes = md5Content(2 * CLIContentMd5Checker::READ_PIECE_SIZE + 175712);
    std::shared_ptr<CLIFileAttributes> record = client.makeRecord();
    CLIFileHandle handle;
    QBLogCapture log;
};

TEST_F(CLIContentMd5Test, VerdictOnTheWholeFile) {
    const std::string right = md5Base64(bytes);
    // Base64 distinguishes case, so the same letters with their case swapped stand for another
    // digest and have to fail.
    std::string otherCase = right;
    std::transform(otherCase.begin(), otherCase.end(), otherCase.begin(),
                   [](char c) { return std::isupper(static_cast<unsigned char>(c)) ? std::tolower(c) : std::toupper(c); });
    // Guards the case itself: a digest text without letters would come out unchanged.
    ASSERT_NE(otherCase, right);
    struct Case {
        const char* name;
        std::string header;  // empty: none
        size_t held;
        bool passes;
        std::string message;
    };
    const std::string size = std::to_string(bytes.size());
    // The lengths follow from the 24 characters of the digest: 24 + 150 = 174 bytes. With 103
    // signs added, the two-byte character fills bytes 127 and 128 counted from 0, so a cut at 128
    // would split it and 127 bytes remain. One padding sign fewer per extra byte of the character
    // gives 126 and 125, while the total stays 131.
    for (const Case& c : {
             Case{"no header", "", bytes.size(), true,
                  "Looked for md5sum of http://origin.test/a.bin but no header!"},
             Case{"right", right, bytes.size(), true,
                  "Good md5sum for http://origin.test/a.bin; \"" + right + "\" did match \"" + right + "\""},
             Case{"prefix only", md5Base64(bytes.substr(0, 1000)), 1000, false,
                  "Failed to md5sum http://origin.test/a.bin; only checked 1000 of " + size + " bytes."},
             Case{"other case", otherCase, bytes.size(), false, "\" did not match \"" + otherCase + "\""},
             // Kept only up to 128 bytes, and failing still.
             Case{"longer than any real one", right + std::string(150, '='), bytes.size(), false,
                  "Content-MD5 of http://origin.test/a.bin is 174 bytes, longer than any real one: "
                  "keeping its first 128."},
             // ... cut before a two-, three- or four-byte character that the bound would split.
             Case{"longer, a two-byte character across the bound",
                  right + std::string(103, '=') + "\xC3\xA9==", bytes.size(), false,
                  "Content-MD5 of http://origin.test/a.bin is 131 bytes, longer than any real one: "
                  "keeping its first 127."},
             Case{"longer, a three-byte character across the bound",
                  right + std::string(102, '=') + "\xE2\x82\xAC==", bytes.size(), false,
                  "Content-MD5 of http://origin.test/a.bin is 131 bytes, longer than any real one: "
                  "keeping its first 126."},
             Case{"longer, a four-byte character across the bound",
                  right + std::string(101, '=') + "\xF0\x9D\x84\x9E==", bytes.size(), false,
                  "Content-MD5 of http://origin.test/a.bin is 131 bytes, longer than any real one: "
                  "keeping its first 125."},
         }) {
        SCOPED_TRACE(c.name);
        auto fresh = client.makeRecord();
        fresh->setString(Record::URL, "http://origin.test/a.bin");
        fresh->setInt64(Record::SIZE, static_cast<int64_t>(bytes.size()));
        // The progress, not the file's length, bounds what is hashed: the 1000-byte case runs over
        // a file that still holds the bytes of the cases before it.
        fresh->setInt64(Record::PROGRESS, static_cast<int64_t>(c.held));
        holdBytes(c.held);
        log.clear();
        CLIContentMd5Checker checker(nullptr, fresh);
        QBData headers("HTTP/1.1 200 OK");
        if (!c.header.empty()) {
            headers.setValue("Content-MD5", c.header);
        }
        // The return value only tells whether the header was there; even an overlong value counts
        // as present and fails later, in verify().
        EXPECT_EQ(checker.setExpectedFromHeaders(headers), !c.header.empty());
        checker.update(handle);
        EXPECT_EQ(checker.verify(), c.passes);
        EXPECT_TRUE(log.contains(c.message));
        EXPECT_LE(fresh->getString(Record::CONTENT_MD5).size(), 128u);
        EXPECT_TRUE(QBIsValidUtf8(fresh->getString(Record::CONTENT_MD5)));
        // Only a real match stores a verified value; the case without a header passes too but
        // leaves it empty. The std::string makes this a comparison of text, not of pointers.
        EXPECT_EQ(fresh->getString(Record::VERIFIED_CONTENT_MD5), c.name == std::string("right") ? right : "");
    }
}

// A checker that goes away between updates (a restart of the service) and one whose update
// stopped at a short read both end with the digest of one uninterrupted pass.
TEST_F(CLIContentMd5Test, InterruptedHashingGivesTheDigestOfOnePass) {
    const int64_t piece = CLIContentMd5Checker::READ_PIECE_SIZE;
    // The expected digest goes straight into the record, so no response headers are needed here.
    record->setString(Record::CONTENT_MD5, md5Base64(bytes));

    // Restart: half of the bytes, then a new checker from the record for the rest.
    holdBytes(bytes.size());
    record->setInt64(Record::PROGRESS, piece + 1024);
    {
        CLIContentMd5Checker first(nullptr, record);
        first.update(handle);
    }
    // An update hashes up to the progress even when that ends inside a piece, here 1024 bytes into
    // the second one.
    EXPECT_EQ(record->calc64(Record::CONTENT_MD5_HASHED_OFFSET), piece + 1024);
    record->setInt64(Record::PROGRESS, static_cast<int64_t>(bytes.size()));
    {
        CLIContentMd5Checker second(nullptr, record);
        second.update(handle);
        EXPECT_TRUE(second.verify());
    }

    // Short read: the progress claims every byte while the file holds only part of the third
    // piece; the update keeps the two whole pieces and the next one adds the rest once.
    auto other = client.makeRecord();
    other->setString(Record::URL, "http://origin.test/a.bin");
    other->setInt64(Record::SIZE, static_cast<int64_t>(bytes.size()));
    other->setString(Record::CONTENT_MD5, md5Base64(bytes));
    other->setInt64(Record::PROGRESS, static_cast<int64_t>(bytes.size()));
    // Closing makes holdBytes() open the file anew and empty; otherwise the whole content would
    // still be there and no read would be short.
    handle.closeForDownload();
    holdBytes(2 * piece + 5000);
    CLIContentMd5Checker checker(nullptr, other);
    checker.update(handle);
    // The third piece should bring 175712 bytes but the file has 5000 of them, so the offset stays
    // at the last whole piece. Counting the partial read would hash those bytes twice in the next
    // update.
    EXPECT_EQ(other->calc64(Record::CONTENT_MD5_HASHED_OFFSET), 2 * piece);
    holdBytes(bytes.size());
    checker.update(handle);
    EXPECT_EQ(other->calc64(Record::CONTENT_MD5_HASHED_OFFSET), static_cast<int64_t>(bytes.size()));
    EXPECT_TRUE(checker.verify());
    EXPECT_EQ(other->getString(Record::VERIFIED_CONTENT_MD5), md5Base64(bytes));
}

TEST_F(CLIContentMd5Test, OffsetWithoutItsSavedStateStartsOver) {
    holdBytes(bytes.size());
    record->setInt64(Record::PROGRESS, static_cast<int64_t>(bytes.size()));
    record->setString(Record::CONTENT_MD5, md5Base64(bytes));
    // Going on at 4096 with a fresh hash would leave out the first 4096 bytes and give a wrong
    // digest, so hashing has to begin again at 0.
    record->setInt64(Record::CONTENT_MD5_HASHED_OFFSET, 4096);  // its state is lost
    CLIContentMd5Checker checker(nullptr, record);
    checker.update(handle);
    EXPECT_TRUE(checker.verify());
}

// ---- A checked download from a loopback origin, through the engine's commands ----

class CLIContentMd5EngineTest : public testing::Test, public CLIEngineFixture {
protected:
    // The settings, the client's identity and the waiter are in place before start() runs the
    // engine.
    CLIContentMd5EngineTest() {
        QBLog::channelConfig().setFilterFromString(
            "*,WARN+ ; CLI_DOWNLOAD_MANAGER,* ; CLI_DOWNLOAD_MANAGER_FILE,* ; CLI_CONTENT_MD5_CHECKER,*");
        goOnline();
        client.globalData.setString(CLIGlobalData::USER_AGENT, "Agent/1.0");
        client.globalData.setString(CLIGlobalData::GUID, "0123456789abcdef0123456789abcdef");
        // Caps each wait at 20 ms, so that pass() comes back often enough for runUntil() to look
        // at its condition and deadline.
        engine.setWaiter([](QBNetEventSet* set, int64_t timeoutUsec, std::list<QBNetEvent>& events) {
            return QBNetEventSetWait(set, std::min<int64_t>(timeoutUsec, 20000), events);
        });
        start();
    }
    ~CLIContentMd5EngineTest() override { QBLog::channelConfig().setFilterFromString(""); }

    // Runs engine passes on the calling thread until done() holds or the time is up. The deadline
    // is looked at between passes only, so one pass may overrun it.
    bool runUntil(const std::function<bool()>& done, int timeoutMs) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (!done() && std::chrono::steady_clock::now() < deadline) {
            pass();
        }
        // Asked once more, so a condition that the last pass fulfilled still counts after the
        // deadline.
        return done();
    }
    std::string logText() const {
        std::string out;
        for (const auto& line : log.lines()) {
            out += line.text + "\n";
        }
        return out;
    }

    QBLogCapture log;
};

TEST_F(CLIContentMd5EngineTest, CheckedDownloadCompletesWithTheVerifiedValueAfterOneWholeFileGet) {
    const std::string body = md5Content(700000);
    const std::string md5 = md5Base64(body);
    QBTestHttpServer origin;
    origin.serveBytes("/file.bin", body, {"Content-MD5: " + md5});
    const std::string url = origin.url("/file.bin");

    ASSERT_TRUE(client.files.addFile(url, 0, 0, false, false, std::string(), 0));
    auto record = client.files.getFileAttributes(QBFileAttributes::makeFileKey(0, url));
    ASSERT_TRUE(record);
    ASSERT_TRUE(client.files.setFilePath(*record));
    // Set before the download is queued, so the check is already asked for when the engine takes
    // up the record.
    record->setBool(Record::CHECK_CONTENT_MD5, true);  // as "checkcontentmd5" asks
    CLIEngineQueue::downloadFile(client.globalData, client.sharedData, client.configuration, record.get());

    // States are compared by address, as shared constants. Waiting for the file count to reach 0
    // as well makes sure the engine has let go of the file before its results are read.
    ASSERT_TRUE(runUntil(
        [&] { return &record->getState() == &QBFileState::S_COMPLETE && engine.getFileCount() == 0; }, 30000))
        << record->getState().toString() << "\n"
        << logText();
    EXPECT_EQ(record->getString(Record::VERIFIED_CONTENT_MD5), md5);
    // Compared inside EXPECT_TRUE, so a mismatch does not print two bodies of 700,000 bytes.
    EXPECT_TRUE(QBTestTempDir::read(record->getString(Record::PATH)) == body);
    int wholeFileGets = 0;
    std::string heads;
    for (const std::string& request : origin.requests()) {
        heads += request.substr(0, request.find("\r\n\r\n")) + "\n--\n";
        // Requests with a Range header are allowed and not counted; a second GET without one would
        // mean the whole file was fetched again.
        if (request.rfind("GET ", 0) == 0 && request.find("\r\nRange:") == std::string::npos) {
            ++wholeFileGets;
        }
    }
    EXPECT_EQ(wholeFileGets, 1) << heads;
}

}  // namespace
