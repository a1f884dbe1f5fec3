#include "CLIRegistryBecomeUserIfNeeded.h"

#include "QBLog.h"
#include "QBPlatformAccounts.h"

CLIRegistryBecomeUserIfNeeded::CLIRegistryBecomeUserIfNeeded(HKEY root) : m_rootKey(root) {
    if (root != HKEY_CURRENT_USER) {
        return;
    }
    m_userToken = QBGetCurrentUserAccessToken();
    if (!m_userToken) {
        QBLOG(CLI_REGISTRY_MANAGER, INFO, "Couldn't find current user's token.");
        return;
    }
    if (!_duplicateToken()) {
        QBLOG(CLI_REGISTRY_MANAGER, WARN, "Error creating impersonation token.");
        return;
    }
    // Acting for an account in the registry store and opening its hive cannot fail: the hive
    // of an account is made on its first write and reads as empty before.
    m_impersonation.emplace(m_accountName);
    m_impersonating = true;
    m_opened = true;
}

CLIRegistryBecomeUserIfNeeded::~CLIRegistryBecomeUserIfNeeded() {
    if (m_impersonating) {
        m_impersonation.reset();
    }
}

// The impersonation token: a copy of the user's, with the account it names.
bool CLIRegistryBecomeUserIfNeeded::_duplicateToken() {
    qbplatform::UserAccount account;
    if (qbplatform::lookupAccount(m_userToken->uid, account) != 0 || account.name.empty()) {
        return false;
    }
    m_impersonationToken = std::make_unique<QBToken>(*m_userToken);
    m_accountName = account.name;
    return true;
}
