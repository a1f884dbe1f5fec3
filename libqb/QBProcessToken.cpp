/*
 * Builds QBToken values from the login-session folder, the account database and /proc, and derives
 * user names and identities from them. QBGetCurrentUserAccessToken picks one of three builders:
 * the configured account, the owner of the active session, or the process's own user, which under
 * root becomes a search for a process of that session. A name is then reached from token to uid to
 * account entry. Nothing is cached here, so two calls can differ when somebody logs on or off in
 * between. Failures show as a null token, false or an empty text.
 */
#include "QBProcessToken.h"

#include <unistd.h>

#include <cerrno>

#include "QBLog.h"
#include "QBPlatformAccounts.h"
#include "QBPlatformProcFs.h"
#include "QBPlatformServiceStatus.h"
#include "QBPlatformSystemRoots.h"
#include "QBPlatformUtf16Count.h"

namespace {

// What WTSQueryUserToken reports when nobody is logged on.
constexpr int kErrorNotLoggedOn = 1245;
// /proc/<pid>/sessionid of a process outside any login session.
const char kNoAuditSession[] = "4294967295";

// The active desktop session; of several, the last one listed wins.
bool currentDesktopSession(qbplatform::LoginSession& chosen) {
    std::vector<qbplatform::LoginSession> sessions;
    int error = qbplatform::readLoginSessions(qbplatform::loginSessionsFolder(), sessions);
    // A missing sessions folder is reported as an ordinary state at INFO, other errors at WARN.
    // Both return false, and chosen keeps what it held before.
    if (error == ENOENT) {
        QBLOG(QB_WIN32, INFO, "Terminal Services are disabled.");
        return false;
    }
    if (error != 0) {
        QBLOG(QB_WIN32, WARN, "WTSEnumerateSessions failed", QBLog::bracketedErrorWin32(error));
        return false;
    }
    bool found = false;
    // There is no break after a match, so a later active session overwrites an earlier one. With
    // active sessions 2 and 5 listed in that order, both are logged and chosen ends as 5.
    for (const qbplatform::LoginSession& session : sessions) {
        if (session.isActiveDesktop()) {
            QBLOG(QB_WIN32, INFO, "Session ID ", session.id, " is active, Name: ", session.stationName());
            chosen = session;
            found = true;
        }
    }
    return found;
}

// Copies the ids of an account entry into a new token. sessionId and display stay empty until
// attachSession fills them.
QBTokenPtr tokenOf(const qbplatform::UserAccount& account) {
    QBTokenPtr token = std::make_unique<QBToken>();
    token->uid = account.uid;
    token->gid = account.gid;
    token->groups = account.groups;
    return token;
}

// Replaces a sessionId set earlier and adds the display, which the /proc readers here do not
// supply.
void attachSession(QBToken& token, const qbplatform::LoginSession& session) {
    token.sessionId = session.id;
    token.display = session.display;
}

// Describes the running process by its effective ids, the ones that decide its rights. display
// stays empty because no login session is consulted.
QBTokenPtr ownProcessToken() {
    QBTokenPtr token = std::make_unique<QBToken>();
    token->uid = ::geteuid();
    token->gid = ::getegid();
    // With size 0, getgroups stores nothing and returns the number of supplementary groups, which
    // sizes the vector for the second call.
    int count = ::getgroups(0, nullptr);
    if (count > 0) {
        token->groups.resize(static_cast<size_t>(count));
        count = ::getgroups(count, token->groups.data());
        // The second call can fail or deliver fewer groups, so the vector is cut to what was
        // written. A result of -1 gives an empty list instead of being cast to a huge size.
        token->groups.resize(count > 0 ? static_cast<size_t>(count) : 0);
    }
    std::string text;
    if (qbplatform::readProcFile("self/sessionid", text) == 0) {
        // The text is compared as a whole below; a trailing newline would make the kNoAuditSession
        // test miss.
        while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) {
            text.pop_back();
        }
        if (text != kNoAuditSession) {
            token->sessionId = text;
        }
    }
    return token;
}

// Trims the id so that it can be compared with a session id. An unreadable file and the
// kNoAuditSession value both give "", so callers cannot tell an exited process from one outside a
// login session.
std::string auditSessionOf(pid_t pid) {
    std::string text;
    if (qbplatform::readProcFile(std::to_string(pid) + "/sessionid", text) != 0) {
        return std::string();
    }
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) {
        text.pop_back();
    }
    return text == kNoAuditSession ? std::string() : text;
}

// The account need not be logged on: without a matching session the token is still returned, with
// sessionId and display empty. An account that cannot be looked up gives null.
QBTokenPtr configuredAccountToken(const std::string& name) {
    qbplatform::UserAccount account;
    int error = qbplatform::lookupAccount(name, account);
    if (error != 0) {
        QBLOG(QB_WIN32, WARN, "Unable to find the configured desktop account '", name, "'",
              QBLog::bracketedErrorWin32(error));
        return nullptr;
    }
    QBTokenPtr token = tokenOf(account);
    qbplatform::LoginSession session;
    // The owner is compared so that another user's desktop is not attached. currentDesktopSession
    // yields one session; when that belongs to somebody else, the token stays without a session.
    if (currentDesktopSession(session) && session.uid == account.uid) {
        attachSession(*token, session);
    }
    return token;
}

}  // namespace

std::string QBGetCurrentSessionId() {
    qbplatform::LoginSession session;
    return currentDesktopSession(session) ? session.id : std::string();
}

// Ids and groups come from the account entry, not from a running process, so they may differ from
// what the user's desktop processes hold.
QBTokenPtr QBGetCurrentUserAccessTokenService() {
    qbplatform::LoginSession session;
    if (!currentDesktopSession(session)) {
        QBLOG(QB_WIN32, INFO, "Got ERROR_NOT_LOGGED_ON or ERROR_NO_TOKEN for sessiond ID 0, actual code: ",
              kErrorNotLoggedOn);
        return nullptr;
    }
    qbplatform::UserAccount account;
    int error = qbplatform::lookupAccount(session.uid, account);
    if (error != 0) {
        QBLOG(QB_WIN32, WARN, "Unable to get current session's access token, session: ", session.id,
              QBLog::bracketedErrorWin32(error));
        return nullptr;
    }
    QBTokenPtr token = tokenOf(account);
    attachSession(*token, session);
    return token;
}

// For root, walks the process list, keeps processes whose effective uid is the session owner's and
// takes the first whose audit session equals session.id. No active session, no match or a failed
// listing gives null.
QBTokenPtr QBGetCurrentUserAccessTokenExe() {
    if (::geteuid() != 0) {
        return ownProcessToken();  // already running as the user
    }
    qbplatform::LoginSession session;
    // Kept as a flag instead of returning at once, because the warning at the end reports the
    // session id, or "0" without one.
    const bool active = currentDesktopSession(session);
    std::vector<pid_t> pids;
    if (qbplatform::listProcessIds(pids) != 0) {
        QBLOG(QB_WIN32, WARN, "Error creating toolhelp");
        return nullptr;
    }
    if (pids.empty()) {
        QBLOG(QB_WIN32, WARN, "Error finding any processes");
        return nullptr;
    }
    // Used for the final warning alone: the audit session of the last examined process of this
    // user, "0" when it had none.
    std::string lastSeen = "0";
    if (active) {
        for (pid_t pid : pids) {
            std::string status;
            qbplatform::ProcessCredentials credentials;
            // A process can exit between the listing and this read, so an unreadable status skips
            // it. Testing the uid here also saves reading sessionid for other users' processes.
            if (qbplatform::readProcFile(std::to_string(pid) + "/status", status) != 0 ||
                !qbplatform::parseProcessStatus(status, credentials) ||
                credentials.effectiveUid != session.uid) {
                continue;
            }
            std::string processSession = auditSessionOf(pid);
            lastSeen = processSession.empty() ? "0" : processSession;
            // The uid alone does not decide, since one user can have several logins, each with its
            // own audit session.
            if (processSession == session.id) {
                // This reads the status again and fails if the process has just exited. The search
                // then ends with null; later processes are not tried.
                QBTokenPtr token = QBGetAccessToken(pid);
                if (token) {
                    attachSession(*token, session);
                }
                return token;
            }
        }
    }
    QBLOG(QB_WIN32, WARN, "Couldn't find logon PID, winlogonSessId: ", lastSeen,
          ", dwSessionId: ", active ? session.id : std::string("0"));
    return nullptr;
}

// The session id comes from a second read, so a process that exits in between still yields a
// token, with sessionId "".
QBTokenPtr QBGetAccessToken(pid_t pid) {
    std::string status;
    qbplatform::ProcessCredentials credentials;
    if (qbplatform::readProcFile(std::to_string(pid) + "/status", status) != 0 ||
        !qbplatform::parseProcessStatus(status, credentials)) {
        QBLOG(QB_WIN32, WARN, "Error opening token");
        return nullptr;
    }
    QBTokenPtr token = std::make_unique<QBToken>();
    token->uid = credentials.effectiveUid;
    token->gid = credentials.effectiveGid;
    token->groups = credentials.groups;
    token->sessionId = auditSessionOf(pid);
    return token;
}

// A configured account is final: when its lookup fails the result is null, and neither of the
// session searches runs.
QBTokenPtr QBGetCurrentUserAccessToken() {
    const std::string configured = qbplatform::configuredDesktopAccount();
    if (!configured.empty()) {
        return configuredAccountToken(configured);
    }
    if (QBServiceStatusHandleGet() != nullptr) {
        return QBGetCurrentUserAccessTokenService();
    }
    return QBGetCurrentUserAccessTokenExe();
}

std::unique_ptr<QBTokenUser> QBGetTokenUser(const QBToken* token) {
    if (token == nullptr) {
        return nullptr;
    }
    auto user = std::make_unique<QBTokenUser>();
    user->sid.uid = token->uid;
    user->sid.primaryGroup = token->gid;
    return user;
}

// user doubles as the error text, so check the result before treating it as a name. domain is
// written on success alone and otherwise keeps its old value.
bool QBGetTokenUserName(std::string& domain, const QBToken* token, std::string& user) {
    std::unique_ptr<QBTokenUser> tokenUser = QBGetTokenUser(token);
    if (!tokenUser) {
        user = "didn't find token user";
        return false;
    }
    qbplatform::UserAccount account;
    if (qbplatform::lookupAccount(tokenUser->sid.uid, account) != 0) {
        user = "didn't find SID";
        return false;
    }
    size_t units = 0;
    // The call serves as a check that the name has a UTF-16 form; the count in units is not used.
    if (!qbplatform::utf16Units(account.name, units)) {
        user = "username Unicode conversion failed";
        return false;
    }
    std::string host = qbplatform::hostName();
    if (!qbplatform::utf16Units(host, units)) {
        user = "domain Unicode conversion failed";
        return false;
    }
    user = account.name;
    domain = host;
    return true;
}

// A missing token is passed on as null, which leaves "didn't find token user" in user. The result
// is dropped, so on failure domain holds what the caller put there.
void QBGetCurrentUserName(std::string& user, std::string& domain) {
    QBTokenPtr token = QBGetCurrentUserAccessToken();
    QBGetTokenUserName(domain, token.get(), user);
}

// Changes nothing in the process: the name is mapped to a capability number and that bit is tested
// in the effective set from /proc/self/status. A name outside the table gives false.
bool QBSetPrivilege(const std::string& privilegeName) {
    struct Privilege {
        const char* name;
        int capability;  // -1: every process holds it
    };
    static const Privilege kPrivileges[] = {
        {"SeTakeOwnershipPrivilege", 0},  // CAP_CHOWN
        {"SeRestorePrivilege", 1},        // CAP_DAC_OVERRIDE
        {"SeBackupPrivilege", 2},         // CAP_DAC_READ_SEARCH
        {"SeDebugPrivilege", 19},         // CAP_SYS_PTRACE
        {"SeChangeNotifyPrivilege", -1},
    };
    std::string status;
    uint64_t capabilities = 0;
    if (qbplatform::readProcFile("self/status", status) != 0 ||
        !qbplatform::parseEffectiveCapabilities(status, capabilities)) {
        QBLOG(QB_WIN32, WARN, "OpenProcessToken in SetPrivilege failed");
        return false;
    }
    for (const Privilege& privilege : kPrivileges) {
        if (privilegeName != privilege.name) {
            continue;
        }
        // The number is the bit position: SeDebugPrivilege, 19, tests the mask 0x80000. The -1
        // entry must be sorted out first, because shifting by a negative count is undefined.
        if (privilege.capability >= 0 && ((capabilities >> privilege.capability) & 1u) == 0) {
            QBLOG(QB_WIN32, WARN, "AdjustTokenPrivileges in SetPrivilege failed",
                  QBLog::bracketedErrorWin32(EPERM));
            return false;
        }
        return true;
    }
    QBLOG(QB_WIN32, WARN, "LookupPrivilegeValue in SetPrivilege failed");
    return false;
}

// The domain must be convertible but takes no further part; the lookup uses accountName alone. sid
// is null after each failure, here or in QBLookupAccountSid.
bool QBGetAccountSid(const std::string& accountName, std::unique_ptr<QBSid>& sid,
                     const std::string& domainName) {
    size_t units = 0;
    if (!qbplatform::utf16Units(domainName, units)) {
        sid.reset();
        return false;
    }
    return QBLookupAccountSid(accountName, sid, std::string());
}

bool QBLookupAccountSid(const std::string& accountName, std::unique_ptr<QBSid>& sid,
                        const std::string& systemName) {
    (void)systemName;
    // Cleared before the checks, so a failure cannot leave the identity of an earlier call behind.
    sid.reset();
    size_t units = 0;
    if (accountName.empty() || !qbplatform::utf16Units(accountName, units) || units > 1024) {
        return false;
    }
    qbplatform::UserAccount account;
    if (qbplatform::lookupAccount(accountName, account) != 0) {
        return false;
    }
    sid = std::make_unique<QBSid>();
    sid->uid = account.uid;
    sid->primaryGroup = account.gid;
    return true;
}
