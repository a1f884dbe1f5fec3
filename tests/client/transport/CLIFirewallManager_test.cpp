/*
 * Runs the firewall manager's static calls against a port list kept in a temporary registry
 * directory, and reads that list back through a separate FirewallOpenPorts object. The fixture
 * points QB_REGISTRY_ROOT at the directory before the first manager call, so both sides work on
 * the same entries. Besides the list, the tests check the log and the manager's portsAdded() flag,
 * which is static and carries over from one call or test to the next. Injected failures show which
 * steps stop an update and which are only logged.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <string>
#include <tuple>
#include <vector>

#include "../../libqb/QBTestTempDir.h"
#include "CLIFirewallManager.h"
#include "QBLogCapture.h"
#include "QBLogChannelConfig.h"
#include "QBPlatformFirewall.h"

namespace {

using namespace qbplatform;
using Entry = std::tuple<int, int, std::string>;  // port, protocol, name

class CLIFirewallManagerTest : public testing::Test {
protected:
    // Members are built in the order they are declared, so m_dir must stay ahead of m_root, and
    // m_root ahead of store and ports.
    CLIFirewallManagerTest() : m_root(m_dir.path() + "/registry"), store(m_root), ports(store) {
        const char* previous = std::getenv("QB_REGISTRY_ROOT");
        m_previous = previous != nullptr ? previous : "";
        ::setenv("QB_REGISTRY_ROOT", m_root.c_str(), 1);
        QBLog::channelConfig().setFilterFromString("*,WARN+ ; CLI_FIREWALL_MANAGER,*");
        CLIFirewallManager::clearPorts();  // starts with the flag cleared
        // The clearPorts() above may log lines of its own, which would otherwise count towards a
        // test's expectations.
        log.clear();
    }
    ~CLIFirewallManagerTest() override {
        FirewallClearFailures();
        QBLog::channelConfig().setFilterFromString("");
        ::setenv("QB_REGISTRY_ROOT", m_previous.c_str(), 1);
    }

    std::vector<Entry> entries() const {
        std::vector<FirewallPort> list;
        EXPECT_EQ(0, ports.enumerate(list));
        std::vector<Entry> out;
        for (const FirewallPort& entry : list) {
            out.emplace_back(entry.port, entry.protocol, entry.name);
        }
        // Sorted by port, then protocol, then name, so that expected lists do not depend on the
        // order of enumeration.
        std::sort(out.begin(), out.end());
        return out;
    }

    const std::string ours = CLIFirewallManager::entryName();
    QBTestTempDir m_dir;
    std::string m_root;
    std::string m_previous;
    RegistryStore store;
    FirewallOpenPorts ports;
    QBLogCapture log;
};

TEST_F(CLIFirewallManagerTest, SetPortsTwiceLeavesOneEntryPerProtocolAndKeepsOthers) {
    ASSERT_EQ(0, ports.add({"Other program", FIREWALL_PROTOCOL_TCP, 8080}));
    // Entries are recognised as the manager's own by an exact, case-sensitive name, so this one
    // must survive both setPorts() and clearPorts().
    ASSERT_EQ(0, ports.add({"ovrane marrowgate interface", FIREWALL_PROTOCOL_TCP, 7000}));  // case differs

    CLIFirewallManager::setPorts(6881);
    EXPECT_TRUE(CLIFirewallManager::portsAdded());
    // A second call replaces the first: 6881 is removed and 6882 added, while the UDP entry on
    // 5000 is present once, not twice.
    CLIFirewallManager::setPorts(6882);
    EXPECT_TRUE(CLIFirewallManager::portsAdded());
    EXPECT_EQ((std::vector<Entry>{{5000, FIREWALL_PROTOCOL_UDP, ours},
                                  {6882, FIREWALL_PROTOCOL_TCP, ours},
                                  {7000, FIREWALL_PROTOCOL_TCP, "ovrane marrowgate interface"},
                                  {8080, FIREWALL_PROTOCOL_TCP, "Other program"}}),
              entries());
    EXPECT_TRUE(log.contains("Removed port #6881 from firewall rules."));
    EXPECT_TRUE(log.contains("Added port #6882 to firewall"));
    EXPECT_TRUE(log.contains("Skipping port with non-matching name."));

    CLIFirewallManager::clearPorts();
    EXPECT_FALSE(CLIFirewallManager::portsAdded());
    EXPECT_EQ((std::vector<Entry>{{7000, FIREWALL_PROTOCOL_TCP, "ovrane marrowgate interface"},
                                  {8080, FIREWALL_PROTOCOL_TCP, "Other program"}}),
              entries());
}

// Both entries share port 5000 and the manager's name, and a single clearPorts() leaves one of
// them behind. A caller that needs both gone has to call it again.
TEST_F(CLIFirewallManagerTest, OnePortUnderTwoProtocolsLosesOneEntryPerPass) {
    ASSERT_EQ(0, ports.add({ours, FIREWALL_PROTOCOL_TCP, 5000}));
    ASSERT_EQ(0, ports.add({ours, FIREWALL_PROTOCOL_UDP, 5000}));
    CLIFirewallManager::clearPorts();
    EXPECT_EQ(1u, entries().size());
    CLIFirewallManager::clearPorts();
    EXPECT_TRUE(entries().empty());
}

TEST_F(CLIFirewallManagerTest, FailuresAreLoggedAndLeaveTheFlagFalse) {
    struct Case {
        FirewallStep step;
        int error;
        int protocol;  // 0: every protocol
        std::vector<std::string> lines;
        std::vector<Entry> left;  // after setPorts(6881) over an old TCP 6000 entry of ours
        bool flag;
    };
    const std::vector<Entry> untouched{{6000, FIREWALL_PROTOCOL_TCP, ours}};
    const char* noList = "Couldn't get firewall port list, not settings ports.";
    // Four outcomes are covered. A failure before the list is open changes nothing. A failed
    // enumeration skips the removal, so the old 6000 stays, but the new ports are still added and
    // the flag is true. A failed removal is logged and the adding goes on. A failed add comes
    // after the old entry is gone and leaves the flag false, even when only the UDP half failed
    // and TCP 6881 was added.
    const Case cases[] = {
        {FirewallStep::Manager,
         EIO,
         0,
         {"Windows Firewall not available; cannot update.", noList},
         untouched,
         false},
        {FirewallStep::Policy, EIO, 0, {"Unable to get local policy, aborting.", noList}, untouched, false},
        {FirewallStep::Profile, EIO, 0, {"Unable to get policy, aborting.", noList}, untouched, false},
        {FirewallStep::List,
         EIO,
         0,
         {"Unable to get the list of open ports, aborting.", noList},
         untouched,
         false},
        {FirewallStep::Enumerate,
         EACCES,
         0,
         {"Failure enumerating ports: 13", "No permissions to enumerate open port list."},
         {{5000, FIREWALL_PROTOCOL_UDP, ours},
          {6000, FIREWALL_PROTOCOL_TCP, ours},
          {6881, FIREWALL_PROTOCOL_TCP, ours}},
         true},
        {FirewallStep::Enumerate,
         EIO,
         0,
         {"Getting list of ports failed for some exceptional reason: 5"},
         {{5000, FIREWALL_PROTOCOL_UDP, ours},
          {6000, FIREWALL_PROTOCOL_TCP, ours},
          {6881, FIREWALL_PROTOCOL_TCP, ours}},
         true},
        {FirewallStep::Add,
         EIO,
         0,
         {"Unable to add port #6881 to firewall, aborting.", "Unable to add port #5000"},
         {},
         false},
        {FirewallStep::Add,
         EIO,
         FIREWALL_PROTOCOL_UDP,
         {"Added port #6881 to firewall", "Unable to add port #5000 to firewall, aborting."},
         {{6881, FIREWALL_PROTOCOL_TCP, ours}},
         false},
        {FirewallStep::Remove,
         EIO,
         0,
         {"Unable to remove port #6000 from firewall rules."},
         {{5000, FIREWALL_PROTOCOL_UDP, ours},
          {6000, FIREWALL_PROTOCOL_TCP, ours},
          {6881, FIREWALL_PROTOCOL_TCP, ours}},
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.step));
        FirewallClearFailures();
        CLIFirewallManager::setPorts(6000);  // sets the flag
        ASSERT_TRUE(CLIFirewallManager::portsAdded());
        // With the UDP entry gone, a 5000 in the final list can only come from the setPorts() call
        // under test.
        ASSERT_EQ(0, ports.remove(5000, FIREWALL_PROTOCOL_UDP));
        log.clear();

        FirewallSetFailure(c.step, c.error, c.protocol);
        CLIFirewallManager::setPorts(6881);
        // The injected failure has to be lifted before entries(), which enumerates the ports
        // itself.
        FirewallClearFailures();
        for (const std::string& line : c.lines) {
            EXPECT_TRUE(log.contains(line)) << line;
        }
        EXPECT_EQ(c.left, entries());
        EXPECT_EQ(c.flag, CLIFirewallManager::portsAdded());
        // The expected lists hold only this case's ports, so nothing may be left over for the next
        // one.
        CLIFirewallManager::clearPorts();
        CLIFirewallManager::clearPorts();
    }
}

}  // namespace
