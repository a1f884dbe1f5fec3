// Scope guards: each acts in its constructor and undoes it in its destructor,
// on every way out of the scope, exceptions included.
#pragma once

#include "QBLockable.h"
#include "QBMutex.h"
#include "QBObject.h"
#include "QBSynchronizedObject.h"

class QBScopedLock {
public:
    // The guard keeps a reference, so the lockable must outlive it. If lock() throws, the guard
    // was never constructed and unlock() is not called.
    explicit QBScopedLock(QBLockable& lockable) : m_lockable(lockable) { m_lockable.lock(); }
    ~QBScopedLock() { m_lockable.unlock(); }
    QBScopedLock(const QBScopedLock&) = delete;
    QBScopedLock& operator=(const QBScopedLock&) = delete;

private:
    QBLockable& m_lockable;
};

class QBSynchronizedLock {
public:
    // Takes the mutex from the object once; the destructor unlocks through m_mutex and does not go
    // back to the object.
    explicit QBSynchronizedLock(QBSynchronizedObject& object) : m_mutex(object._mutex) { QBMutexLock(m_mutex); }
    // The pointer is dereferenced at once, so it must not be null.
    explicit QBSynchronizedLock(QBSynchronizedObject* object) : QBSynchronizedLock(*object) {}
    ~QBSynchronizedLock() { QBMutexUnlock(m_mutex); }
    QBSynchronizedLock(const QBSynchronizedLock&) = delete;
    QBSynchronizedLock& operator=(const QBSynchronizedLock&) = delete;

private:
    QBMutex m_mutex;
};

class QBMutexLocker {
public:
    explicit QBMutexLocker(QBMutex mutex) : m_mutex(mutex) { QBMutexLock(m_mutex); }
    ~QBMutexLocker() { QBMutexUnlock(m_mutex); }
    QBMutexLocker(const QBMutexLocker&) = delete;
    QBMutexLocker& operator=(const QBMutexLocker&) = delete;

private:
    QBMutex m_mutex;
};

class QBInvariantGuard {
public:
    explicit QBInvariantGuard(QBObject& object) : m_object(object) { m_object.test(); }
    explicit QBInvariantGuard(QBObject* object) : QBInvariantGuard(*object) {}
    // The object must pass test() at both ends of the scope but may break its invariant in
    // between. A destructor is noexcept by default, so an exception leaving test() here would end
    // the program.
    ~QBInvariantGuard() { m_object.test(); }
    QBInvariantGuard(const QBInvariantGuard&) = delete;
    QBInvariantGuard& operator=(const QBInvariantGuard&) = delete;

private:
    QBObject& m_object;
};
