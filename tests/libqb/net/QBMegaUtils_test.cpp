/*
 * Checks the connectivity descriptor parser together with the validity, firewall and ip:port
 * checks built around the same text. A descriptor is an optional prefix followed by one or two
 * class:address parts in parentheses, where the class itself holds a colon, as in lan:udp. One
 * table sends each descriptor through the parser and both predicates, so the three answers are
 * pinned side by side. The other tests cover the NAT type classes as second part, an output string
 * that is also the input, bare ip:port text, and the log lines written on rejection.
 */
#include <gtest/gtest.h>

#include <string>

#include "QBLogCapture.h"
#include "QBMegaUtils.h"
#include "QBStunUdpNatType.h"

namespace {

// One descriptor with the outcome of all three functions. In this table a valid row also parses,
// while a row can parse and still be invalid, because parsing only cuts the text and does not
// judge the class names or addresses.
struct DescriptorCase {
    const char* descriptor;
    bool parses;
    // Expected outputs, also for rows that fail to parse. What was cut before the failure stays:
    // with a broken second part the prefix and the first class and address are still filled and
    // only the second pair is empty.
    const char* prefix;
    // The class runs up to the second colon of its part and the address is the rest, so "x:y:z"
    // gives "x:y" and "z", and "lan:udp" alone has no address and fails.
    const char* firstClass;
    const char* firstAddress;
    const char* secondClass;
    const char* secondAddress;
    bool valid;
    // True for rows that do not parse and for rows whose second class is fw:udp, even if the
    // address behind it is empty. It is therefore not the opposite of valid: one row is both valid
    // and firewalled.
    bool firewalled;
};

// clang-format off
const DescriptorCase kDescriptors[] = {
    // Valid single- and two-part descriptors.
    {"peer7(lan:udp:10.0.0.5:4000)", true, "peer7", "lan:udp", "10.0.0.5:4000", "", "", true, false},
    {"peer7(lan:qbp:10.0.0.5:4000)", true, "peer7", "lan:qbp", "10.0.0.5:4000", "", "", true, false},
    {"(lan:udp:10.0.0.5:4000)", true, "", "lan:udp", "10.0.0.5:4000", "", "", true, false},
    {"peer7(lan:udp:10.0.0.5)", true, "peer7", "lan:udp", "10.0.0.5", "", "", true, false},
    {"peer7(lan:udp:10.0.0.5:4000;fullcone:udp:203.0.113.7:4000)",
     true, "peer7", "lan:udp", "10.0.0.5:4000", "fullcone:udp", "203.0.113.7:4000", true, false},
    {"peer7(lan:udp:10.0.0.5:4000;rstrstat:udp:203.0.113.7:4000)",
     true, "peer7", "lan:udp", "10.0.0.5:4000", "rstrstat:udp", "203.0.113.7:4000", true, false},
    // Firewalled.
    {"peer7(lan:udp:10.0.0.5:4000;fw:udp:203.0.113.7:4000)",
     true, "peer7", "lan:udp", "10.0.0.5:4000", "fw:udp", "203.0.113.7:4000", true, true},
    // Upper case in, lower case out.
    {"Peer7(LAN:UDP:10.0.0.5:4000;FullCone:UDP:203.0.113.7:4000)",
     true, "peer7", "lan:udp", "10.0.0.5:4000", "fullcone:udp", "203.0.113.7:4000", true, false},
    {"PEER7(LAN:UDP:10.0.0.5:4000;FW:UDP:203.0.113.7:4000)",
     true, "peer7", "lan:udp", "10.0.0.5:4000", "fw:udp", "203.0.113.7:4000", true, true},
    // The TCP rewrite, whatever the first class and the second address.
    {"peer7(lan:udp:10.0.0.5:4000;tcpfwy:udp:203.0.113.7:4000)",
     true, "peer7", "lan:qbp", "10.0.0.5:4000", "", "", true, false},
    {"peer7(lan:udp:10.0.0.5:4000;TCPFWN:UDP:not an address)",
     true, "peer7", "lan:qbp", "10.0.0.5:4000", "", "", true, false},
    {"peer7(wan:udp:10.0.0.5:4000;tcpfwn:udp:x:y)", true, "peer7", "lan:qbp", "10.0.0.5:4000", "", "", true, false},
    // Parse, but are not valid.
    {"peer7(wan:udp:10.0.0.5:4000)", true, "peer7", "wan:udp", "10.0.0.5:4000", "", "", false, false},
    {"peer7(lan:udp:010.0.0.5:4000)", true, "peer7", "lan:udp", "010.0.0.5:4000", "", "", false, false},
    {"peer7(lan:udp:10.0.0:4000)", true, "peer7", "lan:udp", "10.0.0:4000", "", "", false, false},
    {"peer7(lan:udp:10.0.0.256:4000)", true, "peer7", "lan:udp", "10.0.0.256:4000", "", "", false, false},
    {"peer7(lan:udp:10.0.0.5:65536)", true, "peer7", "lan:udp", "10.0.0.5:65536", "", "", false, false},
    {"peer7(lan:udp: 10.0.0.5:4000)", true, "peer7", "lan:udp", " 10.0.0.5:4000", "", "", false, false},
    {"peer7(lan:udp:10.0.0.5:4000;open:udp:203.0.113.7:4000)",
     true, "peer7", "lan:udp", "10.0.0.5:4000", "open:udp", "203.0.113.7:4000", false, false},
    {"peer7(lan:udp:10.0.0.5:4000;fullcone:udp:203.0.113.07:4000)",
     true, "peer7", "lan:udp", "10.0.0.5:4000", "fullcone:udp", "203.0.113.07:4000", false, false},
    {"peer7(lan:udp:10.0.0.5:4000;fw:udp:)", true, "peer7", "lan:udp", "10.0.0.5:4000", "fw:udp", "", false, true},
    // A ";" behind the ")" still ends the first part.
    {"peer7(lan:udp:10.0.0.5:4000);x:y:z)", true, "peer7", "lan:udp", "10.0.0.5:4000)", "x:y", "z", false, false},
    // Do not parse: not valid and counted as firewalled.
    {"peer7 lan:udp:10.0.0.5:4000", false, "", "", "", "", "", false, true},
    {"", false, "", "", "", "", "", false, true},
    {"peer7(", false, "peer7", "", "", "", "", false, true},
    {"peer7(lan)", false, "peer7", "", "", "", "", false, true},
    {"peer7(lan:udp)", false, "peer7", "", "", "", "", false, true},
    {"peer7(lan:udp:10.0.0.5:4000", false, "peer7", "", "", "", "", false, true},
    {"peer7(lan:udp:10.0.0.5:4000;fullcone:udp)",
     false, "peer7", "lan:udp", "10.0.0.5:4000", "", "", false, true},
    {"peer7(lan:udp:10.0.0.5:4000;fullcone:udp:203.0.113.7:4000",
     false, "peer7", "lan:udp", "10.0.0.5:4000", "", "", false, true},
    {"peer7(lan:udp:10.0.0.5:4000;)", false, "peer7", "lan:udp", "10.0.0.5:4000", "", "", false, true},
};
// clang-format on

TEST(QBMegaUtilsTest, DescriptorTable) {
    for (const DescriptorCase& c : kDescriptors) {
        SCOPED_TRACE(c.descriptor);
        // Non-empty starting values show that the parser overwrites all five outputs on success
        // and on failure; an output it left alone would still read "stale".
        std::string prefix = "stale", firstClass = "stale", firstAddress = "stale", secondClass = "stale",
                    secondAddress = "stale";
        EXPECT_EQ(QBMegaUtilsParseConnectivity(c.descriptor, prefix, firstClass, firstAddress, secondClass,
                                               secondAddress),
                  c.parses);
        EXPECT_EQ(prefix, c.prefix);
        EXPECT_EQ(firstClass, c.firstClass);
        EXPECT_EQ(firstAddress, c.firstAddress);
        EXPECT_EQ(secondClass, c.secondClass);
        EXPECT_EQ(secondAddress, c.secondAddress);
        // The predicates take the raw descriptor rather than the parsed pieces, so upper case
        // input has to give the same answer as lower case here too.
        EXPECT_EQ(QBMegaUtilsIsValidConnectivity(c.descriptor), c.valid);
        EXPECT_EQ(QBMegaUtilsIsFirewalled(c.descriptor), c.firewalled);
    }
}

TEST(QBMegaUtilsTest, EveryNatClassIsAcceptedAsSecondPart) {
    // Held as pointers because the test later tells the types apart by address, not by value.
    const QBStun::UdpNatType* types[] = {&QBStun::UdpNatType::UNKNOWN,    &QBStun::UdpNatType::FW,
                                         &QBStun::UdpNatType::SYMMETRIC,  &QBStun::UdpNatType::RSTRSTATIC,
                                         &QBStun::UdpNatType::FULLSTATIC, &QBStun::UdpNatType::RSTRCONE,
                                         &QBStun::UdpNatType::FULLCONE};
    for (const QBStun::UdpNatType* type : types) {
        SCOPED_TRACE(type->toString());
        // The class is the type's name plus ":udp", the same two-word form the parser cuts out of
        // a descriptor.
        EXPECT_EQ(type->getConnectivityClass(), type->toString() + ":udp");
        const std::string descriptor =
            "peer7(lan:udp:10.0.0.5:4000;" + type->getConnectivityClass() + ":203.0.113.7:4000)";
        EXPECT_TRUE(QBMegaUtilsIsValidConnectivity(descriptor));
        // Of the seven types only FW makes a descriptor firewalled. UNKNOWN and SYMMETRIC are
        // accepted as valid and do not count as firewalled.
        EXPECT_EQ(QBMegaUtilsIsFirewalled(descriptor), type == &QBStun::UdpNatType::FW);
    }
}

TEST(QBMegaUtilsTest, OutputMayBeTheDescriptorItself) {
    // The same string is passed as descriptor and as prefix output. Writing the prefix first would
    // destroy the text still to be cut, so the second address, which comes last, is checked as
    // well.
    std::string text = "Peer7(LAN:UDP:10.0.0.5:4000;FULLCONE:UDP:203.0.113.7:4000)";
    std::string firstClass, firstAddress, secondClass, secondAddress;
    ASSERT_TRUE(
        QBMegaUtilsParseConnectivity(text, text, firstClass, firstAddress, secondClass, secondAddress));
    EXPECT_EQ(text, "peer7");
    EXPECT_EQ(secondAddress, "203.0.113.7:4000");
}

TEST(QBMegaUtilsTest, IpPortTable) {
    const struct {
        const char* text;
        bool valid;
    } cases[] = {
        {"10.0.0.5:4000", true},
        {"10.0.0.5", true},
        {"0.0.0.0:0", true},
        {"255.255.255.255:65535", true},
        {"10.0.0.05:4000", false},
        {"10.0.0:4000", false},
        {"10.0.0.5.6:4000", false},
        {"1..2.3.4:4000", false},
        {"10.0.0.5:", false},
        {"10.0.0.5:-1", false},
        {"10.0.0.5:+1", false},
        {"10.0.0.5:65536", false},
        {"10.0.0.5:1:2", false},
        {"10.0.0.5:99999999999999999999", false},
        {"host:80", false},
        {"", false},
        {":80", false},
        {"+10.0.0.5:80", false},
        {"10.0.0.5 :80", false},
        {"4294967296.0.0.1:1", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(QBMegaUtilsIsValidIpPort(c.text), c.valid);
    }
}

TEST(QBMegaUtilsTest, InvalidIpIsLoggedOnItsChannel) {
    QBLogCapture capture;
    EXPECT_FALSE(QBMegaUtilsIsValidIpPort("010.0.0.5:4000"));
    EXPECT_FALSE(QBMegaUtilsIsValidIpPort("10.0.0.5:70000"));
    const auto lines = capture.lines();
    // Two calls give three lines. The first has a good port and a bad address, which is one line.
    // The second fails on port 70000, which logs the hostport, and then the host left empty by
    // that failure is logged as an invalid IP too.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0].channel, QBLogChannelId::QB_MEGA_UTILS);
    EXPECT_NE(lines[0].text.find("Invalid IP '010.0.0.5'\n"), std::string::npos);
    EXPECT_EQ(lines[1].channel, QBLogChannelId::QB_NET);
    EXPECT_NE(lines[1].text.find("Invalid hostport: 10.0.0.5:70000"), std::string::npos);
    EXPECT_NE(lines[2].text.find("Invalid IP ''"), std::string::npos);

    // A descriptor's text cannot break the log line.
    capture.clear();
    // The line feed inside the address must reach the log as a backslash and an n. Otherwise the
    // text after it would stand on a line of its own and look like a separate entry.
    EXPECT_FALSE(QBMegaUtilsIsValidConnectivity("p(lan:udp:1.2.3.4\nfake)"));
    ASSERT_EQ(capture.lines().size(), 1u);
    EXPECT_NE(capture.lines()[0].text.find("Invalid IP '1.2.3.4\\nfake'\n"), std::string::npos);
}

}  // namespace
