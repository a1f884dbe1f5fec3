#include "QBNetWait.h"

#include <gtest/gtest.h>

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
const std::list<QBNetUdpPort*> NO_UDP;
const std::list<QBNetTcpPort*> NO_TCP;
const std::list<QBNetTcpSocket*> NO_SOCKETS;

// Waits (a bounded number of passes) on read sockets until the socket has left CONNECTING.
void waitOutConnect(QBNetTcpSocket* ns) {
    for (int i = 0; i < 5 && ns->state == QBNetTcpSocket::CONNECTING; ++i) {
        QBNetWait(NO_UDP, NO_TCP, {ns}, NO_SOCKETS, SECOND);
    }
}

TEST(QBNetWaitTest, CarriesConnectsOnAsConnectedOrFailed) {
    qbtest::Listener listener;
    const std::string closed = qbtest::loopbackEndpoint(qbtest::closedLoopbackPort());
    struct Case {
        std::string endpoint;
        int32_t state;
        std::string status;
    };
    const Case cases[] = {
        {listener.endpoint(), QBNetTcpSocket::CONNECTED, "Connected to '" + listener.endpoint() + "'"},
        {closed, QBNetTcpSocket::DEAD, "Error or failed to connect to '" + closed + "'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.endpoint);
        QBNetTcpSocket* ns = QBNetTcpSocketOpen(nullptr, c.endpoint);
        ASSERT_NE(ns, nullptr);
        ASSERT_EQ(ns->state, QBNetTcpSocket::CONNECTING);
        waitOutConnect(ns);
        EXPECT_EQ(ns->state, c.state);
        EXPECT_EQ(QBNetTcpSocketGetStatus(ns), c.status);
        QBNetTcpSocketClose(ns);
    }
}

// Nothing to wait on: no handles, or only dead ones, or only null pointers (warned about).
TEST(QBNetWaitTest, NothingToWaitOnSleepsForTheTimeout) {
    QBNetUdpPort* deadUdp = QBNetUdpPortOpen("127.0.0.1:0", false);
    QBNetTcpPort* deadTcp = QBNetTcpPortOpen("127.0.0.1:0");
    ConnectedPair pair;
    ASSERT_NE(deadUdp, nullptr);
    ASSERT_NE(deadTcp, nullptr);
    ASSERT_TRUE(pair.ready());
    deadUdp->alive = false;
    deadTcp->alive = false;
    pair.ns->state = QBNetTcpSocket::DEAD;
    QBNetUdpPortSend(deadUdp->localHost, deadUdp, "ignored", 7);  // a dead port is not watched

    struct Case {
        const char* name;
        std::list<QBNetUdpPort*> udp;
        std::list<QBNetTcpPort*> tcp;
        std::list<QBNetTcpSocket*> read;
        std::list<QBNetTcpSocket*> write;
        std::vector<std::string> warnings;
    };
    const Case cases[] = {
        {"empty", {}, {}, {}, {}, {}},
        {"dead", {deadUdp}, {deadTcp}, {pair.ns}, {pair.ns}, {}},
        {"null",
         {nullptr},
         {nullptr},
         {nullptr},
         {nullptr},
         {"UdpPort NULL!", "TcpPort NULL!", "TcpSocket NULL!"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QBLogCapture capture;
        bool fired = true;
        auto took = elapsedOf([&] { fired = QBNetWait(c.udp, c.tcp, c.read, c.write, 200000); });
        EXPECT_FALSE(fired);
        EXPECT_GE(took.count(), 150);
        EXPECT_LT(took.count(), 5000);
        for (const std::string& warning : c.warnings) {
            EXPECT_TRUE(capture.contains(warning)) << warning;
        }
    }
    QBNetUdpPortClose(deadUdp);
    QBNetTcpPortClose(deadTcp);
}

TEST(QBNetWaitTest, ReturnsWhenAHandleIsReadyAndTimesOutOtherwise) {
    QBNetUdpPort* wake = QBNetUdpPortOpen("127.0.0.1:0", false);
    QBNetTcpPort* port = QBNetTcpPortOpen("127.0.0.1:0");
    ConnectedPair pair;
    ASSERT_NE(wake, nullptr);
    ASSERT_NE(port, nullptr);
    ASSERT_TRUE(pair.ready());
    const std::list<QBNetUdpPort*> udp{wake};
    const std::list<QBNetTcpPort*> tcp{port};
    const std::list<QBNetTcpSocket*> sockets{pair.ns};

    EXPECT_FALSE(QBNetWait(udp, tcp, sockets, NO_SOCKETS, 20000));
    EXPECT_TRUE(QBNetWait(udp, tcp, sockets, sockets, SECOND));  // room to write

    QBNetUdpPortSend(wake->localHost, wake, "wake", 4);  // how a thread is woken
    EXPECT_TRUE(QBNetWait(udp, tcp, sockets, NO_SOCKETS, SECOND));
    std::string datagram, sender;
    EXPECT_TRUE(QBNetUdpPortRecv(datagram, wake, sender));

    QBNetTcpSocket* client = QBNetTcpSocketOpen(nullptr, port->localHost);
    ASSERT_NE(client, nullptr);
    EXPECT_TRUE(QBNetWait(udp, tcp, sockets, NO_SOCKETS, SECOND));
    QBNetTcpSocket* accepted = QBNetTcpPortAccept(port);
    EXPECT_NE(accepted, nullptr);

    ASSERT_EQ(::send(pair.peer, "data", 4, 0), 4);
    EXPECT_TRUE(QBNetWait(udp, tcp, sockets, NO_SOCKETS, SECOND));
    char buffer[8];
    EXPECT_EQ(QBNetTcpSocketRecv(pair.ns, buffer, sizeof buffer), 4);
    EXPECT_TRUE(QBNetTcpPortIsAlive(port));
    EXPECT_TRUE(QBNetUdpPortIsAlive(wake));
    EXPECT_EQ(pair.ns->state, QBNetTcpSocket::CONNECTED);

    // A connected read socket whose peer resets is found failed.
    pair.resetPeer();
    EXPECT_TRUE(QBNetWait(udp, tcp, sockets, NO_SOCKETS, SECOND));
    EXPECT_EQ(pair.ns->state, QBNetTcpSocket::DEAD);

    if (accepted != nullptr) {
        QBNetTcpSocketClose(accepted);
    }
    QBNetTcpSocketClose(client);
    QBNetUdpPortClose(wake);
    QBNetTcpPortClose(port);
}

// The second form names the read sockets that have something to collect (data, the end of the
// stream, a reset) and leaves out idle ones, so that a caller may skip receiving on those.
TEST(QBNetWaitTest, NamesTheReadSocketsThatHaveSomethingToCollect) {
    ConnectedPair idle, data, closed, reset, dead;
    for (ConnectedPair* pair : {&idle, &data, &closed, &reset, &dead}) {
        ASSERT_TRUE(pair->ready());
    }
    ASSERT_EQ(::send(data.peer, "data", 4, 0), 4);
    closed.closePeer();
    reset.resetPeer();
    dead.ns->state = QBNetTcpSocket::DEAD;  // no longer watched: only receiving can tell
    const std::list<QBNetTcpSocket*> sockets{idle.ns, data.ns, closed.ns, reset.ns, dead.ns};
    std::vector<QBNetTcpSocket*> readable;
    for (int i = 0; i < 50 && readable.size() < 4; ++i) {  // the peers' ends may take a moment
        readable.clear();
        EXPECT_TRUE(QBNetWait(NO_UDP, NO_TCP, sockets, NO_SOCKETS, SECOND, readable));
    }
    EXPECT_EQ(readable, (std::vector<QBNetTcpSocket*>{data.ns, closed.ns, reset.ns, dead.ns}));
    EXPECT_EQ(reset.ns->state, QBNetTcpSocket::DEAD);

    // With only the idle socket left the wait times out and names none.
    readable.clear();
    EXPECT_FALSE(QBNetWait(NO_UDP, NO_TCP, {idle.ns}, NO_SOCKETS, 20000, readable));
    EXPECT_TRUE(readable.empty());
}

TEST(QBNetWaitTest, WatchesHundredsOfDescriptorsAbove1023) {
    const int count = 250;
    qbtest::LowDescriptorFiller filler(1100, count + 100);
    if (!filler.ok()) {
        GTEST_SKIP() << "cannot open descriptors above 1100";
    }
    std::list<QBNetUdpPort*> ports;
    qbtest::openUdpPortsAbove(ports, count, 1100);
    ASSERT_EQ(ports.size(), static_cast<size_t>(count));
    filler.release();

    EXPECT_FALSE(QBNetWait(ports, NO_TCP, NO_SOCKETS, NO_SOCKETS, 20000));
    QBNetUdpPortSend(ports.back()->localHost, ports.front(), "x", 1);
    EXPECT_TRUE(QBNetWait(ports, NO_TCP, NO_SOCKETS, NO_SOCKETS, SECOND));
    std::string datagram, sender;
    EXPECT_TRUE(QBNetUdpPortRecv(datagram, ports.back(), sender));
    for (QBNetUdpPort* p : ports) {
        EXPECT_TRUE(p->alive);
        QBNetUdpPortClose(p);
    }
}

// The wait itself failing (here: more descriptors than the process may have open) resets the
// ports and the read sockets of the lists; the write list is left alone.
TEST(QBNetWaitTest, FailedWaitResetsPortsAndReadSockets) {
    // Everything above descriptor 100, so that the lower ones stay free for whatever needs one
    // while the limit is low.
    qbtest::LowDescriptorFiller filler(100, 100);
    ASSERT_TRUE(filler.ok());
    ConnectedPair reader;
    ConnectedPair writer;
    ASSERT_TRUE(reader.ready());
    ASSERT_TRUE(writer.ready());
    std::list<QBNetUdpPort*> ports;
    for (int i = 0; i < 40; ++i) {
        ports.push_back(QBNetUdpPortOpen("127.0.0.1:0", false));
        ASSERT_NE(ports.back(), nullptr);
    }
    filler.release();
    QBLogCapture capture;
    {
        qbtest::DescriptorLimit limit(30);
        ASSERT_TRUE(limit.ok());
        EXPECT_TRUE(QBNetWait(ports, NO_TCP, {reader.ns}, {writer.ns}, SECOND));
    }
    EXPECT_TRUE(capture.contains("WARNING Error while polling, resetting everything . ["));
    EXPECT_EQ(reader.ns->state, QBNetTcpSocket::DEAD);
    EXPECT_EQ(QBNetTcpSocketGetStatus(reader.ns),
              "Closed by general select error (" + reader.listener.endpoint() + ")");
    EXPECT_EQ(writer.ns->state, QBNetTcpSocket::CONNECTED);
    for (QBNetUdpPort* p : ports) {
        EXPECT_FALSE(p->alive);
        QBNetUdpPortClose(p);
    }
}

TEST(QBNetWaitDeathTest, NegativeTimeoutEndsTheProcess) {
    EXPECT_EXIT(QBNetWait(NO_UDP, NO_TCP, NO_SOCKETS, NO_SOCKETS, -1), testing::ExitedWithCode(255), "");
}

}  // namespace
