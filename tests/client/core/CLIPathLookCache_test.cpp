// A look kept for an account holds exactly while nothing that could alter it happened: every change
// to what stands at the name, to the name itself or to the folder is told of by the kernel, and
// changes beside it are not; bytes written into the file count only for a look that needs its
// length; nothing is kept for another account, nor where the account may not watch, nor past the
// kept look's lifetime.
#include "CLIPathLookCache.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "PlatformDirHandle.h"
#include "QBFile.h"
#include "QBTestAsUser.h"
#include "QBTestDirFixture.h"
#include "QBTestReachableDir.h"

namespace {

class CLIPathLookCacheTest : public QBTestDirFixture {
protected:
    void SetUp() override {
        QBTestDirFixture::SetUp();
        cache.clear();
        folder = std::filesystem::canonical(dir).string() + "/data";
        path = folder + "/file.bin";
    }
    void TearDown() override {
        cache.clear();
        QBTestDirFixture::TearDown();
    }

    // Looks at the path through its folder, with the thread's identity, and keeps the look for
    // the account; whether something stood there.
    bool lookAndKeep(uid_t account, const std::string& at) {
        PlatformDirHandle handle;
        EXPECT_EQ(handle.openParentOf(at), 0) << at;
        CLIPathLookCache::Look look;
        EXPECT_EQ(cache.lookAndKeep(account, at, handle, look), 0) << at;
        return look.found;
    }
    bool holds(uid_t account, const std::string& at, bool lengthToo = true) {
        CLIPathLookCache::Look look;
        return cache.find(account, at, look, lengthToo);
    }

    CLIPathLookCache& cache = CLIPathLookCache::process();
    std::string folder;
    std::string path;
};

TEST_F(CLIPathLookCacheTest, AKeptLookHoldsUntilTheFileSystemTellsOfAChangeThere) {
    // Bytes written into the file where it stands, as the engine or a user writes it.
    const auto writeInto = [&](const std::string& at) {
        const int fd = ::open(at.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::write(fd, "more", 4), 4);
        ::close(fd);
    };
    const struct {
        const char* name;
        bool fileThere;
        std::function<void()> change;
        bool holds;
        bool holdsForWhatStandsThere;  // a look that needs no length
    } cases[] = {
        {"nothing changed", true, [] {}, true, true},
        {"another file made beside it", true, [&] { ASSERT_TRUE(QBFileSave(folder + "/other.bin", "o")); },
         true, true},
        {"a file beside it written", true, [&] { writeInto(folder + "/beside.bin"); }, true, true},
        {"bytes written into it", true, [&] { writeInto(path); }, false, true},
        {"cut and written over", true, [&] { ASSERT_TRUE(QBFileSave(path, "other bytes")); }, false, true},
        {"its mode changed", true, [&] { ASSERT_EQ(::chmod(path.c_str(), 0600), 0); }, false, false},
        {"renamed away", true, [&] { ASSERT_EQ(::rename(path.c_str(), (folder + "/away.bin").c_str()), 0); },
         false, false},
        {"another file renamed over it", true,
         [&] {
             ASSERT_TRUE(QBFileSave(folder + "/new.bin", "the user's save"));
             ASSERT_EQ(::rename((folder + "/new.bin").c_str(), path.c_str()), 0);
         },
         false, false},
        {"removed", true, [&] { ASSERT_EQ(::unlink(path.c_str()), 0); }, false, false},
        {"a second name made in another folder", true,
         [&] {
             std::filesystem::create_directories(dir + "/elsewhere");
             ASSERT_EQ(::link(path.c_str(), (dir + "/elsewhere/file.bin").c_str()), 0);
         },
         false, false},
        {"its folder renamed", true,
         [&] { ASSERT_EQ(::rename(folder.c_str(), (folder + ".old").c_str()), 0); }, false, false},
        {"its folder's mode changed", true, [&] { ASSERT_EQ(::chmod(folder.c_str(), 0700), 0); }, false,
         false},
        {"a file made where nothing stood", false, [&] { ASSERT_TRUE(QBFileSave(path, "new")); }, false,
         false},
        {"a folder made where nothing stood", false, [&] { ASSERT_EQ(::mkdir(path.c_str(), 0755), 0); },
         false, false},
        {"nothing changed where nothing stood", false, [] {}, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(folder);
        std::filesystem::remove_all(folder + ".old");
        std::filesystem::remove_all(dir + "/elsewhere");
        std::filesystem::create_directories(folder);
        ASSERT_TRUE(QBFileSave(folder + "/beside.bin", "beside"));
        if (c.fileThere) {
            ASSERT_TRUE(QBFileSave(path, "the download"));
        }
        EXPECT_EQ(lookAndKeep(0, path), c.fileThere);
        EXPECT_TRUE(holds(0, path));
        EXPECT_FALSE(holds(1, path)) << "another account's";
        c.change();
        EXPECT_EQ(holds(0, path, false), c.holdsForWhatStandsThere);
        EXPECT_EQ(holds(0, path), c.holds);
    }
}

// Where the account may not watch (a folder it may search but not read, a file it may not read),
// the look is made but not kept: each poll looks again. And a kept look lasts its lifetime at most.
TEST_F(CLIPathLookCacheTest, ALookIsKeptOnlyWhereTheAccountMayWatchAndNoLongerThanItsLifetime) {
    const struct passwd* nobody = ::getpwnam("nobody");
    if (::geteuid() != 0 || nobody == nullptr) {
        GTEST_SKIP() << "needs root and the account nobody";
    }
    QBTestReachableDir reachable;
    ASSERT_TRUE(reachable.ready());
    const struct {
        const char* name;
        mode_t folderMode;
        mode_t fileMode;
        bool kept;
    } cases[] = {
        {"a folder and a file it may read", 0755, 0644, true},
        {"a folder it may search but not read", 0711, 0644, false},
        {"a file it may not read", 0755, 0600, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string at = reachable.path() + "/folder";
        std::filesystem::remove_all(at);
        ASSERT_EQ(::mkdir(at.c_str(), c.folderMode), 0);
        ASSERT_EQ(::chmod(at.c_str(), c.folderMode), 0);
        ASSERT_TRUE(QBFileSave(at + "/file.bin", "root's"));
        ASSERT_EQ(::chmod((at + "/file.bin").c_str(), c.fileMode), 0);
        bool found = false;
        ASSERT_TRUE(qbtest::runAsUser("nobody", [&] {
            found = lookAndKeep(nobody->pw_uid, at + "/file.bin");
            return true;
        }));
        EXPECT_TRUE(found);
        EXPECT_EQ(holds(nobody->pw_uid, at + "/file.bin"), c.kept);
    }

    std::filesystem::create_directories(folder);
    ASSERT_TRUE(QBFileSave(path, "the download"));
    EXPECT_TRUE(lookAndKeep(0, path));
    EXPECT_TRUE(holds(0, path));
    std::this_thread::sleep_for(CLIPathLookCache::LIFETIME);
    EXPECT_FALSE(holds(0, path));
}

}  // namespace
