// The one way the process ends on a failure: a failed check, a fatal signal or a
// runtime failure is logged, a dump is requested, the log writers are flushed and the
// process exits with status 255. Also the SIGTERM flag that the service's main loop reads.
#pragma once

#include <signal.h>

#include <cstddef>

// What the kernel handed the fatal-signal handler; the dump writer gets it.
struct QBAbortSignalContext {
    int signal;
    siginfo_t* info;
    void* ucontext;
};

// Ends the process: the first caller logs "---- ERROR: UNCLEAN SHUTDOWN ----", asks for a
// dump (with the signal context when it came from a fatal signal), flushes the log writers
// and exits with 255. A caller that finds an abort in progress waits 5 s silently, then
// flushes and exits the same way.
[[noreturn]] void QBAbort(const QBAbortSignalContext* signalContext = nullptr);

// The tail of every failed check: logs "Causing hard abort (simulating SIGABRT)" and goes
// down the SIGABRT road without raising a signal.
[[noreturn]] void QBSimulateAbortSignal();

// SIGTERM only sets the termination flag (safe inside a signal handler) and returns; any
// other number is logged by name ("(unknown)" for numbers without one) and aborts.
void _QBOnSignal(int signal, const QBAbortSignalContext* signalContext = nullptr);

// The handler of the fatal signals (installed by QBThreadInit).
void QBAbortOnFatalSignal(int signal, siginfo_t* info, void* ucontext);

// The name that the abort path logs for a signal number.
const char* QBSignalName(int signal);

// Reads and clears the termination flag; when it was set, logs "System signalled SIGTERM".
// The service's main loop calls it on each pass.
bool QBTakeTerminationRequest();

// Whether a termination request is pending, without clearing it: blocking waits on other
// code paths (an HTTP exchange at start-up) give up on it and leave it for the main loop.
bool QBIsTerminationRequested();

// The dump writer: called once, on the aborting thread, possibly inside a signal handler
// (context not null), so it must be async-signal-safe. Returns whether a dump was written.
using QBMiniDumpWriter = bool (*)(const QBAbortSignalContext* signalContext);
// Installs the writer (null removes it) and returns the previous one. Without a writer the
// abort path logs that the dump was requested too early and goes on.
QBMiniDumpWriter QBSetMiniDumpWriter(QBMiniDumpWriter writer);

// Flush callbacks run after the dump, just before the process exits (log writers that
// buffer register one). Up to 16; false when full. Remove before the context dies.
using QBAbortFlushHook = void (*)(void* context);
bool QBAddAbortFlushHook(QBAbortFlushHook hook, void* context);
void QBRemoveAbortFlushHook(QBAbortFlushHook hook, void* context);
