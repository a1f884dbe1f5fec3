/*
 * Hands out a heap-allocated recursive mutex as a pointer: its holder may lock again and must
 * unlock once per lock.
 */
#include "QBMutex.h"

#include <mutex>

#include "QBCheck.h"

struct QBMutexRecord {
    std::recursive_mutex mutex;
};

QBMutex QBMutexOpen() { return new QBMutexRecord; }

void QBMutexLock(QBMutex mutex) {
    QBASSERT(QB_WIN32, mutex);
    mutex->mutex.lock();
}

void QBMutexUnlock(QBMutex mutex) {
    QBASSERT(QB_WIN32, mutex);
    mutex->mutex.unlock();
}

void QBMutexClose(QBMutex mutex) {
    QBASSERT(QB_WIN32, mutex);
    delete mutex;
}
