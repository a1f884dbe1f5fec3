#include "CLIFileAttributes.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <unordered_set>
#include <set>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "CLIAccountBounds.h"
#include "CLIAccountKey.h"
#include "CLIAccountLoad.h"
#include "CLIActAsOwner.h"
#include "CLIDataFile.h"
#include "CLIEngineQueue.h"
#include "CLIFileCollection.h"
#include "CLIFileStateGuard.h"
#include "CLIGlobalData.h"
#include "PlatformDirHandle.h"
#include "QBFileState.h"
#include "QBGuards.h"
#include "QBJsonData.h"
#include "QBJsonObject.h"
#include "QBJsonValues.h"
#include "QBLog.h"
#include "QBString.h"
#include "QBUrl.h"

namespace {

// The counters that a restreamed file starts again from zero.
const QBJsonDictionary::Key* const kRestreamingCounters[] = {
    &QBFileAttributes::TOTAL_RECV,          &QBFileAttributes::PROGRESS,
    &QBFileAttributes::UNIQUE_RECV,         &QBFileAttributes::SERVABLE_PROGRESS,
    &QBFileAttributes::SENT_SR_DL_COMPLETE,
};

bool isCookieAttribute(const std::string& name) {
    for (const char* const* attribute = CLIFileAttributes::COOKIE_ATTRIBUTES; *attribute != nullptr;
         ++attribute) {
        if (QBEqualsI(name, *attribute)) {
            return true;
        }
    }
    return false;
}

// Removes a download's integrity file, named by its hash at the top of the cache folder. The
// cache folder may be a user's, or one every account may write: only the service's own regular
// file at that one name goes, through the folder opened without following a link a user could
// have put on the way; a link there, or another account's file, stays. True when no file of the
// service's is left there.
bool attributesRemoveIntegrityFile(const std::string& cachePath, const std::string& name) {
    const std::string path = cachePath + "/" + name;
    if (cachePath.empty() || name.find('/') != std::string::npos) {
        QBLOG(QB_JSON_DICTIONARY, WARN, "Not deleting the integrity file '", path,
              "': its name is not one in the cache folder.");
        return false;
    }
    PlatformDirHandle folder;
    struct stat entry {};
    if (folder.open(cachePath) != 0 || folder.statEntry(name, &entry) != 0) {
        if (errno == ENOENT || errno == ENOTDIR) {
            return true;
        }
        QBLOG(QB_JSON_DICTIONARY, WARN, "Not deleting the integrity file '", path,
              "': ", std::strerror(errno));
        return false;
    }
    if (!S_ISREG(entry.st_mode) || entry.st_uid != ::geteuid()) {
        QBLOG(QB_JSON_DICTIONARY, WARN, "Not deleting '", path, "': it is not the service's integrity file.");
        return true;
    }
    if (folder.removeEntry(name) != 0 && errno != ENOENT) {
        QBLOG(QB_JSON_DICTIONARY, WARN, "Unable to delete the integrity file '", path,
              "': ", std::strerror(errno));
        return false;
    }
    return true;
}

// A download's cookies by name.
using AttributesCookies = std::map<std::string, std::string>;

// Calls take(name, value) for each distinct piece of a cookie string that names a cookie (not an
// attribute such as Path or Expires), the pieces in their sorted order, names and values trimmed.
template <typename Take>
void attributesEachCookie(const std::string& text, Take take) {
    std::unordered_set<std::string> pieces;
    QBSplitList(pieces, text, ";");
    const std::set<std::string> sorted(pieces.begin(), pieces.end());
    for (const std::string& piece : sorted) {
        const size_t equals = piece.find('=');
        if (equals == std::string::npos) {
            continue;
        }
        std::string name = piece.substr(0, equals);
        std::string value = piece.substr(equals + 1);
        QBTrim(name);
        QBTrim(value);
        if (!name.empty() && !isCookieAttribute(name)) {
            take(name, value);
        }
    }
}

// The cookies of a cookie string with a Set-Cookie value merged in (CLIFileAttributes::mergeCookies).
AttributesCookies attributesMergeCookies(const std::string& old, const std::string& setCookieValue) {
    AttributesCookies cookies;
    attributesEachCookie(old + ";" + setCookieValue, [&](const std::string& name, const std::string& value) {
        if (value.empty()) {
            cookies.erase(name);
        } else {
            cookies[name] = value;
        }
    });
    return cookies;
}

// The cookies of a cookie string with an origin's Set-Cookie value merged in: the answer's values
// (among its own pieces that name the same cookie, the one that sorts last, as mergeCookies takes
// them) replace the old ones whatever their order, and its empty values remove cookies: the old
// value of a cookie the origin set again is stale.
AttributesCookies attributesMergeOriginCookies(const std::string& old, const std::string& setCookieValue) {
    AttributesCookies cookies = attributesMergeCookies(old, std::string());
    AttributesCookies answer;
    attributesEachCookie(setCookieValue,
                         [&](const std::string& name, const std::string& value) { answer[name] = value; });
    for (const auto& [name, value] : answer) {
        if (value.empty()) {
            cookies.erase(name);
        } else {
            cookies[name] = value;
        }
    }
    return cookies;
}

// The cookie string as it was written, without the pieces that name the given cookies: never
// longer than it was.
std::string attributesCookieTextWithout(const std::string& text, const std::set<std::string>& names) {
    std::vector<std::string> pieces;
    QBSplitList(text, ";", pieces, false, false, true);
    std::string out;
    for (const std::string& piece : pieces) {
        std::string name = piece.substr(0, piece.find('='));
        QBTrim(name);
        if (names.count(name) != 0) {
            continue;
        }
        if (!out.empty()) {
            out += ";";
        }
        out += piece;
    }
    return out;
}

// The cookie string of the cookies: "name=value" pairs joined by "; ".
std::string attributesCookieText(const AttributesCookies& cookies) {
    std::string text;
    for (const auto& [name, value] : cookies) {
        if (!text.empty()) {
            text += "; ";
        }
        text += name + "=" + value;
    }
    return text;
}

}  // namespace

// "SameSite", "Priority" and "Partitioned" are attributes of today's Set-Cookie values: sent back
// as cookies they would reach the origin with every request.
const char* const CLIFileAttributes::COOKIE_ATTRIBUTES[] = {
    "Comment",    "Domain", "Max-Age",  "Path",     "Version",     "Expires",
    "CommentURL", "Port",   "SameSite", "Priority", "Partitioned", nullptr,
};

std::string CLIFileAttributes::originUrl() const {
    const std::string origin = getString(ORIGIN_URL);
    return origin.empty() ? getString(URL) : origin;
}

std::string CLIFileAttributes::localUrl() const {
    return "http://127.0.0.1:" + std::to_string(m_globalData.calc64(CLIGlobalData::PROXY_PORT)) +
           "/api?function=serveFile&cid=" + std::to_string(calc64(CID)) +
           "&url=" + QBUrlEncode(getString(URL));
}

QBJsonData* CLIFileAttributes::exportValue(const std::string& name, QBJsonData* value) {
    if (name == ORIGIN_URL.toString() || name == LOCAL_URL.toString()) {
        delete value;
        return new QBJsonString(name == ORIGIN_URL.toString() ? originUrl() : localUrl());
    }
    return QBFileAttributes::exportValue(name, value);
}

QBJsonObject* CLIFileAttributes::getPersistedJsonRepresentation() {
    QBJsonObject* persisted = QBFileAttributes::getPersistedJsonRepresentation();
    if (persisted != nullptr && persisted->get(ORIGIN_URL.toString()) == nullptr) {
        if (const QBJsonData* url = persisted->get(URL.toString())) {
            persisted->set(ORIGIN_URL.toString(), url->clone());
        }
    }
    return persisted;
}

void CLIFileAttributes::dropDerivedUrls() {
    QBScopedLock lock(*this);
    erase(LOCAL_URL);
    if (getData().contains(ORIGIN_URL) && getString(ORIGIN_URL) == getString(URL)) {
        erase(ORIGIN_URL);
    }
}

CLIFileAttributes::CLIFileAttributes(CLIGlobalData& globalData, QBJsonLockingData& configuration,
                                     CLISharedData& sharedData, QBJsonData* value)
    : QBFileAttributes(value),
      m_sharedData(sharedData),
      m_globalData(globalData),
      m_configuration(configuration),
      m_stateGuard(std::make_unique<CLIFileStateGuard>(*this, configuration, globalData)) {}

CLIFileAttributes::~CLIFileAttributes() {
    getData().setObserver(nullptr);
}

void CLIFileAttributes::setAccountLoad(std::shared_ptr<CLIAccountLoad> load) {
    QBScopedLock lock(*this);
    getData().setObserver(load ? &m_weightObserver : nullptr);
    m_accountLoad = std::move(load);
}

bool CLIFileAttributes::WeightObserver::weighsNumber(const std::string& key) const {
    return CLIAccountBounds::weighsNumber(key);
}

void CLIFileAttributes::WeightObserver::weighedMembersChanged() {
    if (!m_record.m_accountLoad) {
        return;
    }
    // A text the engine wrote beyond what the record's base covers is cut to it: no write of the
    // engine makes the download weigh more than its account was charged. The cut is at a
    // character's boundary, so that what the record keeps, saves and reports stays UTF-8. (The
    // cut is told again.)
    QBJsonLockingData& data = m_record.getData();
    const QBJsonObject* object = data.getConstJsonObject();
    const auto beyond = object != nullptr ? CLIAccountBounds::engineTextsBeyondBounds(*object)
                                          : std::vector<std::pair<std::string, size_t>>();
    for (const auto& [name, bound] : beyond) {
        const std::string text = data.getString(name);
        const std::string kept = QBUtf8Cut(text, bound);
        QBLOG(QB_JSON_DICTIONARY, WARN, "The download's '", name, "' of ", text.size(), " bytes is cut to ",
              kept.size(), " bytes (at most ", bound,
              ", what a download may keep of it, at a character's boundary) for '",
              data.getString(URL.toString()), "'");
        data.setString(name, kept);
    }
    m_record.m_accountLoad->update(m_record);
}

std::string CLIFileAttributes::integrityRefusal(int64_t integrityBytes) {
    int64_t counted = 0;
    {
        QBScopedLock lock(*this);
        const QBJsonObject* data = getData().getConstJsonObject();
        counted = data != nullptr ? CLIAccountBounds::integrityWeight(*data) : 0;
    }
    // Charged already: asking again for what it holds could only take it away.
    if (counted >= integrityBytes) {
        return std::string();
    }
    return _roomRefusal(integrityBytes, counted);
}

std::string CLIFileAttributes::stateRefusal(const QBFileState& state) {
    int64_t adding = 0;
    {
        QBScopedLock lock(*this);
        const QBJsonObject* data = getData().getConstJsonObject();
        if (data == nullptr || getString(STATUS) == state.toString()) {
            return std::string();
        }
        // The record as it would be, weighed as the figures weigh it.
        QBJsonObject moved(*data);
        moved.set(STATUS.toString(), new QBJsonString(state.toString()));
        adding = CLIAccountBounds::recordWeight(moved) - CLIAccountBounds::recordWeight(*data);
    }
    return adding > 0 ? _roomRefusal(adding) : std::string();
}

void CLIFileAttributes::accountLoadChanged() {
    QBScopedLock lock(*this);
    if (m_accountLoad) {
        m_accountLoad->update(*this);
    }
}

const QBFileState& CLIFileAttributes::getState() const {
    return QBFileState::getInstance(getString(STATUS));
}

void CLIFileAttributes::mergeCookies(const std::string& setCookieValue) {
    QBScopedLock lock(*this);
    const std::string old = getString(COOKIE_STRING);
    const std::string merged = mergedCookies(old, setCookieValue);
    if (merged != old) {
        setString(COOKIE_STRING, merged);
    }
}

std::string CLIFileAttributes::mergedCookies(const std::string& old, const std::string& setCookieValue) {
    return attributesCookieText(attributesMergeCookies(old, setCookieValue));
}

CLIFileAttributes::CookiesLeft CLIFileAttributes::mergeOriginCookies(const std::string& setCookieValue) {
    QBScopedLock lock(*this);
    const std::string old = getString(COOKIE_STRING);
    const AttributesCookies merged = attributesMergeOriginCookies(old, setCookieValue);
    std::string text = attributesCookieText(merged);
    const size_t bound = std::max(CLIAccountBounds::kMaxOriginCookieBytes, old.size());
    CookiesLeft left;
    // Whether a cookie string of that length may be kept; why not, in left. What the old string
    // weighs is counted already: only what a longer one adds to it needs room.
    const auto fits = [&](size_t length) {
        if (length > bound) {
            return false;
        }
        if (length > old.size()) {
            std::string refusal =
                _roomRefusal(static_cast<int64_t>(length - old.size()) * CLIAccountBounds::kBytesPerKeptByte);
            if (!refusal.empty()) {
                left.noRoom = true;
                left.refusal = std::move(refusal);
                return false;
            }
        }
        return true;
    };
    if (!fits(text.size())) {
        // The answer's changes one at a time: what it removes, then the rest while they fit.
        left.noRoom = false;
        left.refusal.clear();
        left.bytes = text.size();
        AttributesCookies kept = attributesMergeCookies(old, std::string());
        bool changed = false;
        // The cookies that go: those the answer removes, and the stale ones.
        std::set<std::string> gone;
        for (auto cookie = kept.begin(); cookie != kept.end();) {
            if (merged.count(cookie->first) == 0) {
                gone.insert(cookie->first);
                cookie = kept.erase(cookie);
                changed = true;
            } else {
                ++cookie;
            }
        }
        size_t length = attributesCookieText(kept).size();
        for (const auto& [name, value] : merged) {
            const auto found = kept.find(name);
            if (found != kept.end() && found->second == value) {
                continue;
            }
            const size_t with = found != kept.end()
                                    ? length - found->second.size() + value.size()
                                    : length + (kept.empty() ? 0 : 2) + name.size() + 1 + value.size();
            if (fits(with)) {
                kept[name] = value;
                length = with;
                changed = true;
                continue;
            }
            ++left.cookies;
            if (found != kept.end()) {
                // The origin replaced that cookie: the old value is stale, and never sent again.
                gone.insert(name);
                kept.erase(found);
                length = attributesCookieText(kept).size();
                ++left.dropped;
                changed = true;
            }
        }
        // (An old text written otherwise than this one writes stays as it was written unless it
        // shrinks, but for the cookies that go.)
        text = changed ? attributesCookieText(kept) : old;
        if (text.size() > old.size() && !fits(text.size())) {
            text = attributesCookieTextWithout(old, gone);
        }
    }
    if (text != old) {
        setString(COOKIE_STRING, text);
        accountLoadChanged();
    }
    return left;
}

std::string CLIFileAttributes::cookiesLeftReason(const CookiesLeft& left) {
    return left.noRoom ? std::string("more than the download's account has room for.")
                       : "more than an origin may make a download keep (at most " +
                             std::to_string(CLIAccountBounds::kMaxOriginCookieBytes) + ").";
}

CLIFileAttributes::OriginText CLIFileAttributes::keepOriginText(const StringKey& key,
                                                                const std::string& value, bool replace,
                                                                std::string* why) {
    if (value.empty()) {
        return OriginText::NONE;
    }
    const std::string member = key.toString();
    const size_t bound = CLIAccountBounds::originTextBound(member);
    const size_t longest = bound > 0 ? bound : CLIAccountBounds::kMaxOriginTextBytes;
    QBScopedLock lock(*this);
    const std::string old = getString(key);
    // What weighs of the old text and of this one.
    const size_t covered = CLIAccountBounds::originTextCovered(member);
    const size_t weighedOld = old.size() - std::min(old.size(), covered);
    // The latest one replaces the old one, or, when it cannot be kept, the old one just goes: it
    // is stale (an authorization the control plane no longer takes).
    const auto notKept = [&](OriginText result, const std::string& reason) {
        if (why != nullptr) {
            *why = reason;
        }
        if (!replace || old.empty() || old == value) {
            return result;
        }
        erase(key);
        if (weighedOld > 0) {
            accountLoadChanged();
        }
        return OriginText::DROPPED;
    };
    if (value.size() > longest) {
        return notKept(OriginText::TOO_LONG,
                       "longer than any real one (at most " + std::to_string(longest) + ").");
    }
    if (old == value) {
        return OriginText::SAME;
    }
    if (!old.empty() && !replace) {
        return OriginText::CHANGED;
    }
    // Only what it adds to the old one's weight, which is counted already, needs room.
    const size_t weighedNew = value.size() - std::min(value.size(), covered);
    if (weighedNew > weighedOld) {
        const std::string refusal =
            _roomRefusal(static_cast<int64_t>(weighedNew - weighedOld) * CLIAccountBounds::kBytesPerKeptByte);
        if (!refusal.empty()) {
            return notKept(OriginText::NO_ROOM, refusal);
        }
    }
    setString(key, value);
    if (weighedNew != weighedOld) {
        accountLoadChanged();
    }
    return old.empty() ? OriginText::KEPT : OriginText::CHANGED;
}

std::string CLIFileAttributes::_roomRefusal(int64_t adding, int64_t replacing) {
    std::shared_ptr<CLIAccountLoad> load;
    {
        QBScopedLock lock(*this);
        load = m_accountLoad;
    }
    const CLIAccountKey owner = CLIAccountKey::ofOwner(*this);
    if (!load || owner.kind() == CLIAccountKey::Kind::NO_OWNER) {
        return std::string();
    }
    return CLIAccountBounds::replacingRefusal(m_configuration, *load, owner, replacing, adding);
}

void CLIFileAttributes::remove() {
    const std::string path = getString(PATH);
    const std::string metadataHash = getString(METADATA_HASH);
    const bool keep = test(KEEP_PHYSICAL_FILE_ON_DELETE);
    QBLOG(QB_JSON_DICTIONARY, INFO, "Deleting file at path ", path,
          ", 'KeepPhysicalFileOnDelete' retrieved as: ", keep ? "true" : "false");
    CLIEngineQueue::sendRemoveFileMessage(*this, m_globalData, m_sharedData);

    bool deleted = true;
    // Only the download's own file, with its owner's rights where a caller named it; a file
    // written in place stays.
    if (!keep && !path.empty()) {
        deleted = CLIDataFile(*this).remove() && deleted;
    }
    if (!metadataHash.empty()) {
        deleted = attributesRemoveIntegrityFile(m_globalData.getString(CLIGlobalData::CACHE_PATH),
                                                metadataHash + ".qbmd") &&
                  deleted;
    }
    if (!deleted) {
        QBLOG(QB_JSON_DICTIONARY, WARN, "Couldn't delete file and QBMD for ", getKey(),
              " removing from our list anyway to preserve existing behavior.");
    }
}

void CLIFileAttributes::prepareForRestreaming() {
    QBScopedLock savedLock(m_restreamingState);
    QBScopedLock lock(*this);
    if (&getState() != &QBFileState::S_COMPLETE) {
        return;
    }
    // A file that came without integrity data has nothing to be checked against: it is served
    // from the disk as it is, never fetched again over itself.
    if (test(SIMPLE_DOWNLOAD_MECHANISM)) {
        QBLOG(QB_JSON_DICTIONARY, INFO, "Not re-streaming '", getString(URL),
              "': downloaded without integrity data, serving the file as it is.");
        return;
    }
    // Nor is a file that holds every byte of the download: streamed again, it would be written
    // over while it is played (and carry the engine's block map behind its end meanwhile). Only
    // a download whose first bytes were kept in memory (an HTTP-only prefix, a hash offset),
    // which its file lacks, is streamed again to have them.
    if (calc64(HTTP_ONLY_BYTES) <= 0 && calc64(HASH_OFFSET) <= 0) {
        QBLOG(QB_JSON_DICTIONARY, INFO, "Not re-streaming '", getString(URL),
              "': its file holds every byte, serving the file as it is.");
        return;
    }
    if (!m_restreamingState.getConstJsonObject()->empty()) {
        QBLOG(QB_JSON_DICTIONARY, WARN,
              "Called prepareForRestreaming() when we already had saved restreaming state! Doing nothing.");
        return;
    }
    for (const Key* key : kRestreamingCounters) {
        QBJsonData* value = getJsonClone(*key);
        if (value != nullptr) {
            m_restreamingState.replace(key->toString(), value);
            erase(*key);
        }
    }
    setBool(RESTREAMING, true);
    // Refused by the guard's check: it stays COMPLETE, its counters put back, and is served from its
    // file as it is. (Without room for the integrity data it would weigh again, the guard lets it
    // go on as a single GET.)
    if (!m_stateGuard->transition(QBFileState::S_WAITING) && &getState() == &QBFileState::S_COMPLETE) {
        restoreRestreamingState();
    }
}

void CLIFileAttributes::restoreRestreamingState() {
    QBScopedLock savedLock(m_restreamingState);
    QBScopedLock lock(*this);
    const QBJsonObject* saved = m_restreamingState.getConstJsonObject();
    for (const auto& [name, value] : *saved) {
        getData().replace(name, value->clone());
    }
    m_restreamingState.clear();
    erase(RESTREAMING);
}

void CLIFileAttributes::clearRestreamingState() {
    QBScopedLock savedLock(m_restreamingState);
    QBScopedLock lock(*this);
    m_restreamingState.clear();
    erase(RESTREAMING);
}

bool CLIFileAttributes::isInCache(CLIFileCollection& /*collection*/) {
    const std::string path = getString(PATH);
    if (path.empty()) {
        const QBFileState& state = getState();
        return &state != &QBFileState::S_WAITING && &state != &QBFileState::S_DOWNLOADING &&
               &state != &QBFileState::S_MOVING;
    }
    // A case variant or a sibling whose name begins like the cache folder's holds the user's own
    // files, which a purge must not delete.
    const std::string cachePath = m_globalData.getString(CLIGlobalData::CACHE_PATH);
    return !cachePath.empty() && !CLIActAsOwner::isCallerPath(cachePath, path);
}
