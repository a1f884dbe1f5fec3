/*
 * Implements a record as a thin layer over a lockable JSON store: typed keys supply the member
 * names, and reads and writes are passed on to the store. Operations that span several steps, such
 * as loading, copying and exporting, hold the store's lock throughout and hand out clones, so
 * callers never keep pointers into the store. Saving and logging start from such a copy and filter
 * or mask it without touching the record. The key classes at the end supply default values for
 * export and compare one member across two records.
 */
#include "QBJsonDictionary.h"

#include <utility>

#include "QBGuards.h"
#include "QBJsonArray.h"
#include "QBJsonObject.h"
#include "QBJsonValues.h"
#include "QBLog.h"

QBJsonDictionary::QBJsonDictionary(QBJsonData* value) : m_data(std::make_shared<QBJsonLockingData>(value)) {}

QBJsonDictionary::~QBJsonDictionary() = default;

void QBJsonDictionary::lock() {
    m_data->lock();
}
bool QBJsonDictionary::tryLock() {
    return m_data->tryLock();
}
void QBJsonDictionary::unlock() {
    m_data->unlock();
}

// The pointer returned here is what exportToJson places in its output, so an override passes on
// either the given value or its replacement.
QBJsonData* QBJsonDictionary::exportValue(const std::string&, QBJsonData* value) {
    return value;
}

void QBJsonDictionary::loadJson(QBJsonObject* value) {
    if (value == nullptr) {
        QBLOG(QB_JSON_DICTIONARY, WARN, "Asked to load NULL Json object, returning.");
        return;
    }
    {
        // Clearing and refilling under one lock keeps other threads that take it from seeing a
        // half-loaded record. The null case returned before this, leaving the old members in
        // place.
        QBScopedLock lock(*m_data);
        m_data->clear();
        for (const auto& [name, member] : *value) {
            m_data->replace(name, member->clone());
        }
    }
    // The store received clones, so the source tree is still complete and is destroyed here, after
    // the lock is released.
    delete value;
}

void QBJsonDictionary::clear() {
    m_data->clear();
}

QBJsonObject* QBJsonDictionary::getJsonRepresentation() {
    QBScopedLock lock(*m_data);
    // The copy is made while the lock is held, because the object still belongs to the store. Null
    // comes back when the store's data is not an object.
    const QBJsonObject* object = m_data->getConstJsonObject();
    return object != nullptr ? new QBJsonObject(*object) : nullptr;
}

QBJsonObject* QBJsonDictionary::getPersistedJsonRepresentation() {
    QBJsonObject* copy = getJsonRepresentation();
    if (copy == nullptr) {
        return nullptr;
    }
    // Erasing works on the private copy, so the record keeps its unpersisted members. The loop
    // runs over the declared keys, not the members, which is why a member without a key is left in
    // the copy.
    for (const auto& [name, entry] : getKeyMap()) {
        const auto* key = dynamic_cast<const Key*>(entry);
        if (key != nullptr && !key->isPersisted()) {
            copy->erase(name);
        }
    }
    return copy;
}

// The accessors from here to erase use only the key's name at run time; the key's class is checked
// at compile time, so a NumberKey cannot be passed to getString.
std::string QBJsonDictionary::getString(const StringKey& key) const {
    return m_data->getString(key.toString());
}
void QBJsonDictionary::setString(const StringKey& key, const std::string& value) {
    m_data->setString(key.toString(), value);
}
bool QBJsonDictionary::test(const BoolKey& key) const {
    return m_data->test(key.toString());
}
void QBJsonDictionary::setBool(const BoolKey& key, bool value) {
    m_data->setBool(key.toString(), value);
}
int64_t QBJsonDictionary::calc64(const NumberKey& key) const {
    return m_data->calc64(key.toString());
}
void QBJsonDictionary::setInt64(const NumberKey& key, int64_t value) {
    m_data->setInt64(key.toString(), value);
}
void QBJsonDictionary::increment(const NumberKey& key, int64_t delta) {
    m_data->increment(key.toString(), delta);
}
void QBJsonDictionary::setDouble(const DoubleKey& key, double value) {
    m_data->setDouble(key.toString(), value);
}
void QBJsonDictionary::erase(const Key& key) {
    m_data->erase(key.toString());
}

QBJsonData* QBJsonDictionary::getJsonClone(const Key& key) {
    QBScopedLock lock(*m_data);
    const QBJsonObject* object = m_data->getConstJsonObject();
    if (object == nullptr) {
        QBLOG(QB_JSON_DICTIONARY, WARN, "Tried to 'getObject' on non-object JSON data.");
        return nullptr;
    }
    // The member pointer is valid only while the store is locked, hence the clone before
    // returning. An absent member gives null without a log line, unlike a store that holds no
    // object.
    const QBJsonData* member = object->get(key.toString());
    return member != nullptr ? member->clone() : nullptr;
}

void QBJsonDictionary::exportToJson(const std::vector<std::string>& names, QBJsonObject& out, bool all) {
    // One lock for the whole export: the values handed out are one state of the record, never
    // a path from before a change beside a status from after it.
    QBScopedLock lock(*m_data);
    const KeyMap& keys = getKeyMap();
    auto exportKey = [&](const Key& key) {
        // getJsonClone takes the record's lock again while this method holds it, which works only
        // because the lock is recursive.
        QBJsonData* value = getJsonClone(key);
        if (value == nullptr) {
            // A declared key that the record lacks still appears in the output: a missing
            // NumberKey member comes out as 0 and a missing StringKey member as an empty string,
            // before exportValue sees it.
            value = key.newDefaultValue();
        }
        out.set(key.toString(), exportValue(key.toString(), value));
    };
    // With all set, names is ignored and the output is filled in the order of the key map.
    if (all) {
        for (const auto& entry : keys) {
            const auto* key = dynamic_cast<const Key*>(entry.second);
            if (key != nullptr && key->isExported()) {
                exportKey(*key);
            }
        }
        return;
    }
    for (const std::string& name : names) {
        const Key* key = Key::getByName<Key>(keys, name);
        if (key == nullptr) {
            QBLOG(QB_JSON_DICTIONARY, WARN, "Couldn't find a key with name '", name, "', skipping.");
        } else if (key->isExported()) {
            exportKey(*key);
        }
    }
}

void QBJsonDictionary::logData(const std::set<std::string>& masked) {
    // Checked first so that a disabled log level costs no copying or serializing.
    if (!QBLOG_ENABLED(QB_JSON_DICTIONARY, WARN)) {
        return;
    }
    QBJsonObject* representation = getJsonRepresentation();
    if (representation == nullptr) {
        QBLOG(QB_JSON_DICTIONARY, WARN, "getJsonRepresentation() failed");
        return;
    }
    // Masking changes the copy only; it has to come before serialize, since the text is logged as
    // it stands.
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

void QBJsonDictionary::maskMembers(QBJsonObject& object, const std::set<std::string>& masked) {
    if (masked.empty()) {
        return;
    }
    // The names are collected first so that replacing members does not happen while the object is
    // being iterated.
    std::vector<std::string> names;
    for (const auto& member : object) {
        names.push_back(member.first);
    }
    for (const std::string& name : names) {
        if (masked.count(name) != 0) {
            // A masked name is replaced whole, whatever its type, and not descended into. With
            // "token" masked, {"a":{"token":"x"},"b":1} becomes {"a":{"token":"*"},"b":1}: "a" is
            // entered by the recursion and "b" is left alone.
            object.set(name, new QBJsonString("*"));
        } else if (QBJsonData* value = object.get(name); value != nullptr && value->isObject()) {
            maskMembers(*static_cast<QBJsonObject*>(value), masked);
        }
    }
}

// Keys

QBJsonDictionary::Key::Key(std::string name, KeyMap& map, bool exported, bool persisted)
    : QBEnumerationWithLookup(std::move(name), map), m_exported(exported), m_persisted(persisted) {}

// A member missing from both records also gives false, so the comparisons below treat two records
// that both lack it as not equal.
bool QBJsonDictionary::Key::_bothPresent(QBJsonDictionary& first, QBJsonDictionary& second) const {
    if (!first.getData().contains(toString()) || !second.getData().contains(toString())) {
        QBLOG(QB_JSON_DICTIONARY, TRACE, "Key ", toString(), " is not present in both the dictionaries");
        return false;
    }
    return true;
}

// Returns false so that callers can write "equal || _differ()": the message is logged only when
// the values differ, and the whole expression is then false.
bool QBJsonDictionary::Key::_differ() const {
    QBLOG(QB_JSON_DICTIONARY, TRACE, "Key ", toString(), " differs in value in the dictionaries");
    return false;
}

namespace {

// Compares two container members of one name: equal values, or neither of the wanted type.
bool haveEqualContainers(QBJsonDictionary& first, QBJsonDictionary& second, const std::string& name,
                         QBJsonData::Type type, bool& presentInOneOnly) {
    // Both locks stay held until the comparison ends, because x and y point into the two stores.
    // Passing the same record twice works, as its lock is recursive.
    QBScopedLock firstLock(first);
    QBScopedLock secondLock(second);
    const QBJsonObject* a = first.getData().getConstJsonObject();
    const QBJsonObject* b = second.getData().getConstJsonObject();
    const QBJsonData* x = a != nullptr ? a->get(name) : nullptr;
    const QBJsonData* y = b != nullptr ? b->get(name) : nullptr;
    // A member of another type counts like an absent one. For Type::Object, null against null
    // gives true, while {} against null gives false with presentInOneOnly set, which lets the
    // caller log that case separately.
    const bool xTyped = x != nullptr && x->type() == type;
    const bool yTyped = y != nullptr && y->type() == type;
    presentInOneOnly = xTyped != yTyped;
    if (!xTyped && !yTyped) {
        return true;
    }
    return xTyped && yTyped && x->equals(y);
}

}  // namespace

QBJsonData* QBJsonDictionary::StringKey::newDefaultValue() const {
    return new QBJsonString();
}
bool QBJsonDictionary::StringKey::haveEqualKeyValues(QBJsonDictionary& first,
                                                     QBJsonDictionary& second) const {
    if (!_bothPresent(first, second)) {
        return false;
    }
    return first.getData().getString(toString()) == second.getData().getString(toString()) || _differ();
}

QBJsonData* QBJsonDictionary::NumberKey::newDefaultValue() const {
    return new QBJsonNumber(0);
}
bool QBJsonDictionary::NumberKey::haveEqualKeyValues(QBJsonDictionary& first,
                                                     QBJsonDictionary& second) const {
    if (!_bothPresent(first, second)) {
        return false;
    }
    // Both members are compared as calc64 returns them, not by their JSON text or type.
    return first.getData().calc64(toString()) == second.getData().calc64(toString()) || _differ();
}

QBJsonData* QBJsonDictionary::DoubleKey::newDefaultValue() const {
    return new QBJsonNumber(0);
}
bool QBJsonDictionary::DoubleKey::haveEqualKeyValues(QBJsonDictionary& first,
                                                     QBJsonDictionary& second) const {
    if (!_bothPresent(first, second)) {
        return false;
    }
    // An exact comparison without tolerance: values that differ only by rounding count as
    // different.
    return first.getData().getDouble(toString()) == second.getData().getDouble(toString()) || _differ();
}

QBJsonData* QBJsonDictionary::BoolKey::newDefaultValue() const {
    return new QBJsonBool(false);
}
bool QBJsonDictionary::BoolKey::haveEqualKeyValues(QBJsonDictionary& first, QBJsonDictionary& second) const {
    if (!_bothPresent(first, second)) {
        return false;
    }
    return first.getData().test(toString()) == second.getData().test(toString()) || _differ();
}

QBJsonData* QBJsonDictionary::ObjectKey::newDefaultValue() const {
    return new QBJsonObject();
}
bool QBJsonDictionary::ObjectKey::haveEqualKeyValues(QBJsonDictionary& first,
                                                     QBJsonDictionary& second) const {
    if (!_bothPresent(first, second)) {
        return false;
    }
    bool presentInOneOnly = false;
    if (haveEqualContainers(first, second, toString(), QBJsonData::Type::Object, presentInOneOnly)) {
        return true;
    }
    // Exactly one side holds an object, so the log says so. Otherwise both hold objects with
    // different contents, and _differ reports that.
    if (presentInOneOnly) {
        QBLOG(QB_JSON_DICTIONARY, TRACE, "Key ", toString(),
              " present, but value is NULL in one of the dictionaries");
        return false;
    }
    return _differ();
}

QBJsonData* QBJsonDictionary::ArrayKey::newDefaultValue() const {
    return new QBJsonArray();
}
bool QBJsonDictionary::ArrayKey::haveEqualKeyValues(QBJsonDictionary& first, QBJsonDictionary& second) const {
    if (!_bothPresent(first, second)) {
        return false;
    }
    bool presentInOneOnly = false;
    // Arrays are compared element by element in order, so the same elements in another order make
    // the key differ.
    if (haveEqualContainers(first, second, toString(), QBJsonData::Type::Array, presentInOneOnly)) {
        return true;
    }
    if (presentInOneOnly) {
        QBLOG(QB_JSON_DICTIONARY, TRACE, "Key ", toString(),
              " present, but value is NULL in one of the dictionaries");
        return false;
    }
    return _differ();
}
