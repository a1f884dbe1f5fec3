#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "PlatformFs.h"
#include "QBFile.h"
#include "QBLogCapture.h"
#include "QBTestProgram.h"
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

// A file saved with a mode holds what no other account may read: its temporary file is 0600 from
// its first byte (looked at while its bytes are handed over), and the saved file has the mode. An
// append that makes its file makes it private when asked to.
TEST(QBFileSaveAtomicTest, AFileWithAModeIsPrivateFromItsFirstByte) {
    QBTestTempDir dir;
    const mode_t umaskBefore = ::umask(022);
    const struct {
        const char* label;
        int mode;
        mode_t whileWritten;
        mode_t saved;
    } cases[] = {
        {"default", -1, 0644, 0644},
        {"private", 0600, 0600, 0600},
        {"a program", 0755, 0600, 0755},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const std::string path = dir.path() + "/" + c.label;
        std::vector<mode_t> seen;
        ASSERT_TRUE(QBFileSaveAtomic(
            path,
            [&](const QBFileSink& put) {
                for (const std::string& name : entries(dir.path())) {
                    if (name.rfind(std::string(c.label) + ".tmp.", 0) == 0) {
                        struct stat st {};
                        EXPECT_EQ(::stat((dir.path() + "/" + name).c_str(), &st), 0);
                        seen.push_back(st.st_mode & 0777);
                    }
                }
                return put("secret", 6);
            },
            c.mode));
        EXPECT_EQ(seen, std::vector<mode_t>{c.whileWritten});
        struct stat st {};
        ASSERT_EQ(::stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, c.saved);
    }
    for (const bool createPrivate : {false, true}) {
        const std::string path = dir.path() + "/journal-" + std::to_string(createPrivate);
        ASSERT_TRUE(QBFileAppend(path, "ab", 2, createPrivate));
        struct stat st {};
        ASSERT_EQ(::stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, createPrivate ? 0600u : 0644u);
    }
    ::umask(umaskBefore);
}

// The temporary files of savers that were killed before their rename go: those of a process that
// ended, and this process's own when the caller says none of its saves runs. A running process's
// file stays, and so does everything that is not such a temporary file of this user's: a planted
// link (never followed), a folder, a file with a second name, another account's file, other names.
TEST(QBFileSaveAtomicTest, TemporaryFilesOfSaversThatEndedAreRemoved) {
    QBTestTempDir dir;
    const std::string path = dir.path() + "/state";
    const pid_t ended = qbtest::endedProcessId();
    const qbtest::RunningProcess runs;
    const pid_t running = runs.pid();
    ASSERT_GT(ended, 0);
    ASSERT_GT(running, 0);
    const std::string dead = path + ".tmp." + std::to_string(ended) + ".";
    const std::string live = path + ".tmp." + std::to_string(running) + ".";
    const std::string own = path + ".tmp." + std::to_string(::getpid()) + ".";
    dir.write("elsewhere", "not to be touched");
    dir.write("state", "the journal");
    for (const std::string& name :
         {dead + "0", dead + "17", live + "0", own + "3", dead + "x", path + ".tmp.5",
          dir.path() + "/other.tmp." + std::to_string(ended) + ".0", dead + "9.bak",
          path + ".bad-231201_120000"}) {
        std::ofstream(name) << "a cut save";
    }
    fs::create_symlink(dir.path() + "/elsewhere", dead + "1");
    fs::create_directory(dead + "2");
    fs::create_hard_link(dir.path() + "/elsewhere", dead + "4");
    const struct passwd* nobody = ::getpwnam("nobody");
    const bool chowned = ::geteuid() == 0 && nobody != nullptr;
    std::ofstream(dead + "5") << "another account's";
    if (chowned) {
        ASSERT_EQ(::chown((dead + "5").c_str(), nobody->pw_uid, nobody->pw_gid), 0);
    }

    QBLogCapture capture;
    EXPECT_EQ(QBFileRemoveAbandonedTemporaries(path, false), chowned ? 2u : 3u);
    EXPECT_FALSE(fs::exists(dead + "0"));
    EXPECT_FALSE(fs::exists(dead + "17"));
    EXPECT_TRUE(capture.contains("Removed '" + dead + "0' (10 bytes), left by a save of '" + path +
                                 "' that did not finish (process " + std::to_string(ended) +
                                 " ended before it)."));
    for (const std::string& kept : {live + "0", own + "3", dead + "x", path + ".tmp.5", dead + "9.bak",
                                    dir.path() + "/other.tmp." + std::to_string(ended) + ".0", dead + "2",
                                    dead + "4", path, path + ".bad-231201_120000"}) {
        EXPECT_TRUE(fs::exists(kept)) << kept;
    }
    EXPECT_TRUE(fs::is_symlink(dead + "1"));
    EXPECT_EQ(QBTestTempDir::read(dir.path() + "/elsewhere"), "not to be touched");
    EXPECT_EQ(fs::exists(dead + "5"), chowned);

    // With the caller's word that none of this process's saves runs, its own go too.
    EXPECT_EQ(QBFileRemoveAbandonedTemporaries(path, true), 1u);
    EXPECT_FALSE(fs::exists(own + "3"));
    EXPECT_TRUE(fs::exists(live + "0"));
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
