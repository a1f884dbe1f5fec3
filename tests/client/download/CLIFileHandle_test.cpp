#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

#include "CLIFileHandle.h"
#include "PlatformFs.h"
#include "QBLog.h"
#include "QBLogCapture.h"
#include "QBLogChannelConfig.h"
#include "QBTestDirFixture.h"
#include "QBTestTempDir.h"

namespace {

// The real file system, keeping the last stream it opened so a test can look at its position.
class StreamWatchingFs : public PlatformFs {
public:
    FILE* openStream(const char* path, const char* mode) override {
        last = PlatformFs::openStream(path, mode);
        return last;
    }
    FILE* last = nullptr;
};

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

TEST_F(CLIFileHandleTest, WriteInsideTheMemoryBufferTouchesNeitherDiskNorStreamPosition) {
    const std::string original = pattern(300, 'a');
    {
        std::FILE* f = std::fopen(path().c_str(), "wb");
        std::fwrite(original.data(), 1, original.size(), f);
        std::fclose(f);
    }
    StreamWatchingFs fs;
    PlatformFsOverride use(fs);
    CLIFileHandle handle;
    ASSERT_TRUE(handle.openForDownload(path(), "rb+"));
    ASSERT_NE(fs.last, nullptr);
    handle.setMemBufLen(100);
    EXPECT_EQ(handle.write(200, "xyz", 3), 3);  // the stream now stands at 203
    ASSERT_EQ(::ftello(fs.last), 203);

    const std::string bytes = pattern(40, '0');
    EXPECT_EQ(handle.write(10, bytes.data(), 40), 40);

    EXPECT_EQ(::ftello(fs.last), 203);
    EXPECT_EQ(onDisk(), original.substr(0, 200) + "xyz" + original.substr(203));
    std::string back(40, '\0');
    EXPECT_EQ(handle.readForDownload(10, back.data(), 40), 40);
    EXPECT_EQ(back, bytes);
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
}

}  // namespace
