/*
 * Exercises listening ports over loopback, plus the check that empties a proxy string when the
 * proxy cannot be reached. The port tests bind to port 0, connect client sockets to the address
 * the port reports, step them with driveOpen until they are usable, and then accept.
 * QBNetTcpPortAccept returns at once when nothing is pending, so acceptNext polls the listening
 * descriptor first. An accepted socket has a lifetime of its own and is closed separately from its
 * port, while an SSL context has to stay until the port and sockets that use it are closed.
 */
#include "QBNetTcpPort.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "QBLogCapture.h"
#include "QBLogChannelConfig.h"
#include "QBNetCheckProxyConnection.h"
#include "QBNetSsl.h"
#include "QBNetTcpSocket.h"
#include "QBNetTestDrive.h"
#include "QBNetTestPeers.h"

namespace {

using qbtest::driveOpen;
using qbtest::waitFor;

// Accepts (bounded) the next connection of a port.
QBNetTcpSocket* acceptNext(QBNetTcpPort* p) {
    // Null therefore means either that no connection came within waitFor's default 5000 ms or that
    // the accept itself gave nothing.
    if (!waitFor(p->sock, POLLIN)) {
        return nullptr;
    }
    return QBNetTcpPortAccept(p);
}

TEST(QBNetTcpPortTest, ListensOnAnEphemeralLoopbackPortAndAcceptsOneConnectionPerCall) {
    QBNetTcpPort* p = QBNetTcpPortOpen("127.0.0.1:0");
    ASSERT_NE(p, nullptr);
    std::string local = QBNetTcpPortGetLocalHost(p);
    // rfind with position 0 can match at the start of the string alone, so a result of 0 means
    // "begins with".
    ASSERT_EQ(local.rfind("127.0.0.1:", 0), 0u);
    // Port 0 lets the kernel choose, and the reported address has to be the chosen one because the
    // clients below connect to it.
    EXPECT_NE(local, "127.0.0.1:0");
    EXPECT_TRUE(QBNetTcpPortIsAlive(p));
    {
        // Lets everything from QB_NET through, so the empty capture below shows that nothing was
        // logged rather than that a line was filtered out.
        QBLog::channelConfig().setFilterFromString("*,WARN+ ; QB_NET,*");
        QBLogCapture capture;
        EXPECT_EQ(QBNetTcpPortAccept(p), nullptr);  // nothing pending: quietly nothing
        EXPECT_TRUE(capture.lines().empty());
        QBLog::channelConfig().setFilterFromString("");
    }

    QBNetTcpSocket* first = QBNetTcpSocketOpen(nullptr, local);
    QBNetTcpSocket* second = QBNetTcpSocketOpen(nullptr, local);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    // The kernel completes a connect while the connection still waits in the listen queue, so both
    // clients can finish before anything is accepted. The checks below rely on the queue handing
    // out first ahead of second.
    ASSERT_TRUE(driveOpen(first));
    ASSERT_TRUE(driveOpen(second));

    QBNetTcpSocket* accepted = acceptNext(p);
    ASSERT_NE(accepted, nullptr);
    // The two ends of one connection mirror each other: the client's local address is what the
    // accepted socket must report as its remote host.
    std::string peer = QBNetTcpSocketGetLocalHost(first);
    EXPECT_EQ(accepted->state, QBNetTcpSocket::CONNECTED);
    EXPECT_EQ(accepted->remoteHost, peer);
    EXPECT_EQ(QBNetTcpSocketGetStatus(accepted), "Accepted from '" + peer + "'");
    EXPECT_FALSE(accepted->isBlocking);
    // Asks the descriptor itself, because isBlocking is just a field and could disagree with the
    // real mode.
    EXPECT_NE(::fcntl(accepted->sock, F_GETFL) & O_NONBLOCK, 0);
    EXPECT_FALSE(accepted->countedInMonitor);  // loopback traffic stays out of the counters
    EXPECT_EQ(QBNetTcpSocketGetLocalHost(accepted), local);

    QBNetTcpSocket* next = acceptNext(p);
    ASSERT_NE(next, nullptr);
    EXPECT_EQ(next->remoteHost, QBNetTcpSocketGetLocalHost(second));
    // Two connections, two accepts, so the queue is empty. Called directly because acceptNext
    // would first wait out its timeout.
    EXPECT_EQ(QBNetTcpPortAccept(p), nullptr);

    // Accepted sockets outlive their port.
    QBNetTcpPortClose(p);
    EXPECT_EQ(QBNetTcpSocketSend(first, "ping", 4), 4);
    ASSERT_TRUE(waitFor(accepted->sock, POLLIN));
    char buffer[16];
    EXPECT_EQ(QBNetTcpSocketRecv(accepted, buffer, sizeof buffer), 4);
    EXPECT_EQ(std::string(buffer, 4), "ping");

    for (QBNetTcpSocket* ns : {first, second, accepted, next}) {
        QBNetTcpSocketClose(ns);
    }
}

TEST(QBNetTcpPortTest, OpenFailsUnlessItCanBindExactlyTheEndpointAsked) {
    QBNetTcpPort* taken = QBNetTcpPortOpen("127.0.0.1:0");
    ASSERT_NE(taken, nullptr);
    // A copy, since the address is needed again after taken is closed.
    const std::string busy = taken->localHost;
    struct Case {
        std::string endpoint;
        std::string message;
    };
    // 65536 is one above the largest port. 18446744073709551617 is 2^64 + 1, which would wrap to
    // port 1 in unchecked 64-bit arithmetic. The empty endpoint has two rows because it logs two
    // lines and a row holds one message.
    const Case cases[] = {
        {busy, "WARNING Could not bind port " + busy + ", closing. ["},
        {"127.0.0.1:65536", "WARNING Could not resolve host '127.0.0.1:65536', ignoring. ["},
        {"127.0.0.1:80x", "WARNING Could not resolve host '127.0.0.1:80x', ignoring. ["},
        {"127.0.0.1:", "WARNING Could not resolve host '127.0.0.1:', ignoring. ["},
        {":0", "WARNING Could not resolve host ':0', ignoring. ["},
        {"127.0.0.1:18446744073709551617", "WARNING Could not resolve host '127.0.0.1:18446744073709551617'"},
        {"", "Expected condition false. (QBIsValidHost(localHost))"},
        {"", "WARNING Could not resolve host '', ignoring. ["},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.endpoint);
        QBLogCapture capture;
        QBNetTcpPort* p = QBNetTcpPortOpen(c.endpoint);
        EXPECT_EQ(p, nullptr);
        EXPECT_TRUE(capture.contains(c.message));
        // EXPECT_EQ does not stop the test, so a port that opened against expectation is still
        // closed here.
        if (p != nullptr) {
            QBNetTcpPortClose(p);
        }
    }
    // The port that was asked for is the one bound, and a closed port's address is free again.
    QBNetTcpPortClose(taken);
    QBNetTcpPort* again = QBNetTcpPortOpen(busy);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(again->localHost, busy);
    QBNetTcpPortClose(again);
}

TEST(QBNetTcpPortTest, PortWithAnSslContextStartsSslOnEveryAcceptedSocket) {
    qbtest::TempDir dir;
    qbtest::Credential identity;
    qbtest::makeCredential(identity, "localhost", "DNS:localhost", nullptr, false, 7);
    const std::string pem = dir.file("server.pem");
    // Certificate and key go into one file, whose path serves both the environment override and
    // the context.
    ASSERT_TRUE(qbtest::writePem(pem, identity.cert, identity.key));
    setenv("QZE_OVERRIDE_ROOT_CERTS_FILE", pem.c_str(), 1);
    QBNetSslInit();
    QBNetSslContext* context =
        QBNetSslCreateContext(pem, "", QBNetSslFlagNoCertCheck | QBNetSslFlagPlainTextFallback, "");
    ASSERT_NE(context, nullptr);

    QBNetTcpPort* p = QBNetTcpPortOpen("127.0.0.1:0");
    ASSERT_NE(p, nullptr);
    // Set before the client connects, so the context is in place by the time the accept runs.
    p->sslContext = context;
    QBNetTcpSocket* client = QBNetTcpSocketOpen(nullptr, p->localHost);
    ASSERT_NE(client, nullptr);
    ASSERT_TRUE(driveOpen(client));
    QBNetTcpSocket* accepted = acceptNext(p);
    ASSERT_NE(accepted, nullptr);
    // Already true although the client has sent nothing: SSL is attached by the accept, whatever
    // the peer turns out to speak.
    EXPECT_TRUE(QBNetTcpSocketIsSsl(accepted));

    // This context lets a plain-text peer through; its bytes arrive untouched.
    EXPECT_EQ(QBNetTcpSocketSend(client, "HELLO", 5), 5);
    ASSERT_TRUE(waitFor(accepted->sock, POLLIN));
    char buffer[16];
    EXPECT_EQ(QBNetTcpSocketRecv(accepted, buffer, sizeof buffer), 5);
    EXPECT_EQ(std::string(buffer, 5), "HELLO");

    QBNetTcpSocketClose(accepted);
    QBNetTcpSocketClose(client);
    QBNetTcpPortClose(p);
    // Comes after the sockets and the port are closed, as they refer to the context.
    QBNetSslDestroyContext(context);
    unsetenv("QZE_OVERRIDE_ROOT_CERTS_FILE");
}

TEST(QBNetCheckProxyConnectionTest, KeepsReachableProxiesAndRemovesTheOthersWithoutWaitingOut) {
    qbtest::Listener listener;
    const std::string open = listener.endpoint();
    const std::string closed = qbtest::loopbackEndpoint(qbtest::closedLoopbackPort());
    struct Case {
        std::string proxy;
        bool kept;
    };
    // Each real endpoint is tried plain and with the "$" mark, so the mark must neither hide a
    // closed port nor be lost from a proxy that is kept. The last two rows give nothing to connect
    // to and count as failed connections.
    const Case cases[] = {
        {open, true},    {"$" + open, true},  // a SOCKS proxy keeps its mark
        {closed, false}, {"$" + closed, false}, {"127.0.0.1:notaport", false}, {"", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.proxy);
        QBLogCapture capture;
        // The function edits its argument in place, so it gets a copy and c.proxy stays available
        // for the comparison.
        std::string proxy = c.proxy;
        auto start = std::chrono::steady_clock::now();
        QBNetCheckProxyConnection(proxy);
        auto elapsed = std::chrono::steady_clock::now() - start;
        if (c.kept) {
            EXPECT_EQ(proxy, c.proxy);
        } else {
            EXPECT_EQ(proxy, "");
            EXPECT_TRUE(capture.contains("Removing proxy '" + c.proxy + "' because TCP connection failed."));
            // A refused connect ends the test at once instead of after 1500 checks (15 s).
            EXPECT_LT(elapsed, std::chrono::seconds(10));
        }
        // Takes the connection made by the check out of the listener's queue, so that it does not
        // pile up over the cases. The zero timeout gives -1 at once when none is pending.
        int fd = listener.accept(0);
        if (fd >= 0) {
            ::close(fd);
        }
    }
}

}  // namespace
