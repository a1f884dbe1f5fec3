/*
 * Keeps one URL set as a JSON dictionary and answers from it who owns the set, which URLs it holds
 * and what it weighs. The static keys enter themselves in one shared key map, and the methods
 * reach the members through the names of those keys. The queries lock the record first and then
 * look into the raw JSON object, so an absent or wrongly typed "urls" gives no URLs instead of
 * failing. Nested calls, such as weight calling getKey, are why the lock has to be recursive.
 */
#include "CLIAPIDownloadRequest.h"

#include <limits>

#include "CLIAccountBounds.h"
#include "QBGuards.h"
#include "QBJsonObject.h"

// The map is built on first use, so it exists before the first key registers in it.
QBJsonDictionary::KeyMap& CLIAPIDownloadRequest::_keyMap() {
    static KeyMap map;
    return map;
}

const QBJsonDictionary::StringKey CLIAPIDownloadRequest::URL_SET_ID("urlsetid", CLIAPIDownloadRequest::_keyMap(),
                                                                   true, true);
const QBJsonDictionary::ObjectKey CLIAPIDownloadRequest::URLS("urls", CLIAPIDownloadRequest::_keyMap(), true, true);
const QBJsonDictionary::NumberKey CLIAPIDownloadRequest::OWNER_UID("owneruid", CLIAPIDownloadRequest::_keyMap(), true,
                                                                   true);
const QBJsonDictionary::NumberKey CLIAPIDownloadRequest::LAST_USED("lastused", CLIAPIDownloadRequest::_keyMap(), true,
                                                                   true);

CLIAPIDownloadRequest::CLIAPIDownloadRequest(QBJsonData* value) : QBJsonDictionary(value) {}

const QBJsonDictionary::KeyMap& CLIAPIDownloadRequest::keyMap() {
    return _keyMap();
}

const QBJsonDictionary::KeyMap& CLIAPIDownloadRequest::getKeyMap() const {
    return _keyMap();
}

std::string CLIAPIDownloadRequest::getKey() const {
    return getString(URL_SET_ID);
}

void CLIAPIDownloadRequest::setUrlOptions(const std::string& url, QBJsonObject* options) {
    getData().replace(URLS.toString(), url, options);
}

// Clones under the lock, so the caller can work on the copy after the lock is gone while other
// calls go on changing the record.
std::unique_ptr<QBJsonObject> CLIAPIDownloadRequest::copyUrls() {
    QBScopedLock lock(*this);
    const QBJsonObject* record = getData().getConstJsonObject();
    const QBJsonData* urls = record != nullptr ? record->get(URLS.toString()) : nullptr;
    if (urls == nullptr || !urls->isObject()) {
        return nullptr;
    }
    return std::unique_ptr<QBJsonObject>(static_cast<QBJsonObject*>(urls->clone()));
}

std::optional<uid_t> CLIAPIDownloadRequest::owner() {
    QBScopedLock lock(*this);
    // Tells a set without an owner from one owned by uid 0, which is a real account.
    if (!getData().contains(OWNER_UID.toString())) {
        return std::nullopt;
    }
    const int64_t uid = calc64(OWNER_UID);
    // An out-of-range number counts as no owner rather than being cut by the cast: with a 32-bit
    // uid_t, 4294967296 would turn into 0, the uid of root.
    if (uid < 0 || uid > static_cast<int64_t>(std::numeric_limits<uid_t>::max())) {
        return std::nullopt;
    }
    return static_cast<uid_t>(uid);
}

CLIAccountKey CLIAPIDownloadRequest::whose() {
    return CLIAccountKey::ofUrlSetOwner(owner());
}

namespace {

// The result points into the record, so the caller has to hold the record's lock for as long as it
// uses it.
const QBJsonObject* urlsOf(const QBJsonObject* record) {
    const QBJsonData* urls = record != nullptr ? record->get(CLIAPIDownloadRequest::URLS.toString()) : nullptr;
    return urls != nullptr ? urls->asObject() : nullptr;
}

}  // namespace

size_t CLIAPIDownloadRequest::entryCount() {
    QBScopedLock lock(*this);
    const QBJsonObject* urls = urlsOf(getData().getConstJsonObject());
    return urls != nullptr ? urls->size() : 0;
}

// The id is weighed as text of twice its size, 20 bytes for an id of 10. The fixed part of an
// entry is taken off again because no URL is counted here.
int64_t CLIAPIDownloadRequest::baseWeight(const std::string& urlSetId) {
    // The id is the set's key and its "urlsetid".
    return CLIAccountBounds::sum(CLIAccountBounds::kUrlSetBaseBytes,
                                 CLIAccountBounds::urlSetEntryWeight(2 * urlSetId.size()) -
                                     CLIAccountBounds::kUrlSetEntryBaseBytes);
}

int64_t CLIAPIDownloadRequest::weight() {
    QBScopedLock lock(*this);
    int64_t weight = baseWeight(getKey());
    if (const QBJsonObject* urls = urlsOf(getData().getConstJsonObject())) {
        for (const auto& [url, options] : *urls) {
            // The URL and the texts in its options are weighed together as one entry; a member
            // without options adds the URL alone.
            const size_t texts = url.size() + (options != nullptr ? CLIAccountBounds::textBytes(*options) : 0);
            weight = CLIAccountBounds::sum(weight, CLIAccountBounds::urlSetEntryWeight(texts));
        }
    }
    return weight;
}

bool CLIAPIDownloadRequest::holds(const std::string& url) {
    QBScopedLock lock(*this);
    const QBJsonObject* urls = urlsOf(getData().getConstJsonObject());
    return urls != nullptr && urls->get(url) != nullptr;
}
