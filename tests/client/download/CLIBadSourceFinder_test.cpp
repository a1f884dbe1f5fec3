/*
 * Fetches reference copies of a file from an HTTP origin and checks how received bytes are judged
 * against them. The tests serve patterned bytes from a local server, point a finder at a download
 * path, and then look at the copy on disk, the log and the verdict of `checkBuffer`, where true
 * means no accusation. A finder has nothing to compare with until `downloadDirect` has succeeded,
 * and its copy enters the list of known good files only when the finder is destroyed. The last
 * test drives the same comparison through a download object and its `write` calls.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "CLIBadSourceFinder.h"
#include "CLIDownloadFileTestFile.h"
#include "CLIDownloadTestSupport.h"
#include "QBFile.h"
#include "QBString.h"
#include "QBJsonObject.h"
#include "QBJsonValues.h"
#include "QBLog.h"
#include "QBLogCapture.h"
#include "QBLogChannelConfig.h"
#include "QBTestHttpServer.h"

namespace {

// Gives repeatable bytes that differ between seeds at the same position: seeds 1 and 9 are 8 apart
// everywhere, so a mix-up of two patterns shows in every byte. The `i / 4093` term breaks the
// 256-byte cycle of `i * 131`; byte 4096 is one more than byte 0, so data read at a wrong multiple
// of 256 does not pass for long.
std::string originPattern(size_t length, unsigned seed) {
    std::string out(length, '\0');
    for (size_t i = 0; i < length; ++i) {
        out[i] = static_cast<char>((i * 131 + seed + i / 4093) & 0xff);
    }
    return out;
}

class CLIBadSourceFinderTest : public testing::Test {
protected:
    // Several tests search the log for the finder's messages, so its channel is opened beyond
    // warnings. The filter is not a member of the fixture, which is why the destructor sets it
    // again.
    CLIBadSourceFinderTest() { QBLog::channelConfig().setFilterFromString("*,WARN+ ; CLI_BAD_SOURCE_FINDER,*"); }
    ~CLIBadSourceFinderTest() override { QBLog::channelConfig().setFilterFromString(""); }

    std::string target() const { return client.dir.path() + "/movie.bin"; }
    std::string companion() const { return target() + ".known_good"; }
    std::string companionBytes() const {
        std::string bytes;
        QBFileLoad(companion(), bytes);
        return bytes;
    }
    // Finders made here share one URL, one target and one `globalData`, so a later finder meets
    // the copy and the list entry left by an earlier one. Destroying the returned pointer is a
    // step of the tests, not just cleanup.
    std::unique_ptr<CLIBadSourceFinder> finder() {
        return std::make_unique<CLIBadSourceFinder>(server.url("/movie.bin"), target(), client.globalData);
    }
    std::vector<std::string> knownGoodFiles() {
        std::vector<std::string> files;
        client.globalData.getStringsInArray(CLIGlobalData::KNOWN_GOOD_FILES, files);
        return files;
    }

    CLIDownloadTestClient client;
    QBTestHttpServer server;
    QBLogCapture log;
};

TEST_F(CLIBadSourceFinderTest, CompanionOfTheOriginsLengthIsReusedAnotherIsFetchedAgain) {
    const std::string origin = originPattern(100000, 1);
    server.serveBytes("/movie.bin", origin);
    struct Case {
        const char* name;
        std::string onDisk;
        std::string expected;
    };
    // Equal length but different bytes: reuse is decided by length, and the stale content has to
    // survive for the first case to pass.
    const std::string sameLength = originPattern(100000, 9);
    for (const Case& c : {Case{"same length", sameLength, sameLength},
                          Case{"other length", originPattern(5000, 9), origin}, Case{"none", "", origin}}) {
        SCOPED_TRACE(c.name);
        QBFileDelete(companion());
        // An empty `onDisk` stands for no file at all, not for a file of length zero.
        if (!c.onDisk.empty()) {
            ASSERT_TRUE(QBFileSave(companion(), c.onDisk));
        }
        log.clear();
        auto f = finder();
        EXPECT_TRUE(f->downloadDirect());
        EXPECT_EQ(log.contains("already exists, skipping download."), c.expected == sameLength);
        EXPECT_TRUE(companionBytes() == c.expected);
        // The comparison runs against the copy on disk. In the first case these three bytes match
        // the reused file although the origin holds others.
        EXPECT_TRUE(f->checkBuffer(5000, 3, c.expected.data() + 5000));
    }
    EXPECT_NE(server.requests().front().find("Ovrane Marrowgate Interface"), std::string::npos) << server.requests().front();
}

TEST_F(CLIBadSourceFinderTest, LengthLimitsAndAnswers) {
    struct Case {
        const char* name;
        size_t length;
        int status;
        bool ok;
    };
    // The cap is inclusive: a body of exactly `MAX_SIZE` bytes is accepted and one byte more is
    // refused. An empty body is a success too and leaves a file of size 0.
    for (const Case& c : {Case{"empty", 0, 200, true}, Case{"at the cap", CLIBadSourceFinder::MAX_SIZE, 200, true},
                          Case{"over the cap", CLIBadSourceFinder::MAX_SIZE + 1, 200, false},
                          Case{"error page", 2000, 404, false}}) {
        SCOPED_TRACE(c.name);
        QBFileDelete(companion());
        log.clear();
        const std::string body = originPattern(c.length, 3);
        if (c.status == 200) {
            server.serveBytes("/movie.bin", body);
        } else {
            server.addReply(QBTestHttpServer::response(c.status, "Not Found", body));
        }
        auto f = finder();
        EXPECT_EQ(f->downloadDirect(), c.ok);
        // A refused length or an error status must leave no file behind, since a leftover of the
        // right length could be reused by a later finder.
        EXPECT_EQ(QBFileExists(companion()), c.ok);
        if (c.ok) {
            EXPECT_EQ(QBFileSize(companion()), static_cast<int64_t>(c.length));
            EXPECT_TRUE(companionBytes() == body);
        }
        // The message is spelled out with literal numbers, so changing `MAX_SIZE` means changing
        // this text as well.
        if (c.length > CLIBadSourceFinder::MAX_SIZE) {
            EXPECT_TRUE(log.contains("Content-length '31457281' is too big, max '31457280'"));
        }
        if (c.status != 200) {
            // Nothing to compare with: every source is taken at its word.
            EXPECT_TRUE(f->checkBuffer(0, 4, "abcd"));
        }
    }
}

TEST_F(CLIBadSourceFinderTest, ComparisonAccusesOnlyRealDifferences) {
    const std::string origin = originPattern(50000, 5);
    server.serveBytes("/movie.bin", origin);
    auto missing = finder();
    EXPECT_TRUE(missing->checkBuffer(0, 4, "abcd"));
    EXPECT_TRUE(log.contains("File not open for '"));

    auto f = finder();
    ASSERT_TRUE(f->downloadDirect());
    std::string changed = origin.substr(1000, 16384);
    EXPECT_TRUE(f->checkBuffer(1000, 16384, changed.data()));
    // Only the last of the 16384 bytes is altered, so a comparison that stops even one byte early
    // would miss it.
    changed[16383] ^= 0x20;
    EXPECT_FALSE(f->checkBuffer(1000, 16384, changed.data()));
    // Past the end of the copy the read comes up short: no accusation.
    const std::string beyond(100, 'z');
    // The range ends at 50050 but the copy ends at 50000. Even the 50 bytes that could be read
    // differ from 'z', and the answer is still no accusation.
    EXPECT_TRUE(f->checkBuffer(49950, 100, beyond.data()));
    EXPECT_TRUE(log.contains("Unable to read 100 bytes at offset 49950"));
}

TEST_F(CLIBadSourceFinderTest, CopyGoesToTheHousekeepingListOnceAndOnlyWhenItWasOpened) {
    server.serveBytes("/movie.bin", originPattern(3000, 7));
    // The temporary is destroyed at the end of this statement, before the list is read.
    finder();  // never opened its copy
    EXPECT_TRUE(knownGoodFiles().empty());
    // The first pass puts the copy on the list when `f` goes out of scope. In the second pass,
    // making a finder for the same target takes it off again, and its destruction puts it back, so
    // one entry remains rather than two.
    for (int i = 0; i < 2; ++i) {
        auto f = finder();
        EXPECT_TRUE(knownGoodFiles().empty()) << "a copy in use is not on the list";
        ASSERT_TRUE(f->downloadDirect());
    }
    EXPECT_EQ(knownGoodFiles(), std::vector<std::string>{companion()});
}

// The copy lies beside the user's download. Whatever was planted at its name, or in place of its
// folder, root's files keep their bytes and nothing is made in a root-only folder; a copy that is
// made is a new regular file of the service's own with the origin's bytes.
TEST_F(CLIBadSourceFinderTest, NothingPlantedAtTheCopysNameIsWrittenThroughOrTrusted) {
    const std::string origin = originPattern(3000, 4);
    server.serveBytes("/movie.bin", origin);
    // Links in a folder that others may write are not the service's.
    const std::string shared = client.dir.path() + "/shared";
    ASSERT_EQ(::mkdir(shared.c_str(), 0777), 0);
    // The mode given to `mkdir` is reduced by the umask; `chmod` makes the folder writable by
    // others whatever the umask is.
    ASSERT_EQ(::chmod(shared.c_str(), 0777), 0);
    const std::string rootOnly = client.dir.path() + "/root-only";
    ASSERT_EQ(::mkdir(rootOnly.c_str(), 0700), 0);
    const std::string rootsFile = rootOnly + "/roots.bin";

    struct Case {
        const char* name;
        std::string rootsBytes;
        // Plants at the copy's path, in its folder.
        std::function<void(const std::string& folder, const std::string& copy)> plant;
        bool copyMade;
    };
    // The plant functions return void because `ASSERT_EQ` needs that. A failed assertion leaves
    // only the lambda, and the test body carries on.
    const auto linkTo = [&](const std::string&, const std::string& copy) {
        ASSERT_EQ(::symlink(rootsFile.c_str(), copy.c_str()), 0);
    };
    // Root's file has the origin's length of 3000 in two cases, which would be enough for reuse if
    // it were an ordinary copy; seed 9 against the origin's seed 4 tells the two apart. The FIFO
    // case would hang if the finder simply opened it for reading, as that waits for a writer.
    const std::vector<Case> cases = {
        {"link to root's file of the copy's length", originPattern(3000, 9), linkTo, true},
        {"link to root's file of another length", originPattern(5000, 9), linkTo, true},
        {"another name of root's file", originPattern(3000, 9),
         [&](const std::string&, const std::string& copy) { ASSERT_EQ(::link(rootsFile.c_str(), copy.c_str()), 0); },
         true},
        {"FIFO", originPattern(5000, 9),
         [](const std::string&, const std::string& copy) { ASSERT_EQ(::mkfifo(copy.c_str(), 0644), 0); }, true},
        {"folder swapped for a link to a root-only folder", originPattern(5000, 9),
         [&](const std::string& folder, const std::string&) {
             ASSERT_EQ(::rename(folder.c_str(), (folder + ".moved").c_str()), 0);
             ASSERT_EQ(::symlink(rootOnly.c_str(), folder.c_str()), 0);
         },
         false},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new folder per case keeps what one case planted away from the next.
        const std::string folder = shared + "/dl" + std::to_string(++n);
        ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
        const std::string copy = folder + "/movie.bin.known_good";
        // Root's file has to exist before planting, because a hard link can be made only to an
        // existing file.
        ASSERT_TRUE(QBFileSave(rootsFile, c.rootsBytes));
        ASSERT_EQ(::chmod(rootsFile.c_str(), 0600), 0);
        c.plant(folder, copy);

        CLIBadSourceFinder finder(server.url("/movie.bin"), folder + "/movie.bin", client.globalData);
        EXPECT_EQ(finder.downloadDirect(), c.copyMade);

        std::string bytes;
        EXPECT_TRUE(QBFileLoad(rootsFile, bytes) && bytes == c.rootsBytes) << "root's file keeps its bytes";
        EXPECT_FALSE(QBFileExists(rootOnly + "/movie.bin.known_good"));
        if (c.copyMade) {
            // `lstat` looks at the name itself; `stat` would follow a planted link and report the
            // regular file behind it.
            struct stat st {};
            const bool regular = ::lstat(copy.c_str(), &st) == 0 && S_ISREG(st.st_mode);
            EXPECT_TRUE(regular) << "the copy is a regular file";
            if (regular) {
                // A link count of 1 shows the copy is not a second name of root's file, which
                // would give 2.
                EXPECT_EQ(st.st_nlink, 1u);
                EXPECT_EQ(st.st_uid, ::geteuid());
                EXPECT_TRUE(QBFileLoad(copy, bytes) && bytes == origin);
            }
        }
    }
}

// A sampled download keeps a copy from its construction on, compares received ranges and
// answers the Fennic source's question with it, and leaves the copy to the housekeeping thread when it goes.
class CLIBadSourceFinderFileTest : public testing::Test, public CLIDownloadFileFixture {};

TEST_F(CLIBadSourceFinderFileTest, SampledDownloadComparesWithItsCopy) {
    QBTestHttpServer server;
    const std::string origin = originPattern(40000, 11);
    server.serveBytes("/file.bin", origin);
    setCidFlag(CLIConfig::ReverifyOnComplete, false);  // makes the customer's section
    client.configuration.getJsonObject()
        ->get(CLIConfig::CID_INFO)
        ->asObject()
        ->get("0")
        ->asObject()
        ->set(CLIConfig::BSFFrequency.toString(), new QBJsonNumber(1));  // every download
    {
        // The inner block ends the download's life before the list is read below, as the copy is
        // handed over on destruction.
        auto file = makeFile(makeRecord(R"("size": 40000)", "DOWNLOADING", server.url("/file.bin")));
        ASSERT_NE(file->getBadSourceFinder(), nullptr);
        ASSERT_TRUE(file->_openFile(false));
        std::string bytes = origin.substr(8192, 1024);
        EXPECT_FALSE(file->isBadBuffer(bytes.data(), 8192, 1024));
        CLIRecordingSourceState state;
        CLITestSource source(client, *file, true, &state);
        file->write(bytes.data(), 8192, 1024, &source);
        EXPECT_FALSE(log.contains("sent us bad data"));
        bytes[0] ^= 1;
        // `isBadBuffer` has the opposite sense of `checkBuffer`: true means the bytes differ from
        // the copy.
        EXPECT_TRUE(file->isBadBuffer(bytes.data(), 8192, 1024));
        file->write(bytes.data(), 9216 - 1024, 1024, &source);
        EXPECT_TRUE(log.contains("WARNING: Source 'test peer' sent us bad data for '" + server.url("/file.bin") +
                                 "' offset: 8192, length: 1024, fileSize: 40000"));
        EXPECT_EQ(state.offered.size(), 2u) << "the bytes are taken all the same";
    }
    std::vector<std::string> files;
    client.globalData.getStringsInArray(CLIGlobalData::KNOWN_GOOD_FILES, files);
    // The download lies outside the cache folder, where a caller named it: its copy lies in the cache.
    ASSERT_EQ(files.size(), 1u);
    // `rfind` with position 0 can match only at the start, which makes this a prefix test.
    EXPECT_EQ(files[0].rfind(client.cachePath() + "/known_good/", 0), 0u) << files[0];
    EXPECT_TRUE(QBEndsWith(files[0], ".known_good")) << files[0];
    EXPECT_TRUE(QBFileExists(files[0]));
    EXPECT_FALSE(QBFileExists(dataPath() + ".known_good")) << "nothing is made beside the download";
}

}  // namespace
