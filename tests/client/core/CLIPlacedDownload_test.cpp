// Whose a placed download is: in the cache every account's; at a path a caller named (placed, or
// proved and not placed yet) its owner's. Another account's call is kept from it (root's is not);
// only its owner and root learn where it lies; its bytes are served to its owner's players and
// root's (every account's where root owns it), and to a player other than root's only from a file
// that no account but the player's and root's may write.
#include "CLIPlacedDownload.h"

#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "../download/CLIDownloadTestSupport.h"
#include "CLIActAsOwner.h"
#include "CLICaller.h"
#include "QBFileAttributes.h"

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
        bool mayServe;  // before the file's rights are known
    } cases[] = {
        {"a cache download, another account", Place::CACHE, Owner::NOBODY, Caller::DAEMON, false, true, true},
        {"a cache download, an unknown caller", Place::CACHE, Owner::NOBODY, Caller::UNKNOWN, false, true, true},
        {"placed, its owner", Place::PLACED, Owner::NOBODY, Caller::NOBODY, false, true, true},
        {"placed, another account", Place::PLACED, Owner::NOBODY, Caller::DAEMON, true, false, false},
        {"placed, an unknown caller", Place::PLACED, Owner::NOBODY, Caller::UNKNOWN, true, false, false},
        {"placed, root", Place::PLACED, Owner::NOBODY, Caller::ROOT, false, true, true},
        {"root's, another account", Place::PLACED, Owner::ROOT, Caller::DAEMON, true, false, true},
        {"proved, another account", Place::PROVED, Owner::NOBODY, Caller::DAEMON, true, false, false},
        {"a check pending, another account", Place::PENDING, Owner::NOBODY, Caller::DAEMON, false, true, true},
        {"placed for an owner gone, another account", Place::PLACED, Owner::GONE, Caller::DAEMON, false, false,
         false},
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
    }
}

// The file a player would be served: its owner and mode decide, for every player but root's.
TEST_F(CLIPlacedDownloadTest, APlacedFileIsServedOnlyWhereNoOtherAccountMayWriteIt) {
    enum class Owner { NOBODY, ROOT };
    const struct {
        const char* name;
        Owner owner;      // the download's
        uid_t fileOwner;  // 1: nobody, 2: daemon, 0: root
        mode_t mode;
        bool groupIsPlayers;
        bool served;  // to nobody's player
        bool servedToRoot;
    } cases[] = {
        {"its owner's own file", Owner::NOBODY, 1, 0644, false, true, true},
        {"its owner's file its own group may write", Owner::NOBODY, 1, 0664, true, true, true},
        {"its owner's file another group may write", Owner::NOBODY, 1, 0664, false, false, true},
        {"its owner's file every account may write", Owner::NOBODY, 1, 0666, false, false, true},
        {"root's 0666 file written in place", Owner::NOBODY, 0, 0666, false, false, true},
        {"another account's file", Owner::NOBODY, 2, 0644, false, false, true},
        {"root's download in root's file", Owner::ROOT, 0, 0644, false, true, true},
        {"root's download in a file others may write", Owner::ROOT, 0, 0666, false, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto record = client.makeRecord(R"({"cid": 0})");
        record->setString(QBFileAttributes::PATH, "/home/u/film.bin");
        CLIActAsOwner::setOwner(*record, CLICaller::ofUser(c.owner == Owner::NOBODY ? m_nobody : 0));
        struct stat file {};
        file.st_uid = c.fileOwner == 1 ? m_nobody : c.fileOwner == 2 ? m_daemon : 0;
        file.st_gid = c.groupIsPlayers ? m_nobodyGroup : m_nobodyGroup + 1;
        file.st_mode = S_IFREG | c.mode;
        EXPECT_EQ(CLIPlacedDownload::mayServe(*record, kCache, CLICaller::ofUser(m_nobody), file), c.served);
        EXPECT_EQ(CLIPlacedDownload::mayServe(*record, kCache, CLICaller::ofUser(0), file), c.servedToRoot);
        EXPECT_FALSE(CLIPlacedDownload::mayServe(*record, kCache, CLICaller::ofUser(m_daemon), file) &&
                     c.owner == Owner::NOBODY)
            << "another account's player";
    }
}

}  // namespace
