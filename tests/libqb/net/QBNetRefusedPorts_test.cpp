#include "QBNetRefusedPorts.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <string>

namespace {

// Every name of this machine the ports are refused on, and what stays allowed.
TEST(QBNetRefusedPorts, RefusesTheRangeOnEveryAddressOfThisMachineOnly) {
    const QBNetRefusedPorts refused(9421, 3);
    EXPECT_EQ(refused.toString(), "9421-9423");
    struct Case {
        const char* endpoint;
        bool refused;
    };
    const Case cases[] = {
        {"127.0.0.1:9421", true},
        {"127.0.0.1:9422", true},
        {"127.0.0.1:9423", true},
        {"127.0.0.1:9420", false},
        {"127.0.0.1:9424", false},
        {"127.3.2.1:9421", true},
        {"127.1:9421", true},
        {"0x7f000001:9422", true},
        {"2130706433:9421", true},
        {"0177.0.0.1:9421", true},
        {"0.0.0.0:9421", true},
        {"0:9421", true},
        {"localhost:9421", true},
        {"LOCALHOST.:9423", true},
        {"[::1]:9421", true},
        {"::1:9421", true},
        {"[::]:9421", true},
        {"[::ffff:127.0.0.1]:9421", true},
        {"[::ffff:7f00:2]:9422", true},
        {"[::ffff:0.0.0.0]:9421", true},
        {"[::ffff:10.0.0.1]:9421", false},
        {"[2001:db8::1]:9421", false},
        {"10.0.0.1:9421", false},
        {"128.0.0.1:9421", false},
        {"example.com:9421", false},  // decided on once resolved
        {"127.0.0.1", false},          // no port
        {"127.0.0.1:99999", false},
        {"127.0.0.1:94x1", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(refused.refusesEndpoint(c.endpoint), c.refused) << c.endpoint;
    }
    EXPECT_TRUE(refused.refuses(inet_addr("127.0.0.1"), 9421));
    EXPECT_TRUE(refused.refuses(inet_addr("0.0.0.0"), 9423));
    EXPECT_FALSE(refused.refuses(inet_addr("192.168.1.1"), 9421));
    EXPECT_FALSE(refused.refuses(inet_addr("127.0.0.1"), 80));
}

TEST(QBNetRefusedPorts, RangesAtTheEdgesAndNone) {
    EXPECT_TRUE(QBNetRefusedPorts().empty());
    EXPECT_FALSE(QBNetRefusedPorts().refusesEndpoint("127.0.0.1:9421"));
    EXPECT_TRUE(QBNetRefusedPorts(1, 0).empty());
    const QBNetRefusedPorts top(65534, 3);
    EXPECT_EQ(top.toString(), "65534-65535");
    EXPECT_TRUE(top.refusesEndpoint("127.0.0.1:65535"));
    const QBNetRefusedPorts bottom(-1, 3);
    EXPECT_EQ(bottom.toString(), "1-1");
    EXPECT_FALSE(bottom.refusesEndpoint("127.0.0.1:0"));
}

}  // namespace
