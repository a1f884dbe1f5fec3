/*
 * Answers two questions about IPv4 on this machine: which addresses its running interfaces carry,
 * and where a packet to a destination goes first. The first comes from getifaddrs. The second
 * reads the route table anew on each call, keeps the best matching line and gives its gateway or
 * the destination itself. The state shared between threads is the table's path, copied under a
 * mutex before the file is opened, so it may be changed while a look-up runs.
 */
#include "PlatformNet.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <net/route.h>
#include <netinet/in.h>

namespace {

std::mutex g_routePathLock;
std::string g_routePath;  // empty: the system's table

std::string routeTablePath() {
    std::lock_guard<std::mutex> guard(g_routePathLock);
    return g_routePath.empty() ? std::string("/proc/net/route") : g_routePath;
}

// One hexadecimal field of the route table: the kernel prints each address as the 32-bit
// value it keeps in memory, so the number read back is already in network byte order.
bool parseHex(const std::string& text, uint32_t* out) {
    // Eight digits fill the 32 bits; a ninth would push the first one out of the value unnoticed.
    if (text.empty() || text.size() > 8) {
        return false;
    }
    uint32_t value = 0;
    for (char c : text) {
        int digit;
        if (c >= '0' && c <= '9') {
            digit = c - '0';
        } else if (c >= 'a' && c <= 'f') {
            digit = c - 'a' + 10;
        } else if (c >= 'A' && c <= 'F') {
            digit = c - 'A' + 10;
        } else {
            return false;
        }
        value = (value << 4) | static_cast<uint32_t>(digit);
    }
    *out = value;
    return true;
}

}  // namespace

int PlatformNetInterfaceAddresses(std::vector<uint32_t>& out) {
    struct ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) {
        return -1;
    }
    // Tells duplicates within this call only: what the caller already had in out stays and is not
    // compared.
    std::vector<uint32_t> seen;
    for (struct ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
        if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET) {
            continue;
        }
        if ((entry->ifa_flags & IFF_UP) == 0) {
            continue;
        }
        uint32_t address = reinterpret_cast<const struct sockaddr_in*>(entry->ifa_addr)->sin_addr.s_addr;
        if (std::find(seen.begin(), seen.end(), address) != seen.end()) {
            continue;
        }
        seen.push_back(address);
        out.push_back(address);
    }
    ::freeifaddrs(list);
    return 0;
}

int PlatformNetNextHop(uint32_t destination, uint32_t* nextHop) {
    if ((ntohl(destination) >> 24) == 127) {
        // The loopback network has no next hop: nothing toward it may be mistaken for a
        // gateway of the local network.
        errno = ENETUNREACH;
        return -1;
    }
    // A stream that fails to open reports it only through its state, so errno is cleared first: a
    // value left by an earlier call would otherwise pass for the reason.
    errno = 0;
    std::ifstream table(routeTablePath());
    if (!table) {
        if (errno == 0) {
            errno = ENOENT;
        }
        return -1;
    }
    std::string line;
    std::getline(table, line);  // the column titles
    bool found = false;
    int bestPrefix = -1;
    uint32_t bestMetric = 0;
    uint32_t bestHop = 0;
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string iface, dest, gateway, flags, refcnt, use, metric, mask;
        if (!(fields >> iface >> dest >> gateway >> flags >> refcnt >> use >> metric >> mask)) {
            continue;
        }
        uint32_t routeDest, routeGateway, routeFlags, routeMask;
        if (!parseHex(dest, &routeDest) || !parseHex(gateway, &routeGateway) ||
            !parseHex(flags, &routeFlags) || !parseHex(mask, &routeMask)) {
            continue;
        }
        if ((routeFlags & RTF_UP) == 0 || (routeFlags & RTF_REJECT) != 0) {
            continue;
        }
        // Both sides are in network order, so the mask applies without conversion. A default route
        // has mask 0 and matches every destination.
        if ((destination & routeMask) != (routeDest & routeMask)) {
            continue;
        }
        uint32_t routeMetric = static_cast<uint32_t>(std::strtoul(metric.c_str(), nullptr, 10));
        int prefix = std::popcount(routeMask);
        if (prefix > bestPrefix || (prefix == bestPrefix && routeMetric < bestMetric)) {
            found = true;
            bestPrefix = prefix;
            bestMetric = routeMetric;
            bestHop = (routeFlags & RTF_GATEWAY) != 0 ? routeGateway : destination;
        }
    }
    if (!found) {
        errno = ENETUNREACH;
        return -1;
    }
    *nextHop = bestHop;
    return 0;
}

void PlatformNetSetRouteTablePath(const std::string& path) {
    std::lock_guard<std::mutex> guard(g_routePathLock);
    g_routePath = path;
}
