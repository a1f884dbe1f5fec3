/*
 * Starts POSIX threads and tracks them by kernel thread id until somebody joins them. Creation
 * passes a handshake on its own stack to the trampoline, waits until the new thread has published
 * its id, then enters the shared record in the registry. Opening by id finds it there, and the
 * first wait joins the thread and takes it out again. The registry holds a reference of its own,
 * so a record stays findable after its creator drops the handle.
 */
#include "QBPlatformThread.h"

#include <pthread.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <unordered_map>

struct QBPlatformThreadRecord {
    QBThreadId id = 0;
    pthread_t thread{};
    bool created = false;  // started by this layer, so it can be joined
    // Guards joined and is held across the join itself, because a pthread may be joined only once.
    std::mutex joinLock;
    bool joined = false;
};

namespace {

// Every thread started here that has not been waited for yet, by id.
struct Registry {
    std::mutex lock;
    std::unordered_map<QBThreadId, QBPlatformThreadHandle> threads;
};

Registry& registry() {
    static Registry* r = new Registry;  // used by threads that may outlive static destructors
    return *r;
}

// Hands the new thread its entry and brings its id back to the creator.
struct StartHandshake {
    void (*entry)(void*);
    void* argument;
    std::mutex lock;
    std::condition_variable ready;
    QBThreadId id = 0;
    bool started = false;
};

void* trampoline(void* data) {
    StartHandshake* handshake = static_cast<StartHandshake*>(data);
    // Copied out first, because the handshake lives on the creator's stack and may be gone once
    // the lock below is released.
    void (*entry)(void*) = handshake->entry;
    void* argument = handshake->argument;
    {
        std::lock_guard<std::mutex> guard(handshake->lock);
        handshake->id = static_cast<QBThreadId>(gettid());
        handshake->started = true;
        handshake->ready.notify_one();  // under the lock: the creator frees the handshake after it
    }
    entry(argument);
    return nullptr;
}

}  // namespace

QBPlatformThreadHandle QBPlatformThreadCreate(void (*entry)(void*), void* argument, QBThreadId* id) {
    auto record = std::make_shared<QBPlatformThreadRecord>();
    record->created = true;
    StartHandshake handshake{entry, argument, {}, {}, 0, false};
    if (pthread_create(&record->thread, nullptr, trampoline, &handshake) != 0) {
        return nullptr;
    }
    {
        std::unique_lock<std::mutex> guard(handshake.lock);
        // The predicate covers a notification that came before this wait as well as a spurious
        // wakeup.
        handshake.ready.wait(guard, [&] { return handshake.started; });
        record->id = handshake.id;
    }
    {
        Registry& r = registry();
        std::lock_guard<std::mutex> guard(r.lock);
        // Plain assignment, so an ended thread that was never waited for gives way when the kernel
        // reuses its id.
        r.threads[record->id] = record;
    }
    *id = record->id;
    return record;
}

QBPlatformThreadHandle QBPlatformThreadOpen(QBThreadId id) {
    Registry& r = registry();
    std::lock_guard<std::mutex> guard(r.lock);
    auto it = r.threads.find(id);
    return it == r.threads.end() ? nullptr : it->second;
}

QBPlatformThreadHandle QBPlatformThreadOpenCurrent() {
    QBThreadId id = QBPlatformCurrentThreadId();
    QBPlatformThreadHandle handle = QBPlatformThreadOpen(id);
    // The id alone does not prove a match, since it may be a reused one; the pthread_t tells a
    // stale record from the caller's own.
    if (handle && pthread_equal(handle->thread, pthread_self())) {
        return handle;
    }
    auto record = std::make_shared<QBPlatformThreadRecord>();
    record->id = id;
    record->thread = pthread_self();
    return record;
}

void QBPlatformThreadWait(const QBPlatformThreadHandle& handle) {
    if (!handle || !handle->created || pthread_equal(handle->thread, pthread_self())) {
        return;
    }
    std::lock_guard<std::mutex> joinGuard(handle->joinLock);  // later waiters wait here for the join
    if (handle->joined) {
        return;
    }
    pthread_join(handle->thread, nullptr);
    handle->joined = true;
    Registry& r = registry();
    std::lock_guard<std::mutex> guard(r.lock);
    auto it = r.threads.find(handle->id);
    // The id may meanwhile belong to a newer thread, whose entry must stay.
    if (it != r.threads.end() && it->second == handle) {
        r.threads.erase(it);
    }
}

QBThreadId QBPlatformThreadId(const QBPlatformThreadHandle& handle) {
    return handle ? handle->id : 0;
}

QBThreadId QBPlatformCurrentThreadId() {
    return static_cast<QBThreadId>(gettid());
}

void QBPlatformSetCurrentThreadName(const std::string& name) {
    // pthread_setname_np refuses a longer name instead of cutting it.
    std::string shortName = name.substr(0, 15);
    pthread_setname_np(pthread_self(), shortName.c_str());
}
