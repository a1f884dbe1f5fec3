#include "QBJsonDictionaryCollection.h"

#include "QBGuards.h"
#include "QBJsonObject.h"
#include "QBLog.h"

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
    {
        QBScopedLock lock(m_records);
        m_records.clear();
        for (const auto& [key, item] : *value) {
            Record record = createItem(item->clone());
            if (record) {
                m_records.replace(key, record);
            }
        }
    }
    delete value;
}

void QBJsonDictionaryCollection::clear() {
    m_records.clear();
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
    return m_records.insertIfAbsent(key, record) ? record : Record();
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
    m_records.remove(key);
}

bool QBJsonDictionaryCollection::isItemInUse(const Record& record) {
    QBScopedLock lock(m_records);
    // Held by the map and by the caller's pointer: 2; anyone else makes it more.
    return record && m_records.containsItem(record.get()) && record.use_count() > 2;
}

size_t QBJsonDictionaryCollection::size() {
    QBScopedLock lock(m_records);
    return m_records.QBNonLockingMap<QBJsonDictionary>::size();
}

void QBJsonDictionaryCollection::logData() {
    if (!QBLOG_ENABLED(QB_JSON_DICTIONARY, WARN)) {
        return;
    }
    QBJsonObject* representation = getJsonRepresentation();
    if (representation == nullptr) {
        QBLOG(QB_JSON_DICTIONARY, WARN, "getJsonRepresentation() failed");
        return;
    }
    const std::string text = representation->serialize(0);
    delete representation;
    QBLOG(QB_JSON_DICTIONARY, WARN, getClassName(), " dump:");
    std::vector<std::string> blocks;
    QBSplitTextIntoBlocks(text, blocks);
    for (const std::string& block : blocks) {
        QBLOG(QB_JSON_DICTIONARY, WARN, block);
    }
}
