// Whose a placed download is: in the cache every account's; at a path a caller named (placed, or
// proved and not placed yet) its owner's, or nobody's when its owner is gone. Another account's
// call is kept from it (root's is not); only its owner and root learn where it lies; its bytes are
// served to its owner's players and root's (every account's where root owns it), and only from a
// file that no account but the player's and root's may write: by its mode, its access list or the
// accounts of its group.
#include "CLIPlacedDownload.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "../download/CLIDownloadTestSupport.h"
#include "CLIActAsOwner.h"
#include "CLICaller.h"
#include "QBFileAttributes.h"
#include "QBTestTempDir.h"

namespace {

class CLIPlacedDownloadTest : public testing::Test {
protected:
    void SetUp() override {
        // (Each entry read before the next look-up, which reuses its buffer.)
        const struct passwd* nobody = ::getpwnam("nobody");
        if (nobody == nullptr) {
            GTEST_SKIP() << "needs the accounts nobody and daemon";
        }
        m_nobody = nobody->pw_uid;
        m_nobodyGroup = nobody->pw_gid;
        const struct passwd* daemon = ::getpwnam("daemon");
        if (daemon == nullptr) {
            GTEST_SKIP() << "needs the accounts nobody and daemon";
        }
        m_daemon = daemon->pw_uid;
    }

    static constexpr const char* kCache = "/var/cache/svc";
    CLIDownloadTestClient client;
    uid_t m_nobody = 0;
    gid_t m_nobodyGroup = 0;
    uid_t m_daemon = 0;
};

TEST_F(CLIPlacedDownloadTest, AnotherAccountsCallReachesWhatEveryAccountDoes) {
    enum class Place { CACHE, PLACED, PROVED, PENDING };
    enum class Owner { NOBODY, ROOT, GONE };
    enum class Caller { NOBODY, DAEMON, ROOT, UNKNOWN };
    const struct {
        const char* name;
        Place place;
        Owner owner;
        Caller caller;
        bool keptFrom;
        bool pathShown;
        bool mayServe;                 // before the file's rights are known
        bool anotherAccounts = false;  // for the path calls, root's too
        bool nobodys = false;
    } cases[] = {
        {"a cache download, another account", Place::CACHE, Owner::NOBODY, Caller::DAEMON, false, true, true},
        {"a cache download, an unknown caller", Place::CACHE, Owner::NOBODY, Caller::UNKNOWN, false, true,
         true},
        {"placed, its owner", Place::PLACED, Owner::NOBODY, Caller::NOBODY, false, true, true},
        {"placed, another account", Place::PLACED, Owner::NOBODY, Caller::DAEMON, true, false, false, true},
        {"placed, an unknown caller", Place::PLACED, Owner::NOBODY, Caller::UNKNOWN, true, false, false,
         true},
        {"placed, root", Place::PLACED, Owner::NOBODY, Caller::ROOT, false, true, true, true},
        {"root's, another account", Place::PLACED, Owner::ROOT, Caller::DAEMON, true, false, true, true},
        {"proved, another account", Place::PROVED, Owner::NOBODY, Caller::DAEMON, true, false, false, true},
        {"proved, its owner", Place::PROVED, Owner::NOBODY, Caller::NOBODY, false, true, true},
        {"a check pending, another account", Place::PENDING, Owner::NOBODY, Caller::DAEMON, false, true,
         true},
        {"placed for an owner gone, another account", Place::PLACED, Owner::GONE, Caller::DAEMON, false,
         false, false, false, true},
        {"proved for an owner gone, another account", Place::PROVED, Owner::GONE, Caller::DAEMON, false,
         false, false, false, true},
        {"proved for an owner gone, root", Place::PROVED, Owner::GONE, Caller::ROOT, false, true, true, false,
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto record = client.makeRecord(R"({"cid": 0})");
        switch (c.place) {
            case Place::CACHE:
                record->setString(QBFileAttributes::PATH, std::string(kCache) + "/0/film.bin");
                break;
            case Place::PLACED:
                record->setString(QBFileAttributes::PATH, "/home/u/film.bin.part");
                break;
            case Place::PROVED:
                record->setBool(QBFileAttributes::VALID_PATH, true);
                record->setString(QBFileAttributes::CHECK_PATH, "/home/u/film.bin");
                break;
            case Place::PENDING:
                break;
        }
        switch (c.owner) {
            case Owner::NOBODY:
                CLIActAsOwner::setOwner(*record, CLICaller::ofUser(m_nobody));
                break;
            case Owner::ROOT:
                CLIActAsOwner::setOwner(*record, CLICaller::ofUser(0));
                break;
            case Owner::GONE:
                record->setString(QBFileAttributes::OWNER, "nobody");
                record->setInt64(QBFileAttributes::OWNER_UID, -1);
                break;
        }
        const CLICaller caller = c.caller == Caller::NOBODY   ? CLICaller::ofUser(m_nobody)
                                 : c.caller == Caller::DAEMON ? CLICaller::ofUser(m_daemon)
                                 : c.caller == Caller::ROOT   ? CLICaller::ofUser(0)
                                                              : CLICaller();
        EXPECT_EQ(CLIPlacedDownload::keptFrom(*record, kCache, caller), c.keptFrom);
        EXPECT_EQ(CLIPlacedDownload::pathShownTo(*record, kCache, caller), c.pathShown);
        EXPECT_EQ(CLIPlacedDownload::mayServeAccount(*record, kCache, caller), c.mayServe);
        EXPECT_EQ(CLIPlacedDownload::isAnotherAccounts(*record, kCache, caller), c.anotherAccounts);
        EXPECT_EQ(CLIPlacedDownload::withoutOwner(*record, kCache), c.nobodys);
    }
}

// Who may write a file, for a player of nobody's and for root's: its owner, its mode's bits, its
// access list's named entries (what the mask leaves of them), and the accounts of its group where
// that may write (through the mode, or through the list, under its mask). An entry that names the
// player's own account or root's gives no other account write, nor does a mask alone.
TEST_F(CLIPlacedDownloadTest, OnlyThePlayersAndRootMayWriteAServedFile) {
    using Tag = PlatformFileAcl::Tag;
    using Count = PlatformGroupMembers::Accounts::Count;
    enum class Who { NOBODY, DAEMON, ROOT };
    // The access list beyond the mode bits: a named entry (a user or group of id 1, or the file's
    // owner, or the player), the file's group entry and the mask. The mode's group bits are the
    // mask's where there is one, as the kernel shows them.
    enum class Acl {
        NONE,                    // the mode's three entries
        USER_WRITES,             // u:1:rw- m::rw-
        GROUP_WRITES,            // g:1:rw- m::rw-
        USER_WRITE_MASKED,       // u:1:rw- m::r--
        GROUP_WRITE_MASKED,      // g:1:rw- m::r--
        MASK_WRITES,             // u:1:r-- m::rw- (the file's group r--)
        USER_READS,              // u:1:r-- m::r--
        OWNER_WRITES,            // u:<the file's owner>:rw- m::rw-
        PLAYER_WRITES,           // u:<the player>:rw- m::rw-
        GROUP_OBJ_WRITES,        // u:1:r-- g::rw- m::rw-
        GROUP_OBJ_WRITE_MASKED,  // u:1:r-- g::rw- m::r--
        NOT_READ,
    };
    // The accounts of the file's group other than root's.
    enum class Group { NOBODYS, NONE, DAEMONS, SHARED, NOT_KNOWN };
    const struct {
        const char* name;
        Who player;
        Who fileOwner;
        mode_t mode;
        Acl acl;
        Group group;
        bool onlyPlayerOrRoot;
    } cases[] = {
        {"its own file", Who::NOBODY, Who::NOBODY, 0644, Acl::NONE, Group::SHARED, true},
        {"root's file", Who::NOBODY, Who::ROOT, 0644, Acl::NONE, Group::SHARED, true},
        {"another account's file", Who::NOBODY, Who::DAEMON, 0644, Acl::NONE, Group::NONE, false},
        {"every account may write", Who::NOBODY, Who::NOBODY, 0646, Acl::NONE, Group::NONE, false},
        {"its group, its alone", Who::NOBODY, Who::NOBODY, 0664, Acl::NONE, Group::NOBODYS, true},
        {"its group, root's alone", Who::NOBODY, Who::NOBODY, 0664, Acl::NONE, Group::NONE, true},
        {"its group, daemon's alone", Who::NOBODY, Who::NOBODY, 0664, Acl::NONE, Group::DAEMONS, false},
        {"its group, shared", Who::NOBODY, Who::NOBODY, 0664, Acl::NONE, Group::SHARED, false},
        {"its group, not known", Who::NOBODY, Who::NOBODY, 0664, Acl::NONE, Group::NOT_KNOWN, false},
        {"a named user may write (the mode reads 0664)", Who::NOBODY, Who::NOBODY, 0664, Acl::USER_WRITES,
         Group::NOBODYS, false},
        {"a named group may write", Who::NOBODY, Who::NOBODY, 0664, Acl::GROUP_WRITES, Group::NOBODYS, false},
        {"a named user's write the mask takes", Who::NOBODY, Who::NOBODY, 0644, Acl::USER_WRITE_MASKED,
         Group::SHARED, true},
        {"a named group's write the mask takes", Who::NOBODY, Who::NOBODY, 0644, Acl::GROUP_WRITE_MASKED,
         Group::SHARED, true},
        {"a mask that grants write alone (its group may only read)", Who::NOBODY, Who::NOBODY, 0664,
         Acl::MASK_WRITES, Group::SHARED, true},
        {"a named user may read", Who::NOBODY, Who::NOBODY, 0644, Acl::USER_READS, Group::SHARED, true},
        {"an entry that names its owner, the player", Who::NOBODY, Who::NOBODY, 0664, Acl::OWNER_WRITES,
         Group::SHARED, true},
        {"root's file, an entry that names its player", Who::NOBODY, Who::ROOT, 0664, Acl::PLAYER_WRITES,
         Group::SHARED, true},
        {"its group may write through the list, its alone", Who::NOBODY, Who::NOBODY, 0664,
         Acl::GROUP_OBJ_WRITES, Group::NOBODYS, true},
        {"its group may write through the list, shared", Who::NOBODY, Who::NOBODY, 0664,
         Acl::GROUP_OBJ_WRITES, Group::SHARED, false},
        {"its group's write the mask takes, shared", Who::NOBODY, Who::NOBODY, 0644,
         Acl::GROUP_OBJ_WRITE_MASKED, Group::SHARED, true},
        {"an access list not read", Who::NOBODY, Who::NOBODY, 0644, Acl::NOT_READ, Group::NONE, false},
        {"root's player, root's file", Who::ROOT, Who::ROOT, 0644, Acl::NONE, Group::SHARED, true},
        {"root's player, nobody's file", Who::ROOT, Who::NOBODY, 0644, Acl::NONE, Group::NONE, false},
        {"root's player, every account may write", Who::ROOT, Who::ROOT, 0646, Acl::NONE, Group::NONE, false},
        {"root's player, a group of root's alone", Who::ROOT, Who::ROOT, 0664, Acl::NONE, Group::NONE, true},
        {"root's player, a group of nobody's", Who::ROOT, Who::ROOT, 0664, Acl::NONE, Group::NOBODYS, false},
        {"root's player, a named user may write", Who::ROOT, Who::ROOT, 0664, Acl::USER_WRITES, Group::NONE,
         false},
        {"root's player, an entry that names root", Who::ROOT, Who::ROOT, 0664, Acl::OWNER_WRITES,
         Group::SHARED, true},
    };
    const auto uidOf = [this](Who who) {
        return who == Who::NOBODY ? m_nobody : who == Who::DAEMON ? m_daemon : 0;
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CLIPlacedDownload::FileRights file;
        file.status.st_uid = uidOf(c.fileOwner);
        file.status.st_gid = m_nobodyGroup;
        file.status.st_mode = S_IFREG | c.mode;
        // The access list as the kernel gives it: the owner, named users, the file's group, named
        // groups, the mask, others.
        const auto entry = [](Tag tag, uint32_t id, bool write) {
            return PlatformFileAcl::Entry{tag, id, true, write, false};
        };
        bool userWrites = false;
        uint32_t user = 1;
        bool groupObjWrites = false;
        bool maskWrites = false;
        switch (c.acl) {
            case Acl::NONE:
            case Acl::NOT_READ:
                groupObjWrites = (c.mode & S_IWGRP) != 0;
                break;
            case Acl::USER_WRITES:
            case Acl::OWNER_WRITES:
            case Acl::PLAYER_WRITES:
                user = c.acl == Acl::OWNER_WRITES    ? uidOf(c.fileOwner)
                       : c.acl == Acl::PLAYER_WRITES ? uidOf(c.player)
                                                     : 1;
                userWrites = maskWrites = true;
                break;
            case Acl::USER_WRITE_MASKED:
                userWrites = true;
                break;
            case Acl::GROUP_WRITES:
            case Acl::MASK_WRITES:
                maskWrites = true;
                break;
            case Acl::GROUP_WRITE_MASKED:
            case Acl::USER_READS:
                break;
            case Acl::GROUP_OBJ_WRITES:
                groupObjWrites = maskWrites = true;
                break;
            case Acl::GROUP_OBJ_WRITE_MASKED:
                groupObjWrites = true;
                break;
        }
        const bool listed = c.acl != Acl::NONE && c.acl != Acl::NOT_READ;
        const bool namedGroup = c.acl == Acl::GROUP_WRITES || c.acl == Acl::GROUP_WRITE_MASKED;
        ASSERT_EQ((c.mode & S_IWGRP) != 0, listed ? maskWrites : groupObjWrites)
            << "no mode the kernel shows";
        file.acl = {entry(Tag::USER_OBJ, 0, (c.mode & S_IWUSR) != 0)};
        if (listed && !namedGroup) {
            file.acl.push_back(entry(Tag::USER, user, userWrites));
        }
        file.acl.push_back(entry(Tag::GROUP_OBJ, 0, groupObjWrites));
        if (namedGroup) {
            file.acl.push_back(entry(Tag::GROUP, 1, true));
        }
        if (listed) {
            file.acl.push_back(entry(Tag::MASK, 0, maskWrites));
        }
        file.acl.push_back(entry(Tag::OTHER, 0, (c.mode & S_IWOTH) != 0));
        if (c.acl == Acl::NOT_READ) {
            file.acl.clear();
            file.aclError = EIO;
        }
        file.groupAccounts.count = c.group == Group::NOBODYS || c.group == Group::DAEMONS ? Count::ONE
                                   : c.group == Group::SHARED                             ? Count::MORE
                                                                                          : Count::NONE;
        file.groupAccounts.uid = c.group == Group::DAEMONS ? m_daemon : m_nobody;
        file.groupError = c.group == Group::NOT_KNOWN ? EIO : 0;
        EXPECT_EQ(CLIPlacedDownload::onlyPlayerOrRootWrites(file, CLICaller::ofUser(uidOf(c.player))),
                  c.onlyPlayerOrRoot);
    }
}

// Whose players are served a real file (root's, 0644, no access list) and nobody's own file of the
// download: the owner's, root's where no other account may write it, every account's where root
// owns the download; never another account's. In the cache, every account's.
TEST_F(CLIPlacedDownloadTest, WhosePlayersAreServedAPlacedFile) {
    QBTestTempDir dir;
    const std::string rootsPath = dir.path() + "/roots.bin";
    const std::string nobodysPath = dir.path() + "/nobodys.bin";
    for (const std::string& path : {rootsPath, nobodysPath}) {
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
        ASSERT_GE(fd, 0);
        ::close(fd);
    }
    if (::chown(nobodysPath.c_str(), m_nobody, m_nobodyGroup) != 0 || ::chmod(rootsPath.c_str(), 0644) != 0 ||
        ::chmod(nobodysPath.c_str(), 0644) != 0) {
        GTEST_SKIP() << "needs root";
    }
    enum class Place { CACHE, PLACED };
    enum class Owner { NOBODY, ROOT };
    const struct {
        const char* name;
        Place place;
        Owner owner;
        bool nobodysFile;
        bool toNobody, toDaemon, toRoot;
    } cases[] = {
        {"nobody's download in root's file", Place::PLACED, Owner::NOBODY, false, true, false, true},
        {"nobody's download in its own file", Place::PLACED, Owner::NOBODY, true, true, false, false},
        {"root's download in root's file", Place::PLACED, Owner::ROOT, false, true, true, true},
        {"root's download in nobody's file", Place::PLACED, Owner::ROOT, true, true, false, false},
        {"a cache download", Place::CACHE, Owner::NOBODY, true, true, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = c.nobodysFile ? nobodysPath : rootsPath;
        auto record = client.makeRecord(R"({"cid": 0})");
        record->setString(QBFileAttributes::PATH, path);
        CLIActAsOwner::setOwner(*record, CLICaller::ofUser(c.owner == Owner::NOBODY ? m_nobody : 0));
        const std::string cache = c.place == Place::CACHE ? dir.path() : kCache;
        const int fd = ::open(path.c_str(), O_RDONLY);
        ASSERT_GE(fd, 0);
        struct stat status {};
        ASSERT_EQ(::fstat(fd, &status), 0);
        EXPECT_EQ(CLIPlacedDownload::mayServe(*record, cache, CLICaller::ofUser(m_nobody), fd, status),
                  c.toNobody);
        EXPECT_EQ(CLIPlacedDownload::mayServe(*record, cache, CLICaller::ofUser(m_daemon), fd, status),
                  c.toDaemon);
        EXPECT_EQ(CLIPlacedDownload::mayServe(*record, cache, CLICaller::ofUser(0), fd, status), c.toRoot);
        ::close(fd);
    }
}

}  // namespace
