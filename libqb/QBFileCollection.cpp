/*
 * Filters download records and changes their keys as they enter and leave the collection. On
 * import a record with a numeric "cidUpgradedFrom" moves to customer id 0, and on export it moves
 * back; both hooks run mangleCids, in opposite directions. In between, getByFileKey still finds
 * such a record under its former key, because it retries a miss with id 0.
 */
#include "QBFileCollection.h"

#include <cstdint>
#include <memory>
#include <typeinfo>
#include <utility>
#include <vector>

#include "QBFileAttributes.h"
#include "QBFileState.h"
#include "QBGuards.h"
#include "QBJsonLockingData.h"
#include "QBJsonObject.h"
#include "QBJsonValues.h"
#include "QBLog.h"

const QBJsonDictionary::KeyMap& QBFileCollection::getKeyMap() const {
    return QBFileAttributes::keyMap();
}

bool QBFileCollection::isValidItem(const std::string& key, QBJsonObject* value) {
    const QBJsonData* status = value != nullptr ? value->get(QBFileAttributes::STATUS.toString()) : nullptr;
    if (status == nullptr) {
        QBLOG(QB_JSON_DICTIONARY, WARN, "Importing file with no status! URL: ", key,
              ", value: ", value != nullptr ? value->serialize(-1) : std::string("null"),
              ". Deleting this file.");
        return false;
    }
    // A status that is not a string names no state.
    const QBJsonString* name = status->asString();
    if (name == nullptr || &QBFileState::getInstance(name->getValue()) == &QBFileState::S_UNKNOWN) {
        QBLOG(QB_JSON_DICTIONARY, WARN, "Importing file with S_UNKNOWN status! URL: ", key,
              ", value: ", value->serialize(-1), ". Deleting this file.");
        return false;
    }
    return true;
}

QBJsonDictionaryCollection::Record QBFileCollection::createItem(QBJsonData* value) {
    return std::make_shared<QBFileAttributes>(value);
}

void QBFileCollection::preProcessImport(QBJsonObject* value) {
    mangleCids(value, true);
}

void QBFileCollection::postProcessExport(QBJsonObject* value) {
    mangleCids(value, false);
}

bool QBFileCollection::isSavedAsIs(const std::string&, const QBJsonDictionary& record,
                                   const QBJsonObject* persisted) {
    // A derived collection may export differently, a derived record may persist differently.
    return typeid(*this) == typeid(QBFileCollection) && typeid(record) == typeid(QBFileAttributes) &&
           keepsKeyOnExport(persisted);
}

// Has to apply the same test as mangleCids: a record passed here but renamed there would count as
// saved as is, although its key and "cid" change on export.
bool QBFileCollection::keepsKeyOnExport(const QBJsonObject* persisted) {
    const QBJsonData* from =
        persisted != nullptr ? persisted->get(QBFileAttributes::CID_UPGRADED_FROM.toString()) : nullptr;
    return from == nullptr || !from->isNumber();
}

QBJsonDictionaryCollection::Record QBFileCollection::getByFileKey(const std::string& fileKey) {
    // One lock spans both lookups, so no other holder of it can change the collection between the
    // miss and the retry.
    QBScopedLock lock(getLock());
    Record record = get(fileKey);
    if (!record) {
        record = get(QBFileAttributes::fileKeySwapCid(fileKey, 0));
    }
    return record;
}

void QBFileCollection::mangleCids(QBJsonObject* value, bool toZero) {
    if (value == nullptr) {
        return;
    }
    const std::string& upgradedFrom = QBFileAttributes::CID_UPGRADED_FROM.toString();
    // Names are gathered first because the renames below erase and add entries, which must not
    // happen during the iteration.
    std::vector<std::string> names;
    for (const auto& [name, item] : *value) {
        const QBJsonObject* record = item->asObject();
        if (record != nullptr) {
            const QBJsonData* from = record->get(upgradedFrom);
            if (from != nullptr && from->isNumber()) {
                names.push_back(name);
            }
        }
    }
    // With "cidUpgradedFrom" 7, import turns "7:u" into "0:u" and export turns it back. The field
    // itself stays in the record, since the way back depends on it.
    for (const std::string& oldName : names) {
        const QBJsonObject* record = value->get(oldName)->asObject();
        const int64_t customerId =
            toZero ? 0 : QBJsonNumberToInt64(record->get(upgradedFrom)->asNumber()->getValue());
        std::string newName = QBFileAttributes::fileKeySwapCid(oldName, customerId);
        if (newName == oldName) {
            continue;
        }
        if (value->contains(newName)) {
            QBLOG(QB_JSON_DICTIONARY, WARN,
                  "Collision detected. Downloaded the same URL twice with different CIDs. (", oldName, ", ",
                  newName, "). This shouldn't happen. Skipping remap.");
            continue;
        }
        // Cloned before the erase, because record still belongs to value.
        auto* moved = static_cast<QBJsonObject*>(record->clone());
        // "cid" takes the whole id, while the key holds its low 32 bits: 4294967303 is filed under
        // "7:".
        moved->set(QBFileAttributes::CID.toString(), new QBJsonNumber(static_cast<double>(customerId)));
        value->erase(oldName);
        value->set(std::move(newName), moved);
    }
}
