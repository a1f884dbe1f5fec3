// One JSON value, as a rule an object, behind a recursive lock, with forgiving typed access
// to its members by name: an absent member reads as the type's default silently, a member of
// another type reads as the default with a warning, and a write replaces a member of another
// type. Nothing throws. Every accessor locks for its own duration; callers that keep a pointer
// from getObject, getArray or getJsonObject hold the lock themselves while they use it.
//
// Change stamps: every write, and every hand-out of a pointer through which the held value can
// be changed (getObject, getArray, getJsonObject, getJsonData), gives the value a new stamp from
// one process-wide counter that only grows, under the lock and before the change is made. A value
// whose stamp is not above a counter value read earlier (currentChangeStamp) has not changed since
// then, provided that handed-out pointers are used only under the lock taken for them, as the
// accessors require; a value whose stamp is above it may be in the middle of a change, which a
// reader waits for by taking the lock. The journal of the persisted state uses this to save only
// the records that changed.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "QBEnumeration.h"
#include "QBJsonData.h"
#include "QBSimpleLockable.h"

class QBJsonArray;
class QBJsonObject;

// Told, as the outermost lock of a value is let go, that a member it weighs may have changed:
// any text, object or array member (written, erased, replaced, or handed out for writing), and
// the numbers and flags it names (weighsNumber). Called under the value's lock, once for all the
// changes made under that lock; it may read the value, and what it writes itself is told again.
class QBJsonChangeObserver {
public:
    virtual ~QBJsonChangeObserver() = default;
    // Whether a write of the number or flag of that name matters to the observer.
    virtual bool weighsNumber(const std::string& key) const = 0;
    virtual void weighedMembersChanged() = 0;
};

class QBJsonLockingData : public QBRecursiveLockable {
public:
    // Takes ownership of the value; null holds an empty object. The held value's class never changes.
    explicit QBJsonLockingData(QBJsonData* value = nullptr);
    ~QBJsonLockingData() override;

    bool test(const std::string& key);
    // The number truncated toward zero; NaN reads as 0 and values beyond the 64-bit range clamp.
    int64_t calc64(const std::string& key);
    double getDouble(const std::string& key);
    std::string getString(const std::string& key);
    // Borrowed pointers into the held value.
    QBJsonObject* getObject(const std::string& key);
    QBJsonArray* getArray(const std::string& key);

    void setBool(const std::string& key, bool value);
    void setInt64(const std::string& key, int64_t value);
    void setDouble(const std::string& key, double value);
    void setString(const std::string& key, const std::string& value);
    void increment(const std::string& key, int64_t delta);

    bool contains(const std::string& key);
    // Whether the object holds the member named by the key (a record key or any named key);
    // false without a message when the held value is not an object.
    bool contains(const QBEnumeration& key);
    void erase(const std::string& key);

    // The following take ownership of the value: it is stored or destroyed.
    void replace(const std::string& name, QBJsonData* value);
    void replace(const std::string& key, const std::string& name, QBJsonData* value);
    void pushBack(const std::string& key, QBJsonData* value);
    void insertBack(const std::string& key, QBJsonData* value);

    // Empties an object or an array.
    void clear();
    // The compact text of the held value.
    std::string toString();
    // The held value when it is an object, else null; takes no lock. Counts as a change.
    QBJsonObject* getJsonObject() const;
    // The held value; takes no lock. Counts as a change.
    QBJsonData* getJsonData() const {
        _changed();
        _weighedChanged();
        return m_value;
    }
    // The held value when it is an object, else null, for reading only; takes no lock (the caller
    // holds it) and does not count as a change.
    const QBJsonObject* getConstJsonObject() const;

    // The lock, counted, so that the observer is told as the outermost lock is let go.
    void lock() override;
    bool tryLock() override;
    void unlock() override;
    // The observer of the changes (none: null); borrowed, and set or cleared while nothing else
    // uses the value (the record that owns it, as it is taken in or let go).
    void setObserver(QBJsonChangeObserver* observer);

    // The counter's value now: every later change of any value gets a larger stamp.
    static uint64_t currentChangeStamp();
    // A new stamp, larger than every stamp given out and every counter value read before.
    static uint64_t newChangeStamp();
    // What getChangeStamp reads while a new stamp is being given.
    static constexpr uint64_t kChanging = UINT64_MAX;
    // The stamp of the last change; takes no lock.
    uint64_t getChangeStamp() const;
    // Gives the value a new stamp, as a change does.
    void markChanged();

private:
    void _changed() const;
    // A member the observer weighs may change (under the lock).
    void _weighedChanged() const { m_weighedChanged = true; }
    void _numberChanged(const std::string& key, const QBJsonData* member) const;

    QBJsonData* m_value;
    mutable std::atomic<uint64_t> m_changeStamp;
    QBJsonChangeObserver* m_observer = nullptr;
    // How deep the lock is held, and whether a weighed member changed under it (both under it).
    int m_lockDepth = 0;
    mutable bool m_weighedChanged = false;
};

// The integer that a stored number stands for: truncated toward zero, NaN as 0, clamped to
// the 64-bit range.
int64_t QBJsonNumberToInt64(double value);
