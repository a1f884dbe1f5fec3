/*
 * Makes and removes real system accounts by running the shadow tools through a shell, and notes in
 * two flags what was made so that the destructor removes just that. The constructor reports no
 * error; callers ask ready().
 */
#include "QBTestAccount.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

#include "QBTestAsUser.h"

namespace qbtest {

namespace {

// Runs a shell command, its output dropped; true when it ended with status 0.
bool runQuietly(const std::string& command) {
    return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

}  // namespace

TestAccount::TestAccount(const std::string& stem, const std::string& groupStem)
    : m_name(stem + std::to_string(::getpid())),
      m_group(groupStem.empty() ? std::string() : groupStem + std::to_string(::getpid())) {
    // The group comes first because useradd -G needs an existing one. If groupadd fails, both
    // flags stay false and nothing is removed later.
    if (!m_group.empty()) {
        if (!runQuietly("groupadd " + m_group)) {
            return;
        }
        m_groupMade = true;
        const struct group* entry = ::getgrnam(m_group.c_str());
        m_gid = entry != nullptr ? entry->gr_gid : static_cast<gid_t>(-1);
    }
    m_userMade = _make(0);
}

TestAccount::~TestAccount() {
    if (m_userMade) {
        runQuietly("userdel " + m_name);
    }
    if (m_groupMade) {
        runQuietly("groupdel " + m_group);
    }
}

bool TestAccount::ready() const {
    return m_userMade && uidOf(m_name) != static_cast<uid_t>(-1) &&
           (m_group.empty() || (m_groupMade && ::getgrnam(m_group.c_str()) != nullptr));
}

bool TestAccount::remake() {
    const uid_t before = uidOf(m_name);
    if (!runQuietly("userdel " + m_name)) {
        return false;
    }
    // Cleared before the new attempt, so a failed useradd leaves no account for the destructor to
    // delete.
    m_userMade = false;
    // From 1001 the search starts at 2001 and steps past ids that are taken.
    uid_t uid = before + 1000;
    while (::getpwuid(uid) != nullptr) {
        ++uid;
    }
    m_userMade = _make(uid);
    return m_userMade && uidOf(m_name) == uid;
}

bool TestAccount::_make(uid_t uid) {
    return runQuietly("useradd -M -U -s /usr/sbin/nologin" +
                      (uid == 0 ? std::string() : " -u " + std::to_string(uid)) +
                      (m_group.empty() ? std::string() : " -G " + m_group) + " " + m_name);
}

}  // namespace qbtest
