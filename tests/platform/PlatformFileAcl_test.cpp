// A file's access list read from its descriptor: a plain file reads as its mode bits' three
// entries, an access list as its named entries and mask. Who may write the file besides its owner
// follows the list as the kernel reads it: a named entry or the file's group only with what the
// mask leaves it, a mask alone no one.
#include "PlatformFileAcl.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <pwd.h>
#include <sys/acl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "QBTestTempDir.h"

namespace {

using Tag = PlatformFileAcl::Tag;
using AclEntry = PlatformFileAcl::Entry;

class PlatformFileAclTest : public testing::Test {
protected:
    // A new file of that mode, open for reading.
    int makeFile(const std::string& name, mode_t mode) {
        const std::string path = m_dir.path() + "/" + name;
        const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, mode);
        EXPECT_GE(fd, 0) << path;
        EXPECT_EQ(::fchmod(fd, mode), 0);
        m_fds.push_back(fd);
        return fd;
    }
    // The access list in its text form ("u::rw-,u:1:rw-,g::r--,m::rw-,o::r--") set on the file.
    static bool setList(int fd, const std::string& text) {
        const acl_t list = ::acl_from_text(text.c_str());
        if (list == nullptr) {
            return false;
        }
        const bool set = ::acl_set_fd(fd, list) == 0;
        ::acl_free(list);
        return set;
    }

    void TearDown() override {
        for (const int fd : m_fds) {
            ::close(fd);
        }
    }

    QBTestTempDir m_dir;
    std::vector<int> m_fds;
};

TEST_F(PlatformFileAclTest, APlainFileReadsAsItsModeBits) {
    const int fd = makeFile("plain", 0640);
    std::vector<AclEntry> entries;
    ASSERT_EQ(PlatformFileAcl::readAccess(fd, entries), 0);
    const std::vector<AclEntry> expected = {
        {Tag::USER_OBJ, 0, true, true, false},
        {Tag::GROUP_OBJ, 0, true, false, false},
        {Tag::OTHER, 0, false, false, false},
    };
    EXPECT_EQ(entries, expected);
    const PlatformFileAcl::Writers writers = PlatformFileAcl::writersOf(entries, 0640);
    EXPECT_TRUE(writers.users.empty() && writers.groups.empty() && !writers.fileGroup && !writers.others);
}

// Without a list (a file system that keeps none), the mode's bits say it.
TEST_F(PlatformFileAclTest, WithoutAListTheModeSaysWhoWrites) {
    const struct {
        mode_t mode;
        bool fileGroup;
        bool others;
    } cases[] = {{0644, false, false}, {0664, true, false}, {0646, false, true}, {0666, true, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        const PlatformFileAcl::Writers writers = PlatformFileAcl::writersOf({}, c.mode);
        EXPECT_TRUE(writers.users.empty() && writers.groups.empty());
        EXPECT_EQ(writers.fileGroup, c.fileGroup);
        EXPECT_EQ(writers.others, c.others);
    }
}

TEST_F(PlatformFileAclTest, NamedEntriesAndTheMaskAreRead) {
    // Each list has one named entry (user 4321 or group 4322, read and maybe write), the file's
    // group and a mask.
    const struct {
        const char* name;
        std::string list;
        Tag named;
        bool namedWrites;
        bool groupWrites;
        bool maskWrites;
        bool namedWritesInEffect;
        bool fileGroupWritesInEffect;
    } cases[] = {
        {"a user that may write", "u::rw-,u:4321:rw-,g::r--,m::rw-,o::r--", Tag::USER, true, false, true,
         true, false},
        {"a group that may write", "u::rw-,g:4322:rw-,g::r--,m::rw-,o::r--", Tag::GROUP, true, false, true,
         true, false},
        {"a user that may read", "u::rw-,u:4321:r--,g::r--,m::r--,o::r--", Tag::USER, false, false, false,
         false, false},
        {"a user whose write the mask takes", "u::rw-,u:4321:rw-,g::r--,m::r--,o::r--", Tag::USER, true,
         false, false, false, false},
        {"a group whose write the mask takes", "u::rw-,g:4322:rw-,g::r--,m::r--,o::r--", Tag::GROUP, true,
         false, false, false, false},
        {"a mask that grants write alone", "u::rw-,u:4321:r--,g::r--,m::rw-,o::r--", Tag::USER, false, false,
         true, false, false},
        {"the file's group that may write", "u::rw-,u:4321:r--,g::rw-,m::rw-,o::r--", Tag::USER, false, true,
         true, false, true},
        {"the file's group whose write the mask takes", "u::rw-,u:4321:r--,g::rw-,m::r--,o::r--", Tag::USER,
         false, true, false, false, false},
    };
    int made = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const int fd = makeFile("list" + std::to_string(made++), 0644);
        ASSERT_TRUE(setList(fd, c.list)) << "the file system keeps no access lists";
        std::vector<AclEntry> entries;
        ASSERT_EQ(PlatformFileAcl::readAccess(fd, entries), 0);
        // In the kernel's order: the owner, named users, the group, named groups, the mask, others.
        std::vector<AclEntry> expected = {
            {Tag::USER_OBJ, 0, true, true, false},
            {Tag::GROUP_OBJ, 0, true, c.groupWrites, false},
            {Tag::MASK, 0, true, c.maskWrites, false},
            {Tag::OTHER, 0, true, false, false},
        };
        const uint32_t id = c.named == Tag::USER ? 4321u : 4322u;
        const AclEntry named{c.named, id, true, c.namedWrites, false};
        expected.insert(expected.begin() + (c.named == Tag::USER ? 1 : 2), named);
        EXPECT_EQ(entries, expected);
        // The mode's group bits are the mask's.
        struct stat status {};
        ASSERT_EQ(::fstat(fd, &status), 0);
        EXPECT_EQ((status.st_mode & S_IWGRP) != 0, c.maskWrites);
        const PlatformFileAcl::Writers writers = PlatformFileAcl::writersOf(entries, status.st_mode);
        const std::vector<uint32_t> namedWriters =
            c.namedWritesInEffect ? std::vector<uint32_t>{id} : std::vector<uint32_t>{};
        EXPECT_EQ(writers.users, c.named == Tag::USER ? namedWriters : std::vector<uint32_t>{});
        EXPECT_EQ(writers.groups, c.named == Tag::GROUP ? namedWriters : std::vector<uint32_t>{});
        EXPECT_EQ(writers.fileGroup, c.fileGroupWritesInEffect);
        EXPECT_FALSE(writers.others);
    }
}

TEST_F(PlatformFileAclTest, ADescriptorThatIsNoneIsAnError) {
    std::vector<AclEntry> entries = {{Tag::OTHER, 0, true, true, true}};
    EXPECT_EQ(PlatformFileAcl::readAccess(-1, entries), EBADF);
    EXPECT_TRUE(entries.empty());
}

}  // namespace
