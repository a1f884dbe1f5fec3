// A scope in which registry reads of HKEY_CURRENT_USER reach the hive of the user logged on at
// the desktop rather than that of the service's own account. The service runs as a system
// account, but the Internet settings that matter are the user's.
//
// Only a root of HKEY_CURRENT_USER is redirected; any other root is used as it is. The user is
// the one QBGetCurrentUserAccessToken finds; the scope copies that token and makes the calling
// thread act for the account in the registry store (qbplatform::RegistryUserScope). When no
// user is found or the account cannot be taken on, the reads go on in the service account's
// own hive. Everything is undone when the scope ends.
//
// Lives on the stack of one call; it changes the calling thread only and must end on it.
// Log lines go to the channel CLI_REGISTRY_MANAGER.
#pragma once

#include <optional>

#include "QBPlatformRegistryStore.h"
#include "QBProcessToken.h"
#include "QBRegistry.h"

class CLIRegistryBecomeUserIfNeeded {
public:
    explicit CLIRegistryBecomeUserIfNeeded(HKEY root);
    // Ends the impersonation and releases both tokens, each only when it was taken.
    ~CLIRegistryBecomeUserIfNeeded();
    CLIRegistryBecomeUserIfNeeded(const CLIRegistryBecomeUserIfNeeded&) = delete;
    CLIRegistryBecomeUserIfNeeded& operator=(const CLIRegistryBecomeUserIfNeeded&) = delete;

    // The root to read under: the root given (HKEY_CURRENT_USER now meaning the user's hive
    // when opened() is true).
    HKEY rootKey() const { return m_rootKey; }
    // Whether the logged-on user's hive is in use.
    bool opened() const { return m_opened; }

private:
    bool _duplicateToken();

    QBTokenPtr m_userToken;
    QBTokenPtr m_impersonationToken;
    std::string m_accountName;  // the impersonated account
    HKEY m_rootKey;
    std::optional<qbplatform::RegistryUserScope> m_impersonation;
    bool m_impersonating = false;
    bool m_opened = false;
};
