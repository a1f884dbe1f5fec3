// IPv4 addresses and endpoints in the text forms the system passes around: dotted text
// "a.b.c.d", endpoint text "host:port"; name resolution, the gateway toward a host and the
// machine's own addresses. Addresses in numeric form are 32-bit values in network byte
// order; INADDR_NONE (all bits set) means "no address". Log lines go to the channel QB_NET.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct addrinfo;

// Dotted text of an address in network byte order. Both forms give the same text.
std::string QBNetIpToString(uint32_t address);
std::string QBNetInAddrToString(uint32_t address);

// "a.b.c.d:port".
std::string QBNetHostPortString(uint32_t address, uint16_t port);

// host + ":" + port in decimal (a negative port keeps its sign).
std::string QBMakeHostPort(const std::string& host, int port);

// "host:port" into its parts. Without ":" the whole text is the host and the port is 0.
// Otherwise the host must not be empty and the port must be decimal digits only with a
// value below 65536; anything else empties the host, sets port 0, logs
// "Invalid hostport: " + endpoint and returns false.
bool QBSplitHost(const std::string& endpoint, std::string& host, int& port);
std::string QBGetHostFromHostPort(const std::string& endpoint);
int QBGetPortFromHostPort(const std::string& endpoint);

// Four dot-separated numbers (empty pieces dropped, blanks trimmed) combined into an
// address; 0 when the text does not have four pieces.
uint32_t QBNetStringToIp(const std::string& text);

// True when the text is exactly a canonical dotted address ("0.0.0.0" included).
bool QBIsValidIp(const std::string& text);

// Numeric text first, then the system's resolver (may block); INADDR_NONE on failure.
uint32_t QBNetResolveHostToIp(const std::string& host);

// The resolver behind every socket open. An endpoint that QBSplitHost rejects gives
// INADDR_NONE and port 0, so the open that uses it fails; a valid endpoint with an empty
// host gives address 0 (any interface). True when an address was found.
bool _QBNetDnsResolveHostToIpPort(const std::string& endpoint, uint32_t& address, uint16_t& port);

// getaddrinfo for IPv4 stream sockets; null on failure. Free a result with freeaddrinfo.
struct addrinfo* QBNetGetAddrInfoHelper(const std::string& host);

// Appends every IPv4 address of the name (one for numeric text) to results, which must be
// given; nothing when resolution fails.
void QBNetDnsResolveNameToIpList(const std::string& name, std::vector<uint32_t>* results);

// The next hop toward the host, in dotted text. On failure logs a warning, leaves gateway
// as it was and returns false.
bool QBNetGetGatewayIp(const std::string& host, std::string& gateway);

// The machine's own addresses in dotted text, without any of 127.0.0.0/8; whether there
// is at least one.
bool QBNetListIps(std::vector<std::string>& ips);
