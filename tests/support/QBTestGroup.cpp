/*
 * Changes the system's groups with shell tools and takes the changes back in the destructor.
 * m_made tells a group created here from one looked up by existing(), and so decides whether the
 * whole group is deleted or just the accounts in m_added are removed from it.
 */
#include "QBTestGroup.h"

#include <grp.h>
#include <unistd.h>

#include <cstdlib>
#include <utility>

namespace qbtest {

namespace {

// Runs a shell command, its output dropped; true when it ended with status 0.
bool runQuietly(const std::string& command) {
    return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

gid_t gidOf(const std::string& name) {
    const struct group* entry = ::getgrnam(name.c_str());
    return entry != nullptr ? entry->gr_gid : static_cast<gid_t>(-1);
}

}  // namespace

TestGroup::TestGroup(const std::string& stem) : m_name(stem + std::to_string(::getpid())) {
    // On failure m_gid stays -1, so ready() is false, and the destructor has nothing to remove.
    if (!runQuietly("groupadd " + m_name)) {
        return;
    }
    m_made = true;
    m_gid = gidOf(m_name);
}

TestGroup TestGroup::existing(const std::string& name) {
    TestGroup group;
    group.m_name = name;
    group.m_gid = gidOf(name);
    return group;
}

// The source must give up the flag and the accounts, or its destructor would undo the group while
// the new object still uses it.
TestGroup::TestGroup(TestGroup&& other) noexcept
    : m_name(std::move(other.m_name)),
      m_gid(other.m_gid),
      m_made(std::exchange(other.m_made, false)),
      m_added(std::move(other.m_added)) {
    other.m_added.clear();
}

TestGroup::~TestGroup() {
    if (m_made) {
        // Deleting the group ends its memberships too.
        runQuietly("groupdel " + m_name);
        return;
    }
    for (const std::string& account : m_added) {
        runQuietly("gpasswd -d " + account + " " + m_name);
    }
}

bool TestGroup::ready() const {
    return m_gid != static_cast<gid_t>(-1) && (m_made || !m_name.empty());
}

bool TestGroup::add(const std::string& account) {
    if (!ready() || !runQuietly("gpasswd -a " + account + " " + m_name)) {
        return false;
    }
    m_added.push_back(account);
    return true;
}

}  // namespace qbtest
