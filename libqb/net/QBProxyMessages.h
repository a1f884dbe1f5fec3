// The two proxy tunnel requests (HTTP CONNECT and SOCKS 4 CONNECT) and the check of a SOCKS 4
// reply. Log lines go to the channel QB_NET.
#pragma once

#include <cstdint>
#include <string>

// "CONNECT host:port HTTP/1.1", "Host: host:port", "Proxy-Authorization: " + the value when one
// is given, and the empty line. The authorization value is complete ("Basic " + credentials).
// Empty, with a warning, when the destination or the value holds CR, LF or NUL (such a request
// could carry lines of the caller's choosing to the proxy).
std::string QBNetProxyHttpConnectMsg(const std::string& destination, const std::string& authorization);

// The 9 bytes of a SOCKS 4 CONNECT with an empty user id. SOCKS 4 carries an address, so the
// host is resolved here; empty when it does not resolve.
std::string QBNetProxySocksConnectMsg(const std::string& host, uint16_t port);
// The same for "host:port"; empty when the endpoint is invalid.
std::string QBNetProxySocksConnectMsg(const std::string& destination);

// The length of a SOCKS 4 reply.
inline constexpr size_t QB_NET_SOCKS_REPLY_SIZE = 8;

// True only for a reply of at least 8 bytes whose first byte is 0 and second 90 (granted).
bool QBNetProxySocksResponseOk(const std::string& reply);
