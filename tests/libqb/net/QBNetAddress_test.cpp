/*
 * Checks the address helpers: cutting host:port text, converting between dotted text and 32-bit
 * addresses, resolving names, finding the gateway for a destination and listing the machine's own
 * addresses. Addresses are compared as integers in network byte order, so tests that look at a
 * single octet convert with ntohl first. Most cases run from tables with outputs preset to odd
 * values, which shows what a failing call does to them. Gateway lookups read a route table written
 * by the test, while the address list comes from the real machine and is only checked for its
 * general form.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <netdb.h>
#include <unistd.h>

#include "PlatformNet.h"
#include "QBLogCapture.h"
#include "QBNetAddress.h"
#include "QBTestRouteTable.h"

namespace {

// Gives the address in network byte order, the form the functions under test take and return.
uint32_t ip(const char* dotted) {
    return ::inet_addr(dotted);
}

TEST(QBNetAddressTest, SplitHost) {
    const struct {
        std::string endpoint;
        bool ok;
        const char* host;
        int port;
    } cases[] = {
        {"example:8080", true, "example", 8080},
        {"example", true, "example", 0},
        {"", true, "", 0},
        {"10.0.0.1:0", true, "10.0.0.1", 0},
        {"h:65535", true, "h", 65535},
        {"h:00080", true, "h", 80},
        {"h:65536", false, "", 0},
        {"h:4294967297", false, "", 0},
        {"host:18446744073709551617", false, "", 0},  // would wrap around to port 1
        {"h:", false, "", 0},
        {":80", false, "", 0},
        {"h:8a", false, "", 0},
        {"h: 80", false, "", 0},
        {"h:+80", false, "", 0},
        {"h:-1", false, "", 0},
        {"h:1:2", false, "", 0},
        {"::1", false, "", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.endpoint);
        QBLogCapture capture;
        // Preset values that no row expects. A rejected endpoint must reset them to an empty host
        // and port 0, and "example" without a port must also set the port to 0.
        std::string host = "old";
        int port = -7;
        EXPECT_EQ(QBSplitHost(c.endpoint, host, port), c.ok);
        EXPECT_EQ(host, c.host);
        EXPECT_EQ(port, c.port);
        // The log line appears exactly when the split fails, so the empty endpoint, which is
        // accepted, must stay silent.
        EXPECT_EQ(capture.contains("Invalid hostport: " + c.endpoint), !c.ok);
        EXPECT_EQ(QBGetHostFromHostPort(c.endpoint), c.host);
        EXPECT_EQ(QBGetPortFromHostPort(c.endpoint), c.port);
    }
}

TEST(QBNetAddressTest, IsValidIpAndStringToIp) {
    const struct {
        const char* text;
        bool valid;
        const char* parsed;  // QBNetStringToIp as dotted text
    } cases[] = {
        {"10.0.0.1", true, "10.0.0.1"},
        {"0.0.0.0", true, "0.0.0.0"},
        {"255.255.255.255", true, "255.255.255.255"},
        {"10.0.0.01", false, "10.0.0.1"},
        {"10.0.0", false, "0.0.0.0"},
        {"10.0.0.1.2", false, "0.0.0.0"},
        {"10.0.0.256", false, "10.0.1.0"},  // a piece above 255 spills into its neighbour
        {" 10.0.0.1", false, "10.0.0.1"},
        {"1..2.3.4", false, "1.2.3.4"},
        {"a.b.c.d", false, "0.0.0.0"},
        {"-1.0.0.0", false, "255.0.0.0"},
        {"", false, "0.0.0.0"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(QBIsValidIp(c.text), c.valid) << c.text;
        EXPECT_EQ(QBNetIpToString(QBNetStringToIp(c.text)), c.parsed) << c.text;
    }
}

TEST(QBNetAddressTest, TextForms) {
    EXPECT_EQ(QBNetHostPortString(ip("127.0.0.1"), 9421), "127.0.0.1:9421");
    EXPECT_EQ(QBNetHostPortString(ip("10.1.2.3"), 65535), "10.1.2.3:65535");
    EXPECT_EQ(QBNetIpToString(ip("192.168.0.254")), "192.168.0.254");
    EXPECT_EQ(QBNetInAddrToString(ip("192.168.0.254")), "192.168.0.254");
    EXPECT_EQ(QBMakeHostPort("h", 80), "h:80");
    EXPECT_EQ(QBMakeHostPort("h", -1), "h:-1");
}

TEST(QBNetAddressTest, ResolveHostToIp) {
    EXPECT_EQ(QBNetResolveHostToIp("127.0.0.1"), ip("127.0.0.1"));
    EXPECT_EQ(ntohl(QBNetResolveHostToIp("localhost")) >> 24, 127u);
    EXPECT_EQ(QBNetResolveHostToIp(""), INADDR_NONE);
}

// An endpoint that cannot be split must not turn into "any interface, port 0".
TEST(QBNetAddressTest, ResolveEndpoint) {
    const struct {
        const char* endpoint;
        bool ok;
        uint32_t address;
        uint16_t port;
    } cases[] = {
        {"127.0.0.1:9421", true, ip("127.0.0.1"), 9421},
        {"127.0.0.1", true, ip("127.0.0.1"), 0},
        {"", true, 0, 0},
        {"127.0.0.1:99999", false, INADDR_NONE, 0},
        {":9421", false, INADDR_NONE, 0},
        {"127.0.0.1:18446744073709551617", false, INADDR_NONE, 0},
        {"127.0.0.1:80x", false, INADDR_NONE, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.endpoint);
        // Preset so that a failure is seen to write INADDR_NONE and port 0. The empty endpoint
        // succeeds with address 0, so the two outcomes stay distinct.
        uint32_t address = 12345;
        uint16_t port = 777;
        EXPECT_EQ(_QBNetDnsResolveHostToIpPort(c.endpoint, address, port), c.ok);
        EXPECT_EQ(address, c.address);
        EXPECT_EQ(port, c.port);
    }
    uint32_t address = 0;
    uint16_t port = 0;
    EXPECT_TRUE(_QBNetDnsResolveHostToIpPort("localhost:5", address, port));
    EXPECT_EQ(ntohl(address) >> 24, 127u);
    EXPECT_EQ(port, 5);
}

TEST(QBNetAddressTest, ResolveNameToIpList) {
    // The entry already present must survive, because results are appended to the caller's list
    // and not put in its place.
    std::vector<uint32_t> list{1};
    QBNetDnsResolveNameToIpList("10.2.3.4", &list);
    EXPECT_EQ(list, (std::vector<uint32_t>{1, ip("10.2.3.4")}));
    list.clear();
    QBNetDnsResolveNameToIpList("localhost", &list);
    ASSERT_FALSE(list.empty());
    EXPECT_EQ(ntohl(list[0]) >> 24, 127u);
    list.clear();
    QBNetDnsResolveNameToIpList("", &list);
    EXPECT_TRUE(list.empty());
    // A null list ends the process with code 255. EXPECT_EXIT runs the call in a child process, so
    // the test run itself goes on.
    EXPECT_EXIT(QBNetDnsResolveNameToIpList("x", nullptr), testing::ExitedWithCode(255), "");
}

TEST(QBNetAddressTest, GetAddrInfoHelper) {
    // The list belongs to the caller and has to be released with freeaddrinfo. A failed lookup
    // gives null, which leaves nothing to release.
    struct addrinfo* list = QBNetGetAddrInfoHelper("127.0.0.1");
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->ai_family, AF_INET);
    ::freeaddrinfo(list);
    EXPECT_EQ(QBNetGetAddrInfoHelper(""), nullptr);
}

class QBNetGatewayTest : public QBTestRouteTable {
protected:
    static std::string route(const char* dest, const char* gateway, unsigned flags, const char* mask) {
        char line[160];
        std::snprintf(line, sizeof line, "eth0\t%08X\t%08X\t%04X\t0\t0\t0\t%08X\t0\t0\t0", ip(dest),
                      ip(gateway), flags, ip(mask));
        return line;
    }
};

TEST_F(QBNetGatewayTest, GatewayFromTheRouteTable) {
    writeTable({route("0.0.0.0", "192.168.1.1", 0x3, "0.0.0.0"),
                route("192.168.1.0", "0.0.0.0", 0x1, "255.255.255.0")});
    std::string gateway = "unchanged";
    EXPECT_TRUE(QBNetGetGatewayIp("8.8.8.8", gateway));
    EXPECT_EQ(gateway, "192.168.1.1");
    // A destination inside the directly connected subnet has no router in between, and the result
    // is the destination's own address.
    EXPECT_TRUE(QBNetGetGatewayIp("192.168.1.77", gateway));
    EXPECT_EQ(gateway, "192.168.1.77");

    writeTable({route("192.168.1.0", "0.0.0.0", 0x1, "255.255.255.0")});
    QBLogCapture capture;
    gateway = "unchanged";
    EXPECT_FALSE(QBNetGetGatewayIp("8.8.8.8", gateway));
    // Unlike the splitting functions, a failed lookup leaves the output as it was, so callers must
    // look at the return value.
    EXPECT_EQ(gateway, "unchanged");
    EXPECT_TRUE(capture.contains("Can't find route to 8.8.8.8, not returning gateway address."));

    // A control plane on loopback has no gateway, even with a default route in the table.
    writeTable({route("0.0.0.0", "192.168.1.1", 0x3, "0.0.0.0")});
    for (const char* loopback : {"127.0.0.1", "127.9.9.9"}) {
        EXPECT_FALSE(QBNetGetGatewayIp(loopback, gateway)) << loopback;
        EXPECT_EQ(gateway, "unchanged") << loopback;
        EXPECT_TRUE(capture.contains(std::string("Can't find route to ") + loopback +
                                     ", not returning gateway address."));
    }
    EXPECT_EXIT(QBNetGetGatewayIp("", gateway), testing::ExitedWithCode(255), "");
}

TEST(QBNetListIpsTest, OwnAddressesWithoutLoopback) {
    // The old entry must be gone even if the machine has only loopback addresses; "stale" would
    // otherwise fail the validity check below.
    std::vector<std::string> ips{"stale"};
    const bool any = QBNetListIps(ips);
    EXPECT_EQ(any, !ips.empty());
    for (const std::string& address : ips) {
        EXPECT_TRUE(QBIsValidIp(address)) << address;
        // Searching backwards from position 0 can match only at the start, so a result of 0 means
        // the address begins with "127.".
        EXPECT_NE(address.rfind("127.", 0), 0u) << address;
    }
}

}  // namespace
