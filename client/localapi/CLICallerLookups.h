// The accounts of the local API's callers (PlatformSocketOwner), found without stalling the API's
// thread. A look-up that netlink answers is made at once on the thread that starts it: one request
// and its answer, a few microseconds, and for an answer naming a socket of the service's own
// account (root's) the check that it is none of the service's own sockets (nothing the service
// does by itself is a call; PlatformSocketOwner::dropOwnSocketQuickly), a map look-up. What costs
// more goes to the thread "CLICallerLookups": a look-up that needs the kernel's tables (netlink
// failed here, or a test or benchmark forces the tables), and the look at the process's
// descriptors that such an answer needs while a library call that makes sockets of its own runs
// (PlatformOwnSockets). The thread takes every look-up waiting at that moment and answers them all
// from one read of the tables and at most one listing of the descriptors: a connection accepted
// before they began is in them, and a flood of calls costs a few reads, not one each.
// Once a batch's answers are in, the thread calls the wake function (the manager's signal), so
// that the API's thread drives the connections that waited on.
//
// Owned by CLILocalhostManager, which starts look-ups on its thread and reads each Lookup's answer
// there once it is answered; the worker starts with the first look-up handed to it and ends (its
// look-ups still answered) when the object goes. Without a worker (it could not be started) the
// rest of a look-up is made on the thread that starts it. No log lines (the connection reports an
// unknown caller).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "PlatformSocketOwner.h"
#include "QBPlatformThread.h"

class CLICallerLookups {
public:
    // One look-up. answered() turns true once, after which result() holds the answer.
    class Lookup {
    public:
        bool answered() const { return m_answered.load(std::memory_order_acquire); }
        const PlatformSocketOwner::Result& result() const { return m_result; }

    private:
        friend class CLICallerLookups;
        void _answer(const PlatformSocketOwner::Result& result);

        PlatformSocketOwner::Endpoints m_caller;
        PlatformSocketOwner::Result m_result;  // netlink's answer while only the check is to come
        bool m_tablesNeeded = false;
        std::atomic<bool> m_answered{false};
    };

    // wake runs on the worker after each read that answered look-ups (not under any lock of
    // this object's).
    explicit CLICallerLookups(std::function<void()> wake);
    // Ends the worker after the read in progress.
    ~CLICallerLookups();
    CLICallerLookups(const CLICallerLookups&) = delete;
    CLICallerLookups& operator=(const CLICallerLookups&) = delete;

    // The look-up of the caller at the other end of acceptedFd, a connection this process
    // accepted: answered already when netlink told and no look at the descriptors is needed (or
    // the caller's endpoints could not be had), else once the worker has made the rest.
    std::shared_ptr<const Lookup> start(int acceptedFd);

    // How many times the worker read the tables (each read answering every look-up it took that
    // needed them), and how many look-ups wait for the worker's next batch (tests).
    uint64_t tableReads() const { return m_tableReads.load(std::memory_order_relaxed); }
    size_t waiting() const;

private:
    static void _threadProc(void* self);
    void _run();
    // The rest of the look-ups: one read of the tables for those that need it, then the check of
    // every answer that needs it (at most one listing of the descriptors). True when the tables
    // were read.
    static bool _finish(const std::vector<std::shared_ptr<Lookup>>& lookups);

    std::function<void()> m_wake;
    mutable std::mutex m_lock;  // guards the fields below
    std::condition_variable m_work;
    std::vector<std::shared_ptr<Lookup>> m_waiting;
    bool m_stop = false;
    bool m_started = false;
    QBThreadId m_thread = 0;
    std::atomic<uint64_t> m_tableReads{0};
};
