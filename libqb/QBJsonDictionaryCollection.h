// Many JSON dictionary records of one class under string keys, shared with callers by shared
// pointer, saved and loaded as one JSON object (record key to record object). The map has its
// own recursive lock, always taken before a record's lock.
//
// A collection class supplies getKeyMap (the item class's key map) and createItem, and may
// override isValidItem, preProcessImport, postProcessExport and postProcessImport, and follow
// its membership (onRecordAdded, onRecordRemoved, onRecordsCleared) to keep figures of its own
// about the records it holds. A class whose
// records are saved as they are (see isSavedAsIs) lets the journal save only the records that
// changed since its last saved copy.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <set>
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
    // getPersistedJsonRepresentation; the tracking is kept when every record is saved as it is.
    QBJsonObject* exportPersisted(std::unique_ptr<Tracking>& tracking) override;
    // exportPersisted record by record, when every record is saved as it is.
    bool exportPersistedMembers(std::unique_ptr<Tracking>& tracking, const MemberSink& sink) override;
    // The records changed, added or replaced since the tracked copy (by their change stamps) and
    // the removed ones; false when one of them is not saved as it is.
    bool exportPersistedChanges(Tracking& tracking, const QBJsonDigest& saved, Changes& changes) override;

    // Whether the record, kept under key, is saved as it is whatever the other records hold:
    // persisted (its persisted representation, null when it has none) depends on the record's
    // data alone, and the saved form holds it unchanged under the same key. When every record is,
    // a journal pass copies only the records that changed. The base answers false, as a derived
    // class may rewrite records in postProcessExport; a collection class that knows its records
    // and its export says so.
    virtual bool isSavedAsIs(const std::string& key, const QBJsonDictionary& record,
                             const QBJsonObject* persisted);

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

    // Logs the whole collection, indented, at Warn; the values of the records' members named
    // in masked are written as "*".
    void logData(const std::set<std::string>& masked = {});

    // The map lock, for callers that make several operations one.
    QBLockable& getLock() { return m_records; }

protected:
    // Called under the map lock as a record comes into the collection (an add, a load) or goes
    // out of it (a removal), and before a load or clear drops every record; the base does
    // nothing. An override may take a record's lock (it comes after the map lock) and must not
    // call back into the collection's membership.
    virtual void onRecordAdded(const Record& record);
    virtual void onRecordRemoved(const Record& record);
    virtual void onRecordsCleared();

private:
    class ChangeTracking;

    // Under the map lock: the membership changed.
    void _membershipChanged();

    QBExclusiveLockingMap<QBJsonDictionary> m_records;
    // The change stamp of the last insertion or removal of a record (written under the map lock).
    std::atomic<uint64_t> m_membershipStamp{0};
};
