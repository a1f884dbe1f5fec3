// Whose rights an act on a path is made with: the download's owner for what the engine does on its
// own, the calling account inside a local API call, the service's own for its cache folder and for
// root; and no act at all where nobody known could make it.
#include "CLIActAsOwner.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <pwd.h>
#include <unistd.h>

#include "../download/CLIDownloadTestSupport.h"
#include "CLIAccountKey.h"
#include "CLIAccountLoad.h"
#include "CLICaller.h"
#include "PlatformFsIdentity.h"
#include "QBFileAttributes.h"

namespace {

class CLIActAsOwnerTest : public testing::Test {
protected:
    void SetUp() override {
        const struct passwd* nobody = ::getpwnam("nobody");
        if (nobody != nullptr) {
            m_nobody = nobody->pw_uid;
        }
        const struct passwd* daemon = ::getpwnam("daemon");
        if (daemon != nullptr) {
            m_daemon = daemon->pw_uid;
        }
        if (::geteuid() != 0 || nobody == nullptr || daemon == nullptr) {
            GTEST_SKIP() << "needs root and the accounts nobody and daemon";
        }
    }

    // A user id that no account has.
    static uid_t unusedUid() {
        uid_t uid = 4000000;
        while (::getpwuid(uid) != nullptr) {
            ++uid;
        }
        return uid;
    }

    CLIDownloadTestClient client;
    uid_t m_nobody = 0;
    uid_t m_daemon = 0;
};

TEST_F(CLIActAsOwnerTest, TheIdentityOfAnActFollowsTheOwnerTheCallerAndThePath) {
    enum class Caller { NONE, DAEMON, ROOT, UNKNOWN, NO_ACCOUNT };
    enum class Acts { REFUSED, SERVICE, NOBODY, DAEMON };
    // The user id kept beside the owner's name: none (an earlier version's record), the one the
    // name's account has, another account's (the name's account made again with another user id),
    // one no account has, or -1 (the account was gone when the record was first loaded).
    enum class Uid { NONE, ITS_OWN, DAEMONS, UNUSED, GONE };
    const struct {
        const char* name;
        const char* owner;
        Uid uid;
        bool inCache;
        Caller caller;
        Acts acts;
    } cases[] = {
        {"no owner, a caller's path", "", Uid::NONE, false, Caller::NONE, Acts::REFUSED},
        {"no owner, the cache", "", Uid::NONE, true, Caller::NONE, Acts::SERVICE},
        {"root, a caller's path", "root", Uid::ITS_OWN, false, Caller::NONE, Acts::SERVICE},
        {"nobody, a caller's path", "nobody", Uid::ITS_OWN, false, Caller::NONE, Acts::NOBODY},
        {"nobody, the cache", "nobody", Uid::ITS_OWN, true, Caller::NONE, Acts::SERVICE},
        {"an account that does not exist", "no-such-account-here", Uid::NONE, false, Caller::NONE,
         Acts::REFUSED},
        // The owner is the user id kept with its name: acts only while they still agree.
        {"nobody without a user id (an earlier version's)", "nobody", Uid::NONE, false, Caller::NONE,
         Acts::NOBODY},
        {"nobody, whose user id is daemon's now", "nobody", Uid::DAEMONS, false, Caller::NONE, Acts::REFUSED},
        {"nobody, whose user id has no account now", "nobody", Uid::UNUSED, false, Caller::NONE,
         Acts::REFUSED},
        {"nobody, gone when the record was loaded", "nobody", Uid::GONE, false, Caller::NONE, Acts::REFUSED},
        {"root, whose user id is daemon's now", "root", Uid::DAEMONS, false, Caller::NONE, Acts::REFUSED},
        {"nobody, whose user id is daemon's now, the cache", "nobody", Uid::DAEMONS, true, Caller::NONE,
         Acts::SERVICE},
        // Inside a call, the calling account's rights, whatever the download's owner.
        {"daemon calling, no owner", "", Uid::NONE, false, Caller::DAEMON, Acts::DAEMON},
        {"daemon calling, root the owner", "root", Uid::ITS_OWN, false, Caller::DAEMON, Acts::DAEMON},
        {"daemon calling, nobody the owner", "nobody", Uid::ITS_OWN, false, Caller::DAEMON, Acts::DAEMON},
        {"daemon calling, nobody the owner gone", "nobody", Uid::UNUSED, false, Caller::DAEMON, Acts::DAEMON},
        {"daemon calling, the cache", "nobody", Uid::ITS_OWN, true, Caller::DAEMON, Acts::SERVICE},
        {"root calling, nobody the owner", "nobody", Uid::ITS_OWN, false, Caller::ROOT, Acts::SERVICE},
        {"an unknown caller", "nobody", Uid::ITS_OWN, false, Caller::UNKNOWN, Acts::REFUSED},
        {"an unknown caller, no owner", "", Uid::NONE, false, Caller::UNKNOWN, Acts::REFUSED},
        {"a caller whose user has no account", "root", Uid::ITS_OWN, false, Caller::NO_ACCOUNT,
         Acts::REFUSED},
        {"an unknown caller, the cache", "", Uid::NONE, true, Caller::UNKNOWN, Acts::SERVICE},
    };
    const std::string cache = client.cachePath();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = c.inCache ? cache + "/7/movie.bin" : client.dir.path() + "/user/movie.bin";
        auto record = client.makeRecord(R"({"cid": 7})");
        if (*c.owner != '\0') {
            record->setString(QBFileAttributes::OWNER, c.owner);
        }
        std::optional<int64_t> uid;
        switch (c.uid) {
            case Uid::NONE:
                break;
            case Uid::ITS_OWN:
                uid = ::getpwnam(c.owner)->pw_uid;
                break;
            case Uid::DAEMONS:
                uid = m_daemon;
                break;
            case Uid::UNUSED:
                uid = unusedUid();
                break;
            case Uid::GONE:
                uid = -1;
                break;
        }
        if (uid) {
            record->setInt64(QBFileAttributes::OWNER_UID, *uid);
        }
        record->setString(QBFileAttributes::PATH, path);
        std::optional<CLICaller> caller;
        switch (c.caller) {
            case Caller::NONE:
                break;
            case Caller::DAEMON:
                caller = CLICaller::ofUser(m_daemon);
                break;
            case Caller::ROOT:
                caller = CLICaller::ofUser(0);
                break;
            case Caller::UNKNOWN:
                caller = CLICaller();
                break;
            case Caller::NO_ACCOUNT:
                caller = CLICaller::ofUser(unusedUid());
                break;
        }
        std::optional<CLICaller::Scope> acting;
        if (caller) {
            acting.emplace(*caller);
        }
        // The same choice from the record and from the owner's name and user id with the cache
        // folder (a record that is gone already).
        for (const bool fromRecord : {true, false}) {
            SCOPED_TRACE(fromRecord ? "from the record" : "from the owner's name");
            errno = 0;
            std::optional<CLIActAsOwner> as;
            if (fromRecord) {
                as.emplace(*record, path);
            } else {
                as.emplace(CLIActAsOwner::Who{c.owner, uid}, path, cache);
            }
            const uid_t inside = PlatformFsIdentity::currentUser();
            const int code = errno;
            const bool ok = as->ok();
            const bool asOwner = as->asOwner();
            as.reset();
            EXPECT_EQ(PlatformFsIdentity::currentUser(), 0u) << "the thread is itself again";
            switch (c.acts) {
                case Acts::REFUSED:
                    EXPECT_FALSE(ok);
                    EXPECT_EQ(code, EACCES);
                    EXPECT_EQ(inside, 0u) << "no identity taken";
                    break;
                case Acts::SERVICE:
                    EXPECT_TRUE(ok);
                    EXPECT_FALSE(asOwner);
                    EXPECT_EQ(inside, 0u);
                    break;
                case Acts::NOBODY:
                    EXPECT_TRUE(ok);
                    EXPECT_TRUE(asOwner);
                    EXPECT_EQ(inside, m_nobody);
                    break;
                case Acts::DAEMON:
                    EXPECT_TRUE(ok);
                    EXPECT_TRUE(asOwner);
                    EXPECT_EQ(inside, m_daemon);
                    break;
            }
        }
    }
    EXPECT_EQ(CLICaller::current(), nullptr) << "every scope ended";
}

}  // namespace

namespace {

// The owner's user id is made beside its name by every caller that becomes the owner, and a record
// of an earlier version (a name only) gets the user id its name has when this version first loads
// it, or -1 when there is no such account then. Whether the caller is the owner goes by the user id.
TEST(CLIActAsOwnerRecordTest, AnOwnerIsKeptAsItsUserIdBesideItsName) {
    if (::getpwnam("nobody") == nullptr || ::getpwnam("daemon") == nullptr) {
        GTEST_SKIP() << "needs the accounts nobody and daemon";
    }
    const uid_t nobody = ::getpwnam("nobody")->pw_uid;
    const uid_t daemon = ::getpwnam("daemon")->pw_uid;
    CLIDownloadTestClient client;
    auto record = client.makeRecord(R"({"cid": 7})");
    CLIActAsOwner::setOwner(*record, CLICaller::ofUser(nobody));
    EXPECT_EQ(record->getString(QBFileAttributes::OWNER), "nobody");
    EXPECT_EQ(record->calc64(QBFileAttributes::OWNER_UID), static_cast<int64_t>(nobody));
    EXPECT_TRUE(CLIActAsOwner::isOwner(*record, CLICaller::ofUser(nobody)));
    EXPECT_FALSE(CLIActAsOwner::isOwner(*record, CLICaller::ofUser(daemon)));
    EXPECT_FALSE(CLIActAsOwner::isOwner(*record, CLICaller()));
    EXPECT_EQ(CLIActAsOwner::ownerKnown(*record), CLIActAsOwner::Known::YES);
    // The user id now another account's: that account is no owner, and the owner is gone.
    record->setInt64(QBFileAttributes::OWNER_UID, daemon);
    EXPECT_FALSE(CLIActAsOwner::isOwner(*record, CLICaller::ofUser(nobody)));
    EXPECT_EQ(CLIActAsOwner::ownerKnown(*record), CLIActAsOwner::Known::GONE);

    // A caller without an account's name becomes no owner: nothing is kept.
    CLIActAsOwner::setDeleter(*record, CLICaller::ofUser(daemon));
    EXPECT_EQ(record->getString(QBFileAttributes::DELETE_AS), "daemon");
    CLIActAsOwner::setDeleter(*record, CLICaller());
    EXPECT_FALSE(record->getData().contains(QBFileAttributes::DELETE_AS));
    EXPECT_FALSE(record->getData().contains(QBFileAttributes::DELETE_AS_UID));

    // Records of an earlier version.
    const struct {
        const char* name;
        const char* owner;
        int64_t uid;  // kept after the load
    } legacy[] = {
        {"an account that is there", "nobody", static_cast<int64_t>(nobody)},
        {"an account that is gone", "qb-no-such-account", -1},
    };
    for (const auto& c : legacy) {
        SCOPED_TRACE(c.name);
        auto old = client.makeRecord(std::string(R"({"cid": 7, "owner": ")") + c.owner +
                                     R"(", "deleteAs": ")" + c.owner + R"("})");
        CLIActAsOwner::completeLegacy(*old);
        EXPECT_EQ(old->calc64(QBFileAttributes::OWNER_UID), c.uid);
        EXPECT_EQ(old->calc64(QBFileAttributes::DELETE_AS_UID), c.uid);
        EXPECT_EQ(CLIActAsOwner::ownerKnown(*old),
                  c.uid >= 0 ? CLIActAsOwner::Known::YES : CLIActAsOwner::Known::GONE);
        // Once only: a user id kept stays.
        old->setInt64(QBFileAttributes::OWNER_UID, 12345);
        CLIActAsOwner::completeLegacy(*old);
        EXPECT_EQ(old->calc64(QBFileAttributes::OWNER_UID), 12345);
    }
}

// Inside the cache is only what lies below the cache folder itself, however either path is
// written: dot segments, doubled and trailing slashes count as the kernel would take them.
TEST(CLIActAsOwnerPathTest, OnlyWhatLiesBelowTheCacheFolderIsTheService) {
    const struct {
        const char* cache;
        const char* path;
        bool callers;
    } cases[] = {
        {"/var/cache/qb", "/var/cache/qb/1/a.bin", false},
        {"/var/cache/qb/", "/var/cache/qb/1/a.bin", false},
        {"/var/cache/qb", "/var/cache/qb", true},
        {"/var/cache/qb", "/var/cache/qb/", true},
        {"/var/cache/qb", "/var/cache/qbx/a.bin", true},
        {"/var/cache/qb", "/var/cache/QB/a.bin", true},
        {"/var/cache/qb", "/var/cache/qb/../qbx/a.bin", true},
        {"/var/cache/qb", "/var/cache/qb/./1/a.bin", false},
        {"/var/cache/qb", "/var/cache//qb/1/a.bin", false},
        {"/var/cache/qb", "/var/cache/other/../qb/1/a.bin", false},
        {"/var/cache/./qb", "/var/cache/qb/1/a.bin", false},
        {"/var//cache/qb/", "/var/cache/qb/1/a.bin", false},
        {"/var/cache/qb/..", "/var/cache/qb/1/a.bin", false},
        {"/var/cache/qb", "/home/u/a.bin", true},
        {"", "/var/cache/qb/1/a.bin", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(CLIActAsOwner::isCallerPath(c.cache, c.path), c.callers) << c.cache << " " << c.path;
    }
}

// A caller whose user id has no account entry (a user namespace's subordinate ids) owns what it
// asks for by that user id alone: its own for isOwner, counted with every such caller under one key
// (its downloads are bounded as one account's), and acting on no path of a caller's.
TEST(CLIActAsOwnerRecordTest, ACallerWithoutAnEntryOwnsByItsUserIdAndCountsWithAllSuchCallers) {
    if (::getpwnam("nobody") == nullptr) {
        GTEST_SKIP() << "needs the account nobody";
    }
    const uid_t nobody = ::getpwnam("nobody")->pw_uid;
    uid_t bare = 4000000;
    while (::getpwuid(bare) != nullptr || ::getpwuid(bare + 1) != nullptr) {
        bare += 2;
    }
    CLIDownloadTestClient client;
    const auto asked = [&](const std::string& name, const CLICaller& caller) {
        const std::string url = "http://127.0.0.1/" + name;
        EXPECT_TRUE(client.files.addFile(url, 0, 0, false, false, std::string(), 0));
        auto record = client.files.getFileAttributes(QBFileAttributes::makeFileKey(0, url));
        CLIActAsOwner::setOwner(*record, caller);
        return record;
    };
    const auto first = asked("a.bin", CLICaller::ofUser(bare));
    const auto second = asked("b.bin", CLICaller::ofUser(bare + 1));
    const auto named = asked("c.bin", CLICaller::ofUser(nobody));
    const auto unknown = asked("d.bin", CLICaller());

    EXPECT_FALSE(first->getData().contains(QBFileAttributes::OWNER));
    EXPECT_EQ(first->calc64(QBFileAttributes::OWNER_UID), static_cast<int64_t>(bare));
    EXPECT_TRUE(CLIActAsOwner::hasOwner(*first));
    EXPECT_FALSE(CLIActAsOwner::hasOwner(*unknown));
    EXPECT_TRUE(CLIActAsOwner::isOwner(*first, CLICaller::ofUser(bare)));
    EXPECT_FALSE(CLIActAsOwner::isOwner(*first, CLICaller::ofUser(bare + 1)));

    EXPECT_EQ(CLICaller::ofUser(bare).boundedAs(), CLICaller::WITHOUT_ENTRY);
    EXPECT_EQ(CLICaller().boundedAs(), CLICaller::WITHOUT_ENTRY);
    EXPECT_EQ(CLICaller::ofUser(nobody).boundedAs(), nobody);
    EXPECT_EQ(CLIActAsOwner::Who::ownerOf(*first).boundedAs(), CLICaller::WITHOUT_ENTRY);
    EXPECT_EQ(CLIActAsOwner::Who::ownerOf(*named).boundedAs(), nobody);
    EXPECT_EQ(CLIActAsOwner::Who::ownerOf(*unknown).boundedAs(), std::nullopt);
    EXPECT_EQ(client.files.accountLoad().of(CLIAccountKey::withoutEntry()).downloads, 2u);
    EXPECT_EQ(client.files.accountLoad().of(CLIAccountKey::account(nobody)).downloads, 1u);
    // A call is bounded under the key its download then counts under (an unknown caller's under
    // no owner's, which counts for no account).
    const std::pair<std::shared_ptr<CLIFileAttributes>, CLICaller> made[] = {
        {first, CLICaller::ofUser(bare)},
        {second, CLICaller::ofUser(bare + 1)},
        {named, CLICaller::ofUser(nobody)},
        {unknown, CLICaller()}};
    for (const auto& [record, caller] : made) {
        EXPECT_EQ(CLIAccountKey::ofOwner(*record), CLIAccountKey::ofCaller(caller)) << caller.describe();
    }
    EXPECT_EQ(CLIAccountKey::ofOwner(*unknown), CLIAccountKey());

    // Its download acts on no path of a caller's; in the cache it is the service's act.
    EXPECT_FALSE(CLIActAsOwner(*first, client.dir.path() + "/a.bin").ok());
    EXPECT_TRUE(CLIActAsOwner(*first, client.cachePath() + "/a.bin").ok());
}

}  // namespace
