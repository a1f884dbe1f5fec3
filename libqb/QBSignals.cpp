#include "QBSignals.h"

#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <new>

#include "QBAbort.h"
#include "QBCheck.h"
#include "QBString.h"
#include "QBThread.h"
#include "QBTimeClock.h"

namespace {

// Large enough for the abort path's logging to run on it (also under the sanitizers).
constexpr size_t kAltStackSize = 256 * 1024;
// Given back to the heap when memory runs out, so that the abort lines can still be built.
constexpr size_t kMemoryReserveSize = 256 * 1024;
std::atomic<char*> g_memoryReserve{nullptr};

__attribute__((tls_model("initial-exec"))) thread_local bool t_inMemoryHandler = false;

const int kFatalSignals[] = {SIGABRT, SIGFPE, SIGILL, SIGSEGV, SIGBUS};

// The thread's alternate signal stack, so that the handlers also run after a stack overflow.
// Unmapped when the thread ends.
struct AltStack {
    void* mapping = nullptr;
    size_t mappingSize = 0;
    void* base = nullptr;

    ~AltStack() {
        if (mapping == nullptr) {
            return;
        }
        stack_t current{};
        if (sigaltstack(nullptr, &current) == 0 && current.ss_sp == base) {
            stack_t off{};
            off.ss_flags = SS_DISABLE;
            sigaltstack(&off, nullptr);
        }
        munmap(mapping, mappingSize);
    }
};
thread_local AltStack t_altStack;

void ensureAltStack() {
    if (t_altStack.mapping != nullptr) {
        return;
    }
    stack_t current{};
    if (sigaltstack(nullptr, &current) == 0 && (current.ss_flags & SS_DISABLE) == 0 &&
        current.ss_size >= kAltStackSize) {
        return;
    }
    size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    size_t size = kAltStackSize + page;
    void* mapping =
        mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (mapping == MAP_FAILED) {
        return;
    }
    mprotect(mapping, page, PROT_NONE);  // a guard page below the stack
    stack_t stack{};
    stack.ss_sp = static_cast<char*>(mapping) + page;
    stack.ss_size = kAltStackSize;
    if (sigaltstack(&stack, nullptr) != 0) {
        munmap(mapping, size);
        return;
    }
    t_altStack.mapping = mapping;
    t_altStack.mappingSize = size;
    t_altStack.base = stack.ss_sp;
}

void onTerminationSignal(int) {
    _QBOnSignal(SIGTERM);
}

void installSignalHandlers() {
    struct sigaction fatal {};
    fatal.sa_sigaction = QBAbortOnFatalSignal;
    // Every fatal signal stays blocked while the handler runs: a fault inside it then ends the
    // process at once with the default action, instead of entering the handler again on the
    // same alternate stack until that overflows. (A fault on the abort path outside a handler,
    // e.g. in QBSimulateAbortSignal, enters the handler, whose guard exits at once.)
    fatal.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&fatal.sa_mask);
    for (int signal : kFatalSignals) {
        sigaddset(&fatal.sa_mask, signal);
    }
    for (int signal : kFatalSignals) {
        sigaction(signal, &fatal, nullptr);
    }

    struct sigaction termination {};
    termination.sa_handler = onTerminationSignal;
    termination.sa_flags = SA_RESTART;
    sigemptyset(&termination.sa_mask);
    sigaction(SIGTERM, &termination, nullptr);

    // Writes to closed sockets and pipes fail with EPIPE, and writes past the file-size limit
    // with EFBIG, instead of ending the process.
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGPIPE, &ignore, nullptr);
    sigaction(SIGXFSZ, &ignore, nullptr);
}

void onNewFailure() {
    if (t_inMemoryHandler) {
        _exit(255);  // the abort lines themselves found no memory
    }
    _QBMemoryDepletionHandler(0);
}

void ensureMemoryReserve() {
    if (g_memoryReserve.load() != nullptr) {
        return;
    }
    char* reserve = new char[kMemoryReserveSize];
    char* expected = nullptr;
    if (!g_memoryReserve.compare_exchange_strong(expected, reserve)) {
        delete[] reserve;
    }
}

// Seeds the thread's generator (QBRandom) from the thread id and the service clock:
// (id rotated left by 16) ^ (t >> 16) ^ (t << 16), t the low 32 bits of the seconds.
void seedRandom() {
    uint32_t id = QBThreadCurrentId();
    uint32_t rotated = (id << 16) | (id >> 16);
    uint32_t t = static_cast<uint32_t>(QBGetTimeUsec() / 1000000);
    QBRandomSeed(rotated ^ (t >> 16) ^ (t << 16));
}

}  // namespace

void QBThreadInit() {
    installSignalHandlers();
    ensureAltStack();
    // Error modes and the invalid-parameter hook have no counterpart here.
    ensureMemoryReserve();
    std::set_new_handler(onNewFailure);
    std::set_terminate(_QBTerminateHandler);
    seedRandom();
}

void _QBMemoryDepletionHandler(size_t size) {
    delete[] g_memoryReserve.exchange(nullptr);
    t_inMemoryHandler = true;
    if (size == 0) {
        QBLOG_ALWAYS(QB_WIN32, ERROR, "Unable to allocate (unknown) bytes, aborting.");
    } else {
        QBLOG_ALWAYS(QB_WIN32, ERROR, "Unable to allocate ", size, " bytes, aborting.");
    }
    QBSimulateAbortSignal();
}

void _QBPureCallHandler() {
    QBLOG_ALWAYS(QB_WIN32, ERROR, "Called a pure virtual function, aborting.");
    QBSimulateAbortSignal();
}

void _QBInvalidParameterHandler(const char* expression, const char* function, const char* file,
                                unsigned line) {
    const char* parts[] = {expression, function, file};
    for (const char*& part : parts) {
        if (part == nullptr) {
            part = "(null)";
        } else if (!QBIsValidUtf8(part)) {
            QBAbort();
        }
    }
    QBLOG_ALWAYS(QB_WIN32, ERROR, "ERROR Invalid parameter detected in function '", parts[1], "', file: '",
                 parts[2], "' (", line, "), expression '", parts[0], "'");
    QBSimulateAbortSignal();
}

void _QBTerminateHandler() {
    if (std::exception_ptr current = std::current_exception()) {
        try {
            std::rethrow_exception(current);
        } catch (const std::exception& e) {
            QBLOG_ALWAYS(QB_WIN32, ERROR, "ERROR Uncaught 'exception' exception, aborting. (", e.what(), ")");
        } catch (...) {
            QBLOG_ALWAYS(QB_WIN32, ERROR, "ERROR Uncaught exception of unknown type, aborting.");
        }
        QBSimulateAbortSignal();
    }
    _QBPureCallHandler();
}
