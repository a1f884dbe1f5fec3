/*
 * Runs the File's writes, sends, reads and cache-request passes against a real data file, then
 * compares the record's counters, the blocks offered to the source and the bytes on disk.
 * openNormal and openSimple open the file and leave its record in the fixture; the File works on
 * that same record, so a test can change the status or size under it. A normal-mode file carries
 * one map bit per 1,024-byte block behind its content, a simple-mode file the content alone. Write
 * failures come from ShortWriteFs or from a file-size limit on the process.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <sys/resource.h>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "../../libqb/net/QBNetTestDrive.h"
#include "../../libqb/net/QBNetTestPeers.h"
#include "CLIDownloadFileTestFile.h"
#include "CLIIntegrityChecker.h"
#include "CLIPauseReason.h"
#include "CLITestCacheRequest.h"
#include "ICLICacheRequest.h"
#include "PlatformFs.h"
#include "QBNetTcpPort.h"
#include "QBNetTcpSocket.h"
#include "QBHashAlgorithm.h"

namespace {

using StoredRecord = QBFileAttributes;
using Record = CLIFileAttributes;

// The real file system, except that the data file's descriptor takes only `limit` bytes in all;
// the write after that fails with `error`, as a full disk or a revoked permission does.
class ShortWriteFs : public PlatformFs {
public:
    ShortWriteFs(int64_t limit, int error) : m_limit(limit), m_error(error) {}

    // The limit counts bytes over all calls and is not a file offset. With a limit of 1000, a
    // write of 3000 puts 1000 and returns that short count; the next call finds no room, sets
    // errno and returns -1. The error number is thus seen only by a caller that tries the rest.
    ssize_t writeAt(int fd, const void* buffer, size_t length, off_t offset) override {
        const int64_t room = m_limit - m_written;
        if (room <= 0) {
            errno = m_error;
            return -1;
        }
        const ssize_t put = PlatformFs::real().writeAt(fd, buffer, std::min<int64_t>(room, static_cast<int64_t>(length)),
                                                       offset);
        m_written += put > 0 ? put : 0;
        return put;
    }

private:
    int64_t m_limit;
    int m_error;
    int64_t m_written = 0;
};

class CLIDownloadFileWriteTest : public testing::Test, public CLIDownloadFileFixture {
protected:
    // A normal-mode download of `size` bytes, open and DOWNLOADING, with its block map.
    std::unique_ptr<CLITestDownloadFile> openNormal(int64_t size, const std::string& members = "") {
        // The extra members are spliced into the record's JSON after the size, so they must be
        // bare name-value pairs without a leading comma.
        record = makeRecord("\"size\": " + std::to_string(size) + (members.empty() ? "" : ", " + members));
        auto file = makeFile(record);
        EXPECT_TRUE(file->_openFile(false));
        EXPECT_TRUE(file->getFileHandle()->isOpenForDownload());
        return file;
    }
    // A simple-mode download, open and DOWNLOADING. A new File in simple mode forgets the size, so
    // the size (-1: none) is set afterwards, as the response's headers set it.
    std::unique_ptr<CLITestDownloadFile> openSimple(int64_t size) {
        record = makeRecord("\"simpleDownloadMechanism\": true, \"size\": 123");
        auto file = makeFile(record);
        // The 123 given above must be gone by now; otherwise a test with size -1 would run with a
        // known size.
        EXPECT_FALSE(record->getData().contains(StoredRecord::SIZE.toString()));
        if (size >= 0) {
            record->setInt64(StoredRecord::SIZE, size);
        }
        EXPECT_TRUE(file->_openFile(false));
        EXPECT_TRUE(file->getFileHandle()->isOpenForDownload());
        return file;
    }

    std::shared_ptr<CLIFileAttributes> record;
};

TEST_F(CLIDownloadFileWriteTest, ReceivedRangesAreCheckedBeforeTheyReachTheFile) {
    struct Case {
        const char* name;
        int64_t offset;
        int64_t length;
        bool peer;
        std::string members;  // of the record, besides size 4000
        const char* status;
        bool verified;    // every hash block already verified
        int64_t written;  // bytes that reach the file and count in totalrecv
        std::vector<int32_t> offered;
        const char* logged;
    };
    // The first case asks for bytes 1024 to 4023 of a 4000-byte file, so 24 are cut and 2976
    // written. Block 3 is only 928 bytes long but reaches the end of the file, so it is offered
    // like a full one.
    const Case cases[] = {
        {"cut at the end",
         1024,
         3000,
         false,
         "",
         "DOWNLOADING",
         false,
         2976,
         {1, 2, 3},
         "Asked to write past the end of the file! Truncating write length."},
        {"offset at the end", 4000, 100, true, "", "DOWNLOADING", false, 0, {}, "at or past the end"},
        {"offset past the end", 1 << 20, 1024, true, "", "DOWNLOADING", false, 0, {}, "at or past the end"},
        {"negative offset",
         -1024,
         100,
         false,
         "",
         "DOWNLOADING",
         false,
         0,
         {},
         "Asked to write at negative offset -1024 in file "},
        {"negative length",
         0,
         -5,
         false,
         "",
         "DOWNLOADING",
         false,
         0,
         {},
         "Asked to write negative length -5 to file "},
        {"paused", 0, 1024, false, "", "PAUSED", false, 0, {}, nullptr},
        {"peer bytes after hash failures",
         0,
         1024,
         true,
         "\"streamed\": true, \"failedBytes\": 10",
         "DOWNLOADING",
         false,
         0,
         {},
         "Throwing away peer bytes for '"},
        {"origin bytes after hash failures",
         0,
         1024,
         false,
         "\"streamed\": true, \"failedBytes\": 10",
         "DOWNLOADING",
         false,
         1024,
         {0},
         nullptr},
        {"verified range",
         1024,
         2048,
         false,
         "",
         "DOWNLOADING",
         true,
         0,
         {1, 2},
         "contains already verified bytes, not writing"},
    };
    const std::string content = CLITestBytePattern(4000, 7);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        log.clear();
        std::remove(dataPath().c_str());
        auto file = openNormal(4000, c.members);
        // Set after the open, because openNormal expects an open download; the paused case
        // therefore tests the write's own look at the status.
        record->setString(StoredRecord::STATUS, c.status);
        // With hash blocks of 1024 bytes, the range 1024 to 3071 is exactly blocks 1 and 2. They
        // are still offered to the source, although their bytes are neither written nor counted.
        if (c.verified) {
            file->getIntegrityChecker()->initializeVerificationState(4000, 1024, QBHashAlgorithm::sha1(),
                                                                     true, 4000);
        }
        CLIRecordingSourceState state;
        CLITestSource source(client, *file, c.peer, &state);
        // substr throws for a start past the end of the string, hence the clamp and the empty
        // string. In the first case the data holds 2976 bytes while 3000 are announced, so the
        // File must cut the length before it reads the buffer.
        const int64_t first = std::max<int64_t>(c.offset, 0);
        const std::string data =
            c.length > 0 && first < 4000 ? content.substr(first, c.length) : std::string();
        file->write(data.data(), c.offset, c.length, &source);

        EXPECT_EQ(record->calc64(StoredRecord::TOTAL_RECV), c.written);
        EXPECT_EQ(state.offered, c.offered);
        EXPECT_FALSE(file->hasPendingInsufficientDiskSpace());  // no range is taken for a failed write
        if (c.logged != nullptr) {
            EXPECT_TRUE(log.contains(c.logged));
        }
        file->getFileHandle()->flushToDisk();
        const std::string onDisk = fileBytes();
        ASSERT_EQ(onDisk.size(), 4001u);  // 4 blocks need one map byte
        if (c.written > 0) {
            EXPECT_EQ(onDisk.substr(c.offset, c.written), content.substr(c.offset, c.written));
        } else {
            // The map byte is part of the comparison, so a refused range must not mark a block
            // either.
            EXPECT_EQ(onDisk, std::string(4001, '\0'));
        }
    }
}

TEST_F(CLIDownloadFileWriteTest, AcceptedBlocksAreCountedAndMarkedInTheBlockMap) {
    // 20,000 bytes: 20 blocks, the last one 544 bytes; three map bytes behind the content.
    auto file = openNormal(20000);
    CLIRecordingSourceState state;
    state.refused = {10};  // already received from another source
    CLITestSource source(client, *file, false, &state);
    const std::string content = CLITestBytePattern(20000, 3);
    file->write(content.data() + 8192, 8192, 20000 - 8192, &source);
    file->write(content.data(), 0, 1024, &source);

    std::vector<int32_t> expected = {8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 0};
    EXPECT_EQ(state.offered, expected);
    // The first write brings 11808 bytes. The refused block 10 takes 1024 off and block 0 adds
    // 1024, which gives 11808 unique bytes. The total also counts the refused block, since its
    // bytes did arrive: 11808 + 1024 = 12832.
    EXPECT_EQ(record->calc64(StoredRecord::UNIQUE_RECV), 20000 - 8192 - 1024 + 1024);
    EXPECT_EQ(record->calc64(StoredRecord::TOTAL_RECV), 20000 - 8192 + 1024);
    EXPECT_EQ(record->calc64(StoredRecord::LAST_BYTE_COUNT), 1);
    EXPECT_EQ(record->calc64(StoredRecord::FIRST_BYTE_COUNT), 1);
    file->getFileHandle()->flushToDisk();
    const std::string onDisk = fileBytes();
    ASSERT_EQ(onDisk.size(), 20003u);
    EXPECT_EQ(static_cast<uint8_t>(onDisk[20000]), 0x80);  // block 0
    // The lowest block has the most significant bit, so blocks 8 to 15 without 10 give 1101 1111.
    EXPECT_EQ(static_cast<uint8_t>(onDisk[20001]), 0xDF);  // 8, 9, 11 to 15 (10 refused)
    EXPECT_EQ(static_cast<uint8_t>(onDisk[20002]), 0xF0);  // 16 to 19
    // Block 10 is included here: its bytes reach the disk although the source refused the block.
    // Only the map bit and the unique count leave it out.
    EXPECT_EQ(onDisk.substr(8192, 20000 - 8192), content.substr(8192));
}

TEST_F(CLIDownloadFileWriteTest, AShortWriteSetsTheDiskErrorOfItsErrorNumber) {
    struct Case {
        int error;
        const char* name;
        const char* subError;
    };
    // EIO shows the fallback: it has no name in the log and is reported as insufficient disk
    // space.
    const Case cases[] = {
        {ENOSPC, "ENOSPC", "Insufficient Disk Space"},
        {EACCES, "EACCES", "Permission denied"},
        {EIO, "(unknown)", "Insufficient Disk Space"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        log.clear();
        std::remove(dataPath().c_str());
        // The override is in place before the File is made. Locals are destroyed in reverse order,
        // so the File goes first, then the override, and fs last.
        ShortWriteFs fs(1000, c.error);
        PlatformFsOverride use(fs);
        auto file = openNormal(4000);
        CLIRecordingSourceState state;
        CLITestSource source(client, *file, false, &state);
        const std::string content = CLITestBytePattern(3000, 1);
        file->write(content.data(), 0, 3000, &source);

        EXPECT_TRUE(log.contains(std::string("of 3000 bytes (") + c.name + ") to '" + dataPath() +
                                 ", tagging INSUFFICIENTDISKSPACE."));
        EXPECT_EQ(record->calc64(StoredRecord::ERROR), CLIErrorDiskError::CODE);
        EXPECT_EQ(record->getString(StoredRecord::ERROR_STRING), CLIErrorDiskError::TEXT + c.subError);
        EXPECT_TRUE(file->hasPendingInsufficientDiskSpace());
        file->getFileHandle()->closeForDownload();
    }
}

// The same on the real file's descriptor, where the system itself refuses the bytes past a limit
// (a file-size limit stands in for a full disk): the bytes it took count, the rest tags the file.
TEST_F(CLIDownloadFileWriteTest, BytesTheSystemRefusesTagInsufficientDiskSpace) {
    auto file = openNormal(4000);
    CLIRecordingSourceState state;
    CLITestSource source(client, *file, false, &state);
    const std::string content = CLITestBytePattern(3000, 1);
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    // Past the limit the kernel raises SIGXFSZ, which by default ends the process. With the signal
    // ignored, the write fails with EFBIG instead, which the log shows as (unknown).
    void (*savedSignal)(int) = std::signal(SIGXFSZ, SIG_IGN);
    rlimit limited = saved;
    // Only the soft limit is lowered, so an unprivileged process can put it back. With 1024 the
    // kernel takes one whole block of the 3000 bytes and refuses the rest.
    limited.rlim_cur = 1024;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
    file->write(content.data(), 0, 3000, &source);
    ::setrlimit(RLIMIT_FSIZE, &saved);
    // Limit and signal handling belong to the whole process, so both are put back right after the
    // write; left in place they would affect later tests.
    std::signal(SIGXFSZ, savedSignal);

    EXPECT_TRUE(log.contains("Only able to write 1024 of 3000 bytes ((unknown)) to '" + dataPath() +
                             ", tagging INSUFFICIENTDISKSPACE."));
    EXPECT_EQ(record->calc64(StoredRecord::ERROR), CLIErrorDiskError::CODE);
    EXPECT_EQ(record->getString(StoredRecord::ERROR_STRING), std::string(CLIErrorDiskError::TEXT) + "Insufficient Disk Space");
    EXPECT_TRUE(file->hasPendingInsufficientDiskSpace());
    EXPECT_EQ(record->calc64(StoredRecord::TOTAL_RECV), 1024);
    EXPECT_EQ(state.offered, std::vector<int32_t>{0});  // only the block that reached the disk
    file->getFileHandle()->closeForDownload();
    EXPECT_EQ(fileBytes().substr(0, 1024), content.substr(0, 1024));
}

TEST_F(CLIDownloadFileWriteTest, ASimpleModeBodyEndsByteIdenticalAndPostsTryComplete) {
    const std::string body = CLITestBytePattern(1 << 20, 11);
    auto file = openSimple(static_cast<int64_t>(body.size()));
    CLITestSource source(client, *file, false, nullptr);
    // Sixteen writes of 65536 bytes each. The queue must still be empty before each of them, so
    // only the write that reaches the full size may post the command.
    for (size_t at = 0; at < body.size(); at += 65536) {
        EXPECT_TRUE(queuedCommands().empty());
        file->write(body.data() + at, static_cast<int64_t>(at), 65536, &source);
    }
    EXPECT_EQ(queuedCommands(), std::vector<std::string>{"TRY_COMPLETE"});
    EXPECT_EQ(record->calc64(StoredRecord::PROGRESS), static_cast<int64_t>(body.size()));
    EXPECT_EQ(record->calc64(StoredRecord::UNIQUE_RECV), static_cast<int64_t>(body.size()));

    EXPECT_TRUE(file->onTRYCOMPLETE());
    EXPECT_EQ(&record->getState(), &QBFileState::S_COMPLETE);
    EXPECT_FALSE(file->getFileHandle()->isOpenForDownload());
    // The whole file is compared, so even one map byte left behind the content would fail here.
    EXPECT_EQ(fileBytes(), body);
}

TEST_F(CLIDownloadFileWriteTest, TheEndOfABodyOfUnknownLengthFixesTheSize) {
    struct Case {
        int64_t size;
        const char* named;
    };
    // Size 0 is stored in the record, while -1 leaves the member out. Both must behave as a length
    // not yet known and differ only in the log.
    for (const Case& c : {Case{0, "zero"}, Case{-1, "unknown"}}) {
        SCOPED_TRACE(c.named);
        log.clear();
        std::remove(dataPath().c_str());
        auto file = openSimple(c.size);
        CLITestSource source(client, *file, false, nullptr);
        const std::string body = CLITestBytePattern(5000, 5);
        file->write(body.data(), 0, 3000, &source);
        file->write(body.data() + 3000, 3000, 2000, &source);
        EXPECT_TRUE(queuedCommands().empty());
        // An empty write ends the body, and its offset, 5000, becomes the size. Before it the File
        // cannot tell that no more bytes follow, so no TRY_COMPLETE may be queued.
        file->write(nullptr, 5000, 0, &source);

        EXPECT_TRUE(
            log.contains(std::string("', downloaded in simple download mode with ") + c.named + " size"));
        EXPECT_EQ(record->calc64(StoredRecord::SIZE), 5000);
        EXPECT_EQ(queuedCommands(), std::vector<std::string>{"TRY_COMPLETE"});
        file->getFileHandle()->flushToDisk();
        EXPECT_EQ(fileBytes(), body);
        file->getFileHandle()->closeForDownload();
    }
}

TEST_F(CLIDownloadFileWriteTest, SendServesTheRangeFromTheFile) {
    auto file = openNormal(200000);
    CLIRecordingSourceState state;
    CLITestSource source(client, *file, false, &state);
    const std::string content = CLITestBytePattern(200000, 9);
    file->write(content.data(), 0, 200000, &source);

    QBNetTcpPort* port = QBNetTcpPortOpen("127.0.0.1:0");
    ASSERT_NE(port, nullptr);
    port->isBlocking = true;
    QBNetTcpSocket* socket = QBNetTcpSocketOpen(nullptr, port->localHost);
    ASSERT_TRUE(qbtest::driveOpen(socket));
    ASSERT_TRUE(qbtest::waitFor(port->sock, POLLIN));
    QBNetTcpSocket* farEnd = QBNetTcpPortAccept(port);
    ASSERT_NE(farEnd, nullptr);

    // A non-blocking socket may take less than the whole range: what it took is what arrives.
    const int64_t peerSentBefore = file->getRecord().calc64(StoredRecord::PEER_SENT);
    const int64_t sent = file->send(1000, 150000, socket);
    ASSERT_GT(sent, 0);
    // Every byte a peer took counts towards the record's upload total (and its upload ratio).
    EXPECT_EQ(file->getRecord().calc64(StoredRecord::PEER_SENT), peerSentBefore + sent);
    std::string received(static_cast<size_t>(sent), '\0');
    int got = 0;
    // TCP may hand the bytes over in pieces of any length, so the loop collects until it has what
    // send reported. An error or a closed connection gives no positive count and ends the test
    // instead of looping forever.
    while (got < sent) {
        const int n = QBNetTcpSocketRecv(farEnd, received.data() + got, static_cast<int>(sent - got));
        ASSERT_GT(n, 0);
        got += n;
    }
    EXPECT_EQ(received, content.substr(1000, static_cast<size_t>(sent)));
    EXPECT_EQ(file->send(0, 0, socket), 0);
    char buffer[100];
    // 200000 bytes make 196 blocks and so 25 map bytes, a file of 200025 bytes. From 200015 only
    // 10 of the 100 bytes asked for are left; read returns the short count and logs an error.
    EXPECT_EQ(file->read(buffer, 200015, 100), 10);  // the last map bytes
    EXPECT_TRUE(log.contains("Error Reading file '"));
    QBNetTcpSocketClose(socket);
    QBNetTcpSocketClose(farEnd);
    QBNetTcpPortClose(port);
}

}  // namespace

namespace {

// A local serving request whose position and answers the test sets; it records its updates.

TEST_F(CLIDownloadFileWriteTest, CacheRequestsShareTheHandleAndWaitForEnoughNewBytes) {
    // The servable 20000 decides the cases below, not the 30000 of progress: measured by progress,
    // the 8,191 case would have 18191 new bytes and be updated too.
    record = makeRecord(R"("size": 100000, "servableProgress": 20000, "progress": 30000)");
    auto file = makeFile(record);
    // Held by the File, then by the engine, which deletes them.
    auto* firstRequest = new CLITestCacheRequest();
    CLITestCacheRequest& first = *firstRequest;
    bool firstDestroyed = false;
    first.destroyed = &firstDestroyed;
    file->addCacheRequest(&first);
    ASSERT_NE(first.handle, nullptr);
    EXPECT_EQ(first.file, file.get());
    EXPECT_EQ(first.handle, file->getFileHandle());
    auto* secondRequest = new CLITestCacheRequest();
    CLITestCacheRequest& second = *secondRequest;
    second.handle = file->getFileHandle();
    file->addCacheRequest(&second);
    EXPECT_EQ(file->getCacheRequestCount(), 2u);

    struct Case {
        const char* name;
        int64_t nextOffset;
        bool range;
        const char* status;
        bool updated;
        bool answerHead = true;
    };
    // An offset of 11808 leaves 8192 servable bytes, just enough for an update; one byte fewer is
    // not. The other three cases have no new bytes at all and are updated for their own reasons.
    const Case cases[] = {
        {"8,192 servable bytes", 20000 - 8192, false, "DOWNLOADING", true},
        {"8,191 servable bytes", 20000 - 8191, false, "DOWNLOADING", false},
        {"a range", 20000, true, "DOWNLOADING", true},
        {"complete", 20000, false, "COMPLETE", true},
        // Not answered yet (its redirect may be due): asked on every pass, bytes or not.
        {"no answer yet", 20000, false, "DOWNLOADING", true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        first.updates = 0;
        first.nextOffset = c.nextOffset;
        first.range = c.range;
        first.answerHead = c.answerHead;
        // At the end of the file, past the servable 20000, the second request has nothing to take.
        // Its update count is not reset, so the check after the loop covers all five cases.
        second.nextOffset = 100000;
        record->setString(StoredRecord::STATUS, c.status);
        file->_updateCacheRequests();
        EXPECT_EQ(first.updates, c.updated ? 1 : 0);
    }
    EXPECT_EQ(second.updates, 1);  // only once COMPLETE

    // A request that asks to end is closed by the engine; the other goes back to the engine
    // with the File.
    first.answerHead = true;
    record->setString(StoredRecord::STATUS, "DOWNLOADING");
    // All 20000 servable bytes count as new again, so this pass updates the first request, which
    // then asks to end.
    first.nextOffset = 0;
    first.endOnUpdate = true;
    file->_updateCacheRequests();
    // The reference first now names a deleted object, so only the flag outside it may be read.
    EXPECT_TRUE(firstDestroyed);
    EXPECT_EQ(file->getCacheRequestCount(), 1u);
    EXPECT_TRUE(log.contains("Cache request requested self-termination on general update."));
    EXPECT_TRUE(engine.getCacheRequests().empty());
    // Destroying the File hands the second request to the engine. Its file and handle must be null
    // afterwards, so that it keeps no pointers from a File that is gone.
    file.reset();
    EXPECT_EQ(second.file, nullptr);
    EXPECT_EQ(second.handle, nullptr);
    ASSERT_EQ(engine.getCacheRequests().size(), 1u);
    EXPECT_EQ(engine.getCacheRequests().front(), secondRequest);
    engine.closeCacheRequest(secondRequest);
    EXPECT_TRUE(engine.getCacheRequests().empty());
}

}  // namespace
