#include "PlatformFileId.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <functional>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "PlatformDirHandle.h"
#include "QBFile.h"
#include "QBTestDirFixture.h"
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
    if (opened.birth() == PlatformFileId::Birth::UNKNOWN) {
        std::printf("the file system of %s keeps no birth time and no generation\n", dir.c_str());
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
        EXPECT_EQ(id.birth(), opened.birth());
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
    if (old.birth() == PlatformFileId::Birth::UNKNOWN) {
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

}  // namespace
