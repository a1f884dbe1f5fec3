// The two lockables over standard mutexes: a recursive exclusive one and a
// (non-recursive) reader/writer one.
#pragma once

#include <mutex>
#include <shared_mutex>

#include "QBLockable.h"

// Forwards to the mutex, so the mutex's own rules hold: the thread that locked must unlock, and a
// std::recursive_mutex needs one unlock for each successful lock or tryLock.
template <typename Mutex>
class QBSimpleLockable : public QBLockable {
public:
    void lock() override { m_mutex.lock(); }
    bool tryLock() override { return m_mutex.try_lock(); }
    void unlock() override { m_mutex.unlock(); }

private:
    Mutex m_mutex;
};

// Shared holders must release with unlockShared and exclusive ones with unlock. With
// std::shared_mutex, a thread that holds it in either mode must not lock it again.
template <typename SharedMutex>
class QBSimpleSharedLockable : public QBSharedLockable {
public:
    void lock() override { m_mutex.lock(); }
    bool tryLock() override { return m_mutex.try_lock(); }
    void unlock() override { m_mutex.unlock(); }
    void lockShared() override { m_mutex.lock_shared(); }
    bool tryLockShared() override { return m_mutex.try_lock_shared(); }
    void unlockShared() override { m_mutex.unlock_shared(); }

private:
    SharedMutex m_mutex;
};

using QBRecursiveLockable = QBSimpleLockable<std::recursive_mutex>;
using QBSharedMutexLockable = QBSimpleSharedLockable<std::shared_mutex>;
