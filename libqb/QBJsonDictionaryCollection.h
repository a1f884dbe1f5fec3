// Many JSON dictionary records of one class under string keys, shared with callers by shared
// pointer, saved and loaded as one JSON object (record key to record object). The map has its
// own recursive lock, always taken before a record's lock.
//
// A collection class supplies getKeyMap (the item class's key map) and createItem, and may
// override isValidItem, preProcessImport, postProcessExport and postProcessImport.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "QBExclusiveLockingMap.h"
#include "QBJsonDictionary.h"
#include "QBPersistable.h"

class QBJsonDictionaryCollection : public QBPersistable {
public:
    using Record = std::shared_ptr<QBJsonDictionary>;

    QBJsonDictionaryCollection() = default;
    ~QBJsonDictionaryCollection() override = default;

    // Replaces all records by those of the value (keys of the item class only; items that are
    // not objects or that isValidItem refuses are left out); takes ownership of the value.
    void loadJson(QBJsonObject* value) override;
    void clear() override;
    // One member per record: a clone of its whole object.
    QBJsonObject* getJsonRepresentation() override;
    // One member per record: its persisted representation; then postProcessExport.
    QBJsonObject* getPersistedJsonRepresentation() override;

    virtual const QBJsonDictionary::KeyMap& getKeyMap() const = 0;
    // Whether an imported record is accepted; the base accepts all.
    virtual bool isValidItem(const std::string& key, QBJsonObject* value);
    // A new record of the item class around the value (taking ownership; null gives an empty record).
    virtual Record createItem(QBJsonData* value) = 0;
    virtual void preProcessImport(QBJsonObject* value);
    virtual void postProcessExport(QBJsonObject* value);

    void getKeys(std::vector<std::string>& out);
    // The record, or an empty pointer when absent.
    Record get(const std::string& key);
    // Inserts unless the key is taken; the record, or an empty pointer when the key was taken.
    Record add(const std::string& key, const Record& record);
    Record createAndAdd(const std::string& key);
    // The record of the key, created when absent; two callers asking at once get the same one.
    Record getOrCreate(const std::string& key);
    // Whether this very record object is held.
    bool contains(const Record& record);
    void remove(const std::string& key);
    // Whether the collection holds the record and someone besides it and the caller holds it too.
    bool isItemInUse(const Record& record);
    size_t size();

    // Logs the whole collection, indented, at Warn.
    void logData();

    // The map lock, for callers that make several operations one.
    QBLockable& getLock() { return m_records; }

private:
    QBExclusiveLockingMap<QBJsonDictionary> m_records;
};
