// Test helper: a group for a test, to which the test adds accounts as members (gpasswd -a). Either
// a group made for the test (groupadd, "<stem><pid>", so that test programs running side by side
// never share one; removed at the end), or one that stands already (a test account's own primary
// group), of which only the members the test added are taken away again at the end. Needs root;
// ready() is false when the group could not be made or found. Owned by one test, on its thread.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace qbtest {

class TestGroup {
public:
    // A group made for the test.
    explicit TestGroup(const std::string& stem);
    // The group of that name, which stands already.
    static TestGroup existing(const std::string& name);
    ~TestGroup();
    TestGroup(TestGroup&& other) noexcept;
    TestGroup(const TestGroup&) = delete;
    TestGroup& operator=(const TestGroup&) = delete;
    TestGroup& operator=(TestGroup&&) = delete;

    // The group stands in the account database.
    bool ready() const;
    const std::string& name() const { return m_name; }
    gid_t gid() const { return m_gid; }

    // Makes the account a member of the group; true when done.
    bool add(const std::string& account);

private:
    TestGroup() = default;

    std::string m_name;
    gid_t m_gid = static_cast<gid_t>(-1);
    bool m_made = false;
    std::vector<std::string> m_added;
};

}  // namespace qbtest
