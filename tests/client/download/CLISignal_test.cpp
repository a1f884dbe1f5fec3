/*
 * Exercises a signal that wakes a thread waiting on an event set by sending a datagram to a
 * loopback UDP port. checkPort opens the port and publishes its address in the shared global data,
 * updateEventSet then brings the event set in line with the port, and a second CLISignal sends to
 * the published address. The retry tests run on a test clock, so back-off periods of up to a
 * minute pass without real waiting. Captured log text proves the branches that leave no other
 * trace.
 */
#include <gtest/gtest.h>

#include <list>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "CLIGlobalData.h"
#include "CLISignal.h"
#include "QBJsonLockingData.h"
#include "QBLog.h"
#include "QBLogCapture.h"
#include "QBLogChannelConfig.h"
#include "QBNetEventSet.h"
#include "QBNetUdpPort.h"
#include "QBTimeTestClock.h"

namespace {

class CLISignalTest : public testing::Test {
protected:
    // The CLI_SIGNAL channel logs every severity, so that its messages below WARN can be captured
    // too; other channels log from WARN up.
    CLISignalTest() { QBLog::channelConfig().setFilterFromString("*,WARN+ ; CLI_SIGNAL,*"); }
    ~CLISignalTest() override {
        // Members are destroyed only after this body, so ports and entries must go here: a
        // CLISignal destroyed with an open port logs a failed condition, and the entries have to
        // leave the event set before it is closed.
        for (CLISignal* signal : {&m_owner, &m_sender}) {
            signal->closePort();
            signal->updateEventSet(m_eventSet);
        }
        QBNetEventSetClose(m_eventSet);
        QBLog::channelConfig().setFilterFromString("");
    }

    std::string published(const QBGlobalData::StringKey& key) { return m_global.getString(key); }

    QBJsonLockingData m_config;
    // Declaration order matters: m_global is built on m_config and both signals on m_global, so
    // they are constructed in this order and destroyed in reverse.
    CLIGlobalData m_global{m_config};
    CLISignal m_owner{m_global, CLIGlobalData::DOWNLOAD_MANAGER_SIGNAL_HOST};
    CLISignal m_sender{m_global, CLIGlobalData::LOCALHOST_MANAGER_SIGNAL_HOST};
    QBNetEventSet* m_eventSet = QBNetEventSetOpen();
};

// One datagram from another thread ends the owner's wait long before its time-out.
TEST_F(CLISignalTest, DatagramFromAnotherThreadEndsTheWait) {
    m_owner.checkPort(true);
    m_owner.updateEventSet(m_eventSet);
    const std::string host = published(CLIGlobalData::DOWNLOAD_MANAGER_SIGNAL_HOST);
    // rfind with position 0 can match only at the start, which makes this a prefix test.
    ASSERT_EQ(host.rfind("127.0.0.1:", 0), 0u) << host;
    ASSERT_NE(m_owner.getEventSetEntry(), nullptr);

    std::list<QBNetEvent> events;
    bool woke = false;
    // The time-out is in microseconds, so 60000000 is one minute; a lost datagram fails the test
    // instead of hanging it.
    std::thread waiter([&] { woke = QBNetEventSetWait(m_eventSet, 60000000, events); });
    std::thread poster([&] {
        // A datagram that arrives before the wait begins ends it as well.
        m_sender.checkPort(true);
        EXPECT_TRUE(m_sender.signal(host));
    });
    poster.join();
    waiter.join();
    // woke and events are written by the waiter thread, so they are read only after both joins.
    EXPECT_TRUE(woke);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events.front().entry, m_owner.getEventSetEntry());

    // Drained, the port is quiet again: a wait without time-out finds nothing.
    m_owner.drain();
    events.clear();
    EXPECT_FALSE(QBNetEventSetWait(m_eventSet, 0, events));
}

TEST_F(CLISignalTest, SignalRefusesOtherHostsAndNeedsItsOwnPort) {
    m_global.setString(CLIGlobalData::DOWNLOAD_MANAGER_SIGNAL_HOST, "127.0.0.1:9");
    QBLogCapture capture;
    // Without a port of its own the sender cannot send.
    EXPECT_FALSE(m_sender.signal("127.0.0.1:9"));
    EXPECT_TRUE(capture.contains("WARN no port for localhostManagerSignalHost"));

    m_sender.checkPort(true);
    for (const char* host : {"", "10.0.0.1:9", "localhost:9", "127.0.0.10:9", "127.0.0.1"}) {
        capture.clear();
        EXPECT_FALSE(m_sender.signal(host)) << host;
        EXPECT_TRUE(capture.contains(std::string("Invalid host to send signal to ") + host)) << host;
    }
    // No port of this fixture listens on 9, so true means that the datagram was sent, not that it
    // was received.
    EXPECT_TRUE(m_sender.signal("127.0.0.1:9"));
}

TEST_F(CLISignalTest, ConstructionErasesAnAddressLeftFromBefore) {
    // Set after the fixture built m_sender on the same key, so only the constructor of fresh can
    // remove it.
    m_global.setString(CLIGlobalData::LOCALHOST_MANAGER_SIGNAL_HOST, "127.0.0.1:1234");
    CLISignal fresh(m_global, CLIGlobalData::LOCALHOST_MANAGER_SIGNAL_HOST);
    EXPECT_FALSE(m_global.getData().contains(CLIGlobalData::LOCALHOST_MANAGER_SIGNAL_HOST));
}

// Failed opens are retried after 1, 2, 4 ... seconds, at most 60; the key stays empty meanwhile.
TEST_F(CLISignalTest, FailedOpensBackOffUpToAMinute) {
    QBTimeTestClock clock(1000000000000);
    int attempts = 0;
    m_owner.setPortOpener([&](const std::string& host) -> QBNetUdpPort* {
        // Port 0 lets the system pick a free port.
        EXPECT_EQ(host, "127.0.0.1:0");
        ++attempts;
        return nullptr;
    });
    QBLogCapture capture;
    m_owner.checkPort(true);
    EXPECT_EQ(attempts, 1);
    EXPECT_TRUE(capture.contains("Couldn't open signaling UDP port after. Will retry in 1s"));
    // The wait announced after each retry: it doubles up to 32, then 64 is capped to 60 and stays
    // there.
    const int64_t expected[] = {2, 4, 8, 16, 32, 60, 60};
    int64_t period = 1;
    for (int64_t next : expected) {
        // Not yet due: nothing happens.
        const int before = attempts;
        // A period must be exceeded, not just reached: in the first round 1000000 microseconds
        // trigger nothing and one more triggers the retry.
        clock.advanceUsec(period * 1000000);
        m_owner.checkPort(false);
        ASSERT_EQ(attempts, before);
        clock.advanceUsec(1);
        // The 60s message is expected twice in a row, so an old one must not satisfy the second
        // check.
        capture.clear();
        m_owner.checkPort(false);
        ASSERT_EQ(attempts, before + 1);
        EXPECT_TRUE(capture.contains("Will retry in " + std::to_string(next) + "s")) << next;
        EXPECT_EQ(m_owner.getRetryTimer().duration, next * 1000000);
        EXPECT_FALSE(m_global.getData().contains(CLIGlobalData::DOWNLOAD_MANAGER_SIGNAL_HOST));
        period = next;
    }

    // The next attempt succeeds and publishes the port; the timer's start is cleared.
    m_owner.setPortOpener([](const std::string& host) { return QBNetUdpPortOpen(host, false); });
    clock.advanceUsec(period * 1000000 + 1);
    m_owner.checkPort(false);
    ASSERT_NE(m_owner.getUdpPort(), nullptr);
    EXPECT_EQ(m_owner.getRetryTimer().start, 0);
    EXPECT_EQ(published(CLIGlobalData::DOWNLOAD_MANAGER_SIGNAL_HOST),
              QBNetUdpPortGetLocalHost(m_owner.getUdpPort()));
    EXPECT_TRUE(capture.contains("Created UDP port for signaling 127.0.0.1:"));
}

// A dead port is closed at once (its entry leaves the event set first, the key is erased)
// and a new one is published about a second later.
TEST_F(CLISignalTest, DeadPortIsReplacedAfterASecond) {
    QBTimeTestClock clock(1000000000000);
    m_owner.checkPort(true);
    m_owner.updateEventSet(m_eventSet);
    ASSERT_EQ(m_eventSet->entryList.size(), 1u);
    // Simulates the failure by flag; no real socket error is needed.
    m_owner.getUdpPort()->alive = false;

    QBLogCapture capture;
    m_owner.checkPort(false);
    EXPECT_TRUE(capture.contains("UDP signaling port died. Will reopen later."));
    EXPECT_EQ(m_owner.getUdpPort(), nullptr);
    EXPECT_EQ(m_owner.getEventSetEntry(), nullptr);
    EXPECT_TRUE(m_eventSet->entryList.empty());
    EXPECT_FALSE(m_global.getData().contains(CLIGlobalData::DOWNLOAD_MANAGER_SIGNAL_HOST));

    clock.advanceUsec(1000000);
    m_owner.checkPort(false);
    EXPECT_EQ(m_owner.getUdpPort(), nullptr);
    clock.advanceUsec(1);
    m_owner.checkPort(false);
    ASSERT_NE(m_owner.getUdpPort(), nullptr);
    EXPECT_FALSE(published(CLIGlobalData::DOWNLOAD_MANAGER_SIGNAL_HOST).empty());
    // checkPort only reopens the port; its entry joins the event set with this call.
    m_owner.updateEventSet(m_eventSet);
    EXPECT_EQ(m_eventSet->entryList.size(), 1u);
}

TEST_F(CLISignalTest, EventSetFollowsThePort) {
    QBLogCapture capture;
    m_owner.updateEventSet(nullptr);
    EXPECT_TRUE(capture.contains("NULL event set"));
    m_owner.updateEventSet(m_eventSet);  // no port: nothing
    EXPECT_TRUE(m_eventSet->entryList.empty());

    m_owner.checkPort(true);
    m_owner.updateEventSet(m_eventSet);
    m_owner.updateEventSet(m_eventSet);  // already there: nothing more
    EXPECT_EQ(m_eventSet->entryList.size(), 1u);

    m_owner.closePort();
    m_owner.updateEventSet(m_eventSet);
    EXPECT_TRUE(m_eventSet->entryList.empty());
    EXPECT_EQ(m_owner.getEventSetEntry(), nullptr);
    m_owner.updateEventSet(m_eventSet);
    EXPECT_TRUE(m_eventSet->entryList.empty());
    EXPECT_FALSE(m_global.getData().contains(CLIGlobalData::DOWNLOAD_MANAGER_SIGNAL_HOST));
}

TEST_F(CLISignalTest, DestroyingAnOpenSignalIsWarnedAbout) {
    QBLogCapture capture;
    {
        auto signal = std::make_unique<CLISignal>(m_global, CLIGlobalData::DOWNLOAD_MANAGER_SIGNAL_HOST);
        signal->checkPort(true);
        // Destroying the signal leaves the port open, so the pointer is saved first for the test
        // to close it.
        QBNetUdpPort* port = signal->getUdpPort();
        signal.reset();
        QBNetUdpPortClose(port);
    }
    EXPECT_TRUE(capture.contains("Expected condition false. (!m_udpPort)"));
}

}  // namespace
