// A download's data file that another program cut under it (a page's delete token written into
// it): the download notices through its descriptor (on its passes, never before a write) before
// it counts, verifies or finishes what the cut took, and is fetched again into a new file; a cut
// that a write grew back over a hole is caught at completion; a partial file cut while no File
// held it counts nothing when opened.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "CLIDownloadFileTestFile.h"
#include "CLIIntegrityChecker.h"
#include "PlatformFs.h"
#include "QBHashAlgorithm.h"
#include "QBHasher.h"

namespace {

using StoredRecord = QBFileAttributes;

const std::string kToken(44, 't');

// What a page does with its token: the file emptied and the token written over it.
void writeTokenOver(const std::string& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(::write(fd, kToken.data(), kToken.size()), static_cast<ssize_t>(kToken.size()));
    ::close(fd);
}

ino_t inodeOf(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// The real file system, except that one write of the data file is preceded by the page's token
// written over the file: the cut lands between the download's look at the file and its write.
class CutBeforeAWriteFs : public PlatformFs {
public:
    CutBeforeAWriteFs(std::string path, int64_t atOffset) : m_path(std::move(path)), m_atOffset(atOffset) {}
    ssize_t writeAt(int fd, const void* buffer, size_t length, off_t offset) override {
        if (offset == m_atOffset && !cut) {
            cut = true;
            writeTokenOver(m_path);
        }
        return PlatformFs::real().writeAt(fd, buffer, length, offset);
    }
    bool cut = false;

private:
    std::string m_path;
    int64_t m_atOffset;
};

class CLIDownloadFileCutTest : public testing::Test, public CLIDownloadFileFixture {
protected:
    // A download of size bytes, open and DOWNLOADING: in block mode (its block map behind the
    // content), or in simple mode (its size then set as a response sets it).
    std::unique_ptr<CLITestDownloadFile> openDownload(bool simple, int64_t size) {
        record = simple ? makeRecord(R"("simpleDownloadMechanism": true)")
                        : makeRecord("\"size\": " + std::to_string(size));
        auto file = makeFile(record);
        if (simple) {
            record->setInt64(StoredRecord::SIZE, size);
        }
        EXPECT_TRUE(file->_openFile(false));
        return file;
    }

    // The start of a case: no log lines, no queued commands, no data file, and the download open.
    std::unique_ptr<CLITestDownloadFile> openFreshDownload(bool simple, int64_t size) {
        log.clear();
        queuedCommands();
        std::remove(dataPath().c_str());
        return openDownload(simple, size);
    }

    // Whether the file system of the test's folder tells holes (SEEK_HOLE) in a sparse file.
    bool holesAreSeen() {
        const std::string probe = client.dir.path() + "/probe";
        const int fd = ::open(probe.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        const bool seen = fd >= 0 && ::ftruncate(fd, 1 << 20) == 0 && ::pwrite(fd, "x", 1, (1 << 20) - 1) == 1 &&
                          ::lseek(fd, 0, SEEK_HOLE) == 0;
        if (fd >= 0) {
            ::close(fd);
        }
        ::unlink(probe.c_str());
        return seen;
    }

    std::shared_ptr<CLIFileAttributes> record;
};

// The cut found on the pass after one that lands during a write (the token written right before
// the write, which then grows the file again from its offset, short of the length it must have)
// or on a pass that writes nothing, or by a read for a peer: no byte of it counts, the servable
// progress is gone, nothing more is written, and the download is fetched again into a new file
// while the old one keeps what the page wrote.
TEST_F(CLIDownloadFileCutTest, ACutIsNoticedAroundWritesAndTheDownloadIsFetchedAgainIntoANewFile) {
    enum class When { DURING_A_WRITE, ON_A_PASS, AT_A_PEER_READ };
    struct Case {
        const char* name;
        bool simple;
        When when;
    };
    const Case cases[] = {
        {"block mode, during a write", false, When::DURING_A_WRITE},
        {"simple mode, during a write", true, When::DURING_A_WRITE},
        {"block mode, on a pass", false, When::ON_A_PASS},
        {"simple mode, on a pass", true, When::ON_A_PASS},
        {"block mode, at a read for a peer", false, When::AT_A_PEER_READ},
    };
    constexpr int64_t SIZE = 65536;
    const std::string content = CLITestBytePattern(SIZE, 7);
    goOnline();  // (offline, a download that ends waiting would be parked disconnected)
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto file = openFreshDownload(c.simple, SIZE);
        CLIRecordingSourceState state;
        CLITestSource source(client, *file, false, c.simple ? nullptr : &state);
        file->write(content.data(), 0, 16384, &source);
        record->setInt64(StoredRecord::SERVABLE_PROGRESS, 16384);
        const int64_t received = record->calc64(StoredRecord::TOTAL_RECV);
        ASSERT_EQ(record->calc64(StoredRecord::UNIQUE_RECV), 16384);
        const ino_t old = inodeOf(dataPath());

        CutBeforeAWriteFs fs(dataPath(), 16384);
        {
            PlatformFsOverride use(fs);
            if (c.when == When::DURING_A_WRITE) {
                file->write(content.data() + 16384, 16384, 16384, &source);
            } else {
                writeTokenOver(dataPath());
            }
            if (c.when == When::AT_A_PEER_READ) {
                char bytes[16];
                EXPECT_EQ(file->read(bytes, 0, int32_t{sizeof bytes}), 0);
            } else {
                EXPECT_TRUE(file->onUpdate(-1));
            }
        }
        EXPECT_TRUE(log.contains("' holds "));
        EXPECT_EQ(record->calc64(StoredRecord::PROGRESS), 0);
        EXPECT_EQ(record->calc64(StoredRecord::SERVABLE_PROGRESS), 0);
        EXPECT_EQ(record->calc64(StoredRecord::UNIQUE_RECV), 0);
        // Bytes received count as received, whatever became of them.
        EXPECT_EQ(record->calc64(StoredRecord::TOTAL_RECV),
                  received + (c.when == When::DURING_A_WRITE ? 16384 : 0));
        if (c.when == When::AT_A_PEER_READ) {
            // Nothing more goes into the cut file until the pass fetches the download again.
            EXPECT_TRUE(file->hasPendingCut());
            const std::string before = fileBytes();
            file->write(content.data() + 32768, 32768, 16384, &source);
            EXPECT_EQ(fileBytes(), before);
            EXPECT_TRUE(file->_completePendingStateTransitions());
        }
        EXPECT_EQ(&record->getState(), &QBFileState::S_WAITING);
        EXPECT_EQ(queuedCommands(), std::vector<std::string>{"DOWNLOAD"});
        EXPECT_TRUE(record->test(StoredRecord::RENEW_DATA_FILE));
        EXPECT_EQ(inodeOf(dataPath()), old) << "nothing is made before the download starts again";
        file->getFileHandle()->closeForDownload();

        // Started again, it is fetched into a new file; the page's file keeps what the page wrote.
        const int pages = ::open(dataPath().c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(pages, 0);
        auto again = makeFile(record);
        EXPECT_TRUE(again->_openFile(false));
        EXPECT_NE(inodeOf(dataPath()), old) << "fetched again into a new file";
        EXPECT_FALSE(record->test(StoredRecord::RENEW_DATA_FILE));
        char first[44] = {};
        EXPECT_EQ(::pread(pages, first, sizeof first, 0), static_cast<ssize_t>(sizeof first));
        EXPECT_EQ(std::string(first, sizeof first), kToken);
        ::close(pages);
        again->getFileHandle()->closeForDownload();
    }
}

// A cut that lands just before a write ending at the file's end leaves the file as long as it
// must be, over a hole (the write looks at nothing but writes). The last look before the
// download ends finished finds the hole: in
// block mode the hash blocks are verified again (what fails is fetched again and not servable
// any more; zeros the file system keeps as a hole pass), in simple mode the file is fetched once
// more, and a hole that comes back then is taken as the file system's own; one that a later cut
// leaves after the download ended finished is fetched over once again. A download without the
// new mechanism ends on its pass, with no hash blocks in simple mode to verify again, over a hole
// or when every finish is to be verified again.
TEST_F(CLIDownloadFileCutTest, AHoleBeforeTheEndIsLookedAtBeforeTheDownloadEndsFinished) {
    if (!holesAreSeen()) {
        GTEST_SKIP() << "the file system of " << client.dir.path() << " tells no holes";
    }
    // Two hash blocks under the old mechanism (the second, short one hashed padded with zeros).
    constexpr int64_t SIZE = 300000;
    constexpr int64_t HOLE = 65536;
    std::string content = CLITestBytePattern(SIZE, 5);
    content.replace(HOLE, HOLE, std::string(HOLE, '\0'));  // a run of zeros in the first hash block
    std::unique_ptr<QBHasher> hasher(QBHasher::createInstance(QBHashAlgorithm::sha1()));
    std::string padded = content.substr(262144);
    padded.resize(262144, '\0');
    const std::string first = hasher->computeHash(content.data(), 262144);
    const std::string second = hasher->computeHash(padded.data(), 262144);
    const std::string hashes = first + second;
    enum class Hole {
        CUT,          // cut, then the end written again and the length given back
        CUT_EARLIER,  // the same, the end written again from an earlier offset: a hole elsewhere
        TOKEN_WRITE,  // the page's token written over the file before the download's last write
        ZEROS,        // the zero run alone, as a file system may keep it
        NONE,
    };
    // How the download ends: its completion (the new mechanism), or its pass (without it).
    enum class End { TRY_COMPLETE, PASS };
    struct Case {
        const char* name;
        bool simple;
        Hole hole;
        End end;
        bool reverifyAsked;  // ReverifyOnComplete
        bool finished;
        const char* logged;
    };
    // In this order: the download's key is the same in every case.
    const Case cases[] = {
        {"simple mode, cut", true, Hole::CUT_EARLIER, End::TRY_COMPLETE, false, false,
         "has a hole, and nothing tells lost bytes from zeros"},
        {"simple mode, cut again while fetched again: a hole elsewhere", true, Hole::CUT, End::TRY_COMPLETE,
         false, false, "has a hole, and nothing tells lost bytes from zeros"},
        {"simple mode, the hole again", true, Hole::CUT, End::TRY_COMPLETE, false, true,
         "came back where it was when it was fetched again"},
        {"simple mode, cut after it ended finished, on the pass", true, Hole::CUT, End::PASS, false, false,
         "has a hole, and nothing tells lost bytes from zeros"},
        {"simple mode, the hole again, on the pass", true, Hole::CUT, End::PASS, false, true,
         "came back where it was when it was fetched again"},
        {"simple mode, every finish verified again, on the pass", true, Hole::NONE, End::PASS, true, true,
         "Finishing download of '"},
        {"simple mode, a token written before the write that ends the file", true, Hole::TOKEN_WRITE,
         End::TRY_COMPLETE, false, false, "has a hole, and nothing tells lost bytes from zeros"},
        {"block mode, cut", false, Hole::CUT, End::TRY_COMPLETE, false, false,
         "failed (on complete) badBlocks: 1, totalBlocks: 2, badBlockList: 0 o"},
        {"block mode, zeros kept as a hole", false, Hole::ZEROS, End::TRY_COMPLETE, false, true,
         "Finishing download of '"},
    };
    goOnline();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        setCidFlag(CLIConfig::ReverifyOnComplete, c.reverifyAsked);
        auto file = openFreshDownload(c.simple, SIZE);
        if (!c.simple) {
            file->getIntegrityChecker()->setHashes(hashes, SIZE);
            file->makeContigutron();
        }
        const int64_t length = QBFileSize(dataPath());
        // (The last piece comes through the download's write when the token goes before it.)
        const int64_t written = c.hole == Hole::TOKEN_WRITE ? SIZE - 16384 : SIZE;
        ASSERT_EQ(file->getFileHandle()->write(0, content.data(), static_cast<int32_t>(written)), written);
        record->setInt64(StoredRecord::PROGRESS, written);
        record->setInt64(StoredRecord::SERVABLE_PROGRESS, written);
        if (!c.simple) {
            // Both hash blocks downloaded and verified, as the download left them.
            file->getIntegrityChecker()->downloaded(0);
            file->getIntegrityChecker()->downloaded(1);
            ASSERT_TRUE(file->_checkCompletion());
            ASSERT_TRUE(file->getIntegrityChecker()->isVerified(0));
            queuedCommands();
        }
        if (c.hole == Hole::CUT || c.hole == Hole::CUT_EARLIER) {
            // Cut, then the last hash block written again (the write that ends the content; from
            // further back for a hole elsewhere), and the block map grown back behind it: the
            // length is right again.
            const int64_t from = c.hole == Hole::CUT ? 262144 : 131072;
            ASSERT_EQ(::truncate(dataPath().c_str(), 44), 0);
            ASSERT_EQ(
                file->getFileHandle()->write(from, content.data() + from, static_cast<int32_t>(SIZE - from)),
                SIZE - from);
            ASSERT_EQ(::truncate(dataPath().c_str(), length), 0);
        } else if (c.hole == Hole::TOKEN_WRITE) {
            writeTokenOver(dataPath());
            CLITestSource source(client, *file, false, nullptr);
            file->write(content.data() + written, written, SIZE - written, &source);
            // Nothing noticed: the write grew the file back to its length over a hole.
            EXPECT_FALSE(file->hasPendingCut());
            EXPECT_EQ(QBFileSize(dataPath()), length);
            EXPECT_EQ(record->calc64(StoredRecord::PROGRESS), SIZE);
            queuedCommands();
        } else if (c.hole == Hole::ZEROS) {
            const int fd = ::open(dataPath().c_str(), O_RDWR | O_CLOEXEC);
            ASSERT_EQ(::fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, HOLE, HOLE), 0);
            ::close(fd);
        }
        if (c.end == End::TRY_COMPLETE) {
            EXPECT_EQ(file->onTRYCOMPLETE(), c.simple || c.finished);
        } else {
            file->onUpdate(-1);
        }
        EXPECT_TRUE(log.contains(c.logged));
        if (c.finished) {
            EXPECT_EQ(&record->getState(), &QBFileState::S_COMPLETE);
        } else if (c.simple) {
            EXPECT_EQ(&record->getState(), &QBFileState::S_WAITING);
            EXPECT_EQ(queuedCommands(), std::vector<std::string>{"DOWNLOAD"});
        } else {
            EXPECT_EQ(&record->getState(), &QBFileState::S_DOWNLOADING);
            EXPECT_EQ(record->calc64(StoredRecord::SERVABLE_PROGRESS), 0);
            EXPECT_FALSE(file->getIntegrityChecker()->isDownloaded(0));
            EXPECT_TRUE(file->getIntegrityChecker()->isVerified(1));
        }
        if (file->getFileHandle()->isOpenForDownload()) {
            file->getFileHandle()->closeForDownload();
        }
    }
}

// A paused download whose partial file a page cut (its token written over it) while no File held
// it: when the download opens it again, nothing the record counted of it counts any more (no
// progress, no servable byte, no hash block downloaded or verified), the file gets its length
// back with an empty block map, and the token stays until the download writes over it.
TEST_F(CLIDownloadFileCutTest, APartialFileCutWhileNoFileHeldItCountsNothingWhenOpened) {
    constexpr int64_t SIZE = 300000;
    const int64_t partial = SIZE + CLIDownloadManager::File::blockMapLength(SIZE);
    ASSERT_TRUE(QBFileSave(dataPath(), std::string(static_cast<size_t>(partial), '\xff')));
    writeTokenOver(dataPath());
    record = makeRecord(R"("size": 300000, "progress": 262144, "servableProgress": 262144, "uniquerecv": 262144,
                           "verifiedBytes": 262144, "verifiedBitmask": "gA==")");
    auto file = makeFile(record);
    ASSERT_TRUE(file->_checkHashBlocks());
    ASSERT_TRUE(file->getIntegrityChecker()->isVerified(0));
    ASSERT_TRUE(file->_openFile(false));
    EXPECT_TRUE(log.contains("' holds 44 bytes where the partial file was left with 300037"));
    for (const auto* counter : {&StoredRecord::PROGRESS, &StoredRecord::SERVABLE_PROGRESS, &StoredRecord::UNIQUE_RECV,
                                &StoredRecord::VERIFIED_BYTES}) {
        EXPECT_EQ(record->calc64(*counter), 0) << counter->toString();
    }
    EXPECT_FALSE(record->getData().contains(StoredRecord::VERIFIED_BITMASK.toString()));
    EXPECT_FALSE(file->getIntegrityChecker()->isDownloaded(0));
    EXPECT_FALSE(file->getIntegrityChecker()->isVerified(0));
    EXPECT_FALSE(file->hasPendingCut());
    file->getFileHandle()->closeForDownload();
    const std::string bytes = fileBytes();
    ASSERT_EQ(static_cast<int64_t>(bytes.size()), partial);
    EXPECT_EQ(bytes.substr(0, 44), kToken);
    EXPECT_EQ(bytes.substr(SIZE), std::string(static_cast<size_t>(partial - SIZE), '\0'));
}

// A download the user paused is held open for a peer, which asks for a block after another
// program cut its file: nothing of the cut file goes to the peer, and the download stays paused
// (it is fetched again, into a new file, only when the user resumes it).
TEST_F(CLIDownloadFileCutTest, APausedDownloadWhoseFileIsCutUnderAPeerReadStaysPaused) {
    constexpr int64_t SIZE = 300000;
    record = makeRecord(
        R"("size": 300000, "progress": 262144, "servableProgress": 262144, "uniquerecv": 262144)", "PAUSED");
    auto file = makeFile(record);
    ASSERT_TRUE(file->_openFile(false));
    queuedCommands();
    const ino_t old = inodeOf(dataPath());
    writeTokenOver(dataPath());

    std::string block(16384, '\0');
    EXPECT_NE(file->read(block.data(), 0, static_cast<int32_t>(block.size())),
              static_cast<int32_t>(block.size()));
    EXPECT_TRUE(file->_completePendingStateTransitions());
    EXPECT_EQ(&record->getState(), &QBFileState::S_PAUSED);
    EXPECT_TRUE(queuedCommands().empty()) << "nothing starts it";
    EXPECT_EQ(record->calc64(StoredRecord::PROGRESS), 0);
    EXPECT_TRUE(record->test(StoredRecord::RENEW_DATA_FILE));
    EXPECT_EQ(inodeOf(dataPath()), old);
    file->getFileHandle()->closeForDownload();

    // Resumed, it gets a new file.
    record->setString(StoredRecord::STATUS, "WAITING");
    auto resumed = makeFile(record);
    ASSERT_TRUE(resumed->_openFile(false));
    EXPECT_NE(inodeOf(dataPath()), old);
    EXPECT_EQ(QBFileSize(dataPath()), SIZE + CLIDownloadManager::File::blockMapLength(SIZE));
    resumed->getFileHandle()->closeForDownload();
}

}  // namespace
