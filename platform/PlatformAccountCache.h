// Account look-ups with a short memory: an account's name, user, primary group and groups, by
// user or by name, from the account database (qbplatform::lookupAccount: passwd through NSS,
// the groups from getgrouplist). The local API asks for the account behind each connection and
// the file acts ask again for the same account by name; a directory service behind NSS may take
// long to answer, so answers are kept for a while:
//   - an account found is kept kFoundForMs (30 s): a change to its groups shows after that;
//   - an account not found (ENOENT) is kept kMissingForMs (5 s), so a flood of unknown names
//     does not reach NSS each time, and an account made meanwhile shows soon;
//   - any other failure (a directory service not answering) is not kept.
// At most kMaxEntries answers per key (user, name) are kept; the oldest answer goes first. An
// account found by user is kept under its name too.
//
// One process-wide cache (process()), through which PlatformFsIdentity::lookup and the real
// PlatformFs::lookupAccount go. Tests make their own with a clock and an account source of
// their own. Any thread: one mutex guards the maps and is never held while NSS is asked (two
// threads missing the same account at once may both ask). No messages.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "PlatformFsIdentity.h"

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
    // Where answers come from: qbplatform::lookupAccount's two forms (0, ENOENT or an errno value).
    struct Source {
        std::function<int(uid_t, qbplatform::UserAccount&)> byUser;
        std::function<int(const std::string&, qbplatform::UserAccount&)> byName;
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

    // Forgets every answer (e.g. after the service made or changed an account).
    void clear();

private:
    struct Entry {
        int error = 0;  // 0 or ENOENT
        Account account;
        int64_t fetchedAt = 0;
    };

    template <typename Key>
    bool _find(const std::map<Key, Entry>& entries, const Key& key, int64_t now, int& error, Account& out) const;
    template <typename Key>
    void _keep(std::map<Key, Entry>& entries, const Key& key, Entry entry, int64_t now);
    static int _answer(int error, const qbplatform::UserAccount& found, Entry& entry);

    Source m_source;
    Clock m_clock;
    std::mutex m_lock;  // guards the two maps
    std::map<uid_t, Entry> m_byUser;
    std::map<std::string, Entry> m_byName;
};
