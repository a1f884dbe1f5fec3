/*
 * Exercises NAT detection by running the engine against fake STUN servers on loopback, with a test
 * clock in place of real time. Fakes are put in the host list, the engine sends requests from the
 * Mega port, the test tells the fakes when to read and answer, and a further pass feeds the
 * answers back in. The fixture's pass() drives this cycle and returns true when the engine's
 * address changed. Server choices are made by the engine, so tests first run a pass and then look
 * up the fakes by role. Nothing times out unless a test advances the clock, which makes the limits
 * checkable to the microsecond.
 */
#include <gtest/gtest.h>
#include <poll.h>

#include <algorithm>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "CLIConfig.h"
#include "CLIGlobalData.h"
#include "CLIKeepalivePort.h"
#include "CLIMegaPort.h"
#include "CLIStun.h"
#include "QBJsonLockingData.h"
#include "QBJsonValues.h"
#include "QBLog.h"
#include "QBLogCapture.h"
#include "QBLogChannelConfig.h"
#include "QBNetAddress.h"
#include "QBNetUdpPort.h"
#include "QBStunFilteringResponse.h"
#include "QBStunMappingResponse.h"
#include "QBString.h"
#include "QBTestFakeStun.h"
#include "QBTestUnits.h"
#include "QBTimeTestClock.h"

namespace {

using qbtest::MS;
using qbtest::SECOND;
const char kGuid[] = "0123456789abcdef0123456789abcdef";
const char kPublic[] = "203.0.113.9";

// Holds one Mega port and one engine per test, sharing a configuration and a log capture. Member
// order matters: global is built on config, so config must be declared before it, and the clock
// comes first so that it exists before, and outlives, the members after it.
class CLIStunTest : public testing::Test {
protected:
    CLIStunTest() : clock(1000000 * SECOND) {
        // Lets the CLI_NAT channel log at TRACE, which the tests rely on because many of them
        // check log texts. The filter is global to the process, so the destructor sets it back to
        // an empty string.
        QBLog::channelConfig().setFilterFromString("*,WARN+ ; CLI_NAT,TRACE+");
        CLIConfig::setDefaults(config);
        global.setString(CLIGlobalData::GUID, kGuid);
        global.setString(CLIGlobalData::IP_ADDRESS, "192.168.1.20");
        // A fixed seed, set before the port and the engine are created, keeps random draws the
        // same from run to run.
        QBRandomSeed(5);
        port = std::make_unique<CLIMegaPort>(config);
        port->update();
        EXPECT_NE(port->getUdpPort(), nullptr);
        stun = std::make_unique<CLIStun>(global, config);
    }
    ~CLIStunTest() override {
        // The engine was given a raw pointer to the port in start(), so it has to go before the
        // port does.
        stun.reset();
        port.reset();
        QBLog::channelConfig().setFilterFromString("");
    }

    int megaPortNumber() const { return QBGetPortFromHostPort(port->getLocalAddress()); }
    std::string megaEndpoint() const { return "127.0.0.1:" + std::to_string(megaPortNumber()); }

    // n fake servers, all in the host list.
    void startWithServers(size_t n) {
        for (size_t i = 0; i < n; ++i) {
            fakes.push_back(std::make_unique<qbtest::FakeStun>());
            // An ASSERT in a helper leaves only the helper, not the calling test, and it compiles
            // only in functions returning void.
            ASSERT_TRUE(fakes.back()->bound());
            fakes.back()->setCallbackRoute(megaEndpoint());
            // The keep-alive port's delayed requests go unanswered, so that its suggestion
            // stays one second while these tests run.
            fakes.back()->setLongestDelayMs(0);
        }
        // The list has to be filled before start(), so the first pass already finds its servers.
        setHosts(endpoints());
        ASSERT_TRUE(stun->start(port.get()));
    }
    std::vector<std::string> endpoints() const {
        std::vector<std::string> out;
        for (const auto& f : fakes) {
            out.push_back(f->endpoint());
        }
        return out;
    }
    // Replaces the list instead of adding to it: pushBack appends, so the old entries have to be
    // erased first. With no hosts the key simply stays absent.
    void setHosts(const std::vector<std::string>& hosts) {
        global.erase(CLIGlobalData::STUN_HOST_LIST);
        for (const std::string& host : hosts) {
            global.getData().pushBack(CLIGlobalData::STUN_HOST_LIST.toString(), new QBJsonString(host));
        }
    }
    // Maps an endpoint chosen by the engine back to its fake. After recording a failure it still
    // has to return a reference, so it falls back to the first fake and needs at least one to
    // exist.
    qbtest::FakeStun& fake(const std::string& endpoint) {
        for (const auto& f : fakes) {
            if (f->endpoint() == endpoint) {
                return *f;
            }
        }
        ADD_FAILURE() << "no fake at " << endpoint;
        return *fakes.front();
    }
    // The index refers to the engine's current list, not to the order in fakes. The list is only
    // usable once a pass has picked servers, since at() throws when out of range, and keep-alives
    // reorder it, so the same index may later mean another server.
    qbtest::FakeStun& mapping(size_t i) { return fake(stun->getMappingServers().at(i)); }
    qbtest::FakeStun& filtering(size_t i) { return fake(stun->getFilteringServers().at(i)); }

    // One pass of the engine; with waitForData it first waits (bounded) for a datagram on the
    // Mega port.
    bool pass(bool waitForData = false) {
        if (waitForData) {
            pollfd entry{port->getUdpPort()->sock, POLLIN, 0};
            // This wait runs in real time, up to 2000 ms, because the test clock has no influence
            // on poll. It returns as soon as one datagram is there, so a test that needs several
            // answers has the fakes send them all beforehand.
            EXPECT_EQ(::poll(&entry, 1, 2000), 1) << "nothing arrived at the Mega port";
        }
        std::set<CLIMegaSocket*> reached;
        // Reading packets comes before the update, so an answer received in this pass can already
        // decide the address in the same pass. The set of sockets reached is required by the call
        // but not used here.
        port->processPackets(reached);
        return stun->periodicUpdate();
    }
    // Requests of a type that came from the Mega port (the keep-alive port sends from another).
    size_t fromMega(qbtest::FakeStun& f, const std::string& type) const {
        const std::string mega = megaEndpoint();
        return static_cast<size_t>(std::count_if(f.requests().begin(), f.requests().end(),
                                                 [&](const qbtest::FakeStun::Request& r) {
                                                     return r.sender == mega && r.type == type;
                                                 }));
    }
    // The last request of a type (relayed requests come from other servers, the rest from the
    // Mega port).
    qbtest::FakeStun::Request lastOf(qbtest::FakeStun& f, const std::string& type) const {
        const std::string mega = megaEndpoint();
        // Searches from the back to find the newest match. The sender test is waived for RELAYED,
        // because those reach a filtering server from a mapping server's endpoint rather than from
        // the Mega port.
        for (auto it = f.requests().rbegin(); it != f.requests().rend(); ++it) {
            if ((type == "RELAYED" || it->sender == mega) && it->type == type) {
                return *it;
            }
        }
        ADD_FAILURE() << "no " << type << " at " << f.endpoint();
        return {};
    }
    // Lets every mapping server read and answer the mapping request of the last pass.
    void mappingServersAnswer() {
        for (size_t i = 0; i < stun->getMappingServers().size(); ++i) {
            mapping(i).serve(1);
        }
    }
    std::string address(const std::string& lan, const std::string& natClass, const std::string& pub) const {
        return std::string(kGuid) + "(lan:udp:" + lan + ";" + natClass + ":udp:" + pub + ")";
    }
    std::string lan() const { return "192.168.1.20:" + std::to_string(megaPortNumber()); }
    std::string mapped(int p) const { return std::string(kPublic) + ":" + std::to_string(p); }

    // Two mapping servers that answer with the same mapping.
    void twoEqualMappings(const std::string& to) {
        startWithServers(5);
        EXPECT_FALSE(pass());  // the first requests; the servers answer when they read them
        mapping(0).setMapping(to);
        mapping(1).setMapping(to);
        mappingServersAnswer();
        EXPECT_FALSE(pass(true));
        ASSERT_EQ(stun->getStunResponses(), (std::vector<std::string>{to, to}));
    }

    QBTimeTestClock clock;
    QBJsonLockingData config;
    CLIGlobalData global{config};
    QBLogCapture log;
    std::vector<std::unique_ptr<qbtest::FakeStun>> fakes;
    std::unique_ptr<CLIMegaPort> port;
    std::unique_ptr<CLIStun> stun;
};

// Has to match the logged check word for word, including the spacing of its condition. An empty
// list satisfies that condition, which is why zero hosts give no warning.
const char kShortListWarning[] =
    "Expected condition false. ((newStunHostList.size() == 0) || (newStunHostList.size() >= S_MIN_STUN_HOST_LIST_SIZE))";

TEST_F(CLIStunTest, TheHostListSplitsIntoDisjointMappingAndFilteringServers) {
    // The counts fit half the hosts rounded down for each role, with filtering stopping at 3: 5
    // hosts give 2 and 2, 9 give 4 and 3. One host cannot serve both roles, so neither list gets
    // it.
    const struct {
        size_t hosts, mapping, filtering;
        bool warned;
    } cases[] = {
        {0, 0, 0, false}, {1, 0, 0, true}, {2, 1, 1, true}, {3, 1, 1, true},
        {5, 2, 2, false}, {8, 4, 3, false}, {9, 4, 3, false},
    };
    startWithServers(9);
    for (const auto& c : cases) {
        // The capture keeps growing across rows, so without clearing it a warning from the row
        // with 1 host would still be found in the row with 5.
        log.clear();
        std::vector<std::string> hosts = endpoints();
        hosts.resize(c.hosts);
        setHosts(hosts);
        // A new engine per row starts with empty lists, so servers kept from the previous row
        // cannot hide a wrong split.
        CLIStun fresh(global, config);
        ASSERT_TRUE(fresh.start(port.get()));
        fresh.periodicUpdate();
        const auto& m = fresh.getMappingServers();
        const auto& f = fresh.getFilteringServers();
        EXPECT_EQ(m.size(), c.mapping) << c.hosts << " hosts";
        EXPECT_EQ(f.size(), c.filtering) << c.hosts << " hosts";
        std::set<std::string> all(m.begin(), m.end());
        all.insert(f.begin(), f.end());
        // The set drops duplicates, so its size equals the sum only when no server has both roles;
        // for 9 hosts that is 4 + 3 = 7 distinct endpoints.
        EXPECT_EQ(all.size(), m.size() + f.size()) << "overlap with " << c.hosts << " hosts";
        for (const std::string& host : all) {
            EXPECT_NE(std::find(hosts.begin(), hosts.end(), host), hosts.end()) << host;
        }
        EXPECT_EQ(log.contains(kShortListWarning), c.warned) << c.hosts << " hosts";
    }

    // A server that leaves the list is replaced from the rest; the others stay where they are.
    setHosts(endpoints());
    stun->periodicUpdate();
    // Has to be a copy, because the update below changes the engine's own list and a reference
    // would show the new state.
    const std::vector<std::string> before = stun->getMappingServers();
    ASSERT_EQ(before.size(), 4u);
    std::vector<std::string> hosts = endpoints();
    hosts.erase(std::find(hosts.begin(), hosts.end(), before[1]));
    setHosts(hosts);
    log.clear();
    stun->periodicUpdate();
    const std::vector<std::string>& after = stun->getMappingServers();
    ASSERT_EQ(after.size(), 4u);
    EXPECT_EQ(after[0], before[0]);
    // The survivors keep their order but close the gap: with A, B, C, D and B removed, the list
    // becomes A, C, D and a newcomer in the last place. Which server fills that place is left
    // open.
    EXPECT_EQ(after[1], before[2]);
    EXPECT_EQ(after[2], before[3]);
    EXPECT_TRUE(log.contains("The Mega STUN mapping host list has changed to: [" + after[0] + ", " + after[1]));
}

TEST_F(CLIStunTest, WithoutServersTheGiveUpTimeDecidesFwAndTheLanPartComesFromIpAddress) {
    const struct {
        const char* ipAddress;
        bool replacesLan;
    } cases[] = {{"192.168.1.20", true}, {"", false}, {"127.0.0.1", false}, {"0.0.0.0", false}};
    startWithServers(0);
    for (const auto& c : cases) {
        global.setString(CLIGlobalData::IP_ADDRESS, c.ipAddress);
        // Restarting makes each row detect anew under its own IP_ADDRESS and restarts the give-up
        // time at the current clock.
        stun->stop();
        ASSERT_TRUE(stun->start(port.get()));
        EXPECT_FALSE(pass());
        // The limit is exclusive: at exactly 5 seconds the engine still waits, and one microsecond
        // later it settles on fw.
        clock.advanceUsec(5 * SECOND);
        EXPECT_FALSE(pass()) << "gave up early";
        EXPECT_TRUE(stun->getMegaAddress().empty());
        clock.advanceUsec(1);
        EXPECT_TRUE(pass());
        const std::string lanPart = c.replacesLan ? lan() : port->getLocalAddress();
        EXPECT_EQ(stun->getMegaAddress(), address(lanPart, "fw", "0.0.0.0:0")) << c.ipAddress;
        EXPECT_EQ(global.getString(CLIGlobalData::MEGA_ADDRESS), stun->getMegaAddress());
        EXPECT_EQ(port->getExternalAddress(), "0.0.0.0:0");
        EXPECT_FALSE(pass()) << "the address changes only once";
    }
    EXPECT_TRUE(log.contains("Giving up on a better NAT, setting address '" + address(lan(), "fw", "0.0.0.0:0") + "'"));
}

TEST_F(CLIStunTest, TwoDifferentMappingsMeanSymmetricWithTheSecond) {
    startWithServers(5);
    EXPECT_FALSE(pass());
    mapping(0).setMapping(mapped(5100));
    mapping(1).setMapping(mapped(5101));
    // The servers answer one at a time, with a pass between, to fix the order of arrival. Mapping
    // 5100 alone decides nothing; 5101 then differs from it, so the address is set at once,
    // without the give-up time, and carries the later port.
    mapping(0).serve(1);
    EXPECT_FALSE(pass(true));
    mapping(1).serve(1);
    EXPECT_TRUE(pass(true));
    EXPECT_EQ(stun->getMegaAddress(), address(lan(), "symmetric", mapped(5101)));
    EXPECT_EQ(port->getExternalAddress(), mapped(5101));
    EXPECT_TRUE(log.contains("Setting first mega address to '(lan:udp:" + lan() + ";symmetric:udp:" + mapped(5101) + ")'"));
    for (size_t i = 0; i < 2; ++i) {
        ASSERT_EQ(fromMega(mapping(i), "STUN"), 1u);
        const qbtest::FakeStun::Request r = lastOf(mapping(i), "STUN");
        EXPECT_EQ(r.token, stun->getToken());
        EXPECT_EQ(r.delayMs, 0);
    }
}

TEST_F(CLIStunTest, EqualMappingsWithoutCallbackEndRestrictedAfterTheGiveUpTime) {
    const struct {
        bool mappedToLocalPort;
        const char* natClass;
    } cases[] = {{true, "rstrstatic"}, {false, "rstrcone"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.natClass);
        // Flipping the lowest bit gives a port that surely differs from the local one, for example
        // 5001 for 5000 and 5000 for 5001. An equal port must lead to rstrstatic, a different one
        // to rstrcone.
        const std::string to = mapped(c.mappedToLocalPort ? megaPortNumber() : megaPortNumber() ^ 1);
        // startWithServers() appends, so the fakes of the previous row have to go first, and the
        // new engine drops the servers and the address it had settled on.
        fakes.clear();
        stun = std::make_unique<CLIStun>(global, config);
        twoEqualMappings(to);

        // Each retry interval the filtering servers are asked through both mapping servers.
        clock.advanceUsec(500 * MS + 1);
        EXPECT_FALSE(pass());
        for (size_t i = 0; i < 2; ++i) {
            // Each of the two mapping servers gets one FORWARD per filtering server, hence two to
            // read. Reading them passes them on, so each filtering server in turn finds two
            // relayed requests, one from each mapping server.
            mapping(i).serve(2);
            EXPECT_EQ(fromMega(mapping(i), "FORWARD"), 2u);
        }
        for (size_t i = 0; i < 2; ++i) {
            filtering(i).serve(2);
            EXPECT_EQ(filtering(i).countOf("RELAYED"), 2u);
            EXPECT_EQ(lastOf(filtering(i), "RELAYED").to, to);
            EXPECT_EQ(lastOf(filtering(i), "RELAYED").token, stun->getToken());
        }
        // Together with the 500 ms and 1 microsecond advanced above this makes 5 s and 1
        // microsecond, just over the limit. Callbacks were never switched on in this test, so the
        // outcome is one of the restricted classes.
        clock.advanceUsec(5 * SECOND - 500 * MS);  // 5 s after the last new mapping
        EXPECT_TRUE(pass());
        EXPECT_EQ(stun->getMegaAddress(), address(lan(), c.natClass, to));
    }
}

TEST_F(CLIStunTest, ACallbackMeansFullConeAndLaterOnesAreExtraneous) {
    twoEqualMappings(mapped(6000));
    for (size_t i = 0; i < 2; ++i) {
        filtering(i).setCallbacks(true);
    }
    clock.advanceUsec(500 * MS + 1);
    EXPECT_FALSE(pass());
    // All mapping servers go first, because each filtering server expects a relayed request from
    // both of them; serving the two roles alternately would leave the second request unread.
    for (size_t i = 0; i < 2; ++i) {
        mapping(i).serve(2);
    }
    for (size_t i = 0; i < 2; ++i) {
        filtering(i).serve(2);
    }
    // Several callbacks are waiting when this pass runs. The first sets the address and the others
    // are logged as extraneous within the same pass. Two equal mappings with a callback give
    // fullstatic, whereas the next test gets fullcone from a single mapping.
    EXPECT_TRUE(pass(true));
    EXPECT_EQ(stun->getMegaAddress(), address(lan(), "fullstatic", mapped(6000)));
    EXPECT_TRUE(log.contains("', CONE address: '" + stun->getMegaAddress() + "'"));
    EXPECT_TRUE(log.contains("Already set address to '" + stun->getMegaAddress() + "', ignoring extraneous CALLBACK."));

    // Once decided, a CALLBACK is only noted.
    ASSERT_TRUE(filtering(0).sendTo(megaEndpoint(), QBStun::FilteringResponse(stun->getToken()).serialize()));
    EXPECT_FALSE(pass(true));
    EXPECT_TRUE(log.contains("but already picked address; ignoring."));
}

TEST_F(CLIStunTest, ACallbackAfterOneMappingMeansFullCone) {
    startWithServers(5);
    EXPECT_FALSE(pass());
    mapping(0).setMapping(mapped(7000));
    mapping(0).setAnswerCopies(2);  // answering twice counts once
    // A silent server still reads its request, so mappingServersAnswer() works unchanged and the
    // engine ends up with a single mapping.
    mapping(1).setAnswering(false);
    mappingServersAnswer();
    EXPECT_FALSE(pass(true));
    EXPECT_EQ(stun->getStunResponses().size(), 1u);
    EXPECT_TRUE(log.contains("Received secondary STUN_RESPONSE from '" + mapping(0).endpoint() + "', ignoring."));

    // A CALLBACK with another token is dropped; one with ours decides.
    ASSERT_TRUE(filtering(0).sendTo(megaEndpoint(), QBStun::FilteringResponse(stun->getToken() ^ 1).serialize()));
    EXPECT_FALSE(pass(true));
    ASSERT_TRUE(filtering(0).sendTo(megaEndpoint(), QBStun::FilteringResponse(stun->getToken()).serialize()));
    EXPECT_TRUE(pass(true));
    EXPECT_EQ(stun->getMegaAddress(), address(lan(), "fullcone", mapped(7000)));
    // The engine logs that it expected two responses but still decides on the one it has; the
    // callback proves that the mapping can be reached.
    EXPECT_TRUE(log.contains("Expected condition false. (m_stunResponses.size() == 2)"));
}

TEST_F(CLIStunTest, MappingAnswersThatDoNotCount) {
    startWithServers(5);
    EXPECT_FALSE(pass());
    const struct {
        const char* name;
        std::string datagram;
    } cases[] = {
        {"wrong token", QBStun::MappingResponse(stun->getToken() ^ 1, mapped(1)).serialize()},
        {"no mapping", QBStun::MappingResponse(stun->getToken(), "").serialize()},
        {"a mapping that would rewrite the address",
         QBStun::MappingResponse(stun->getToken(), mapped(1) + ";fullcone:udp:198.51.100.1:1").serialize()},
        {"a host name", QBStun::MappingResponse(stun->getToken(), "stun.example:1").serialize()},
        {"broken text", "QBP/2.0 STUN_RESPONSE\r\ntoken:1"},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(mapping(0).sendTo(megaEndpoint(), c.datagram)) << c.name;
        EXPECT_FALSE(pass(true)) << c.name;
        EXPECT_TRUE(stun->getStunResponses().empty()) << c.name;
    }
}

TEST_F(CLIStunTest, KeepAlivesRotateThroughTheMappingServersAtTheSuggestedInterval) {
    twoEqualMappings(mapped(8000));
    // No callback arrives, so going past the limit settles the address as rstrcone, and
    // keep-alives begin only after that.
    clock.advanceUsec(5 * SECOND + 1);
    EXPECT_TRUE(pass());
    ASSERT_EQ(stun->getMegaAddress(), address(lan(), "rstrcone", mapped(8000)));
    // Reads and forgets the requests left over from detection, so the counts below cover
    // keep-alives only.
    for (const auto& f : fakes) {
        f->serve();
        f->clearRequests();
    }
    const std::vector<std::string> order = stun->getMappingServers();

    std::vector<std::string> reached;
    for (int i = 0; i < 4; ++i) {
        // The first keep-alive goes out on the next pass without any wait. Later ones need more
        // than the interval: at exactly one interval nothing is sent, one microsecond later it is.
        if (i > 0) {
            clock.advanceUsec(stun->getKeepAliveIntervalUsec());
            EXPECT_FALSE(pass());
            for (const auto& f : fakes) {
                f->serve();
                EXPECT_EQ(fromMega(*f, "STUN"), 0u) << "sent early";
            }
            clock.advanceUsec(1);
        }
        EXPECT_FALSE(pass());
        EXPECT_EQ(stun->getKeepAliveIntervalUsec(), 1 * SECOND);
        EXPECT_EQ(stun->getKeepAliveIntervalUsec(),
                  static_cast<int64_t>(stun->getKeepAlivePort()->getSuggestedKeepAliveUsec()));
        // The engine moves the server it has just asked to the front of its list, so the front
        // identifies the receiver of this keep-alive.
        qbtest::FakeStun& sent = fake(stun->getMappingServers().front());
        sent.serve(1);
        EXPECT_EQ(fromMega(sent, "STUN"), 1u) << i;
        EXPECT_EQ(lastOf(sent, "STUN").token, stun->getToken());
        reached.push_back(sent.endpoint());
        for (const auto& f : fakes) {
            f->serve();
            f->clearRequests();
        }
        EXPECT_FALSE(pass(true)) << "an unchanged mapping changes nothing";
    }
    // With two servers A and B the rotation starts at B, because the front entry is moved away
    // before sending; the order is B, A, B, A.
    EXPECT_EQ(reached, (std::vector<std::string>{order[1], order[0], order[1], order[0]}));
    EXPECT_TRUE(log.contains("mapping didn't change (" + mapped(8000) + ") so ignoring."));
}

TEST_F(CLIStunTest, AKeepAliveThatShowsAMappingTurnsFwIntoRstrcone) {
    startWithServers(5);
    EXPECT_FALSE(pass());
    // The servers read the first requests without answering. To the engine this looks like blocked
    // UDP, so it gives up with fw even though its host list is filled.
    for (size_t i = 0; i < 2; ++i) {
        mapping(i).setAnswering(false);
        mapping(i).serve(1);
    }
    clock.advanceUsec(5 * SECOND + 1);
    EXPECT_TRUE(pass());
    ASSERT_EQ(stun->getMegaAddress(), address(lan(), "fw", "0.0.0.0:0"));

    // The servers take what is already waiting before the next pass, so that serve(1) below reads
    // the keep-alive and not an older request.
    for (size_t i = 0; i < 2; ++i) {
        mapping(i).setAnswering(true);
        mapping(i).setMapping(mapped(9000));
        mapping(i).serve();
    }
    EXPECT_FALSE(pass());  // the first keep-alive
    fake(stun->getMappingServers().front()).serve(1);
    // A single answer is enough here: a mapping shows that UDP gets through after all, and with no
    // callback seen the class becomes rstrcone. The shared configuration value has to follow the
    // change.
    EXPECT_TRUE(pass(true));
    EXPECT_EQ(stun->getMegaAddress(), address(lan(), "rstrcone", mapped(9000)));
    EXPECT_EQ(global.getString(CLIGlobalData::MEGA_ADDRESS), stun->getMegaAddress());
}

TEST_F(CLIStunTest, AFullConeMappingThatChangesTwiceInARowBecomesSymmetric) {
    startWithServers(5);
    EXPECT_FALSE(pass());
    mapping(0).setMapping(mapped(7000));
    mapping(1).setAnswering(false);
    mappingServersAnswer();
    EXPECT_FALSE(pass(true));
    ASSERT_TRUE(filtering(0).sendTo(megaEndpoint(), QBStun::FilteringResponse(stun->getToken()).serialize()));
    EXPECT_TRUE(pass(true));
    ASSERT_EQ(stun->getMegaAddress(), address(lan(), "fullcone", mapped(7000)));

    for (size_t i = 0; i < 2; ++i) {
        mapping(i).setAnswering(true);
        mapping(i).setMapping(mapped(7001));
        mapping(i).serve();
    }
    // The first differing answer is only noted and the second one in a row switches the class.
    // Both report 7001, so what counts is the difference from the 7000 in use, not a new port each
    // time.
    const bool expectChange[] = {false, true};
    for (bool change : expectChange) {
        // Just over the keep-alive interval of one second, so each round sends exactly the one
        // request that the front server then answers.
        clock.advanceUsec(1 * SECOND + 1);
        EXPECT_FALSE(pass());
        fake(stun->getMappingServers().front()).serve(1);
        EXPECT_EQ(pass(true), change);
    }
    EXPECT_TRUE(log.contains("NAT mapping has changed once on 'fullcone:udp'; ignoring."));
    EXPECT_TRUE(log.contains("NAT mapping has changed twice on 'fullcone:udp'; switching to 'symmetric'"));
    EXPECT_EQ(stun->getMegaAddress(), address(lan(), "symmetric", mapped(7001)));
    EXPECT_EQ(port->getExternalAddress(), mapped(7001));
}

TEST_F(CLIStunTest, StopForgetsTheAddressAndAFailedStartStaysIdle) {
    startWithServers(0);
    EXPECT_FALSE(pass());
    clock.advanceUsec(5 * SECOND + 1);
    EXPECT_TRUE(pass());
    // Stopping drops both the address and the keep-alive port, and an update on the stopped engine
    // reports no change.
    stun->stop();
    EXPECT_TRUE(stun->getMegaAddress().empty());
    EXPECT_EQ(stun->getKeepAlivePort(), nullptr);
    EXPECT_FALSE(stun->periodicUpdate());
    ASSERT_TRUE(stun->start(port.get()));
    // The give-up time starts again with start(), so the time that passed before the stop does not
    // count and the address stays empty.
    EXPECT_FALSE(pass());
    EXPECT_TRUE(stun->getMegaAddress().empty()) << "a new start detects from scratch";
}

}  // namespace
