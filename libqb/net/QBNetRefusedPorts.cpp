/*
 * Decides whether an address, a host text or a "host:port" endpoint leads to this machine on a
 * port of the refused range. Endpoints are split and passed to refusesHost, which reduces numeric
 * text to an IPv4 address for refuses or judges the IPv6 form itself; no name is resolved.
 */
#include "QBNetRefusedPorts.h"

#include <algorithm>
#include <cstring>

#include <arpa/inet.h>
#include <netinet/in.h>

#include "QBString.h"

namespace {

// 127.0.0.0/8 or 0.0.0.0, in host byte order.
bool reachesThisMachine(uint32_t hostOrder) {
    return (hostOrder >> 24) == 127 || hostOrder == 0;
}

}  // namespace

// First 8000 with count 10 gives 8000 to 8009. A count of 0 or less puts the last port below the
// first.
QBNetRefusedPorts::QBNetRefusedPorts(int first, int count)
    : m_first(std::max(first, 1)), m_last(std::min(first + std::max(count, 0) - 1, 65535)) {}

bool QBNetRefusedPorts::refuses(uint32_t address, uint16_t port) const {
    return _holds(port) && reachesThisMachine(ntohl(address));
}

bool QBNetRefusedPorts::refusesHost(const std::string& host, uint16_t port) const {
    if (!_holds(port) || host.empty()) {
        return false;
    }
    std::string text = host;
    if (text.size() >= 2 && text.front() == '[' && text.back() == ']') {
        text = text.substr(1, text.size() - 2);
    }
    if (QBEqualsI(text, "localhost") || QBEqualsI(text, "localhost.")) {
        return true;
    }
    struct in_addr v4;
    // inet_aton also takes short forms such as "127.1" and yields network byte order, as refuses
    // expects.
    if (::inet_aton(text.c_str(), &v4) != 0) {
        return refuses(v4.s_addr, port);
    }
    struct in6_addr v6;
    if (::inet_pton(AF_INET6, text.c_str(), &v6) != 1) {
        return false;
    }
    if (IN6_IS_ADDR_LOOPBACK(&v6) || IN6_IS_ADDR_UNSPECIFIED(&v6)) {
        return true;
    }
    if (IN6_IS_ADDR_V4MAPPED(&v6) || IN6_IS_ADDR_V4COMPAT(&v6)) {
        uint32_t mapped = 0;
        std::memcpy(&mapped, &v6.s6_addr[12], sizeof mapped);
        return refuses(mapped, port);
    }
    return false;
}

bool QBNetRefusedPorts::refusesEndpoint(const std::string& endpoint) const {
    // The last colon is the separator, so "[::1]:80" splits before 80. One to five characters must
    // follow it, which also keeps the sum below from overflowing.
    const size_t colon = endpoint.rfind(':');
    if (empty() || colon == std::string::npos || colon + 1 >= endpoint.size() || colon + 6 < endpoint.size()) {
        return false;
    }
    int port = 0;
    for (size_t i = colon + 1; i < endpoint.size(); ++i) {
        if (endpoint[i] < '0' || endpoint[i] > '9') {
            return false;
        }
        port = port * 10 + (endpoint[i] - '0');
    }
    if (port > 65535) {
        return false;
    }
    return refusesHost(endpoint.substr(0, colon), static_cast<uint16_t>(port));
}

std::string QBNetRefusedPorts::toString() const {
    if (empty()) {
        return "";
    }
    return std::to_string(m_first) + "-" + std::to_string(m_last);
}
