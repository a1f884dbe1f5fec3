/*
 * Drives a TCP-style congestion controller on a hand-moved clock and checks its window, timers,
 * round-trip estimates and delivery reports. A packet counts as sent when canSend() admits the
 * number at the end of the pipe; acknowledgements go in through onACK(), and the resulting events
 * come out through takeEvents(). Nothing happens between calls: a timeout shows up at the next
 * canSend(), so tests advance the clock first and then offer a packet. Most tests assert exact
 * numbers for short scripts, and the last runs a seeded simulation against its own bookkeeping.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "CLITcpDeliveryEventPrint.h"
#include "CLITcpSender.h"
#include "QBLog.h"
#include "QBLogCapture.h"
#include "QBLogChannelConfig.h"
#include "QBString.h"
#include "QBTestUnits.h"
#include "QBTimeTestClock.h"


namespace {

using Events = std::vector<CLITcpDeliveryEvent>;

using qbtest::MS;
using qbtest::SECOND;

// Holds one sender at a time together with the clock and the log capture. The helpers wrap the
// sender's calls so that a test reads as a script of sends, clock moves and acknowledgements.
class CLITcpSenderTest : public testing::Test {
protected:
    CLITcpSenderTest() {
        // Lines of CLI_TCP pass from INFO up, those of other channels from WARN up. The
        // configuration is shared beyond this fixture, so the destructor sets it again, also after
        // tests that replace the filter.
        QBLog::channelConfig().setFilterFromString("*,WARN+ ; CLI_TCP,INFO+");
        makeSender(0, 0);
    }
    ~CLITcpSenderTest() override { QBLog::channelConfig().setFilterFromString(""); }

    // Replaces the current sender, which also discards its events and counters; table tests call
    // it once per case. Seeding comes before construction, so each sender is built from the same
    // generator state. Both minimums are in microseconds, and 0 leaves the computed values in
    // force.
    void makeSender(int64_t minRtoUsec, int64_t minStoUsec) {
        QBRandomSeed(4807);
        m_sender = std::make_unique<CLITcpSender>("peer", minRtoUsec, minStoUsec);
    }

    CLITcpSender& sender() { return *m_sender; }
    uint16_t next() const { return m_sender->getPipeEndSeqNum(); }

    // Asks for the next number; m_retry keeps the retry value.
    bool offer() { return m_sender->canSend(next(), m_retry); }
    // The number is read before offer(), because admission moves the end of the pipe on by one. A
    // refusal fails the test without stopping it, and the returned number is then not in flight.
    uint16_t send() {
        const uint16_t seq = next();
        EXPECT_TRUE(offer()) << "#" << seq << " refused";
        return seq;
    }
    std::vector<uint16_t> send(int count) {
        std::vector<uint16_t> seqs;
        for (int i = 0; i < count; ++i) {
            seqs.push_back(send());
        }
        return seqs;
    }
    void ack(uint16_t seq) { m_sender->onACK(seq); }
    // Drains the sender's events in report order; a second call with nothing in between returns
    // none. Helpers call it last so that their own traffic doesn't appear in the events a test
    // compares.
    Events take() {
        Events events;
        m_sender->takeEvents(events);
        return events;
    }

    // One RTT sample of the given length: two packets now (the measurement must start with the
    // first), the ACK of the second after usec, which ends the measurement, then the first's.
    void sample(int64_t usec) {
        const uint16_t first = send();
        const uint16_t second = send();
        m_clock.advanceUsec(usec);
        ack(second);
        ack(first);
        take();
    }

    // Grows the window by whole batches: each batch sent at once and acknowledged 10 ms later.
    void growWindowTo(int cwnd) {
        // Relies on slow start, where each acknowledgement adds one: a full batch doubles the
        // window, so a fresh sender goes 4, 8, 16, 32. A target between those steps is overshot,
        // and one above the cap of 255 would loop forever.
        while (sender().getCwnd() < cwnd) {
            const std::vector<uint16_t> batch = send(sender().getCwnd() - sender().getPipe());
            m_clock.advanceUsec(10 * MS);
            for (uint16_t seq : batch) {
                ack(seq);
            }
        }
        take();
    }

    // In-order traffic, one packet per millisecond, until the next number is target.
    void runUpTo(uint16_t target) {
        // The comparison is for equality, so a target below the current number is reached by
        // wrapping past 65535. Moving the clock before each packet makes a measurement begun by
        // one packet end 1 ms later with the next one's acknowledgement, not as a zero sample.
        while (next() != target) {
            m_clock.advanceUsec(MS);
            ack(send());
        }
        take();
    }

    QBLogCapture m_log;
    // Declared before m_sender, so it is destroyed after it. Starting at 1000 seconds leaves room
    // for the tests that move the clock backwards.
    QBTimeTestClock m_clock{1000 * SECOND};
    std::unique_ptr<CLITcpSender> m_sender;
    int64_t m_retry = -1;
};

// Builds the expected events for packets that share one result, keeping the order of seqs, since
// the comparisons are order-sensitive.
Events results(const std::vector<uint16_t>& seqs, int result) {
    Events events;
    for (uint16_t seq : seqs) {
        events.push_back({seq, result});
    }
    return events;
}

// Checks the starting state and the retry value. The timer runs from the first packet, so the
// fourth, sent 150 ms later, gets 1000 - 150 = 850 ms, and the refused offer at 250 ms gets 750
// ms.
TEST_F(CLITcpSenderTest, FreshSenderAdmitsFourAndSlowStartsOnAcks) {
    const uint16_t first = next();
    EXPECT_EQ(sender().getPipeStartSeqNum(), first);
    EXPECT_EQ(sender().getCwnd(), 4);
    EXPECT_EQ(sender().getSsthresh(), 2147483647);
    EXPECT_EQ(sender().getRto(), 1 * SECOND);

    std::vector<int64_t> retries;
    std::vector<uint16_t> seqs;
    for (int i = 0; i < 4; ++i) {
        seqs.push_back(send());
        retries.push_back(m_retry);
        m_clock.advanceUsec(50 * MS);
    }
    // The fourth fills the window: the caller is told when the timer runs out.
    EXPECT_EQ(retries, (std::vector<int64_t>{0, 0, 0, 1 * SECOND - 150 * MS}));
    EXPECT_EQ(seqs,
              (std::vector<uint16_t>{first, uint16_t(first + 1), uint16_t(first + 2), uint16_t(first + 3)}));

    m_clock.advanceUsec(50 * MS);
    EXPECT_FALSE(offer());
    EXPECT_EQ(m_retry, 1 * SECOND - 250 * MS);
    EXPECT_EQ(sender().getNumSent(), 4);
    EXPECT_EQ(sender().getPipe(), 4);

    for (uint16_t seq : seqs) {
        ack(seq);
    }
    EXPECT_EQ(take(), results(seqs, QBTCPR_ACKNOWLEDGED));
    // Four acknowledgements add one each to the window of 4.
    EXPECT_EQ(sender().getCwnd(), 8);
    EXPECT_EQ(sender().getPipe(), 0);
    EXPECT_EQ(sender().getNumACKs(), 4);
    EXPECT_EQ(sender().getPipeStartSeqNum(), next());
    EXPECT_FALSE(take().size());
}

// A loss detected by acknowledgements sets window and threshold to max(pipe/2, 8); from there
// the window grows by one packet per window of acknowledgements.
TEST_F(CLITcpSenderTest, LossHalvesThenCongestionAvoidanceNeedsAWindowOfAcks) {
    growWindowTo(32);
    const std::vector<uint16_t> p = send(25);
    ack(p[2]);
    ack(p[3]);
    EXPECT_EQ(sender().getCwnd(), 34);
    ack(p[4]);
    EXPECT_EQ(take(), (Events{{p[2], QBTCPR_ACKNOWLEDGED},
                              {p[3], QBTCPR_ACKNOWLEDGED},
                              {p[4], QBTCPR_ACKNOWLEDGED},
                              {p[1], QBTCPR_DROPPED},
                              {p[0], QBTCPR_DROPPED}}));
    // Of 25 packets three are acknowledged and two lost, which leaves 20, and 20/2 = 10 exceeds
    // the floor of 8. The halving starts from what is still in flight, not from the old window of
    // 34.
    EXPECT_EQ(sender().getPipe(), 20);
    EXPECT_EQ(sender().getCwnd(), 10);
    EXPECT_EQ(sender().getSsthresh(), 10);
    EXPECT_EQ(sender().getPipeStartSeqNum(), p[5]);
    // Converts bandwidth (bytes per second) times the shortest round trip (microseconds) into
    // packets of 1024 bytes, with a floor of 8. For example, 1024000 bytes per second over 10000
    // microseconds gives 10.
    const std::string westss =
        std::to_string(std::max<int64_t>(sender().getBwe() * sender().getMinRTT() / 1024 / 1000000, 8));
    EXPECT_TRUE(m_log.contains("Packet dropped by 'peer' (cwnd=34->10, renoss=10, westss=" + westss +
                               ", ssthresh=10)"));

    // These nine acknowledgements are one short of the window of 10; p[14] is the tenth and raises
    // it to 11. The ten that follow are again one short, this time of 11.
    for (int i = 5; i < 14; ++i) {
        ack(p[i]);
    }
    EXPECT_EQ(sender().getCwnd(), 10);
    ack(p[14]);
    EXPECT_EQ(sender().getCwnd(), 11);
    for (int i = 15; i < 25; ++i) {
        ack(p[i]);
    }
    EXPECT_EQ(sender().getCwnd(), 11);

    // Ten acknowledgements counted toward 12: the next loss throws that progress away.
    const std::vector<uint16_t> q = send(11);
    ack(q[2]);  // the eleventh: window 12
    EXPECT_EQ(sender().getCwnd(), 12);
    ack(q[3]);
    ack(q[4]);  // q[0] and q[1] lost, 6 left in flight
    EXPECT_EQ(sender().getCwnd(), 8);
    // The window of 8 has six packets in flight, so exactly two more fit. Six acknowledgements
    // from q plus r[0] make seven, and r[1] is the eighth. Had the one for q[3] still counted,
    // r[0] would already have raised the window to 9.
    const std::vector<uint16_t> r = send(2);
    for (int i = 5; i < 11; ++i) {
        ack(q[i]);
    }
    ack(r[0]);
    EXPECT_EQ(sender().getCwnd(), 8);
    ack(r[1]);
    EXPECT_EQ(sender().getCwnd(), 9);
    EXPECT_EQ(sender().getNumSent(), sender().getNumACKs() + sender().getNumDrops());
}

// One arrival order of acknowledgements with the losses it must cause. Reports run from the newer
// lost packet to the older, so dropped lists {1, 0} and not {0, 1}.
struct LossCase {
    const char* name;
    std::vector<int> acks;     // offsets into five packets in flight, in arrival order
    std::vector<int> dropped;  // offsets reported dropped, in report order
};

// Five packets in flight, once just after start and once across 65535 -> 0.
TEST_F(CLITcpSenderTest, LossNeedsThreeLaterPacketsGone) {
    // Arrival order matters: 2, 3, 4 drops the two oldest packets, while 4, 3, 2 acknowledges the
    // same three and drops nothing.
    const LossCase cases[] = {
        {"three later acks drop the two oldest", {2, 3, 4}, {1, 0}},
        {"two later acks drop nothing", {3, 4}, {}},
        {"acks from the newest down drop nothing", {4, 3, 2}, {}},
        {"oldest acknowledged first", {0, 2, 3, 4}, {1}},
        {"in order", {0, 1, 2, 3, 4}, {}},
    };
    for (const bool acrossWrap : {false, true}) {
        for (const LossCase& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (acrossWrap ? " (across the wrap)" : ""));
            makeSender(0, 0);
            // A fresh window of 4 would refuse the fifth packet, so one acknowledgement first
            // raises it to 5.
            ack(send());  // window 5
            if (acrossWrap) {
                // Makes the five packets 65533, 65534, 65535, 0 and 1, so that "later" has to be
                // judged across the wrap.
                runUpTo(65533);
            }
            take();
            const std::vector<uint16_t> p = send(5);
            m_clock.advanceUsec(10 * MS);
            const int cwndBefore = sender().getCwnd();
            Events expected;
            for (int offset : c.acks) {
                ack(p[offset]);
                expected.push_back({p[offset], QBTCPR_ACKNOWLEDGED});
            }
            for (int offset : c.dropped) {
                expected.push_back({p[offset], QBTCPR_DROPPED});
            }
            EXPECT_EQ(take(), expected);
            if (!c.dropped.empty()) {
                // Both loss cases leave an empty pipe, so half of it is 0 and the floor of 8
                // decides.
                EXPECT_EQ(sender().getCwnd(), 8);
                EXPECT_EQ(sender().getSsthresh(), 8);
            } else {
                // Without a loss the sender is still in slow start and grows by one per
                // acknowledgement. The traffic before the wrap may already have brought the window
                // to its cap of 255.
                EXPECT_EQ(sender().getCwnd(), std::min<int>(cwndBefore + int(c.acks.size()), 255));
                EXPECT_EQ(sender().getSsthresh(), 2147483647);
            }
            EXPECT_EQ(sender().getPipe(), 5 - int(c.acks.size() + c.dropped.size()));
            // The oldest number equals the next one exactly when nothing is in flight. Here that
            // covers the in-order case and the two cases with losses, but not those that leave
            // packets waiting.
            const bool emptied = sender().getPipe() == 0;
            EXPECT_EQ(sender().getPipeStartSeqNum() == next(), emptied);
        }
    }
}

// Each round lets the timer expire once, and the timeout doubles from 1 to 2 to 4 seconds, then
// stops at 5 instead of 8. No acknowledgement arrives, so no round-trip sample replaces the
// doubled value.
TEST_F(CLITcpSenderTest, TimeoutDoublesRtoUpToFiveSeconds) {
    std::vector<uint16_t> inFlight;
    int64_t timedOut = 0;
    for (const int64_t rto : {1 * SECOND, 2 * SECOND, 4 * SECOND, 5 * SECOND, 5 * SECOND}) {
        SCOPED_TRACE(rto);
        ASSERT_EQ(sender().getRto(), rto);
        inFlight.push_back(send());
        // Exactly the timeout after the timer started is not yet past it.
        m_clock.advanceUsec(rto);
        // Admitted at exactly the timeout, this packet must not restart the timer, or the one sent
        // a microsecond later would not trigger the timeout.
        inFlight.push_back(send());
        EXPECT_TRUE(take().empty());

        m_clock.advanceUsec(1);
        const uint16_t admitted = send();  // the timeout steps run first, then the packet leaves
        EXPECT_EQ(take(), results(inFlight, QBTCPR_TIMEDOUT));
        timedOut += int64_t(inFlight.size());
        EXPECT_TRUE(m_log.contains("RTO timeout on 'peer' (_rtoSet=" + std::to_string(rto) +
                                   ", cwnd=4->4, renoss=8, westss=8, ssthresh=8)"));
        EXPECT_EQ(sender().getCwnd(), 4);
        EXPECT_EQ(sender().getSsthresh(), 8);
        EXPECT_EQ(sender().getPipe(), 1);
        EXPECT_EQ(sender().getPipeStartSeqNum(), admitted);
        // The packet admitted after the timeout belongs to the next round and will time out there.
        // The first round thus loses two packets and each later one three, which still fits the
        // window of 4.
        inFlight = {admitted};
    }
    EXPECT_EQ(sender().getRto(), 5 * SECOND);
    EXPECT_EQ(sender().getNumDrops(), timedOut);
}

// A timeout reports the whole pipe from oldest to newest, skipping what was acknowledged, and
// discards the smoothed round trip and its variation.
TEST_F(CLITcpSenderTest, TimeoutReportsEveryPacketAndForgetsTheRtt) {
    growWindowTo(32);
    ASSERT_NE(sender().getRtt(), 0);
    const int64_t rto = sender().getRto();
    const std::vector<uint16_t> p = send(20);
    ack(p[19]);  // the timer restarts here
    take();
    m_clock.advanceUsec(rto + 1);
    ASSERT_TRUE(offer());
    EXPECT_EQ(take(), results(std::vector<uint16_t>(p.begin(), p.end() - 1), QBTCPR_TIMEDOUT));
    EXPECT_EQ(sender().getCwnd(), 4);
    // 19/2 truncates to 9, just above the floor of 8.
    EXPECT_EQ(sender().getSsthresh(), 9);  // 19 in flight
    EXPECT_EQ(sender().getRto(), 2 * rto);
    EXPECT_EQ(sender().getRtt(), 0);
    EXPECT_EQ(sender().getRttVar(), 0);

    // The measurement started with the packet just admitted; its sample counts as a first one.
    send();
    const uint16_t closing = send();
    m_clock.advanceUsec(40 * MS);
    ack(closing);
    EXPECT_EQ(sender().getRtt(), 40 * MS);
    EXPECT_EQ(sender().getRttVar(), 20 * MS);
    // 40 + 4 * 20 = 120 ms: the new sample replaces the doubled timeout completely.
    EXPECT_EQ(sender().getRto(), 120 * MS);
}

// Round-trip samples fed in order to a new sender and the estimates expected after the last one,
// all in microseconds. A null logged means that no log line is checked.
struct RttCase {
    const char* name;
    int64_t minRto;
    std::vector<int64_t> samples;
    int64_t rtt, rttVar, rto, minRtt;
    const char* logged;
};

// A first sample s sets the round trip to s, the variation to s/2 and the timeout to round trip
// plus four variations: 40001 gives 20000 and 120001. Later ones move the round trip by err/8 and
// the variation by a quarter of its distance to |err|: 80000 after 40000 gives 45000, 25000 and
// 145000. The minimum follows the smoothed value, hence 75001 and not the raw 40003. Zero or
// negative samples leave the timeout as it was.
TEST_F(CLITcpSenderTest, RttSamplesSmoothWithTruncatingIntegerSteps) {
    const RttCase cases[] = {
        {"first even sample", 0, {40000}, 40000, 20000, 120000, 40000, nullptr},
        {"first odd sample", 0, {40001}, 40001, 20000, 120001, 40001, nullptr},
        {"minimum timeout wins", 500 * MS, {40000}, 40000, 20000, 500 * MS, 40000, nullptr},
        {"second sample longer", 0, {40000, 80000}, 45000, 25000, 145000, 40000, nullptr},
        // err = -39997: err/8 = -4999 and (39997-40000)/4 = 0, both truncated toward zero.
        {"second sample shorter", 0, {80000, 40003}, 75001, 40000, 235001, 75001, nullptr},
        {"zero sample", 0, {0}, 0, 0, 1 * SECOND, 0, "Ack received immediately: _rtt 0, _rttVar 0, nowUsec "},
        {"negative sample",
         0,
         {-5000},
         0,
         0,
         1 * SECOND,
         0,
         "Time runs backwards! _rtt 0, _rttVar 0, nowUsec "},
        {"negative after a good one",
         0,
         {40000, -1},
         40000,
         20000,
         120000,
         40000,
         "Time runs backwards! _rtt 40000"},
    };
    for (const RttCase& c : cases) {
        SCOPED_TRACE(c.name);
        makeSender(c.minRto, 0);
        m_log.clear();
        for (int64_t s : c.samples) {
            sample(s);
        }
        EXPECT_EQ(sender().getRtt(), c.rtt);
        EXPECT_EQ(sender().getRttVar(), c.rttVar);
        EXPECT_EQ(sender().getRto(), c.rto);
        EXPECT_EQ(sender().getMinRTT(), c.minRtt);
        if (c.logged != nullptr) {
            EXPECT_TRUE(m_log.contains(c.logged));
        }
    }
}

// The measurement starts when a packet leaves and ends with the acknowledgement of a later one.
TEST_F(CLITcpSenderTest, RttMeasurementEndsOnlyWithALaterPacket) {
    const uint16_t a = send();
    m_clock.advanceUsec(30 * MS);
    ack(a);
    EXPECT_EQ(sender().getRtt(), 0);
    const uint16_t b = send();
    m_clock.advanceUsec(20 * MS);
    ack(b);
    // The sample runs from a's departure to b's acknowledgement, 30 + 20 ms, although b itself was
    // under way for 20 ms.
    EXPECT_EQ(sender().getRtt(), 50 * MS);
    // One packet in flight (1024 bytes) per 50 ms.
    EXPECT_EQ(sender().getBwe(), 20480);
}

// A stray acknowledgement, given as a distance from a. In-flight marks repeat every 256 numbers,
// so offsets that differ by a multiple of 256 test that the full number is compared and not just
// its mark.
struct LateAckCase {
    const char* name;
    int offset;  // from the oldest packet in flight
    bool inWindow;
};

// Packets a, b, c sent, b acknowledged, then an ACK that matches nothing in flight.
TEST_F(CLITcpSenderTest, AckForNoPacketInFlightChangesNoCounter) {
    const LateAckCase cases[] = {
        {"b again, inside the window", 1, true},
        {"the packet before a, acknowledged earlier", -1, false},
        {"a - 256, whose bit is a's", -256, false},
        {"c - 256, whose bit is c's", 2 - 256, false},
        {"far ahead, with c's bit", 2 + 256 * 100, false},
        {"the next number, not yet sent", 3, false},
    };
    for (const LateAckCase& c : cases) {
        SCOPED_TRACE(c.name);
        makeSender(0, 0);
        ack(send());
        sample(30 * MS);
        // Three packets are already sent and acknowledged, one directly and two by sample(). With
        // a, b and c that makes six sent, and with b four acknowledged, leaving a and c in flight.
        const uint16_t a = send();
        const uint16_t b = send();
        m_clock.advanceUsec(20 * MS);
        ack(b);
        const uint16_t cSeq = send();  // starts a measurement that the next number would end
        m_clock.advanceUsec(20 * MS);
        take();
        m_log.clear();

        const int64_t rtt = sender().getRtt();
        const int64_t bwe = sender().getBwe();
        const int64_t rto = sender().getRto();
        const int cwnd = sender().getCwnd();
        // The cast wraps the sum to 16 bits, so negative and far offsets still give valid sequence
        // numbers.
        const uint16_t seq = uint16_t(a + c.offset);
        ack(seq);

        EXPECT_TRUE(
            m_log.contains("Late acknowledgement on #" + std::to_string(seq) + " for 'peer', ignoring."));
        EXPECT_TRUE(take().empty());
        EXPECT_EQ(sender().getNumSent(), 6);
        EXPECT_EQ(sender().getNumACKs(), 4);
        EXPECT_EQ(sender().getNumDrops(), 0);
        EXPECT_EQ(sender().getPipe(), 2);
        EXPECT_EQ(sender().getCwnd(), cwnd);
        EXPECT_TRUE(sender().isInFlight(a));
        EXPECT_TRUE(sender().isInFlight(cSeq));
        EXPECT_EQ(sender().getPipeStartSeqNum(), a);
        EXPECT_EQ(next(), uint16_t(cSeq + 1));
        EXPECT_EQ(sender().getRto(), rto);
        if (!c.inWindow) {
            // Outside the window nothing is learnt either.
            EXPECT_EQ(sender().getRtt(), rtt);
            EXPECT_EQ(sender().getBwe(), bwe);
        } else {
            // A repeated acknowledgement inside the window still feeds the bandwidth estimate,
            // though it changes no counter, window or timeout.
            EXPECT_NE(sender().getBwe(), bwe);
        }
    }
}

// The timer keeps running with nothing in flight. A pause longer than the timeout therefore resets
// the window from 16 to 4 and doubles the timeout, yet reports no packet, and the new one leaves
// under the reset state.
TEST_F(CLITcpSenderTest, IdlePipeTimesOutBeforeTheNextPacketLeaves) {
    growWindowTo(16);
    ASSERT_EQ(sender().getPipe(), 0);
    const int64_t rto = sender().getRto();
    // Read before offer(), so the expected log line is built from the estimates held when the
    // timeout strikes.
    const std::string westss =
        std::to_string(std::max<int64_t>(sender().getBwe() * sender().getMinRTT() / 1024 / 1000000, 8));
    m_clock.advanceUsec(rto + 1);
    EXPECT_TRUE(offer());
    EXPECT_TRUE(m_log.contains("RTO timeout on 'peer' (_rtoSet=" + std::to_string(rto) +
                               ", cwnd=16->4, renoss=8, westss=" + westss + ", ssthresh=8)"));
    EXPECT_TRUE(take().empty());
    EXPECT_EQ(sender().getCwnd(), 4);
    EXPECT_EQ(sender().getSsthresh(), 8);
    EXPECT_EQ(sender().getRto(), 2 * rto);
    EXPECT_EQ(sender().getRtt(), 0);
    EXPECT_EQ(sender().getPipe(), 1);
}

// With 255 positions from the oldest packet in flight to the next number, the next packet's
// bit would come round to the oldest: it is dropped, and only ever once.
TEST_F(CLITcpSenderTest, PipeCollisionDropsTheOldestOnce) {
    // 260 acknowledged packets take the window from 4 to its cap of 255, enough to put 255 packets
    // in flight at once.
    runUpTo(uint16_t(next() + 260));
    ASSERT_EQ(sender().getCwnd(), 255);
    const std::vector<uint16_t> p = send(255);
    EXPECT_FALSE(offer());
    // Two acknowledgements make room in the window but leave p[0] as the oldest, so the distance
    // to the next number stays 255. They are also too few to count p[0] as lost.
    ack(p[254]);
    ack(p[1]);
    EXPECT_EQ(take(), (Events{{p[254], QBTCPR_ACKNOWLEDGED}, {p[1], QBTCPR_ACKNOWLEDGED}}));
    m_log.clear();

    const uint16_t p255 = send();
    EXPECT_TRUE(
        m_log.contains("Pipe collision on #" + std::to_string(p255) + " for 'peer', dropping first."));
    EXPECT_EQ(take(), (Events{{p[0], QBTCPR_DROPPED}}));
    // Dropping p[0] moves the start past p[1] as well, since that one was already acknowledged.
    // The next number is then 254 positions from p[2], and one more packet makes it 255 again.
    EXPECT_EQ(sender().getPipeStartSeqNum(), p[2]);

    // p[1] has left already: the next packet collides with nobody.
    send();
    EXPECT_TRUE(take().empty());
    // And the one after that pushes out p[2].
    send();
    EXPECT_EQ(take(), (Events{{p[2], QBTCPR_DROPPED}}));
    EXPECT_EQ(sender().getNumSent(), sender().getPipe() + sender().getNumACKs() + sender().getNumDrops());
    EXPECT_EQ(sender().getPipe(), 254);
}

// A series of pauses and the window expected after each; minSto is the shortest idle time that can
// shrink the window.
struct IdleCase {
    const char* name;
    int64_t minSto;
    std::vector<int64_t> gaps;  // before each canSend
    std::vector<int> cwnds;     // after each
};

// The window halves when the time since the previous canSend() exceeds both the round trip and the
// minimum idle time, and it stops at 4. Pauses don't add up: 300 ms followed by 500 ms changes
// nothing with a minimum of 500 ms.
TEST_F(CLITcpSenderTest, PausesLongerThanAnRttHalveTheWindow) {
    const IdleCase cases[] = {
        {"each pause halves down to 4", 0, {101 * MS, 101 * MS, 101 * MS, 101 * MS}, {8, 4, 4, 4}},
        {"a pause of exactly one RTT", 0, {100 * MS}, {16}},
        {"shorter than the minimum idle time", 500 * MS, {300 * MS, 500 * MS}, {16, 16}},
        {"longer than both", 500 * MS, {501 * MS}, {8}},
    };
    for (const IdleCase& c : cases) {
        SCOPED_TRACE(c.name);
        // The minimum timeout of 10 seconds keeps the retransmission timer from expiring during
        // the pauses and resetting the window itself.
        makeSender(10 * SECOND, c.minSto);
        // Two batches acknowledged 100 ms after they left: RTT 100 ms, window 16.
        for (int batch = 0; batch < 2; ++batch) {
            const std::vector<uint16_t> seqs = send(sender().getCwnd() - sender().getPipe());
            m_clock.advanceUsec(100 * MS);
            for (uint16_t seq : seqs) {
                ack(seq);
            }
        }
        ASSERT_EQ(sender().getRtt(), 100 * MS);
        ASSERT_EQ(sender().getCwnd(), 16);
        offer();  // one RTT after the batch left: no back-off, and the pauses count from here
        ASSERT_EQ(sender().getCwnd(), 16);
        std::vector<int> cwnds;
        for (int64_t gap : c.gaps) {
            m_clock.advanceUsec(gap);
            // The result goes unchecked because each admitted packet stays in flight. By the last
            // pause of the first case four of them fill the window of 4.
            offer();
            cwnds.push_back(sender().getCwnd());
        }
        EXPECT_EQ(cwnds, c.cwnds);
    }
}

TEST_F(CLITcpSenderTest, TraceLinesAndWarnings) {
    // Opens CLI_TCP to every level, because this test also looks for trace lines.
    QBLog::channelConfig().setFilterFromString("*,WARN+ ; CLI_TCP,*");
    send(4);
    m_clock.advanceUsec(250 * MS);
    EXPECT_FALSE(offer());
    EXPECT_TRUE(m_log.contains("'peer': pipe=0/4 (2147483647), bwe=0Bps, minRTT=0ms, RTT=0+/-0ms"));
    EXPECT_TRUE(m_log.contains(
        "Should not send: too many packets in flight (4), max is 4. Packet sequence number is: " +
        std::to_string(next()) + ". Try again in: 750000usec"));

    int64_t retry = 0;
    // Passes a number other than the end of the pipe, which breaks canSend()'s precondition; the
    // test expects a log line and a normal return.
    sender().canSend(uint16_t(next() + 7), retry);
    EXPECT_TRUE(m_log.contains("Expected condition false. (seqNum == _pipeEndSeqNum)"));
    ack(uint16_t(next() - 4));
    EXPECT_TRUE(m_log.contains("Acknowledging #" + std::to_string(uint16_t(next() - 4)) + " for 'peer'"));
}

// A long seeded run against a model peer: losses, reordered, late and duplicated ACKs and
// clock jumps. Every admitted packet gets at most one result, exactly one once it has left
// the window, and an acknowledgement only when the peer received it.
TEST_F(CLITcpSenderTest, RandomRunKeepsTheAccounting) {
    // Keeps lines below ERROR out of the capture during 200,000 steps that provoke timeouts,
    // collisions and late acknowledgements.
    QBLog::channelConfig().setFilterFromString("*,ERROR");
    struct Admission {
        uint16_t seq;
        bool received;
        int results = 0;
    };
    // The standard fixes this generator's output for a given seed, and the two helpers reduce it
    // with plain modulo rather than library distributions, so the same sequence of draws comes out
    // on every platform.
    std::mt19937 random(20261212);
    auto chance = [&](int percent) { return int(random() % 100) < percent; };
    // Both ends are included, and high must not be below low: high = low - 1 would make the
    // divisor zero.
    auto between = [&](int64_t low, int64_t high) {
        return low + int64_t(random() % uint64_t(high - low + 1));
    };

    std::vector<Admission> admissions;
    // Maps a number to its newest admission, with -1 for never sent. Since numbers are reused
    // after 65536 packets, an admission needs its result before a newer one takes over the entry.
    std::vector<int64_t> latest(65536, -1);  // admission index per sequence number
    std::multimap<int, size_t> acksDue;      // step -> admission index
    int64_t acknowledged = 0, dropped = 0;

    // Charges each event to its admission and fails on a second result. An ASSERT here leaves just
    // the lambda, so the main loop has to check HasFatalFailure() afterwards.
    auto collect = [&] {
        for (const CLITcpDeliveryEvent& event : take()) {
            const int64_t index = latest[event.seqNum];
            ASSERT_GE(index, 0) << "result for a number never sent";
            Admission& admission = admissions[size_t(index)];
            ASSERT_EQ(admission.results, 0) << "second result for #" << event.seqNum;
            ++admission.results;
            if (event.result == QBTCPR_ACKNOWLEDGED) {
                ASSERT_TRUE(admission.received) << "#" << event.seqNum << " acknowledged but never received";
                ++acknowledged;
            } else {
                ASSERT_TRUE(event.result == QBTCPR_DROPPED || event.result == QBTCPR_TIMEDOUT);
                ++dropped;
            }
        }
    };
    // Compares distances from the oldest packet modulo 65536, so it holds across the wrap. With
    // start 65530 and next 5 the width is 11: number 2 lies at distance 8 and is inside, 65529 at
    // 65535 and is outside.
    auto inWindow = [&](uint16_t seq) {
        return uint16_t(seq - sender().getPipeStartSeqNum()) <
               uint16_t(next() - sender().getPipeStartSeqNum());
    };

    const int steps = 200000;
    for (int step = 0; step < steps; ++step) {
        if (chance(60) && offer()) {
            // offer() has already moved the end of the pipe, so the admitted number is the one
            // before it.
            const uint16_t seq = uint16_t(next() - 1);
            if (latest[seq] >= 0) {
                ASSERT_EQ(admissions[size_t(latest[seq])].results, 1)
                    << "#" << seq << " reused without a result";
            }
            const bool received = chance(90);
            admissions.push_back({seq, received});
            latest[seq] = int64_t(admissions.size() - 1);
            if (received) {
                // Most acknowledgements arrive within six steps; the rest take 50 to 700, long
                // enough for the packet to be given up first. A duplicate gets its own delay and
                // can even arrive before the regular one.
                const int delay = chance(95) ? int(between(0, 6)) : int(between(50, 700));
                acksDue.emplace(step + delay, admissions.size() - 1);
                if (chance(3)) {
                    acksDue.emplace(step + int(between(1, 400)), admissions.size() - 1);
                }
            }
        }
        for (auto due = acksDue.begin(); due != acksDue.end() && due->first <= step;) {
            // An acknowledgement is at most 700 steps old and a step admits at most one packet, so
            // its number can't have been reused by then. Its in-flight mark, which repeats every
            // 256, can.
            ack(admissions[due->second].seq);
            due = acksDue.erase(due);
        }
        collect();
        if (HasFatalFailure()) {
            return;
        }

        // Out of 1000 draws, two jump ahead by 1 to 6 seconds to provoke timeouts, two step back
        // by up to 10 ms, and the others advance by up to 20 ms.
        const int clockMove = int(random() % 1000);
        if (clockMove < 2) {
            m_clock.advanceUsec(between(1 * SECOND, 6 * SECOND));
        } else if (clockMove < 4) {
            m_clock.advanceUsec(-between(0, 10 * MS));
        } else {
            m_clock.advanceUsec(between(0, 20 * MS));
        }

        if (step % 64 == 0) {
            ASSERT_EQ(sender().getNumSent(),
                      sender().getPipe() + sender().getNumACKs() + sender().getNumDrops());
            ASSERT_EQ(sender().getNumSent(), int64_t(admissions.size()));
            ASSERT_EQ(sender().getNumACKs(), acknowledged);
            ASSERT_EQ(sender().getNumDrops(), dropped);
            // The window spans at most 255 numbers, so the last 300 admissions cover it plus some
            // that have left. At most 64 are added between checks, so none goes unexamined.
            const size_t from = admissions.size() > 300 ? admissions.size() - 300 : 0;
            for (size_t i = from; i < admissions.size(); ++i) {
                const Admission& admission = admissions[i];
                // Admissions still in flight must have no result yet, and those that left the
                // window exactly one. The window test comes first, so isInFlight() is asked just
                // about numbers between the oldest and the next.
                const bool inFlight = inWindow(admission.seq) && sender().isInFlight(admission.seq);
                ASSERT_EQ(admission.results, inFlight ? 0 : 1) << "admission " << i << " #" << admission.seq;
            }
        }
    }
    ASSERT_GT(admissions.size(), 65536u) << "the run should wrap the sequence numbers";

    // Past any timeout, everything still in flight is reported.
    m_clock.advanceUsec(6 * SECOND);
    // Six seconds exceed the largest timeout of five, so this offer first times out the whole pipe
    // and then admits one packet.
    ASSERT_TRUE(offer());
    // Entered before collect(), so that an event for this number could not be charged to an older
    // admission. It is the one packet still in flight, which is why the loop below stops short of
    // it.
    admissions.push_back({uint16_t(next() - 1), false});
    latest[admissions.back().seq] = int64_t(admissions.size() - 1);
    collect();
    for (size_t i = 0; i + 1 < admissions.size(); ++i) {
        ASSERT_EQ(admissions[i].results, 1) << "admission " << i << " #" << admissions[i].seq;
    }
    EXPECT_EQ(sender().getPipe(), 1);
}

}  // namespace
