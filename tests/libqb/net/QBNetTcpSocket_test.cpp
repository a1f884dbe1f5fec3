/*
 * Checks the TCP socket layer on real loopback connections, from opening through data transfer to
 * shutdown, failure and traffic counting. Most tests build a Connection, which drives the socket
 * under test to its connected state and accepts the other end as a raw descriptor, so the test
 * plays the remote side with plain send, recv and close. Receives are preceded by a wait where
 * data is expected, because it may arrive after the peer's send returns. The log filter and the
 * monitor's totals outlive a single test, so the filter is set through a scoped object and the
 * totals are compared with an earlier reading.
 */
#include "QBNetTcpSocket.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <cstring>
#include <string>

#include "QBLogCapture.h"
#include "QBLogChannelConfig.h"
#include "QBNetMonitor.h"
#include "QBNetTestDrive.h"
#include "QBNetTestPeers.h"

namespace {

using qbtest::driveOpen;
using qbtest::Listener;
using qbtest::waitFor;

// Every line of the socket layer reaches the log while it lives.
struct VerboseSocketLog {
    VerboseSocketLog() { QBLog::channelConfig().setFilterFromString("*,WARN+ ; QB_NET,* ; QB_NET_SSL,*"); }
    // Runs also when a failed ASSERT leaves the test early, so the verbose filter does not carry
    // over into the next test.
    ~VerboseSocketLog() { QBLog::channelConfig().setFilterFromString(""); }
};

// An open, connected socket to a listener and the listener's end of it.
struct Connection {
    // Members are destroyed after the destructor body, so the listener outlives both ends of the
    // connection.
    Listener listener;
    QBNetTcpSocket* ns = nullptr;
    int peer = -1;

    // ASSERT macros return from the function and cannot be used in a constructor. A failure is
    // instead left visible in ns and peer, and a test has to check ready() before it uses either.
    Connection() {
        ns = QBNetTcpSocketOpen(nullptr, listener.endpoint());
        if (ns != nullptr && driveOpen(ns)) {
            peer = listener.accept();
        }
    }
    ~Connection() {
        if (ns != nullptr) {
            QBNetTcpSocketClose(ns);
        }
        // A test that closes the peer itself sets peer to -1. Otherwise this would close the
        // number a second time, perhaps after it was given to another descriptor.
        if (peer >= 0) {
            ::close(peer);
        }
    }
    bool ready() const { return ns != nullptr && peer >= 0; }
};

// TCP may deliver one send in several pieces, so this gathers until count bytes are there. A
// timeout, an error or the peer's end returns what came so far, which then fails the caller's
// comparison instead of hanging. The result can be longer than count, since a recv asks for a full
// buffer.
std::string receiveFromPeer(int fd, size_t count) {
    std::string data;
    char buffer[4096];
    while (data.size() < count && waitFor(fd, POLLIN)) {
        ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) {
            break;
        }
        data.append(buffer, static_cast<size_t>(n));
    }
    return data;
}

// Waits (bounded) until count bytes are queued for reading on fd.
bool waitQueued(int fd, int count) {
    // POLLIN reports the very first byte, while the callers need a whole payload queued so that
    // one receive can be checked for an exact size. If nothing arrives, 500 rounds of 10 ms give
    // up after about 5 seconds.
    for (int i = 0; i < 500; ++i) {
        if (PlatformSocketPendingBytes(fd) >= count) {
            return true;
        }
        waitFor(fd, POLLIN, 10);
    }
    return false;
}

TEST(QBNetTcpSocketTest, OpenRefusesEndpointsWithoutAUsablePort) {
    VerboseSocketLog verbose;
    struct Case {
        const char* endpoint;
        const char* message;
    };
    // A missing port counts as zero and is refused like an explicit ":0": a listening port may let
    // the kernel choose, but a connect needs a real target. Malformed or overflowing ports fail
    // earlier, in resolving, and so have a different message.
    const Case cases[] = {
        {"127.0.0.1", "Invalid port number zero used for '127.0.0.1', returning invalid socket."},
        {"127.0.0.1:0", "Invalid port number zero used for '127.0.0.1:0', returning invalid socket."},
        {"127.0.0.1:65536", "Could not resolve host '127.0.0.1:65536', returning invalid socket."},
        {"127.0.0.1:80x", "Could not resolve host '127.0.0.1:80x', returning invalid socket."},
        {"127.0.0.1:", "Could not resolve host '127.0.0.1:', returning invalid socket."},
        {":80", "Could not resolve host ':80', returning invalid socket."},
        {"127.0.0.1:18446744073709551617", "Could not resolve host '127.0.0.1:18446744073709551617'"},
        {"", "Expected condition false. (QBIsValidHost(remoteHost))"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.endpoint);
        QBLogCapture capture;
        QBNetTcpSocket* ns = QBNetTcpSocketOpen(nullptr, c.endpoint);
        EXPECT_EQ(ns, nullptr);
        EXPECT_TRUE(capture.contains(c.message));
        if (ns != nullptr) {
            QBNetTcpSocketClose(ns);
        }
    }
}

TEST(QBNetTcpSocketTest, ConnectsAndCarriesDataBothWays) {
    Connection c;
    ASSERT_TRUE(c.ready());
    std::string endpoint = c.listener.endpoint();
    EXPECT_EQ(c.ns->state, QBNetTcpSocket::CONNECTED);
    EXPECT_EQ(QBNetTcpSocketGetStatus(c.ns), "According to select(), connected to '" + endpoint + "'");

    std::string request = "hello peer";
    // Removes what it sent from the string, so a complete send of these 10 bytes leaves it empty.
    EXPECT_EQ(QBNetTcpSocketSendString(c.ns, request), 10);
    EXPECT_TRUE(request.empty());
    EXPECT_EQ(receiveFromPeer(c.peer, 10), "hello peer");

    ASSERT_EQ(::send(c.peer, "and back", 8, 0), 8);
    ASSERT_TRUE(waitFor(c.ns->sock, POLLIN));
    char buffer[64];
    EXPECT_EQ(QBNetTcpSocketRecv(c.ns, buffer, sizeof buffer), 8);
    EXPECT_EQ(std::string(buffer, 8), "and back");

    uint64_t sent = 0, received = 0;
    QBNetTcpSocketGetStats(c.ns, &sent, &received);
    // The counters match the payloads: "hello peer" is 10 bytes out and "and back" is 8 bytes in.
    EXPECT_EQ(sent, 10u);
    EXPECT_EQ(received, 8u);
    QBNetTcpSocketClearStats(c.ns);
    QBNetTcpSocketGetStats(c.ns, &sent, &received);
    EXPECT_EQ(sent + received, 0u);

    EXPECT_EQ(QBNetTcpSocketGetRemoteHost(c.ns), endpoint);
    EXPECT_EQ(QBNetTcpSocketGetRemoteIpAddress(c.ns), "127.0.0.1");
    EXPECT_EQ(QBNetTcpSocketGetLocalIpAddress(c.ns), "127.0.0.1");
    // The kernel picks the local port, so the address can be checked up to the colon and no
    // further.
    EXPECT_EQ(QBNetTcpSocketGetLocalHost(c.ns).rfind("127.0.0.1:", 0), 0u);
}

TEST(QBNetTcpSocketTest, RefusedConnectEndsDeadWithItsReason) {
    std::string endpoint = qbtest::loopbackEndpoint(qbtest::closedLoopbackPort());
    // Through the open step, and through a receive that runs the connection check itself.
    for (bool viaReceive : {false, true}) {
        SCOPED_TRACE(viaReceive ? "receive" : "open step");
        QBNetTcpSocket* ns = QBNetTcpSocketOpen(nullptr, endpoint);
        // Opening succeeds even though nobody listens: the connect is still under way, and its
        // refusal is found by a later step.
        ASSERT_NE(ns, nullptr);
        EXPECT_EQ(QBNetTcpSocketGetStatus(ns), "Connecting to '" + endpoint + "'");
        bool gaveUp = false;
        // The loop ends with the step that finds the refusal. The limit of 500 rounds keeps a
        // socket that stays alive from hanging the test.
        for (int i = 0; i < 500 && QBNetTcpSocketIsAlive(ns); ++i) {
            // A refused connect also makes the descriptor ready, so this normally returns well
            // before its 10 ms.
            waitFor(ns->sock, POLLOUT, 10);
            if (viaReceive) {
                char buffer[16];
                // Gives 0 both while the connect is pending and once it has failed.
                // QBNetTcpSocketIsAlive is what tells the two apart.
                EXPECT_EQ(QBNetTcpSocketRecv(ns, buffer, sizeof buffer), 0);
            } else {
                // Keeps the result of the last step, which is the one that ended the socket, so
                // gaveUp shows that this step reported the failure.
                gaveUp = !QBNetTcpSocketOpenContinue(ns, nullptr);
            }
        }
        EXPECT_FALSE(QBNetTcpSocketIsAlive(ns));
        EXPECT_EQ(QBNetTcpSocketGetStatus(ns), "Error or failed to connect to '" + endpoint + "'");
        if (!viaReceive) {
            EXPECT_TRUE(gaveUp);
        }
        char buffer[16];
        // A dead socket is still a valid object: receiving and sending answer 0, and it must be
        // closed like a live one.
        EXPECT_EQ(QBNetTcpSocketRecv(ns, buffer, sizeof buffer), 0);
        EXPECT_EQ(QBNetTcpSocketSend(ns, "x", 1), 0);
        QBNetTcpSocketClose(ns);
    }
}

TEST(QBNetTcpSocketTest, ReceiveTellsNothingNowFromPeerClosed) {
    Connection c;
    ASSERT_TRUE(c.ready());
    char buffer[32];
    // Three receives in this test answer 0 for different reasons: no room asked for, nothing
    // waiting, and the peer's close. The last one alone ends the socket, so a caller has to ask
    // QBNetTcpSocketIsAlive after a 0.
    EXPECT_EQ(QBNetTcpSocketRecv(c.ns, buffer, 0), 0);
    EXPECT_EQ(QBNetTcpSocketRecv(c.ns, buffer, sizeof buffer), 0);  // would block
    EXPECT_TRUE(QBNetTcpSocketIsAlive(c.ns));

    ::close(c.peer);
    c.peer = -1;
    // An orderly close makes the descriptor readable, with an end of stream in place of data.
    ASSERT_TRUE(waitFor(c.ns->sock, POLLIN));
    EXPECT_EQ(QBNetTcpSocketRecv(c.ns, buffer, sizeof buffer), 0);
    EXPECT_FALSE(QBNetTcpSocketIsAlive(c.ns));
    EXPECT_EQ(QBNetTcpSocketGetStatus(c.ns),
              "Failed on recv to '" + c.listener.endpoint() +
                  "': Recv function returned 0. Remote peer closed connection.");
}

// A socket kept after the peer's end: what came before the end is received whole, the end leaves
// the socket alive (told by QBNetTcpSocketPeerEnded, receiving answers 0 from then on), and what
// it sends still reaches a peer that only shut its sending side down.
TEST(QBNetTcpSocketTest, ASocketKeptAfterThePeersEndStillSends) {
    Connection c;
    ASSERT_TRUE(c.ready());
    QBNetTcpSocketKeepAfterPeerEnd(c.ns);
    ASSERT_EQ(::send(c.peer, "asked", 5, 0), 5);
    // Ends the peer's sending direction alone; it can still read the answer sent below.
    ASSERT_EQ(::shutdown(c.peer, SHUT_WR), 0);
    ASSERT_TRUE(waitQueued(c.ns->sock, 5));
    std::string received;
    // The wait above covers the five data bytes but not the end that follows them. The end may be
    // met in the same receive or in a later one, so the loop goes on until it is reported.
    while (!QBNetTcpSocketPeerEnded(c.ns) && waitFor(c.ns->sock, POLLIN)) {
        QBNetTcpSocketRecvAppend(c.ns, received, QBNet::S_RECEIVE_UNLIMITED);
    }
    EXPECT_EQ(received, "asked");
    EXPECT_TRUE(QBNetTcpSocketPeerEnded(c.ns));
    EXPECT_TRUE(QBNetTcpSocketIsAlive(c.ns));
    char buffer[8];
    EXPECT_EQ(QBNetTcpSocketRecv(c.ns, buffer, sizeof buffer), 0);
    EXPECT_EQ(QBNetTcpSocketSend(c.ns, "answer", 6), 6);
    EXPECT_EQ(receiveFromPeer(c.peer, 6), "answer");
}

TEST(QBNetTcpSocketTest, ReceiveAppendHonoursItsLimit) {
    Connection c;
    ASSERT_TRUE(c.ready());
    std::string payload(50000, '\0');
    for (size_t i = 0; i < payload.size(); ++i) {
        // A repeating alphabet makes a lost or misplaced piece visible. Byte 40000, where the
        // second receive has to continue, is 'm', because 40000 % 26 is 12.
        payload[i] = static_cast<char>('a' + i % 26);
    }
    ASSERT_EQ(::send(c.peer, payload.data(), payload.size(), 0), 50000);
    // With less than the whole payload queued, the receive limited to 40000 could correctly return
    // fewer bytes and the exact counts below would not hold.
    ASSERT_TRUE(waitQueued(c.ns->sock, 50000));

    std::string received;
    // A limit of 0 means no bytes at all and is distinct from S_RECEIVE_UNLIMITED.
    EXPECT_EQ(QBNetTcpSocketRecvAppend(c.ns, received, 0), 0);
    EXPECT_TRUE(received.empty());
    EXPECT_EQ(QBNetTcpSocketRecvAppend(c.ns, received, 40000), 40000);
    EXPECT_EQ(received, payload.substr(0, 40000));
    // The remaining 50000 - 40000 bytes are added behind what received already holds.
    EXPECT_EQ(QBNetTcpSocketRecvAppend(c.ns, received, QBNet::S_RECEIVE_UNLIMITED), 10000);
    EXPECT_EQ(received, payload);
    // Nothing is left, but the peer is still connected, so this 0 does not end the socket.
    EXPECT_EQ(QBNetTcpSocketRecvAppend(c.ns, received, QBNet::S_RECEIVE_UNLIMITED), 0);
    EXPECT_TRUE(QBNetTcpSocketIsAlive(c.ns));
}

TEST(QBNetTcpSocketTest, SendStopsWhenTheSocketWouldBlock) {
    Connection c;
    ASSERT_TRUE(c.ready());
    // The peer reads nothing, so the buffers fill long before 32 MiB.
    std::string big(32 << 20, 'x');
    int sent = QBNetTcpSocketSendString(c.ns, big);
    EXPECT_GT(sent, 0);
    // 32 << 20 is 33554432 bytes. A smaller count shows that the call returned once the buffers
    // were full instead of waiting for the peer to read.
    EXPECT_LT(sent, 32 << 20);
    // The unsent rest stays in the string, so a caller can pass the same string again later.
    EXPECT_EQ(big.size(), static_cast<size_t>((32 << 20) - sent));
    EXPECT_TRUE(QBNetTcpSocketIsAlive(c.ns));
    uint64_t bytesSent = 0, bytesReceived = 0;
    QBNetTcpSocketGetStats(c.ns, &bytesSent, &bytesReceived);
    EXPECT_EQ(bytesSent, static_cast<uint64_t>(sent));
}

TEST(QBNetTcpSocketTest, SendToAResetPeerEndsDead) {
    Connection c;
    ASSERT_TRUE(c.ready());
    // Lingering switched on with a time of 0 makes close() drop the connection with a reset.
    linger abort{1, 0};
    ::setsockopt(c.peer, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    ::close(c.peer);  // a reset, not an orderly close
    c.peer = -1;
    // Waits until the reset has arrived. Before that, the send could still succeed by filling the
    // local buffer.
    ASSERT_TRUE(waitFor(c.ns->sock, POLLIN));
    EXPECT_EQ(QBNetTcpSocketSend(c.ns, "late", 4), 0);  // and no SIGPIPE
    EXPECT_FALSE(QBNetTcpSocketIsAlive(c.ns));
    std::string prefix = "Failed on send to '" + c.listener.endpoint() + "': [";
    // The text after the bracket is left out of the comparison, but printed if the check fails.
    EXPECT_EQ(QBNetTcpSocketGetStatus(c.ns).rfind(prefix, 0), 0u) << QBNetTcpSocketGetStatus(c.ns);
}

TEST(QBNetTcpSocketTest, ShutdownStopsSendingButKeepsReceiving) {
    Connection c;
    ASSERT_TRUE(c.ready());
    VerboseSocketLog verbose;
    QBLogCapture capture;
    QBNetTcpSocketShutdown(c.ns);
    QBNetTcpSocketShutdown(c.ns);  // the second one does nothing
    EXPECT_EQ(capture.count("Shutting down socket '" + c.listener.endpoint() + "'"), 1u);
    EXPECT_EQ(c.ns->state, QBNetTcpSocket::SHUTTING_DOWN);
    EXPECT_EQ(QBNetTcpSocketGetStatus(c.ns), "Shutting down to '" + c.listener.endpoint() + "'");

    char byte;
    ASSERT_TRUE(waitFor(c.peer, POLLIN));
    EXPECT_EQ(::recv(c.peer, &byte, 1, 0), 0);  // the peer sees the end of our data

    // Refused with 0 like a send on a dead socket, yet the state stays SHUTTING_DOWN, which is
    // what lets the reply below still be received.
    EXPECT_EQ(QBNetTcpSocketSend(c.ns, "more", 4), 0);
    EXPECT_EQ(c.ns->state, QBNetTcpSocket::SHUTTING_DOWN);
    EXPECT_TRUE(capture.contains("Attempting to send on a SHUTTING_DOWN socket; will probably fail; host '" +
                                 c.listener.endpoint() + "'"));

    // The shutdown closed our sending direction alone, so the peer can still answer.
    ASSERT_EQ(::send(c.peer, "reply", 5, 0), 5);
    ASSERT_TRUE(waitFor(c.ns->sock, POLLIN));
    char buffer[16];
    EXPECT_EQ(QBNetTcpSocketRecv(c.ns, buffer, sizeof buffer), 5);
}

// Traffic with peers in 127.0.0.0/8 stays out of the process-wide counters; other peers count.
TEST(QBNetTcpSocketTest, OnlyTrafficWithOtherHostsIsCounted) {
    QBNetMonitor& monitor = QBNetMonitor::getInstance();
    // The totals cover the whole process and may already be above zero, so the test compares
    // readings taken before and after the traffic.
    int64_t sentBefore = 0, receivedBefore = 0;
    monitor.getProcessTotals(&sentBefore, &receivedBefore);
    {
        Connection c;
        ASSERT_TRUE(c.ready());
        EXPECT_EQ(QBNetTcpSocketSend(c.ns, "12345", 5), 5);
        ASSERT_EQ(::send(c.peer, "abc", 3, 0), 3);
        ASSERT_TRUE(waitFor(c.ns->sock, POLLIN));
        char buffer[8];
        EXPECT_EQ(QBNetTcpSocketRecv(c.ns, buffer, sizeof buffer), 3);
    }
    int64_t sent = 0, received = 0;
    monitor.getProcessTotals(&sent, &received);
    EXPECT_EQ(sent, sentBefore);
    EXPECT_EQ(received, receivedBefore);

    struct Peer {
        const char* address;
        bool counted;
    };
    for (Peer peer : {Peer{"127.0.0.10", false}, Peer{"127.255.255.254", false}, Peer{"10.0.0.1", true},
                      Peer{"128.0.0.1", true}}) {
        SCOPED_TRACE(peer.address);
        int pair[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
        // The last argument is the peer address that decides about counting. The new socket takes
        // over pair[0]; the test itself closes just pair[1].
        QBNetTcpSocket* ns =
            _QBNetTcpSocketCreate(pair[0], QBNetTcpSocket::CONNECTED, std::string(peer.address) + ":80",
                                  "test", false, inet_addr(peer.address));
        monitor.getProcessTotals(&sentBefore, &receivedBefore);
        EXPECT_EQ(QBNetTcpSocketSend(ns, "1234567", 7), 7);
        ASSERT_EQ(::send(pair[1], "abcd", 4, 0), 4);
        char buffer[8];
        EXPECT_EQ(QBNetTcpSocketRecv(ns, buffer, sizeof buffer), 4);
        monitor.getProcessTotals(&sent, &received);
        // With 7 bytes sent and 4 received, a counted peer raises the totals by exactly these
        // amounts and a loopback peer by 0.
        EXPECT_EQ(sent - sentBefore, peer.counted ? 7 : 0);
        EXPECT_EQ(received - receivedBefore, peer.counted ? 4 : 0);
        QBNetTcpSocketClose(ns);
        ::close(pair[1]);
    }
}

TEST(QBNetTcpSocketTest, GettersAnswerWithoutAConnection) {
    // This getter accepts null, unlike receiving and closing, which end the process on it.
    EXPECT_EQ(QBNetTcpSocketGetLocalIpAddress(nullptr), "0.0.0.0");
    Connection c;
    ASSERT_TRUE(c.ready());
    int marker = 0;
    QBNetTcpSocketSetData(c.ns, &marker);
    EXPECT_EQ(QBNetTcpSocketGetData(c.ns), &marker);
    QBLogCapture capture;
    QBNetTcpSocketDisableNagle(c.ns);
    EXPECT_FALSE(capture.contains("setsockopt() failed"));
    EXPECT_FALSE(QBNetTcpSocketIsSsl(c.ns));
}

// EXPECT_EXIT runs its statement in a child process, so the exit with code 255 leaves the test
// running and the same Connection can serve several checks.
TEST(QBNetTcpSocketDeathTest, BrokenContractsEndTheProcess) {
    char buffer[4];
    std::string text;
    EXPECT_EXIT(QBNetTcpSocketRecv(nullptr, buffer, 4), testing::ExitedWithCode(255), "");
    EXPECT_EXIT(QBNetTcpSocketClose(nullptr), testing::ExitedWithCode(255), "");
    Connection c;
    ASSERT_TRUE(c.ready());
    EXPECT_EXIT(QBNetTcpSocketRecv(c.ns, buffer, -1), testing::ExitedWithCode(255), "");
    EXPECT_EXIT(QBNetTcpSocketSend(c.ns, nullptr, 1), testing::ExitedWithCode(255), "");
    EXPECT_EXIT(QBNetTcpSocketRecvAppend(c.ns, text, -2), testing::ExitedWithCode(255), "");
    // The connection is plain, so there is no SSL to shut down.
    EXPECT_EXIT(QBNetTcpSocketShutdownSsl(c.ns), testing::ExitedWithCode(255), "");
    EXPECT_EXIT(QBNetTcpSocketSetSsl(nullptr, c.ns, "host"), testing::ExitedWithCode(255), "");
}

}  // namespace
