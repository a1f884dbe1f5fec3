#include "PlatformGroupMembers.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "PlatformAccountCache.h"
#include "PlatformOwnSockets.h"

namespace {

constexpr size_t kMaxBuffer = 16u << 20;  // a bigger group entry is an answer not had

// The accounts found so far: root's never count, and past a second one no more are needed.
class Tally {
public:
    void add(uid_t uid) {
        if (uid == 0 ||
            (m_accounts.count == PlatformGroupMembers::Accounts::Count::ONE && m_accounts.uid == uid)) {
            return;
        }
        if (m_accounts.count == PlatformGroupMembers::Accounts::Count::NONE) {
            m_accounts.count = PlatformGroupMembers::Accounts::Count::ONE;
            m_accounts.uid = uid;
        } else {
            m_accounts.count = PlatformGroupMembers::Accounts::Count::MORE;
        }
    }
    bool full() const { return m_accounts.count == PlatformGroupMembers::Accounts::Count::MORE; }
    const PlatformGroupMembers::Accounts& accounts() const { return m_accounts; }

private:
    PlatformGroupMembers::Accounts m_accounts;
};

// The member names of the group's entry (none when there is no entry): 0, or an errno value.
int memberNames(gid_t gid, std::set<std::string>& names) {
    const PlatformOwnSockets::LibraryCall libraryCall;
    const long hint = ::sysconf(_SC_GETGR_R_SIZE_MAX);
    size_t size = hint > 0 ? static_cast<size_t>(hint) : 16384;
    for (;;) {
        std::vector<char> buffer(size);
        struct group entry {};
        struct group* found = nullptr;
        const int error = ::getgrgid_r(gid, &entry, buffer.data(), buffer.size(), &found);
        if (error == ERANGE && size < kMaxBuffer) {
            size *= 2;
            continue;
        }
        if (error == ENOENT || error == ESRCH || (error == 0 && found == nullptr)) {
            return 0;  // no such group entry
        }
        if (error != 0) {
            return error;
        }
        for (char** member = entry.gr_mem; member != nullptr && *member != nullptr; ++member) {
            names.insert(*member);
        }
        return 0;
    }
}

// Every passwd entry whose primary group is gid, and those the names name (each name found is
// taken off): 0, or an errno value.
int passwdEntries(gid_t gid, std::set<std::string>& names, Tally& tally) {
    // The C library keeps one enumeration position for the whole process.
    static std::mutex enumeration;
    const std::lock_guard<std::mutex> guard(enumeration);
    const PlatformOwnSockets::LibraryCall libraryCall;
    ::setpwent();
    size_t size = 16384;
    std::vector<char> buffer(size);
    int result = 0;
    while (!tally.full()) {
        struct passwd entry {};
        struct passwd* found = nullptr;
        const int error = ::getpwent_r(&entry, buffer.data(), buffer.size(), &found);
        if (error == ERANGE && size < kMaxBuffer) {
            size *= 2;  // the same entry comes again
            buffer.resize(size);
            continue;
        }
        if (error == ENOENT || (error == 0 && found == nullptr)) {
            break;  // the end
        }
        if (error != 0) {
            result = error;
            break;
        }
        const auto named = names.find(entry.pw_name != nullptr ? entry.pw_name : "");
        if (named != names.end()) {
            names.erase(named);
            tally.add(entry.pw_uid);
        } else if (entry.pw_gid == gid) {
            tally.add(entry.pw_uid);
        }
    }
    ::endpwent();
    return result;
}

}  // namespace

int PlatformGroupMembers::lookup(gid_t gid, Accounts& out) {
    return PlatformAccountCache::process().lookupGroup(gid, out);
}

int PlatformGroupMembers::askDatabase(gid_t gid, Accounts& out) {
    std::set<std::string> names;
    if (const int error = memberNames(gid, names); error != 0) {
        return error;
    }
    Tally tally;
    if (const int error = passwdEntries(gid, names, tally); error != 0) {
        return error;
    }
    // Members that the enumeration did not list, one by one.
    for (const std::string& name : names) {
        if (tally.full()) {
            break;
        }
        PlatformAccountCache::Account account;
        const int error = PlatformAccountCache::process().lookup(name, account);
        if (error == 0) {
            tally.add(account.identity.uid);
        } else if (error != ENOENT) {
            return error;
        }
    }
    out = tally.accounts();
    return 0;
}
