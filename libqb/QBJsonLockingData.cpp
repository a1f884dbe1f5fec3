/*
 * Guards one JSON value with a recursive lock and gives typed access to the members of an object.
 * The setters take the lock, draw a new change stamp through _changed before they touch the value,
 * and note when a member that matters to the observer may have changed. unlock passes that note on
 * at the outermost level, while the lock is still held. Typed reads fall back to a default when
 * the member is absent or of another type, and the methods that are handed a JSON value take
 * ownership of it even when they refuse it.
 */
#include "QBJsonLockingData.h"

#include <cmath>
#include <limits>

#include "QBGuards.h"
#include "QBJsonArray.h"
#include "QBJsonObject.h"
#include "QBJsonValues.h"
#include "QBLog.h"

// Truncates toward zero and clamps what does not fit, because casting NaN or an out-of-range
// double to an integer is undefined. 3.9 gives 3, -3.9 gives -3, and 1e19 gives the largest
// int64_t.
int64_t QBJsonNumberToInt64(double value) {
    if (std::isnan(value)) {
        return 0;
    }
    // 2^63 is exactly representable; every double below it and at or above -2^63 converts.
    constexpr double kLimit = 9223372036854775808.0;
    // The limit itself is refused here, being one above the largest int64_t, while -2^63 passes
    // the test below because it is exactly the smallest.
    if (value >= kLimit) {
        return std::numeric_limits<int64_t>::max();
    }
    if (value < -kLimit) {
        return std::numeric_limits<int64_t>::min();
    }
    return static_cast<int64_t>(value);
}

namespace {

// The last stamp given out.
std::atomic<uint64_t> g_lastChangeStamp{0};

}  // namespace

uint64_t QBJsonLockingData::newChangeStamp() {
    // fetch_add returns the value before the addition, so the first stamp given out is 1.
    return g_lastChangeStamp.fetch_add(1) + 1;
}

// Takes ownership of the value. Null becomes an empty object, which lets the other methods use
// m_value without a null test.
QBJsonLockingData::QBJsonLockingData(QBJsonData* value)
    : m_value(value != nullptr ? value : new QBJsonObject()), m_changeStamp(newChangeStamp()) {}

QBJsonLockingData::~QBJsonLockingData() {
    delete m_value;
}

// Called under the lock, before the change is made. A reader that takes no lock sees either the
// old stamp, and then the new one is drawn after it looked (larger than any counter value read
// before), or the mark of a change in progress, or the new stamp; a reader that wants the changed
// value takes the lock, which is held until the change is done. Sequentially consistent operations
// keep the counter and the stamps in one order for all threads.
void QBJsonLockingData::_changed() const {
    // The mark covers the moment between drawing the stamp and storing it. Without it, a reader
    // could find the counter at 5 just after 5 was drawn, still see the old stamp 3 here, and
    // later take stamp 5 for a change it had already covered.
    m_changeStamp.store(kChanging);
    m_changeStamp.store(newChangeStamp());
}

uint64_t QBJsonLockingData::currentChangeStamp() {
    return g_lastChangeStamp.load();
}

uint64_t QBJsonLockingData::getChangeStamp() const {
    return m_changeStamp.load();
}

// The depth is touched only by the thread that holds the lock, so it is raised after locking and
// lowered before unlocking. unlock needs it to recognise the outermost level.
void QBJsonLockingData::lock() {
    QBRecursiveLockable::lock();
    ++m_lockDepth;
}

bool QBJsonLockingData::tryLock() {
    if (!QBRecursiveLockable::tryLock()) {
        // After a failed try the depth belongs to the thread that holds the lock and must be left
        // alone.
        return false;
    }
    ++m_lockDepth;
    return true;
}

void QBJsonLockingData::unlock() {
    // The observer reads (and may write) the value under the lock still held; what it writes is
    // told to it again, once, before the lock goes.
    for (int round = 0; round < 2 && m_lockDepth == 1 && m_weighedChanged && m_observer != nullptr; ++round) {
        // Reset before the call, so that a weighed change made by the observer itself sets it
        // again and brings the second round. The observer's own locking runs at depth 2, so its
        // unlocks do not call it from within.
        m_weighedChanged = false;
        m_observer->weighedMembersChanged();
    }
    // A note still set after the second round is dropped: an observer whose writes keep touching
    // weighed members cannot loop here, and the next holder of the lock does not inherit the note.
    if (m_lockDepth == 1) {
        m_weighedChanged = false;
    }
    --m_lockDepth;
    QBRecursiveLockable::unlock();
}

// The observer is not owned and must stay alive until it is replaced or set to null. A pending
// note is dropped, so a new observer is not told of changes made before it came.
void QBJsonLockingData::setObserver(QBJsonChangeObserver* observer) {
    QBScopedLock lock(*this);
    m_observer = observer;
    m_weighedChanged = false;
}

// Must run before the new value is stored, since it looks at the type of the old member (null when
// absent). Writing 5 over a text sets the note whatever the key; writing 5 over 4, or under a new
// key, sets it only if the observer weighs that key.
void QBJsonLockingData::_numberChanged(const std::string& key, const QBJsonData* member) const {
    // A number or flag written over a text, an object or an array takes that away.
    if (m_observer != nullptr &&
        ((member != nullptr && !member->isNumber() && !member->isBool()) || m_observer->weighsNumber(key))) {
        m_weighedChanged = true;
    }
}

// Draws a new stamp without touching the value and without a note for the observer.
void QBJsonLockingData::markChanged() {
    QBScopedLock lock(*this);
    _changed();
}

// Takes no lock, so the caller must hold it while using the pointer. What is done through the
// pointer cannot be seen here, so the record counts as changed at once; a caller that only reads
// should use getConstJsonObject, which leaves the stamp alone.
QBJsonObject* QBJsonLockingData::getJsonObject() const {
    QBJsonObject* object = m_value->asObject();
    if (object != nullptr) {
        _changed();
        _weighedChanged();
    }
    return object;
}

const QBJsonObject* QBJsonLockingData::getConstJsonObject() const {
    return m_value->asObject();
}

// No value is converted to a flag: a number 1 under the key reads as false, with a warning. An
// absent member gives false without one. The other typed readers follow the same pattern with
// their own defaults.
bool QBJsonLockingData::test(const std::string& key) {
    QBScopedLock lock(*this);
    QBJsonObject* object = m_value->asObject();
    if (object == nullptr) {
        QBLOG(QB_JSON_LOCKING, WARN, "Called QBJsonLockingData::test on non-QBJsonObject data '",
              m_value->serialize(-1), "', returning false.");
        return false;
    }
    const QBJsonData* member = object->get(key);
    if (member == nullptr) {
        return false;
    }
    if (!member->isBool()) {
        QBLOG(QB_JSON_LOCKING, WARN, "Called QBJsonLockingData::test() on non-boolean value '",
              member->serialize(-1), "' at key '", key, "', returning false.");
        return false;
    }
    return member->asBool()->getValue();
}

int64_t QBJsonLockingData::calc64(const std::string& key) {
    QBScopedLock lock(*this);
    QBJsonObject* object = m_value->asObject();
    if (object == nullptr) {
        QBLOG(QB_JSON_LOCKING, WARN, "Called QBJsonLockingData::calc64() on non-QBJsonObject object '",
              m_value->serialize(-1), "', returning 0.");
        return 0;
    }
    const QBJsonData* member = object->get(key);
    if (member == nullptr) {
        return 0;
    }
    if (!member->isNumber()) {
        QBLOG(QB_JSON_LOCKING, WARN, "Called QBJsonLockingData::calc64() on non-numeric value '",
              member->serialize(-1), "' at key '", key, "', returning 0.");
        return 0;
    }
    // Fractions are cut off and large values clamped: a stored 2.9 reads as 2.
    return QBJsonNumberToInt64(member->asNumber()->getValue());
}

// A result of 0.0 can mean a stored zero, an absent member or one of another type; contains tells
// whether the member is there.
double QBJsonLockingData::getDouble(const std::string& key) {
    QBScopedLock lock(*this);
    QBJsonObject* object = m_value->asObject();
    if (object == nullptr) {
        QBLOG(QB_JSON_LOCKING, WARN, "Called QBJsonLockingData::getDouble on non-QBJsonObject object '",
              m_value->serialize(-1), "', returning 0.0.");
        return 0.0;
    }
    const QBJsonData* member = object->get(key);
    if (member == nullptr) {
        return 0.0;
    }
    if (!member->isNumber()) {
        QBLOG(QB_JSON_LOCKING, WARN, "Called QBJsonLockingData::getDouble() on non-numeric value '",
              member->serialize(-1), "' at key '", key, "', returning 0.0.");
        return 0.0;
    }
    return member->asNumber()->getValue();
}

// The text is copied while the lock is held, so the result stays usable when another thread
// changes the member afterwards.
std::string QBJsonLockingData::getString(const std::string& key) {
    QBScopedLock lock(*this);
    QBJsonObject* object = m_value->asObject();
    if (object == nullptr) {
        QBLOG(QB_JSON_LOCKING, WARN, "Called QBJsonLockingData::getString on non-QBJsonObject data '",
              m_value->serialize(-1), "', returning \"\".");
        return std::string();
    }
    const QBJsonData* member = object->get(key);
    if (member == nullptr) {
        return std::string();
    }
    if (!member->isString()) {
        QBLOG(QB_JSON_LOCKING, WARN, "Called QBJsonLockingData::getString() on non-string value '",
              member->serialize(-1), "' at key '", key, "', returning (\"\").");
        return std::string();
    }
    return member->asString()->getValue();
}

// The pointer leads into the record and is good only until the member is replaced or erased or the
// record is cleared, so the caller should hold the lock around both the call and the use. A call
// that returns null draws no stamp.
QBJsonObject* QBJsonLockingData::getObject(const std::string& key) {
    QBScopedLock lock(*this);
    QBJsonObject* object = m_value->asObject();
    if (object == nullptr) {
        QBLOG(QB_JSON_LOCKING, WARN, "Called QBJsonLockingData::getObject on non-QBJsonObject data '",
              m_value->serialize(-1), "', returning NULL.");
        return nullptr;
    }
    QBJsonData* member = object->get(key);
    if (member == nullptr) {
        return nullptr;
    }
    if (!member->isObject()) {
        QBLOG(QB_JSON_LOCKING, WARN, "Called QBJsonLockingData::getObject() on non-QBJsonObject value '",
              member->serialize(-1), "' at key '", key, "', returning NULL.");
        return nullptr;
    }
    _changed();  // the caller may change the member through the pointer
    _weighedChanged();
    return member->asObject();
}

QBJsonArray* QBJsonLockingData::getArray(const std::string& key) {
    QBScopedLock lock(*this);
    QBJsonObject* object = m_value->asObject();
    if (object == nullptr) {
        QBLOG(QB_JSON_LOCKING, WARN, "Called QBJsonLockingData::getArray on non-QBJsonObject data '",
              m_value->serialize(-1), "', returning NULL.");
        return nullptr;
    }
    QBJsonData* member = object->get(key);
    if (member == nullptr) {
        return nullptr;
    }
    if (!member->isArray()) {
        QBLOG(QB_JSON_LOCKING, WARN, "Called QBJsonLockingData::getArray() on non-QBJsonArray value '",
              member->serialize(-1), "' at key '", key, "', returning NULL.");
        return nullptr;
    }
    // The stamp is drawn now, not when the array is changed. If the caller used the pointer after
    // giving up the lock, a reader could copy the record under the new stamp before the change was
    // made.
    _changed();  // the caller may change the member through the pointer
    _weighedChanged();
    return member->asArray();
}

void QBJsonLockingData::setBool(const std::string& key, bool value) {
    QBScopedLock lock(*this);
    // Drawn before the type is checked, so even a call that ends up doing nothing makes the record
    // look changed.
    _changed();
    QBJsonObject* object = m_value->asObject();
    if (object == nullptr) {
        QBLOG(QB_JSON_LOCKING, WARN, "Called QBJsonLockingData::setBool on non-QBJsonObject object '",
              m_value->serialize(-1), "', doing nothing.");
        return;
    }
    QBJsonData* member = object->get(key);
    _numberChanged(key, member);
    // A flag already there is rewritten in place; a member of another type is replaced by a new
    // flag.
    if (member != nullptr && member->isBool()) {
        member->asBool()->setValue(value);
    } else {
        object->set(key, new QBJsonBool(value));
    }
}

// Numbers are held as doubles, exact for every integer up to 2^53 in size. Beyond that the value
// is rounded: 9007199254740993 is stored as 9007199254740992.
void QBJsonLockingData::setInt64(const std::string& key, int64_t value) {
    QBScopedLock lock(*this);
    _changed();
    QBJsonObject* object = m_value->asObject();
    if (object == nullptr) {
        QBLOG(QB_JSON_LOCKING, WARN, "Called QBJsonLockingData::setInt64 on non-QBJsonObject object '",
              m_value->serialize(-1), "', doing nothing.");
        return;
    }
    QBJsonData* member = object->get(key);
    _numberChanged(key, member);
    if (member != nullptr && member->isNumber()) {
        member->asNumber()->setValue(static_cast<double>(value));
    } else {
        object->set(key, new QBJsonNumber(static_cast<double>(value)));
    }
}

void QBJsonLockingData::setDouble(const std::string& key, double value) {
    QBScopedLock lock(*this);
    _changed();
    QBJsonObject* object = m_value->asObject();
    if (object == nullptr) {
        QBLOG(QB_JSON_LOCKING, WARN, "Called QBJsonLockingData::setDouble on non-QBJsonObject data '",
              m_value->serialize(-1), "', doing nothing.");
        return;
    }
    QBJsonData* member = object->get(key);
    _numberChanged(key, member);
    // A flag is not a number here, so it is replaced and not converted.
    if (member != nullptr && member->isNumber()) {
        member->asNumber()->setValue(value);
    } else {
        object->set(key, new QBJsonNumber(value));
    }
}

void QBJsonLockingData::setString(const std::string& key, const std::string& value) {
    QBScopedLock lock(*this);
    _changed();
    // Called whatever the key, unlike in the number setters: weighsNumber answers for numbers and
    // flags only, and the text may also overwrite a number that was weighed.
    _weighedChanged();
    QBJsonObject* object = m_value->asObject();
    if (object == nullptr) {
        QBLOG(QB_JSON_LOCKING, WARN, "Called QBJsonLockingData::setString on non-QBJsonObject data '",
              m_value->serialize(-1), "', doing nothing.");
        return;
    }
    QBJsonData* member = object->get(key);
    if (member != nullptr && member->isString()) {
        member->asString()->setValue(value);
    } else {
        object->set(key, new QBJsonString(value));
    }
}

// An absent member counts as 0, so a delta of -3 stores -3, and on 10 it gives 7. Reading and
// writing happen under one lock, so increments from several threads are not lost, as they could be
// with calc64 followed by setInt64 without an outer lock.
void QBJsonLockingData::increment(const std::string& key, int64_t delta) {
    QBScopedLock lock(*this);
    _changed();
    QBJsonObject* object = m_value->asObject();
    if (object == nullptr) {
        QBLOG(QB_JSON_LOCKING, WARN, "Called QBJsonLockingData::increment on non-QBJsonObject data '",
              m_value->serialize(-1), "', doing nothing.");
        return;
    }
    QBJsonData* member = object->get(key);
    _numberChanged(key, member);
    if (member == nullptr) {
        object->set(key, new QBJsonNumber(static_cast<double>(delta)));
    } else if (member->isNumber()) {
        QBJsonNumber* number = member->asNumber();
        // Added as doubles, so a fraction is kept: 2.5 plus 1 gives 3.5.
        number->setValue(number->getValue() + static_cast<double>(delta));
    } else {
        // Unlike the setters, this leaves a member of another type in place.
        QBLOG(QB_JSON_LOCKING, WARN, "Can't increment non-numeric JSON value!");
    }
}

bool QBJsonLockingData::contains(const std::string& key) {
    QBScopedLock lock(*this);
    QBJsonObject* object = m_value->asObject();
    if (object == nullptr) {
        QBLOG(QB_JSON_LOCKING, WARN, "Called 'contains' on non-object JSON data '", m_value->serialize(-1),
              "'. Returning false.");
        return false;
    }
    return object->contains(key);
}

// Unlike the overload for strings, this answers false for a non-object without logging.
bool QBJsonLockingData::contains(const QBEnumeration& key) {
    QBScopedLock lock(*this);
    QBJsonObject* object = m_value->asObject();
    return object != nullptr && object->contains(key.toString());
}

// The record gets a new stamp even when the key is absent; a non-object is left alone without a
// warning.
void QBJsonLockingData::erase(const std::string& key) {
    QBScopedLock lock(*this);
    _changed();
    _weighedChanged();
    QBJsonObject* object = m_value->asObject();
    if (object != nullptr) {
        object->erase(key);
    }
}

// The caller gives the value away in every case and must not use or delete it afterwards: it goes
// into the object or is deleted here.
void QBJsonLockingData::replace(const std::string& name, QBJsonData* value) {
    QBScopedLock lock(*this);
    _changed();
    _weighedChanged();
    QBJsonObject* object = m_value->asObject();
    if (object == nullptr) {
        delete value;
        QBLOG(QB_JSON_LOCKING, WARN,
              "Called QBJsonLockingData::replace on object with non-QBJsonObject data type, doing nothing.");
        return;
    }
    object->set(name, value);
}

// Sets a member one level down: key "a" and name "b" on an empty record give {"a":{"b":value}}. A
// member under key that is not an object is kept, and the value is deleted.
void QBJsonLockingData::replace(const std::string& key, const std::string& name, QBJsonData* value) {
    QBScopedLock lock(*this);
    _changed();
    _weighedChanged();
    QBJsonObject* object = m_value->asObject();
    if (object == nullptr) {
        delete value;
        QBLOG(QB_JSON_LOCKING, WARN, "Called QBJsonLockingData::replace on non-QBJsonObject data '",
              m_value->serialize(-1), "', doing nothing.");
        return;
    }
    QBJsonData* member = object->get(key);
    if (member == nullptr) {
        member = new QBJsonObject();
        object->set(key, member);
    } else if (!member->isObject()) {
        delete value;
        QBLOG(QB_JSON_LOCKING, WARN, "Tried to replace() onto a non-QBJsonOject. Doing nothing.");
        return;
    }
    member->asObject()->set(name, value);
}

void QBJsonLockingData::pushBack(const std::string& key, QBJsonData* value) {
    QBScopedLock lock(*this);
    _changed();
    _weighedChanged();
    QBJsonObject* object = m_value->asObject();
    if (object == nullptr) {
        delete value;
        QBLOG(QB_JSON_LOCKING, WARN, "Called 'pushBack' on non-object JSON data. Doing nothing.");
        return;
    }
    QBJsonData* member = object->get(key);
    // The first value creates the array, so callers need not prepare the key. Values equal to
    // earlier ones are appended again; insertBack is the variant that leaves them out.
    if (member == nullptr) {
        member = new QBJsonArray();
        object->set(key, member);
    } else if (!member->isArray()) {
        delete value;
        QBLOG(QB_JSON_LOCKING, WARN, "Tried to pushBack() onto a non-array JSON object. Doing nothing.");
        return;
    }
    member->asArray()->append(value);
}

// Appends the value only when the array holds no equal one: 2 leaves [1,2] as it is, 3 makes it
// [1,2,3]. The value is deleted when it is not appended.
void QBJsonLockingData::insertBack(const std::string& key, QBJsonData* value) {
    QBScopedLock lock(*this);
    _changed();
    _weighedChanged();
    QBJsonObject* object = m_value->asObject();
    if (object == nullptr) {
        delete value;
        QBLOG(QB_JSON_LOCKING, WARN, "Called 'insertBack' on non-object JSON data. Doing nothing.");
        return;
    }
    QBJsonData* member = object->get(key);
    if (member == nullptr) {
        member = new QBJsonArray();
        object->set(key, member);
    } else if (!member->isArray()) {
        delete value;
        QBLOG(QB_JSON_LOCKING, WARN, "Tried to insertBack() onto a non-array JSON object. Doing nothing.");
        return;
    }
    QBJsonArray* array = member->asArray();
    // Done before the search, so that containsEqual has a real value to compare.
    if (value == nullptr) {
        value = new QBJsonNull();
    }
    if (array->containsEqual(value)) {
        delete value;
        return;
    }
    array->append(value);
}

// Keeps the kind of the value: an object becomes an empty object, an array an empty array. The old
// tree is deleted, so pointers from getJsonObject, getObject or getArray must not be used
// afterwards.
void QBJsonLockingData::clear() {
    QBScopedLock lock(*this);
    _changed();
    _weighedChanged();
    if (m_value->isObject()) {
        delete m_value;
        m_value = new QBJsonObject();
    } else if (m_value->isArray()) {
        delete m_value;
        m_value = new QBJsonArray();
    } else {
        QBLOG(QB_JSON_LOCKING, WARN, "Called 'clear' on non-object and non-array JSON type. Has no effect.");
    }
}

// Works for a value of any type. The text is built under the lock, so it shows one state of the
// record and not a half-made change.
std::string QBJsonLockingData::toString() {
    QBScopedLock lock(*this);
    return m_value->serialize(-1);
}
