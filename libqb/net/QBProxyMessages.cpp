/*
 * Builds the bytes that ask a proxy for a tunnel and judges a SOCKS 4 answer. Nothing here touches
 * a socket: the builders return the request as a string, and an empty string means that none could
 * be formed, which callers have to check before sending.
 */
#include "QBProxyMessages.h"

#include <netinet/in.h>

#include "QBHex.h"
#include "QBLog.h"
#include "QBNetAddress.h"
#include "QBString.h"

namespace {

// The length 3 is given explicitly because a string built from the literal alone would end before
// the NUL and not search for it.
bool holdsLineBreakOrNul(const std::string& text) {
    return text.find_first_of(std::string("\r\n\0", 3)) != std::string::npos;
}

}  // namespace

std::string QBNetProxyHttpConnectMsg(const std::string& destination, const std::string& authorization) {
    if (holdsLineBreakOrNul(destination) || holdsLineBreakOrNul(authorization)) {
        QBLOG(QB_NET, WARN,
              "Refusing to form a CONNECT request: destination or authorization holds a line break "
              "or a NUL byte");
        return std::string();
    }
    std::string out = "CONNECT " + destination + " HTTP/1.1\r\nHost: " + destination;
    if (!authorization.empty()) {
        out += "\r\nProxy-Authorization: " + authorization;
    }
    // Ends the last header line and adds the empty line that closes the head.
    out += "\r\n\r\n";
    return out;
}

// Layout: version 4, command 1 (connect), two port bytes, four address bytes, and a NUL that ends
// the empty user id, 9 bytes in all.
std::string QBNetProxySocksConnectMsg(const std::string& host, uint16_t port) {
    const uint32_t address = QBNetResolveHostToIp(host);  // network byte order
    if (address == INADDR_NONE) {
        QBLOG(QB_NET, INFO, "Couldn't resolve IP for '", host, "' for SOCKS proxy.");
        return std::string();
    }
    const auto* addressBytes = reinterpret_cast<const char*>(&address);
    std::string out;
    out.push_back(4);
    out.push_back(1);
    // High byte first: port 443 is 0x01BB and goes out as 01 BB.
    out.push_back(static_cast<char>(port >> 8));
    out.push_back(static_cast<char>(port & 0xff));
    // Already in network byte order, so the bytes are copied as they lie in memory; swapping them
    // would name another host.
    out.append(addressBytes, 4);
    out.push_back(0);
    return out;
}

std::string QBNetProxySocksConnectMsg(const std::string& destination) {
    std::string host;
    int port = 0;
    if (!QBSplitHost(destination, host, port)) {
        return std::string();
    }
    return QBNetProxySocksConnectMsg(host, static_cast<uint16_t>(port));
}

bool QBNetProxySocksResponseOk(const std::string& reply) {
    if (reply.size() < QB_NET_SOCKS_REPLY_SIZE) {
        QBLOG(QB_NET, INFO, "Improper length in response from SOCKS proxy '", QBToHex(reply), "', length ",
              reply.size(), " expected length ", QB_NET_SOCKS_REPLY_SIZE);
        return false;
    }
    // Unsigned, so that a byte of 128 or more does not turn negative in the comparisons and log
    // lines.
    const auto first = static_cast<unsigned char>(reply[0]);
    const auto second = static_cast<unsigned char>(reply[1]);
    // A SOCKS 4 reply starts with 0, not with the version number 4 of the request.
    if (first != 0) {
        QBLOG(QB_NET, INFO, "Unexpected response from SOCKS proxy at first byte ", QBFormatHex(first, 0));
        return false;
    }
    // Only 90 grants the request; the other codes differ just in what is logged.
    switch (second) {
        case 90:
            QBLOG(QB_NET, INFO, "Connected to SOCKS proxy, request granted.");
            return true;
        case 91:
            QBLOG(QB_NET, INFO, "Request to connect to SOCKS proxy rejected.");
            return false;
        case 92:
            QBLOG(QB_NET, INFO,
                  "Request to connect to SOCKS proxy failed because client is not running identd (or not "
                  "reachable "
                  "from the server).");
            return false;
        case 93:
            QBLOG(QB_NET, INFO,
                  "Request to connect to SOCKS proxy failed because client's identd != ID string provided.");
            return false;
        default:
            QBLOG(QB_NET, INFO, "Unexpected response from SOCKS proxy at second byte ",
                  QBFormatHex(second, 0));
            return false;
    }
}
