/*
 * Answers account and group questions from three maps and asks the source only when no fresh
 * answer is there. Each look-up searches under the lock, releases it for the slow question, then
 * locks again to store the result. _find judges an answer's age by its kind, and _keep stamps it
 * and makes room; both work on the maps without locking, so the caller must hold m_lock.
 */
#include "PlatformAccountCache.h"

#include <cerrno>
#include <chrono>
#include <iterator>
#include <utility>

#include "QBPlatformAccounts.h"

PlatformAccountCache::PlatformAccountCache()
    : PlatformAccountCache(
          Source{[](uid_t uid, qbplatform::UserAccount& account) {
                     return qbplatform::lookupAccount(uid, account);
                 },
                 [](const std::string& name, qbplatform::UserAccount& account) {
                     return qbplatform::lookupAccount(name, account);
                 },
                 &PlatformGroupMembers::askDatabase},
          [] {
              // A steady clock keeps the ages right when the system time is changed.
              return static_cast<int64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                              std::chrono::steady_clock::now().time_since_epoch())
                                              .count());
          }) {}

PlatformAccountCache::PlatformAccountCache(Source source, Clock clock)
    : m_source(std::move(source)), m_clock(std::move(clock)) {}

PlatformAccountCache& PlatformAccountCache::process() {
    // Never destroyed: threads may look accounts up while the process exits.
    static PlatformAccountCache* const cache = new PlatformAccountCache();
    return *cache;
}

int PlatformAccountCache::lookup(uid_t uid, Account& out) {
    int error = 0;
    {
        const std::lock_guard<std::mutex> guard(m_lock);
        // A kept ENOENT counts as a hit too: it is returned from here without asking the source.
        if (_find(m_byUser, uid, m_clock(), error, out)) {
            return error;
        }
    }
    qbplatform::UserAccount found;
    Entry<Account> entry;
    error = _answer(m_source.byUser(uid, found), found, entry);
    // Only a definite yes or no goes on to be stored; after another failure the next call asks
    // again.
    if (error != 0 && error != ENOENT) {
        return error;
    }
    // Copied out before the entry is moved into the map below.
    if (error == 0) {
        out = entry.value;
    }
    const std::lock_guard<std::mutex> guard(m_lock);
    // Read anew, because the source may have taken long: the age counts from the answer, not from
    // the question.
    const int64_t now = m_clock();
    if (error == 0 && !entry.value.name.empty()) {
        // Asked by name next (a file act for the same account), the answer is the same entry.
        _keep(m_byName, entry.value.name, entry, now);
    }
    // Comes last because it moves the entry, which the call by name still had to copy.
    _keep(m_byUser, uid, std::move(entry), now);
    return error;
}

int PlatformAccountCache::lookup(const std::string& name, Account& out) {
    int error = 0;
    {
        const std::lock_guard<std::mutex> guard(m_lock);
        if (_find(m_byName, name, m_clock(), error, out)) {
            return error;
        }
    }
    qbplatform::UserAccount found;
    Entry<Account> entry;
    error = _answer(m_source.byName(name, found), found, entry);
    if (error != 0 && error != ENOENT) {
        return error;
    }
    if (error == 0) {
        out = entry.value;
    }
    if (name.size() > kMaxNameLength) {
        return error;  // no account's name; not worth the memory
    }
    // Not kept by user as well: another name may share the user (an alias of root), and the
    // user's own name has groups of its own.
    const std::lock_guard<std::mutex> guard(m_lock);
    // Filed under the name that was asked for, which may differ from the name in the answer.
    _keep(m_byName, name, std::move(entry), m_clock());
    return error;
}

int PlatformAccountCache::lookupGroup(gid_t gid, PlatformGroupMembers::Accounts& out) {
    int error = 0;
    {
        const std::lock_guard<std::mutex> guard(m_lock);
        if (_find(m_groups, gid, m_clock(), error, out)) {
            return error;
        }
    }
    // Checked after the search and before the call, since calling an empty std::function would
    // throw.
    if (!m_source.groupAccounts) {
        return ENOSYS;
    }
    Entry<PlatformGroupMembers::Accounts> entry;
    error = m_source.groupAccounts(gid, entry.value);
    if (error != 0) {
        return error;  // (a group has no "not found": its accounts are none then)
    }
    out = entry.value;
    const std::lock_guard<std::mutex> guard(m_lock);
    _keep(m_groups, gid, std::move(entry), m_clock());
    return 0;
}

void PlatformAccountCache::clear() {
    const std::lock_guard<std::mutex> guard(m_lock);
    m_byUser.clear();
    m_byName.clear();
    m_groups.clear();
}

// On an error the value stays empty and only the code is recorded, which is all that _find passes
// on for a missing account.
int PlatformAccountCache::_answer(int error, const qbplatform::UserAccount& found, Entry<Account>& entry) {
    entry.error = error;
    if (error == 0) {
        entry.value.name = found.name;
        entry.value.identity.uid = found.uid;
        entry.value.identity.gid = found.gid;
        entry.value.identity.groups = found.groups;
    }
    return error;
}

template <typename Key, typename Value>
bool PlatformAccountCache::_find(const std::map<Key, Entry<Value>>& entries, const Key& key, int64_t now,
                                 int& error, Value& out) const {
    const auto at = entries.find(key);
    if (at == entries.end()) {
        return false;
    }
    const Entry<Value>& entry = at->second;
    // An answer fetched at 1000 is used up to 30999 if the account was found, but only up to 5999
    // if it was missing. A fetch time ahead of now counts as out of date, so a clock that jumps
    // back cannot prolong an answer.
    if (now - entry.fetchedAt >= (entry.error == 0 ? kFoundForMs : kMissingForMs) || now < entry.fetchedAt) {
        return false;
    }
    error = entry.error;
    if (error == 0) {
        out = entry.value;
    }
    return true;
}

template <typename Key, typename Value>
void PlatformAccountCache::_keep(std::map<Key, Entry<Value>>& entries, const Key& key, Entry<Value> entry,
                                 int64_t now) {
    entry.fetchedAt = now;
    // Replacing a key that is already there does not make the map grow, so nothing has to go for
    // it.
    if (entries.size() >= kMaxEntries && entries.find(key) == entries.end()) {
        // Full: the answers out of date go, and when none is, the oldest one.
        for (auto at = entries.begin(); at != entries.end();) {
            const int64_t keptFor = at->second.error == 0 ? kFoundForMs : kMissingForMs;
            // erase gives the iterator behind the removed entry; the removed one must not be
            // advanced.
            at = now - at->second.fetchedAt >= keptFor ? entries.erase(at) : std::next(at);
        }
        // Still full means that all the entries are fresh. One is removed, which leaves room for
        // exactly the new one.
        if (entries.size() >= kMaxEntries) {
            auto oldest = entries.begin();
            for (auto at = entries.begin(); at != entries.end(); ++at) {
                // Among equally old entries the first in key order goes.
                if (at->second.fetchedAt < oldest->second.fetchedAt) {
                    oldest = at;
                }
            }
            entries.erase(oldest);
        }
    }
    entries[key] = std::move(entry);
}
