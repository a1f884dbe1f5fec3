// A JSON dictionary record: one JSON object behind a recursive lock, with a declared
// vocabulary of typed keys. Each key is a static value of the record class carrying the
// member's JSON name, its kind and two flags: exported (handed out by exportToJson) and
// persisted (part of the saved representation).
//
// A record class derives from QBJsonDictionary and supplies getKey (its identity in a
// collection) and getKeyMap (its static key map, defined in its source file before its keys),
// and may override exportValue and postProcessImport:
//
//   QBJsonDictionary::KeyMap MyRecord::s_keys;
//   QBJsonDictionary::StringKey MyRecord::URL("url", MyRecord::s_keys, true, true);
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "QBEnumerationWithLookup.h"
#include "QBJsonLockingData.h"
#include "QBLockable.h"
#include "QBPersistable.h"

class QBJsonData;
class QBJsonObject;

// The earlier name of the keys' base; QBJsonKeyBase::getByName<QBJsonDictionary::StringKey>(map,
// name) reads as before.
using QBJsonKeyBase = QBEnumerationWithLookup;

class QBJsonDictionary : public QBLockable, public QBPersistable {
public:
    // Member name to key; a record class's keys register in its map. Never owns the keys.
    using KeyMap = QBEnumerationWithLookup::LookupMap;

    class Key;
    class StringKey;
    class NumberKey;
    class DoubleKey;
    class BoolKey;
    class ObjectKey;
    class ArrayKey;

    // Takes ownership of the value; null gives an empty object.
    explicit QBJsonDictionary(QBJsonData* value = nullptr);
    ~QBJsonDictionary() override;

    // The record's lock (that of its QBJsonLockingData, recursive).
    void lock() override;
    bool tryLock() override;
    void unlock() override;

    // The record's identity, under which a collection stores it.
    virtual std::string getKey() const = 0;
    // Applied to each value that exportToJson hands out; may return a replacement (destroying
    // the value it was given). The base returns the value.
    virtual QBJsonData* exportValue(const std::string& name, QBJsonData* value);
    // The key map of the record class.
    virtual const KeyMap& getKeyMap() const = 0;

    // Takes every member of the value, keys of the class or not; null logs and does nothing.
    void loadJson(QBJsonObject* value) override;
    void clear() override;
    QBJsonObject* getJsonRepresentation() override;
    // The representation without the members whose key is not persisted; members that are no
    // key of the class stay.
    QBJsonObject* getPersistedJsonRepresentation() override;

    std::string getString(const StringKey& key) const;
    void setString(const StringKey& key, const std::string& value);
    bool test(const BoolKey& key) const;
    void setBool(const BoolKey& key, bool value);
    int64_t calc64(const NumberKey& key) const;
    void setInt64(const NumberKey& key, int64_t value);
    void increment(const NumberKey& key, int64_t delta);
    void setDouble(const DoubleKey& key, double value);
    void erase(const Key& key);

    // The store itself: object, array and double members are read through it (getObject,
    // getArray, getDouble, contains), with the record locked while a returned pointer is used.
    QBJsonLockingData& getData() const { return *m_data; }

    // A clone of the member, or null when absent.
    QBJsonData* getJsonClone(const Key& key);

    // Fills out with exported members for the local API: every exported key when all is true,
    // else the named ones in order; an exported key the record lacks gets the kind's default.
    void exportToJson(const std::vector<std::string>& names, QBJsonObject& out, bool all);

    // Logs the whole record, indented, at Warn; the values of members named in masked (at any
    // depth) are written as "*".
    void logData(const std::set<std::string>& masked = {});
    // Replaces the value of every member named in masked, at any depth of nested objects, by
    // the text "*".
    static void maskMembers(QBJsonObject& object, const std::set<std::string>& masked);

private:
    std::shared_ptr<QBJsonLockingData> m_data;
};

// A member name registered in the key map of its record class; a later key of the same name
// takes the map entry. Lookups by name go through QBEnumerationWithLookup::getByName, e.g.
// Key::getByName<QBJsonDictionary::NumberKey>(map, "size").
class QBJsonDictionary::Key : public QBEnumerationWithLookup {
public:
    Key(std::string name, KeyMap& map, bool exported, bool persisted);

    bool isExported() const { return m_exported; }
    bool isPersisted() const { return m_persisted; }

    // The kind's default value, owned by the caller.
    virtual QBJsonData* newDefaultValue() const = 0;
    // Whether the two records agree in this key (logged at Trace when not).
    virtual bool haveEqualKeyValues(QBJsonDictionary& first, QBJsonDictionary& second) const = 0;

protected:
    // False with the message when either record lacks the member.
    bool _bothPresent(QBJsonDictionary& first, QBJsonDictionary& second) const;
    bool _differ() const;

private:
    const bool m_exported;
    const bool m_persisted;
};

class QBJsonDictionary::StringKey : public Key {
public:
    using Key::Key;
    QBJsonData* newDefaultValue() const override;
    bool haveEqualKeyValues(QBJsonDictionary& first, QBJsonDictionary& second) const override;
};

// A number read as a 64-bit integer.
class QBJsonDictionary::NumberKey : public Key {
public:
    using Key::Key;
    QBJsonData* newDefaultValue() const override;
    bool haveEqualKeyValues(QBJsonDictionary& first, QBJsonDictionary& second) const override;
};

class QBJsonDictionary::DoubleKey : public Key {
public:
    using Key::Key;
    QBJsonData* newDefaultValue() const override;
    bool haveEqualKeyValues(QBJsonDictionary& first, QBJsonDictionary& second) const override;
};

class QBJsonDictionary::BoolKey : public Key {
public:
    using Key::Key;
    QBJsonData* newDefaultValue() const override;
    bool haveEqualKeyValues(QBJsonDictionary& first, QBJsonDictionary& second) const override;
};

// Equal when both members are equal objects, or when neither is an object.
class QBJsonDictionary::ObjectKey : public Key {
public:
    using Key::Key;
    QBJsonData* newDefaultValue() const override;
    bool haveEqualKeyValues(QBJsonDictionary& first, QBJsonDictionary& second) const override;
};

// Equal when both members are equal arrays, or when neither is an array.
class QBJsonDictionary::ArrayKey : public Key {
public:
    using Key::Key;
    QBJsonData* newDefaultValue() const override;
    bool haveEqualKeyValues(QBJsonDictionary& first, QBJsonDictionary& second) const override;
};
