#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "../download/CLIDownloadTestSupport.h"
#include "CLICaller.h"
#include "CLIDataFile.h"
#include "CLIEngineQueue.h"
#include "CLIFileStateGuard.h"
#include "PlatformDirHandle.h"
#include "PlatformFileId.h"
#include "QBFileState.h"

namespace {

constexpr int64_t kQueueDownloadSize = 1000;

class CLIEngineQueueTest : public testing::Test {
protected:
    CLIEngineQueueTest() {
        // The record's path holds no link of the test folder's own (TMPDIR may be reached
        // through one), so that any link on it is one a case put there.
        folder = std::filesystem::canonical(client.dir.path()).string() + "/data";
        path = folder + "/file.bin";
        PlatformDirHandle::setOpenedHook([this](const std::string&) { ++folderOpens; });
    }
    ~CLIEngineQueueTest() override { PlatformDirHandle::setOpenedHook(nullptr); }
    void SetUp() override {
        const struct passwd* nobody = ::getpwnam("nobody");
        if (::geteuid() != 0 || nobody == nullptr) {
            GTEST_SKIP() << "needs root and the account nobody";
        }
        nobodyUid = nobody->pw_uid;
    }

    // A finished download of kQueueDownloadSize bytes at `path`, with its file in place: simple
    // mode, or checked block by block with its block map still behind the content.
    std::shared_ptr<CLIFileAttributes> completeRecord(bool blockMap) {
        client.dir.remove("data");
        const int64_t length = blockMap ? CLIFileStateGuard::sizeWithBlockMap(kQueueDownloadSize) : kQueueDownloadSize;
        write(path, static_cast<size_t>(length));
        auto record = client.makeOwnedRecord();
        record->setString(QBFileAttributes::URL, "http://origin.test/file.bin");
        record->setString(QBFileAttributes::PATH, path);
        record->setInt64(QBFileAttributes::SIZE, kQueueDownloadSize);
        record->setBool(QBFileAttributes::SIMPLE_DOWNLOAD_MECHANISM, !blockMap);
        record->setString(QBFileAttributes::STATUS, QBFileState::S_COMPLETE.toString());
        return record;
    }

    static void write(const std::string& file, size_t bytes) {
        std::filesystem::create_directories(std::filesystem::path(file).parent_path());
        std::ofstream(file, std::ios::binary | std::ios::trunc) << std::string(bytes, 'd');
    }

    CLIDownloadTestClient client;
    std::string folder;
    std::string path;
    std::atomic<int> folderOpens{0};
    uid_t nobodyUid = 0;
};

// A finished download is asked on every poll whether its file still holds it, with the calling
// account's rights. Asked again while nothing changed, the answer comes from the call's kept look,
// without walking the folders of its path; whatever changed between two polls is judged by a look
// made anew: a file cut, or swapped for a link (even one to a file of the right length), a folder
// or a FIFO is the download's no more; a link that only root could place in place of a folder on
// the way is followed, and nothing behind a user's link is looked at. The engine's own look (the
// owner's, made each time) judges the same.
TEST_F(CLIEngineQueueTest, TheCompleteCheckSeesChangesBetweenPollsAndWalksOnlyWhenSomethingChanged) {
    struct Case {
        const char* name;
        bool blockMap;
        std::function<void()> change;
        bool otherBytes;
        bool walked;  // the look is made anew and opens the folder (one that stops at a user's link opens
                      // none)
    };
    // A link at `at` in place of what was there, root's (as only root could place it in the
    // test's folder) or a user's.
    const auto link = [&](const std::string& target, const std::string& at, bool byUser) {
        ASSERT_GT(std::filesystem::remove_all(at), 0u) << at;
        ASSERT_EQ(::symlink(target.c_str(), at.c_str()), 0) << at;
        if (byUser) {
            ASSERT_EQ(::lchown(at.c_str(), nobodyUid, static_cast<gid_t>(-1)), 0) << at;
        }
    };
    const Case cases[] = {
        {"nothing changed", false, [] {}, false, false},
        {"block map still behind", true, [] {}, false, false},
        {"replaced by another file of the same length", false,
         [&] {
             write(path + ".new", kQueueDownloadSize);
             ASSERT_EQ(std::rename((path + ".new").c_str(), path.c_str()), 0);
         },
         false, true},
        {"cut to a token", false, [&] { write(path, 44); }, true, true},
        {"grown by a byte", true,
         [&] {
             write(path, static_cast<size_t>(CLIFileStateGuard::sizeWithBlockMap(kQueueDownloadSize) + 1));
         },
         true, true},
        {"swapped for a link to a file of its length", false,
         [&] {
             write(folder + "/other.bin", kQueueDownloadSize);
             link(folder + "/other.bin", path, false);
         },
         true, true},
        {"swapped for a folder", false,
         [&] {
             ASSERT_EQ(std::remove(path.c_str()), 0);
             ASSERT_EQ(::mkdir(path.c_str(), 0755), 0);
         },
         true, true},
        {"swapped for a FIFO", false,
         [&] {
             ASSERT_EQ(std::remove(path.c_str()), 0);
             ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0);
         },
         true, true},
        {"removed", false, [&] { ASSERT_EQ(std::remove(path.c_str()), 0); }, false, true},
        {"its folder swapped for another holding a token", false,
         [&] {
             std::filesystem::rename(folder, folder + ".old");
             write(path, 44);
         },
         true, true},
        {"its folder swapped for root's link to a folder holding a token", false,
         [&] {
             write(folder + ".elsewhere/file.bin", 44);
             link(folder + ".elsewhere", folder, false);
         },
         true, true},
        // A user's link is never followed: what lies behind it is not looked at.
        {"its folder swapped for a user's link to a folder holding a token", false,
         [&] {
             write(folder + ".elsewhere/file.bin", 44);
             link(folder + ".elsewhere", folder, true);
         },
         false, false},
    };
    const CLICaller caller = CLICaller::ofUser(::geteuid());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto record = completeRecord(c.blockMap);
        {
            const CLICaller::Scope poll(caller);
            EXPECT_FALSE(CLIEngineQueue::isCompleteOverOtherBytes(*record));
            folderOpens = 0;
            EXPECT_FALSE(CLIEngineQueue::isCompleteOverOtherBytes(*record));
            EXPECT_EQ(folderOpens, 0) << "asked again, nothing changed";
            c.change();
            folderOpens = 0;
            EXPECT_EQ(CLIEngineQueue::isCompleteOverOtherBytes(*record), c.otherBytes);
            EXPECT_EQ(folderOpens > 0, c.walked);
        }
        EXPECT_EQ(CLIEngineQueue::isCompleteOverOtherBytes(*record), c.otherBytes) << "the engine's look";
        client.dir.remove("data.old");
        client.dir.remove("data.elsewhere");
    }
}

}  // namespace

namespace {

// A poll may leave its checks out (and not ask for its caller's account) only while a look that
// some account made at the path still holds and finds what the checks leave alone: for a finished
// download its own file of its length, for another a file there; never for a download taken back
// that waits for a user's save to be looked for. Any change there, or no kept look, sends the poll
// back to its checks.
TEST_F(CLIEngineQueueTest, APollLeavesItsChecksOutOnlyWhileAKeptLookFindsNothingToDo) {
    const CLICaller caller = CLICaller::ofUser(::geteuid());
    const struct {
        const char* name;
        bool complete;
        std::function<void(CLIFileAttributes&)> change;
        bool nothingToDo;
    } cases[] = {
        {"finished, nothing changed", true, [](CLIFileAttributes&) {}, true},
        {"finished, bytes written into it", true, [&](CLIFileAttributes&) { write(path, 44); }, false},
        {"finished, removed", true, [&](CLIFileAttributes&) { ASSERT_EQ(std::remove(path.c_str()), 0); },
         false},
        {"finished, its path to be proved again", true,
         [](CLIFileAttributes& r) { r.setBool(QBFileAttributes::PROVE_PATH_AGAIN, true); }, false},
        {"downloading, nothing changed", false, [](CLIFileAttributes&) {}, true},
        {"downloading, bytes written into it", false, [&](CLIFileAttributes&) { write(path, 44); }, true},
        {"downloading, removed", false, [&](CLIFileAttributes&) { ASSERT_EQ(std::remove(path.c_str()), 0); },
         false},
        {"taken back for a new data file", false,
         [](CLIFileAttributes& r) { r.setBool(QBFileAttributes::RENEW_DATA_FILE, true); }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto record = completeRecord(false);
        if (!c.complete) {
            record->setString(QBFileAttributes::STATUS, QBFileState::S_DOWNLOADING.toString());
        }
        EXPECT_FALSE(CLIEngineQueue::pollFindsNothingToDo(*record)) << "no look kept yet";
        {
            const CLICaller::Scope poll(caller);
            PlatformFileId entry;
            ASSERT_EQ(CLIDataFile(*record).lookAt(entry), CLIDataFile::Look::FOUND);
        }
        EXPECT_TRUE(CLIEngineQueue::pollFindsNothingToDo(*record));
        c.change(*record);
        EXPECT_EQ(CLIEngineQueue::pollFindsNothingToDo(*record), c.nothingToDo);
    }
}

}  // namespace
