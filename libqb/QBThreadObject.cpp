/*
 * Runs a worker loop that holds the object's mutex except while it sleeps between steps, so
 * getName and other locking methods take turns with the steps. A stop sets an atomic flag and
 * wakes the sleeper through a separate lock and condition variable. A join reads the thread id
 * under the mutex but waits without it, because the worker needs the mutex to finish.
 */
#include "QBThreadObject.h"

#include <sched.h>

#include <chrono>
#include <cstdio>

#include "QBAutoInfo.h"
#include "QBCheck.h"
#include "QBGuards.h"

QBThreadObject::QBThreadObject() : m_stop(false), _thread(0) {}

QBThreadObject::~QBThreadObject() {
    QBEXPECT(QB_THREAD_OBJECT, !_thread);
}

void QBThreadObject::onThreadStartup() {}

int64_t QBThreadObject::onThreadLoop() {
    return -1;
}

void QBThreadObject::onThreadShutdown() {}

void QBThreadObject::start(const std::string& name) {
    QBSynchronizedLock lock(this);
    QBInvariantGuard guard(this);
    QBLOG(QB_THREAD_OBJECT, INFO, "Creating thread '", name, "'");
    QBEXPECT(QB_THREAD_OBJECT, !_thread);
    m_name = name;
    // Cleared before the thread exists; a flag left from an earlier stop would end the new loop
    // before its first step.
    m_stop.store(false);
    // The new thread's first act is to take the mutex, so it begins after _thread is stored.
    _thread = QBThreadOpen(QBThreadObject_ThreadProc, this, name);
    QBASSERT(QB_THREAD_OBJECT, _thread);
}

void QBThreadObject::stop(bool join) {
    QBLOG(QB_THREAD_OBJECT, INFO, "Stopping thread '", getName(), "'");
    m_stop.store(true);
    {
        std::lock_guard<std::mutex> wakeGuard(m_wakeLock);  // no lost wake-up for a sleeper about to wait
    }
    m_wake.notify_all();
    if (join) {
        this->join();
    }
}

void QBThreadObject::join() {
    QBLOG(QB_THREAD_OBJECT, INFO, "Joining thread '", getName(), "'");
    QBThreadId thread;
    {
        QBSynchronizedLock lock(this);
        thread = _thread;
    }
    if (thread != 0) {
        QBThreadClose(thread);
        QBSynchronizedLock lock(this);
        // The mutex was free during the wait, so another join and a new start may have stored a
        // different id, which must stay.
        if (_thread == thread) {
            _thread = 0;
        }
    }
}

std::string QBThreadObject::getName() {
    QBSynchronizedLock lock(this);
    QBInvariantGuard guard(this);
    return m_name;
}

void QBThreadObject::_sleepUnlessStopped(int64_t duration) {
    int64_t milliseconds = duration / 1000;
    if (milliseconds == 0) {
        sched_yield();
        return;
    }
    std::unique_lock<std::mutex> wakeGuard(m_wakeLock);
    // The flag is tested before waiting, so an earlier stop returns at once, and a spurious
    // wake-up goes back to waiting.
    m_wake.wait_for(wakeGuard, std::chrono::milliseconds(milliseconds), [this] { return m_stop.load(); });
}

std::string QBThreadObjectLabel(const std::string& name, QBThreadId thread) {
    char id[16];
    std::snprintf(id, sizeof id, "%08X", static_cast<unsigned>(thread));
    return "thread '" + name + "' (" + id + ")";
}

void QBThreadObject_ThreadProc(void* data) {
    QBASSERT(QB_THREAD_OBJECT, data);
    QBThreadObject* object = static_cast<QBThreadObject*>(data);
    QBSynchronizedLock lock(object);
    {
        QBAutoInfo autoInfo(QBThreadObjectLabel(object->m_name, object->_thread));
        object->onThreadStartup();
        while (!object->m_stop.load()) {
            int64_t t = object->onThreadLoop();
            if (t < 0) {
                break;
            }
            // The scoped lock above releases the mutex on exit, so it must be held again before
            // the next step or onThreadShutdown.
            QBMutexUnlock(object->_mutex);
            object->_sleepUnlessStopped(t);
            QBMutexLock(object->_mutex);
        }
        object->onThreadShutdown();
    }
}
