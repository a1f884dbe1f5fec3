/*
 * Runs a list of open firewall ports that is kept as registry values under a temporary folder. The
 * tests add, remove and list entries through the port object, and read or write the same values
 * through the store to pin down their text form. Chosen steps can be made to fail through free
 * functions whose setting is shared beyond one fixture, so the fixture clears it when it ends.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <tuple>

#include "../libqb/QBTestTempDir.h"
#include "QBPlatformFirewall.h"

namespace {

using namespace qbplatform;

class FirewallStandInTest : public testing::Test {
protected:
    FirewallStandInTest() : store(m_dir.path() + "/registry"), ports(store) {}
    ~FirewallStandInTest() override { FirewallClearFailures(); }

    // Sorted by port, then protocol, then name, so the expectations do not depend on the order
    // enumerate gives.
    std::vector<std::tuple<int, int, std::string>> entries() const {
        std::vector<FirewallPort> list;
        EXPECT_EQ(0, ports.enumerate(list));
        std::vector<std::tuple<int, int, std::string>> out;
        for (const FirewallPort& entry : list) {
            out.emplace_back(entry.port, entry.protocol, entry.name);
        }
        std::sort(out.begin(), out.end());
        return out;
    }

    // The order of these three matters: the store is built from the folder's path and the ports
    // from the store.
    QBTestTempDir m_dir;
    RegistryStore store;
    FirewallOpenPorts ports;
};

TEST_F(FirewallStandInTest, EntriesAreValuesOfTheListKeyAndReplaceTheSamePortAndProtocol) {
    EXPECT_TRUE(entries().empty());  // no key yet
    ASSERT_EQ(0, ports.add({"First: with colon", FIREWALL_PROTOCOL_TCP, 4000}));
    // The same port and protocol as the line before, so it replaces that entry; the UDP entry on
    // port 4000 stands beside it.
    ASSERT_EQ(0, ports.add({"Second", FIREWALL_PROTOCOL_TCP, 4000}));
    ASSERT_EQ(0, ports.add({"Udp", FIREWALL_PROTOCOL_UDP, 4000}));

    RegistryValue value;
    ASSERT_EQ(0, store.getValue(RegistryHive::LocalMachine, FirewallOpenPorts::LIST_KEY, "4000:TCP", value));
    EXPECT_EQ("4000:TCP:*:Enabled:Second", value.text);
    // A value written by hand in the same form is an entry; other values are not.
    ASSERT_EQ(0, store.setValue(RegistryHive::LocalMachine, FirewallOpenPorts::LIST_KEY, "80:TCP",
                                RegistryValue::string("80:TCP:*:Enabled:Web: server")));
    // The form is right but the port is above 65535, so the value must not be listed.
    ASSERT_EQ(0, store.setValue(RegistryHive::LocalMachine, FirewallOpenPorts::LIST_KEY, "junk",
                                RegistryValue::string("99999:TCP:*:Enabled:x")));
    ASSERT_EQ(0, store.setValue(RegistryHive::LocalMachine, FirewallOpenPorts::LIST_KEY, "num",
                                RegistryValue::dword(1)));

    using E = std::tuple<int, int, std::string>;
    // Protocols are listed by number, 6 for TCP and 17 for UDP. The name is whatever follows the
    // fourth colon, so "Web: server" keeps its own colon.
    EXPECT_EQ((std::vector<E>{E{80, 6, "Web: server"}, E{4000, 6, "Second"}, E{4000, 17, "Udp"}}), entries());

    EXPECT_EQ(0, ports.remove(4000, FIREWALL_PROTOCOL_TCP));
    EXPECT_EQ(ENOENT, ports.remove(4000, FIREWALL_PROTOCOL_TCP));
    EXPECT_EQ((std::vector<E>{E{80, 6, "Web: server"}, E{4000, 17, "Udp"}}), entries());
}

TEST_F(FirewallStandInTest, RefusesBadEntries) {
    // Protocol 1 is neither TCP nor UDP, and ports 0 and 65536 lie just outside the range 1 to
    // 65535.
    EXPECT_EQ(EINVAL, ports.add({"x", 1, 4000}));
    EXPECT_EQ(EINVAL, ports.add({"x", FIREWALL_PROTOCOL_TCP, 0}));
    EXPECT_EQ(EINVAL, ports.add({"x", FIREWALL_PROTOCOL_UDP, 65536}));
    EXPECT_TRUE(entries().empty());
}

TEST_F(FirewallStandInTest, TheSeamFailsTheChosenStepOnly) {
    FirewallSetFailure(FirewallStep::Add, EACCES);
    EXPECT_EQ(EACCES, ports.add({"x", FIREWALL_PROTOCOL_TCP, 1}));
    EXPECT_EQ(0, FirewallOpenPorts::stepResult(FirewallStep::Manager));
    // An error of 0 lifts the failure for this step again.
    FirewallSetFailure(FirewallStep::Add, 0);
    ASSERT_EQ(0, ports.add({"x", FIREWALL_PROTOCOL_TCP, 1}));

    FirewallSetFailure(FirewallStep::Enumerate, ENOMEM);
    std::vector<FirewallPort> list;
    EXPECT_EQ(ENOMEM, ports.enumerate(list));
    FirewallSetFailure(FirewallStep::Remove, EPERM);
    EXPECT_EQ(EPERM, ports.remove(1, FIREWALL_PROTOCOL_TCP));
    FirewallClearFailures();
    // The entry on port 1 is still there, so the failed remove took nothing away.
    EXPECT_EQ(1u, entries().size());
}

}  // namespace
