// A download's data file that another program cut under it (a page's delete token written into
// it): the download notices through its descriptor (on its passes, never before a write) before
// it counts, verifies or finishes what the cut took, and is fetched again into a new file; a cut
// that a write grew back over a hole is caught at completion; a partial file cut while no File
// held it counts nothing when opened; a hole over zeros the File wrote is the download's own.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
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

// A hole before the end of a finished download's data file is the download's own only over zeros
// that this File wrote: such a run, which some file systems keep as a hole, ends the download
// finished. Any other hole is a cut, fetched again in simple and in block mode, however often it
// comes back at the same place: a cut grown back by the write that ends the content, a page's
// token written before that write, a cut beside the run of zeros (every hole is looked at), and
// zeros that an earlier run wrote (this File cannot tell them from lost bytes). A download
// without the new mechanism ends on its pass the same way; with every finish to be verified
// again, a whole file still ends finished.
TEST_F(CLIDownloadFileCutTest, AHoleBeforeTheEndIsTheDownloadsOwnOnlyOverZerosItWrote) {
    if (!holesAreSeen()) {
        GTEST_SKIP() << "the file system of " << client.dir.path() << " tells no holes";
    }
    // Two hash blocks under the old mechanism (the second, short one hashed padded with zeros).
    constexpr int64_t SIZE = 300000;
    constexpr int64_t ZEROS_AT = 65536;
    constexpr int64_t ZEROS = 65536;
    constexpr int64_t PIECE = 16384;
    std::string content = CLITestBytePattern(SIZE, 5);
    content.replace(ZEROS_AT, ZEROS, std::string(ZEROS, '\0'));  // a run of zeros in the first hash block
    std::unique_ptr<QBHasher> hasher(QBHasher::createInstance(QBHashAlgorithm::sha1()));
    std::string padded = content.substr(262144);
    padded.resize(262144, '\0');
    const std::string first = hasher->computeHash(content.data(), 262144);
    const std::string second = hasher->computeHash(padded.data(), 262144);
    const std::string hashes = first + second;
    enum class Hole {
        NONE,
        OWN_ZEROS,                // the run of zeros punched out, as a file system may keep it
        ZEROS_OF_AN_EARLIER_RUN,  // the same, the content written before this File opened the file
        OWN_ZEROS_AND_A_CUT,      // the run punched out, and a file-system block of data beside it
        CUT,                      // cut, then the end written again and the length given back
        TOKEN_WRITE,              // the page's token written over the file before the download's last write
    };
    // How the download ends: its completion (the new mechanism), or its pass (without it).
    enum class End { TRY_COMPLETE, PASS };
    struct Case {
        const char* name;
        bool simple;
        Hole hole;
        End end;
        bool reverifyAsked;  // ReverifyOnComplete
        int fetches;         // the same done to so many fetches one after the other
        bool finished;
    };
    const Case cases[] = {
        {"simple mode, its own zeros kept as a hole", true, Hole::OWN_ZEROS, End::TRY_COMPLETE, false, 1, true},
        {"simple mode, its own zeros kept as a hole, on the pass", true, Hole::OWN_ZEROS, End::PASS, false, 1, true},
        {"block mode, its own zeros kept as a hole", false, Hole::OWN_ZEROS, End::TRY_COMPLETE, false, 1, true},
        {"simple mode, zeros an earlier run wrote kept as a hole", true, Hole::ZEROS_OF_AN_EARLIER_RUN,
         End::TRY_COMPLETE, false, 1, false},
        {"block mode, zeros an earlier run wrote kept as a hole", false, Hole::ZEROS_OF_AN_EARLIER_RUN,
         End::TRY_COMPLETE, false, 1, false},
        {"simple mode, a cut beside its own zeros", true, Hole::OWN_ZEROS_AND_A_CUT, End::TRY_COMPLETE, false, 1,
         false},
        {"simple mode, the same cut fetch after fetch", true, Hole::CUT, End::TRY_COMPLETE, false, 3, false},
        {"simple mode, the same cut fetch after fetch, on the pass", true, Hole::CUT, End::PASS, false, 3, false},
        {"block mode, the same cut fetch after fetch", false, Hole::CUT, End::TRY_COMPLETE, false, 3, false},
        {"simple mode, a token written before the write that ends the file, twice", true, Hole::TOKEN_WRITE,
         End::TRY_COMPLETE, false, 2, false},
        {"simple mode, every finish verified again, on the pass", true, Hole::NONE, End::PASS, true, 1, true},
    };
    const auto punch = [&](int64_t offset, int64_t length) {
        const int fd = ::open(dataPath().c_str(), O_RDWR | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(::fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, offset, length), 0);
        ::close(fd);
    };
    goOnline();
    for (const Case& c : cases) {
        for (int fetch = 1; fetch <= c.fetches; ++fetch) {
            SCOPED_TRACE(std::string(c.name) + ", fetch " + std::to_string(fetch));
            setCidFlag(CLIConfig::ReverifyOnComplete, c.reverifyAsked);
            auto file = openFreshDownload(c.simple, SIZE);
            if (!c.simple) {
                file->getIntegrityChecker()->setHashes(hashes, SIZE);
                file->makeContigutron();
            }
            const int64_t length = QBFileSize(dataPath());
            CLIRecordingSourceState state;
            CLITestSource source(client, *file, false, c.simple ? nullptr : &state);
            // (The last piece comes after the token when the token goes before it.)
            const int64_t written = c.hole == Hole::TOKEN_WRITE ? SIZE - PIECE : SIZE;
            if (c.hole == Hole::ZEROS_OF_AN_EARLIER_RUN) {
                ASSERT_EQ(file->getFileHandle()->write(0, content.data(), static_cast<int32_t>(written)), written);
            } else {
                for (int64_t at = 0; at < written; at += PIECE) {
                    file->write(content.data() + at, at, std::min(PIECE, written - at), &source);
                }
            }
            record->setInt64(StoredRecord::PROGRESS, written);
            record->setInt64(StoredRecord::SERVABLE_PROGRESS, written);
            if (!c.simple) {
                // Both hash blocks downloaded and verified, as the download left them.
                file->getIntegrityChecker()->downloaded(0);
                file->getIntegrityChecker()->downloaded(1);
                ASSERT_TRUE(file->_checkCompletion());
                ASSERT_TRUE(file->getIntegrityChecker()->isVerified(0));
            }
            queuedCommands();
            switch (c.hole) {
                case Hole::OWN_ZEROS:
                case Hole::ZEROS_OF_AN_EARLIER_RUN:
                    punch(ZEROS_AT, ZEROS);
                    break;
                case Hole::OWN_ZEROS_AND_A_CUT:
                    punch(ZEROS_AT, ZEROS);
                    punch(196608, 4096);
                    break;
                case Hole::CUT:
                    // Cut, then the last hash block written again (the write that ends the
                    // content), and the block map grown back behind it: the length is right again.
                    ASSERT_EQ(::truncate(dataPath().c_str(), 44), 0);
                    ASSERT_EQ(file->getFileHandle()->write(262144, content.data() + 262144,
                                                           static_cast<int32_t>(SIZE - 262144)),
                              SIZE - 262144);
                    ASSERT_EQ(::truncate(dataPath().c_str(), length), 0);
                    break;
                case Hole::TOKEN_WRITE:
                    writeTokenOver(dataPath());
                    file->write(content.data() + written, written, SIZE - written, &source);
                    // Nothing noticed: the write grew the file back to its length over a hole.
                    EXPECT_FALSE(file->hasPendingCut());
                    EXPECT_EQ(QBFileSize(dataPath()), length);
                    EXPECT_EQ(record->calc64(StoredRecord::PROGRESS), SIZE);
                    queuedCommands();
                    break;
                case Hole::NONE:
                    break;
            }
            if (c.end == End::TRY_COMPLETE) {
                EXPECT_TRUE(file->onTRYCOMPLETE());
            } else {
                file->onUpdate(-1);
            }
            if (c.finished) {
                EXPECT_TRUE(log.contains("Finishing download of '"));
                EXPECT_EQ(&record->getState(), &QBFileState::S_COMPLETE);
                EXPECT_TRUE(fileBytes().substr(0, SIZE) == content);
            } else {
                EXPECT_TRUE(log.contains(" before the end of its 300000 bytes, where the download did not write zeros"));
                EXPECT_EQ(&record->getState(), &QBFileState::S_WAITING);
                EXPECT_EQ(queuedCommands(), std::vector<std::string>{"DOWNLOAD"});
                EXPECT_TRUE(record->test(StoredRecord::RENEW_DATA_FILE));
                EXPECT_EQ(record->calc64(StoredRecord::PROGRESS), 0);
            }
            if (file->getFileHandle()->isOpenForDownload()) {
                file->getFileHandle()->closeForDownload();
            }
        }
    }
}

// What a File knows of the zeros it wrote lasts only as long as the bytes count: a cut forgets
// it, and a File opened anew over the same data file starts knowing nothing.
TEST_F(CLIDownloadFileCutTest, WhatAFileKnowsOfItsZerosIsForgottenWithItsBytes) {
    constexpr int64_t SIZE = 65536;
    const std::string zeros(SIZE, '\0');
    goOnline();
    for (const bool simple : {true, false}) {
        SCOPED_TRACE(simple ? "simple mode" : "block mode");
        auto file = openFreshDownload(simple, SIZE);
        CLIRecordingSourceState state;
        CLITestSource source(client, *file, false, simple ? nullptr : &state);
        file->write(zeros.data(), 0, 32768, &source);
        EXPECT_TRUE(file->wroteZerosOver(0, 32768));
        file->getFileHandle()->closeForDownload();

        // Opened anew: the zeros on disk are no longer known as the download's.
        auto again = makeFile(record);
        ASSERT_TRUE(again->_openFile(false));
        EXPECT_FALSE(again->wroteZerosOver(0, 32768));
        CLITestSource sourceAgain(client, *again, false, simple ? nullptr : &state);
        again->write(zeros.data(), 32768, 16384, &sourceAgain);
        EXPECT_TRUE(again->wroteZerosOver(32768, 49152));

        // Cut (found by a read for a peer): every byte is forgotten, and with them the zeros.
        ASSERT_EQ(::truncate(dataPath().c_str(), 44), 0);
        char bytes[16];
        EXPECT_EQ(again->read(bytes, 0, int32_t{sizeof bytes}), 0);
        EXPECT_TRUE(log.contains("' holds 44 bytes"));
        EXPECT_FALSE(again->wroteZerosOver(32768, 49152));
        if (again->getFileHandle()->isOpenForDownload()) {
            again->getFileHandle()->closeForDownload();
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
