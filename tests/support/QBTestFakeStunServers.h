// Test helper: several fake NAT-discovery servers (QBTestFakeStun) on 127.0.0.1, served by a
// thread of their own, for a service under test whose NAT detection runs on its own clock and
// wants a full STUNHostList (at least 5 hosts). Every server answers mapping requests with the
// sender's address as seen and calls relayed requests back (so a client on loopback is seen as
// a full-cone client with its public address 127.0.0.1:<its Mega port>).
//
// Owned by one test; the public calls may come from any thread; the destructor stops and joins
// the thread. The servers themselves are touched only by that thread.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "QBTestFakeStun.h"

namespace qbtest {

class FakeStunServers {
public:
    explicit FakeStunServers(size_t count = 5);
    ~FakeStunServers();
    FakeStunServers(const FakeStunServers&) = delete;
    FakeStunServers& operator=(const FakeStunServers&) = delete;

    // False when a server could not bind its port.
    bool ok() const;
    // Their endpoints, separated by commas: the STUNHostList entry.
    std::string hostList() const;
    // The number of requests of a type ("STUN", "FORWARD", "RELAYED") all servers received.
    size_t countOf(const std::string& type) const;

private:
    void _run();

    std::vector<std::unique_ptr<FakeStun>> m_servers;
    mutable std::mutex m_lock;
    std::vector<std::vector<FakeStun::Request>> m_requests;  // a copy per server, under m_lock
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

}  // namespace qbtest
