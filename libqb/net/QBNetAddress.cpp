/*
 * Converts IPv4 addresses between text and numbers, splits and joins "host:port" strings, resolves
 * names, and queries the machine's routes and interfaces. Numeric addresses passed between these
 * functions are in network byte order; the local dottedFromHostOrder is the exception. Failure is
 * signalled differently by layer: QBNetStringToIp gives 0, the single-address resolvers give
 * INADDR_NONE. Name lookups that are not numeric go through QBNetGetAddrInfoHelper, whose result
 * list the caller must free.
 */
#include "QBNetAddress.h"

#include <cstring>

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "PlatformNet.h"
#include "PlatformOwnSockets.h"
#include "QBCheck.h"
#include "QBLog.h"
#include "QBString.h"

namespace {

std::string dottedFromHostOrder(uint32_t value) {
    std::string out;
    for (int shift = 24; shift >= 0; shift -= 8) {
        QBStringAppend(out, static_cast<unsigned int>((value >> shift) & 0xFF));
        if (shift != 0) {
            out += '.';
        }
    }
    return out;
}

bool isLoopback(uint32_t address) {
    // The first octet is the top byte only after conversion to host order. The test covers the
    // whole 127.x.x.x block.
    return (ntohl(address) >> 24) == 127;
}

}  // namespace

std::string QBNetIpToString(uint32_t address) {
    unsigned char bytes[4];
    // In network order the first octet is first in memory, so copying the bytes out gives the
    // right order on any machine without a swap.
    std::memcpy(bytes, &address, sizeof bytes);
    std::string out;
    for (int i = 0; i < 4; ++i) {
        QBStringAppend(out, static_cast<unsigned int>(bytes[i]));
        if (i != 3) {
            out += '.';
        }
    }
    return out;
}

std::string QBNetInAddrToString(uint32_t address) {
    return dottedFromHostOrder(ntohl(address));
}

std::string QBNetHostPortString(uint32_t address, uint16_t port) {
    std::string out = QBNetIpToString(address);
    out += ':';
    return QBStringAppend(out, static_cast<unsigned short>(port));
}

std::string QBMakeHostPort(const std::string& host, int port) {
    std::string out = host;
    out += ':';
    return QBStringAppend(out, port);
}

bool QBSplitHost(const std::string& endpoint, std::string& host, int& port) {
    const size_t colon = endpoint.find(':');
    // Without a colon the whole text is the host, even if it is empty, and port 0 stands for "none
    // given".
    if (colon == std::string::npos) {
        host = endpoint;
        port = 0;
        return true;
    }
    // The first colon splits the text, and both sides must be non-empty. A second colon fails the
    // digit test below, so IPv6 text is refused.
    bool valid = colon > 0 && colon + 1 < endpoint.size();
    unsigned int value = 0;
    for (size_t i = colon + 1; valid && i < endpoint.size(); ++i) {
        const char c = endpoint[i];
        if (c < '0' || c > '9') {
            valid = false;
            break;
        }
        value = value * 10 + static_cast<unsigned int>(c - '0');
        // For "65536" the value runs 6, 65, 655, 6553, 65536 and is refused at the last digit. As
        // it is below 65536 before each step, the multiplication cannot overflow.
        if (value >= 65536) {
            valid = false;  // stop before the number can wrap around
        }
    }
    if (valid) {
        host = endpoint.substr(0, colon);
        port = static_cast<int>(value);
        return true;
    }
    host.clear();
    port = 0;
    QBLOG(QB_NET, WARN, "Invalid hostport: ", endpoint);
    return false;
}

std::string QBGetHostFromHostPort(const std::string& endpoint) {
    std::string host;
    int port = 0;
    QBSplitHost(endpoint, host, port);
    return host;
}

int QBGetPortFromHostPort(const std::string& endpoint) {
    std::string host;
    int port = 0;
    // A result of 0 can mean a missing port, an invalid one or a literal ":0"; callers that must
    // tell them apart need QBSplitHost.
    QBSplitHost(endpoint, host, port);
    return port;
}

uint32_t QBNetStringToIp(const std::string& input) {
    std::vector<std::string> pieces;
    QBSplitList(input, ".", pieces, false, true);
    if (pieces.size() != 4) {
        return 0;
    }
    int64_t value = 0;
    for (const std::string& piece : pieces) {
        value = value * 256 + QBStringToInt(piece);
    }
    return htonl(static_cast<uint32_t>(static_cast<uint64_t>(value)));
}

bool QBIsValidIp(const std::string& input) {
    return QBNetInAddrToString(QBNetStringToIp(input)) == input;
}

uint32_t QBNetResolveHostToIp(const std::string& host) {
    const in_addr_t numeric = ::inet_addr(host.c_str());
    // Numeric text is answered here without asking the resolver.
    if (numeric != INADDR_NONE) {
        return numeric;
    }
    struct addrinfo* list = QBNetGetAddrInfoHelper(host);
    if (list == nullptr) {
        return INADDR_NONE;
    }
    // The address is copied out before the list that holds it is freed. The cast relies on the
    // helper asking for AF_INET only.
    const uint32_t address = reinterpret_cast<const struct sockaddr_in*>(list->ai_addr)->sin_addr.s_addr;
    ::freeaddrinfo(list);
    return address;
}

bool _QBNetDnsResolveHostToIpPort(const std::string& endpoint, uint32_t& address, uint16_t& port) {
    std::string host;
    int parsedPort = 0;
    if (!QBSplitHost(endpoint, host, parsedPort)) {
        address = INADDR_NONE;
        port = 0;
        return false;
    }
    // The cast loses nothing, as QBSplitHost yields ports from 0 to 65535. The port is stored even
    // if resolving the host then fails.
    port = static_cast<uint16_t>(parsedPort);
    // An empty host becomes address 0, the IPv4 wildcard, and counts as success.
    address = host.empty() ? 0 : QBNetResolveHostToIp(host);
    return address != INADDR_NONE;
}

struct addrinfo* QBNetGetAddrInfoHelper(const std::string& host) {
    struct addrinfo hints;
    std::memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_INET;
    // Naming one socket type keeps getaddrinfo from listing the same address once per type.
    hints.ai_socktype = SOCK_STREAM;
    struct addrinfo* list = nullptr;
    int result = 0;
    {
        // The inner block ends this object's lifetime right after the resolver call, so the
        // logging below is outside it.
        const PlatformOwnSockets::LibraryCall libraryCall;  // the resolver's own sockets
        result = ::getaddrinfo(host.c_str(), nullptr, &hints, &list);
    }
    if (result != 0) {
        QBLOG(QB_NET, INFO, "getaddrinfo(", host, ") failed; returned [", result, "].");
        return nullptr;
    }
    if (list == nullptr) {
        QBLOG(QB_NET, INFO, "getaddrinfo(", host, ") succeeded but returned a NULL first address.");
        return nullptr;
    }
    return list;
}

void QBNetDnsResolveNameToIpList(const std::string& name, std::vector<uint32_t>* results) {
    QBASSERT(QB_NET, results);
    const in_addr_t numeric = ::inet_addr(name.c_str());
    if (numeric != INADDR_NONE) {
        // Results are appended, never cleared, and a failed lookup leaves the vector as it was.
        results->push_back(numeric);
        return;
    }
    struct addrinfo* list = QBNetGetAddrInfoHelper(name);
    for (struct addrinfo* entry = list; entry != nullptr; entry = entry->ai_next) {
        if (entry->ai_family == AF_INET && entry->ai_addr != nullptr) {
            results->push_back(reinterpret_cast<const struct sockaddr_in*>(entry->ai_addr)->sin_addr.s_addr);
        }
    }
    if (list != nullptr) {
        ::freeaddrinfo(list);
    }
}

bool QBNetGetGatewayIp(const std::string& host, std::string& gateway) {
    QBASSERT(QB_NET, !host.empty());
    const uint32_t destination = QBNetResolveHostToIp(host);
    uint32_t nextHop = 0;
    // The route lookup is skipped when resolving failed. On either failure the gateway output is
    // left untouched.
    if (destination == INADDR_NONE || PlatformNetNextHop(destination, &nextHop) != 0) {
        QBLOG(QB_NET, WARN, "Can't find route to ", host, ", not returning gateway address.");
        return false;
    }
    gateway = QBNetIpToString(nextHop);
    return true;
}

bool QBNetListIps(std::vector<std::string>& ips) {
    ips.clear();
    std::vector<uint32_t> addresses;
    if (PlatformNetInterfaceAddresses(addresses) != 0) {
        QBLOG(QB_NET, WARN, "Unable to 'getifaddrs', ignoring.");
        return false;
    }
    for (uint32_t address : addresses) {
        if (!isLoopback(address)) {
            ips.push_back(QBNetIpToString(address));
        }
    }
    // False therefore also covers a machine whose only addresses are loopback ones, not just a
    // failed query.
    return !ips.empty();
}
