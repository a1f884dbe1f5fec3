/*
 * Builds integrity files in memory, names them by their SHA-1 and puts them in the cache directory
 * or on a local HTTP server, then checks what the downloader makes of them. The first group of
 * tests drives a CLIIntegrityFileDownloader directly, the second goes through a download File that
 * owns one. The results are read from the checker's hashes, the file on disk, the captured log and
 * the requests the server saw. The metadata hash in the record ties these together: it has to be
 * set before a path is asked for or a fetch begins. Fetches advance by polling, so a test has to
 * keep calling until the downloader reports that it has stopped.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "CLIDownloadFileTestFile.h"
#include "CLIDownloadTestSupport.h"
#include "CLIIntegrityChecker.h"
#include "CLIIntegrityFileDownloader.h"
#include "CLIPauseReason.h"
#include "QBData.h"
#include "QBFile.h"
#include "QBHashAlgorithm.h"
#include "QBHasher.h"
#include "QBHex.h"
#include "QBLog.h"
#include "QBLogCapture.h"
#include "QBLogChannelConfig.h"
#include "QBTestHttpServer.h"
#include "QBTestUnits.h"

namespace {

using Record = CLIFileAttributes;
using qbtest::MiB;

std::string sha1Hex(const std::string& bytes) {
    std::unique_ptr<QBHasher> hasher(QBHasher::createInstance(QBHashAlgorithm::sha1()));
    return QBToHex(hasher->computeHash(bytes.data(), bytes.size()));
}

// An integrity file as the server makes it: the head, then hashDataLength bytes of hash data.
struct Layout {
    // The defaults agree with each other and with the record of CLIIntegrityFileTest: 10 MiB in
    // blocks of 1 MiB gives 10 blocks, and 10 digests of 20 bytes give 200. A test changes one
    // value to break one rule, and has to adjust the dependent ones itself.
    int64_t blockSize = MiB;
    int64_t numBlocks = 10;
    int64_t contentLength = 10 * MiB;
    std::string fileHash = "wholefilehash";
    size_t hashDataLength = 200;
};

std::string integrityFile(const Layout& layout) {
    QBData head("QBMD");
    head.setValue("QB-Block-Size", layout.blockSize);
    head.setValue("QB-Num-Blocks", layout.numBlocks);
    head.setValue("Content-Length", layout.contentLength);
    head.setValue("QB-File-Hash", layout.fileHash);
    std::string data(layout.hashDataLength, '\0');
    for (size_t i = 0; i < data.size(); ++i) {
        // The cast keeps the low eight bits, so the pattern wraps: index 36 gives 255 and index 37
        // gives 262, stored as 6. The content is the same on each run, and so is its SHA-1 for a
        // given layout.
        data[i] = static_cast<char>(i * 7 + 3);
    }
    return head.serialize() + data;
}

// Members are built in the order they are declared: the record comes from the client, and the
// checker and downloader take the same record pointer. A hash that a test sets on the record later
// therefore reaches the downloader without building it again.
class CLIIntegrityFileTest : public testing::Test {
protected:
    CLIIntegrityFileTest() {
        // The filter is set through a static call and would outlive this fixture, which is why the
        // destructor sets it again.
        QBLog::channelConfig().setFilterFromString("*,WARN+ ; CLI_INTEGRITY_FILE_DOWNLOADER,*");
        std::filesystem::create_directories(client.cachePath());
        client.configuration.setString(CLIConfig::QBMDServerURL.toString(), server.url("/qbmd/"));
        record->setString(Record::URL, "http://origin.test/movie.bin");
        record->setInt64(Record::SIZE, 10 * MiB);
        record->setString(Record::HASH, "wholefilehash");
    }
    ~CLIIntegrityFileTest() override { QBLog::channelConfig().setFilterFromString(""); }

    // Keeps the content as the integrity file named after its digest; the path.
    std::string keep(const std::string& content) {
        // The hash goes into the record first because the path on the next line is derived from
        // it; in the other order the content would land under the previous hash.
        record->setString(Record::METADATA_HASH, sha1Hex(content));
        const std::string path = downloader.getIntegrityFilePath();
        // EXPECT rather than ASSERT, since gtest's fatal assertions can't be used in a function
        // that returns a value.
        EXPECT_TRUE(QBFileSave(path, content));
        return path;
    }
    // Polls the running fetch until it ended; its result.
    bool finishFetch(CLIIntegrityFileDownloader& d, CLIIntegrityChecker& c) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        bool result = false;
        while (d.isDownloading() && std::chrono::steady_clock::now() < deadline) {
            result = d.processDownload(c);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        EXPECT_FALSE(d.isDownloading());
        return result;
    }

    CLIDownloadTestClient client;
    QBTestHttpServer server;
    std::shared_ptr<CLIFileAttributes> record = client.makeRecord();
    CLIIntegrityChecker checker{record, MiB};
    CLIIntegrityFileDownloader downloader{record, client.configuration, client.globalData, nullptr, MiB};
    QBLogCapture log;
};

TEST_F(CLIIntegrityFileTest, HashThatIsNotFortyHexDigitsIsRefusedWithoutAFetch) {
    // All 39 characters are valid hex digits, so the length alone, one short of 40, causes the
    // refusal. Both ways in are tried: starting a fetch and processing a kept file.
    const std::string hash(39, 'a');
    record->setString(Record::METADATA_HASH, hash);
    EXPECT_FALSE(downloader.download());
    EXPECT_FALSE(downloader.isDownloading());
    EXPECT_TRUE(log.contains("Can't download integrity file for 'http://origin.test/movie.bin', because hash is "
                             "invalid '" + hash + "'"));
    EXPECT_FALSE(downloader.processIntegrityFile(checker));
    EXPECT_TRUE(log.contains("Invalid metadata hash '" + hash + "'"));
    EXPECT_TRUE(server.requests().empty());
}

// Ten 1 MiB hash blocks need 200 bytes of digests; 220 are taken with a warning, 240 (24-byte
// entries) without one, 199 are too few.
TEST_F(CLIIntegrityFileTest, HashDataLengthDecidesAndWarns) {
    struct Case {
        size_t length;
        bool accepted;
        bool sizeWarning;
    };
    for (const Case& c : {Case{200, true, false}, Case{220, true, true}, Case{240, true, false},
                          Case{199, false, false}}) {
        SCOPED_TRACE(c.length);
        // Hashes from an accepted case would make hasHashes() true for a later refused one, and
        // old log lines would match too, so both the checker and the log start afresh.
        CLIIntegrityChecker fresh(record, MiB);
        log.clear();
        Layout layout;
        layout.hashDataLength = c.length;
        const std::string content = integrityFile(layout);
        // Each length gives a different digest, and keep() stores the matching one, so the digest
        // check passes and the length is what decides.
        const std::string path = keep(content);
        EXPECT_EQ(downloader.processIntegrityFile(fresh), c.accepted);
        EXPECT_EQ(fresh.hasHashes(), c.accepted);
        // A refused file is also removed from the disk, while an accepted one stays.
        EXPECT_EQ(QBFileExists(path), c.accepted);
        EXPECT_EQ(log.contains("Actual hash data size of " + std::to_string(c.length) +
                               " is not equivalent to expected size of 200 or 240"),
                  c.sizeWarning);
        if (!c.accepted) {
            EXPECT_TRUE(log.contains("Insufficient hash data, expected at least 200 but only found 199"));
        }
    }
}

// The whole-file hash and the length in the file are only compared; the block size and count
// decide.
TEST_F(CLIIntegrityFileTest, HeadersThatOnlyLogAndHeadersThatRefuse) {
    struct Case {
        const char* name;
        Layout layout;
        bool accepted;
        const char* message;
    };
    Layout wrongHash;
    wrongHash.fileHash = "otherhash";
    Layout wrongLength;
    wrongLength.contentLength = 10 * MiB - 1;
    Layout wrongBlockSize;
    wrongBlockSize.blockSize = MiB / 2;
    Layout wrongCount;
    wrongCount.numBlocks = 11;
    // 11 digests of 20 bytes are 220, so the data fits its own header and the count of 11 is what
    // gets refused. The record's 10 MiB in 1 MiB blocks allow 10.
    wrongCount.hashDataLength = 220;
    for (const Case& c : {
             Case{"file hash", wrongHash, true, "integrityData.get(S_INTEGRITY_FILE_HASH_HEADER) == getDownloadFileHash()"},
             Case{"length", wrongLength, true,
                  "integrityData.calc64(S_INTEGRITY_FILE_CONTENT_LENGTH_HEADER) == fileSize"},
             Case{"block size", wrongBlockSize, false,
                  "Integrity file hash block size of 524288 does not match expected size of 1048576"},
             Case{"count", wrongCount, false, "Invalid number of hashes, expected 10 but got '11'"},
         }) {
        SCOPED_TRACE(c.name);
        CLIIntegrityChecker fresh(record, MiB);
        log.clear();
        keep(integrityFile(c.layout));
        EXPECT_EQ(downloader.processIntegrityFile(fresh), c.accepted);
        EXPECT_EQ(fresh.hasHashes(), c.accepted);
        EXPECT_TRUE(log.contains(c.message));
    }
}

TEST_F(CLIIntegrityFileTest, ChangedFileIsDeletedAndTheNextAttemptFetchesIt) {
    const std::string content = integrityFile(Layout{});
    const std::string path = keep(content);
    std::string changed = content;
    // Flips the lowest bit of the last hash byte: index 199 gives 1396, stored as 116, which
    // becomes 117. The head stays intact, so the digest is what reveals the change. The record and
    // the path still belong to the unchanged content.
    changed.back() ^= 1;
    ASSERT_TRUE(QBFileSave(path, changed));

    EXPECT_FALSE(downloader.processIntegrityFile(checker));
    EXPECT_TRUE(log.contains("Integrity file hash mismatch, should be '" + sha1Hex(content) +
                             "' but actually is '" + sha1Hex(changed) + "'"));
    EXPECT_FALSE(QBFileExists(path));

    server.serveBytes("/qbmd/" + sha1Hex(content) + ".qbmd", content);
    ASSERT_TRUE(downloader.download());
    EXPECT_TRUE(finishFetch(downloader, checker));
    EXPECT_TRUE(checker.hasHashes());
    std::string saved;
    ASSERT_TRUE(QBFileLoad(path, saved));
    EXPECT_TRUE(saved == content);
    // One request in total: refusing the changed file started no fetch by itself, the later
    // download() did.
    ASSERT_EQ(server.requests().size(), 1u);
    // rfind with position 0 can match only at the start, so this is a prefix test on the request
    // line.
    EXPECT_EQ(server.requests()[0].rfind("GET /qbmd/" + sha1Hex(content) + ".qbmd HTTP/1.0\r\n", 0), 0u);
}

TEST_F(CLIIntegrityFileTest, AnswerOtherThan200IsNotSaved) {
    const std::string content = integrityFile(Layout{});
    record->setString(Record::METADATA_HASH, sha1Hex(content));
    // The body is a valid integrity file with the right digest, which leaves the status as the
    // reason for the refusal. Nothing was kept beforehand, so a file at the path could only come
    // from this answer.
    server.addReply(QBTestHttpServer::response(503, "Busy", content));
    ASSERT_TRUE(downloader.download());
    EXPECT_FALSE(finishFetch(downloader, checker));
    EXPECT_TRUE(log.contains("Failed to download integrity file for 'http://origin.test/movie.bin' from '"));
    EXPECT_FALSE(QBFileExists(downloader.getIntegrityFilePath()));
    EXPECT_FALSE(checker.hasHashes());
}

// A complete download whose integrity file cannot be fetched: the first attempt and three
// retries, 5 s apart, then the download pauses.
class CLIIntegrityFileRetryTest : public testing::Test, public CLIDownloadFileFixture {};

// A new File of the old mechanism loads a kept integrity file without a fetch, and fetches it
// when there is none, or when a failed Content-MD5 check threw the download (and the file) away;
// the size is then unknown again, so the fetched file cannot be applied yet.
TEST_F(CLIIntegrityFileRetryTest, ConstructionLoadsAKeptFileOrFetchesIt) {
    QBTestHttpServer server;
    std::filesystem::create_directories(client.cachePath());
    client.configuration.setString(CLIConfig::QBMDServerURL.toString(), server.url("/qbmd/"));
    Layout layout;
    // A file of 1000 bytes in a single block needs one digest, hence 20 bytes of hash data.
    layout.numBlocks = 1;
    layout.contentLength = 1000;
    layout.blockSize = CLIDownloadManager::File::OLD_MECHANISM_HASH_BLOCK_SIZE;
    layout.hashDataLength = 20;
    const std::string content = integrityFile(layout);
    // Put together by hand because the downloader that knows the path doesn't exist until
    // makeFile() runs, and the kept file has to be there before that.
    const std::string path = client.cachePath() + "/" + sha1Hex(content) + ".qbmd";
    server.serveBytes("/qbmd/" + sha1Hex(content) + ".qbmd", content);
    struct Case {
        const char* name;
        bool kept;
        std::string extra;
        bool fetches;
        bool loads;
    };
    for (const Case& c : {Case{"kept", true, "", false, true}, Case{"missing", false, "", true, true},
                          Case{"md5 failure", true, R"(, "contentMd5Failure": true)", true, false}}) {
        SCOPED_TRACE(c.name);
        // The cases share one path, and the one before may have left its file there, kept or
        // fetched.
        QBFileDelete(path);
        if (c.kept) {
            ASSERT_TRUE(QBFileSave(path, content));
        }
        // The server also lives through all cases, so requests are counted as a difference from
        // here.
        const size_t before = server.requests().size();
        ASSERT_TRUE(QBFileSave(dataPath(), std::string(1000, 'x')));
        // The extra text follows the closing quote of the hash, so it has to bring its own leading
        // comma.
        auto file = makeFile(makeRecord(R"("name": "file.bin", "size": 1000, "progress": 1000, "metadataHash": ")" +
                                            sha1Hex(content) + "\"" + c.extra,
                                        "WAITING"));
        CLIIntegrityFileDownloader* downloader = file->getIntegrityFileDownloader();
        ASSERT_NE(downloader, nullptr);
        EXPECT_EQ(downloader->isDownloading(), c.fetches);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (downloader->isDownloading() && std::chrono::steady_clock::now() < deadline) {
            file->checkIntegrityFileDownload();
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        // In the failure case one request is made and still no hashes are loaded, which tells
        // fetching apart from applying.
        EXPECT_EQ(file->getIntegrityChecker()->hasHashes(), c.loads);
        EXPECT_EQ(server.requests().size() - before, c.fetches ? 1u : 0u);
    }
}

TEST_F(CLIIntegrityFileRetryTest, ThreeRetriesThenPausedWithoutTheIntegrityFile) {
    QBTestHttpServer server;  // 404 for everything
    std::filesystem::create_directories(client.cachePath());
    client.configuration.setString(CLIConfig::QBMDServerURL.toString(), server.url("/qbmd/"));
    goOnline();
    ASSERT_TRUE(QBFileSave(dataPath(), std::string(1000, 'x')));
    // The hash has the required 40 hex digits, so it passes the format check and the fetch really
    // goes out, to be answered with 404.
    auto file = makeFile(makeRecord(R"("name": "file.bin", "size": 1000, "progress": 1000, )"
                                    R"("metadataHash": "0123456789abcdef0123456789abcdef01234567")"));
    CLIIntegrityFileDownloader* downloader = file->getIntegrityFileDownloader();
    ASSERT_NE(downloader, nullptr);
    ASSERT_TRUE(downloader->isDownloading());  // the construction found no kept file

    // A failed ASSERT in here leaves the lambda, not the test, which then goes on with its next
    // statement.
    auto waitForFetch = [&] {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (downloader->isDownloading() && std::chrono::steady_clock::now() < deadline) {
            file->checkIntegrityFileDownload();
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        ASSERT_FALSE(downloader->isDownloading());
    };
    // Ends the fetch begun by the construction, which counts as the first attempt.
    waitForFetch();
    for (int retry = 1; retry <= 3; ++retry) {
        // In each round the first call starts a retry and the second must start nothing. Both
        // return false, as the download isn't settled yet.
        EXPECT_FALSE(file->_handleCompleteNoQbmd());
        EXPECT_TRUE(downloader->isDownloading()) << retry;
        EXPECT_FALSE(file->_handleCompleteNoQbmd()) << "the timer holds the next retry back";
        waitForFetch();
        // Moves the timer's start far into the past, so the next call finds the wait over without
        // sleeping 5 s. The reset in the last round does the same for the call that pauses.
        downloader->getRetryTimer().start = 0;
    }
    // One attempt from the construction plus three retries; an extra fetch from the second call of
    // a round would show up here.
    EXPECT_EQ(server.requests().size(), 4u);
    // True now means that the retries are used up and the download was paused. The count at the
    // end confirms that this call sent no fifth request.
    EXPECT_TRUE(file->_handleCompleteNoQbmd());
    const CLIFileAttributes& record = file->getRecord();
    EXPECT_EQ(record.getState().toString(), "PAUSED");
    EXPECT_EQ(record.getString(Record::PAUSE_REASON), "noqbmd");
    EXPECT_NE(record.getString(Record::ERROR_STRING).find("Unable to determine content correctness"),
              std::string::npos);
    EXPECT_TRUE(log.contains("Completed file download, but failing retrieval of integrity file for '"));
    EXPECT_EQ(server.requests().size(), 4u);
}

}  // namespace
