/*
 * Builds the user's and root's folders in one chain and reports root's files for comparison.
 */
#include "QBTestUserHome.h"

#include <sys/stat.h>

#include "QBTestAsUser.h"
#include "QBTestFiles.h"

namespace qbtest {

UserHome::UserHome(const std::string& account) {
    // Order matters: the account can make Downloads only inside a home it already owns.
    m_ready = m_reachable.ready() && makeFolderFor(account, home(), 0755) &&
              runAsUser(account, [&] { return ::mkdir(downloads().c_str(), 0755) == 0; }) &&
              ::mkdir(secret().c_str(), 0700) == 0;
}

std::map<std::string, std::string> UserHome::secretFiles() const {
    return folderFiles(secret());
}

}  // namespace qbtest
