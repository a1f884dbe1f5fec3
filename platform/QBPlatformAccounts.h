// Accounts and login sessions: what stands in for security identifiers, tokens and
// terminal-services sessions. An account is a passwd entry with its groups; a login
// session is one file of the login manager (systemd-logind), read below
// qbplatform::loginSessionsFolder().
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

namespace qbplatform {

struct UserAccount {
    uid_t uid = 0;
    gid_t gid = 0;
    std::string name;
    std::string home;
    std::string shell;
    std::vector<gid_t> groups;  // supplementary groups, the primary one included
};

// Looks an account up in the system's account database (passwd through NSS, so directory
// accounts count too). 0, ENOENT when there is no such account, or another errno value.
int lookupAccount(uid_t uid, UserAccount& account);
int lookupAccount(const std::string& name, UserAccount& account);

// The machine's host name ("" when it cannot be read): the domain of local accounts.
std::string hostName();

struct LoginSession {
    std::string id;  // the file name, e.g. "3" or "c1"
    uid_t uid = 0;
    std::string user;
    bool active = false;
    std::string state;         // "active", "online", "closing"
    std::string type;          // "x11", "wayland", "tty", "unspecified"
    std::string sessionClass;  // "user", "greeter", "lock-screen", "background"
    std::string seat;
    std::string tty;
    std::string display;
    pid_t leader = 0;

    // A session in which a person sits at a desktop or console: active, of class "user"
    // (or none given), and on a seat or graphical.
    bool isActiveDesktop() const;
    // What names the session in messages: the TTY, else the display, else the seat, else the type.
    std::string stationName() const;
};

// Parses one session file (KEY=value lines).
bool parseLoginSession(std::string_view text, const std::string& id, LoginSession& session);

// Reads every session file of the folder, ordered by id (numeric ids by value). 0, ENOENT
// when the folder is missing (no login manager), or another errno value.
int readLoginSessions(const std::string& folder, std::vector<LoginSession>& sessions);

}  // namespace qbplatform
