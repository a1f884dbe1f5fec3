/*
 * Starts, waits for and names threads, and keeps a process-wide map from thread id to name and
 * handle under one mutex. An open passes a heap record to the new thread, which frees it before
 * running the caller's function; the opener then files the handle in the map. A close waits for
 * the thread first and removes its entry afterwards. The map exists only from QBThreadTableOpen to
 * QBThreadTableClose, and outside that span opens skip it and name lookups return an empty string.
 */
#include "QBThread.h"

#include <sched.h>
#include <time.h>

#include <cerrno>
#include <exception>
#include <map>
#include <mutex>

#include "QBAbort.h"
#include "QBCheck.h"
#include "QBSignals.h"

namespace {

struct ThreadEntry {
    std::string name;
    QBThreadId threadID = 0;
    QBPlatformThreadHandle handle;
};
using ThreadMap = std::map<QBThreadId, ThreadEntry>;

struct ThreadTable {
    ThreadMap entries;
};

// Guards the table pointer and the table. It lives as long as the process, so a close
// after the library stopped finds no table instead of a freed lock.
std::mutex g_tableLock;
// Null before QBThreadTableOpen and again after QBThreadTableClose, so it is tested under
// g_tableLock before use. registerLocked leaves both the lock and the test to its caller.
ThreadTable* g_table = nullptr;

// What the new thread copies out and frees before it runs the function.
struct StartRecord {
    QBThreadFunction threadProc;
    void* argument;
    std::string name;
};

// Registering an id already present drops the old handle and replaces handle and name.
void registerLocked(QBThreadId threadID, QBPlatformThreadHandle handle, const std::string& name) {
    ThreadEntry& entry = g_table->entries[threadID];
    entry.name = name;
    entry.threadID = threadID;
    entry.handle = std::move(handle);
}

}  // namespace

static void _QBThreadEntry(void* data) {
    QBThreadInit();
    StartRecord* record = static_cast<StartRecord*>(data);
    QBThreadFunction threadProc = record->threadProc;
    void* argument = record->argument;
    std::string name = std::move(record->name);
    // The new thread owns the record. Freeing it before threadProc runs means that nothing is left
    // over even if that function never returns.
    delete record;
    QBPlatformSetCurrentThreadName(name);
    try {
        threadProc(argument);
    } catch (const std::exception& e) {
        QBLOG(QB_WIN32, WARN, "ERROR Uncaught 'exception' exception in thread, aborting. (", e.what(), ")");
        QBAbort();
    }
}

QBThreadId QBThreadOpen(QBThreadFunction threadProc, void* argument, const std::string& name) {
    QBASSERT(QB_WIN32, threadProc);
    StartRecord* record = new StartRecord{threadProc, argument, name};
    QBThreadId threadID = 0;
    QBPlatformThreadHandle handle = QBPlatformThreadCreate(_QBThreadEntry, record, &threadID);
    // No thread took over the record, so it is still this function's to free.
    if (!handle) {
        delete record;
        return 0;
    }
    std::lock_guard<std::mutex> guard(g_tableLock);
    if (g_table != nullptr) {
        registerLocked(threadID, std::move(handle), name);
    }
    return threadID;
}

void QBThreadClose(QBThreadId thread) {
    QBASSERT(QB_WIN32, thread);
    // Waits before taking g_tableLock, so other threads, and the ending one, can still use the
    // table in the meantime.
    QBPlatformThreadWait(QBPlatformThreadOpen(thread));
    bool known = false;
    QBPlatformThreadHandle handle;  // dropped outside the lock
    {
        std::lock_guard<std::mutex> guard(g_tableLock);
        if (g_table != nullptr) {
            auto it = g_table->entries.find(thread);
            if (it != g_table->entries.end()) {
                known = true;
                handle = std::move(it->second.handle);
                g_table->entries.erase(it);
            }
        }
    }
    if (!known) {
        // The expected-condition warning on the table lookup, logged outside the table's lock.
        QBLOG(QB_WIN32, WARN,
              "Expected condition false. (QBAssocContains( QBThread_threadIDThreadMap, threadID ))");
    }
}

void QBThreadSleep(int64_t duration) {
    QBASSERT(QB_WIN32, duration >= 0);
    int64_t milliseconds = duration / 1000;
    if (milliseconds == 0) {
        sched_yield();
        return;
    }
    // 2500999 microseconds become 2500 milliseconds, split here into 2 seconds and 500000000
    // nanoseconds.
    struct timespec remaining {
        static_cast<time_t>(milliseconds / 1000), static_cast<long>(milliseconds % 1000) * 1000000L
    };
    // nanosleep writes the unslept time back into remaining, so a sleep cut short by a signal
    // continues with the rest instead of starting over.
    while (nanosleep(&remaining, &remaining) == -1 && errno == EINTR) {
    }
}

QBThreadId QBThreadCurrentId() {
    return QBPlatformCurrentThreadId();
}

std::string QBThreadName(QBThreadId thread) {
    std::lock_guard<std::mutex> guard(g_tableLock);
    if (g_table == nullptr) {
        return std::string();
    }
    auto it = g_table->entries.find(thread);
    return it == g_table->entries.end() ? std::string() : it->second.name;
}

void QBThreadTableOpen(const std::string& mainName) {
    QBPlatformThreadHandle current = QBPlatformThreadOpenCurrent();
    QBThreadId currentID = QBPlatformThreadId(current);
    // Declared before the guard and therefore destroyed after it, when the lock is already
    // released.
    ThreadMap old;  // handles dropped outside the lock
    std::lock_guard<std::mutex> guard(g_tableLock);
    if (g_table == nullptr) {
        g_table = new ThreadTable;
    }
    old.swap(g_table->entries);
    registerLocked(currentID, std::move(current), mainName);
}

void QBThreadTableClose() {
    ThreadTable* table;
    {
        std::lock_guard<std::mutex> guard(g_tableLock);
        table = g_table;
        g_table = nullptr;
    }
    // With g_table already null no other thread can reach the table, so the delete needs no lock.
    delete table;
}
