// Test helper: the folders of a test that pits a desktop user's rights against root's, below /tmp
// (TMPDIR may be a folder only root may enter): the user's home (the account's own, 0755) holding
// the Downloads folder the user made, and a folder of root's that only root may enter (0700) in a
// temporary folder of its own. Made at once; removed with everything in them at the end. Needs
// root; owned by one test, on its thread.
#pragma once

#include <map>
#include <string>

#include "QBTestReachableDir.h"
#include "QBTestTempDir.h"

namespace qbtest {

class UserHome {
public:
    explicit UserHome(const std::string& account);
    UserHome(const UserHome&) = delete;
    UserHome& operator=(const UserHome&) = delete;

    // False when a folder could not be made (the account may not exist): the test fails.
    bool ready() const { return m_ready; }
    std::string home() const { return m_reachable.path() + "/user"; }
    std::string downloads() const { return home() + "/Downloads"; }
    // Root's folder.
    std::string secret() const { return m_root.path() + "/secret"; }
    // Root's files, name by name with their bytes.
    std::map<std::string, std::string> secretFiles() const;

private:
    QBTestReachableDir m_reachable;
    QBTestTempDir m_root;
    bool m_ready = false;
};

}  // namespace qbtest
