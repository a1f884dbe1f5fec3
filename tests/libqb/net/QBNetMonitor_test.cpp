#include "QBNetMonitor.h"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>
#include <vector>

#include "QBLogCapture.h"
#include "QBNetTestPeers.h"
#include "QBTimeTestClock.h"

namespace {

// A monitor on interface counters and a service clock that the test moves by hand.
struct Fixture {
    QBTimeTestClock clock{1000000000};
    int64_t deviceOut = 0;
    int64_t deviceIn = 0;
    bool deviceReadable = true;
    QBNetMonitor monitor{[this](int64_t* out, int64_t* in) {
        *out = deviceReadable ? deviceOut : 0;
        *in = deviceReadable ? deviceIn : 0;
        return deviceReadable;
    }};

    void advance(int64_t usec) { clock.advanceUsec(usec); }

    struct Rates {
        int64_t receive = -1;
        int64_t send = -1;
    };
    Rates rates() {
        Rates r;
        monitor.getRates(&r.receive, &r.send);
        return r;
    }
    struct Budgets {
        int64_t send = -1;
        int64_t receive = -1;
    };
    Budgets budgets() {
        Budgets b;
        monitor.getBudgets(&b.send, &b.receive);
        return b;
    }
};

TEST(QBNetMonitorTest, BudgetsHaveAFloorWithoutTraffic) {
    Fixture f;
    Fixture::Budgets b = f.budgets();
    EXPECT_EQ(b.receive, 32768);  // 131072 / 4
    EXPECT_EQ(b.send, 8192);      // 131072 / 4 / 4
}

TEST(QBNetMonitorTest, RatesAreSmoothedOverUpdates) {
    Fixture f;
    f.deviceOut = 5000000000;  // past 32 bits
    f.deviceIn = 9000000000;
    f.monitor.update();  // the first run records the time only
    EXPECT_EQ(f.rates().send, 0);
    EXPECT_EQ(f.rates().receive, 0);

    f.monitor.addBytesSent(1000000);
    f.monitor.addBytesReceived(3000000);
    f.deviceOut += 2000000;
    f.deviceIn += 5000000;
    f.advance(1000000);
    f.monitor.update();  // the update timer (2 s) has not fired: nothing changes
    EXPECT_EQ(f.rates().send, 0);

    f.advance(1500000);  // 2.5 s after the first run
    f.monitor.update();
    EXPECT_EQ(f.rates().send, 200000);     // (1000000 / 2.5 + 0) / 2
    EXPECT_EQ(f.rates().receive, 600000);  // (3000000 / 2.5 + 0) / 2
    EXPECT_EQ(
        f.monitor.toString(),
        "[max, send: 390.62KBps, recv: 976.56KBps] [current process, send: 195.31KBps, recv: 585.94KBps]");

    f.advance(2500000);  // no traffic: the rates halve, the maxima stay
    f.monitor.update();
    EXPECT_EQ(f.rates().send, 100000);
    EXPECT_EQ(f.rates().receive, 300000);
    EXPECT_EQ(
        f.monitor.toString(),
        "[max, send: 390.62KBps, recv: 976.56KBps] [current process, send: 97.66KBps, recv: 292.97KBps]");
}

TEST(QBNetMonitorTest, OtherProgramsTrafficShrinksTheBudgets) {
    Fixture f;
    f.monitor.update();
    // 2 s later: the interfaces moved 4000000 out and 8000000 in; the process only a quarter.
    f.advance(2000001);
    f.deviceOut = 4000000;
    f.deviceIn = 8000000;
    f.monitor.addBytesSent(1000000);
    f.monitor.addBytesReceived(2000000);
    f.monitor.update();
    // Smoothed rates: interfaces 999999 out and 1999999 in per second, the process 249999 and
    // 499999; the rest (750000 and 1500000) belongs to other programs.
    EXPECT_EQ(f.rates().send, 249999);
    EXPECT_EQ(f.rates().receive, 499999);
    Fixture::Budgets b = f.budgets();
    EXPECT_EQ(b.send, (999999 - 750000) / 4);
    EXPECT_EQ(b.receive, (1999999 - 1500000) / 4);
}

TEST(QBNetMonitorTest, CountersThatGoBackCountAsNoTraffic) {
    Fixture f;
    f.deviceOut = 8000000;
    f.deviceIn = 8000000;
    f.monitor.update();
    f.advance(2500000);
    f.deviceOut = 1000;  // an interface went away or was reset
    f.deviceIn = 1000;
    f.monitor.update();
    EXPECT_EQ(f.budgets().send, 8192);
    EXPECT_EQ(f.budgets().receive, 32768);

    // An unreadable table keeps the last totals, so the next good reading is a normal delta.
    f.advance(2500000);
    f.deviceReadable = false;
    f.monitor.update();
    f.advance(2500000);
    f.deviceReadable = true;
    f.deviceOut = 1000 + 2500000;
    f.monitor.update();
    // (2500000 bytes over 2.5 s + 0) / 2 = 500000, not the whole counter at once.
    EXPECT_EQ(f.monitor.toString().rfind("[max, send: 488.28KBps", 0), 0u) << f.monitor.toString();
}

TEST(QBNetMonitorTest, ResetStartsOver) {
    Fixture f;
    f.monitor.update();
    f.monitor.addBytesSent(5000000);
    f.advance(2500000);
    f.monitor.update();
    ASSERT_GT(f.rates().send, 0);

    f.monitor.reset();
    int64_t sent = -1, received = -1;
    f.monitor.getProcessTotals(&sent, &received);
    EXPECT_EQ(sent, 0);
    EXPECT_EQ(f.rates().send, 0);
    f.monitor.addBytesSent(5000000);
    f.advance(2500000);
    f.monitor.update();  // the first run after a reset records the time only
    EXPECT_EQ(f.rates().send, 0);
    f.advance(2500000);
    f.monitor.update();
    EXPECT_EQ(f.rates().send, 1000000);  // 5000000 over the last 2.5 s, halved
}

TEST(QBNetMonitorTest, CountingFromManyThreadsLosesNothing) {
    Fixture f;
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&f] {
            for (int i = 0; i < 20000; ++i) {
                f.monitor.addBytesSent(3);
                f.monitor.addBytesReceived(5);
            }
        });
    }
    threads.emplace_back([&f] {
        for (int i = 0; i < 2000; ++i) {
            f.monitor.update();
            int64_t a, b;
            f.monitor.getRates(&a, &b);
        }
    });
    for (std::thread& thread : threads) {
        thread.join();
    }
    int64_t sent = 0, received = 0;
    f.monitor.getProcessTotals(&sent, &received);
    EXPECT_EQ(sent, 8 * 20000 * 3);
    EXPECT_EQ(received, 8 * 20000 * 5);
}

TEST(QBNetMonitorTest, InstanceIsOneForAllThreads) {
    QBNetMonitor* seen[4] = {};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&seen, t] { seen[t] = &QBNetMonitor::getInstance(); });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    for (QBNetMonitor* monitor : seen) {
        EXPECT_EQ(monitor, &QBNetMonitor::getInstance());
    }
}

TEST(QBNetMonitorTest, InterfaceTableIsSummedWithoutLoopback) {
    qbtest::TempDir dir;
    std::string path = dir.file("dev");
    std::ofstream(path)
        << "Inter-|   Receive                                                |  Transmit\n"
           " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs drop "
           "fifo "
           "colls carrier compressed\n"
           "    lo: 7777777777  10    0    0    0     0          0         0 7777777777 10 0 0 0 0 0 0\n"
           "  eth0: 6000000000  50    0    0    0     0          0         0 5000000000 40 0 0 0 0 0 0\n"
           " wlan0:     1000    2    0    0    0     0          0         0      300    1    0    0    0     "
           "0"
           "       0          0\n"
           " broken: 12 13\n";
    QBNetMonitor::DeviceReader reader = QBNetMonitor::deviceReaderForFile(path);
    int64_t out = 0, in = 0;
    EXPECT_TRUE(reader(&out, &in));
    EXPECT_EQ(out, 5000000300);
    EXPECT_EQ(in, 6000001000);

    QBLogCapture capture;
    EXPECT_FALSE(QBNetMonitor::deviceReaderForFile(dir.file("none"))(&out, &in));
    EXPECT_EQ(out + in, 0);
    EXPECT_TRUE(capture.contains("Cannot read the interface table"));
}

}  // namespace
