// Test helper: the TCP side of a NAT-discovery server on a loopback address, for the client's
// reachability check. A "CLI_STUN_FIREWALLCHECK" (GUID, Port4) is answered the way the real server
// answers it: nothing goes back on that connection; instead the server connects to Port4 at the
// address it saw the check come from and sends "STUN_CLI_FIREWALLPING" with the GUID, then keeps
// that connection until the client closes it (bounded). Nothing is ever sent off loopback: a
// check seen from another address is recorded and not probed.
//
// Built on QBTestFakeCn (which frames and records the checks); each probe runs on a thread of its
// own so that a slow client never holds up the server. Owned by one test; the public calls may
// come from any thread; the destructor joins the probes (each bounded by probeLimit).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "QBTestFakeCn.h"

namespace qbtest {

class FakeFirewallCheck {
public:
    struct Probe {
        std::string guid;             // "GUID" of the check
        std::string target;           // "127.0.0.1:<Port4>" the probe went to; empty when none went
        bool connected = false;       // the connection to Port4 was made and the ping sent
        bool closedByClient = false;  // the client closed it within probeLimit
        std::string received;         // what the client sent back before it closed
    };

    explicit FakeFirewallCheck(std::chrono::milliseconds probeLimit = std::chrono::seconds(5));
    ~FakeFirewallCheck();
    FakeFirewallCheck(const FakeFirewallCheck&) = delete;
    FakeFirewallCheck& operator=(const FakeFirewallCheck&) = delete;

    bool ok() const { return m_server.ok(); }
    // "127.0.0.1:port", the STUNHostList entry.
    std::string endpoint() const { return m_server.endpoint(); }

    // The checks received so far, verbatim.
    std::vector<QBTestFakeCn::Message> checks() const { return m_server.messages(); }
    // The next probe (after those returned by earlier calls) once it has ended; false when none
    // ended within limit.
    bool waitForProbe(Probe& out, std::chrono::milliseconds limit = std::chrono::seconds(20));

private:
    bool _onCheck(size_t connection, const std::string& guid, const std::string& port);
    void _probe(std::string host, uint16_t port, std::string guid);

    std::chrono::milliseconds m_probeLimit;
    mutable std::mutex m_lock;
    std::condition_variable m_changed;
    bool m_stopping = false;
    std::vector<Probe> m_probes;
    size_t m_waitCursor = 0;
    std::vector<std::thread> m_threads;
    QBTestFakeCn m_server;  // last: its thread calls back into the members above
};

}  // namespace qbtest
