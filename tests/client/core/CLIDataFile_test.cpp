#include "CLIDataFile.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "../download/CLIDownloadTestSupport.h"
#include "CLICaller.h"
#include "CLIEngineQueue.h"
#include "PlatformFileId.h"
#include "QBFile.h"
#include "QBFileState.h"
#include "QBTestAsUser.h"
#include "QBTestExt4Image.h"
#include "QBTestFiles.h"
#include "QBTestReachableDir.h"
#include "QBTestReusedInode.h"

namespace {

constexpr int64_t kDataFileSize = 64;

// A finished download whose data file lies in the cache, pinned to that file.
class CLIDataFileTest : public testing::Test {
protected:
    void SetUp() override {
        folder = std::filesystem::canonical(client.dir.path()).string() + "/cache/7";
        path = folder + "/movie.mp4";
        std::filesystem::create_directories(folder);
        ASSERT_TRUE(QBFileSave(path, std::string(kDataFileSize, 'd')));
        record = client.makeRecord(R"({"cid": 7})");
        record->setString(QBFileAttributes::URL, "http://origin.test/movie.mp4");
        record->setString(QBFileAttributes::PATH, path);
        record->setInt64(QBFileAttributes::SIZE, kDataFileSize);
        record->setBool(QBFileAttributes::SIMPLE_DOWNLOAD_MECHANISM, true);
        record->setString(QBFileAttributes::STATUS, QBFileState::S_COMPLETE.toString());
        ASSERT_EQ(PlatformFileId::ofEntry(AT_FDCWD, path.c_str(), made), 0);
        CLIDataFile::pin(*record, made);
    }

    PlatformFileId idAtPath() const {
        PlatformFileId id;
        EXPECT_EQ(PlatformFileId::ofEntry(AT_FDCWD, path.c_str(), id), 0);
        return id;
    }

    // The file now at the path (now) is not the download's: the record does not take it for its own,
    // its finished look sees other bytes, and it neither removes, sizes nor moves (to moved.mp4) it.
    void expectNotTheDownloadsFile(const PlatformFileId& now) const {
        EXPECT_FALSE(CLIDataFile::isOwnFile(*record, now));
        const CLIDataFile file(*record);
        EXPECT_FALSE(file.isOwn(now));
        EXPECT_EQ(file.lookAtPath(), CLIDataFile::AtPath::OTHER);
        EXPECT_TRUE(CLIEngineQueue::isCompleteOverOtherBytes(*record));
        EXPECT_FALSE(file.remove());
        errno = 0;
        EXPECT_FALSE(file.setLength(1));
        EXPECT_EQ(errno, EEXIST);
        errno = 0;
        EXPECT_FALSE(file.moveTo(folder + "/moved.mp4"));
        EXPECT_EQ(errno, EPERM);
    }

    CLIDownloadTestClient client;
    std::string folder;
    std::string path;
    std::shared_ptr<CLIFileAttributes> record;
    PlatformFileId made;
};

// The pin names the file the download made, whether it was kept with the file's birth or, by an
// earlier version, as device, inode and owner alone.
TEST_F(CLIDataFileTest, ThePinNamesTheDownloadsOwnFileWithOrWithoutItsBirth) {
    const struct stat& status = made.status();
    const std::string threeFields = std::to_string(status.st_dev) + ":" + std::to_string(status.st_ino) +
                                    ":" + std::to_string(status.st_uid);
    const std::string withBirth = record->getString(QBFileAttributes::DATA_FILE_ID);
    EXPECT_EQ(withBirth.rfind(threeFields, 0), 0u) << withBirth;
    EXPECT_EQ(withBirth.size() > threeFields.size(), made.hasBirthTime() || made.hasGeneration())
        << withBirth;
    for (const std::string& pin : {withBirth, threeFields}) {
        SCOPED_TRACE(pin);
        record->setString(QBFileAttributes::DATA_FILE_ID, pin);
        EXPECT_TRUE(CLIDataFile::isOwnFile(*record, idAtPath()));
        EXPECT_EQ(CLIDataFile(*record).lookAtPath(), CLIDataFile::AtPath::OWN);
        EXPECT_FALSE(CLIEngineQueue::isCompleteOverOtherBytes(*record));
    }
}

// The download's file is removed, and a new file of the same owner and length made in its place
// gets its inode number (ext4 gives it out again at once): it is not the download's. The pinned
// record neither removes, sizes nor moves it, does not take it for its own, and its finished look
// sees other bytes.
TEST_F(CLIDataFileTest, ANewFileWithTheRemovedDataFilesInodeNumberIsNotTheDownloads) {
    if (!made.hasBirthTime() && !made.hasGeneration()) {
        GTEST_SKIP() << "the file system of " << folder << " keeps no birth time and no generation";
    }
    ASSERT_EQ(::unlink(path.c_str()), 0);
    const std::string reused = qbtest::makeFileWithInode(folder, made.status().st_ino);
    if (reused.empty()) {
        GTEST_SKIP() << "the file system of " << folder << " gave the inode number to none of the new files";
    }
    ASSERT_TRUE(QBFileSave(reused, std::string(kDataFileSize, 'u')));
    ASSERT_EQ(::rename(reused.c_str(), path.c_str()), 0);
    const PlatformFileId now = idAtPath();
    ASSERT_EQ(now.status().st_dev, made.status().st_dev);
    ASSERT_EQ(now.status().st_ino, made.status().st_ino);
    ASSERT_EQ(now.status().st_uid, made.status().st_uid);

    expectNotTheDownloadsFile(now);
    EXPECT_EQ(qbtest::readFile(path), std::string(kDataFileSize, 'u')) << "the new file stays as it is";
    EXPECT_FALSE(QBFileExists(folder + "/moved.mp4"));
}

// The pin as an earlier version kept it (device, inode and owner alone; or with the birth time but
// no generation) names the download's file on the fields it holds, and the first look that matches
// it writes it again with every field: from then on a file made again in its place within one
// clock tick is told from it. A pin that names another file is never completed, by any file.
TEST_F(CLIDataFileTest, APinKeptByAnEarlierVersionIsCompletedTheFirstTimeItsFileIsMatched) {
    const std::string whole = record->getString(QBFileAttributes::DATA_FILE_ID);
    const struct stat& status = made.status();
    const std::string threeFields = std::to_string(status.st_dev) + ":" + std::to_string(status.st_ino) +
                                    ":" + std::to_string(status.st_uid);
    const std::string birthTime = made.hasBirthTime()
                                      ? threeFields + ":b" + std::to_string(made.birthSeconds()) + "." +
                                            std::to_string(made.birthNanoseconds())
                                      : threeFields;
    const std::string anotherInode = std::to_string(status.st_dev) + ":" + std::to_string(status.st_ino + 1) +
                                     ":" + std::to_string(status.st_uid);
    const struct {
        const char* name;
        std::string pin;
        bool own;
        std::string after;
    } cases[] = {
        {"three fields", threeFields, true, whole},
        {"the birth time without the generation", birthTime, true, whole},
        {"every field", whole, true, whole},
        {"another inode's three fields", anotherInode, false, anotherInode},
        {"another birth time", threeFields + ":b1.2", false, threeFields + ":b1.2"},
        {"a field this version never writes", threeFields + ":x7", false, threeFields + ":x7"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        record->setString(QBFileAttributes::DATA_FILE_ID, c.pin);
        EXPECT_EQ(CLIDataFile::isOwnFile(*record, idAtPath()), c.own);
        EXPECT_EQ(CLIEngineQueue::isCompleteOverOtherBytes(*record), !c.own);
        EXPECT_EQ(record->getString(QBFileAttributes::DATA_FILE_ID), c.after);
        EXPECT_EQ(CLIDataFile(*record).lookAtPath(),
                  c.own ? CLIDataFile::AtPath::OWN : CLIDataFile::AtPath::OTHER);
    }
}

// The download's file removed and a file made again in its place at once, within the same tick
// of the clock that birth times come from: it gets the inode number and the birth time to the
// nanosecond (ext4 gives both most of the time). It is never taken for the download's: not by
// the pin, the look at the path, the finished look or any act. Where the test's folder never
// reuses an inode number, on an ext4 file system of the test's own.
TEST_F(CLIDataFileTest, AFileMadeAgainWithinOneClockTickIsNeverTakenForTheDownloads) {
    ASSERT_EQ(::unlink(path.c_str()), 0);
    const std::string bytes(kDataFileSize, 'd');
    qbtest::RemovedFile removed;
    const auto madeAgain = [&] { return qbtest::makeFileAgainWithinATick(path, bytes, removed); };
    std::unique_ptr<QBTestExt4Image> image;
    if (!madeAgain()) {
        image = std::make_unique<QBTestExt4Image>(client.dir.path() + "/ext4.img", folder);
        if (!image->mounted()) {
            GTEST_SKIP() << "the file system of " << folder
                         << " never gave a new file the inode number and birth "
                         << "time of one just removed, and no ext4 image could stand in: " << image->error();
        }
        ASSERT_TRUE(madeAgain())
            << "ext4 never gave a new file the inode number and birth time of one just removed";
    }
    if (!removed.hasBirthTime || !removed.hasGeneration) {
        GTEST_SKIP() << "the file system of " << folder
                     << " does not keep both a birth time and a generation";
    }
    // The removed file's pin, as the download kept it.
    record->setString(QBFileAttributes::DATA_FILE_ID,
                      std::to_string(removed.device) + ":" + std::to_string(removed.inode) + ":" +
                          std::to_string(removed.owner) + ":b" + std::to_string(removed.birthSeconds) + "." +
                          std::to_string(removed.birthNanoseconds) + ":g" +
                          std::to_string(removed.generation));
    const PlatformFileId now = idAtPath();
    ASSERT_EQ(now.status().st_dev, removed.device);
    ASSERT_EQ(now.status().st_ino, removed.inode);
    ASSERT_EQ(now.status().st_uid, removed.owner);
    ASSERT_EQ(now.birthSeconds(), removed.birthSeconds);
    ASSERT_EQ(now.birthNanoseconds(), removed.birthNanoseconds);
    const std::string pin = record->getString(QBFileAttributes::DATA_FILE_ID);

    expectNotTheDownloadsFile(now);
    EXPECT_EQ(qbtest::readFile(path), bytes) << "the new file stays as it is";
    EXPECT_EQ(record->getString(QBFileAttributes::DATA_FILE_ID), pin) << "the pin is not taken over";
}

// A call's look at a path a caller named is the calling account's: what it may not reach, the
// answer never tells. Here the user put a link to a folder it may not enter (root's, 0700) in
// place of its download's folder, and a file of the download's name does or does not stand behind
// it: the look, the finished look and the check for a vanished file answer the same either way,
// and nothing of the record changes. A file the caller may not read is not decided to be another
// (its generation unread), while the owner, who may read it, finds it the download's own.
TEST_F(CLIDataFileTest, ACallersLookNeverTellsWhatLiesWhereTheCallerMayNotLook) {
    const struct passwd* nobody = ::getpwnam("nobody");
    if (::geteuid() != 0 || nobody == nullptr) {
        GTEST_SKIP() << "needs root and the account nobody";
    }
    QBTestReachableDir home;
    ASSERT_TRUE(home.ready());
    ASSERT_EQ(::chown(home.path().c_str(), nobody->pw_uid, nobody->pw_gid), 0);  // the user's home
    const std::string downloads = home.path() + "/downloads";
    const std::string privateFolder = home.path() + "/private";
    ASSERT_TRUE(qbtest::makeFolderFor("nobody", downloads, 0755));
    ASSERT_EQ(::mkdir(privateFolder.c_str(), 0700), 0);
    const std::string target = downloads + "/movie.mp4";
    const CLICaller caller = CLICaller::ofUser(nobody->pw_uid);

    const struct {
        const char* name;
        bool behindTheLink;  // a file of the download's name in the folder the link leads to
    } cases[] = {{"nothing of that name behind the link", false},
                 {"a file of that name behind the link", true}};
    std::vector<std::string> answers;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(downloads);
        ASSERT_TRUE(qbtest::makeFolderFor("nobody", downloads, 0755));
        ASSERT_TRUE(qbtest::makeFileAsUser("nobody", target, std::string(kDataFileSize, 'd'), 0644));
        std::filesystem::remove(privateFolder + "/movie.mp4");
        if (c.behindTheLink) {
            ASSERT_TRUE(QBFileSave(privateFolder + "/movie.mp4", std::string(kDataFileSize, 's')));
        }
        record->setString(QBFileAttributes::OWNER, "nobody");
        record->setString(QBFileAttributes::PATH, target);
        PlatformFileId own;
        ASSERT_EQ(PlatformFileId::ofEntry(AT_FDCWD, target.c_str(), own), 0);
        CLIDataFile::pin(*record, own);
        const std::string pin = record->getString(QBFileAttributes::DATA_FILE_ID);
        {
            const CLICaller::Scope scope(caller);
            ASSERT_EQ(CLIDataFile(*record).lookAtPath(), CLIDataFile::AtPath::OWN);
            EXPECT_FALSE(CLIEngineQueue::isCompleteOverOtherBytes(*record));
        }
        // The user's own move: its folder away, a link to the private folder in its place.
        ASSERT_TRUE(qbtest::runAsUser("nobody", [&] {
            return ::rename(downloads.c_str(), (downloads + ".old").c_str()) == 0 &&
                   ::symlink(privateFolder.c_str(), downloads.c_str()) == 0;
        }));
        std::string answer;
        {
            const CLICaller::Scope scope(caller);
            PlatformFileId entry;
            const CLIDataFile file(*record);
            answer = std::to_string(static_cast<int>(file.lookAt(entry))) + "/" +
                     std::to_string(static_cast<int>(file.lookAtPath())) + "/" +
                     std::to_string(CLIEngineQueue::isCompleteOverOtherBytes(*record));
        }
        EXPECT_EQ(answer, std::to_string(static_cast<int>(CLIDataFile::Look::UNREACHABLE)) + "/" +
                              std::to_string(static_cast<int>(CLIDataFile::AtPath::UNREACHABLE)) + "/0");
        answers.push_back(answer);
        EXPECT_EQ(record->getString(QBFileAttributes::STATUS), "COMPLETE");
        EXPECT_EQ(record->getString(QBFileAttributes::DATA_FILE_ID), pin);
        std::filesystem::remove(downloads);
        std::filesystem::remove_all(downloads + ".old");
    }
    EXPECT_EQ(answers[0], answers[1]);

    // A file of root's that nobody may not read, in a folder nobody may enter: its identity is
    // undecided for nobody (no generation), the download's own for root.
    ASSERT_EQ(::mkdir(downloads.c_str(), 0755), 0);
    ASSERT_TRUE(QBFileSave(target, std::string(kDataFileSize, 'd')));
    ASSERT_EQ(::chmod(target.c_str(), 0600), 0);
    record->setString(QBFileAttributes::OWNER, "root");
    PlatformFileId rootsFile;
    ASSERT_EQ(PlatformFileId::ofEntry(AT_FDCWD, target.c_str(), rootsFile), 0);
    CLIDataFile::pin(*record, rootsFile);
    if (!rootsFile.hasGeneration()) {
        return;  // nothing to leave undecided
    }
    {
        const CLICaller::Scope scope(caller);
        PlatformFileId entry;
        ASSERT_EQ(CLIDataFile(*record).lookAt(entry), CLIDataFile::Look::FOUND);
        EXPECT_FALSE(entry.hasGeneration());
        EXPECT_EQ(CLIDataFile::identify(*record, entry), CLIDataFile::Identity::UNDECIDED);
        EXPECT_EQ(CLIDataFile(*record).lookAtPath(), CLIDataFile::AtPath::UNREACHABLE);
        EXPECT_FALSE(CLIEngineQueue::isCompleteOverOtherBytes(*record));
    }
    EXPECT_EQ(CLIDataFile(*record).lookAtPath(), CLIDataFile::AtPath::OWN);
}

}  // namespace
