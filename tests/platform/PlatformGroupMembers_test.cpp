// Which accounts belong to a group: over the real account database (a group made for the test,
// with members added one by one), and the answers kept a while over a database of the test's own.
#include "PlatformGroupMembers.h"

#include <gtest/gtest.h>

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <map>

#include "QBTestGroup.h"

namespace {

using Count = PlatformGroupMembers::Accounts::Count;

uid_t uidOf(const char* name) {
    const struct passwd* entry = ::getpwnam(name);
    return entry != nullptr ? entry->pw_uid : static_cast<uid_t>(-1);
}

// A group made for the test: members listed in its entry count, root never does, and so does
// every account whose primary group it is (nobody's).
TEST(PlatformGroupMembersTest, TheAccountDatabaseNamesMembersAndPrimaryGroups) {
    if (::geteuid() != 0 || uidOf("nobody") == static_cast<uid_t>(-1) ||
        uidOf("daemon") == static_cast<uid_t>(-1)) {
        GTEST_SKIP() << "needs root and the accounts nobody and daemon";
    }
    const uid_t nobody = uidOf("nobody");
    const uid_t daemon = uidOf("daemon");
    qbtest::TestGroup group("qbgm");
    ASSERT_TRUE(group.ready());
    PlatformGroupMembers::Accounts accounts;
    ASSERT_EQ(PlatformGroupMembers::askDatabase(group.gid(), accounts), 0);
    EXPECT_EQ(accounts.count, Count::NONE);
    ASSERT_TRUE(group.add("root"));
    ASSERT_EQ(PlatformGroupMembers::askDatabase(group.gid(), accounts), 0);
    EXPECT_EQ(accounts.count, Count::NONE) << "root counts for none";
    ASSERT_TRUE(group.add("daemon"));
    ASSERT_EQ(PlatformGroupMembers::askDatabase(group.gid(), accounts), 0);
    EXPECT_EQ(accounts.count, Count::ONE);
    EXPECT_EQ(accounts.uid, daemon);
    EXPECT_TRUE(accounts.onlyOf(daemon));
    EXPECT_FALSE(accounts.onlyOf(nobody));
    ASSERT_TRUE(group.add("nobody"));
    ASSERT_EQ(PlatformGroupMembers::askDatabase(group.gid(), accounts), 0);
    EXPECT_EQ(accounts.count, Count::MORE);
    EXPECT_FALSE(accounts.onlyOf(daemon));

    // nobody's primary group: nobody belongs to it without being named in its entry.
    const struct passwd* entry = ::getpwnam("nobody");
    ASSERT_NE(entry, nullptr);
    ASSERT_EQ(PlatformGroupMembers::askDatabase(entry->pw_gid, accounts), 0);
    EXPECT_NE(accounts.count, Count::NONE);
    EXPECT_FALSE(accounts.onlyOf(daemon));
}

// Answers are kept kKeptForMs per group; a failure is not kept.
TEST(PlatformGroupMembersTest, AnswersAreKeptAWhileFailuresNot) {
    int64_t now = 1000000;
    std::map<gid_t, int> asked;
    int failure = 0;
    PlatformGroupMembers members(
        [&](gid_t gid, PlatformGroupMembers::Accounts& out) {
            ++asked[gid];
            if (failure != 0) {
                return failure;
            }
            out.count = Count::ONE;
            out.uid = gid + 1000;
            return 0;
        },
        [&] { return now; });
    PlatformGroupMembers::Accounts accounts;
    failure = EIO;
    EXPECT_EQ(members.lookup(7, accounts), EIO);
    EXPECT_EQ(members.lookup(7, accounts), EIO);
    EXPECT_EQ(asked[7], 2) << "a failure was kept";
    failure = 0;
    ASSERT_EQ(members.lookup(7, accounts), 0);
    EXPECT_EQ(accounts.uid, 1007u);
    now += PlatformGroupMembers::kKeptForMs - 1;
    ASSERT_EQ(members.lookup(7, accounts), 0);
    EXPECT_EQ(asked[7], 3);
    now += 1;
    ASSERT_EQ(members.lookup(7, accounts), 0);
    EXPECT_EQ(asked[7], 4) << "an answer kept past its time";
    // Full: the oldest answer goes for a new group's.
    for (gid_t gid = 100; gid < 100 + PlatformGroupMembers::kMaxEntries; ++gid) {
        now += 1;
        ASSERT_EQ(members.lookup(gid, accounts), 0);
    }
    ASSERT_EQ(members.lookup(100 + PlatformGroupMembers::kMaxEntries - 1, accounts), 0);
    EXPECT_EQ(asked[100 + PlatformGroupMembers::kMaxEntries - 1], 1) << "the newest answer went";
    ASSERT_EQ(members.lookup(7, accounts), 0);
    EXPECT_EQ(asked[7], 5) << "the oldest answer stayed";
}

}  // namespace
