#include "QBNetTcpPort.h"

#include <netinet/in.h>

#include "PlatformSocketPort.h"
#include "QBCheck.h"
#include "QBDelete.h"
#include "QBNetAddress.h"
#include "QBNetSsl.h"

namespace {

// Connections that the owner has not accepted yet wait here: a burst of callers (pages, a local
// program's flood of calls) is accepted once the owner comes to it, instead of having SYNs dropped
// and sent again by the callers' TCP after 1, 3, 7, 15 ... seconds. The kernel holds it to
// net.core.somaxconn.
constexpr int LISTEN_BACKLOG = 1024;

// Logs the failure of one opening step with the last socket error and closes the socket.
void failOpen(PlatformSocket sock, const std::string& what, const std::string& address, const char* rest,
              int code) {
    QBLOG(QB_NET, WARN, what, address, rest, _QBNetErrorText(code));
    PlatformSocketClose(sock);
}

}  // namespace

QBNetTcpPort* QBNetTcpPortOpen(const std::string& localHost) {
    if (localHost.empty()) {
        QBLOG(QB_NET, WARN, "Expected condition false. (QBIsValidHost(localHost))");
    }
    QBLOG(QB_NET, TRACE, "Opening PORT '", localHost, "'");

    uint32_t address = INADDR_NONE;
    uint16_t port = 0;
    // An empty text names no endpoint; it must not become a port on every interface.
    if (!localHost.empty()) {
        _QBNetDnsResolveHostToIpPort(localHost, address, port);
    }
    if (address == INADDR_NONE) {
        QBLOG(QB_NET, WARN, "WARNING Could not resolve host '", localHost, "', ignoring.",
              _QBNetErrorText(PlatformSocketLastError()));
        return nullptr;
    }
    std::string addressText = QBNetHostPortString(address, port);

    PlatformSocket sock = PlatformSocketOpenTcp();
    if (sock == PLATFORM_INVALID_SOCKET) {
        QBLOG(QB_NET, WARN, "WARNING Could not open port on ", addressText, ", ignoring.",
              _QBNetErrorText(PlatformSocketLastError()));
        return nullptr;
    }
    // Lets the port be bound again while connections of an earlier run linger; it never lets
    // a second socket listen on the same address.
    if (PlatformSocketSetReuseAddress(sock) != 0) {
        failOpen(sock, "WARNING Could not set REUSEADDR on port ", addressText, ", closing.",
                 PlatformSocketLastError());
        return nullptr;
    }
    int code = 0;
    if (_QBNetCallFailed(PlatformSocketBind(sock, address, port), 0, &code)) {
        failOpen(sock, "WARNING Could not bind port ", addressText, ", closing.", code);
        return nullptr;
    }
    if (_QBNetSetNonBlocking(sock)) {
        failOpen(sock, "WARNING Could not set port ", addressText, " to be non-blocking, closing.",
                 PlatformSocketLastError());
        return nullptr;
    }
    uint32_t boundAddress = 0;
    uint16_t boundPort = 0;
    if (_QBNetCallFailed(PlatformSocketLocalAddress(sock, &boundAddress, &boundPort), 0, &code)) {
        failOpen(sock, "WARNING Could not 'getsockname' on port ", addressText, ", closing.", code);
        return nullptr;
    }
    if (boundPort != port) {
        // Only an ephemeral port may come back different from the one asked for.
        QBASSERT(QB_NET, port == 0);
    }
    std::string boundText = QBNetHostPortString(address, boundPort);
    if (PlatformSocketListen(sock, LISTEN_BACKLOG) != 0) {
        failOpen(sock, "WARNING Could not listen on port ", boundText, ", closing.",
                 PlatformSocketLastError());
        return nullptr;
    }

    QBNetTcpPort* p = new QBNetTcpPort;
    p->sock = sock;
    p->alive = true;
    p->localHost = boundText;
    return p;
}

std::string QBNetTcpPortGetLocalHost(QBNetTcpPort* p) {
    QBASSERT(QB_NET, p);
    return p->localHost;
}

bool QBNetTcpPortIsAlive(QBNetTcpPort* p) {
    QBASSERT(QB_NET, p);
    return p->alive;
}

QBNetTcpSocket* QBNetTcpPortAccept(QBNetTcpPort* p) {
    QBASSERT(QB_NET, p);
    uint32_t peerAddress = 0;
    uint16_t peerPort = 0;
    PlatformSocket sock = PlatformSocketAccept(p->sock, &peerAddress, &peerPort);
    if (sock == PLATFORM_INVALID_SOCKET) {
        return nullptr;
    }
    QBLOG(QB_NET, TRACE, "Accepting on port ", p->localHost);
    if (!p->isBlocking && _QBNetSetNonBlocking(sock)) {
        QBLOG(QB_NET, WARN, "Could not set non-blocking mode on accepted socket from port '", p->localHost,
              "'; closing.");
        PlatformSocketClose(sock);
        return nullptr;
    }
    std::string remoteHost = QBNetHostPortString(peerAddress, peerPort);
    QBNetTcpSocket* ns =
        _QBNetTcpSocketCreate(sock, QBNetTcpSocket::CONNECTED, remoteHost,
                              "Accepted from '" + remoteHost + "'", p->isBlocking, peerAddress);
    if (p->sslContext != nullptr && !QBNetTcpPortAcceptSslStart(ns, p)) {
        return nullptr;
    }
    return ns;
}

bool QBNetTcpPortAcceptSslStart(QBNetTcpSocket* negoSock, QBNetTcpPort* port) {
    QBASSERT(QB_NET, negoSock);
    QBASSERT(QB_NET, port);
    QBASSERT(QB_NET, !negoSock->sslConn);
    negoSock->sslConn = QBNetSslAccept(negoSock->sock, port->sslContext);
    if (negoSock->sslConn != nullptr) {
        return true;
    }
    QBLOG(QB_NET, WARN, "Could not accept SSL connection from port '", port->localHost, "' to remote host '",
          negoSock->remoteHost, "'; closing.");
    PlatformSocketClose(negoSock->sock);
    QBDeleteOrDie(negoSock);
    return false;
}

void QBNetTcpPortClose(QBNetTcpPort* p) {
    QBASSERT(QB_NET, p);
    QBLOG(QB_NET, TRACE, "Closing port");
    PlatformSocketClose(p->sock);
    QBDeleteOrDie(p);
}
