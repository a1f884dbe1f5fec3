/*
 * Checks how CLIIterativeHostResolver turns configured host:port entries into a set of
 * address:port entries. Lookups go to FakeNames, a scripted table that counts them, or in the last
 * test to a DNS server on loopback. The resolver's time comes from QBTimeTestClock, so the 30 s
 * round timer is tested without waiting. The fixture installs the fake names before a test body
 * runs, because updateConfig resolves at once. Lookup counts and log lines show steps that the
 * resolved set alone does not.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "CLIIterativeHostResolver.h"
#include "QBLog.h"
#include "QBLogCapture.h"
#include "QBLogChannelConfig.h"
#include "QBNetAddress.h"
#include "QBTestFakeDns.h"
#include "QBTimeTestClock.h"

namespace {

using Hosts = std::vector<std::string>;
using Set = CLIIterativeHostResolver::HostSet;

// Names that answer with the next of their address lists on every lookup (round-robin naming);
// dotted addresses stand for themselves. Counts every lookup.
class FakeNames {
public:
    void set(const std::string& name, std::vector<Hosts> answers) { m_answers[name] = std::move(answers); }
    void install(CLIIterativeHostResolver& resolver) {
        resolver.setResolveFunction([this](const std::string& name, std::vector<uint32_t>* out) {
            ++lookups;
            if (QBIsValidIp(name)) {
                out->push_back(QBNetStringToIp(name));
                return;
            }
            auto found = m_answers.find(name);
            if (found == m_answers.end() || found->second.empty()) {
                return;
            }
            // The turn advances on each lookup of a listed name and wraps round: with three
            // answers, lookups 0 to 3 give entries 0, 1, 2 and 0 again.
            const Hosts& answer = found->second[m_turn[name]++ % found->second.size()];
            for (const std::string& address : answer) {
                out->push_back(QBNetStringToIp(address));
            }
        });
    }
    int lookups = 0;

private:
    std::map<std::string, std::vector<Hosts>> m_answers;
    std::map<std::string, size_t> m_turn;
};

class CLIIterativeHostResolverTest : public testing::Test {
protected:
    CLIIterativeHostResolverTest() {
        // Lets every level of the resolver's own channel through, since the tests assert on its
        // messages; other channels stay at WARN and above. The filter outlives the fixture, hence
        // the reset in the destructor.
        QBLog::channelConfig().setFilterFromString("*,WARN+ ; CLI_ITERATIVE_HOST_RESOLVER,*");
        m_names.set("stun.test", {{"10.0.0.1", "10.0.0.2"}});
        m_names.set("rr.test", {{"10.1.0.1"}, {"10.1.0.2"}, {"10.1.0.3"}});
        m_names.install(m_resolver);
    }
    ~CLIIterativeHostResolverTest() override { QBLog::channelConfig().setFilterFromString(""); }

    QBTimeTestClock m_clock{1000 * 1000000LL};
    FakeNames m_names;
    CLIIterativeHostResolver m_resolver;
};

TEST_F(CLIIterativeHostResolverTest, FirstConfigurationResolvesWithinItsPassLimit) {
    struct Case {
        const char* name;
        Hosts hosts;
        // Passes allowed after the first one: 5 gives up to 6 lookups of a name, and 1 gives 2.
        uint32_t passes;
        // The address count that ends the passes early and makes a further round unnecessary; two
        // addresses satisfy 2 after a single lookup.
        uint32_t nominal;
        Set resolved;
        // A name stays listed even after it has answered, and so does an entry whose port is
        // invalid; dotted entries do not.
        Set stillToResolve;
        // Dotted entries cost one lookup each through the installed function. The entry
        // stun.test:99999 costs none, so the last case counts only the 6 passes of nowhere.test.
        int lookups;
        int64_t roundTimerUsec;  // 0: no further round
    };
    const std::vector<Case> cases = {
        {"dotted entries only",
         {"1.2.3.4:3478", "5.6.7.8:3479"},
         5,
         16,
         {"1.2.3.4:3478", "5.6.7.8:3479"},
         {},
         2,
         0},
        {"a name with two addresses, default limits",
         {"stun.test:3478"},
         5,
         16,
         {"10.0.0.1:3478", "10.0.0.2:3478"},
         {"stun.test:3478"},
         6,
         30 * 1000000LL},
        {"enough addresses after the first pass",
         {"stun.test:3478"},
         5,
         2,
         {"10.0.0.1:3478", "10.0.0.2:3478"},
         {"stun.test:3478"},
         1,
         0},
        {"round-robin name collects one address per pass",
         {"rr.test:1"},
         1,
         16,
         {"10.1.0.1:1", "10.1.0.2:1"},
         {"rr.test:1"},
         2,
         30 * 1000000LL},
        {"unknown name and an invalid port",
         {"nowhere.test:3478", "stun.test:99999"},
         5,
         16,
         {},
         {"nowhere.test:3478", "stun.test:99999"},
         6,
         30 * 1000000LL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Fresh objects per case, so that lookup counts and round-robin turns start at zero.
        CLIIterativeHostResolver resolver;
        FakeNames names;
        names.set("stun.test", {{"10.0.0.1", "10.0.0.2"}});
        names.set("rr.test", {{"10.1.0.1"}, {"10.1.0.2"}, {"10.1.0.3"}});
        names.install(resolver);
        EXPECT_EQ(resolver.updateConfig(c.hosts, 30, c.passes, c.nominal), !c.resolved.empty());
        EXPECT_EQ(resolver.getResolvedSet(), c.resolved);
        EXPECT_EQ(resolver.getHostsToResolve(), c.stillToResolve);
        EXPECT_EQ(names.lookups, c.lookups);
        EXPECT_EQ(resolver.getRoundTimer().duration, c.roundTimerUsec);
        EXPECT_FALSE(resolver.isRoundDue());
        if (c.roundTimerUsec != 0) {
            EXPECT_EQ(resolver.getRoundTimer().start, m_clock.nowUsec());
        }
    }
}

TEST_F(CLIIterativeHostResolverTest, LaterRoundsOnlyAddAndReportNewAddresses) {
    QBLogCapture capture;
    // With 0 extra passes the name is looked up once, so only the first of its three addresses
    // appears.
    ASSERT_TRUE(m_resolver.updateConfig({"rr.test:7", "9.9.9.9:7"}, 30, 0, 16));
    EXPECT_EQ(m_resolver.getResolvedSet(), (Set{"10.1.0.1:7", "9.9.9.9:7"}));
    EXPECT_TRUE(capture.contains("Host '9.9.9.9:7' already contains an IP.  Won't resolve it again."));
    EXPECT_TRUE(capture.contains("Still not enough hosts (want 16).  Next round of resolutions in 30 sec."));

    // Not yet due; then due after the period.
    m_clock.advanceSeconds(30);
    // Due means strictly later than start plus period: at exactly 30 s the round still waits, and
    // one microsecond more releases it.
    EXPECT_FALSE(m_resolver.isRoundDue());
    m_clock.advanceUsec(1);
    EXPECT_TRUE(m_resolver.isRoundDue());
    EXPECT_TRUE(m_resolver.resolve());   // 10.1.0.2 is new
    EXPECT_TRUE(m_resolver.resolve());   // 10.1.0.3 is new
    EXPECT_FALSE(m_resolver.resolve());  // the names come round again: nothing new
    EXPECT_EQ(m_resolver.getResolvedSet(), (Set{"10.1.0.1:7", "10.1.0.2:7", "10.1.0.3:7", "9.9.9.9:7"}));
    EXPECT_EQ(m_resolver.getHostsToResolve(), (Set{"rr.test:7"}));
}

TEST_F(CLIIterativeHostResolverTest, ConfigurationChangesReportWhetherTheSetChanged) {
    ASSERT_TRUE(m_resolver.updateConfig({"stun.test:3478"}, 30, 5, 16));
    const int firstLookups = m_names.lookups;

    // The same values again: nothing happens.
    EXPECT_FALSE(m_resolver.updateConfig({"stun.test:3478"}, 30, 5, 16));
    EXPECT_EQ(m_names.lookups, firstLookups);

    // A new nominal count rebuilds the set (the same addresses again: no change to publish).
    EXPECT_FALSE(m_resolver.updateConfig({"stun.test:3478"}, 30, 5, 2));
    EXPECT_GT(m_names.lookups, firstLookups);
    EXPECT_EQ(m_resolver.getResolvedSet(), (Set{"10.0.0.1:3478", "10.0.0.2:3478"}));

    // A configuration that resolves to nothing withdraws the old addresses.
    QBLogCapture capture;
    // True because the set went from two addresses to none: the result reports a change, not a
    // successful lookup.
    EXPECT_TRUE(m_resolver.updateConfig({"nowhere.test:3478"}, 30, 5, 2));
    EXPECT_TRUE(m_resolver.getResolvedSet().empty());
    EXPECT_TRUE(capture.contains("Currently have no resolved hosts after resolve attempt."));

    // And an empty configuration after that is no change.
    EXPECT_FALSE(m_resolver.updateConfig({}, 30, 5, 2));
}

// The name server setting sends the lookups to a DNS server on loopback.
TEST_F(CLIIterativeHostResolverTest, NameServerSettingAsksThatServer) {
    qbtest::FakeDns dns;
    ASSERT_TRUE(dns.ok());
    dns.setAddresses("stun.example.test", {"10.2.0.1", "10.2.0.2"});
    m_resolver.setNameServer(dns.endpoint());
    // Two addresses plus the dotted entry reach the nominal 3 in the first pass, so the permitted
    // second pass is not made and the server sees one query.
    EXPECT_TRUE(m_resolver.updateConfig({"stun.example.test:3478", "8.8.8.8:19302"}, 30, 1, 3));
    EXPECT_EQ(m_resolver.getResolvedSet(), (Set{"10.2.0.1:3478", "10.2.0.2:3478", "8.8.8.8:19302"}));
    EXPECT_EQ(dns.queryCount("stun.example.test"), 1u);
    // setNameServer takes the place of the function the fixture installed, even for the dotted
    // entry.
    EXPECT_EQ(m_names.lookups, 0);
}

}  // namespace
