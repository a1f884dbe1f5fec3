// Lock interfaces: exclusive, and reader/writer.
#pragma once

// Abstract locks, used through a base reference; the shared kind adds a reader mode and still
// serves wherever an exclusive lock is expected. Copying is deleted.
class QBLockable {
public:
    QBLockable() = default;
    QBLockable(const QBLockable&) = delete;
    QBLockable& operator=(const QBLockable&) = delete;
    virtual ~QBLockable() = default;
    virtual void lock() = 0;
    virtual bool tryLock() = 0;
    virtual void unlock() = 0;
};

class QBSharedLockable : public QBLockable {
public:
    virtual void lockShared() = 0;
    virtual bool tryLockShared() = 0;
    virtual void unlockShared() = 0;
};
