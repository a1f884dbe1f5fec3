/*
 * Answers reachability checks by connecting back to the client that sent them. The handler set in
 * the constructor gives each check to _onCheck, which either records a skipped probe at once or
 * starts a thread in _probe. That thread connects, sends the ping, collects what comes back and
 * appends its result, and waitForProbe hands results out in the order they were recorded. The
 * results, the cursor, the thread list and the stop flag are shared under m_lock.
 */
#include "QBTestFakeFirewallCheck.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>

#include "QBData.h"
#include "QBString.h"
#include "QBTestLoopback.h"

namespace qbtest {

namespace {

constexpr const char* CHECK = "CLI_STUN_FIREWALLCHECK";

// The host part of "a.b.c.d:port".
std::string hostOf(const std::string& endpoint) {
    return endpoint.substr(0, endpoint.rfind(':'));
}

}  // namespace

FakeFirewallCheck::FakeFirewallCheck(std::chrono::milliseconds probeLimit) : m_probeLimit(probeLimit) {
    m_server.setHandler([this](QBTestFakeCn&, size_t connection, const QBData& message, const std::string&) {
        if (!QBEndsWith(message.getMethod(), CHECK)) {
            return true;  // the real server says nothing else either
        }
        return _onCheck(connection, message.getValue("GUID"), message.getValue("Port4"));
    });
}

FakeFirewallCheck::~FakeFirewallCheck() {
    std::vector<std::thread> threads;
    {
        // Setting the flag and taking the list under one lock means that a check still arriving
        // cannot add a thread nobody joins. The joins happen outside the lock because _probe needs
        // it to record its result.
        std::lock_guard<std::mutex> guard(m_lock);
        m_stopping = true;
        threads.swap(m_threads);
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
}

bool FakeFirewallCheck::waitForProbe(Probe& out, std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> guard(m_lock);
    if (!m_changed.wait_for(guard, limit, [this] { return m_waitCursor < m_probes.size(); })) {
        return false;
    }
    out = m_probes[m_waitCursor++];
    return true;
}

bool FakeFirewallCheck::_onCheck(size_t connection, const std::string& guid, const std::string& port) {
    std::string seen;
    for (const QBTestFakeCn::Client& client : m_server.clients()) {
        if (client.connection == connection) {
            seen = hostOf(client.remoteAddress);
        }
    }
    // Empty or non-numeric text gives 0, which the range check below rejects.
    const long number = std::strtol(port.c_str(), nullptr, 10);
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_stopping) {
        return true;
    }
    // A skipped check is recorded with an empty target, so a waiting test is still woken.
    if (seen.rfind("127.", 0) != 0 || number <= 0 || number > 65535) {
        Probe skipped;
        skipped.guid = guid;
        m_probes.push_back(skipped);
        m_changed.notify_all();
        return true;
    }
    m_threads.emplace_back(&FakeFirewallCheck::_probe, this, seen, static_cast<uint16_t>(number), guid);
    return true;
}

void FakeFirewallCheck::_probe(std::string host, uint16_t port, std::string guid) {
    Probe probe;
    probe.guid = guid;
    probe.target = host + ":" + std::to_string(port);
    in_addr address{};
    // connectLoopback is given the address in host byte order, hence ntohl.
    const int fd = ::inet_pton(AF_INET, host.c_str(), &address) == 1 ? connectLoopback(port, ntohl(address.s_addr))
                                                                      : -1;
    if (fd >= 0) {
        probe.connected = writeAll(fd, "QBP/1.0 STUN_CLI_FIREWALLPING\r\nGUID:" + guid + "\r\n\r\n");
        const std::atomic<bool> never{false};
        const auto deadline = std::chrono::steady_clock::now() + m_probeLimit;
        while (probe.connected && std::chrono::steady_clock::now() < deadline) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            // The cast drops fractions, so 0.4 ms left would become 0 and make the loop spin;
            // adding 1 prevents that.
            if (!waitReadable(fd, static_cast<int>(left.count()) + 1, never)) {
                break;
            }
            char buffer[4096];
            const ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n <= 0) {
                probe.closedByClient = true;
                break;
            }
            probe.received.append(buffer, static_cast<size_t>(n));
        }
        ::close(fd);
    }
    std::lock_guard<std::mutex> guard(m_lock);
    m_probes.push_back(probe);
    m_changed.notify_all();
}

}  // namespace qbtest
