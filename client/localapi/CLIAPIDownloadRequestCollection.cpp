/*
 * Looks up, creates, removes and ages out the records of URL sets on top of a generic keyed
 * collection, whose records asRequest casts back to their real type. That cast is unchecked and
 * relies on createItem building nothing but CLIAPIDownloadRequest objects. Removal depends on the
 * use count of the shared pointer: it goes ahead only while the map and the caller are the sole
 * holders. sweep uses the same removal for idle sets and returns totals per owner, from which
 * weights takes the byte figures.
 */
#include "CLIAPIDownloadRequestCollection.h"

#include <vector>

#include "CLIAPIDownloadRequest.h"
#include "CLIAccountBounds.h"
#include "QBGuards.h"
#include "QBJsonObject.h"
#include "QBLog.h"
#include "QBString.h"

namespace {

CLIAPIDownloadRequestCollection::Request asRequest(const QBJsonDictionaryCollection::Record& record) {
    return std::static_pointer_cast<CLIAPIDownloadRequest>(record);
}

}  // namespace

CLIAPIDownloadRequestCollection::Request CLIAPIDownloadRequestCollection::findRequest(const std::string& key) {
    return asRequest(get(key));
}

CLIAPIDownloadRequestCollection::Request CLIAPIDownloadRequestCollection::findOrCreateRequest(
    const std::string& key) {
    // Held across the search and the creation, so that two callers with the same new key get one
    // record. The lookups inside lock again, which needs the recursive lock.
    QBScopedLock lock(getLock());
    Request request = findRequest(key);
    return request ? request : createRequest(key);
}

CLIAPIDownloadRequestCollection::Request CLIAPIDownloadRequestCollection::createRequest(const std::string& key) {
    Request request = asRequest(createItem(nullptr));
    // The id goes in before the record is added, so nobody can find a record in the map that lacks
    // its "urlsetid".
    request->setString(CLIAPIDownloadRequest::URL_SET_ID, key);
    return asRequest(add(key, request));
}

bool CLIAPIDownloadRequestCollection::removeDownloadRequest(Request& request) {
    QBScopedLock lock(getLock());
    if (!request) {
        return true;
    }
    const std::string key = request->getKey();
    bool held = false;
    {
        // The copy of the map's pointer goes before the use count is read.
        Record current = get(key);
        held = current.get() == request.get();
    }
    // The key may be gone or lead to a newer record by now; that one is left alone and only the
    // caller's outdated pointer is cleared.
    if (!held) {
        QBLOG(QB_JSON_DICTIONARY, WARN, "Unknown race, request with key ", key, " not available for deletion.");
        request.reset();
        return true;
    }
    // Held by the map and by the caller: 2; anyone else makes it more.
    const long count = request.use_count();
    // A third holder, count 3, may still be working with the record, and whatever it writes would
    // be lost with the removal.
    if (count > 2) {
        QBLOG(QB_JSON_DICTIONARY, INFO, "Unable to delete request with key ", key, ", use count = ", count);
        return false;
    }
    QBLOG(QB_JSON_DICTIONARY, TRACE, "Able to delete request with key ", key, ", use count = ", count);
    remove(key);
    request.reset();
    return true;
}

const QBJsonDictionary::KeyMap& CLIAPIDownloadRequestCollection::getKeyMap() const {
    return CLIAPIDownloadRequest::keyMap();
}

bool CLIAPIDownloadRequestCollection::isValidItem(const std::string& /*key*/, QBJsonObject* value) {
    if (value == nullptr || !value->contains(CLIAPIDownloadRequest::URL_SET_ID.toString())) {
        QBLOG(QB_JSON_DICTIONARY, WARN, "Not importing request. \"urlsetid\" not found.");
        return false;
    }
    const QBJsonData* urls = value->get(CLIAPIDownloadRequest::URLS.toString());
    if (urls == nullptr) {
        QBLOG(QB_JSON_DICTIONARY, WARN, "Not importing request. \"urls\" object not found.");
        return false;
    }
    bool valid = urls->isObject();
    if (valid) {
        // One member that is null or not an object refuses the whole set; an empty "urls" passes.
        for (const auto& member : *urls->asObject()) {
            valid = valid && member.second != nullptr && member.second->isObject();
        }
    }
    if (!valid) {
        QBLOG(QB_JSON_DICTIONARY, WARN, "Not importing request. Not a valid QBJsonObject.");
    }
    return valid;
}

QBJsonDictionaryCollection::Record CLIAPIDownloadRequestCollection::createItem(QBJsonData* value) {
    return std::make_shared<CLIAPIDownloadRequest>(value);
}

CLIAPIDownloadRequestCollection::Figures CLIAPIDownloadRequestCollection::sweep(int64_t now, int64_t idleSeconds) {
    QBScopedLock lock(getLock());
    Figures figures;
    std::vector<std::string> keys;
    // Works on a copy of the keys, because removals in the loop change the map.
    getKeys(keys);
    for (const std::string& key : keys) {
        Request request = findRequest(key);
        if (!request) {
            continue;
        }
        // With idleSeconds 3600 and now 10000, a set last used at 6400 is forgotten and one used
        // at 6401 stays.
        const int64_t used = request->calc64(CLIAPIDownloadRequest::LAST_USED);
        // Stamping the set starts its idle time at this sweep; a time ahead of the clock would
        // otherwise keep it until the clock had caught up.
        if (!request->getData().contains(CLIAPIDownloadRequest::LAST_USED.toString()) || used > now) {
            request->setInt64(CLIAPIDownloadRequest::LAST_USED, now);
        } else if (now - used >= idleSeconds) {
            QBLOG(QB_JSON_DICTIONARY, INFO, "Forgetting URL set ", key, " (", request->entryCount(),
                  " URLs): no call used it for ", now - used, " seconds.");
            // Success clears request, so the loop must move on before the lines below use it. A
            // set that someone still holds falls through and is counted.
            if (removeDownloadRequest(request)) {
                continue;
            }
        }
        Held& held = figures[request->whose()];
        held.sets += 1;
        held.entries += request->entryCount();
        held.bytes = CLIAccountBounds::sum(held.bytes, request->weight());
    }
    return figures;
}

CLIAccountLoad::Weights CLIAPIDownloadRequestCollection::weights(const Figures& figures) {
    CLIAccountLoad::Weights weights;
    for (const auto& [whose, held] : figures) {
        weights[whose] = held.bytes;
    }
    return weights;
}
