/*
 * Checks a UDP port that carries many numbered sockets: the bytes of its packets, what happens to
 * each received datagram, and how its slot table, queued SYNs and reopening behave. In the fixture
 * tests a raw peer sends real datagrams, process() lets the port read them, and the log, the
 * getters or the packets the peer got back show the result. Expiry, deletion and reopening are
 * done by port->update(), so a test advances the fixture's clock by hand and then runs a pass.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "CLIMegaTestSupport.h"
#include "QBNetUdpPort.h"
#include "QBNetEventSet.h"
#include "QBTestHex.h"

using namespace megatest;

namespace {

using Sev = QBLogSeverityId;

// ---- The wire format ----

struct MegaWireCase {
    const char* name;
    std::string built;
    std::string expected;
};

TEST(CLIMegaPacketTest, BuildsEveryTypeAtItsOffsets) {
    // 0x0A000005. On the wire the address becomes 5, 0, 0, 10, while port 8080 = 0x1F90 becomes 1F
    // 90, so the two fields use opposite byte orders.
    const uint32_t tenZeroZeroFive = 10u << 24 | 5u;
    const MegaWireCase cases[] = {
        {"SYN", CLIMegaPacket::buildSYN(0x0102, 0xBEEF, 65535),
         QBTestBytes({5, 0, 1, 2, 0xBE, 0xEF, 0xFF, 0xFF})},
        {"SYNACK: address low byte first, port big-endian",
         CLIMegaPacket::buildSYNACK(7, 0x1234, 80, tenZeroZeroFive, 8080),
         QBTestBytes({5, 1, 0, 7, 0x12, 0x34, 0, 80, 5, 0, 0, 10, 0x1F, 0x90})},
        {"SYNACKACK", CLIMegaPacket::buildHeaderOnly(CLIMPT_SYNACKACK, 0xFFFF),
         QBTestBytes({5, 2, 0xFF, 0xFF})},
        {"ACK", CLIMegaPacket::buildACK(3, 0xA0B0), QBTestBytes({5, 4, 0, 3, 0xA0, 0xB0})},
        {"FIN", CLIMegaPacket::buildHeaderOnly(CLIMPT_FIN, 256), QBTestBytes({5, 6, 1, 0})},
        {"FINACK", CLIMegaPacket::buildHeaderOnly(CLIMPT_FINACK, 1), QBTestBytes({5, 7, 0, 1})},
    };
    for (const MegaWireCase& c : cases) {
        EXPECT_EQ(c.built, c.expected) << c.name;
        CLIMegaPacket parsed;
        EXPECT_EQ(CLIMegaPacket::parse(c.built, parsed), CLIMegaPacket::NONE) << c.name;
    }
    // DATA is made in two steps: buildDATA() takes only the payload, and setDataHeader() later
    // writes slot and sequence number into bytes 2 to 5. These four bytes all differ, so swapped
    // fields or swapped bytes would show.
    std::string data = CLIMegaPacket::buildDATA("xy", 2);
    CLIMegaPacket::setDataHeader(data, 0x0A0B, 0xFFFE);
    EXPECT_EQ(data, QBTestBytes({5, 3, 0x0A, 0x0B, 0xFF, 0xFE, 'x', 'y'}));

    CLIMegaPacket synack;
    ASSERT_EQ(CLIMegaPacket::parse(cases[1].built, synack), CLIMegaPacket::NONE);
    EXPECT_EQ(CLIMegaPacket::hostPort(synack.address, synack.port), "10.0.0.5:8080");
    EXPECT_EQ(synack.token, 0x1234);
    EXPECT_EQ(synack.msec, 80);
}

TEST(CLIMegaPacketTest, PrivateAddressesAndQbpPrefix) {
    // The ranges are probed inside and just outside. In the 172 range the second number must be 16
    // to 31, so 172.15 and 172.32 are public.
    const struct {
        const char* address;
        bool isPrivate;
    } cases[] = {
        {"10.0.0.5", true},      {"10.255.255.255", true}, {"169.254.1.1", true},  {"169.253.1.1", false},
        {"192.168.0.1", true},   {"192.169.0.1", false},   {"172.16.0.1", true},   {"172.31.255.255", true},
        {"172.15.0.1", false},   {"172.32.0.1", false},    {"203.0.113.9", false}, {"11.0.0.1", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(CLIMegaPort::isPrivateAddress(c.address), c.isPrivate) << c.address;
    }
    // The prefix is compared without regard to case and must be complete: "QBP/2." has six of its
    // seven characters and is refused.
    EXPECT_TRUE(CLIMegaPacket::isQbpMessage("QBP/2.0 200 OK"));
    EXPECT_TRUE(CLIMegaPacket::isQbpMessage("qBp/2.0"));
    EXPECT_FALSE(CLIMegaPacket::isQbpMessage("QBP/2."));
    EXPECT_FALSE(CLIMegaPacket::isQbpMessage("QBP/1.0 x"));
}

// ---- Received datagrams ----

class CLIMegaPortTest : public MegaFixture {
protected:
    // A socket in slot 0 towards the raw peer.
    CLIMegaSocket* openTowardsPeer(int token = 77) {
        // The raw peer listens on the second, public address. A SYNACK written out by hand below
        // must carry the default token 77 to match this socket.
        return port->openSocket(descriptor("127.0.0.1:9", peer.endpoint()), token);
    }
    // A failed ASSERT in here leaves only this helper; the calling test goes on without the
    // datagram.
    void send(const std::string& datagram) { ASSERT_TRUE(peer.sendTo(portNumber(), datagram)); }

    RawPeer peer;
};

// One datagram and what the port must do with it. The rows run in order against the same port and
// socket, so each meets the state that the earlier ones left.
struct ReceiveCase {
    const char* name;
    std::string datagram;
    Sev severity;
    // Null means that nothing may be logged; severity is then not looked at.
    const char* logText;  // "<peer>" stands for the raw peer's endpoint
    bool reachesSocket;
};

// A slot without a socket gives INFO for FIN, FINACK, ACK and DATA without payload, but WARN for
// DATA with payload, SYNACK and SYNACKACK. The FIN for slot 0 does not remove the socket from the
// table: the DATAACK after it still reaches it.
TEST_F(CLIMegaPortTest, DropsOrDispatchesEachReceivedDatagram) {
    // clang-format off
    const ReceiveCase cases[] = {
        {"3 bytes", QBTestBytes({5, 6, 0}), Sev::WARN,
         "Received malformed packet from '<peer>' with size 3 bytes, ignoring.", false},
        {"5-byte SYN", QBTestBytes({5, 0, 0, 0, 0}), Sev::WARN,
         "Received 'CLIMPT_SYN' from '<peer>' but only 5 bytes, ignoring.", false},
        {"13-byte SYNACK", QBTestBytes({5, 1, 0, 0, 0, 77, 0, 0, 1, 2, 3, 4, 0}), Sev::WARN,
         "Received 'CLIMPT_SYNACK' from '<peer>' but only 13 bytes, ignoring.", false},
        {"5-byte DATA", QBTestBytes({5, 3, 0, 0, 0}), Sev::WARN,
         "Received 'CLIMPT_DATA' from '<peer>' but only 5 bytes, ignoring.", false},
        {"5-byte ACK", QBTestBytes({5, 4, 0, 0, 0}), Sev::WARN,
         "Received 'CLIMPT_ACK' from '<peer>' but only 5 bytes, ignoring.", false},
        {"7-byte DATAACK", QBTestBytes({5, 5, 0, 0, 0, 0, 0}), Sev::WARN,
         "Received 'CLIMPT_DATAACK' from '<peer>' but only 7 bytes, ignoring.", false},
        {"version 4", QBTestBytes({4, 6, 0, 0}), Sev::WARN,
         "Received packet from '<peer>' with wrong version #4 (expected 5), ignoring.", false},
        {"type 9", QBTestBytes({5, 9, 0, 0}), Sev::WARN,
         "Received packet from '<peer>' with invalid type #9, ignoring.", false},
        {"4-byte FIN", QBTestBytes({5, 6, 0, 0}), Sev::TRACE, "Received FIN from '", true},
        {"8-byte DATAACK", QBTestBytes({5, 5, 0, 0, 0, 0, 0, 0}), Sev::WARN, nullptr, true},
        {"FIN for slot 7", QBTestBytes({5, 6, 0, 7}), Sev::INFO,
         "Received 'CLIMPT_FIN' from '<peer>' for invalid slot #7, ignoring.", false},
        {"FINACK for slot 7", QBTestBytes({5, 7, 0, 7}), Sev::INFO,
         "Received 'CLIMPT_FINACK' from '<peer>' for invalid slot #7, ignoring.", false},
        {"ACK for slot 7", QBTestBytes({5, 4, 0, 7, 0, 1}), Sev::INFO,
         "Received 'CLIMPT_ACK' from '<peer>' for invalid slot #7, ignoring.", false},
        {"the opening poke", QBTestBytes({5, 3, 0xFF, 0xFF, 0, 0}), Sev::INFO,
         "Received 'CLIMPT_DATA' from '<peer>' for invalid slot #65535, ignoring.", false},
        {"DATA with payload for slot 7", QBTestBytes({5, 3, 0, 7, 0, 1, 'x'}), Sev::WARN,
         "Received 'CLIMPT_DATA' from '<peer>' for invalid slot #7, ignoring.", false},
        {"SYNACKACK for slot 7", QBTestBytes({5, 2, 0, 7}), Sev::WARN,
         "Received 'CLIMPT_SYNACKACK' from '<peer>' for invalid slot #7, ignoring.", false},
        {"SYNACK for slot 1", QBTestBytes({5, 1, 0, 1, 0, 77, 0, 0, 1, 2, 3, 4, 0, 1}), Sev::WARN,
         "Received 'CLIMPT_SYNACK' from '<peer>' for invalid slot #1, ignoring.", false},
    };
    // clang-format on
    openTowardsPeer();
    peer.drain();
    for (const ReceiveCase& c : cases) {
        log.clear();
        send(c.datagram);
        const std::set<CLIMegaSocket*> reached = process();
        EXPECT_EQ(reached.size(), c.reachesSocket ? 1u : 0u) << c.name;
        if (!c.logText) {
            // The streamed text is evaluated only when the check fails, so lines()[0] is not
            // touched while the log is empty.
            EXPECT_TRUE(log.lines().empty()) << c.name << ": " << log.lines()[0].text;
            continue;
        }
        std::string text = c.logText;
        // The peer's port is known only at run time. Rows without the placeholder, such as the FIN
        // row, must skip the replace, which would throw for npos.
        const size_t at = text.find("<peer>");
        if (at != std::string::npos) {
            text.replace(at, 6, peer.endpoint());
        }
        EXPECT_TRUE(logged(c.severity, text)) << c.name << ": no line with " << text;
    }
}

// A full queue drops the newcomer and keeps what it has: of the numbers 0 to 100, the last is
// refused and popping gives 0 to 99.
TEST_F(CLIMegaPortTest, QueuesAHundredNatDiscoveryDatagramsOldestFirst) {
    for (int i = 0; i < 101; ++i) {
        send("qbp/2.0 answer " + std::to_string(i));
        // Reading after every 25 sends keeps datagrams from piling up in the kernel's socket
        // buffer, where a loss would look like a drop by the port.
        if (i % 25 == 24) {
            process();
        }
    }
    process();
    EXPECT_EQ(log.count("Received QBP packet of "), 100u);
    EXPECT_TRUE(logged(Sev::WARN, "Dropping incoming QBP packet of 18 bytes from '" + peer.endpoint() +
                                      "' because recv queue is of size 100, ignoring."));
    std::string from, datagram;
    for (int i = 0; i < 100; ++i) {
        ASSERT_TRUE(port->popQbpPacket(from, datagram));
        EXPECT_EQ(datagram, "qbp/2.0 answer " + std::to_string(i));
        EXPECT_EQ(from, peer.endpoint());
    }
    EXPECT_FALSE(port->popQbpPacket(from, datagram));
}

TEST_F(CLIMegaPortTest, LearnsOnlyPublicExternalAddressesFromSynacks) {
    // The peer has sent no SYN yet. The port takes its external address from a matching SYNACK
    // even while the socket is still waiting for that SYN.
    openTowardsPeer();
    port->setExternalAddress("198.51.100.1:3000");
    // Bytes 8..13 = 05 00 00 0A 1F 90: 10.0.0.5:8080, private.
    send(QBTestBytes({5, 1, 0, 0, 0, 77, 0, 0, 5, 0, 0, 10, 0x1F, 0x90}));
    process();
    EXPECT_TRUE(logged(Sev::INFO, "Not updating external NAT mapping because SYNACK was via local route "
                                  "'10.0.0.5:8080'."));
    EXPECT_EQ(port->getExternalAddress(), "198.51.100.1:3000");

    send(QBTestBytes({5, 1, 0, 0, 0, 77, 0, 0, 9, 113, 0, 203, 0x0F, 0xA0}));
    process();
    EXPECT_EQ(port->getExternalAddress(), "203.0.113.9:4000");

    // A SYNACK that does not answer the socket's SYN (another token) teaches nothing.
    send(QBTestBytes({5, 1, 0, 0, 0, 1, 0, 0, 7, 113, 0, 203, 0x0F, 0xA0}));
    process();
    EXPECT_TRUE(logged(Sev::INFO, "External NAT mapping changed from '198.51.100.1:3000' to '203.0.113.9:4000' "
                                  "on SYNACK."));
    EXPECT_EQ(port->getExternalAddress(), "203.0.113.9:4000");
}

// ---- SYNs before their socket ----

TEST_F(CLIMegaPortTest, AdoptsAnEarlySynWithinFiveSecondsOnly) {
    // Slot 4 is the peer's own slot. No socket has token 500 yet, so the port keeps the SYN for a
    // later openSocket() with that token.
    send(CLIMegaPacket::buildSYN(4, 500, 0));
    process();
    EXPECT_TRUE(logged(Sev::INFO, "Received SYN from '" + peer.endpoint() + "' with ummatched token #500, queuing."));
    // Refreshed at 4 s, so still there at 8 s.
    clock.advanceSeconds(4);
    send(CLIMegaPacket::buildSYN(4, 500, 0));
    process();
    EXPECT_EQ(log.count("with ummatched token #500"), 1u);
    // The SYN is now 4 s old counted from its refresh, but 8 s counted from its first arrival,
    // which would have expired it.
    clock.advanceSeconds(4);
    port->update();
    EXPECT_EQ(port->getUnmatchedSynCount(), 1u);

    CLIMegaSocket* s = openTowardsPeer(500);
    EXPECT_EQ(s->getState(), CLIMegaSocket::SYN_MATCHED);
    EXPECT_EQ(s->getTheirSlot(), 4);
    EXPECT_TRUE(logged(Sev::INFO, "Found unmatched SYN queued for socket '"));
    // It answered at once: SYN and SYNACK to the SYN's sender (after the opening poke).
    const std::vector<CLIMegaPacket> sent = peer.drain();
    EXPECT_EQ(countType(sent, CLIMPT_SYN), 1u);
    EXPECT_EQ(countType(sent, CLIMPT_SYNACK), 1u);

    send(CLIMegaPacket::buildSYN(4, 501, 0));
    process();
    clock.advanceUsec(5 * SEC + 1);
    port->update();
    EXPECT_TRUE(logged(Sev::INFO, "Gave up on unmatched SYN token #501 from '" + peer.endpoint() + "'"));
    EXPECT_EQ(openTowardsPeer(501)->getState(), CLIMegaSocket::CONNECTING);
}

// The clock stands still, so no entry expires while tokens 0 to 256 arrive. Token 256 is the 257th
// and finds the queue full.
TEST_F(CLIMegaPortTest, KeepsAtMost256UnmatchedSyns) {
    for (int token = 0; token < 257; ++token) {
        send(CLIMegaPacket::buildSYN(0, static_cast<uint16_t>(token), 0));
        if (token % 32 == 31) {
            process();
        }
    }
    process();
    EXPECT_EQ(port->getUnmatchedSynCount(), 256u);
    EXPECT_TRUE(logged(Sev::WARN, "with ummatched token #256, but ignoring because 256 already queued."));
    // A queued token again only refreshes its entry.
    log.clear();
    // The queue is still full, so the token must be looked up before the limit is checked;
    // otherwise this SYN would be refused and logged.
    send(CLIMegaPacket::buildSYN(0, 3, 0));
    process();
    EXPECT_FALSE(log.contains("ummatched token #3"));
}

// ---- The slot table and closing ----

TEST_F(CLIMegaPortTest, DeletesClosedSocketsAndReusesTheLowestSlot) {
    CLIMegaSocket* a = openTowardsPeer(1);
    CLIMegaSocket* b = openTowardsPeer(2);
    CLIMegaSocket* c = openTowardsPeer(3);
    EXPECT_EQ(a->getOurSlot(), 0);
    EXPECT_EQ(b->getOurSlot(), 1);
    EXPECT_EQ(c->getOurSlot(), 2);
    EXPECT_TRUE(logged(Sev::INFO, "Expanding slot table to size 3"));
    ASSERT_EQ(port->getSockets().size(), 3u);

    // Not established: straight to CLEANUP, deleted by the next pass, the table shrinks.
    const std::string address = c->getAddress();
    // The address is copied beforehand because the next update() deletes the socket, and c may not
    // be used after that.
    port->closeSocket(c);
    EXPECT_EQ(c->getState(), CLIMegaSocket::CLEANUP);
    port->update();
    EXPECT_TRUE(logged(Sev::INFO, "Clearing '" + address + "' from slot table entry #2"));
    // The pass that clears a slot does not yet shorten the table; the one after it does.
    port->update();
    EXPECT_EQ(port->getSlotCount(), 2u);

    port->closeSocket(a);
    port->update();
    EXPECT_EQ(port->getSlotCount(), 2u);  // slot 0 is free, slot 1 is not
    CLIMegaSocket* d = openTowardsPeer(4);
    EXPECT_EQ(d->getOurSlot(), 0);
    EXPECT_TRUE(logged(Sev::INFO, "Assigning newly opened socket '" + d->getAddress() + "' to slot #0"));
    ASSERT_EQ(port->getSockets().size(), 2u);
    EXPECT_EQ(port->getSockets()[0].socket, d);
    EXPECT_EQ(port->getSockets()[1].socket, b);
}

TEST_F(CLIMegaPortTest, DeletesAClosingSocketTenSecondsAfterItsLastPacket) {
    CLIMegaSocket* s = openTowardsPeer(9);
    port->update();
    // The peer's SYN and SYNACK establish it; closing then sends FINs that nobody answers.
    const std::vector<CLIMegaPacket> syns = peer.drain();
    ASSERT_FALSE(syns.empty());
    // The order matters: a SYNACK that comes before the peer's SYN does not advance the socket.
    // The SYN names the peer's slot 5, the SYNACK our slot 0, and both carry token 9.
    send(CLIMegaPacket::buildSYN(5, 9, 0));
    process();
    send(CLIMegaPacket::buildSYNACK(0, 9, 0, 0x7F000001, portNumber()));
    process();
    ASSERT_EQ(s->getState(), CLIMegaSocket::ESTAB);
    port->closeSocket(s);
    EXPECT_EQ(s->getState(), CLIMegaSocket::CLOSING);
    EXPECT_EQ(port->getClosingSocketCount(), 1u);
    // Exactly 10 s is still within the limit, one microsecond more is not. The clock stood still
    // since the handshake, so the last packet and the close fall on the same instant here.
    clock.advanceSeconds(10);
    port->update();
    EXPECT_EQ(port->getClosingSocketCount(), 1u);
    clock.advanceUsec(1);
    port->update();
    EXPECT_EQ(port->getClosingSocketCount(), 0u);
    EXPECT_TRUE(logged(Sev::INFO, "Deleting socket to '"));
    EXPECT_EQ(port->getSlotCount(), 1u);  // shrinks on the next pass
    port->update();
    EXPECT_EQ(port->getSlotCount(), 0u);
}

// ---- The port itself ----

TEST_F(CLIMegaPortTest, AnIdlePortRunsManyPasses) {
    // update() returns the microseconds until it wants to run again. Zero would make an idle loop
    // spin, and a long wait would hold up the port's timers.
    for (int i = 0; i < 1000; ++i) {
        const int64_t wait = port->update();
        EXPECT_GT(wait, 0);
        EXPECT_LE(wait, 250000);
        clock.advanceUsec(1000);
    }
    // Also after its last socket went.
    port->closeSocket(openTowardsPeer());
    for (int i = 0; i < 100; ++i) {
        port->update();
    }
    EXPECT_EQ(port->getSlotCount(), 0u);
}

TEST_F(CLIMegaPortTest, WarnsAboutASlowLoop) {
    // The span counts from the previous pass. 6 s is over the limit and logged; exactly 5 s,
    // further down, is not.
    clock.advanceSeconds(6);
    port->update();
    EXPECT_TRUE(logged(Sev::WARN, "Loop took 6s."));
    log.clear();
    clock.advanceSeconds(5);
    port->update();
    EXPECT_FALSE(log.contains("Loop took"));
}

TEST_F(CLIMegaPortTest, ReopensADeadPortAtOnce) {
    const std::string before = port->getLocalAddress();
    // Clearing the flag makes the port treat its UDP socket as failed. The pass that notices this
    // only closes it and returns 0, which asks for another pass without waiting; that one opens
    // the new socket.
    port->getUdpPort()->alive = false;
    EXPECT_EQ(port->update(), 0);
    EXPECT_TRUE(logged(Sev::WARN, "Mega port died for '" + before + "', reopening."));
    EXPECT_EQ(port->getUdpPort(), nullptr);
    port->update();
    ASSERT_NE(port->getUdpPort(), nullptr);
    EXPECT_EQ(port->getReopenIntervalUsec(), 250000);
    EXPECT_EQ(log.count("Opened UDP MegaPort '"), 2u);  // at start and now
}

// Lowers the descriptor limit so that no new socket can be made, for as long as it lives.
class NoNewDescriptors {
public:
    // open() returns the lowest free descriptor, and the soft limit is one above the highest
    // number allowed. If the lowest free one is 12, then 0 to 11 are taken, and a limit of 12
    // leaves none to give out. Descriptors already open keep working.
    NoNewDescriptors() {
        getrlimit(RLIMIT_NOFILE, &m_saved);
        const int lowestFree = ::open("/dev/null", O_RDONLY);
        ::close(lowestFree);
        // The copy keeps the hard limit as it was. A process without privileges could not raise
        // that again, and the destructor could not restore it.
        rlimit lowered = m_saved;
        lowered.rlim_cur = static_cast<rlim_t>(lowestFree);
        setrlimit(RLIMIT_NOFILE, &lowered);
    }
    ~NoNewDescriptors() { setrlimit(RLIMIT_NOFILE, &m_saved); }

private:
    rlimit m_saved{};
};

TEST_F(CLIMegaPortTest, BacksOffWhileThePortCannotOpen) {
    // The dead port must be closed before the limit is lowered. Closed later, it would free a
    // descriptor below the limit and the reopening could succeed.
    port->getUdpPort()->alive = false;
    port->update();
    // The sanitizers' type checks may need a descriptor the first time they meet a type.
    EXPECT_FALSE(logged(Sev::WARN, "Unable to open UDP port"));
    {
        NoNewDescriptors limit;
        // The first attempt is immediate and fails; the interval doubles each time.
        EXPECT_EQ(port->update(), 500000);
        EXPECT_TRUE(logged(Sev::WARN, "Unable to open UDP port, retrying later."));
        EXPECT_EQ(port->getUdpPort(), nullptr);
        EXPECT_EQ(port->getReopenIntervalUsec(), 500000);
        clock.advanceUsec(200000);
        EXPECT_EQ(port->update(), 300000);  // the time to the next attempt

        // Each round steps one microsecond past the next attempt, which fails and doubles the
        // interval. From 500 ms it reaches 1024 s after 11 rounds; the 12th would give 2048 s and
        // is capped at 1800 s. update() still returns 500 ms, so passes go on while the next
        // attempt is far off.
        int64_t interval = port->getReopenIntervalUsec();
        for (int i = 0; i < 16; ++i) {
            clock.advanceUsec(interval + 1);
            EXPECT_EQ(port->update(), 500000);
            EXPECT_EQ(port->getReopenIntervalUsec(), std::min<int64_t>(interval * 2, 1800000000));
            interval = port->getReopenIntervalUsec();
        }
        EXPECT_EQ(interval, 1800000000);
        // Sends while closed are only logged.
        port->send("127.0.0.1:9", "x", 1);
        EXPECT_TRUE(logged(Sev::WARN, "Cannot send on megaport to '127.0.0.1:9' because port not open."));
    }
    // Descriptors are available again, but the port waits out its half hour before it tries.
    clock.advanceUsec(1800000001);
    port->update();
    EXPECT_NE(port->getUdpPort(), nullptr);
}

TEST_F(CLIMegaPortTest, RegistersInTheEventSetWhileOpen) {
    QBNetEventSet* es = QBNetEventSetOpen();
    port->updateEventSet(es, false);
    port->updateEventSet(es, false);
    EXPECT_EQ(es->entryList.size(), 1u);
    send(CLIMegaPacket::buildHeaderOnly(CLIMPT_FIN, 3));
    std::list<QBNetEvent> events;
    EXPECT_TRUE(QBNetEventSetWait(es, 1000000, events));
    // A dead port takes itself out; the re-opened one is added anew.
    port->getUdpPort()->alive = false;
    port->update();
    EXPECT_TRUE(es->entryList.empty());
    port->updateEventSet(es, false);  // still closed: nothing to add
    EXPECT_TRUE(es->entryList.empty());
    port->update();
    port->updateEventSet(es, false);
    EXPECT_EQ(es->entryList.size(), 1u);
    // True takes the port out again. This comes before the set is closed, because the port
    // outlives it here.
    port->updateEventSet(es, true);
    EXPECT_TRUE(es->entryList.empty());
    QBNetEventSetClose(es);
}

TEST_F(CLIMegaPortTest, DeletesTheSocketsItStillHoldsWhenDeleted) {
    // One socket is open, the other is closed but needs a pass to be deleted. No pass follows, so
    // the port's destructor has to delete both.
    openTowardsPeer(1);
    port->closeSocket(openTowardsPeer(2));
    port.reset();  // ASan reports a leak or a double free here
    EXPECT_TRUE(logged(Sev::INFO, "Shutting down megaport"));
}

}  // namespace
