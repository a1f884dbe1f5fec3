/*
 * Feeds the system monitor hand-written /proc texts from a temporary folder and compares the rates
 * it derives with figures worked out by hand. A test clock decides when update() takes a sample,
 * and two samples 10 seconds apart turn running totals into rates. The tests then take away files,
 * lines or progress between samples to see what the getters return, what toString() prints and
 * which messages reach the log.
 */
#include <gtest/gtest.h>

#include "QBLogCapture.h"
#include "QBSystemMonitor.h"
#include "QBTestTempDir.h"
#include "QBTimeTestClock.h"

namespace {

struct ProcTexts {
    std::string stat;
    std::string diskstats;
    std::string vmstat;
    std::string snmp;
};

// udpValues fills the first four Udp columns; tcpValues fills six Tcp columns from AttemptFails to
// RetransSegs, and an empty one leaves the Tcp lines out. The UdpLite line has the same columns
// with other values, so a lookup that matched only the start of "Udp" would show up as wrong
// figures.
std::string snmp(const std::string& udpValues, const std::string& tcpValues) {
    std::string text =
        "Ip: Forwarding DefaultTTL InReceives\nIp: 1 64 123\n"
        "Udp: InDatagrams NoPorts InErrors OutDatagrams RcvbufErrors SndbufErrors InCsumErrors IgnoredMulti\n"
        "Udp: " +
        udpValues +
        " 0 0 0 0\n"
        "UdpLite: InDatagrams NoPorts InErrors OutDatagrams RcvbufErrors SndbufErrors InCsumErrors "
        "IgnoredMulti\n"
        "UdpLite: 9 9 9 9 9 9 9 9\n";
    if (!tcpValues.empty()) {
        text +=
            "Tcp: RtoAlgorithm RtoMin RtoMax MaxConn ActiveOpens PassiveOpens AttemptFails EstabResets "
            "CurrEstab "
            "InSegs OutSegs RetransSegs InErrs OutRsts\nTcp: 1 200 120000 -1 10 5 " +
            tcpValues + " 0 0\n";
    }
    return text;
}

// readMs and writeMs are running totals of milliseconds spent reading and writing; the other
// columns stay the same in both samples.
std::string disk(const char* name, int readMs, int writeMs) {
    return std::string("   8       0 ") + name + " 100 0 800 " + std::to_string(readMs) + " 50 0 400 " +
           std::to_string(writeMs) + " 0 100 200 0 0 0 0\n";
}

// Two samples 10 seconds apart: cpu 30%, disk read 10% and write 5% over two disks,
// swap 3 and 1 pages/s, udp 100 in, 50 out, 2 no port, 7 errors; tcp 40 in, 30 out,
// 1 retransmitted, 9 connection failures.
const ProcTexts kFirst = {
    "cpu  100 0 100 700 100 0 0 0 0 0\ncpu0 100 0 100 700 100 0 0 0 0 0\nintr 5\n",
    disk("sda", 1000, 500) + disk("sda1", 900000, 900000) + disk("nvme0n1", 0, 0) +
        disk("nvme0n1p1", 90000, 0) + disk("loop0", 777777, 777777),
    "nr_free_pages 100\npswpin 10\npswpout 5\n",
    snmp("1000 20 7 500", "9 0 2 4000 3000 10"),
};
// Cpu ticks grow by 1000, of which 700 are idle or waiting for I/O, which leaves 30% busy. Reading
// takes 1500 ms on sda and 500 ms on nvme0n1: 2000 of 10000 ms, halved over two disks, is 10%.
// Writing takes 1000 ms, so 5%. The partitions and loop0 grow by far more and must not count. Swap
// grows by 30 and 10 pages, so 3 and 1 a second.
const ProcTexts kSecondSample = {
    "cpu  300 0 200 1300 200 0 0 0 0 0\ncpu0 300 0 200 1300 200 0 0 0 0 0\nintr 9\n",
    disk("sda", 2500, 1500) + disk("sda1", 990000, 990000) + disk("nvme0n1", 500, 0) +
        disk("nvme0n1p1", 99000, 0) + disk("loop0", 888888, 888888),
    "nr_free_pages 100\npswpin 40\npswpout 15\n",
    snmp("2000 40 7 1000", "9 0 2 4400 3300 20"),
};

const char kFullLine[] =
    "[cpu: 30%] [disk, read: 10% write: 5%] [swap, in: 3, out: 1] [udp, in: 100, out: 50, noport: 2, error: "
    "7] "
    "[tcp, in: 40, out: 30, rexmit: 1, connect fail: 9] ";
// The udp errors and the connection failures are totals, not rates, so one sample is enough for
// them, while the rates still read -1.
const char kOneSampleLine[] =
    "[cpu: -1%] [disk, read: -1% write: -1%] [swap, in: -1, out: -1] [udp, in: -1, out: -1, noport: -1, "
    "error: 7] "
    "[tcp, in: -1, out: -1, rexmit: -1, connect fail: 9] ";
const char kNothingLine[] =
    "[cpu: -1%] [disk, read: -1% write: -1%] [swap, in: -1, out: -1] [udp, in: -1, out: -1, noport: -1, "
    "error: -1] "
    "[tcp, in: -1, out: -1, rexmit: -1, connect fail: -1] ";

class QBSystemMonitorTest : public testing::Test {
protected:
    void write(const ProcTexts& texts) {
        m_proc.write("stat", texts.stat);
        m_proc.write("diskstats", texts.diskstats);
        m_proc.write("vmstat", texts.vmstat);
        m_proc.write("net/snmp", texts.snmp);
    }
    // The lambda reads m_clock through this, so a monitor must not outlive the fixture; the tests
    // keep it in a local variable.
    std::unique_ptr<QBSystemMonitor> monitor() {
        // The test clock paces the sampling; the monitor's own clock for the rates reads it too.
        return std::make_unique<QBSystemMonitor>(m_proc.path(), [this] { return m_clock.nowUsec(); });
    }
    // Writes the texts and samples them 10 seconds after the last sample.
    void sample(QBSystemMonitor& m, const ProcTexts& texts) {
        write(texts);
        m_clock.advanceUsec(10000000);
        m.update();
    }

    QBTestTempDir m_proc;
    QBTimeTestClock m_clock{1700000000LL * 1000000};
};

TEST_F(QBSystemMonitorTest, RatesNeedTwoSamples) {
    // The texts have to be in place before the monitor is built, because construction already
    // finds out which counters exist.
    write(kFirst);
    auto m = monitor();
    QBLogCapture capture;
    EXPECT_EQ(m->toString(), kNothingLine);
    int64_t a, b, c, d;
    EXPECT_FALSE(m->getUdpCount(a, b, c, d));

    m->update();  // the first call samples at once
    EXPECT_EQ(m->sampleCount(), 1);
    EXPECT_EQ(m->toString(), kOneSampleLine);
    EXPECT_FALSE(m->getUdpCount(a, b, c, d));
    // The call fails because of the three rates, yet the error total is still handed out.
    EXPECT_EQ(d, 7);

    write(kSecondSample);
    m_clock.advanceUsec(5000000);  // not more than 5 seconds: no sample
    m->update();
    EXPECT_EQ(m->sampleCount(), 1);
    // The update that took no sample did not move the reference time, so 5 + 5 seconds have passed
    // since the first sample and the totals are divided by 10.
    m_clock.advanceUsec(5000000);
    m->update();
    EXPECT_EQ(m->sampleCount(), 2);
    EXPECT_EQ(m->toString(), kFullLine);
    EXPECT_EQ(m->getCpuUtil(), 30);
    int read, write;
    EXPECT_TRUE(m->getDiskUtil(read, write));
    EXPECT_EQ(read, 10);
    EXPECT_EQ(write, 5);
    EXPECT_TRUE(m->getTcpCount(a, b, c, d));
    EXPECT_EQ(capture.lines().size(), 0u);  // nothing was worth a warning
}

TEST_F(QBSystemMonitorTest, WithoutAnyCounterItSaysSo) {
    auto m = monitor();  // an empty /proc
    m->update();
    // With no counter found, update() does not count as a sample even though it is the first call.
    EXPECT_EQ(m->sampleCount(), 0);
    EXPECT_EQ(m->toString(), "PDH Counterless system (typical on non-English machines), no data available");
}

TEST_F(QBSystemMonitorTest, MissingCountersAreListedAndReadAsFailures) {
    ProcTexts first = kFirst;
    ProcTexts second = kSecondSample;
    first.vmstat = "pswpin 10\n";  // no pswpout
    second.vmstat = "pswpin 40\n";
    first.snmp = snmp("1000 20 7 500", "");  // no Tcp lines
    second.snmp = snmp("2000 40 7 1000", "");
    write(first);
    QBLogCapture capture;
    auto m = monitor();
    // The five missing counters share a single message, written during construction. Names with
    // "/sec" are rates; the connection failures are a total and go without it.
    ASSERT_EQ(capture.count("PdhAddCounter failed on the following counters: "), 1u);
    EXPECT_TRUE(
        capture.contains("counters: \\Memory\\Pages Output/secPDH_CSTATUS_NO_COUNTER; \\TCPv4\\Segments "
                         "Received/secPDH_CSTATUS_NO_COUNTER; "
                         "\\TCPv4\\Segments Sent/secPDH_CSTATUS_NO_COUNTER; \\TCPv4\\Segments "
                         "Retransmitted/secPDH_CSTATUS_NO_COUNTER; "
                         "\\TCPv4\\Connection FailuresPDH_CSTATUS_NO_COUNTER; \n"));

    m->update();
    // Drops the construction message, so that the check below sees only what the getter logs.
    capture.clear();
    int64_t in, out;
    EXPECT_FALSE(m->getSwapCount(in, out));  // one sample: no message
    EXPECT_EQ(capture.lines().size(), 0u);

    sample(*m, second);
    EXPECT_FALSE(m->getSwapCount(in, out));
    EXPECT_EQ(in, 3);
    EXPECT_EQ(out, -1);
    EXPECT_EQ(capture.count("PdhGetFormattedCounterValue failed with: [-1073738820] "), 1u);
    // Zeros, so that the -1 values below prove that the getter wrote all four.
    int64_t a = 0, b = 0, c = 0, d = 0;
    EXPECT_FALSE(m->getTcpCount(a, b, c, d));
    EXPECT_EQ(std::vector<int64_t>({a, b, c, d}), std::vector<int64_t>({-1, -1, -1, -1}));
    // One message from the swap getter and one from this one: four Tcp counters are missing, but
    // only the first is reported.
    EXPECT_EQ(capture.count("PdhGetFormattedCounterValue failed with: "), 2u);
    EXPECT_EQ(
        m->toString(),
        "[cpu: 30%] [disk, read: 10% write: 5%] [swap, in: 3, out: -1] [udp, in: 100, out: 50, noport: 2, "
        "error: 7] [tcp, in: -1, out: -1, rexmit: -1, connect fail: -1] ");
}

TEST_F(QBSystemMonitorTest, FailedReadsAfterTwoSamples) {
    write(kFirst);
    auto m = monitor();
    m->update();
    ProcTexts second = kSecondSample;
    // Equal tick totals leave a difference of 0 to divide by, which has to come out as -1.
    second.stat = kFirst.stat;                                 // no processor time passed
    // Received segments fall from 4000 to 10. Sent segments still grow from 3000 to 3300, which
    // alone would give 30 a second.
    second.snmp = snmp("2000 40 7 1000", "9 0 2 10 3300 20");  // segment counter went back
    sample(*m, second);
    // Made after both samples, so it holds only messages from the getters and from the third
    // update.
    QBLogCapture capture;
    EXPECT_EQ(m->getCpuUtil(), -1);
    EXPECT_EQ(capture.lines().size(), 0u);  // a zero interval is not worth a message
    int64_t a, b, c, d;
    EXPECT_FALSE(m->getTcpCount(a, b, c, d));
    EXPECT_EQ(a, -1);
    EXPECT_EQ(b, -1);  // the getter stops at the first failure
    EXPECT_TRUE(capture.contains("PdhGetFormattedCounterValue failed with: [-2147481640] "));

    // The file was there at construction, so the counter is known and it is the third sample that
    // fails; the log shows another status than for a counter that was never found.
    m_proc.remove("diskstats");
    m_clock.advanceUsec(10000000);
    m->update();
    int read = 0, write = 0;
    EXPECT_FALSE(m->getDiskUtil(read, write));
    EXPECT_EQ(read, -1);
    EXPECT_EQ(write, -1);
    EXPECT_TRUE(capture.contains("PdhGetFormattedCounterValue failed with: [-1073738824] "));
}

}  // namespace
