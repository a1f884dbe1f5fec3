// Ports of this machine that an outgoing connection must never reach: a service's own listening
// ports, which would take a connection the service makes itself for one of its callers (a fetch of
// a URL the caller named, a redirect it followed) as a call from the service's own account.
//
// A connection reaches this machine when its address is a loopback one (127.0.0.0/8, ::1, an
// IPv4-mapped loopback address) or an unspecified one (0.0.0.0, ::, which Linux connects to the
// machine itself). The decision is made on the address a name resolved to, at the moment of the
// connect (a name resolved twice may answer differently), and, for a destination reached through a
// proxy (which resolves it itself), on its text when that is an address or "localhost".
//
// A value type; no state beyond the range. Any thread.
#pragma once

#include <cstdint>
#include <string>

class QBNetRefusedPorts {
public:
    // Refuses nothing.
    QBNetRefusedPorts() = default;
    // The ports first .. first + count - 1 (those outside 1 .. 65535 are left out).
    QBNetRefusedPorts(int first, int count);

    bool empty() const { return m_first > m_last; }
    // Whether a connection to the IPv4 address (network byte order) and port would reach one of
    // the ports on this machine.
    bool refuses(uint32_t address, uint16_t port) const;
    // The same for a host in text: an IPv4 address in any form the resolver reads as numeric
    // ("127.1", "0x7f.1", "2130706433", "0"), an IPv6 address with or without brackets, or
    // "localhost" (any case, with or without a final dot). False for any other name: it is
    // decided on once resolved.
    bool refusesHost(const std::string& host, uint16_t port) const;
    // "host:port" (or "[v6]:port"); a missing or invalid port is never refused here.
    bool refusesEndpoint(const std::string& endpoint) const;

    // "first-last" for log lines ("" when empty).
    std::string toString() const;

private:
    bool _holds(uint16_t port) const { return port >= m_first && port <= m_last; }

    int m_first = 1;
    int m_last = 0;
};
