/*
 * Turns accepted sockets into account answers, on the calling thread when that suffices and
 * otherwise on one worker. start() fills a Lookup that no other thread can see yet, then either
 * answers it or queues it in m_waiting under m_lock. _run() swaps the whole queue out and passes
 * it to _finish() with the lock released, so start() can go on queueing during a table read.
 * Readers need no lock: m_answered publishes m_result.
 */
#include "CLICallerLookups.h"

#include <cerrno>
#include <utility>

#include "QBThread.h"

void CLICallerLookups::Lookup::_answer(const PlatformSocketOwner::Result& result) {
    m_result = result;
    // Stored after m_result, with release order, so a thread that sees answered() return true also
    // sees the complete result.
    m_answered.store(true, std::memory_order_release);
}

CLICallerLookups::CLICallerLookups(std::function<void()> wake) : m_wake(std::move(wake)) {}

CLICallerLookups::~CLICallerLookups() {
    QBThreadId thread = 0;
    {
        const std::lock_guard<std::mutex> guard(m_lock);
        m_stop = true;
        thread = m_thread;
    }
    // The worker needs m_lock to see m_stop, so the lock is given up before the thread is closed.
    m_work.notify_all();
    if (thread != 0) {
        QBThreadClose(thread);
    }
}

std::shared_ptr<const CLICallerLookups::Lookup> CLICallerLookups::start(int acceptedFd) {
    auto lookup = std::make_shared<Lookup>();
    if (const int error = PlatformSocketOwner::callerEndpoints(acceptedFd, lookup->m_caller); error != 0) {
        PlatformSocketOwner::Result failed;
        failed.error = error;
        lookup->_answer(failed);
        return lookup;
    }
    lookup->m_tablesNeeded = !PlatformSocketOwner::askQuickly(lookup->m_caller, lookup->m_result);
    // A quick answer whose check could not be made quickly stays in m_result, and _finish() starts
    // from it.
    if (!lookup->m_tablesNeeded && PlatformSocketOwner::dropOwnSocketQuickly(lookup->m_result)) {
        lookup->_answer(lookup->m_result);
        return lookup;
    }
    {
        const std::lock_guard<std::mutex> guard(m_lock);
        // m_started stays true even if the thread could not be opened, so opening is tried only
        // once.
        if (!m_started) {
            m_started = true;
            m_thread = QBThreadOpen(&CLICallerLookups::_threadProc, this, "CLICallerLookups");
        }
        if (m_thread != 0) {
            m_waiting.push_back(lookup);
            m_work.notify_one();
            return lookup;
        }
    }
    // No worker: the rest is made here.
    _finish({lookup});
    return lookup;
}

size_t CLICallerLookups::waiting() const {
    const std::lock_guard<std::mutex> guard(m_lock);
    return m_waiting.size();
}

void CLICallerLookups::_threadProc(void* self) {
    static_cast<CLICallerLookups*>(self)->_run();
}

void CLICallerLookups::_run() {
    std::unique_lock<std::mutex> guard(m_lock);
    for (;;) {
        m_work.wait(guard, [this] { return m_stop || !m_waiting.empty(); });
        // Stopping counts only once the queue is empty, so look-ups queued before it are still
        // answered.
        if (m_waiting.empty()) {
            return;  // stopped
        }
        // Every look-up waiting now is in this batch; those that come during it, in the next.
        std::vector<std::shared_ptr<Lookup>> taken;
        taken.swap(m_waiting);
        guard.unlock();
        if (_finish(taken)) {
            m_tableReads.fetch_add(1, std::memory_order_relaxed);
        }
        if (m_wake) {
            m_wake();
        }
        guard.lock();
    }
}

bool CLICallerLookups::_finish(const std::vector<std::shared_ptr<Lookup>>& lookups) {
    std::vector<PlatformSocketOwner::Endpoints> callers;
    // Maps table answers back to their look-ups: if look-ups 0 and 2 of three need the tables,
    // this holds 0 and 2, and read[1] goes to answers[2].
    std::vector<size_t> fromTables;
    for (size_t i = 0; i < lookups.size(); ++i) {
        if (lookups[i]->m_tablesNeeded) {
            callers.push_back(lookups[i]->m_caller);
            fromTables.push_back(i);
        }
    }
    std::vector<PlatformSocketOwner::Result> answers(lookups.size());
    for (size_t i = 0; i < lookups.size(); ++i) {
        answers[i] = lookups[i]->m_result;
    }
    if (!callers.empty()) {
        std::vector<PlatformSocketOwner::Result> read;
        PlatformSocketOwner::readTablesFor(callers, read);
        for (size_t k = 0; k < fromTables.size(); ++k) {
            answers[fromTables[k]] = read[k];
        }
    }
    PlatformSocketOwner::dropOwnSockets(answers);
    for (size_t i = 0; i < lookups.size(); ++i) {
        lookups[i]->_answer(answers[i]);
    }
    return !callers.empty();
}
