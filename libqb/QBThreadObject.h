// An object with its own mutex and one named worker thread. The thread takes the mutex,
// runs onThreadStartup once, then onThreadLoop again and again, sleeping with the mutex
// released for the microseconds each step returns, until a step returns a negative value
// or a stop was asked for; then onThreadShutdown. Methods that other threads call on the
// object take the same mutex, so they run between steps.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>

#include "QBSynchronizedObject.h"
#include "QBThread.h"

class QBThreadObject : public QBSynchronizedObject {
public:
    QBThreadObject();
    // Owners stop and join first; a thread still recorded gets an expected-condition warning.
    ~QBThreadObject() override;

    // Once on the new thread, with the mutex held, before the first step.
    virtual void onThreadStartup();
    // One step, with the mutex held: the microseconds to sleep before the next, negative to end.
    virtual int64_t onThreadLoop();
    // Once on the thread after the last step, with the mutex held.
    virtual void onThreadShutdown();

    // Starts the thread; the process ends when it cannot be created.
    void start(const std::string& name);
    // Asks the thread to end: it runs no new step and a sleep between steps ends at once.
    // With join true, then waits for it. Must not be called with join from the object's
    // own thread or while holding the object's mutex.
    void stop(bool join);
    // Waits for the thread to end; does nothing when no thread is recorded.
    void join();
    std::string getName();

protected:
    // For a step that waits inside itself (with the mutex released): whether a stop was asked
    // for, and a sleep that ends as soon as one is.
    bool isStopRequested() const { return m_stop.load(); }
    void sleepUnlessStopped(int64_t duration) { _sleepUnlessStopped(duration); }

private:
    friend void QBThreadObject_ThreadProc(void* data);

    // Sleeps like QBThreadSleep, but returns as soon as a stop is asked for.
    void _sleepUnlessStopped(int64_t duration);

    std::string m_name;
    std::atomic<bool> m_stop;
    std::mutex m_wakeLock;
    std::condition_variable m_wake;
    QBThreadId _thread;
};

// The thread function of every QBThreadObject.
void QBThreadObject_ThreadProc(void* data);

// The label of a worker thread's start and finish lines: thread 'CLIBrain' (00000F3C).
std::string QBThreadObjectLabel(const std::string& name, QBThreadId thread);
