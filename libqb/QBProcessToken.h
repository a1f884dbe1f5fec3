// The logged-on user: login sessions, the user's access token, the user's name, the
// privileges of the service's own process and account identities.
//
// On Linux a token is the user's ids and groups together with the login session it
// belongs to. The logged-on user is, in this order: the configured desktop account
// (QB_DESKTOP_USER), the owner of the active desktop session when the process was started
// through the service entry, the process's own user when it does not run as root, and
// otherwise the owner of the first process of the active desktop session. Every token
// returned belongs to the caller.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

struct QBToken {
    uid_t uid = 0;
    gid_t gid = 0;
    std::vector<gid_t> groups;
    std::string sessionId;  // the login session, "" when not known
    std::string display;    // the session's X display, "" when none
};
using QBTokenPtr = std::unique_ptr<QBToken>;

// An account's identity: what a security identifier is on Windows.
struct QBSid {
    uid_t uid = 0;
    gid_t primaryGroup = 0;
};

// The user information of a token (its SID and attributes).
struct QBTokenUser {
    QBSid sid;
    unsigned attributes = 0;
};

// The active desktop session ("" when none); of several, the one listed last.
std::string QBGetCurrentSessionId();

// The token of the active session's user, taken from the account database.
QBTokenPtr QBGetCurrentUserAccessTokenService();
// The token of the process's own user when it is not root; otherwise the token of the first
// process that belongs to the active session and its user.
QBTokenPtr QBGetCurrentUserAccessTokenExe();
// The effective ids and groups of a process, from /proc/<pid>/status.
QBTokenPtr QBGetAccessToken(pid_t pid);
// The logged-on user's token, chosen as described at the top.
QBTokenPtr QBGetCurrentUserAccessToken();

// The token's user, or null for a null token.
std::unique_ptr<QBTokenUser> QBGetTokenUser(const QBToken* token);
// The account name and domain (the host name for local accounts) of the token's user. On
// failure false, with a short reason in user instead of a name.
bool QBGetTokenUserName(std::string& domain, const QBToken* token, std::string& user);
// The same for the logged-on user; user holds the reason when there is none.
void QBGetCurrentUserName(std::string& user, std::string& domain);

// "Enables" a privilege of the process: true when the process holds the Linux capability
// that does the privilege's work (SeTakeOwnership: CAP_CHOWN, SeRestore: CAP_DAC_OVERRIDE,
// SeBackup: CAP_DAC_READ_SEARCH, SeDebug: CAP_SYS_PTRACE); SeChangeNotify needs none.
bool QBSetPrivilege(const std::string& privilegeName);

// The identity of a named account. The domain needs no domain controller on Linux: the
// account database (NSS) resolves directory accounts by name.
bool QBGetAccountSid(const std::string& accountName, std::unique_ptr<QBSid>& sid,
                     const std::string& domainName);
// False at once for an empty name; the system name is not used (accounts are looked up locally).
bool QBLookupAccountSid(const std::string& accountName, std::unique_ptr<QBSid>& sid,
                        const std::string& systemName);
