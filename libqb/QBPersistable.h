// What the journal saves and loads: records and record collections.
#pragma once

#include <string>

class QBJsonObject;

class QBPersistable {
public:
    QBPersistable() = default;
    QBPersistable(const QBPersistable&) = delete;
    QBPersistable& operator=(const QBPersistable&) = delete;
    virtual ~QBPersistable() = default;

    // Replaces the whole content by the value; takes ownership of it.
    virtual void loadJson(QBJsonObject* value) = 0;
    // Called after a load from the journal.
    virtual void postProcessImport() {}
    // Empties the content.
    virtual void clear() = 0;
    // A new deep copy of the whole content, owned by the caller; null when there is none.
    virtual QBJsonObject* getJsonRepresentation() = 0;
    // A new deep copy of what is to be saved, owned by the caller; null when there is none.
    virtual QBJsonObject* getPersistedJsonRepresentation() = 0;

    // The run-time class name of the object, readable ("QBGlobalData"), for log lines.
    std::string getClassName() const;
};
