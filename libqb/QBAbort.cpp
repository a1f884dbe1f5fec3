#include "QBAbort.h"

#include <unistd.h>

#include <atomic>

#include "QBCheck.h"
#include "QBThread.h"

namespace {

static_assert(std::atomic<bool>::is_always_lock_free, "the signal handlers need lock-free flags");
static_assert(std::atomic<QBMiniDumpWriter>::is_always_lock_free, "the signal handlers need lock-free hooks");

// Set by the first abort; two threads failing at once must not both dump.
std::atomic<bool> g_abortInProgress{false};
// Set by the SIGTERM handler, read and cleared by the service's main loop.
std::atomic<bool> g_terminationRequested{false};
std::atomic<QBMiniDumpWriter> g_miniDumpWriter{nullptr};
std::atomic<bool> g_watchdogArmed{false};

// Whether this thread is already on the abort path; a fault there ends the process at once.
// Initial-exec so that reading it inside a signal handler never allocates.
__attribute__((tls_model("initial-exec"))) thread_local bool t_inAbortPath = false;

constexpr int kExitStatus = 255;
constexpr int64_t kSecondFailureWaitUsec = 5000000;
// A failure that hangs on the abort path (a fault while a log lock was held, a dump that
// never ends) still ends the process this long after the abort began.
constexpr unsigned kWatchdogSeconds = 30;

struct FlushSlot {
    std::atomic<bool> taken{false};
    std::atomic<void*> context{nullptr};
    std::atomic<QBAbortFlushHook> hook{nullptr};
};
constexpr size_t kFlushSlots = 16;
FlushSlot g_flushSlots[kFlushSlots];

void onWatchdog(int) {
    _exit(kExitStatus);
}

void armWatchdog() {
    if (g_watchdogArmed.exchange(true)) {
        return;
    }
    struct sigaction action {};
    action.sa_handler = onWatchdog;
    sigemptyset(&action.sa_mask);
    sigaction(SIGALRM, &action, nullptr);
    alarm(kWatchdogSeconds);
}

[[noreturn]] void flushAndExit() {
    for (FlushSlot& slot : g_flushSlots) {
        QBAbortFlushHook hook = slot.hook.load(std::memory_order_acquire);
        if (hook != nullptr) {
            hook(slot.context.load(std::memory_order_acquire));
        }
    }
    // Not exit(): static destructors would run under threads that are still working.
    _exit(kExitStatus);
}

}  // namespace

void QBAbort(const QBAbortSignalContext* signalContext) {
    t_inAbortPath = true;
    armWatchdog();
    if (g_abortInProgress.exchange(true)) {
        // A second failure while the first is being handled: no second log or dump.
        QBThreadSleep(kSecondFailureWaitUsec);
        flushAndExit();
    }
    QBLOG(QB, WARN, "---- ERROR: UNCLEAN SHUTDOWN ----");
    QBMiniDumpWriter writer = g_miniDumpWriter.load();
    if (writer != nullptr) {
        writer(signalContext);
    } else {
        QBLOG(QB_BREAKPAD, WARN, "BP - miniDump requested before breakpad was initialized");
    }
    flushAndExit();
}

void QBSimulateAbortSignal() {
    t_inAbortPath = true;
    armWatchdog();
    QBLOG(QB_WIN32, WARN, "Causing hard abort (simulating SIGABRT)");
    _QBOnSignal(SIGABRT);
    QBAbort();  // not reached: _QBOnSignal returns only for SIGTERM
}

void _QBOnSignal(int signal, const QBAbortSignalContext* signalContext) {
    if (signal == SIGTERM) {
        // Inside a signal handler: only the flag. Its reader logs the line.
        g_terminationRequested.store(true);
        return;
    }
    t_inAbortPath = true;
    armWatchdog();
    QBLOG(QB_WIN32, WARN, "Signal '", QBSignalName(signal), "' caught, aborting.");
    QBAbort(signalContext);
}

void QBAbortOnFatalSignal(int signal, siginfo_t* info, void* ucontext) {
    if (t_inAbortPath) {
        _exit(kExitStatus);
    }
    QBAbortSignalContext context{signal, info, ucontext};
    _QBOnSignal(signal, &context);
}

const char* QBSignalName(int signal) {
    switch (signal) {
        case SIGINT:
            return "SIGINT";
        case SIGILL:
            return "SIGILL";
        case SIGFPE:
            return "SIGFPE";
        case SIGSEGV:
            return "SIGSEGV";
        case SIGABRT:
            return "SIGABRT";
        case SIGBUS:
            return "SIGBUS";
        default:
            return "(unknown)";
    }
}

bool QBTakeTerminationRequest() {
    if (!g_terminationRequested.exchange(false)) {
        return false;
    }
    QBLOG(QB_WIN32, WARN, "System signalled SIGTERM");
    return true;
}

bool QBIsTerminationRequested() {
    return g_terminationRequested.load();
}

QBMiniDumpWriter QBSetMiniDumpWriter(QBMiniDumpWriter writer) {
    return g_miniDumpWriter.exchange(writer);
}

bool QBAddAbortFlushHook(QBAbortFlushHook hook, void* context) {
    if (hook == nullptr) {
        return false;
    }
    for (FlushSlot& slot : g_flushSlots) {
        bool expected = false;
        if (slot.taken.compare_exchange_strong(expected, true)) {
            slot.context.store(context, std::memory_order_release);
            slot.hook.store(hook, std::memory_order_release);
            return true;
        }
    }
    return false;
}

void QBRemoveAbortFlushHook(QBAbortFlushHook hook, void* context) {
    for (FlushSlot& slot : g_flushSlots) {
        if (slot.hook.load() == hook && slot.context.load() == context) {
            slot.hook.store(nullptr);
            slot.context.store(nullptr);
            slot.taken.store(false);
            return;
        }
    }
}
