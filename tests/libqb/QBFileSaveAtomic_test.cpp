#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "PlatformFs.h"
#include "QBFile.h"
#include "QBLogCapture.h"
#include "QBTestTempDir.h"

namespace {

namespace fs = std::filesystem;

// A stream that takes `good` bytes (to nowhere) and then fails with ENOSPC.
struct ShortStream {
    size_t good = 0;

    static ssize_t write(void* cookie, const char* /*buffer*/, size_t size) {
        auto* self = static_cast<ShortStream*>(cookie);
        const size_t n = std::min(size, self->good);
        if (n == 0) {
            errno = ENOSPC;
            return -1;
        }
        self->good -= n;
        return static_cast<ssize_t>(n);
    }
    static int close(void* cookie) {
        delete static_cast<ShortStream*>(cookie);
        return 0;
    }
};

// The real file system; streams opened for writing take `goodBytes` and then fail when
// shortWrites is set, and renames fail with renameErrno when it is not 0.
class ShortFs : public PlatformFs {
public:
    bool shortWrites = false;
    size_t goodBytes = 0;
    int renameErrno = 0;
    int renames = 0;

    FILE* openStream(const char* path, const char* mode) override {
        if (shortWrites && mode[0] != 'r') {
            FILE* real = PlatformFs::openStream(path, mode);  // the file appears, as on a full disk
            if (real != nullptr) {
                std::fclose(real);
            }
            auto* cookie = new ShortStream;
            cookie->good = goodBytes;
            return ::fopencookie(cookie, mode, {nullptr, &ShortStream::write, nullptr, &ShortStream::close});
        }
        return PlatformFs::openStream(path, mode);
    }
    int rename(const char* from, const char* to) override {
        ++renames;
        if (renameErrno != 0) {
            errno = renameErrno;
            return -1;
        }
        return PlatformFs::rename(from, to);
    }
};

std::vector<std::string> entries(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

TEST(QBFileSaveAtomicTest, ReplacesTheFileAndLeavesNothingBehind) {
    QBTestTempDir dir;
    const std::string path = dir.path() + "/state";
    ASSERT_TRUE(QBFileSaveAtomic(path, "first"));
    ASSERT_TRUE(QBFileSaveAtomic(path, "second, longer"));
    EXPECT_EQ(QBTestTempDir::read(path), "second, longer");
    ASSERT_TRUE(QBFileSaveAtomic(path, ""));
    EXPECT_EQ(QBTestTempDir::read(path), "");
    EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"state"});

    // A stale temporary file of an older version, left by a crash, goes.
    dir.write("state.tmp", "left over from a crash, much longer than the new content");
    ASSERT_TRUE(QBFileSaveAtomic(path, "third"));
    EXPECT_EQ(QBTestTempDir::read(path), "third");
    EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"state"});

    EXPECT_FALSE(QBFileSaveAtomic(dir.path() + "/missing/state", "x"));
}

// Savers of one path on several threads: every save replaces the file whole, no saver writes into
// another's temporary file (with one shared name, a rename could move a half-written file into
// place, or a saver's rename could find its file gone), and nothing is left behind. A name taken
// by a planted link is skipped, not followed.
TEST(QBFileSaveAtomicTest, ConcurrentSaversNeverShareATemporaryFile) {
    QBTestTempDir dir;
    const std::string path = dir.path() + "/state";
    const std::string target = dir.path() + "/target";
    dir.write("target", "not to be touched");
    for (int n = 0; n < 4; ++n) {
        fs::create_symlink(target, path + ".tmp." + std::to_string(::getpid()) + "." + std::to_string(n));
    }
    constexpr int kThreads = 4;
    constexpr int kSaves = 200;
    std::atomic<int> failures{0};
    std::vector<std::thread> savers;
    for (int t = 0; t < kThreads; ++t) {
        savers.emplace_back([&, t] {
            // Each saver's content is one letter repeated, of a length of its own: any mix shows.
            const std::string content(1000 + static_cast<size_t>(t) * 7919, static_cast<char>('a' + t));
            for (int i = 0; i < kSaves; ++i) {
                if (!QBFileSaveAtomic(path, content)) {
                    ++failures;
                }
            }
        });
    }
    for (std::thread& saver : savers) {
        saver.join();
    }
    EXPECT_EQ(failures.load(), 0);
    const std::string saved = QBTestTempDir::read(path);
    ASSERT_FALSE(saved.empty());
    const int t = saved[0] - 'a';
    EXPECT_EQ(saved, std::string(1000 + static_cast<size_t>(t) * 7919, saved[0]));
    EXPECT_EQ(QBTestTempDir::read(target), "not to be touched");
    for (const std::string& name : entries(dir.path())) {
        EXPECT_TRUE(name == "state" || name == "target" || name.rfind("state.tmp.", 0) == 0) << name;
    }
    size_t links = 0;
    for (const auto& entry : fs::directory_iterator(dir.path())) {
        links += entry.is_symlink() ? 1 : 0;
    }
    EXPECT_EQ(links, 4u);  // the planted names are left alone, and only they remain
    EXPECT_EQ(entries(dir.path()).size(), 6u);
}

TEST(QBFileSaveAtomicTest, FailureKeepsTheOldFileWhole) {
    const struct {
        const char* label;
        bool shortWrites;
        size_t goodBytes;
        int renameErrno;
    } cases[] = {
        {"nothing written", true, 0, 0},
        {"part written", true, 4, 0},
        {"all written, flush to the disk impossible", true, 1000, 0},
        {"rename refused", false, 0, EACCES},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        QBTestTempDir dir;
        const std::string path = dir.path() + "/state";
        dir.write("state", "the old content");
        ShortFs shortFs;
        shortFs.shortWrites = c.shortWrites;
        shortFs.goodBytes = c.goodBytes;
        shortFs.renameErrno = c.renameErrno;
        PlatformFsOverride use(shortFs);
        QBLogCapture capture;
        EXPECT_FALSE(QBFileSaveAtomic(path, "the new content"));
        EXPECT_EQ(QBTestTempDir::read(path), "the old content");
        EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"state"});
        EXPECT_EQ(shortFs.renames, c.shortWrites ? 0 : 1);
        EXPECT_FALSE(capture.lines().empty());
    }
}

TEST(QBFileSaveAtomicTest, AppendReportsWhetherEverythingGotThere) {
    QBTestTempDir dir;
    const std::string path = dir.path() + "/journal";
    EXPECT_TRUE(QBFileAppend(path, "ab", 2));
    EXPECT_TRUE(QBFileAppend(path, "cd", 2));
    EXPECT_EQ(QBTestTempDir::read(path), "abcd");
    {
        QBLogCapture capture;
        EXPECT_FALSE(QBFileAppend(dir.path() + "/missing/journal", "ab", 2));
    }
    for (size_t good : {size_t{0}, size_t{3}}) {
        SCOPED_TRACE(good);
        ShortFs shortFs;
        shortFs.shortWrites = true;
        shortFs.goodBytes = good;
        PlatformFsOverride use(shortFs);
        QBLogCapture capture;
        EXPECT_FALSE(QBFileAppend(path, "efghij", 6));
    }
}

}  // namespace
