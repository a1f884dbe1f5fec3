// Account look-ups with a short memory: an account's name, user, primary group and groups, by
// user or by name, from the account database (qbplatform::lookupAccount: passwd through NSS,
// the groups from getgrouplist); and the accounts of a group (PlatformGroupMembers::askDatabase),
// by group. The local API asks for the account behind each connection and the file acts ask
// again for the same account by name, the serve for the accounts of a file's group; a directory
// service behind NSS may take long to answer, so answers are kept for a while:
//   - an account found, or a group's accounts, is kept kFoundForMs (30 s): a change to its
//     groups (or to the group's members) shows after that;
//   - an account not found (ENOENT) is kept kMissingForMs (5 s), so a flood of unknown names
//     does not reach NSS each time, and an account made meanwhile shows soon;
//   - any other failure (a directory service not answering) is not kept.
// At most kMaxEntries answers per key (user, name, group) are kept; the oldest answer goes first.
// An account found by user is kept under its name too.
//
// One process-wide cache (process()), through which PlatformFsIdentity::lookup, the real
// PlatformFs::lookupAccount and PlatformGroupMembers::lookup go. Tests make their own with a clock
// and an account source of their own. Any thread: one mutex guards the maps and is never held
// while NSS is asked (two threads missing the same account at once may both ask). No messages.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "PlatformFsIdentity.h"
#include "PlatformGroupMembers.h"

namespace qbplatform {
struct UserAccount;
}

class PlatformAccountCache {
public:
    // An account: its name and what a thread takes to act as it.
    struct Account {
        std::string name;
        PlatformFsIdentity::Account identity;  // user, primary group, groups
    };

    static constexpr int64_t kFoundForMs = 30000;
    static constexpr int64_t kMissingForMs = 5000;
    static constexpr size_t kMaxEntries = 256;
    static constexpr size_t kMaxNameLength = 256;  // a longer name is asked for each time

    // Milliseconds of a clock that only goes forward.
    using Clock = std::function<int64_t()>;
    // Where answers come from: qbplatform::lookupAccount's two forms (0, ENOENT or an errno value),
    // and PlatformGroupMembers::askDatabase (0 or an errno value; without it, ENOSYS).
    struct Source {
        std::function<int(uid_t, qbplatform::UserAccount&)> byUser;
        std::function<int(const std::string&, qbplatform::UserAccount&)> byName;
        std::function<int(gid_t, PlatformGroupMembers::Accounts&)> groupAccounts = nullptr;
    };

    // The account database and the steady clock.
    PlatformAccountCache();
    PlatformAccountCache(Source source, Clock clock);
    PlatformAccountCache(const PlatformAccountCache&) = delete;
    PlatformAccountCache& operator=(const PlatformAccountCache&) = delete;

    // The process's cache.
    static PlatformAccountCache& process();

    // 0, ENOENT when there is no such account, or another errno value (out is then left alone).
    int lookup(uid_t uid, Account& out);
    int lookup(const std::string& name, Account& out);
    // The accounts of the group: 0, or an errno value (out is then left alone).
    int lookupGroup(gid_t gid, PlatformGroupMembers::Accounts& out);

    // Forgets every answer (e.g. after the service made or changed an account).
    void clear();

private:
    template <typename Value>
    struct Entry {
        int error = 0;  // 0 or ENOENT
        Value value;
        int64_t fetchedAt = 0;
    };

    template <typename Key, typename Value>
    bool _find(const std::map<Key, Entry<Value>>& entries, const Key& key, int64_t now, int& error,
               Value& out) const;
    template <typename Key, typename Value>
    void _keep(std::map<Key, Entry<Value>>& entries, const Key& key, Entry<Value> entry, int64_t now);
    static int _answer(int error, const qbplatform::UserAccount& found, Entry<Account>& entry);

    Source m_source;
    Clock m_clock;
    std::mutex m_lock;  // guards the three maps
    std::map<uid_t, Entry<Account>> m_byUser;
    std::map<std::string, Entry<Account>> m_byName;
    std::map<gid_t, Entry<PlatformGroupMembers::Accounts>> m_groups;
};
