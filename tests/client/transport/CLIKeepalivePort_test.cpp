/*
 * Drives a CLIKeepalivePort through its search for the longest idle time its mapping survives,
 * using three fake STUN servers on loopback sockets and a test clock. Each request asks a server
 * to answer after a delay equal to the idle time under test. An answer doubles that time; a
 * request left unanswered halves it. Tests call update() for one pass, let a fake serve() the
 * request, advance the clock and then run another pass to read the answer. Time moves only when a
 * test advances the clock, but the datagrams are real, so a test waits for their arrival before
 * that pass.
 */
#include <gtest/gtest.h>
#include <poll.h>

#include <memory>
#include <string>
#include <vector>

#include "CLIKeepalivePort.h"
#include "QBLog.h"
#include "QBLogCapture.h"
#include "QBLogChannelConfig.h"
#include "QBNetAddress.h"
#include "QBNetUdpPort.h"
#include "QBStunMappingResponse.h"
#include "QBString.h"
#include "QBTestFakeStun.h"
#include "QBTestUnits.h"
#include "QBTimeTestClock.h"

namespace {

using qbtest::SECOND;

class CLIKeepalivePortTest : public testing::Test {
protected:
    CLIKeepalivePortTest() : clock(1000000 * SECOND) {
        // Several checks look for trace messages of these two channels, which the general WARN+
        // level would hold back.
        QBLog::channelConfig().setFilterFromString("*,WARN+ ; QB_KEEP_ALIVE_PORT,TRACE+ ; CLI_NAT,TRACE+");
        QBRandomSeed(17);
        EXPECT_TRUE(a.bound() && b.bound() && c.bound());
    }
    ~CLIKeepalivePortTest() override { QBLog::channelConfig().setFilterFromString(""); }

    // firstUsec is the first idle time to be tested, and so the delay in the first request.
    std::unique_ptr<CLIKeepalivePort> open(uint64_t firstUsec = 1 * SECOND) {
        auto port = std::make_unique<CLIKeepalivePort>(firstUsec);
        EXPECT_TRUE(port->isOpen());
        return port;
    }
    static std::string endpointOf(const CLIKeepalivePort& port) {
        // Keeps only the port number of the local address and pairs it with the loopback host,
        // which gives the fakes an address they can send to.
        return "127.0.0.1:" + std::to_string(QBGetPortFromHostPort(port.getLocalAddress()));
    }
    // Waits (bounded) until an answer is waiting on the port, then runs one pass.
    void passWithAnswer(CLIKeepalivePort& port, const std::vector<std::string>& hosts) {
        // The limit of 2000 ms is real time, independent of the test clock. Without this wait
        // update() could run before the datagram has arrived and the test would fail at random.
        pollfd entry{port.getUdpPort()->sock, POLLIN, 0};
        EXPECT_EQ(::poll(&entry, 1, 2000), 1) << "no answer arrived";
        port.update(hosts);
    }
    // The one mapping request the fake received since the last call.
    static qbtest::FakeStun::Request takeRequest(qbtest::FakeStun& fake) {
        EXPECT_EQ(fake.serve(1), 1u);
        EXPECT_EQ(fake.requests().size(), 1u);
        // EXPECT does not stop the test, so an empty list gives a blank request here instead of
        // calling back() on an empty vector.
        qbtest::FakeStun::Request r = fake.requests().empty() ? qbtest::FakeStun::Request{} : fake.requests().back();
        // Clearing makes the count of one hold for the next call as well.
        fake.clearRequests();
        return r;
    }

    QBTimeTestClock clock;
    QBLogCapture log;
    qbtest::FakeStun a;
    qbtest::FakeStun b;
    qbtest::FakeStun c;
};

TEST_F(CLIKeepalivePortTest, AnAnswerDoublesTheIdleTimeAndTheNextRequestLeavesAtOnce) {
    auto port = open();
    const std::vector<std::string> hosts = {a.endpoint()};
    port->update(hosts);
    qbtest::FakeStun::Request first = takeRequest(a);
    EXPECT_EQ(first.type, "STUN");
    EXPECT_EQ(first.delayMs, 1000);
    EXPECT_EQ(first.token, port->getToken());
    // The interval is the tested time plus a grace of one second per unanswered request, counting
    // the one just sent: 1 s + 1 s.
    EXPECT_EQ(port->getRequestIntervalUsec(), 2 * SECOND);
    EXPECT_EQ(port->getSuggestedKeepAliveUsec(), 1u * SECOND);

    // The fake answers only once the requested second has passed.
    clock.advanceUsec(999999);
    a.serve();
    EXPECT_EQ(a.pendingAnswers(), 1u);
    clock.advanceUsec(1);
    a.serve();
    EXPECT_EQ(a.pendingAnswers(), 0u);
    passWithAnswer(*port, hosts);
    EXPECT_EQ(port->getKeepAliveUsec(), 2u * SECOND);
    EXPECT_TRUE(log.contains("Received STUN response from '" + a.endpoint() + "' after 1000ms, doubling keepalive to 2s"));
    // The suggestion stays at the time already proven, 1 s, while 2 s is still being tested. After
    // the next answer the values are 2 s and 4 s.
    EXPECT_EQ(port->getSuggestedKeepAliveUsec(), 1u * SECOND);

    // The clock has not moved since the answer, so this request left in the same pass that read
    // it. It carries a new token, which ties an answer to one request.
    qbtest::FakeStun::Request second = takeRequest(a);
    EXPECT_EQ(second.delayMs, 2000);
    EXPECT_NE(second.token, first.token);
    EXPECT_EQ(port->getRequestIntervalUsec(), 3 * SECOND);  // 2 s tested + 1 s grace
    EXPECT_EQ(port->getFailures(), 1u);

    clock.advanceSeconds(2);
    a.serve();
    passWithAnswer(*port, hosts);
    EXPECT_EQ(port->getKeepAliveUsec(), 4u * SECOND);
    EXPECT_EQ(port->getSuggestedKeepAliveUsec(), 2u * SECOND);
    EXPECT_EQ(takeRequest(a).delayMs, 4000);
}

TEST_F(CLIKeepalivePortTest, MissesHalveTheIdleTimeGrowTheGraceAndMoveOnAfterTwo) {
    a.setAnswering(false);
    b.setAnswering(false);
    auto port = open(4 * SECOND);
    const std::vector<std::string> hosts = {a.endpoint(), b.endpoint()};
    port->update(hosts);
    // The port picks its own server order, so the test asks which one is in front instead of
    // assuming the order of the host list.
    qbtest::FakeStun& first = port->getServers().front() == a.endpoint() ? a : b;
    qbtest::FakeStun& second = &first == &a ? b : a;

    struct Step {
        qbtest::FakeStun* server;  // where the request goes
        int64_t delayMs;
        int64_t intervalUsec;      // tested time + grace
    };
    // Grace grows by a second with each miss while the tested time halves down to 1 s, so the
    // intervals are 4 + 1, 2 + 2, 1 + 3 and 1 + 4 seconds. The first miss stays with the same
    // server in case a single datagram was lost; later ones rotate the list.
    const Step steps[] = {
        {&first, 4000, 5 * SECOND},   // the first request: 1 s grace
        {&first, 2000, 4 * SECOND},   // one miss: halved, asked again with 2 s grace
        {&second, 1000, 4 * SECOND},  // two misses: halved, the next server, 3 s grace
        {&first, 1000, 5 * SECOND},   // never below 1 s; every further miss moves on
    };
    int64_t interval = 0;
    for (size_t i = 0; i < std::size(steps); ++i) {
        if (i > 0) {
            clock.advanceUsec(interval);
            port->update(hosts);
            // At exactly the interval the request still counts as pending; the miss is recorded
            // one microsecond later.
            EXPECT_EQ(port->getRequestIntervalUsec(), interval) << "fired early at step " << i;
            clock.advanceUsec(1);
            port->update(hosts);
        }
        const qbtest::FakeStun::Request r = takeRequest(*steps[i].server);
        EXPECT_EQ(r.delayMs, steps[i].delayMs) << "step " << i;
        EXPECT_EQ(port->getRequestIntervalUsec(), steps[i].intervalUsec) << "step " << i;
        EXPECT_EQ(port->getServers().front(), steps[i].server->endpoint()) << "step " << i;
        interval = steps[i].intervalUsec;
    }
    EXPECT_TRUE(log.contains("Last STUN request failed, reducing keepalive to 2s"));
    EXPECT_TRUE(log.contains("Last 2 STUN requests to this server failed, choosing new STUN server '" +
                             second.endpoint() + "' and reducing keepalive to 1s; STUN host list has changed to: [" +
                             second.endpoint() + ", " + first.endpoint() + "]."));
}

TEST_F(CLIKeepalivePortTest, EightUnansweredRequestsSuggestAnHourUntilAValidAnswer) {
    a.setAnswering(false);
    auto port = open();
    const std::vector<std::string> hosts = {a.endpoint()};
    port->update(hosts);
    // The update above sent the first request and the loop sends seven more. The suggestion must
    // stay below an hour through the seventh and jumps with the eighth.
    for (int sent = 1; sent < 8; ++sent) {
        EXPECT_LT(port->getSuggestedKeepAliveUsec(), 3600u * SECOND) << sent;
        clock.advanceUsec(port->getRequestIntervalUsec() + 1);
        port->update(hosts);
    }
    EXPECT_EQ(port->getFailures(), 8u);
    EXPECT_EQ(a.serve(8), 8u);
    EXPECT_EQ(port->getSuggestedKeepAliveUsec(), 3600000000u);
    EXPECT_EQ(port->getRequestIntervalUsec(), 9 * SECOND);  // 1 s tested + 8 s grace

    // Sent by hand because the fake is set not to answer. It carries the current token, so it
    // counts despite the eight misses: the tested time goes from 1 s to 2 s and the suggestion
    // drops back from an hour.
    ASSERT_TRUE(a.sendTo(endpointOf(*port), QBStun::MappingResponse(port->getToken(), "203.0.113.9:4000").serialize()));
    passWithAnswer(*port, hosts);
    EXPECT_EQ(port->getKeepAliveUsec(), 2u * SECOND);
    EXPECT_EQ(port->getSuggestedKeepAliveUsec(), 1u * SECOND);
}

TEST_F(CLIKeepalivePortTest, AnswersThatProveNothingChangeNothing) {
    auto port = open();
    const std::vector<std::string> hosts = {a.endpoint(), b.endpoint()};
    port->update(hosts);
    qbtest::FakeStun& current = port->getServers().front() == a.endpoint() ? a : b;
    qbtest::FakeStun& other = &current == &a ? b : a;
    // Has to be set before the fake takes the request, so that the copies apply to the answer used
    // at the end of the test.
    current.setAnswerCopies(2);
    takeRequest(current);
    const std::string here = endpointOf(*port);

    struct Case {
        const char* name;
        qbtest::FakeStun* from;
        std::string datagram;
        const char* logged;
    };
    // An answer counts only if it is a well-formed STUN response from the current server with the
    // current token. Each row breaks one of these conditions. The clock stands still during the
    // loop, so no timeout can change the values either.
    const Case cases[] = {
        {"another server", &other, QBStun::MappingResponse(port->getToken(), "203.0.113.9:4000").serialize(),
         "Received STUN response from wrong server, was '"},
        {"an earlier token", &current, QBStun::MappingResponse(port->getToken() ^ 1, "203.0.113.9:4000").serialize(),
         "with incorrect token"},
        {"another message", &current, "QBP/2.0 CALLBACK\r\ntoken:1\r\n\r\n", "Received unexpected response  from '"},
        {"broken text", &current, "QBP/2.0 STUN_RESPONSE\r\ntoken:", "Received malformed packet"},
    };
    for (const Case& c : cases) {
        log.clear();
        ASSERT_TRUE(c.from->sendTo(here, c.datagram)) << c.name;
        passWithAnswer(*port, hosts);
        EXPECT_EQ(port->getKeepAliveUsec(), 1u * SECOND) << c.name;
        EXPECT_EQ(port->getFailures(), 1u) << c.name;
        EXPECT_TRUE(log.contains(c.logged)) << c.name;
    }

    // A server that answers twice proves the idle time once.
    clock.advanceSeconds(1);
    current.serve();
    passWithAnswer(*port, hosts);
    // Counting both copies would have given 4 s.
    EXPECT_EQ(port->getKeepAliveUsec(), 2u * SECOND);
}

TEST_F(CLIKeepalivePortTest, TheServerListFollowsTheHostList) {
    auto port = open();
    port->update({a.endpoint(), b.endpoint()});
    const std::string first = port->getServers().front();
    const std::string remaining = first == a.endpoint() ? b.endpoint() : a.endpoint();
    (first == a.endpoint() ? a : b).serve(1);

    // The current server leaves: the next one is current; new hosts queue behind it.
    port->update({remaining, c.endpoint()});
    ASSERT_EQ(port->getServers().size(), 2u);
    EXPECT_EQ(port->getServers().front(), remaining);
    EXPECT_EQ(port->getServers().back(), c.endpoint());
    EXPECT_TRUE(log.contains("The STUN host list has changed to: [" + remaining + ", " + c.endpoint() + "]."));

    // An empty list stops the requests and keeps the tested time.
    clock.advanceSeconds(10);
    // Ten seconds is well past the 2 s interval, so a request would be due if there were a server
    // to ask. The pass that empties the list and later passes log different messages.
    port->update({});
    EXPECT_TRUE(port->getServers().empty());
    EXPECT_TRUE(log.contains("The STUN host list is now empty."));
    port->update({});
    EXPECT_TRUE(log.contains("The STUN host list is empty."));
    EXPECT_EQ(a.serve() + b.serve() + c.serve(), 0u);
    EXPECT_EQ(port->getKeepAliveUsec(), 1u * SECOND);
}

TEST_F(CLIKeepalivePortTest, ALostPortIsClosedForGood) {
    auto port = open();
    port->getUdpPort()->alive = false;
    port->update({a.endpoint()});
    EXPECT_FALSE(port->isOpen());
    EXPECT_TRUE(log.contains("Lost keepalive port on '" + port->getLocalAddress() + "', closing."));
    // Time passes and a host is given, so a port that could recover would send here. Closing is
    // final, and whoever owns the object needs a new one to go on.
    clock.advanceSeconds(5);
    port->update({a.endpoint()});
    EXPECT_FALSE(port->isOpen());
    EXPECT_EQ(a.serve(), 0u);
}

}  // namespace
