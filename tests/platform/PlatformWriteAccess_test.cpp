/*
 * Checks who may write a file or folder, first on made-up entries handed to the bare decision,
 * then on real ones asked about under real identities. The fixture, which has to run as root,
 * builds a folder from a table of rows, and expectRows walks that table for five accounts, asking
 * through faccessat2 and again with the own decision forced. The read-only test shows the same
 * folder through a second mount, where the table's answers give way to false. The last test forks
 * a child in which the system call is refused and reads its answers from the exit code.
 */
#include "PlatformWriteAccess.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstddef>
#include <string>
#include <vector>

#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "PlatformFsIdentity.h"
#include "QBTestReachableDir.h"
#include "QBTestReadOnlyMount.h"

#ifndef SYS_faccessat2
// Headers older than the call lack its number; 439 is the one used on the common Linux
// architectures.
#define SYS_faccessat2 439
#endif

namespace {

using Entry = PlatformWriteAccess::Entry;
using Identity = PlatformWriteAccess::Identity;

// Used as a group id as well in several entries, so it must differ from the ids of the other
// accounts.
constexpr uid_t kWriteAccessOwnerUid = 54331;
// The one group that two accounts share: one holds it in its supplementary list, the other as its
// primary group.
constexpr gid_t kWriteAccessSharedGid = 54340;

// The accounts the entries are looked at for; none needs an entry in the account database.
const Identity kWriteAccessOwner{kWriteAccessOwnerUid, kWriteAccessOwnerUid, {}};
// The shared group stands second in the list, so a check that looked at the first supplementary
// group alone would miss it.
const Identity kWriteAccessBySupplementary{54332, 54332, {54339, kWriteAccessSharedGid}};
const Identity kWriteAccessByPrimary{54333, kWriteAccessSharedGid, {}};
// Its supplementary group matches no entry, so this account lands in the others' class although
// its list is not empty.
const Identity kWriteAccessOther{54334, 54334, {54341}};
const Identity kWriteAccessRoot{0, 0, {}};

// The mode carries the file type together with the permission bits. The readOnlyMount and
// immutable flags keep the defaults of Entry, and a case that needs one sets it afterwards.
Entry writeAccessEntry(mode_t mode, uid_t uid, gid_t gid) {
    Entry entry;
    entry.mode = mode;
    entry.uid = uid;
    entry.gid = gid;
    return entry;
}

// The first class that fits decides alone, in the order owner, group, others. With 0466 the
// owner's digit is 4, so the owner may not write although the 6 of the others would allow it.
TEST(PlatformWriteAccessDecideTest, TheBitsOfTheThreadsClassDecideAndRootsCapabilitiesTheRest) {
    // Mode 0666 would let the owner write, so a false can come from the mount flag only.
    Entry readOnly = writeAccessEntry(S_IFREG | 0666, kWriteAccessOwnerUid, kWriteAccessOwnerUid);
    readOnly.readOnlyMount = true;
    Entry readOnlyFolder = writeAccessEntry(S_IFDIR | 0777, 0, 0);
    readOnlyFolder.readOnlyMount = true;
    // Writing to a FIFO changes nothing on the file system, which is why a read-only mount does
    // not forbid it.
    Entry readOnlyFifo = writeAccessEntry(S_IFIFO | 0666, 0, 0);
    readOnlyFifo.readOnlyMount = true;
    // Root would pass on any permission bits, so the false expected here has to come from the
    // flag.
    Entry immutable = writeAccessEntry(S_IFREG | 0666, 0, 0);
    immutable.immutable = true;
    struct Case {
        const char* name;
        Entry entry;
        Identity who;
        // What the caller asks for, not what the entry is: two root cases pass a regular file with
        // true here.
        bool isFolder;
        bool expected;
    };
    // A folder needs both write and search: 0700 gives the owner 7, which holds 2 and 1, while
    // 0600 gives 6 and 0555 gives 5, each lacking one of them. Root may search a folder without
    // bits, but a regular file asked as a folder needs at least one x bit, so 0001 passes and 0666
    // does not.
    const Case cases[] = {
        {"the owner's write bit", writeAccessEntry(S_IFREG | 0200, kWriteAccessOwnerUid, 0),
         kWriteAccessOwner, false, true},
        {"the owner without it, though others have it",
         writeAccessEntry(S_IFREG | 0466, kWriteAccessOwnerUid, 0), kWriteAccessOwner, false, false},
        {"the group's bit through a supplementary group",
         writeAccessEntry(S_IFREG | 0620, 0, kWriteAccessSharedGid), kWriteAccessBySupplementary, false,
         true},
        {"the group's bit through the primary group",
         writeAccessEntry(S_IFREG | 0620, 0, kWriteAccessSharedGid), kWriteAccessByPrimary, false, true},
        {"a member without the group's bit, though others have it",
         writeAccessEntry(S_IFREG | 0642, 0, kWriteAccessSharedGid), kWriteAccessBySupplementary, false,
         false},
        {"the others' bit", writeAccessEntry(S_IFREG | 0602, 0, 0), kWriteAccessOther, false, true},
        {"no bit for others", writeAccessEntry(S_IFREG | 0664, 0, kWriteAccessSharedGid), kWriteAccessOther,
         false, false},
        {"a folder written and searched", writeAccessEntry(S_IFDIR | 0700, kWriteAccessOwnerUid, 0),
         kWriteAccessOwner, true, true},
        {"a folder written but not searched", writeAccessEntry(S_IFDIR | 0600, kWriteAccessOwnerUid, 0),
         kWriteAccessOwner, true, false},
        {"a folder searched but not written", writeAccessEntry(S_IFDIR | 0555, kWriteAccessOwnerUid, 0),
         kWriteAccessOwner, true, false},
        {"root, a file without bits", writeAccessEntry(S_IFREG | 0000, kWriteAccessOwnerUid, 0),
         kWriteAccessRoot, false, true},
        {"root, a folder without bits", writeAccessEntry(S_IFDIR | 0000, kWriteAccessOwnerUid, 0),
         kWriteAccessRoot, true, true},
        {"root, a file asked as a folder without an x bit", writeAccessEntry(S_IFREG | 0666, 0, 0),
         kWriteAccessRoot, true, false},
        {"root, a file asked as a folder with some x bit",
         writeAccessEntry(S_IFREG | 0001, kWriteAccessOwnerUid, 0), kWriteAccessRoot, true, true},
        {"a read-only mount, the owner", readOnly, kWriteAccessOwner, false, false},
        {"a read-only mount, root", readOnlyFolder, kWriteAccessRoot, true, false},
        {"a read-only mount leaves a FIFO writable", readOnlyFifo, kWriteAccessOther, false, true},
        {"an immutable file, root", immutable, kWriteAccessRoot, false, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(PlatformWriteAccess::decide(c.entry, c.who, c.isFolder), c.expected) << c.name;
    }
}

// The entries of a folder, each with what each account may do there, looked at through the
// kernel's faccessat2 and through the decision without it, in each account's identity.
class PlatformWriteAccessTest : public testing::Test {
protected:
    // The type chooses how SetUp creates the entry, and the bits are applied after creation. The
    // places in expected follow the order of identities().
    struct Row {
        const char* name;
        mode_t type;
        uid_t uid;
        gid_t gid;
        mode_t bits;
        // owner, member by a supplementary group, member by the primary group, other, root
        bool expected[5];
    };
    // Index i here is also the index into Row::expected, so reordering or inserting an account
    // means changing the rows too.
    static const std::vector<Identity>& identities() {
        static const std::vector<Identity> all = {kWriteAccessOwner, kWriteAccessBySupplementary,
                                                  kWriteAccessByPrimary, kWriteAccessOther, kWriteAccessRoot};
        return all;
    }
    // In "mine-others-write" the bits 0466 give the owner 4, so false, and give the group and the
    // others 6, so true for both members and the other account. The names "roots" and
    // "group-reads-others-write" are used again by the test with the filter, and "roots" is also
    // what the link points to.
    static const std::vector<Row>& rows() {
        static const std::vector<Row> all = {
            {"mine",
             S_IFREG,
             kWriteAccessOwnerUid,
             kWriteAccessOwnerUid,
             0600,
             {true, false, false, false, true}},
            {"mine-others-write",
             S_IFREG,
             kWriteAccessOwnerUid,
             kWriteAccessSharedGid,
             0466,
             {false, true, true, true, true}},
            {"group-writes", S_IFREG, 0, kWriteAccessSharedGid, 0620, {false, true, true, false, true}},
            {"group-reads-others-write",
             S_IFREG,
             0,
             kWriteAccessSharedGid,
             0642,
             {true, false, false, true, true}},
            {"roots", S_IFREG, 0, 0, 0644, {false, false, false, false, true}},
            {"nothing", S_IFREG, 0, 0, 0000, {false, false, false, false, true}},
            {"folder-mine",
             S_IFDIR,
             kWriteAccessOwnerUid,
             kWriteAccessOwnerUid,
             0700,
             {true, false, false, false, true}},
            {"folder-mine-no-x",
             S_IFDIR,
             kWriteAccessOwnerUid,
             kWriteAccessOwnerUid,
             0600,
             {false, false, false, false, true}},
            {"folder-group", S_IFDIR, 0, kWriteAccessSharedGid, 0730, {false, true, true, false, true}},
            {"folder-closed", S_IFDIR, 0, 0, 0000, {false, false, false, false, true}},
            // A link at the name counts as itself (its bits are 0777), never as what it names.
            {"link", S_IFLNK, 0, 0, 0777, {true, true, true, true, true}},
        };
        return all;
    }

    // Each entry is created, given its owner and then its exact bits. The modes passed at creation
    // are cut by the umask, so only the chmod makes the table's bits certain.
    void SetUp() override {
        ASSERT_EQ(::geteuid(), 0u) << "the accounts' identities are taken as root";
        ASSERT_TRUE(m_folder.ready());
        m_files = m_folder.path() + "/files";
        ASSERT_EQ(::mkdir(m_files.c_str(), 0755), 0);
        for (const Row& row : rows()) {
            const std::string path = m_files + "/" + row.name;
            if (row.type == S_IFDIR) {
                ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
            } else if (row.type == S_IFLNK) {
                // The target is writable for root alone, so a check that followed the link would
                // answer false for four accounts where the row expects true.
                ASSERT_EQ(::symlink("roots", path.c_str()), 0);
            } else {
                const int fd = ::open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600);
                ASSERT_GE(fd, 0);
                ::close(fd);
            }
            // Acts on the link itself, where chown would change the owner of the file it points
            // to.
            ASSERT_EQ(::lchown(path.c_str(), row.uid, row.gid), 0);
            // chmod follows links, so on this row it would set "roots" to 0777 and spoil that
            // file's own row.
            if (row.type != S_IFLNK) {
                ASSERT_EQ(::chmod(path.c_str(), row.bits), 0);
            }
        }
    }

    // Each row for each account, both ways; allFalse: what a read-only mount answers.
    void expectRows(const std::string& folder, bool allFalse) {
        // Opened before any identity is taken, so the path down to the folder is walked as root;
        // the rows' names are then looked up relative to this descriptor.
        const int fd = ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        for (size_t i = 0; i < identities().size(); ++i) {
            const Identity& who = identities()[i];
            PlatformFsIdentity::Account account;
            account.uid = who.uid;
            account.gid = who.gid;
            account.groups = who.groups;
            // Stays in force for one pass of the loop. If it were not taken, the questions below
            // would be answered for root.
            const PlatformFsIdentity identity(account);
            ASSERT_TRUE(identity.taken());
            for (const Row& row : rows()) {
                const bool isFolder = row.type == S_IFDIR;
                const bool expected = allFalse ? false : row.expected[i];
                const bool kernel = PlatformWriteAccess::mayWrite(fd, row.name, isFolder);
                bool own = false;
                {
                    // Forces the decision without faccessat2 while it lives. The inner block ends
                    // it before the next row, whose first question has to reach the kernel again.
                    const PlatformWriteAccess::OwnDecisionOnly without;
                    own = PlatformWriteAccess::mayWrite(fd, row.name, isFolder);
                }
                EXPECT_EQ(kernel, expected) << "faccessat2, " << row.name << " for user " << who.uid;
                EXPECT_EQ(own, expected) << "without it, " << row.name << " for user " << who.uid;
            }
        }
        ::close(fd);
    }

    QBTestReachableDir m_folder;
    std::string m_files;
};

TEST_F(PlatformWriteAccessTest, EachAccountGetsTheKernelsAnswerWithOrWithoutFaccessat2) {
    expectRows(m_files, false);
}

TEST_F(PlatformWriteAccessTest, NothingOnAReadOnlyMountIsWritable) {
    const std::string shown = m_folder.path() + "/read-only";
    // A sibling of the files folder, used as the mount point, so the rows themselves stay as SetUp
    // left them.
    ASSERT_EQ(::mkdir(shown.c_str(), 0755), 0);
    const QBTestReadOnlyMount mount(m_files, shown);
    // Mounting can be forbidden even to root, for example in a container, so that skips the test
    // instead of failing it.
    if (!mount.mounted()) {
        GTEST_SKIP() << mount.error();
    }
    expectRows(shown, true);
}

// The child reports through its exit code: 1 for root's file, 2 for the file others may write, 4
// for the C library and 8 for the identity. The sum is at most 15, so 100 is free to mean that no
// filter could be set.
TEST_F(PlatformWriteAccessTest, AKernelThatDoesNotAnswerFaccessat2IsNotTakenForAYes) {
    // The process is made to look like one on a kernel without faccessat2 (ENOSYS), or under a
    // filter that refuses calls it does not know (EPERM): a filter on the one call, in a child
    // process. There, another account may write only what its bits let it, and the C library's
    // own decision (with the effective user, root) would have let it write root's file.
    for (const int refusal : {ENOSYS, EPERM}) {
        // A seccomp filter cannot be removed once set, so it goes into a child that ends after its
        // answers.
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // Loads the call number and compares it. A match goes on to the next statement, which
            // returns the chosen errno; anything else skips that one and is allowed.
            sock_filter filter[] = {
                BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
                BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_faccessat2, 0, 1),
                BPF_STMT(BPF_RET | BPF_K,
                         SECCOMP_RET_ERRNO | (static_cast<unsigned>(refusal) & SECCOMP_RET_DATA)),
                BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
            };
            sock_fprog program{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
            // Linux takes a filter from a process without CAP_SYS_ADMIN only after no_new_privs is
            // set, so the order matters.
            if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
                ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &program) != 0) {
                ::_exit(100);
            }
            const int fd = ::open(m_files.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
            PlatformFsIdentity::Account account;
            account.uid = kWriteAccessOther.uid;
            account.gid = kWriteAccessOther.gid;
            account.groups = kWriteAccessOther.groups;
            const PlatformFsIdentity identity(account);
            const bool roots = PlatformWriteAccess::mayWrite(fd, "roots", false);
            // Others have digit 2 in 0642, so the answer has to be yes. This catches a fallback
            // that simply refuses everything.
            const bool othersMay = PlatformWriteAccess::mayWrite(fd, "group-reads-others-write", false);
            const bool library = ::faccessat(fd, "roots", W_OK, AT_EACCESS | AT_SYMLINK_NOFOLLOW) == 0;
            ::_exit((roots ? 1 : 0) | (othersMay ? 2 : 0) | (library ? 4 : 0) | (identity.taken() ? 8 : 0));
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status));
        const int answers = WEXITSTATUS(status);
        // Has to come before the bit checks, since 100 is 64 + 32 + 4 and would read as an answer
        // with only the library's bit among the four.
        ASSERT_NE(answers, 100) << "no filter could be set";
        SCOPED_TRACE(refusal == ENOSYS ? "ENOSYS" : "EPERM");
        EXPECT_TRUE(answers & 8) << "the identity was taken";
        EXPECT_FALSE(answers & 1) << "root's file counts as writable for another account";
        EXPECT_TRUE(answers & 2) << "a file the others may write counts as not writable";
        // glibc falls back to its own decision on ENOSYS only; on EPERM it returns the error, so
        // there is nothing to compare.
        if (refusal == ENOSYS) {
            EXPECT_TRUE(answers & 4)
                << "the C library's own decision is no longer the effective user's; this "
                   "test no longer shows what it guards against";
        }
    }
}

}  // namespace
