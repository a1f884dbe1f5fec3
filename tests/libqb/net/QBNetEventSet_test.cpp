/*
 * Runs event sets against real loopback sockets and ports and checks which entries a wait reports,
 * with which flags, and how it changes socket state. A handle is opened, added as an entry, waited
 * on, and its entry is removed before the handle is closed. The wait also drives the socket state:
 * it completes a pending connect and marks failed sockets dead, reporting those with flags 0.
 * Further tests cover sets with nothing to watch, the limit on descriptors per set, a wait that
 * fails as a whole, and misuse that warns or ends the process.
 */
#include "QBNetEventSet.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <string>
#include <vector>

#include "QBLogCapture.h"
#include "QBNetTcpSocket.h"
#include "QBNetWaitSets.h"
#include "QBNetWaitTestPeers.h"
#include "QBTestUnits.h"

namespace {

using qbtest::ConnectedPair;
using qbtest::elapsedOf;

using qbtest::SECOND;

// An event set that removes its entries and closes itself at the end.
struct EventSet {
    // Owned by this struct. The sockets and ports behind the entries are not, so each test closes
    // them itself.
    QBNetEventSet* es = QBNetEventSetOpen();
    // The entries go first, since closing a set that still holds some logs a warning and does not
    // free them.
    ~EventSet() {
        while (!es->entryList.empty()) {
            QBNetEventSetRemoveEntry(es->entryList.front(), es);
        }
        QBNetEventSetClose(es);
    }
    // Waits (a bounded number of passes) until some event comes; the events of that pass.
    std::list<QBNetEvent> next() {
        std::list<QBNetEvent> events;
        // Five passes bound the time a broken test can hang. If nothing comes, the empty list is
        // returned and the caller's size check fails.
        for (int i = 0; i < 5 && events.empty(); ++i) {
            QBNetEventSetWait(es, SECOND, events);
        }
        return events;
    }
};

TEST(QBNetEventSetTest, ConnectingSocketIsReportedWritableOnceConnected) {
    qbtest::Listener listener;
    QBNetTcpSocket* ns = QBNetTcpSocketOpen(nullptr, listener.endpoint());
    ASSERT_NE(ns, nullptr);
    // Opening only starts the connect. The state stays CONNECTING until a wait has looked at the
    // socket, even if the loopback connection is already made.
    ASSERT_EQ(ns->state, QBNetTcpSocket::CONNECTING);
    EventSet set;
    QBNetEventSetEntry* entry = QBNetEventSetAddTCPSocketEntry(set.es, ns);
    EXPECT_EQ(QBNetEventSetGetFlags(entry), 0);  // a connecting socket is watched whatever it wants

    std::list<QBNetEvent> events = set.next();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events.front().entry, entry);
    EXPECT_EQ(events.front().type, QBNetEventSetEntry::TCP_SOCKET);
    EXPECT_EQ(events.front().flags, QBNetEventWritable);
    EXPECT_EQ(events.front().handle, ns);
    // The change to CONNECTED was made inside the wait; nothing else touched the socket since it
    // was opened.
    EXPECT_EQ(ns->state, QBNetTcpSocket::CONNECTED);
    EXPECT_EQ(QBNetTcpSocketGetStatus(ns), "Connected to '" + listener.endpoint() + "'");

    // Removed by hand because the socket is closed before the set's destructor runs, and an entry
    // left until then would refer to a closed socket.
    QBNetEventSetRemoveEntry(entry, set.es);
    QBNetTcpSocketClose(ns);
}

TEST(QBNetEventSetTest, RefusedConnectIsReportedDeadAndThenNoLongerWatched) {
    const std::string endpoint = qbtest::loopbackEndpoint(qbtest::closedLoopbackPort());
    QBNetTcpSocket* ns = QBNetTcpSocketOpen(nullptr, endpoint);
    ASSERT_NE(ns, nullptr);
    EventSet set;
    QBNetEventSetEntry* entry = QBNetEventSetAddTCPSocketEntry(set.es, ns);

    std::list<QBNetEvent> events = set.next();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events.front().entry, entry);
    // Flags 0 on an event stand for failure, so an owner must handle an event that is neither
    // readable nor writable.
    EXPECT_EQ(events.front().flags, 0);
    EXPECT_FALSE(QBNetTcpSocketIsAlive(ns));
    EXPECT_EQ(QBNetTcpSocketGetStatus(ns), "Error or failed to connect to '" + endpoint + "'");

    // The list has to be emptied first: the wait returns true for events that are already in it,
    // which would hide that the dead socket is skipped.
    events.clear();
    EXPECT_FALSE(QBNetEventSetWait(set.es, 1000, events));
    EXPECT_TRUE(events.empty());
    QBNetEventSetRemoveEntry(entry, set.es);
    QBNetTcpSocketClose(ns);
}

// A connected socket fires for what its owner wants; a failure is reported whatever it wants.
TEST(QBNetEventSetTest, ConnectedSocketFiresForWhatItWantsAndAlwaysForItsFailure) {
    ConnectedPair pair;
    ASSERT_TRUE(pair.ready());
    // With one unread byte and free room to send, the socket is both readable and writable, so
    // only the wanted flags decide what each row reports. The byte is never read and serves all
    // rows.
    ASSERT_EQ(::send(pair.peer, "x", 1, 0), 1);
    // Without this the byte might still be on its way when the row that wants to read starts.
    ASSERT_TRUE(qbtest::waitFor(pair.ns->sock, POLLIN));
    EventSet set;
    QBNetEventSetEntry* entry = QBNetEventSetAddTCPSocketEntry(set.es, pair.ns);
    struct Case {
        int32_t wanted;
        int32_t fired;  // -1: no event
    };
    const Case cases[] = {
        {0, -1},
        {QBNetWantRead, QBNetEventReadable},
        {QBNetWantWrite, QBNetEventWritable},
        {QBNetWantRead | QBNetWantWrite, QBNetEventReadable | QBNetEventWritable},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.wanted);
        QBNetEventSetUpdateEntry(entry, c.wanted);
        EXPECT_EQ(QBNetEventSetGetFlags(entry), c.wanted);
        std::list<QBNetEvent> events;
        // Rows that expect an event may take up to a second, but the row that expects none has to
        // sit out its whole timeout, so that one is kept short.
        EXPECT_EQ(QBNetEventSetWait(set.es, c.fired < 0 ? 50000 : SECOND, events), c.fired >= 0);
        if (c.fired >= 0) {
            ASSERT_EQ(events.size(), 1u);
            EXPECT_EQ(events.front().flags, c.fired);
        }
        EXPECT_EQ(pair.ns->state, QBNetTcpSocket::CONNECTED);
    }

    // Wanting nothing gave no event in the first row of the table. The same setting must now
    // report the reset, with flags 0 and the socket dead.
    QBNetEventSetUpdateEntry(entry, 0);
    pair.resetPeer();
    std::list<QBNetEvent> events = set.next();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events.front().flags, 0);
    EXPECT_EQ(pair.ns->state, QBNetTcpSocket::DEAD);
    EXPECT_EQ(QBNetTcpSocketGetStatus(pair.ns),
              "Error or failed to connect to '" + pair.listener.endpoint() + "'");
}

// A peer that closes its end makes a half-closed socket readable: the owner reads what is left
// and then learns of the close (nothing is lost to the wait).
TEST(QBNetEventSetTest, ShuttingDownSocketReadsToTheEnd) {
    ConnectedPair pair;
    ASSERT_TRUE(pair.ready());
    // Only this side stops sending. The peer can still send its ten bytes, and they must arrive
    // although it closes straight afterwards.
    QBNetTcpSocketShutdown(pair.ns);
    ASSERT_EQ(::send(pair.peer, "last words", 10, 0), 10);
    pair.closePeer();
    EventSet set;
    QBNetEventSetAddTCPSocketEntry(set.es, pair.ns);
    std::list<QBNetEvent> events = set.next();
    ASSERT_EQ(events.size(), 1u);
    // Masked because the event may carry other bits as well; only readability matters here.
    EXPECT_EQ(events.front().flags & QBNetEventReadable, QBNetEventReadable);
    char buffer[32];
    EXPECT_EQ(QBNetTcpSocketRecv(pair.ns, buffer, sizeof buffer), 10);
    EXPECT_EQ(std::string(buffer, 10), "last words");
    // A result of 0 after the data marks the end of the stream, and with this side already shut
    // down the socket is then no longer alive.
    EXPECT_EQ(QBNetTcpSocketRecv(pair.ns, buffer, sizeof buffer), 0);
    EXPECT_FALSE(QBNetTcpSocketIsAlive(pair.ns));
}

TEST(QBNetEventSetTest, PortsFireWhenSomethingWaitsOnThem) {
    // Port 0 lets the system choose a free port; localHost then holds the real endpoint, which the
    // test uses as the target.
    QBNetUdpPort* udp = QBNetUdpPortOpen("127.0.0.1:0", false);
    QBNetTcpPort* tcp = QBNetTcpPortOpen("127.0.0.1:0");
    ASSERT_NE(udp, nullptr);
    ASSERT_NE(tcp, nullptr);
    EventSet set;
    QBNetEventSetEntry* udpEntry = QBNetEventSetAddUDPPortEntry(set.es, udp);
    QBNetEventSetEntry* tcpEntry = QBNetEventSetAddTCPPortEntry(set.es, tcp);
    std::list<QBNetEvent> events;
    // Both ports are open but nothing has arrived, so an entry alone must not fire.
    EXPECT_FALSE(QBNetEventSetWait(set.es, 20000, events));

    // The port sends to itself, which saves a second one.
    QBNetUdpPortSend(udp->localHost, udp, "wake", 4);
    events = set.next();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events.front().entry, udpEntry);
    EXPECT_EQ(events.front().type, QBNetEventSetEntry::UDP_PORT);
    EXPECT_EQ(events.front().handle, udp);
    EXPECT_EQ(events.front().flags, QBNetEventReadable);

    QBNetTcpSocket* client = QBNetTcpSocketOpen(nullptr, tcp->localHost);
    ASSERT_NE(client, nullptr);
    std::string datagram, sender;
    // The datagram is read before the next wait. Left in place it would keep the UDP port readable
    // and add a second event beside the one for the TCP port.
    ASSERT_TRUE(QBNetUdpPortRecv(datagram, udp, sender));
    events = set.next();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events.front().entry, tcpEntry);
    EXPECT_EQ(events.front().type, QBNetEventSetEntry::TCP_PORT);
    QBNetTcpSocket* accepted = QBNetTcpPortAccept(tcp);
    EXPECT_NE(accepted, nullptr);

    // Events already in the caller's list count, though nothing fired in this wait.
    events.assign(1, QBNetEvent{});
    EXPECT_TRUE(QBNetEventSetWait(set.es, 1000, events));
    EXPECT_EQ(events.size(), 1u);

    // The check above does not stop the test on null, so that the remaining handles are still
    // closed.
    if (accepted != nullptr) {
        QBNetTcpSocketClose(accepted);
    }
    QBNetTcpSocketClose(client);
    QBNetEventSetRemoveEntry(udpEntry, set.es);
    QBNetEventSetRemoveEntry(tcpEntry, set.es);
    QBNetUdpPortClose(udp);
    QBNetTcpPortClose(tcp);
}

// Nothing to wait on: the wait sleeps its whole timeout (bounds are loose: this is about
// sleeping rather than returning at once, not about precision).
TEST(QBNetEventSetTest, SetWithNothingToWatchSleepsForTheTimeout) {
    const std::string endpoint = qbtest::loopbackEndpoint(qbtest::closedLoopbackPort());
    QBNetTcpSocket* dead = QBNetTcpSocketOpen(nullptr, endpoint);
    ASSERT_NE(dead, nullptr);
    // Set by hand so that the test need not wait for the refusal. The set then has an entry but
    // nothing it would watch.
    dead->state = QBNetTcpSocket::DEAD;
    EventSet empty;
    EventSet onlyDead;
    QBNetEventSetAddTCPSocketEntry(onlyDead.es, dead);
    for (QBNetEventSet* es : {empty.es, onlyDead.es}) {
        std::list<QBNetEvent> events;
        bool fired = true;
        auto took = elapsedOf([&] { fired = QBNetEventSetWait(es, 200000, events); });
        EXPECT_FALSE(fired);
        EXPECT_TRUE(events.empty());
        // A wait that returned at once would stay far below 150. The upper bound is wide so that a
        // busy machine does not fail the test.
        EXPECT_GE(took.count(), 150);
        EXPECT_LT(took.count(), 5000);
    }
    // The dead socket is closed on the next line, while the set is only cleaned up at the end of
    // the scope, so its entry has to go now.
    QBNetEventSetRemoveEntry(onlyDead.es->entryList.front(), onlyDead.es);
    QBNetTcpSocketClose(dead);
}

// Hundreds of ports on descriptors above 1023; each set watches its first 300 descriptors only.
TEST(QBNetEventSetTest, WatchesHundredsOfDescriptorsAbove1023UpToThePerSetLimit) {
    const int count = QBNetWaitSetCapacity + 1;
    // New descriptors take the lowest free number, so the low ones must be occupied while the
    // ports are opened for the ports to end up above 1100.
    qbtest::LowDescriptorFiller filler(1100, count + 100);
    if (!filler.ok()) {
        GTEST_SKIP() << "cannot open descriptors above 1100";
    }
    std::vector<QBNetUdpPort*> ports;
    qbtest::openUdpPortsAbove(ports, count, 1100);
    ASSERT_EQ(ports.size(), static_cast<size_t>(count));
    // The ports keep their high numbers once open, so the fillers are no longer needed.
    filler.release();
    EventSet set;
    std::vector<QBNetEventSetEntry*> entries;
    for (QBNetUdpPort* p : ports) {
        entries.push_back(QBNetEventSetAddUDPPortEntry(set.es, p));
    }

    QBNetUdpPort* sender = ports.front();
    // Index 150 lies in the middle and count - 2 is 299, the last of the 300 watched entries. One
    // more would be the port that is never watched.
    for (int index : {150, count - 2}) {
        QBNetUdpPortSend(ports[static_cast<size_t>(index)]->localHost, sender, "x", 1);
    }
    // Waits for the datagram sent last, so that a single pass can find both events.
    ASSERT_TRUE(qbtest::waitFor(ports[static_cast<size_t>(count - 2)]->sock, POLLIN));
    std::list<QBNetEvent> events = set.next();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events.front().entry, entries[150]);
    EXPECT_EQ(events.back().entry, entries[static_cast<size_t>(count - 2)]);
    std::string datagram, from;
    // Both ports are drained; otherwise they would fire again in the wait below, which expects no
    // event.
    EXPECT_TRUE(QBNetUdpPortRecv(datagram, ports[150], from));
    EXPECT_TRUE(QBNetUdpPortRecv(datagram, ports[static_cast<size_t>(count - 2)], from));

    // The 301st descriptor is past the limit of the read set: it never fires.
    QBNetUdpPortSend(ports.back()->localHost, sender, "y", 1);
    // Shows that the datagram has really arrived, so the missing event below comes from the limit
    // and not from slow delivery.
    ASSERT_TRUE(qbtest::waitFor(ports.back()->sock, POLLIN));
    events.clear();
    EXPECT_FALSE(QBNetEventSetWait(set.es, 50000, events));
    EXPECT_TRUE(events.empty());

    for (QBNetEventSetEntry* entry : entries) {
        QBNetEventSetRemoveEntry(entry, set.es);
    }
    for (QBNetUdpPort* p : ports) {
        QBNetUdpPortClose(p);
    }
}

// The wait itself failing (here: more descriptors than the process may have open) resets
// every socket entry, reported with flags 0; ports are left as they are.
TEST(QBNetEventSetTest, FailedWaitResetsEverySocket) {
    // Everything above descriptor 100, so that the lower ones stay free for whatever needs one
    // while the limit is low.
    qbtest::LowDescriptorFiller filler(100, 100);
    ASSERT_TRUE(filler.ok());
    ConnectedPair pair;
    ASSERT_TRUE(pair.ready());
    std::vector<QBNetUdpPort*> ports;
    // Forty ports and one socket make 41 descriptors to watch, more than the limit of 30 set
    // below, which makes poll refuse the call.
    for (int i = 0; i < 40; ++i) {
        ports.push_back(QBNetUdpPortOpen("127.0.0.1:0", false));
        ASSERT_NE(ports.back(), nullptr);
    }
    EventSet set;
    QBNetEventSetEntry* socketEntry = QBNetEventSetAddTCPSocketEntry(set.es, pair.ns);
    for (QBNetUdpPort* p : ports) {
        QBNetEventSetAddUDPPortEntry(set.es, p);
    }
    std::list<QBNetEvent> events;
    // The fillers were there to push the ports and the socket up. They are released before the
    // limit drops so that low numbers are free again.
    filler.release();
    QBLogCapture capture;
    {
        // Lives only for this block, so that the checks and the cleanup run under the normal
        // limit.
        qbtest::DescriptorLimit limit(30);
        ASSERT_TRUE(limit.ok());
        // A failed wait still returns true, because the reset socket is reported as an event that
        // its owner has to handle.
        EXPECT_TRUE(QBNetEventSetWait(set.es, SECOND, events));
    }
    EXPECT_TRUE(capture.contains("WARNING Error while polling, resetting everything . ["));
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events.front().entry, socketEntry);
    EXPECT_EQ(events.front().flags, 0);
    EXPECT_EQ(pair.ns->state, QBNetTcpSocket::DEAD);
    EXPECT_EQ(QBNetTcpSocketGetStatus(pair.ns),
              "Closed by general select error (" + pair.listener.endpoint() + ")");
    EXPECT_TRUE(ports.front()->alive);

    // Entries are removed before their ports are closed. The set's destructor then finds an empty
    // list and only closes the set.
    while (!set.es->entryList.empty()) {
        QBNetEventSetRemoveEntry(set.es->entryList.front(), set.es);
    }
    for (QBNetUdpPort* p : ports) {
        QBNetUdpPortClose(p);
    }
}

TEST(QBNetEventSetTest, EntriesLeftBehindOrNotInTheSetAreWarnedAbout) {
    QBNetUdpPort* p = QBNetUdpPortOpen("127.0.0.1:0", false);
    ASSERT_NE(p, nullptr);
    QBNetEventSet* es = QBNetEventSetOpen();
    QBNetEventSetEntry* first = QBNetEventSetAddUDPPortEntry(es, p);
    QBNetEventSetEntry* second = QBNetEventSetAddUDPPortEntry(es, p);  // the same handle twice
    // Adding a handle twice is allowed and makes two independent entries, each of which must be
    // removed separately.
    EXPECT_NE(first, second);
    EXPECT_EQ(es->entryList, (std::list<QBNetEventSetEntry*>{first, second}));

    QBLogCapture capture;
    // Removal takes ownership of whatever entry it is given, so the new entry is not leaked and
    // must not be used afterwards.
    QBNetEventSetRemoveEntry(new QBNetEventSetEntry, es);  // not in the set: warned about and freed
    EXPECT_TRUE(capture.contains("Expected condition false. (QBSequenceContains(es->entryList, entry))"));
    QBNetEventSetRemoveEntry(first, es);
    EXPECT_EQ(es->entryList, std::list<QBNetEventSetEntry*>{second});

    capture.clear();
    QBNetEventSetClose(es);  // still holds the second entry
    EXPECT_TRUE(capture.contains("Expected condition false. (es->entryList.empty())"));
    // Closing the set did not free the entry it still held, so the test deletes it. Removing it
    // through the set is no longer possible.
    delete second;
    QBNetUdpPortClose(p);
}

TEST(QBNetEventSetDeathTest, BrokenCallsAndRecordsEndTheProcess) {
    std::list<QBNetEvent> events;
    // Each block runs in a child process that is expected to exit with code 255, so what it opens
    // is never released. Here a negative timeout is the broken argument.
    EXPECT_EXIT(
        {
            QBNetEventSet* es = QBNetEventSetOpen();
            QBNetEventSetWait(es, -1, events);
        },
        testing::ExitedWithCode(255), "");
    // The entry is altered after it was added, so it is the wait that meets the unknown type 7 and
    // ends the process.
    EXPECT_EXIT(
        {
            QBNetEventSet* es = QBNetEventSetOpen();
            QBNetEventSetEntry* entry = QBNetEventSetAddTCPSocketEntry(es, new QBNetTcpSocket);
            entry->type = 7;
            QBNetEventSetWait(es, 0, events);
        },
        testing::ExitedWithCode(255), "");
    // Here the entry is well formed but the socket carries state 9, which the tests use for no
    // real state. The wait has to stop instead of treating it as connected or dead.
    EXPECT_EXIT(
        {
            QBNetEventSet* es = QBNetEventSetOpen();
            QBNetTcpSocket* ns = new QBNetTcpSocket;
            ns->state = 9;
            QBNetEventSetAddTCPSocketEntry(es, ns);
            QBNetEventSetWait(es, 0, events);
        },
        testing::ExitedWithCode(255), "");
}

}  // namespace
