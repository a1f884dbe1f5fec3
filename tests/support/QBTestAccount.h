// Test helper: an account made for a test (useradd, no home, no login shell, a group of its own),
// named after its stem and the test process ("<stem><pid>") so that test programs running side by
// side never share one; removed at the end. It may be made with one supplementary group of its own
// (groupadd, "<group stem><pid>", removed after the account), and may be removed and made again
// under the same name with a user id it never had. Needs root; ready() is false when the account
// (or its group) could not be made. Owned by one test, on its thread.
#pragma once

#include <sys/types.h>

#include <string>

namespace qbtest {

class TestAccount {
public:
    // groupStem: empty for no supplementary group.
    explicit TestAccount(const std::string& stem, const std::string& groupStem = "");
    ~TestAccount();
    TestAccount(const TestAccount&) = delete;
    TestAccount& operator=(const TestAccount&) = delete;

    // The account (and the group asked for) stands in the account database.
    bool ready() const;
    const std::string& name() const { return m_name; }
    // The supplementary group; -1 when there is none.
    gid_t group() const { return m_gid; }

    // Removes the account and makes it again (with the same groups) under a user id it never had;
    // true when done.
    bool remake();

private:
    // useradd with the user id (0: one useradd chooses); true when it succeeded.
    bool _make(uid_t uid);

    std::string m_name;
    std::string m_group;
    gid_t m_gid = static_cast<gid_t>(-1);
    bool m_groupMade = false;
    bool m_userMade = false;
};

}  // namespace qbtest
