#include "QBJsonDictionaryCollection.h"

#include <algorithm>
#include <cstdint>
#include <utility>

#include "QBGuards.h"
#include "QBJsonDictionary.h"
#include "QBJsonDigest.h"
#include "QBJsonObject.h"
#include "QBJsonValues.h"
#include "QBLog.h"

// The saved copy that exportPersisted made for one journal: every record in it was saved as it
// is, and every change after `since` gives a record (or the membership) a larger stamp.
class QBJsonDictionaryCollection::ChangeTracking : public QBPersistable::Tracking {
public:
    ChangeTracking(const QBJsonDictionaryCollection* owner, uint64_t since) : owner(owner), since(since) {}

    const QBJsonDictionaryCollection* const owner;
    uint64_t since;
};

void QBJsonDictionaryCollection::loadJson(QBJsonObject* value) {
    if (value == nullptr) {
        QBLOG(QB_JSON_DICTIONARY, WARN, "Asked to load NULL Json object, returning.");
        return;
    }
    preProcessImport(value);
    const QBJsonDictionary::KeyMap& keys = getKeyMap();
    std::vector<std::string> refused;
    std::vector<std::string> strays;
    for (const auto& [key, item] : *value) {
        QBJsonObject* object = item->asObject();
        if (object == nullptr) {
            QBLOG(QB_JSON_DICTIONARY, WARN, "Trying to import data for '", key,
                  "', but was not of type QBJsonObject. Deleting.");
            refused.push_back(key);
            continue;
        }
        strays.clear();
        for (const auto& member : *object) {
            if (QBJsonDictionary::Key::getByName<QBJsonDictionary::Key>(keys, member.first) == nullptr) {
                strays.push_back(member.first);
            }
        }
        for (const std::string& name : strays) {
            QBLOG(QB_JSON_DICTIONARY, WARN, "Found non-QBJsonDictionary::Key (", name,
                  ") on import. Stripping.");
            object->erase(name);
        }
        if (!isValidItem(key, object)) {
            refused.push_back(key);
        }
    }
    for (const std::string& key : refused) {
        value->erase(key);
    }
    // Each record takes its object out of the value rather than a copy of it: a load of many
    // records holds each once, not twice.
    std::vector<std::string> names;
    names.reserve(value->size());
    for (const auto& member : *value) {
        names.push_back(member.first);
    }
    std::vector<Record> loaded;
    {
        QBScopedLock lock(m_records);
        onRecordsCleared();
        m_records.clear();
        for (const std::string& key : names) {
            Record record = createItem(value->take(key));
            if (record) {
                m_records.replace(key, record);
                onRecordAdded(record);
                loaded.push_back(record);
            }
        }
        _membershipChanged();
    }
    for (const Record& record : loaded) {
        record->getData().markChanged();  // it may be older than the saved copies
    }
    delete value;
}

void QBJsonDictionaryCollection::clear() {
    QBScopedLock lock(m_records);
    onRecordsCleared();
    m_records.clear();
    _membershipChanged();
}

void QBJsonDictionaryCollection::_membershipChanged() {
    m_membershipStamp.store(QBJsonLockingData::newChangeStamp(), std::memory_order_relaxed);
}

QBJsonObject* QBJsonDictionaryCollection::getJsonRepresentation() {
    auto* result = new QBJsonObject();
    QBScopedLock lock(m_records);
    for (const auto& [key, record] : m_records.items()) {
        result->set(key, record->getJsonRepresentation());
    }
    return result;
}

QBJsonObject* QBJsonDictionaryCollection::getPersistedJsonRepresentation() {
    auto* result = new QBJsonObject();
    std::vector<std::string> keys;
    getKeys(keys);
    for (const std::string& key : keys) {
        Record record = get(key);
        if (record) {
            result->set(key, record->getPersistedJsonRepresentation());
        }
    }
    postProcessExport(result);
    return result;
}

QBJsonObject* QBJsonDictionaryCollection::exportPersisted(std::unique_ptr<Tracking>& tracking) {
    tracking.reset();
    const uint64_t since = QBJsonLockingData::currentChangeStamp();
    QBJsonObject* result = getPersistedJsonRepresentation();
    if (result == nullptr) {
        return nullptr;
    }
    // Every record must be in the result as it is. One that is not there was added after the
    // export began (then its stamp is a finished one above since) or was moved or dropped by the
    // export. Stamps are read without taking the records' locks.
    QBScopedLock lock(m_records);
    for (const auto& [key, record] : m_records.items()) {
        const QBJsonData* saved = result->get(key);
        const uint64_t stamp = record->getData().getChangeStamp();
        if (saved == nullptr ? stamp <= since || stamp == QBJsonLockingData::kChanging
                             : !isSavedAsIs(key, *record, saved->asObject())) {
            return result;
        }
    }
    tracking = std::make_unique<ChangeTracking>(this, since);
    return result;
}

bool QBJsonDictionaryCollection::exportPersistedMembers(std::unique_ptr<Tracking>& tracking,
                                                        const MemberSink& sink) {
    tracking.reset();
    const uint64_t since = QBJsonLockingData::currentChangeStamp();
    std::vector<std::string> keys;
    getKeys(keys);
    std::vector<std::string> exported;
    exported.reserve(keys.size());
    for (std::string& key : keys) {
        Record record = get(key);
        if (!record) {
            continue;
        }
        std::unique_ptr<QBJsonObject> persisted(record->getPersistedJsonRepresentation());
        // postProcessExport may rewrite a record that is not saved as it is: only the whole
        // export is right then.
        if (!isSavedAsIs(key, *record, persisted.get())) {
            return false;
        }
        sink(key, persisted != nullptr ? std::unique_ptr<QBJsonData>(std::move(persisted))
                                       : std::make_unique<QBJsonNull>());
        exported.push_back(std::move(key));
    }
    // As exportPersisted: a record not handed out came in after the export began, or the export
    // cannot be tracked.
    std::sort(exported.begin(), exported.end());
    QBScopedLock lock(m_records);
    for (const auto& [key, record] : m_records.items()) {
        const uint64_t stamp = record->getData().getChangeStamp();
        if (!std::binary_search(exported.begin(), exported.end(), key) &&
            (stamp <= since || stamp == QBJsonLockingData::kChanging)) {
            return true;
        }
    }
    tracking = std::make_unique<ChangeTracking>(this, since);
    return true;
}

bool QBJsonDictionaryCollection::exportPersistedChanges(Tracking& tracking, const QBJsonDigest& saved,
                                                        Changes& changes) {
    auto* tracked = dynamic_cast<ChangeTracking*>(&tracking);
    if (tracked == nullptr || tracked->owner != this) {
        return false;
    }
    // Read before anything is looked at: a change made while this pass runs gets a larger stamp
    // and is found again by the next pass. The records' stamps are read without their locks; a
    // record being changed reads as changed, and its copy, taken under its lock, waits for the
    // change.
    const uint64_t now = QBJsonLockingData::currentChangeStamp();
    std::vector<std::pair<std::string, Record>> candidates;
    std::vector<std::string> removed;
    {
        QBScopedLock lock(m_records);
        for (const auto& [key, record] : m_records.items()) {
            if (record->getData().getChangeStamp() > tracked->since) {
                candidates.emplace_back(key, record);
            }
        }
        if (m_membershipStamp.load(std::memory_order_relaxed) > tracked->since) {
            for (const QBJsonDigest::Member& member : saved.members()) {
                if (!m_records.items().contains(*member.name)) {
                    removed.push_back(*member.name);
                }
            }
        }
    }
    std::vector<std::pair<std::string, std::unique_ptr<QBJsonData>>> changed;
    changed.reserve(candidates.size());
    for (auto& [key, record] : candidates) {
        std::unique_ptr<QBJsonObject> persisted(record->getPersistedJsonRepresentation());
        if (!isSavedAsIs(key, *record, persisted.get())) {
            return false;
        }
        // A record without a representation is saved as null, as the whole export does.
        changed.emplace_back(std::move(key), persisted != nullptr
                                                 ? std::unique_ptr<QBJsonData>(std::move(persisted))
                                                 : std::make_unique<QBJsonNull>());
    }
    changes.changed = std::move(changed);
    changes.removed = std::move(removed);
    tracked->since = now;
    return true;
}

bool QBJsonDictionaryCollection::isSavedAsIs(const std::string&, const QBJsonDictionary&,
                                             const QBJsonObject*) {
    return false;
}

bool QBJsonDictionaryCollection::isValidItem(const std::string&, QBJsonObject*) {
    return true;
}
void QBJsonDictionaryCollection::preProcessImport(QBJsonObject*) {}
void QBJsonDictionaryCollection::postProcessExport(QBJsonObject*) {}

void QBJsonDictionaryCollection::getKeys(std::vector<std::string>& out) {
    m_records.keys(out);
}

QBJsonDictionaryCollection::Record QBJsonDictionaryCollection::get(const std::string& key) {
    return m_records.get(key);
}

QBJsonDictionaryCollection::Record QBJsonDictionaryCollection::add(const std::string& key,
                                                                   const Record& record) {
    if (!record) {
        return Record();
    }
    {
        QBScopedLock lock(m_records);
        if (!m_records.insertIfAbsent(key, record)) {
            return Record();
        }
        onRecordAdded(record);
        _membershipChanged();
    }
    // The record may be older than the saved copies: it counts as changed. Stamped once it is in
    // the map (a pass that finds it there before sees the new stamp in its next round) and not
    // under the map lock, which is never held while waiting for a record's lock.
    record->getData().markChanged();
    return record;
}

QBJsonDictionaryCollection::Record QBJsonDictionaryCollection::createAndAdd(const std::string& key) {
    return add(key, createItem(nullptr));
}

QBJsonDictionaryCollection::Record QBJsonDictionaryCollection::getOrCreate(const std::string& key) {
    QBScopedLock lock(m_records);
    Record record = m_records.get(key);
    return record ? record : createAndAdd(key);
}

bool QBJsonDictionaryCollection::contains(const Record& record) {
    return record && m_records.containsItem(record.get());
}

void QBJsonDictionaryCollection::remove(const std::string& key) {
    QBScopedLock lock(m_records);
    const Record record = m_records.get(key);
    if (!record) {
        return;
    }
    m_records.remove(key);
    onRecordRemoved(record);
    _membershipChanged();
}

void QBJsonDictionaryCollection::onRecordAdded(const Record&) {}
void QBJsonDictionaryCollection::onRecordRemoved(const Record&) {}
void QBJsonDictionaryCollection::onRecordsCleared() {}

bool QBJsonDictionaryCollection::isItemInUse(const Record& record) {
    QBScopedLock lock(m_records);
    // Held by the map and by the caller's pointer: 2; anyone else makes it more.
    return record && m_records.containsItem(record.get()) && record.use_count() > 2;
}

size_t QBJsonDictionaryCollection::size() {
    QBScopedLock lock(m_records);
    return m_records.QBNonLockingMap<QBJsonDictionary>::size();
}

void QBJsonDictionaryCollection::logData(const std::set<std::string>& masked) {
    if (!QBLOG_ENABLED(QB_JSON_DICTIONARY, WARN)) {
        return;
    }
    QBJsonObject* representation = getJsonRepresentation();
    if (representation == nullptr) {
        QBLOG(QB_JSON_DICTIONARY, WARN, "getJsonRepresentation() failed");
        return;
    }
    QBJsonDictionary::maskMembers(*representation, masked);
    const std::string text = representation->serialize(0);
    delete representation;
    QBLOG(QB_JSON_DICTIONARY, WARN, getClassName(), " dump:");
    std::vector<std::string> blocks;
    QBSplitTextIntoBlocks(text, blocks);
    for (const std::string& block : blocks) {
        QBLOG(QB_JSON_DICTIONARY, WARN, block);
    }
}
