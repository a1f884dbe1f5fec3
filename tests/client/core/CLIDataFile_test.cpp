#include "CLIDataFile.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <memory>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "../download/CLIDownloadTestSupport.h"
#include "CLIEngineQueue.h"
#include "PlatformFileId.h"
#include "QBFile.h"
#include "QBFileState.h"
#include "QBTestFiles.h"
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
    EXPECT_EQ(withBirth.size() > threeFields.size(), made.birth() != PlatformFileId::Birth::UNKNOWN)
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
    if (made.birth() == PlatformFileId::Birth::UNKNOWN) {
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
    EXPECT_EQ(qbtest::readFile(path), std::string(kDataFileSize, 'u')) << "the new file stays as it is";
    EXPECT_FALSE(QBFileExists(folder + "/moved.mp4"));
}

}  // namespace
