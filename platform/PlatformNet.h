// The machine's IPv4 configuration: its interface addresses and the routing table.
// Addresses are 32-bit values in network byte order, as a socket address holds them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Appends the IPv4 address of every interface that is up, in the system's order, each
// address once. -1 with errno set when the interfaces cannot be read.
int PlatformNetInterfaceAddresses(std::vector<uint32_t>& out);

// The next hop toward a destination: the gateway of the most specific route that is up
// (the lowest metric among equals), or the destination itself when it is on a directly
// connected network. -1 with errno set when the routing table cannot be read, or ENETUNREACH
// when no route leads there; the loopback network 127.0.0.0/8 never has a next hop.
int PlatformNetNextHop(uint32_t destination, uint32_t* nextHop);

// Reads routes from another file in the format of /proc/net/route (tests); an empty path
// goes back to the system's table.
void PlatformNetSetRouteTablePath(const std::string& path);
