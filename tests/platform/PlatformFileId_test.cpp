#include "PlatformFileId.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "PlatformDirHandle.h"
#include "QBFile.h"
#include "QBTestDirFixture.h"
#include "QBTestExt4Image.h"
#include "QBTestReusedInode.h"

namespace {

class PlatformFileIdTest : public QBTestDirFixture {
protected:
    // The identity of the file at the path, through a descriptor opened for reading.
    static PlatformFileId ofOpenFile(const std::string& path) {
        PlatformFileId id;
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        EXPECT_GE(fd, 0) << path;
        EXPECT_EQ(PlatformFileId::ofDescriptor(fd, id), 0);
        ::close(fd);
        return id;
    }
};

// Every reader gives the same identity of one file, and the status that fstat gives; a rename
// keeps it, another file's differs.
TEST_F(PlatformFileIdTest, EveryReaderAnswersTheSameIdentityOfOneFile) {
    ASSERT_TRUE(QBFileSave(at("file.bin"), "bytes"));
    ASSERT_TRUE(QBFileSave(at("other.bin"), "bytes"));
    PlatformDirHandle folder;
    ASSERT_EQ(folder.open(dir), 0);
    const PlatformFileId opened = ofOpenFile(at("file.bin"));
    struct stat expected {};
    ASSERT_EQ(::stat(at("file.bin").c_str(), &expected), 0);
    EXPECT_EQ(opened.status().st_dev, expected.st_dev);
    EXPECT_EQ(opened.status().st_ino, expected.st_ino);
    EXPECT_EQ(opened.status().st_mode, expected.st_mode);
    EXPECT_EQ(opened.status().st_nlink, expected.st_nlink);
    EXPECT_EQ(opened.status().st_uid, expected.st_uid);
    EXPECT_EQ(opened.status().st_size, 5);
    EXPECT_EQ(opened.status().st_mtim.tv_sec, expected.st_mtim.tv_sec);
    EXPECT_EQ(opened.status().st_mtim.tv_nsec, expected.st_mtim.tv_nsec);
    if (!opened.hasBirthTime() || !opened.hasGeneration()) {
        std::printf(
            "the file system of %s keeps %s\n", dir.c_str(),
            opened.hasBirthTime() ? "no generation" : (opened.hasGeneration() ? "no birth time" : "neither"));
    }

    const struct {
        const char* name;
        std::function<int(PlatformFileId&)> read;
    } readers[] = {
        {"through a descriptor for writing",
         [&](PlatformFileId& out) {
             const int fd = ::open(at("file.bin").c_str(), O_WRONLY | O_CLOEXEC);
             const int rc = PlatformFileId::ofDescriptor(fd, out);
             ::close(fd);
             return rc;
         }},
        {"as an entry of its folder",
         [&](PlatformFileId& out) { return folder.fileIdEntry("file.bin", out); }},
        {"by its path, following no link",
         [&](PlatformFileId& out) { return PlatformDirHandle::fileIdWithoutLinks(at("file.bin"), out); }},
        {"after a rename",
         [&](PlatformFileId& out) {
             EXPECT_EQ(folder.renameEntry("file.bin", "renamed.bin"), 0);
             const int rc = folder.fileIdEntry("renamed.bin", out);
             EXPECT_EQ(folder.renameEntry("renamed.bin", "file.bin"), 0);
             return rc;
         }},
    };
    for (const auto& reader : readers) {
        SCOPED_TRACE(reader.name);
        PlatformFileId id;
        const int rc = reader.read(id);
        if (rc != 0 && errno == ENOSYS) {
            continue;  // a kernel without openat2
        }
        ASSERT_EQ(rc, 0);
        EXPECT_EQ(id.hasBirthTime(), opened.hasBirthTime());
        EXPECT_EQ(id.hasGeneration(), opened.hasGeneration());
        EXPECT_TRUE(id.sameFile(opened));
        EXPECT_TRUE(opened.sameFile(id));
    }
    EXPECT_FALSE(ofOpenFile(at("other.bin")).sameFile(opened));
}

// A link at the name is looked at itself; nothing at the name is ENOENT.
TEST_F(PlatformFileIdTest, AnEntryThatIsALinkIsLookedAtItself) {
    ASSERT_TRUE(QBFileSave(at("file.bin"), "bytes"));
    ASSERT_EQ(::symlink(at("file.bin").c_str(), at("link").c_str()), 0);
    PlatformDirHandle folder;
    ASSERT_EQ(folder.open(dir), 0);
    PlatformFileId link;
    ASSERT_EQ(folder.fileIdEntry("link", link), 0);
    EXPECT_TRUE(S_ISLNK(link.status().st_mode));
    EXPECT_FALSE(link.sameFile(ofOpenFile(at("file.bin"))));
    PlatformFileId missing;
    errno = 0;
    EXPECT_EQ(folder.fileIdEntry("missing", missing), -1);
    EXPECT_EQ(errno, ENOENT);
}

// A file removed and a new one made that gets its inode number (ext4 gives it out again at once):
// the new file's identity is never the old one's, by whichever reader.
TEST_F(PlatformFileIdTest, ANewFileWithARemovedFilesInodeNumberIsAnotherFile) {
    ASSERT_TRUE(QBFileSave(at("old.bin"), "the old file"));
    const PlatformFileId old = ofOpenFile(at("old.bin"));
    if (!old.hasBirthTime() && !old.hasGeneration()) {
        GTEST_SKIP() << "the file system of " << dir << " keeps no birth time and no generation";
    }
    ASSERT_EQ(::unlink(at("old.bin").c_str()), 0);
    const std::string reused = qbtest::makeFileWithInode(dir, old.status().st_ino);
    if (reused.empty()) {
        GTEST_SKIP() << "the file system of " << dir << " gave the inode number to none of the new files";
    }
    const std::string name = reused.substr(reused.rfind('/') + 1);
    PlatformDirHandle folder;
    ASSERT_EQ(folder.open(dir), 0);
    PlatformFileId byEntry;
    ASSERT_EQ(folder.fileIdEntry(name, byEntry), 0);
    const PlatformFileId byDescriptor = ofOpenFile(reused);
    for (const PlatformFileId* id : {static_cast<const PlatformFileId*>(&byEntry), &byDescriptor}) {
        EXPECT_EQ(id->status().st_dev, old.status().st_dev);
        EXPECT_EQ(id->status().st_ino, old.status().st_ino);
        EXPECT_EQ(id->status().st_uid, old.status().st_uid);
        EXPECT_FALSE(id->sameFile(old));
        EXPECT_FALSE(old.sameFile(*id));
    }
    EXPECT_TRUE(byEntry.sameFile(byDescriptor));
}

// A file removed and made again at once, within one tick of the clock the birth time is taken
// from: the new file has the old one's inode number and birth time to the nanosecond (ext4 gives
// both most of the time), and still is told from it, by its generation. Where the test's folder
// never reuses an inode number, on an ext4 file system of the test's own.
TEST_F(PlatformFileIdTest, AFileMadeAgainWithinOneClockTickHasAnotherGeneration) {
    std::string folder = dir;
    std::unique_ptr<QBTestExt4Image> image;
    qbtest::RemovedFile old;
    const auto madeAgain = [&] {
        return qbtest::makeFileAgainWithinATick(folder + "/file.bin", "bytes", old);
    };
    if (!madeAgain()) {
        folder = at("ext4");
        ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
        image = std::make_unique<QBTestExt4Image>(at("ext4.img"), folder);
        if (!image->mounted()) {
            GTEST_SKIP() << "the file system of " << dir
                         << " never gave a new file the inode number and birth "
                         << "time of one just removed, and no ext4 image could stand in: " << image->error();
        }
        ASSERT_TRUE(madeAgain())
            << "ext4 never gave a new file the inode number and birth time of one just removed";
    }
    if (!old.hasGeneration) {
        GTEST_SKIP() << "the file system of " << folder << " keeps no generation";
    }
    const PlatformFileId byDescriptor = ofOpenFile(folder + "/file.bin");
    PlatformDirHandle handle;
    ASSERT_EQ(handle.open(folder), 0);
    PlatformFileId byEntry;
    ASSERT_EQ(handle.fileIdEntry("file.bin", byEntry), 0);
    for (const PlatformFileId* id : {&byDescriptor, static_cast<const PlatformFileId*>(&byEntry)}) {
        ASSERT_EQ(id->status().st_ino, old.inode);
        ASSERT_EQ(id->hasBirthTime(), old.hasBirthTime);
        EXPECT_EQ(id->birthSeconds(), old.birthSeconds);
        EXPECT_EQ(id->birthNanoseconds(), old.birthNanoseconds);
        ASSERT_TRUE(id->hasGeneration());
        EXPECT_NE(id->generation(), old.generation);
    }
    EXPECT_TRUE(byEntry.sameFile(byDescriptor));
}

}  // namespace
