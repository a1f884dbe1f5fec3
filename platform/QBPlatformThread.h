// Threads as the runtime library sees them: a 32-bit id (the kernel's thread id) and
// handles that keep a thread's record alive. Any number of handles may wait for the
// same thread to end; the first wait reaps it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

using QBThreadId = uint32_t;

struct QBPlatformThreadRecord;
// Closing a handle is dropping it.
using QBPlatformThreadHandle = std::shared_ptr<QBPlatformThreadRecord>;

// Starts entry(argument) on a new thread with the default stack size and stores its id.
// Returns null (and leaves *id alone) when the thread cannot be created.
QBPlatformThreadHandle QBPlatformThreadCreate(void (*entry)(void* argument), void* argument, QBThreadId* id);

// A new handle on a thread made by QBPlatformThreadCreate that has not been waited for yet
// (running or ended); null when no such thread has this id.
QBPlatformThreadHandle QBPlatformThreadOpen(QBThreadId id);

// A handle on the calling thread. For a thread that this layer did not start (the main
// thread, for one) the handle only names it: waiting on it returns at once.
QBPlatformThreadHandle QBPlatformThreadOpenCurrent();

// Waits without a time limit for the thread to end. Returns at once for a null handle, a
// thread already waited for, a thread not started here and the calling thread itself.
void QBPlatformThreadWait(const QBPlatformThreadHandle& handle);

QBThreadId QBPlatformThreadId(const QBPlatformThreadHandle& handle);
QBThreadId QBPlatformCurrentThreadId();

// Names the calling thread for debuggers and /proc (cut to the 15 bytes the kernel keeps).
void QBPlatformSetCurrentThreadName(const std::string& name);
