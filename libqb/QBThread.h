// The runtime library's threads: named threads that start through the library's
// per-thread set-up, waiting for them, sleeping in microseconds, and the process-wide
// table of the library's threads (the main thread is "(main)").
#pragma once

#include <cstdint>
#include <string>

#include "QBPlatformThread.h"

using QBThreadFunction = void (*)(void* argument);

// Starts threadProc(argument) on a new thread named name and records it in the thread
// table. Returns the thread's id, 0 when the thread cannot be created. On the new thread,
// QBThreadInit runs first; a standard exception leaving threadProc is logged and aborts.
QBThreadId QBThreadOpen(QBThreadFunction threadProc, void* argument, const std::string& name);

// Waits without a time limit for the thread to end, then removes it from the table (an id
// that the table does not know gets an expected-condition warning after the wait).
void QBThreadClose(QBThreadId thread);

// Sleeps duration / 1000 whole milliseconds; under one millisecond it only yields.
void QBThreadSleep(int64_t duration);

QBThreadId QBThreadCurrentId();

// The name under which the table holds a thread; empty when it holds no such thread.
std::string QBThreadName(QBThreadId thread);

// Creates the table (or empties it) and registers the calling thread as mainName.
void QBThreadTableOpen(const std::string& mainName);
// Frees the table; later closes find no table.
void QBThreadTableClose();
