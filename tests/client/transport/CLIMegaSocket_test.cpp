/*
 * Takes single sockets of the port from handshake to close, with two raw peers playing the far
 * side's public and LAN addresses. A socket moves through CONNECTING, SYN_SENT and SYN_RCVD to
 * ESTAB, then through CLOSING or CLOSED to CLEANUP, after which a pass of the port deletes it.
 * Tests of later stages start from established(). update() lets the socket send, process() lets it
 * read what the peers sent, and draining a peer shows what arrived there; timers follow the
 * fixture's clock, which the tests advance by hand.
 */
#include <gtest/gtest.h>

#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "CLIMegaTestSupport.h"
#include "CLITcpDeliveryEventPrint.h"
#include "QBNetEventSet.h"

using namespace megatest;


namespace {

using Sev = QBLogSeverityId;
using Events = std::vector<CLITcpDeliveryEvent>;

// The slot the peer announces in its SYN. The first socket of a port gets slot 0, so a packet that
// names the wrong side's slot is noticed.
constexpr uint16_t THEIR_SLOT = 9;
constexpr int TOKEN = 4242;

class CLIMegaSocketTest : public MegaFixture {
protected:
    // With sameNat the port's external address shares its host with the peer's public address,
    // which makes the socket try the LAN address as well. It must be set before openSocket(),
    // where that choice is made.
    CLIMegaSocket* open(bool sameNat = false, int token = TOKEN) {
        if (sameNat) {
            port->setExternalAddress("127.0.0.1:1");
        }
        return port->openSocket(descriptor(lan.endpoint(), pub.endpoint()), token);
    }
    void send(RawPeer& from, const std::string& datagram) { ASSERT_TRUE(from.sendTo(portNumber(), datagram)); }
    uint16_t ourSlot(const CLIMegaSocket* s) const { return static_cast<uint16_t>(s->getOurSlot()); }

    // Opens a socket and completes the handshake with the public peer.
    CLIMegaSocket* established(int token = TOKEN) {
        CLIMegaSocket* s = open(false, token);
        // Our SYN goes out first. The peer's SYN must then come before its SYNACK, which would be
        // ignored while the socket waits for the SYN. The drains at the end remove the handshake,
        // so a test sees only its own traffic.
        port->update();
        send(pub, CLIMegaPacket::buildSYN(THEIR_SLOT, static_cast<uint16_t>(token), 0));
        process();
        send(pub, CLIMegaPacket::buildSYNACK(ourSlot(s), static_cast<uint16_t>(token), 0, 0x7F000001, portNumber()));
        process();
        EXPECT_EQ(s->getState(), CLIMegaSocket::ESTAB);
        EXPECT_EQ(s->getRoute(), pub.endpoint());
        pub.drain();
        lan.drain();
        return s;
    }
    // The peer acknowledges every DATA it got; returns their sequence numbers (keep-alives too).
    std::vector<uint16_t> ackAll(const CLIMegaSocket* s, std::vector<std::string>* datagrams = nullptr) {
        std::vector<std::string> raw;
        std::vector<uint16_t> seqs;
        for (const CLIMegaPacket& p : pub.drain(&raw)) {
            if (p.type == CLIMPT_DATA) {
                EXPECT_EQ(p.slot, THEIR_SLOT);
                seqs.push_back(p.seqNum);
                send(pub, CLIMegaPacket::buildACK(ourSlot(s), p.seqNum));
            }
        }
        // Until this call the ACKs are only waiting in the kernel; the socket learns of them here.
        process();
        if (datagrams) {
            *datagrams = raw;
        }
        return seqs;
    }

    RawPeer pub;
    RawPeer lan;
};

// ---- Handshake and routes ----

TEST_F(CLIMegaSocketTest, BelievesASynackOnlyAfterThePeersSyn) {
    // The states in turn: CONNECTING until the first pass, SYN_SENT after it, SYN_RCVD on the
    // peer's SYN, and ESTAB on a matching SYNACK that follows.
    CLIMegaSocket* s = open();
    EXPECT_EQ(s->getState(), CLIMegaSocket::CONNECTING);
    port->update();
    EXPECT_EQ(s->getState(), CLIMegaSocket::SYN_SENT);
    std::vector<CLIMegaPacket> sent = pub.drain();
    ASSERT_EQ(countType(sent, CLIMPT_SYN), 1u);
    EXPECT_EQ(sent.back().token, TOKEN);
    EXPECT_EQ(sent.back().slot, ourSlot(s));

    send(pub, CLIMegaPacket::buildSYNACK(ourSlot(s), TOKEN, 0, 0x7F000001, portNumber()));
    process();
    EXPECT_EQ(s->getState(), CLIMegaSocket::SYN_SENT);
    EXPECT_TRUE(log.contains("'; ignoring while we wait for SYN."));

    // 17 is a time in milliseconds on the peer's clock. Our SYNACK must return it unchanged,
    // because the peer measures its round trip with it.
    send(pub, CLIMegaPacket::buildSYN(THEIR_SLOT, TOKEN, 17));
    process();
    EXPECT_EQ(s->getState(), CLIMegaSocket::SYN_RCVD);
    EXPECT_EQ(s->getTheirSlot(), THEIR_SLOT);
    // Answered at once with a SYN and a SYNACK that echoes the SYN and names where it came from.
    std::vector<std::string> raw;
    sent = pub.drain(&raw);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].type, CLIMPT_SYN);
    EXPECT_EQ(sent[1].type, CLIMPT_SYNACK);
    EXPECT_EQ(sent[1].slot, THEIR_SLOT);
    EXPECT_EQ(sent[1].msec, 17);
    EXPECT_EQ(CLIMegaPacket::hostPort(sent[1].address, sent[1].port), pub.endpoint());

    send(pub, CLIMegaPacket::buildSYNACK(ourSlot(s), TOKEN + 1, 0, 0, 0));
    process();
    EXPECT_TRUE(log.contains("received SYNACK with mismatched token from '" + pub.endpoint() + "', ignoring."));
    EXPECT_EQ(s->getState(), CLIMegaSocket::SYN_RCVD);

    send(pub, CLIMegaPacket::buildSYNACK(ourSlot(s), TOKEN, 0, 0x7F000001, portNumber()));
    process();
    EXPECT_EQ(s->getState(), CLIMegaSocket::ESTAB);
    sent = pub.drain();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].type, CLIMPT_SYNACKACK);
    EXPECT_EQ(sent[0].slot, THEIR_SLOT);
}

TEST_F(CLIMegaSocketTest, PacesSynsPerRouteAndCatchesUpAfterALatePass) {
    open(true);
    EXPECT_TRUE(log.contains(", trying local connection"));
    port->update();
    EXPECT_EQ(countType(pub.drain(), CLIMPT_SYN), 1u);  // after the opening poke
    EXPECT_EQ(lan.drain().size(), 1u);
    // The public route is due every 500 ms and the LAN route every 1000 ms. The pass 5000 ms late
    // owes 5000 / 500 = 10 and 5000 / 1000 = 5 copies. After 30000 ms it would owe 60 and 30, and
    // the limit cuts both to 10.
    const struct {
        int64_t advanceUsec;
        size_t publicSyns, lanSyns;
    } steps[] = {
        {400 * MS, 0, 0},      // neither route may send yet
        {101 * MS, 1, 0},      // 501 ms: the public route sends twice a second
        {501 * MS, 1, 1},      // 1002 ms
        {5000 * MS, 10, 5},    // a late pass: copies for the time missed, at most 10
        {30000 * MS, 10, 10},
    };
    for (const auto& step : steps) {
        clock.advanceUsec(step.advanceUsec);
        port->update();
        EXPECT_EQ(pub.drain().size(), step.publicSyns) << "after " << step.advanceUsec;
        EXPECT_EQ(lan.drain().size(), step.lanSyns) << "after " << step.advanceUsec;
    }
}

// A peer behind the same NAT whose LAN address is on no interface ("0.0.0.0", what a client
// whose port listens everywhere reports when it knows no better address): that address would
// lead back to this machine, so only the public route is tried.
TEST_F(CLIMegaSocketTest, NeverTriesALanAddressOnNoInterface) {
    port->setExternalAddress("127.0.0.1:1");
    CLIMegaSocket* s =
        port->openSocket(descriptor("0.0.0.0:" + std::to_string(lan.port()), pub.endpoint()), TOKEN);
    ASSERT_NE(s, nullptr);
    EXPECT_FALSE(s->getTryLocal());
    // With passes 1001 ms apart a LAN SYN would be due in each of them, so its absence is not a
    // matter of pacing.
    for (int pass = 0; pass < 3; ++pass) {
        port->update();
        clock.advanceUsec(1001 * MS);
    }
    EXPECT_GE(countType(pub.drain(), CLIMPT_SYN), 3u);
    EXPECT_TRUE(lan.drain().empty());
}

TEST_F(CLIMegaSocketTest, TakesTheRouteWhoseSynackCameBackFastest) {
    CLIMegaSocket* s = open(true);
    port->update();  // SYNs on both routes, 0 ms after creation
    send(pub, CLIMegaPacket::buildSYN(THEIR_SLOT, TOKEN, 0));
    process();
    // The echoed times are 80 - 80 = 0, 100 - 2 = 98 and 200 - 5 = 195 ms; the socket subtracts
    // them from its own age. 2 ms beats 80 ms, so the route moves to the LAN. The last 5 ms beats
    // the public route's earlier 80 ms but not the best 2 ms, so the route stays.
    const struct {
        RawPeer* from;
        int64_t atMs;        // since the socket was created
        int64_t roundTripMs; // the SYNACK echoes atMs - roundTripMs
        RawPeer* route;
        const char* logText;
    } steps[] = {
        {&pub, 80, 80, &pub, "received SYNACK along first route '"},
        {&lan, 100, 2, &lan, "received SYNACK along faster route '"},
        {&pub, 200, 5, &lan, "received SYNACK along slower route '"},
    };
    int64_t now = 0;
    for (const auto& step : steps) {
        clock.advanceUsec((step.atMs - now) * MS);
        now = step.atMs;
        send(*step.from, CLIMegaPacket::buildSYNACK(ourSlot(s), TOKEN, static_cast<uint16_t>(step.atMs - step.roundTripMs),
                                                    0x7F000001, portNumber()));
        process();
        EXPECT_EQ(s->getState(), CLIMegaSocket::ESTAB);
        EXPECT_EQ(s->getRoute(), step.route->endpoint()) << step.atMs;
        EXPECT_TRUE(log.contains(step.logText)) << step.logText;
        // Every SYNACK is answered with a SYNACKACK on the chosen route.
        EXPECT_EQ(countType(step.route->drain(), CLIMPT_SYNACKACK), 1u) << step.atMs;
    }
}

TEST_F(CLIMegaSocketTest, AdoptsTheAddressASynCameFrom) {
    CLIMegaSocket* s = open();
    RawPeer other;
    // The token alone ties this SYN to the socket, as its sender is neither address in the
    // descriptor. A NAT can give the peer another address than the one it announced, so the new
    // one replaces the public route.
    send(other, CLIMegaPacket::buildSYN(THEIR_SLOT, TOKEN, 0));
    process();
    EXPECT_EQ(s->getRemoteRoute(), other.endpoint());
    EXPECT_TRUE(log.contains("(token #4242) Received peer '" + s->getAddress() +
                             "' response along unexpected route, dropping route '" + pub.endpoint() +
                             "' and adopting '" + other.endpoint() + "'"));
}

// Two real ports on loopback: both sides open a socket with the same token and find each other.
TEST_F(CLIMegaSocketTest, TwoPortsConnectAndExchangeData) {
    CLIMegaPort other(config);
    // update() is what opens a UDP port, so a pass has to run before the endpoint can be read.
    other.update();
    const std::string here = endpoint();
    const std::string there = loopbackEndpoint(other);
    CLIMegaSocket* a = port->openSocket(descriptor(here, there), 31);
    CLIMegaSocket* b = other.openSocket(descriptor(there, here), 31);
    QBNetEventSet* es = QBNetEventSetOpen();
    port->updateEventSet(es, false);
    other.updateEventSet(es, false);
    std::set<CLIMegaSocket*> reached;
    // Both ports send, the wait ends when a datagram arrives or it times out, and then both read.
    // The test clock moves 10 ms per round, however long the wait really took.
    auto pass = [&] {
        port->update();
        other.update();
        std::list<QBNetEvent> events;
        QBNetEventSetWait(es, 20000, events);
        port->processPackets(reached);
        other.processPackets(reached);
        clock.advanceUsec(10 * MS);
    };
    for (int i = 0; i < 50 && (a->getState() != CLIMegaSocket::ESTAB || b->getState() != CLIMegaSocket::ESTAB); ++i) {
        pass();
    }
    ASSERT_EQ(a->getState(), CLIMegaSocket::ESTAB);
    ASSERT_EQ(b->getState(), CLIMegaSocket::ESTAB);

    std::vector<int> sentSeqs;
    // Four blocks just fit, as a new socket's send queue holds 4 packets.
    for (int i = 0; i < 4; ++i) {
        const std::string payload = "block " + std::to_string(i);
        sentSeqs.push_back(a->queuedSend(payload.size(), payload.data()));
    }
    Events events;
    std::vector<std::string> received;
    // Both conditions are needed: the sender's reports come later than the data, since the
    // receiver's ACKs have to travel back first.
    for (int i = 0; i < 20 && (received.size() < 4 || events.size() < 4); ++i) {
        pass();
        std::string payload;
        uint16_t seq = 0;
        while (b->recv(payload, seq)) {
            EXPECT_EQ(seq, sentSeqs[received.size()]);
            received.push_back(payload);
        }
        a->takeEvents(events);
    }
    EXPECT_EQ(received, (std::vector<std::string>{"block 0", "block 1", "block 2", "block 3"}));
    ASSERT_EQ(events.size(), 4u);
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(events[i], (CLITcpDeliveryEvent{static_cast<uint16_t>(sentSeqs[i]), QBTCPR_ACKNOWLEDGED}));
    }
    const CLIMegaSocket::Statistics stats = b->getStatistics();
    EXPECT_EQ(stats.dataPacketsReceived, 4);
    // Header and payload both count: 6 + 7 bytes for each block, 52 in all. Handshake packets may
    // add to that, hence no exact number.
    EXPECT_EQ(stats.bytesReceived >= 4 * (6 + 7), true);
    port->updateEventSet(es, true);
    other.updateEventSet(es, true);
    QBNetEventSetClose(es);
}

// ---- Sending ----

TEST_F(CLIMegaSocketTest, SendQueueGrowsFromFourTo128WhenPassesEmptyIt) {
    CLIMegaSocket* s = established();
    const int first = s->queuedSend(1, "a");
    for (int i = 1; i < 4; ++i) {
        EXPECT_EQ(s->queuedSend(1, "a"), static_cast<uint16_t>(first + i));
    }
    // -1 means not queued. The refused packet uses up no number, since the rounds below expect
    // consecutive numbers from first on.
    EXPECT_EQ(s->queuedSend(1, "a"), -1);
    EXPECT_TRUE(log.contains("send queue full (size is: 4), not enqueuing new data."));

    std::vector<uint32_t> limits;
    Events events;
    uint16_t expectedSeq = static_cast<uint16_t>(first);
    // A pass that empties a full queue doubles its limit, from 4 to 8 and on to 128, where it
    // stops. The first round starts with the four packets queued above. The ACKs are read before
    // the next, larger round so that unacknowledged packets do not pile up.
    for (int round = 0; round < 7; ++round) {
        while (s->getSendQueueLength() < s->getSendQueueLimit()) {
            s->queuedSend(3, "abc");
        }
        port->update();
        limits.push_back(s->getSendQueueLimit());
        clock.advanceUsec(20 * MS);
        for (uint16_t seq : ackAll(s)) {
            EXPECT_EQ(seq, expectedSeq++);  // in order, each once
        }
        port->update();
        s->takeEvents(events);
    }
    EXPECT_EQ(limits, (std::vector<uint32_t>{8, 16, 32, 64, 128, 128, 128}));
    EXPECT_TRUE(logged(Sev::WARN, "Trying to send longer than 128 queue, ignoring."));
    // Taken modulo 65536, the difference also holds after a wrap: 380 packets from 65500 on lead
    // to 344, and 344 - 65500 gives 380 again. takeEvents() adds to the vector, so this covers all
    // rounds with one report per packet.
    ASSERT_EQ(events.size(), static_cast<size_t>(static_cast<uint16_t>(expectedSeq - first)));
    for (const CLITcpDeliveryEvent& e : events) {
        EXPECT_EQ(e.result, QBTCPR_ACKNOWLEDGED);
    }
}

TEST_F(CLIMegaSocketTest, FlushReportsClearedAndReusesTheNumbers) {
    CLIMegaSocket* s = established();
    const int first = s->queuedSend(2, "p0");
    s->queuedSend(2, "p1");
    s->queuedSend(2, "p2");
    // No pass has run, so none of the three packets has left. The flush reports them oldest first
    // and gives their numbers back, so the next packet gets first again and not first + 3.
    s->flushSendQueue();
    Events events;
    ASSERT_TRUE(s->takeEvents(events));
    EXPECT_EQ(events, (Events{{static_cast<uint16_t>(first), QBTCPR_CLEARED},
                              {static_cast<uint16_t>(first + 1), QBTCPR_CLEARED},
                              {static_cast<uint16_t>(first + 2), QBTCPR_CLEARED}}));
    EXPECT_FALSE(s->takeEvents(events));
    EXPECT_EQ(s->queuedSend(2, "q0"), first);
    // The reused number is the one the congestion control expects: the packet leaves.
    port->update();
    std::vector<std::string> datagrams;
    EXPECT_EQ(ackAll(s, &datagrams), (std::vector<uint16_t>{static_cast<uint16_t>(first)}));
    EXPECT_EQ(datagrams.back().substr(6), "q0");
}

TEST_F(CLIMegaSocketTest, KeepAlivesAreAcknowledgedButNeverReported) {
    CLIMegaSocket* s = established();
    clock.advanceUsec(500 * MS);
    port->update();
    EXPECT_TRUE(pub.drain().empty());  // less than a second idle
    // 500 + 501 ms is just over the second of silence after which the socket sends a packet
    // without payload.
    clock.advanceUsec(501 * MS);
    port->update();
    std::vector<std::string> datagrams;
    const std::vector<uint16_t> keepAlives = ackAll(s, &datagrams);
    ASSERT_EQ(keepAlives.size(), 1u);
    // Six bytes are the bare DATA header. A keep-alive takes its number from the same series as
    // data, so the next queuedSend() returns one more. Its ACK shows in the statistics but gives
    // the owner no event.
    EXPECT_EQ(datagrams[0].size(), 6u);
    EXPECT_TRUE(log.contains("sent KEEPALIVE seqNum #" + std::to_string(keepAlives[0])));
    port->update();
    Events events;
    EXPECT_FALSE(s->takeEvents(events));
    EXPECT_EQ(s->getStatistics().packetsAcknowledged, 1);
    // The next DATA carries the number after the keep-alive.
    EXPECT_EQ(s->queuedSend(1, "x"), static_cast<uint16_t>(keepAlives[0] + 1));

    // A keep-alive from the peer is acknowledged and counted, and not delivered.
    send(pub, CLIMegaPacket::buildDATA(nullptr, 0));
    // The packet was built without setDataHeader(). It still finds the socket, because the first
    // socket of the port holds slot 0.
    process();
    const std::vector<CLIMegaPacket> acks = pub.drain();
    ASSERT_EQ(acks.size(), 1u);
    EXPECT_EQ(acks[0].type, CLIMPT_ACK);
    EXPECT_EQ(acks[0].slot, THEIR_SLOT);
    EXPECT_EQ(s->getStatistics().dataPacketsReceived, 1);
    std::string payload;
    EXPECT_FALSE(s->recv(payload));
}

// ---- Receiving ----

TEST_F(CLIMegaSocketTest, CountsOutOfOrderInSerialOrderAndDeliversDuplicates) {
    // Numbers are compared by their distance modulo 65536. From 65530 to 10 it is 16 forward, so
    // 10 is newer; from 10 to 65530 it is 16 back, so 65530 is late. In the last row only the 6
    // after 7 counts, because the second 7 equals the newest number.
    const struct {
        const char* name;
        std::vector<uint16_t> seqs;
        int64_t outOfOrder;
    } cases[] = {
        {"in order", {1, 2, 3}, 0},
        {"10 after 65530 has wrapped", {65530, 10}, 0},
        {"65530 after 10 is late", {10, 65530}, 1},
        {"a late one and a duplicate", {5, 7, 6, 7}, 1},
    };
    int token = TOKEN;
    for (const auto& c : cases) {
        // A new socket per row starts its counters at zero. The new token keeps its handshake
        // apart from the earlier rows' sockets, which may still be closing.
        CLIMegaSocket* s = established(++token);
        for (uint16_t seq : c.seqs) {
            std::string d = CLIMegaPacket::buildDATA("z", 1);
            CLIMegaPacket::setDataHeader(d, ourSlot(s), seq);
            send(pub, d);
        }
        process();
        EXPECT_EQ(s->getStatistics().outOfOrderPackets, c.outOfOrder) << c.name;
        std::vector<uint16_t> delivered;
        std::string payload;
        uint16_t seq = 0;
        while (s->recv(payload, seq)) {
            EXPECT_EQ(payload, "z");
            delivered.push_back(seq);
        }
        // The order is that of arrival, repeats included: the socket neither sorts nor filters,
        // but hands out the number with each payload.
        EXPECT_EQ(delivered, c.seqs) << c.name;
        EXPECT_EQ(countType(pub.drain(), CLIMPT_ACK), c.seqs.size()) << c.name;
        port->closeSocket(s);
    }
}

// ---- Closing ----

TEST_F(CLIMegaSocketTest, ClosingAnEstablishedSocketSendsFinsUntilFinack) {
    CLIMegaSocket* s = established();
    // Closing must reset the owner, which takes a non-null pointer to show. No CLIPeer lives at
    // this address, so it may not be followed.
    s->setOwner(reinterpret_cast<CLIPeer*>(s));
    port->closeSocket(s);
    EXPECT_EQ(s->getState(), CLIMegaSocket::CLOSING);
    EXPECT_EQ(s->getOwner(), nullptr);
    EXPECT_TRUE(s->isPastEstab());
    // Closing sends the first FIN itself and the next pass the second. After that more than a
    // second must go by between two FINs: none after 900 ms, one after 1001 ms.
    EXPECT_EQ(countType(pub.drain(), CLIMPT_FIN), 1u);
    port->update();  // sent again on the next pass
    EXPECT_EQ(countType(pub.drain(), CLIMPT_FIN), 1u);
    clock.advanceUsec(900 * MS);
    port->update();
    EXPECT_TRUE(pub.drain().empty());
    clock.advanceUsec(101 * MS);
    port->update();
    EXPECT_EQ(countType(pub.drain(), CLIMPT_FIN), 1u);

    send(pub, CLIMegaPacket::buildHeaderOnly(CLIMPT_FINACK, ourSlot(s)));
    process();
    EXPECT_EQ(s->getState(), CLIMegaSocket::CLEANUP);
    // CLEANUP only marks the socket; this pass deletes it, and s is not valid afterwards.
    port->update();
    EXPECT_EQ(port->getClosingSocketCount(), 0u);
    EXPECT_TRUE(port->getSockets().empty());
}

TEST_F(CLIMegaSocketTest, ClosingBeforeEstabCleansUpWithoutFin) {
    CLIMegaSocket* s = open();
    port->update();
    pub.drain();
    // The peer has not answered, so there is no connection to end and no FINACK to wait for.
    port->closeSocket(s);
    EXPECT_TRUE(log.contains("is SYN_SENT on close; cleaning up directly."));
    port->update();
    EXPECT_EQ(countType(pub.drain(), CLIMPT_FIN), 0u);
    EXPECT_EQ(port->getClosingSocketCount(), 0u);
}

TEST_F(CLIMegaSocketTest, AnswersEveryFinAndStaysClosed) {
    CLIMegaSocket* s = established();
    // A FINACK can get lost, and the peer then repeats its FIN. Each repeat is answered, while the
    // state stays CLOSED and the arrival is logged once.
    for (int i = 0; i < 3; ++i) {
        send(pub, CLIMegaPacket::buildHeaderOnly(CLIMPT_FIN, ourSlot(s)));
        process();
        EXPECT_EQ(s->getState(), CLIMegaSocket::CLOSED);
        const std::vector<CLIMegaPacket> sent = pub.drain();
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].type, CLIMPT_FINACK);
        EXPECT_EQ(sent[0].slot, THEIR_SLOT);
    }
    EXPECT_EQ(log.count("Received FIN from '"), 1u);
    // Closed by the peer: the owner's close cleans up without a FIN.
    port->closeSocket(s);
    EXPECT_EQ(s->getState(), CLIMegaSocket::CLEANUP);
}

// ---- Packets from others than the peer ----

// A third party on another port who names the socket's slot: none of its packets count, neither
// a FIN that would close the connection, nor DATA, ACKs, or a SYNACK that would rewrite the
// external address or the route. The same packets from the peer still count.
TEST_F(CLIMegaSocketTest, TakesPacketsForItsSlotOnlyFromItsPeer) {
    CLIMegaSocket* s = established();
    const std::string external = port->getExternalAddress();
    ASSERT_FALSE(external.empty());
    const uint16_t slot = ourSlot(s);
    std::string data = CLIMegaPacket::buildDATA("spoofed", 7);
    CLIMegaPacket::setDataHeader(data, slot, 500);
    // 203.0.113.9:4000, a public address that a believed SYNACK would store.
    const std::string synack = CLIMegaPacket::buildSYNACK(slot, TOKEN, 0, 0xCB007109, 4000);
    const struct {
        const char* name;
        std::string datagram;
    } cases[] = {
        {"FIN", CLIMegaPacket::buildHeaderOnly(CLIMPT_FIN, slot)},
        {"FINACK", CLIMegaPacket::buildHeaderOnly(CLIMPT_FINACK, slot)},
        {"DATA", data},
        {"ACK", CLIMegaPacket::buildACK(slot, 3)},
        {"SYNACK", synack},
        {"SYNACKACK", CLIMegaPacket::buildHeaderOnly(CLIMPT_SYNACKACK, slot)},
    };
    RawPeer spoofer;
    // Each datagram is well formed and names a slot in use; only the sender's address differs from
    // the peer's. An empty set from process() shows that the packet was stopped before it counted
    // for the socket.
    for (const auto& c : cases) {
        log.clear();
        send(spoofer, c.datagram);
        EXPECT_TRUE(process().empty()) << c.name;
        EXPECT_EQ(s->getState(), CLIMegaSocket::ESTAB) << c.name;
        EXPECT_EQ(s->getRecvQueueLength(), 0u) << c.name;
        EXPECT_EQ(s->getRoute(), pub.endpoint()) << c.name;
        EXPECT_EQ(port->getExternalAddress(), external) << c.name;
        EXPECT_TRUE(log.contains("from '" + spoofer.endpoint() + "' for slot #" + std::to_string(slot) +
                                 " whose peer is '" + s->getAddress() + "', ignoring."))
            << c.name;
        EXPECT_TRUE(spoofer.drain().empty()) << c.name << ": answered the spoofer";
    }
    EXPECT_TRUE(pub.drain().empty());

    // From the peer the same bytes take effect, so the refusals above were due to the sender
    // alone. The FIN comes last because it closes the connection.
    send(pub, synack);
    process();
    EXPECT_EQ(port->getExternalAddress(), "203.0.113.9:4000");
    send(pub, data);
    process();
    EXPECT_EQ(s->getRecvQueueLength(), 1u);
    send(pub, CLIMegaPacket::buildHeaderOnly(CLIMPT_FIN, slot));
    process();
    EXPECT_EQ(s->getState(), CLIMegaSocket::CLOSED);
}

// A socket whose owner does not read keeps at most MAX_RECV_QUEUE payloads; what comes beyond
// is neither queued nor acknowledged, and room taken by the owner is open again.
TEST_F(CLIMegaSocketTest, KeepsABoundedReceiveQueue) {
    CLIMegaSocket* s = established();
    const size_t limit = CLIMegaSocket::MAX_RECV_QUEUE;
    size_t acks = 0;
    // Ten more than fit. The numbers start at 0, so the first one dropped is number limit. Without
    // an ACK the peer does not take a dropped packet for delivered.
    for (size_t i = 0; i < limit + 10; ++i) {
        std::string d = CLIMegaPacket::buildDATA("q", 1);
        CLIMegaPacket::setDataHeader(d, ourSlot(s), static_cast<uint16_t>(i));
        send(pub, d);
        if (i % 50 == 49) {  // stay within both sockets' receive buffers
            process();
            acks += countType(pub.drain(), CLIMPT_ACK);
        }
    }
    process();
    acks += countType(pub.drain(), CLIMPT_ACK);
    EXPECT_EQ(s->getRecvQueueLength(), limit);
    EXPECT_EQ(acks, limit);
    EXPECT_TRUE(log.contains("received packets not taken yet, dropping DATA seqNum #" + std::to_string(limit) +
                             " unacknowledged."));

    std::string payload;
    uint16_t seq = 0;
    // Taking the oldest payload, number 0, frees one place. Packet 9999 fills it and is
    // acknowledged, which leaves the queue full again.
    ASSERT_TRUE(s->recv(payload, seq));
    EXPECT_EQ(seq, 0);
    std::string d = CLIMegaPacket::buildDATA("r", 1);
    CLIMegaPacket::setDataHeader(d, ourSlot(s), 9999);
    send(pub, d);
    process();
    EXPECT_EQ(s->getRecvQueueLength(), limit);
    EXPECT_EQ(countType(pub.drain(), CLIMPT_ACK), 1u);
}

}  // namespace
