// Which accounts belong to a group: over the real account database (a group made for the test,
// with members added one by one), and through the process's account cache.
#include "PlatformGroupMembers.h"

#include <gtest/gtest.h>

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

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

// The process's look-up answers as the database does (through the account cache, which keeps it:
// PlatformAccountCache's tests).
TEST(PlatformGroupMembersTest, TheLookUpAnswersAsTheDatabase) {
    const struct passwd* entry = ::getpwnam("nobody");
    if (entry == nullptr) {
        GTEST_SKIP() << "needs the account nobody";
    }
    PlatformGroupMembers::Accounts asked;
    ASSERT_EQ(PlatformGroupMembers::askDatabase(entry->pw_gid, asked), 0);
    PlatformGroupMembers::Accounts looked;
    ASSERT_EQ(PlatformGroupMembers::lookup(entry->pw_gid, looked), 0);
    EXPECT_EQ(looked.count, asked.count);
    EXPECT_EQ(looked.uid, asked.uid);
}

}  // namespace
