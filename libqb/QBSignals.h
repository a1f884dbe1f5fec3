// The per-thread set-up that routes fatal signals and runtime failures into the abort
// path, and the runtime-failure hooks themselves.
#pragma once

#include <cstddef>

// Runs first on every library thread (and in QBInit for the first one): handlers for
// SIGABRT, SIGFPE, SIGILL, SIGSEGV and SIGBUS (on an alternate stack, so that a stack
// overflow is caught too; the fatal signals are blocked while one is handled, so that a fault
// inside the handler ends the process at once) and SIGTERM; SIGPIPE and SIGXFSZ ignored (the
// writes fail with EPIPE and EFBIG instead); SIGINT left alone; the new handler;
// the terminate handler (uncaught exceptions and pure-virtual calls); the seed of the thread's
// QBRandom generator, from the thread id and the service clock's seconds.
void QBThreadInit();

// Logs "Unable to allocate " size " bytes, aborting." and aborts. The standard new handler
// is not told the size, so the installed one passes 0, logged as "(unknown)".
[[noreturn]] void _QBMemoryDepletionHandler(size_t size);

// Logs "Called a pure virtual function, aborting." and aborts.
[[noreturn]] void _QBPureCallHandler();

// Logs "ERROR Invalid parameter detected in function '...', file: '...' (line), expression
// '...'" and aborts; a null argument reads "(null)". When an argument is not valid UTF-8
// the text cannot be built and the abort follows at once without it.
[[noreturn]] void _QBInvalidParameterHandler(const char* expression, const char* function, const char* file,
                                             unsigned line);

// The terminate handler: an uncaught exception is logged with its text; a terminate
// without one is taken for a pure-virtual call.
[[noreturn]] void _QBTerminateHandler();
