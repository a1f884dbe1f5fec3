/*
 * Checks the access decision made from owner, group and mode bits, the reading of those data from
 * a file, and the setting of a file's length. The access test needs no files: it fills a
 * descriptor and a token by hand and asks for a verdict. The other two work on real files in a
 * temporary folder and compare both the file state and the captured log text. They rely on Linux
 * behaviour such as sparse files and descriptors that outlive a rename.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "QBLogCapture.h"
#include "QBSystemFileAllocate.h"
#include "QBSystemFileSecurity.h"
#include "QBTestTempDir.h"

namespace {

TEST(QBAccessCheckTest, FollowsAccessSemantics) {
    struct Case {
        const char* what;
        uid_t uid;
        gid_t gid;
        std::vector<gid_t> groups;
        // Exactly one class of bits decides, the first that matches out of owner, group and
        // others. With 0446 the owner is refused writing although others may write, and with 0406
        // a group member is refused in the same way.
        mode_t mode;
        bool directory;
        // A mask of R_OK, W_OK and X_OK that must be granted in full: 0642 gives others write but
        // not read, so asking for both fails.
        int access;
        bool granted;
    };
    // the file belongs to user 1000 and group 50
    const Case cases[] = {
        {"owner may write", 1000, 1000, {}, 0644, false, W_OK, true},
        {"owner bits win over other bits", 1000, 1000, {}, 0446, false, W_OK, false},
        {"group member through a supplementary group", 2000, 2000, {7, 50}, 0464, false, W_OK, true},
        {"group bits win over other bits", 2000, 50, {}, 0406, false, W_OK, false},
        {"others", 3000, 3000, {}, 0642, false, W_OK, true},
        {"others, read and write both needed", 3000, 3000, {}, 0642, false, R_OK | W_OK, false},
        {"root writes a read-only file", 0, 0, {}, 0444, false, W_OK, true},
        {"root executes only what has an execute bit", 0, 0, {}, 0644, false, X_OK, false},
        {"root enters any folder", 0, 0, {}, 0700, true, X_OK, true},
    };
    for (const Case& c : cases) {
        QBSecurityDescriptor descriptor;
        descriptor.owner = 1000;
        descriptor.group = 50;
        descriptor.directory = c.directory;
        descriptor.dacl.mode = c.mode;
        QBToken token;
        token.uid = c.uid;
        token.gid = c.gid;
        token.groups = c.groups;
        EXPECT_EQ(QBAccessCheck(descriptor, token, c.access), c.granted) << c.what;
    }
}

TEST(QBFileSecurityTest, DescriptorOfAFile) {
    QBTestTempDir dir;
    const std::string file = dir.path() + "/f";
    dir.write("f", "x");
    ::chmod(file.c_str(), 0640);
    std::unique_ptr<QBSecurityDescriptor> descriptor;
    const QBAcl* dacl = QBGetFileDacl(file, descriptor);
    ASSERT_NE(dacl, nullptr);
    ASSERT_TRUE(descriptor);
    // The returned pointer leads into the descriptor and is owned by it, so it must not be used
    // after the descriptor is released or replaced.
    EXPECT_EQ(dacl, &descriptor->dacl);
    // The mode holds the permission bits alone, without the file type bits that stat puts in the
    // same field.
    EXPECT_EQ(dacl->mode, 0640u);
    EXPECT_EQ(descriptor->owner, ::geteuid());

    QBLogCapture capture;
    // A null result stands for failure here, and the log gives the system error number with its
    // text.
    EXPECT_EQ(QBGetFileDacl(dir.path() + "/missing", descriptor), nullptr);
    EXPECT_TRUE(capture.contains("Error getting file security descriptor:  [[2] No such file or directory]"));
    EXPECT_FALSE(QBGetFileSd(std::string(260, 'p')));
    EXPECT_TRUE(capture.contains("Unicode conversion failed"));
}

// The length goes to the file the caller holds open (the descriptor), never to whatever its path
// names by then.
TEST(QBFileAllocateTest, SetsTheLengthOfTheOpenFileWithoutWritingOrLosingData) {
    QBTestTempDir dir;
    const std::string fresh = dir.path() + "/fresh.part";
    const int freshFd = ::open(fresh.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(freshFd, 0);
    // The path does not choose the file; it serves to name it in error messages, as the failing
    // calls further down show.
    ASSERT_TRUE(QBFileAllocate(freshFd, fresh, 64 << 20));
    ::close(freshFd);
    struct stat info;
    ASSERT_EQ(::stat(fresh.c_str(), &info), 0);
    EXPECT_EQ(info.st_size, 64 << 20);
    // st_blocks counts units of 512 bytes. The file is 64 MiB long, yet less than 1 MiB may be in
    // use on disk.
    EXPECT_LT(info.st_blocks * 512, 1 << 20);  // sparse: the blocks are not written

    const std::string existing = dir.path() + "/existing.part";
    dir.write("existing.part", "kept bytes");
    const int fd = ::open(existing.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // The name now leads elsewhere: the open file still gets the length.
    ASSERT_EQ(::rename(existing.c_str(), (dir.path() + "/renamed.part").c_str()), 0);
    // A second file now sits under the old name. Working by path would stretch this one, so both
    // files are read back: the renamed one must have grown to 4096 bytes with its first ten
    // intact, the new one must be unchanged.
    dir.write("existing.part", "another file");
    ASSERT_TRUE(QBFileAllocate(fd, existing, 4096));
    const std::string text = QBTestTempDir::read(dir.path() + "/renamed.part");
    EXPECT_EQ(text.size(), 4096u);
    EXPECT_EQ(text.substr(0, 10), "kept bytes");
    EXPECT_EQ(QBTestTempDir::read(existing), "another file");

    QBLogCapture capture;
    // A negative length already fails when the file position is set, before the end of the file is
    // touched, so the size stays 4096.
    EXPECT_FALSE(QBFileAllocate(fd, existing, -1));
    EXPECT_TRUE(
        capture.contains("Error setting file pointer on file '" + existing + "' [[22] Invalid argument]"));
    EXPECT_EQ(QBTestTempDir::read(dir.path() + "/renamed.part").size(), 4096u);
    ::close(fd);
    // Positioning works on a read-only descriptor, so the failure comes one step later, when the
    // end of file is set, and has its own message.
    const int readOnly = ::open(existing.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(readOnly, 0);
    EXPECT_FALSE(QBFileAllocate(readOnly, existing, 10));
    EXPECT_TRUE(capture.contains("Error setting end of file on file '" + existing + "'"));
    ::close(readOnly);
    EXPECT_EQ(QBTestTempDir::read(existing), "another file");
}

}  // namespace
