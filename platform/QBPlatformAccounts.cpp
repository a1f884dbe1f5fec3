/*
 * Reads user accounts from the passwd database and login sessions from the login manager's files.
 * Both lookupAccount forms hand a small callback to lookupWith, which finds a large enough buffer
 * and has fillAccount copy the entry and collect the groups. readLoginSessions lists the folder,
 * orders the ids and passes each file's text to parseLoginSession, keeping the sessions with a
 * numeric UID. Errors come back as errno values, and nothing is cached between calls.
 */
#include "QBPlatformAccounts.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <limits.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <memory>

#include "PlatformOwnSockets.h"
#include "QBPlatformReadFile.h"

namespace qbplatform {
namespace {

// Must run while the lookup buffer still lives, as the strings of entry point into it; each is
// copied into account.
int fillAccount(const struct passwd& entry, UserAccount& account) {
    account.uid = entry.pw_uid;
    account.gid = entry.pw_gid;
    account.name = entry.pw_name != nullptr ? entry.pw_name : "";
    account.home = entry.pw_dir != nullptr ? entry.pw_dir : "";
    account.shell = entry.pw_shell != nullptr ? entry.pw_shell : "";
    account.groups.clear();
    int count = 32;
    // getgrouplist returns -1 when the array is too small and puts the needed count in wanted.
    // Taking at least double the size each time gives 32, 64, 128 and so on, 4096 or more in the
    // eighth attempt; after that the account is left with its primary group alone.
    for (int attempt = 0; attempt < 8; ++attempt) {
        std::vector<gid_t> groups(static_cast<size_t>(count));
        int wanted = count;
        if (::getgrouplist(account.name.c_str(), account.gid, groups.data(), &wanted) >= 0) {
            groups.resize(static_cast<size_t>(wanted));
            account.groups = std::move(groups);
            return 0;
        }
        count = std::max(wanted, count * 2);
    }
    account.groups.assign(1, account.gid);
    return 0;
}

// The account database's modules may connect to a directory server of their own.
template <typename Lookup>
int lookupWith(Lookup lookup, UserAccount& account) {
    // Stays alive through fillAccount, so the group lookup is covered too.
    const PlatformOwnSockets::LibraryCall libraryCall;
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    size_t bufferSize = size > 0 ? static_cast<size_t>(size) : 16384;
    for (;;) {
        std::vector<char> buffer(bufferSize);
        struct passwd entry {};
        struct passwd* found = nullptr;
        int error = lookup(&entry, buffer.data(), buffer.size(), &found);
        // ERANGE means that the entry did not fit. From 16384 the buffer doubles up to 1 MiB,
        // where ERANGE is returned as the error and the loop ends.
        if (error == ERANGE && bufferSize < (1u << 20)) {
            bufferSize *= 2;
            continue;
        }
        if (error != 0) {
            return error;
        }
        // A lookup without a match can report success with a null result, so this case needs its
        // own error value.
        if (found == nullptr) {
            return ENOENT;
        }
        return fillAccount(entry, account);
    }
}

// Accepts digits only, up to the end: "12" passes, while "", "-1", "12a" and a number too large
// for unsigned long fail.
bool numericId(const std::string& id, unsigned long& value) {
    auto result = std::from_chars(id.data(), id.data() + id.size(), value);
    return !id.empty() && result.ec == std::errc() && result.ptr == id.data() + id.size();
}

}  // namespace

int lookupAccount(uid_t uid, UserAccount& account) {
    return lookupWith([uid](struct passwd* entry, char* buffer, size_t size,
                            struct passwd** found) { return ::getpwuid_r(uid, entry, buffer, size, found); },
                      account);
}

int lookupAccount(const std::string& name, UserAccount& account) {
    // c_str() would end at a zero byte inside the name, and the shorter name before it could match
    // another account.
    if (name.empty() || name.find('\0') != std::string::npos) {
        return ENOENT;
    }
    return lookupWith(
        [&name](struct passwd* entry, char* buffer, size_t size, struct passwd** found) {
            return ::getpwnam_r(name.c_str(), entry, buffer, size, found);
        },
        account);
}

std::string hostName() {
    char buffer[HOST_NAME_MAX + 1] = {};
    if (::gethostname(buffer, sizeof buffer - 1) != 0) {
        return std::string();
    }
    return buffer;
}

bool LoginSession::isActiveDesktop() const {
    if (!active) {
        return false;
    }
    if (!sessionClass.empty() && sessionClass != "user") {
        return false;
    }
    // A text console on a seat counts, while a remote login of type "tty" without a seat does not.
    return !seat.empty() || type == "x11" || type == "wayland" || type == "mir";
}

std::string LoginSession::stationName() const {
    for (const std::string* name : {&tty, &display, &seat, &type}) {
        if (!name->empty()) {
            return *name;
        }
    }
    return std::string();
}

// Returns whether a numeric UID was read; after false, session still holds the other fields.
// Unknown keys are ignored, and a repeated key takes its last value.
bool parseLoginSession(std::string_view text, const std::string& id, LoginSession& session) {
    session = LoginSession{};
    session.id = id;
    bool haveUid = false;
    bool activeKnown = false;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string_view::npos) {
            end = text.size();
        }
        std::string_view line = text.substr(start, end - start);
        start = end + 1;
        size_t equals = line.find('=');
        if (line.empty() || line[0] == '#' || equals == std::string_view::npos) {
            continue;
        }
        std::string_view key = line.substr(0, equals);
        std::string value(line.substr(equals + 1));
        if (key == "UID") {
            unsigned long uid = 0;
            haveUid = numericId(value, uid);
            session.uid = static_cast<uid_t>(uid);
        } else if (key == "USER") {
            session.user = value;
        } else if (key == "ACTIVE") {
            session.active = value == "1";
            activeKnown = true;
        } else if (key == "STATE") {
            session.state = value;
        } else if (key == "TYPE") {
            session.type = value;
        } else if (key == "CLASS") {
            session.sessionClass = value;
        } else if (key == "SEAT") {
            session.seat = value;
        } else if (key == "TTY") {
            session.tty = value;
        } else if (key == "DISPLAY") {
            session.display = value;
        } else if (key == "LEADER") {
            unsigned long leader = 0;
            session.leader = numericId(value, leader) ? static_cast<pid_t>(leader) : 0;
        }
    }
    // The state stands in only when no ACTIVE line was seen, so ACTIVE=0 wins over STATE=active.
    if (!activeKnown) {
        session.active = session.state == "active";
    }
    return haveUid;
}

int readLoginSessions(const std::string& folder, std::vector<LoginSession>& sessions) {
    sessions.clear();
    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr) {
        return errno;
    }
    std::vector<std::string> ids;
    while (struct dirent* entry = ::readdir(dir)) {
        std::string name = entry->d_name;
        // Dot names include "." and ".."; names with ".ref" are those logind gives to FIFOs beside
        // its session files.
        if (!name.empty() && name[0] != '.' && name.find(".ref") == std::string::npos) {
            ids.push_back(name);
        }
    }
    ::closedir(dir);
    // By value "9" comes before "10", which plain text order would reverse.
    std::sort(ids.begin(), ids.end(), [](const std::string& a, const std::string& b) {
        unsigned long x = 0;
        unsigned long y = 0;
        bool nx = numericId(a, x);
        bool ny = numericId(b, y);
        if (nx && ny) {
            return x < y;
        }
        if (nx != ny) {
            return nx;  // numeric ids before named ones such as "c1"
        }
        return a < b;
    });
    for (const std::string& id : ids) {
        std::string text;
        if (readWholeFile(folder + "/" + id, text) != 0) {
            continue;  // the session ended while we looked
        }
        LoginSession session;
        if (parseLoginSession(text, id, session)) {
            sessions.push_back(std::move(session));
        }
    }
    return 0;
}

}  // namespace qbplatform
