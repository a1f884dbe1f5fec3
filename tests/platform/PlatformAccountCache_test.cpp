#include "PlatformAccountCache.h"

#include <gtest/gtest.h>

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <string>

#include "PlatformGroupMembers.h"
#include "QBPlatformAccounts.h"

namespace {

// A cache over an account database of the test's own, whose answers it counts, and a clock the
// test moves.
class PlatformAccountCacheTest : public testing::Test {
protected:
    PlatformAccountCacheTest()
        : m_cache(PlatformAccountCache::Source{[this](uid_t uid, qbplatform::UserAccount& out) {
                                                   ++m_asked;
                                                   return _answer(m_byUser.count(uid) ? m_byUser[uid] : "", out);
                                               },
                                               [this](const std::string& name, qbplatform::UserAccount& out) {
                                                   ++m_asked;
                                                   return _answer(name, out);
                                               },
                                               [this](gid_t gid, PlatformGroupMembers::Accounts& out) {
                                                   ++m_groupsAsked[gid];
                                                   if (m_failure != 0) {
                                                       return m_failure;
                                                   }
                                                   out.count = PlatformGroupMembers::Accounts::Count::ONE;
                                                   out.uid = gid + 1000;
                                                   return 0;
                                               }},
                  [this] { return m_now; }) {
        add("alice", 1001, {1001, 27});
        add("bob", 1002, {1002});
    }

    void add(const std::string& name, uid_t uid, std::vector<gid_t> groups) {
        qbplatform::UserAccount& account = m_accounts[name];
        account.name = name;
        account.uid = uid;
        account.gid = groups.front();
        account.groups = std::move(groups);
        m_byUser[uid] = name;
    }

    PlatformAccountCache m_cache;
    int64_t m_now = 1000000;
    int m_asked = 0;
    std::map<gid_t, int> m_groupsAsked;  // a group's accounts (each group's one account: gid + 1000)
    int m_failure = 0;  // answered instead of the account (or the group's accounts) when not 0
    std::map<std::string, qbplatform::UserAccount> m_accounts;
    std::map<uid_t, std::string> m_byUser;

private:
    int _answer(const std::string& name, qbplatform::UserAccount& out) {
        if (m_failure != 0) {
            return m_failure;
        }
        const auto at = m_accounts.find(name);
        if (at == m_accounts.end()) {
            return ENOENT;
        }
        out = at->second;
        return 0;
    }
};

TEST_F(PlatformAccountCacheTest, AnAccountIsAskedForOnceWhileItsAnswerIsFresh) {
    PlatformAccountCache::Account byUser;
    ASSERT_EQ(m_cache.lookup(1001, byUser), 0);
    EXPECT_EQ(byUser.name, "alice");
    EXPECT_EQ(byUser.identity.uid, 1001u);
    EXPECT_EQ(byUser.identity.gid, 1001u);
    EXPECT_EQ(byUser.identity.groups, (std::vector<gid_t>{1001, 27}));
    EXPECT_EQ(m_asked, 1);

    // Again by user, and by the name the first answer gave: from the cache.
    m_now += PlatformAccountCache::kFoundForMs - 1;
    PlatformAccountCache::Account again;
    ASSERT_EQ(m_cache.lookup(1001, again), 0);
    PlatformAccountCache::Account byName;
    ASSERT_EQ(m_cache.lookup(std::string("alice"), byName), 0);
    EXPECT_EQ(m_asked, 1);
    EXPECT_EQ(again.identity.groups, byUser.identity.groups);
    EXPECT_EQ(byName.identity.uid, 1001u);

    // A name asked for first is kept by name.
    ASSERT_EQ(m_cache.lookup(std::string("bob"), byName), 0);
    ASSERT_EQ(m_cache.lookup(std::string("bob"), byName), 0);
    EXPECT_EQ(m_asked, 2);
    EXPECT_EQ(byName.identity.uid, 1002u);
}

// After its time an answer is asked for again, and a change to the account shows.
TEST_F(PlatformAccountCacheTest, AnAnswerIsAskedForAgainOnceItsTimeIsOver) {
    PlatformAccountCache::Account account;
    ASSERT_EQ(m_cache.lookup(1001, account), 0);
    add("alice", 1001, {1001, 27, 100});
    m_now += PlatformAccountCache::kFoundForMs;
    ASSERT_EQ(m_cache.lookup(1001, account), 0);
    EXPECT_EQ(m_asked, 2);
    EXPECT_EQ(account.identity.groups, (std::vector<gid_t>{1001, 27, 100}));
    ASSERT_EQ(m_cache.lookup(std::string("alice"), account), 0);
    EXPECT_EQ(m_asked, 2);  // the name came with the new answer
}

// No such account is remembered for a shorter time; an account made meanwhile shows after it.
// Any other failure is not remembered at all.
TEST_F(PlatformAccountCacheTest, AMissingAccountIsRememberedBrieflyAFailureNot) {
    PlatformAccountCache::Account account;
    account.name = "untouched";
    EXPECT_EQ(m_cache.lookup(std::string("carol"), account), ENOENT);
    EXPECT_EQ(m_cache.lookup(std::string("carol"), account), ENOENT);
    EXPECT_EQ(m_cache.lookup(1003, account), ENOENT);
    EXPECT_EQ(m_cache.lookup(1003, account), ENOENT);
    EXPECT_EQ(m_asked, 2);
    EXPECT_EQ(account.name, "untouched");

    add("carol", 1003, {1003});
    m_now += PlatformAccountCache::kMissingForMs - 1;
    EXPECT_EQ(m_cache.lookup(std::string("carol"), account), ENOENT);
    m_now += 1;
    EXPECT_EQ(m_cache.lookup(std::string("carol"), account), 0);
    EXPECT_EQ(m_cache.lookup(1003, account), 0);
    EXPECT_EQ(account.name, "carol");
    EXPECT_EQ(m_asked, 4);

    m_failure = EIO;  // a directory service that does not answer
    EXPECT_EQ(m_cache.lookup(std::string("dave"), account), EIO);
    EXPECT_EQ(m_cache.lookup(std::string("dave"), account), EIO);
    EXPECT_EQ(m_asked, 6);
    m_failure = 0;
    EXPECT_EQ(m_cache.lookup(std::string("dave"), account), ENOENT);
}

// Many accounts asked for keep the cache at its size: the oldest answer makes room.
TEST_F(PlatformAccountCacheTest, TheOldestAnswerMakesRoomWhenTheCacheIsFull) {
    PlatformAccountCache::Account account;
    for (uid_t uid = 0; uid <= PlatformAccountCache::kMaxEntries; ++uid) {
        EXPECT_EQ(m_cache.lookup(20000 + uid, account), ENOENT);
        ++m_now;
    }
    const int asked = m_asked;
    EXPECT_EQ(m_cache.lookup(20000 + static_cast<uid_t>(PlatformAccountCache::kMaxEntries), account), ENOENT);
    EXPECT_EQ(m_asked, asked);
    EXPECT_EQ(m_cache.lookup(20000, account), ENOENT);
    EXPECT_EQ(m_asked, asked + 1);
}

// A group's accounts are kept as an account found is, the oldest going first when the cache is
// full; a failure is not kept.
TEST_F(PlatformAccountCacheTest, AGroupsAccountsAreKeptAWhileAFailureNot) {
    PlatformGroupMembers::Accounts accounts;
    m_failure = EIO;
    EXPECT_EQ(m_cache.lookupGroup(7, accounts), EIO);
    EXPECT_EQ(m_cache.lookupGroup(7, accounts), EIO);
    EXPECT_EQ(m_groupsAsked[7], 2) << "a failure was kept";
    m_failure = 0;
    ASSERT_EQ(m_cache.lookupGroup(7, accounts), 0);
    EXPECT_EQ(accounts.uid, 1007u);
    m_now += PlatformAccountCache::kFoundForMs - 1;
    ASSERT_EQ(m_cache.lookupGroup(7, accounts), 0);
    EXPECT_EQ(m_groupsAsked[7], 3);
    m_now += 1;
    ASSERT_EQ(m_cache.lookupGroup(7, accounts), 0);
    EXPECT_EQ(m_groupsAsked[7], 4) << "an answer kept past its time";
    // Full: the oldest answer goes for a new group's.
    for (gid_t gid = 100; gid < 100 + PlatformAccountCache::kMaxEntries; ++gid) {
        m_now += 1;
        ASSERT_EQ(m_cache.lookupGroup(gid, accounts), 0);
    }
    ASSERT_EQ(m_cache.lookupGroup(100 + PlatformAccountCache::kMaxEntries - 1, accounts), 0);
    EXPECT_EQ(m_groupsAsked[100 + PlatformAccountCache::kMaxEntries - 1], 1) << "the newest answer went";
    ASSERT_EQ(m_cache.lookupGroup(7, accounts), 0);
    EXPECT_EQ(m_groupsAsked[7], 5) << "the oldest answer stayed";
    // Forgotten with the accounts.
    m_cache.clear();
    ASSERT_EQ(m_cache.lookupGroup(7, accounts), 0);
    EXPECT_EQ(m_groupsAsked[7], 6);
}

// The process's cache answers as the account database does.
TEST(PlatformAccountCacheProcessTest, TheProcessCacheAnswersAsTheAccountDatabase) {
    const struct passwd* nobody = ::getpwnam("nobody");
    if (nobody == nullptr) {
        GTEST_SKIP() << "needs the account nobody";
    }
    qbplatform::UserAccount expected;
    ASSERT_EQ(qbplatform::lookupAccount(nobody->pw_uid, expected), 0);
    PlatformAccountCache::Account byUser;
    ASSERT_EQ(PlatformAccountCache::process().lookup(expected.uid, byUser), 0);
    EXPECT_EQ(byUser.name, expected.name);
    EXPECT_EQ(byUser.identity.gid, expected.gid);
    EXPECT_EQ(byUser.identity.groups, expected.groups);
    PlatformAccountCache::Account byName;
    ASSERT_EQ(PlatformAccountCache::process().lookup(expected.name, byName), 0);
    EXPECT_EQ(byName.identity.uid, expected.uid);
    EXPECT_EQ(PlatformAccountCache::process().lookup(std::string("no-such-account-qbtest"), byName), ENOENT);
}

}  // namespace
