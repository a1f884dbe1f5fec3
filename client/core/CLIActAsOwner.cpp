/*
 * Decides under which account's file-system identity the current thread acts on a path, and keeps
 * the account names and user ids in a record on which that decision rests. The constructor lets
 * paths inside the cache folder through unchanged, then prefers the caller set on this thread, and
 * falls back to the record's owner. An account that is found goes to _take, which switches the
 * identity; every failure ends in _refuse, which leaves ok() false and errno at EACCES. The
 * identity lasts until the object is destroyed, so ok() has to be asked before the act.
 */
#include "CLIActAsOwner.h"

#include <filesystem>
#include <string_view>

#include <unistd.h>

#include "CLIAccountKey.h"
#include "CLICaller.h"
#include "CLIFileAttributes.h"
#include "CLIGlobalData.h"
#include "PlatformAccountCache.h"
#include "QBJson.h"
#include "QBLog.h"

namespace {

// Whether lexically_normal would give the path back as it is: no empty (but the last), "." or ".."
// component. Asked on every poll and call of a download; most paths are normal already.
bool lexicallyNormal(std::string_view path) {
    // Starts behind a leading "/", which would otherwise look like an empty component. "/a/"
    // passes, since its empty part is the last one; "/a//b" fails at the empty part between the
    // slashes.
    size_t start = !path.empty() && path.front() == '/' ? 1 : 0;
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string_view::npos) {
            end = path.size();
        }
        const std::string_view part = path.substr(start, end - start);
        if (part == "." || part == ".." || (part.empty() && end != path.size())) {
            return false;
        }
        start = end + 1;
    }
    return true;
}

std::string normalized(const std::string& path) {
    return lexicallyNormal(path) ? path : std::filesystem::path(path).lexically_normal().string();
}

// The user id a record keeps beside a name: absent when it keeps none (or no number).
std::optional<int64_t> storedUid(const CLIFileAttributes& record, const QBJsonDictionary::NumberKey& key) {
    const QBJsonObject* data = record.getData().getConstJsonObject();
    const QBJsonData* value = data != nullptr ? data->get(key.toString()) : nullptr;
    if (value == nullptr || !value->isNumber()) {
        return std::nullopt;
    }
    return QBJsonNumberToInt64(value->asNumber()->getValue());
}

void setAccount(CLIFileAttributes& record, const QBJsonDictionary::StringKey& nameKey,
                const QBJsonDictionary::NumberKey& uidKey, const CLICaller& caller, bool bareUid) {
    const std::string name = caller.accountName();
    if (name.empty()) {
        // The name goes even when a bare user id is stored, so that an earlier account's name
        // never stands beside the new id.
        record.erase(nameKey);
        if (bareUid && caller.known()) {
            record.setInt64(uidKey, static_cast<int64_t>(caller.uid()));
        } else {
            record.erase(uidKey);
        }
        return;
    }
    record.setString(nameKey, name);
    record.setInt64(uidKey, static_cast<int64_t>(caller.uid()));
}

void completeAccount(CLIFileAttributes& record, const QBJsonDictionary::StringKey& nameKey,
                     const QBJsonDictionary::NumberKey& uidKey) {
    const std::string name = record.getString(nameKey);
    // Tests whether an id is there, not its value: 0 (root) and -1 (account gone) both count as
    // complete and are not looked up again.
    if (name.empty() || storedUid(record, uidKey)) {
        return;
    }
    PlatformAccountCache::Account account;
    const int found = PlatformAccountCache::process().lookup(name, account);
    if (found == 0) {
        record.setInt64(uidKey, static_cast<int64_t>(account.identity.uid));
    } else if (found == ENOENT) {
        QBLOG(QB_JSON_DICTIONARY, WARN, "The account '", name, "' named by '",
              record.getString(QBFileAttributes::URL), "' is gone: nothing acts for it.");
        // The -1 makes the loss lasting: lookup() answers GONE for it, so an account created later
        // under the same name does not take over the record.
        record.setInt64(uidKey, -1);
    }
}

}  // namespace

CLIActAsOwner::Who CLIActAsOwner::Who::ownerOf(const CLIFileAttributes& record) {
    return Who{record.getString(QBFileAttributes::OWNER), storedUid(record, QBFileAttributes::OWNER_UID)};
}

std::optional<uid_t> CLIActAsOwner::Who::boundedAs() const {
    return CLIAccountKey::ofStored(name, uid).uidKey();
}

CLIActAsOwner::Who CLIActAsOwner::Who::deleterOf(const CLIFileAttributes& record) {
    return Who{record.getString(QBFileAttributes::DELETE_AS),
               storedUid(record, QBFileAttributes::DELETE_AS_UID)};
}

CLIActAsOwner::CLIActAsOwner(const CLIFileAttributes& record, const std::string& path)
    : CLIActAsOwner(Who::ownerOf(record), path, record.getGlobalData().getString(CLIGlobalData::CACHE_PATH)) {
}

CLIActAsOwner::CLIActAsOwner(const Who& owner, const std::string& path, const std::string& cachePath) {
    // A path inside the cache folder keeps m_ok true and takes no identity: the act runs with the
    // service's own rights.
    if (!isCallerPath(cachePath, path)) {
        return;
    }
    PlatformAccountCache::Account account;
    // A caller on this thread goes before the record's owner, so a call gets no further than its
    // own account's rights, even on another account's download.
    if (const CLICaller* caller = CLICaller::current()) {
        if (!caller->known() || PlatformAccountCache::process().lookup(caller->uid(), account) != 0) {
            QBLOG(QB_JSON_DICTIONARY, WARN, "Not acting on '", path, "' for ", caller->describe(),
                  ": the calling account is not known.");
            _refuse();
            return;
        }
        _take(account.identity, caller->describe(), path);
        return;
    }
    if (owner.name.empty()) {
        // (An owner kept by its user id alone has no account: it acts on no path either.)
        QBLOG(QB_JSON_DICTIONARY, WARN, "Not acting on '", path,
              "': the download that named it has no owner; a caller who asks for it again becomes its owner.");
        _refuse();
        return;
    }
    // UNSURE refuses as GONE does: without an answer from the account database there is no
    // identity to take.
    if (lookup(owner, account) != Known::YES) {
        if (owner.uid) {
            QBLOG(QB_JSON_DICTIONARY, WARN, "Not acting on '", path, "': the account '", owner.name,
                  "' (uid ", static_cast<long long>(*owner.uid),
                  ") of the download that named it is unknown, or that user id's account has another name "
                  "now.");
        } else {
            QBLOG(QB_JSON_DICTIONARY, WARN, "Not acting on '", path, "': the account '", owner.name,
                  "' of the download that named it is unknown.");
        }
        _refuse();
        return;
    }
    _take(account.identity, "'" + owner.name + "'", path);
}

CLIActAsOwner::Known CLIActAsOwner::lookup(const Who& who, PlatformAccountCache::Account& account) {
    if (who.name.empty()) {
        return Known::GONE;
    }
    int found = 0;
    // The range is checked before the cast to uid_t. With a 32-bit uid_t, 4294967296 would be cut
    // to 0, root's id; 4294967295 is (uid_t)-1, which set-id calls read as "leave unchanged". The
    // highest id accepted is therefore 4294967294.
    if (!who.uid) {
        found = PlatformAccountCache::process().lookup(who.name, account);
    } else if (*who.uid < 0 || *who.uid > static_cast<int64_t>(static_cast<uid_t>(-1) - 1)) {
        return Known::GONE;
    } else {
        found = PlatformAccountCache::process().lookup(static_cast<uid_t>(*who.uid), account);
        // A user id can be given to a new account after the old one is removed; the name tells the
        // two apart.
        if (found == 0 && account.name != who.name) {
            return Known::GONE;
        }
    }
    return found == 0 ? Known::YES : (found == ENOENT ? Known::GONE : Known::UNSURE);
}

CLIActAsOwner::Known CLIActAsOwner::ownerKnown(const CLIFileAttributes& record) {
    PlatformAccountCache::Account account;
    return lookup(Who::ownerOf(record), account);
}

bool CLIActAsOwner::isOwner(const CLIFileAttributes& record, const CLICaller& caller) {
    if (!caller.known()) {
        return false;
    }
    const Who owner = Who::ownerOf(record);
    // A stored id decides alone, whatever the name. The -1 of a lost account matches no caller, as
    // a uid_t widened to int64_t is not negative.
    if (owner.uid) {
        return *owner.uid == static_cast<int64_t>(caller.uid());
    }
    // Without the test for an empty name, a record with no owner would belong to any caller that
    // has no account name.
    return !owner.name.empty() && owner.name == caller.accountName();
}

bool CLIActAsOwner::hasOwner(const CLIFileAttributes& record) {
    const Who owner = Who::ownerOf(record);
    return !owner.name.empty() || owner.uid.has_value();
}

void CLIActAsOwner::setOwner(CLIFileAttributes& record, const CLICaller& caller) {
    setAccount(record, QBFileAttributes::OWNER, QBFileAttributes::OWNER_UID, caller, true);
    // Comes after both fields are written, because the recount reads the owner from the record.
    record.accountLoadChanged();
}

void CLIActAsOwner::setDeleter(CLIFileAttributes& record, const CLICaller& caller) {
    // With false, a caller without an account name leaves no deleter at all, not even a user id.
    setAccount(record, QBFileAttributes::DELETE_AS, QBFileAttributes::DELETE_AS_UID, caller, false);
}

void CLIActAsOwner::clearDeleter(CLIFileAttributes& record) {
    record.erase(QBFileAttributes::DELETE_AS);
    record.erase(QBFileAttributes::DELETE_AS_UID);
}

void CLIActAsOwner::completeLegacy(CLIFileAttributes& record) {
    completeAccount(record, QBFileAttributes::OWNER, QBFileAttributes::OWNER_UID);
    completeAccount(record, QBFileAttributes::DELETE_AS, QBFileAttributes::DELETE_AS_UID);
    record.accountLoadChanged();
}

void CLIActAsOwner::_take(const PlatformFsIdentity::Account& account, const std::string& who,
                          const std::string& path) {
    // No identity is taken here, so ok() is true while asOwner() stays false.
    if (account.uid == ::geteuid()) {
        return;  // the service's own account: its own rights are the account's
    }
    m_identity.emplace(account);
    if (!m_identity->taken()) {
        // Saved at once, since the logging that follows may change errno.
        const int code = errno;
        QBLOG(QB_JSON_DICTIONARY, WARN, "Not acting on '", path, "': the rights of ", who, " cannot be taken (", code,
              ").");
        // Reset before _refuse(), so that nothing done while the identity is dropped can overwrite
        // the EACCES set there.
        m_identity.reset();
        _refuse();
    }
}

void CLIActAsOwner::_refuse() {
    m_ok = false;
    // Set last, after any logging by the callers of this method: inFolderOf() returns just false,
    // and errno carries the reason.
    errno = EACCES;
}

CLIActAsOwner::~CLIActAsOwner() {
    const int code = errno;
    // Ended here and not left to the member's own destructor, which would run after errno is
    // restored.
    m_identity.reset();
    errno = code;  // what the act found stays for its caller to read
}

bool CLIActAsOwner::isCallerPath(const std::string& cachePath, const std::string& path) {
    if (cachePath.empty()) {
        return true;
    }
    std::string folder = normalized(cachePath);
    while (folder.size() > 1 && folder.back() == '/') {
        folder.pop_back();
    }
    // The closing "/" keeps siblings out: with the cache folder "/var/c", "/var/c/7/f" is inside,
    // while "/var/cd/f" is a caller's path.
    folder += "/";
    const std::string normal = normalized(path);
    // Both sides are normalized first, so "/var/c/../d" is compared as "/var/d" and counts as
    // outside. The cache folder's own path is outside too, being shorter than the prefix with its
    // "/".
    return !(normal.size() > folder.size() && normal.compare(0, folder.size(), folder) == 0);
}
