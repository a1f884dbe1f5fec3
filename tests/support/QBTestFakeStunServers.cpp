/*
 * Serves all the fake servers in turn on one background thread and gives the test copies of what
 * they recorded. After each serve() the thread replaces that server's entry in m_requests under
 * m_lock, and countOf() reads those copies, not the servers' own lists.
 */
#include "QBTestFakeStunServers.h"

namespace qbtest {

FakeStunServers::FakeStunServers(size_t count) {
    for (size_t i = 0; i < count; ++i) {
        m_servers.push_back(std::make_unique<FakeStun>());
        m_servers.back()->setCallbacks(true);
    }
    m_requests.resize(count);
    // Started last, because _run() indexes both vectors, which must have their final size by then.
    m_thread = std::thread([this] { _run(); });
}

FakeStunServers::~FakeStunServers() {
    // Must be set before the join, or the loop would not end. It is looked at between rounds.
    m_stop = true;
    m_thread.join();
}

bool FakeStunServers::ok() const {
    for (const std::unique_ptr<FakeStun>& server : m_servers) {
        if (!server->bound()) {
            return false;
        }
    }
    return !m_servers.empty();
}

std::string FakeStunServers::hostList() const {
    std::string list;
    for (const std::unique_ptr<FakeStun>& server : m_servers) {
        list += (list.empty() ? "" : ",") + server->endpoint();
    }
    return list;
}

size_t FakeStunServers::countOf(const std::string& type) const {
    std::lock_guard<std::mutex> guard(m_lock);
    size_t n = 0;
    for (const std::vector<FakeStun::Request>& requests : m_requests) {
        for (const FakeStun::Request& request : requests) {
            n += request.type == type ? 1 : 0;
        }
    }
    return n;
}

void FakeStunServers::_run() {
    while (!m_stop) {
        // The first server waits a little for its datagrams, so that the loop does not spin;
        // the others take what has arrived meanwhile.
        for (size_t i = 0; i < m_servers.size(); ++i) {
            m_servers[i]->serve(i == 0 ? 1 : 0, 10);
            std::lock_guard<std::mutex> guard(m_lock);
            // The lock is not held during serve(), so countOf() does not wait for the network.
            m_requests[i] = m_servers[i]->requests();
        }
    }
}

}  // namespace qbtest
