// All file records by their file key. Imported records need a known "status"; records that were
// filed under customer id 0 for another customer id ("cidUpgradedFrom") live in memory under
// customer id 0 and are saved under the customer id they came from.
#pragma once

#include <string>

#include "QBJsonDictionaryCollection.h"

class QBFileCollection : public QBJsonDictionaryCollection {
public:
    const QBJsonDictionary::KeyMap& getKeyMap() const override;
    // Refuses a record without "status" or whose status is no known state (or "UNKNOWN").
    bool isValidItem(const std::string& key, QBJsonObject* value) override;
    // A new QBFileAttributes around the value (taking ownership; null gives an empty record).
    Record createItem(QBJsonData* value) override;
    // Moves records that carry "cidUpgradedFrom" to customer id 0.
    void preProcessImport(QBJsonObject* value) override;
    // Moves records that carry "cidUpgradedFrom" back to that customer id.
    void postProcessExport(QBJsonObject* value) override;
    // A file record (of exactly this class, in a collection of exactly this class) is saved as it
    // is unless it carries "cidUpgradedFrom". A derived class decides for itself.
    bool isSavedAsIs(const std::string& key, const QBJsonDictionary& record,
                     const QBJsonObject* persisted) override;
    // Whether mangleCids leaves a record of this persisted form where it is, whatever the others hold.
    static bool keepsKeyOnExport(const QBJsonObject* persisted);

    // The record of the key or, failing that, of the same key with customer id 0; empty when neither.
    Record getByFileKey(const std::string& fileKey);

    // Renames, in the object of file key to record object, every record that carries
    // "cidUpgradedFrom" to the key of customer id 0 (toZero) or of that id, and sets its "cid" to
    // match. A rename onto a key already taken is skipped with a warning.
    static void mangleCids(QBJsonObject* value, bool toZero);
};
