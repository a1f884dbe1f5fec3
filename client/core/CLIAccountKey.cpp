/*
 * Turns a user id, a caller, a record's stored owner or a URL set's owner into an account key.
 * Live user ids pass through ofUid, which asks the account cache; stored owners pass through
 * ofStored, which judges by the kept name and id alone. uidKey and describe read the key back.
 */
#include "CLIAccountKey.h"

#include "CLIActAsOwner.h"
#include "CLICaller.h"
#include "PlatformAccountCache.h"

CLIAccountKey CLIAccountKey::ofUid(uid_t uid) {
    // Settled before the lookup, so a failing account database cannot move root to the bounded
    // shared key.
    if (uid == 0) {
        return account(0);
    }
    PlatformAccountCache::Account found;
    return PlatformAccountCache::process().lookup(uid, found) == 0 && !found.name.empty() ? account(uid)
                                                                                          : withoutEntry();
}

CLIAccountKey CLIAccountKey::ofCaller(const CLICaller& caller) {
    return caller.known() ? ofUid(caller.uid()) : CLIAccountKey();
}

CLIAccountKey CLIAccountKey::ofStored(const std::string& name, std::optional<int64_t> uid) {
    // The range check keeps the cast below lossless: a stored 4294967295 yields no owner, not an
    // account holding the shared key's id.
    if (!uid || *uid < 0 || *uid >= static_cast<int64_t>(CLICaller::WITHOUT_ENTRY)) {
        return CLIAccountKey();
    }
    return name.empty() ? withoutEntry() : account(static_cast<uid_t>(*uid));
}

CLIAccountKey CLIAccountKey::ofOwner(const CLIFileAttributes& record) {
    const CLIActAsOwner::Who owner = CLIActAsOwner::Who::ownerOf(record);
    return ofStored(owner.name, owner.uid);
}

CLIAccountKey CLIAccountKey::ofUrlSetOwner(std::optional<uid_t> owner) {
    return owner ? ofUid(*owner) : CLIAccountKey();
}

std::optional<uid_t> CLIAccountKey::uidKey() const {
    switch (m_kind) {
        case Kind::ACCOUNT:
            return m_uid;
        case Kind::WITHOUT_ENTRY:
            return CLICaller::WITHOUT_ENTRY;
        case Kind::NO_OWNER:
            break;
    }
    return std::nullopt;
}

std::string CLIAccountKey::describe() const {
    switch (m_kind) {
        case Kind::ACCOUNT: {
            const std::string id = "(uid " + std::to_string(m_uid) + ")";
            PlatformAccountCache::Account found;
            // A failed lookup here costs only the name; the key stays an account.
            if (PlatformAccountCache::process().lookup(m_uid, found) == 0 && !found.name.empty()) {
                return "the account '" + found.name + "' " + id;
            }
            return "the account " + id;
        }
        case Kind::WITHOUT_ENTRY:
            return "the callers without an account entry";
        case Kind::NO_OWNER:
            break;
    }
    return "no owner";
}
