#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include <pwd.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "CLIFileHandle.h"
#include "QBLog.h"
#include "QBLogCapture.h"
#include "QBLogChannelConfig.h"
#include "QBTestDirFixture.h"
#include "QBTestTempDir.h"

namespace {

class CLIFileHandleTest : public QBTestDirFixture {
protected:
    CLIFileHandleTest() { QBLog::channelConfig().setFilterFromString("*,WARN+ ; CLI_FILE_HANDLE,INFO+"); }
    ~CLIFileHandleTest() override { QBLog::channelConfig().setFilterFromString(""); }

    // Bytes that differ from their neighbours, so a misplaced copy shows.
    static std::string pattern(size_t length, char first = 'A') {
        std::string out(length, '\0');
        for (size_t i = 0; i < length; ++i) {
            out[i] = static_cast<char>(first + static_cast<char>(i % 23));
        }
        return out;
    }
    std::string path() const { return at("data.part"); }
    // Opens a new data file with a memory buffer of memBufLen bytes and writes the content from 0.
    void fill(CLIFileHandle& handle, const std::string& content, int32_t memBufLen) {
        ASSERT_TRUE(handle.openForDownload(path(), "wb+"));
        handle.setMemBufLen(memBufLen);
        ASSERT_EQ(handle.write(0, content.data(), static_cast<int32_t>(content.size())),
                  static_cast<int32_t>(content.size()));
    }
    std::string onDisk() const { return QBTestTempDir::read(path()); }

    QBLogCapture log;
};

TEST_F(CLIFileHandleTest, WriteAcrossTheMemoryBufferSplitsBetweenMemoryAndDisk) {
    CLIFileHandle handle;
    ASSERT_TRUE(handle.openForDownload(path(), "wb+"));
    handle.setMemBufLen(100);
    const std::string bytes = pattern(100);

    EXPECT_EQ(handle.write(50, bytes.data(), 100), 100);

    // The first 50 bytes stay in memory; the data file gets the other 50 at offset 100 only.
    EXPECT_EQ(onDisk(), std::string(100, '\0') + bytes.substr(50));
    std::string back(100, '\0');
    EXPECT_EQ(handle.readForDownload(50, back.data(), 100), 100);
    EXPECT_EQ(back, bytes);
    std::string memory(100, '\0');
    EXPECT_EQ(handle.readMemBuf(0, memory.data(), 100), 100);
    EXPECT_EQ(memory, std::string(50, '\0') + bytes.substr(0, 50));
}

TEST_F(CLIFileHandleTest, WriteInsideTheMemoryBufferTouchesNoByteOnDisk) {
    const std::string original = pattern(300, 'a');
    {
        std::FILE* f = std::fopen(path().c_str(), "wb");
        std::fwrite(original.data(), 1, original.size(), f);
        std::fclose(f);
    }
    CLIFileHandle handle;
    ASSERT_TRUE(handle.openForDownload(path(), "rb+"));
    handle.setMemBufLen(100);
    EXPECT_EQ(handle.write(200, "xyz", 3), 3);

    const std::string bytes = pattern(40, '0');
    EXPECT_EQ(handle.write(10, bytes.data(), 40), 40);

    EXPECT_EQ(onDisk(), original.substr(0, 200) + "xyz" + original.substr(203));
    std::string back(40, '\0');
    EXPECT_EQ(handle.readForDownload(10, back.data(), 40), 40);
    EXPECT_EQ(back, bytes);
}

// Pieces arrive in any order, over holes and over bytes read just before: each lands at its
// offset, and a read right after a write sees the new bytes, never an older copy.
TEST_F(CLIFileHandleTest, WritesInAnyOrderLandAtTheirOffsetsAndReadsSeeThemAtOnce) {
    CLIFileHandle handle;
    ASSERT_TRUE(handle.openForDownload(path(), "wb+"));
    handle.setMemBufLen(16);
    const struct {
        int64_t offset;
        int32_t length;
        char first;
    } pieces[] = {
        {200000, 70000, 'a'},  // far past the end: a hole before it
        {0, 9000, 'b'},        // across the memory buffer
        {65536, 65536, 'c'},   // into the hole
        {4000, 300, 'd'},      // over bytes read back above
        {9000, 56536, 'e'},    // the rest of the hole's first part
        {131072, 68928, 'f'},  // the rest of the hole
        {199990, 20, 'g'},     // over the start of the first piece
    };
    std::string model;
    for (const auto& piece : pieces) {
        SCOPED_TRACE(piece.offset);
        const std::string bytes = pattern(static_cast<size_t>(piece.length), piece.first);
        std::string before(static_cast<size_t>(piece.length), '\0');
        handle.readForDownload(piece.offset, before.data(), piece.length);
        ASSERT_EQ(handle.write(piece.offset, bytes.data(), piece.length), piece.length);
        if (model.size() < static_cast<size_t>(piece.offset + piece.length)) {
            model.resize(static_cast<size_t>(piece.offset + piece.length), '\0');
        }
        model.replace(static_cast<size_t>(piece.offset), bytes.size(), bytes);
        std::string back(static_cast<size_t>(piece.length), '\0');
        EXPECT_EQ(handle.readForDownload(piece.offset, back.data(), piece.length), piece.length);
        EXPECT_EQ(back, bytes);
    }
    std::string whole(model.size() + 10, '#');
    EXPECT_EQ(handle.readForDownload(0, whole.data(), static_cast<int32_t>(whole.size())),
              static_cast<int32_t>(model.size()));  // fewer at the end of the file
    EXPECT_EQ(whole.substr(0, model.size()), model);
    handle.closeForDownload();
    EXPECT_EQ(onDisk(), std::string(16, '\0') + model.substr(16));
}

// The system refuses part of a write (here a file-size limit, as a full disk would): the bytes it
// took count, the rest does not, errno tells why and the log says what was lost.
TEST_F(CLIFileHandleTest, ARefusedWriteCountsOnlyTheBytesTheSystemTook) {
    CLIFileHandle handle;
    ASSERT_TRUE(handle.openForDownload(path(), "wb+"));
    handle.setMemBufLen(100);
    const std::string bytes = pattern(3000);
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    void (*savedSignal)(int) = std::signal(SIGXFSZ, SIG_IGN);
    rlimit limited = saved;
    limited.rlim_cur = 1000;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
    errno = 0;
    const int32_t across = handle.write(50, bytes.data(), 3000);
    const int acrossError = errno;
    errno = 0;
    const int32_t beyond = handle.write(2000, bytes.data(), 500);
    const int beyondError = errno;
    ::setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, savedSignal);

    EXPECT_EQ(across, 50 + 900);  // memory up to 100, the disk up to the limit at 1000
    EXPECT_EQ(acrossError, EFBIG);
    EXPECT_EQ(beyond, 0);
    EXPECT_EQ(beyondError, EFBIG);
    EXPECT_TRUE(log.contains("Unable to flush '2050' bytes at offset '1000' to '" + path() + "'"));
    EXPECT_TRUE(log.contains("Unable to flush '500' bytes at offset '2000' to '" + path() + "'"));
    EXPECT_EQ(onDisk(), std::string(100, '\0') + bytes.substr(50, 900));
}

TEST_F(CLIFileHandleTest, SecondOpenKeepsTheFirstAndDestructionClosesAnOpenHandle) {
    const std::string other = at("other.part");
    {
        CLIFileHandle handle;
        ASSERT_TRUE(handle.openForDownload(path(), "wb+"));
        EXPECT_FALSE(handle.openForDownload(other, "wb+"));
        EXPECT_TRUE(log.contains("File handle already open for '" + other + "'"));
        EXPECT_TRUE(handle.isOpenForDownload());
        EXPECT_EQ(handle.write(0, "first", 5), 5);
        struct stat st;
        EXPECT_NE(::stat(other.c_str(), &st), 0);  // the second file was never created
    }
    EXPECT_EQ(onDisk(), "first");
    EXPECT_EQ(log.count("File still open for downloading for '" + path() + "'"), 1u);
    EXPECT_EQ(log.count("Closing '" + path() + "'"), 1u);
}

TEST_F(CLIFileHandleTest, NegativeOrEmptyRangesMoveNoBytes) {
    CLIFileHandle handle;
    const std::string content = pattern(200);
    ASSERT_NO_FATAL_FAILURE(fill(handle, content, 100));

    const struct {
        const char* label;
        int64_t offset;
        int32_t length;
    } cases[] = {
        {"negative offset", -1, 10},
        {"negative offset across the buffer", -50, 120},
        {"zero length", 10, 0},
        {"negative length in memory", 50, -100},
        {"negative length on disk", 150, -1},
        {"most negative length", 0, INT32_MIN},
    };
    std::string buffer(256, '#');
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(handle.write(c.offset, buffer.data(), c.length), 0);
        EXPECT_EQ(handle.readForDownload(c.offset, buffer.data(), c.length), 0);
        EXPECT_EQ(handle.readMemBuf(c.offset, buffer.data(), c.length), 0);
    }
    EXPECT_EQ(buffer, std::string(256, '#'));
    std::string back(200, '\0');
    EXPECT_EQ(handle.readForDownload(0, back.data(), 200), 200);
    EXPECT_EQ(back, content);
    EXPECT_EQ(onDisk(), std::string(100, '\0') + content.substr(100));
}

TEST_F(CLIFileHandleTest, MemoryBufferReadGivesOnlyTheBufferedBytes) {
    CLIFileHandle handle;
    const std::string content = pattern(200);
    ASSERT_NO_FATAL_FAILURE(fill(handle, content, 100));

    const struct {
        int64_t offset;
        int32_t length;
        int32_t expected;
    } cases[] = {
        {0, 100, 100}, {90, 20, 10}, {99, 1, 1}, {100, 5, 0}, {150, 10, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.offset) + "+" + std::to_string(c.length));
        std::string out(static_cast<size_t>(c.length), '\0');
        ASSERT_EQ(handle.readMemBuf(c.offset, out.data(), c.length), c.expected);
        EXPECT_EQ(out.substr(0, static_cast<size_t>(c.expected)),
                  content.substr(static_cast<size_t>(c.offset), static_cast<size_t>(c.expected)));
    }

    CLIFileHandle none;
    char byte = 0;
    EXPECT_EQ(none.readMemBuf(0, &byte, 1), 0);
}

TEST_F(CLIFileHandleTest, OnlyARegularFileIsOpenedAndNeverThroughALink) {
    const std::string target = at("target");
    {
        std::FILE* f = std::fopen(target.c_str(), "wb");
        std::fputs("keep me", f);
        std::fclose(f);
    }
    ASSERT_EQ(::symlink(target.c_str(), path().c_str()), 0);
    const std::string fifo = at("fifo.part");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

    for (const char* mode : {"rb", "rb+", "wb+"}) {
        SCOPED_TRACE(mode);
        CLIFileHandle handle;
        EXPECT_FALSE(handle.openForDownload(path(), mode));
        EXPECT_FALSE(handle.isOpenForDownload());
        EXPECT_FALSE(handle.openForDownload(fifo, mode));  // no wait for a writer either
        EXPECT_EQ(handle.write(0, "x", 1), 0);
        EXPECT_TRUE(log.contains("No file open."));
    }
    EXPECT_EQ(QBTestTempDir::read(target), "keep me");
    // A second name of a file (a hard link, which a user may make to a file of root's) is never
    // opened: not written or emptied, nor read.
    ASSERT_EQ(::link(target.c_str(), at("hard.part").c_str()), 0);
    for (const char* mode : {"rb", "rb+", "wb+"}) {
        SCOPED_TRACE(mode);
        CLIFileHandle handle;
        errno = 0;
        EXPECT_FALSE(handle.openForDownload(at("hard.part"), mode, true));
        EXPECT_EQ(errno, EMLINK);
    }
    EXPECT_EQ(QBTestTempDir::read(target), "keep me");
}

// A finished download is opened read-only to be shared (its blocks read and uploaded to peers).
// A user who puts a hard link to a file of the same size in its place (possible where hard links
// to other accounts' files are allowed) gets nothing of that file read: the open is refused.
TEST_F(CLIFileHandleTest, AHardLinkAtAFinishedDownloadsPlaceIsNotOpenedForReading) {
    const std::string content = pattern(4096);
    {
        CLIFileHandle writer;
        fill(writer, content, 0);
        writer.closeForDownload();
    }
    CLIFileHandle finished;
    ASSERT_TRUE(finished.openForDownload(path(), "rb")) << "the download's own file is shared";
    finished.closeForDownload();

    const std::string secret = at("secret");
    {
        std::FILE* f = std::fopen(secret.c_str(), "wb");
        ASSERT_EQ(std::fwrite(pattern(4096, 'a').data(), 1, 4096, f), 4096u);
        std::fclose(f);
    }
    ASSERT_EQ(::unlink(path().c_str()), 0);
    ASSERT_EQ(::link(secret.c_str(), path().c_str()), 0);
    CLIFileHandle sharer;
    errno = 0;
    EXPECT_FALSE(sharer.openForDownload(path(), "rb"));
    EXPECT_EQ(errno, EMLINK);
    char byte = 0;
    EXPECT_EQ(sharer.readForDownload(0, &byte, 1), 0);
}

// A data file that the open makes is the opening identity's own (the service's, in its cache),
// mode 0644: no account is ever given it, so none but its maker may write it. One that exists
// keeps its owner ("wb+" empties it all the same), and "rb+" makes one only when asked.
TEST_F(CLIFileHandleTest, AFileTheOpenMakesIsTheMakersAndWritableByNoOtherAccount) {
    const struct passwd* nobody = ::getpwnam("nobody");
    if (nobody == nullptr) {
        GTEST_SKIP() << "needs the account nobody";
    }
    {
        std::FILE* f = std::fopen(at("existing.part").c_str(), "wb");
        std::fputs("old bytes", f);
        std::fclose(f);
    }
    if (::geteuid() == 0) {
        ASSERT_EQ(::chown(at("existing.part").c_str(), nobody->pw_uid, nobody->pw_gid), 0);
    }
    const uid_t existingOwner = ::geteuid() == 0 ? nobody->pw_uid : ::geteuid();
    const struct {
        const char* name;
        const char* mode;
        bool create;
        bool opens;
        uid_t owner;
    } cases[] = {
        {"new.part", "wb+", false, true, ::geteuid()},
        {"made.part", "rb+", true, true, ::geteuid()},
        {"missing.part", "rb+", false, false, 0},
        {"existing.part", "wb+", false, true, existingOwner},
    };
    const mode_t umaskBefore = ::umask(0);  // whatever the service's umask, no write bit for others
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CLIFileHandle handle;
        EXPECT_EQ(handle.openForDownload(at(c.name), c.mode, c.create), c.opens);
        struct stat st;
        EXPECT_EQ(::stat(at(c.name).c_str(), &st) == 0, c.opens);
        if (c.opens) {
            EXPECT_EQ(st.st_uid, c.owner);
            EXPECT_EQ(st.st_size, 0);
            if (std::string(c.name) != "existing.part") {
                EXPECT_EQ(st.st_mode & 07777, 0644u);
            }
        }
    }
    ::umask(umaskBefore);
}

// Once open, the data file is measured, sized and looked for at its path through the handle: a
// name that leads elsewhere by then gets nothing, and the handle tells that it does.
TEST_F(CLIFileHandleTest, TheOpenFileIsSizedThroughTheHandleWhateverItsNameLeadsTo) {
    CLIFileHandle handle;
    ASSERT_TRUE(handle.openForDownload(path(), "wb+"));
    EXPECT_EQ(handle.getLength(), 0);
    ASSERT_TRUE(handle.setLength(5000));
    EXPECT_EQ(handle.getLength(), 5000);
    EXPECT_TRUE(handle.isAtItsPath());

    ASSERT_EQ(::rename(path().c_str(), at("moved.part").c_str()), 0);
    errno = 0;
    EXPECT_FALSE(handle.isAtItsPath());
    EXPECT_EQ(errno, ENOENT);
    ASSERT_EQ(::symlink(at("other").c_str(), path().c_str()), 0);
    {
        std::FILE* f = std::fopen(at("other").c_str(), "wb");
        std::fputs("another file", f);
        std::fclose(f);
    }
    EXPECT_FALSE(handle.isAtItsPath());
    ASSERT_TRUE(handle.setLength(100));
    EXPECT_EQ(handle.getLength(), 100);
    struct stat st;
    ASSERT_EQ(::stat(at("moved.part").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 100);
    EXPECT_EQ(QBTestTempDir::read(at("other")), "another file");

    ASSERT_EQ(::unlink(path().c_str()), 0);
    ASSERT_EQ(::rename(at("moved.part").c_str(), path().c_str()), 0);
    EXPECT_TRUE(handle.isAtItsPath());
    handle.closeForDownload();
    EXPECT_FALSE(handle.isAtItsPath());
    EXPECT_EQ(handle.getLength(), -1);
    EXPECT_FALSE(handle.setLength(1));
}

}  // namespace
