/*
 * Checks the choice of next hop against route tables written as text, and the listing of the
 * machine's own interface addresses. The route tests build kernel-style lines, hand them to the
 * fixture's writeTable, then ask PlatformNetNextHop and compare its result, errno and output
 * value. The address test needs no table and asks the running machine instead.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <unistd.h>

#include "PlatformNet.h"
#include "QBTestRouteTable.h"

namespace {

// The result is in network byte order, as the look-ups take and return it; malformed text would
// silently become 255.255.255.255.
uint32_t ip(const char* dotted) {
    return ::inet_addr(dotted);
}

class PlatformNetRouteTest : public QBTestRouteTable {
protected:
    // One line per route in the kernel's format: addresses as the hexadecimal value they
    // have in memory, flags, metric and mask.
    static std::string route(const char* dest, const char* gateway, unsigned flags, int metric,
                             const char* mask) {
        char line[160];
        std::snprintf(line, sizeof line, "eth0\t%08X\t%08X\t%04X\t0\t0\t%d\t%08X\t0\t0\t0", ip(dest),
                      ip(gateway), flags, metric, ip(mask));
        return line;
    }
};

TEST_F(PlatformNetRouteTest, MostSpecificRouteThatIsUpWins) {
    const unsigned up = 0x1, gateway = 0x2, reject = 0x200;
    writeTable({
        route("0.0.0.0", "192.168.1.1", up | gateway, 600, "0.0.0.0"),
        route("192.168.1.0", "0.0.0.0", up, 100, "255.255.255.0"),
        route("10.0.0.0", "192.168.1.254", up | gateway, 100, "255.0.0.0"),
        route("10.0.0.0", "192.168.1.253", up | gateway, 50, "255.0.0.0"),
        route("10.9.0.0", "192.168.1.252", up | gateway, 900, "255.255.0.0"),
        route("172.16.0.0", "192.168.1.251", gateway, 0, "255.240.0.0"),
        route("172.16.5.0", "192.168.1.250", up | gateway | reject, 0, "255.255.255.0"),
        "garbage line",
    });
    const struct {
        const char* destination;
        const char* nextHop;
    } cases[] = {
        {"8.8.8.8", "192.168.1.1"},    {"192.168.1.40", "192.168.1.40"}, {"10.1.2.3", "192.168.1.253"},
        {"10.9.9.9", "192.168.1.252"}, {"172.16.1.1", "192.168.1.1"},    {"172.16.5.5", "192.168.1.1"},
    };
    for (const auto& c : cases) {
        uint32_t hop = 0;
        ASSERT_EQ(PlatformNetNextHop(ip(c.destination), &hop), 0) << c.destination;
        EXPECT_EQ(hop, ip(c.nextHop)) << c.destination;
    }
}

TEST_F(PlatformNetRouteTest, NoRouteOrNoTable) {
    writeTable({route("192.168.1.0", "0.0.0.0", 0x1, 0, "255.255.255.0")});
    // A marker value: failed look-ups must leave it untouched.
    uint32_t hop = 42;
    EXPECT_EQ(PlatformNetNextHop(ip("8.8.8.8"), &hop), -1);
    EXPECT_EQ(errno, ENETUNREACH);
    // The loopback network has no next hop even when a default route or a route of its own
    // would match it.
    writeTable({route("0.0.0.0", "192.168.1.1", 0x3, 0, "0.0.0.0"), route("127.0.0.0", "0.0.0.0", 0x1, 0, "255.0.0.0")});
    for (const char* loopback : {"127.0.0.1", "127.0.1.1", "127.255.255.255"}) {
        // Cleared so that an ENETUNREACH left by the previous look-up cannot pass for this one's.
        errno = 0;
        EXPECT_EQ(PlatformNetNextHop(ip(loopback), &hop), -1) << loopback;
        EXPECT_EQ(errno, ENETUNREACH) << loopback;
        EXPECT_EQ(hop, 42u) << loopback;
    }
    PlatformNetSetRouteTablePath(path + ".missing");
    EXPECT_EQ(PlatformNetNextHop(ip("8.8.8.8"), &hop), -1);
    EXPECT_EQ(hop, 42u);
}

TEST(PlatformNetTest, InterfaceAddressesAreUniqueAndIncludeLoopback) {
    std::vector<uint32_t> addresses{7};
    ASSERT_EQ(PlatformNetInterfaceAddresses(addresses), 0);
    ASSERT_FALSE(addresses.empty());
    EXPECT_EQ(addresses[0], 7u);  // appended, not replaced
    bool loopback = false;
    // Starts after the marker 7 and compares each pair once.
    for (size_t i = 1; i < addresses.size(); ++i) {
        loopback = loopback || addresses[i] == ip("127.0.0.1");
        for (size_t k = i + 1; k < addresses.size(); ++k) {
            EXPECT_NE(addresses[i], addresses[k]);
        }
    }
    EXPECT_TRUE(loopback);
}

}  // namespace
