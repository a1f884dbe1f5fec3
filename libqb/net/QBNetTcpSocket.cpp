/*
 * Carries one TCP connection, plain or over SSL, in a QBNetTcpSocket record whose state moves from
 * CONNECTING to CONNECTED and on to SHUTTING_DOWN or DEAD. Opening only starts the connect; later
 * calls to send, receive or QBNetTcpSocketOpenContinue poll for its outcome. Data goes through SSL
 * while sslConn is set and over the raw socket otherwise. An error turns the record DEAD but frees
 * nothing, so the owner tells a quiet socket from a lost one with QBNetTcpSocketIsAlive and hands
 * either to QBNetTcpSocketClose.
 */
#include "QBNetTcpSocket.h"

#include <netinet/in.h>

#include <cerrno>

#include "QBCheck.h"
#include "QBDelete.h"
#include "QBNetAddress.h"
#include "QBNetMonitor.h"
#include "QBNetSsl.h"

namespace {

// Size of the stack buffer in QBNetTcpSocketRecvAppend, and so the most that one receive takes
// there.
constexpr int RECEIVE_CHUNK = 16384;

// The count must be positive, since the cast would turn a negative one into a huge total. The
// socket's own total always grows, the shared monitor's only for sockets with countedInMonitor
// set.
void countSent(QBNetTcpSocket* ns, int count) {
    ns->bytesSent += static_cast<uint64_t>(count);
    if (ns->countedInMonitor) {
        QBNetMonitor::getInstance().addBytesSent(count);
    }
}

void countReceived(QBNetTcpSocket* ns, int count) {
    ns->bytesReceived += static_cast<uint64_t>(count);
    if (ns->countedInMonitor) {
        QBNetMonitor::getInstance().addBytesReceived(count);
    }
}

// The text in what must end with an opening quote, which is closed behind the host: "Failed on
// recv to 'host:80': reason". The descriptor stays open until QBNetTcpSocketClose.
void markDead(QBNetTcpSocket* ns, const char* what, const std::string& reason) {
    ns->state = QBNetTcpSocket::DEAD;
    ns->status.clear();
    QBStringAppendAll(ns->status, what, ns->remoteHost, "': ", reason);
    QBLOG(QB_NET, TRACE, ns->status);
}

}  // namespace

// Send, receive and QBNetTcpSocketOpenContinue call this first, so a pending connect moves on
// without a step of its own. In other states it does nothing.
void _QBCheckTCPConnectedState(QBNetTcpSocket* ns) {
    if (ns->state != QBNetTcpSocket::CONNECTING) {
        return;
    }
    int error = 0;
    switch (PlatformSocketProbeConnect(ns->sock, &error)) {
        case PlatformConnectState::PENDING:
            return;
        // A failed poll says nothing about the connection itself, so the state stays CONNECTING
        // and the next call probes again.
        case PlatformConnectState::POLL_ERROR:
            QBLOG(QB_NET, WARN, "select() failed.", _QBNetErrorText(error));
            return;
        case PlatformConnectState::FAILED:
            // The system shows a failed connect as writable with an error pending; the
            // socket can never carry data.
            ns->state = QBNetTcpSocket::DEAD;
            ns->status = "Error or failed to connect to '" + ns->remoteHost + "'";
            QBLOG(QB_NET, INFO, ns->status, _QBNetErrorText(error));
            return;
        case PlatformConnectState::CONNECTED:
            ns->state = QBNetTcpSocket::CONNECTED;
            ns->status = "According to select(), connected to '" + ns->remoteHost + "'";
            QBLOG(QB_NET, TRACE, ns->status);
            return;
    }
}

// Uses a default QBNetRefusedPorts and drops the refusal flag, so the caller learns of any failure
// only as null.
QBNetTcpSocket* QBNetTcpSocketOpen(QBNetSslContext* sslContext, const std::string& remoteHost) {
    bool refused = false;
    return QBNetTcpSocketOpen(sslContext, remoteHost, QBNetRefusedPorts(), refused);
}

// Gives back a handle still in state CONNECTING, or null with nothing left open. Only a refusal
// sets wasRefused; the other failures leave it false.
QBNetTcpSocket* QBNetTcpSocketOpen(QBNetSslContext* sslContext, const std::string& remoteHost,
                                   const QBNetRefusedPorts& refused, bool& wasRefused) {
    wasRefused = false;
    if (remoteHost.empty()) {
        QBLOG(QB_NET, WARN, "Expected condition false. (QBIsValidHost(remoteHost))");
    }
    QBLOG(QB_NET, TRACE, "Opening socket to '", remoteHost, "'.");

    // The preset INADDR_NONE is what shows a failed resolve afterwards.
    uint32_t address = INADDR_NONE;
    uint16_t port = 0;
    _QBNetDnsResolveHostToIpPort(remoteHost, address, port);
    if (address == INADDR_NONE) {
        QBLOG(QB_NET, INFO, "Could not resolve host '", remoteHost, "', returning invalid socket.");
        return nullptr;
    }
    if (port == 0) {
        QBLOG(QB_NET, INFO, "Invalid port number zero used for '", remoteHost,
              "', returning invalid socket.");
        return nullptr;
    }
    std::string addressText = QBNetHostPortString(address, port);
    // The test uses the resolved address, not the text, so a name that leads to a refused endpoint
    // is caught too. It comes before a socket exists, so there is nothing to close.
    if (refused.refuses(address, port)) {
        QBLOG(QB_NET, WARN, "Not connecting to '", remoteHost, "' (", addressText, "): port ", port,
              " of this machine is refused to this connection.");
        wasRefused = true;
        return nullptr;
    }

    PlatformSocket sock = PlatformSocketOpenTcp();
    if (sock == PLATFORM_INVALID_SOCKET) {
        int code = PlatformSocketLastError();
        QBLOG(QB_NET, WARN, "Could not open socket to ", addressText, ", ignoring.", _QBNetErrorText(code));
        return nullptr;
    }
    if (_QBNetSetNonBlocking(sock)) {
        // Read before the close, which could overwrite the last error.
        int code = PlatformSocketLastError();
        QBLOG(QB_NET, WARN, "Could not set non-blocking mode on ", addressText, ", closing.",
              _QBNetErrorText(code));
        PlatformSocketClose(sock);
        return nullptr;
    }
    int code = 0;
    // On a non-blocking socket the connect normally returns before it is finished, so getting past
    // this line means only that it has started. _QBCheckTCPConnectedState finds out how it ended.
    if (_QBNetCallFailed(PlatformSocketConnect(sock, address, port), 0, &code)) {
        QBLOG(QB_NET, WARN, "Could not connect to ", addressText, ", closing.", _QBNetErrorText(code));
        PlatformSocketClose(sock);
        return nullptr;
    }

    QBNetTcpSocket* ns = _QBNetTcpSocketCreate(sock, QBNetTcpSocket::CONNECTING, remoteHost,
                                               "Connecting to '" + remoteHost + "'", false, address);
    // The SSL connection is attached while TCP may still be connecting; QBNetTcpSocketOpenContinue
    // drives the handshake later. On failure the caller never sees ns, so both the descriptor and
    // the record are released here.
    if (sslContext != nullptr) {
        ns->sslConn = QBNetSslConnect(remoteHost, sock, sslContext);
        if (ns->sslConn == nullptr) {
            QBLOG(QB_NET, WARN, "Could not QBNetSslConnect() to remote host '", remoteHost, "'; closing.");
            PlatformSocketClose(sock);
            QBDeleteOrDie(ns);
            return nullptr;
        }
    }
    return ns;
}

// To be called again after each wait until the flags say QBNetWantNothing. False means the
// negotiation cannot go on; the socket is not closed, so the caller still has to do that.
// wantedFlags may be null.
bool QBNetTcpSocketOpenContinue(QBNetTcpSocket* negoSock, int* wantedFlags) {
    QBASSERT(QB_NET, negoSock);
    QBASSERT(QB_NET, !negoSock->isBlocking);
    int ignored = 0;
    int& flags = wantedFlags != nullptr ? *wantedFlags : ignored;
    _QBCheckTCPConnectedState(negoSock);
    switch (negoSock->state) {
        case QBNetTcpSocket::CONNECTING:
            // A connect that finishes makes the socket writable, so that is the event to wait for.
            flags = QBNetWantWrite;
            return true;
        case QBNetTcpSocket::CONNECTED:
            if (negoSock->sslConn == nullptr) {
                flags = QBNetWantNothing;
                return true;
            }
            if (QBNetSslConnectContinue(&flags, negoSock->sslConn)) {
                return true;
            }
            // Without this, QBNetTcpSocketClose would free the connection a second time.
            negoSock->sslConn = nullptr;  // released by the SSL layer
            QBLOG(QB_NET, WARN, "Negotiation step failed for outgoing remote socket at '",
                  negoSock->remoteHost, "'.");
            return false;
        // Reached for SHUTTING_DOWN and DEAD, including a connect that the check above has just
        // found failed.
        default:
            QBLOG(QB_NET, WARN,
                  "Attempting to negotiate outgoing SSL connection that is neither CONNECTED nor CONNECTING; "
                  "host '",
                  negoSock->remoteHost, "'; state = '", negoSock->state, ".  Not trying to proceed further.");
            return false;
    }
}

// Never gives a negative number. A 0 may mean no data yet, still connecting, the peer's end or a
// dead socket; QBNetTcpSocketIsAlive and QBNetTcpSocketPeerEnded tell these apart.
int QBNetTcpSocketRecv(QBNetTcpSocket* ns, char* buffer, int length) {
    QBASSERT(QB_NET, ns);
    QBASSERT(QB_NET, length >= 0);
    if (length == 0) {
        return 0;
    }
    _QBCheckTCPConnectedState(ns);
    // Receiving goes on in this state, because QBNetTcpSocketShutdown closes only the sending side
    // and the peer's remaining data can still arrive.
    if (ns->state == QBNetTcpSocket::SHUTTING_DOWN) {
        QBLOG(QB_NET, INFO, "Attempting to recv on a SHUTTING_DOWN socket; will probably fail; host '",
              ns->remoteHost, "'");
    } else if (ns->state != QBNetTcpSocket::CONNECTED) {
        return 0;
    }
    if (ns->peerEnded) {
        return 0;  // nothing more comes
    }

    int n;
    bool viaSsl = ns->sslConn != nullptr;
    if (viaSsl) {
        n = QBNetSslRecv(buffer, ns->sslConn, length);
        // Looked at again so that, after a fall back to plain text, the result is judged by the
        // plain socket's rules below.
        viaSsl = ns->sslConn != nullptr;  // cleared when the peer speaks plain text
    } else {
        n = static_cast<int>(PlatformSocketRecv(ns->sock, buffer, static_cast<size_t>(length)));
    }
    if (n > 0) {
        countReceived(ns, n);
        return n;
    }

    // The peer may have closed only its sending side and still be reading, so the state stays
    // CONNECTED and sends go on. An end that comes through SSL kills the socket even with
    // keepAfterPeerEnd set.
    if (n == 0 && !viaSsl && ns->keepAfterPeerEnd) {
        ns->peerEnded = true;
        QBLOG(QB_NET, TRACE, "The peer at '", ns->remoteHost,
              "' ended its stream; the socket stays for sending.");
        return 0;
    }
    // Stays empty when the failed call was no real error, such as having nothing to read yet; the
    // socket then lives on.
    std::string reason;
    if (n == 0) {
        reason = "Recv function returned 0. Remote peer closed connection.";
    } else if (viaSsl) {
        int code = 0;
        if (QBNetSslIsError(&code, ns->sslConn, n)) {
            reason = code != 0 ? QBLog::errorMessageWin32(static_cast<uint32_t>(code))
                               : "SSL recv error (should be logged elsewhere).";
        }
    } else {
        int code = 0;
        if (_QBNetCallFailed(n, ns->state, &code)) {
            reason = QBLog::errorMessageWin32(static_cast<uint32_t>(code));
        }
    }
    if (!reason.empty()) {
        markDead(ns, "Failed on recv to '", reason);
    }
    return 0;
}

// Reads until a receive gives 0 or maxRecv bytes are in. Bytes that came before a failure stay in
// target and are counted, so a positive result can go with a socket that is now DEAD.
int QBNetTcpSocketRecvAppend(QBNetTcpSocket* ns, std::string& target, int maxRecv) {
    QBASSERT(QB_NET, ns);
    QBASSERT(QB_NET, (maxRecv >= 0) || (maxRecv == QBNet::S_RECEIVE_UNLIMITED));
    bool limited = maxRecv != QBNet::S_RECEIVE_UNLIMITED;
    int remaining = maxRecv;
    int total = 0;
    char buffer[RECEIVE_CHUNK];
    while (!limited || remaining > 0) {
        // With maxRecv 20000 and a full first read, the chunks are 16384 and then 3616. Without a
        // limit, remaining has no meaning and is not looked at.
        int chunk = limited && remaining < RECEIVE_CHUNK ? remaining : RECEIVE_CHUNK;
        int n = QBNetTcpSocketRecv(ns, buffer, chunk);
        if (n == 0) {
            break;
        }
        target.append(buffer, static_cast<size_t>(n));
        total += n;
        remaining -= n;
    }
    return total;
}

// Sends until everything is taken or the connection takes no more. If 600 of 1000 bytes go out and
// the next call would block, the result is 600, the socket stays CONNECTED and the caller keeps
// the other 400.
int QBNetTcpSocketSend(QBNetTcpSocket* ns, const char* buffer, int length) {
    QBASSERT(QB_NET, ns);
    QBASSERT(QB_NET, buffer);
    QBASSERT(QB_NET, length >= 0);
    if (length == 0) {
        return 0;
    }
    _QBCheckTCPConnectedState(ns);
    if (ns->state == QBNetTcpSocket::SHUTTING_DOWN) {
        QBLOG(QB_NET, INFO, "Attempting to send on a SHUTTING_DOWN socket; will probably fail; host '",
              ns->remoteHost, "'");
    }
    // Unlike in QBNetTcpSocketRecv, SHUTTING_DOWN ends here too, as the sending side is already
    // closed.
    if (ns->state != QBNetTcpSocket::CONNECTED) {
        return 0;
    }

    int sent = 0;
    int result = 0;
    while (sent < length) {
        if (ns->sslConn != nullptr) {
            result = QBNetSslSend(buffer + sent, ns->sslConn, length - sent);
        } else {
            result = static_cast<int>(
                PlatformSocketSend(ns->sock, buffer + sent, static_cast<size_t>(length - sent)));
        }
        if (result <= 0) {
            break;
        }
        sent += result;
    }
    // Counted before the error is examined, so bytes taken ahead of a failure are still recorded
    // and returned.
    if (sent > 0) {
        countSent(ns, sent);
    }
    if (sent == length) {
        return sent;
    }

    std::string reason;
    if (result < 0) {
        int code = 0;
        if (ns->sslConn != nullptr) {
            if (QBNetSslIsError(&code, ns->sslConn, result)) {
                reason = code != 0 ? QBLog::errorMessageWin32(static_cast<uint32_t>(code))
                                   : "SSL send error (should be logged elsewhere).";
            }
        } else if (_QBNetCallFailed(result, ns->state, &code) && !(code == ENOTCONN && ns->isBlocking)) {
            reason = QBLog::errorMessageWin32(static_cast<uint32_t>(code));
        }
    } else {
        // At least one byte was offered, so a 0 is not expected from a plain socket and is logged
        // there; plain or SSL, the socket is marked dead.
        reason = "Send function returned 0.";
        if (ns->sslConn == nullptr) {
            QBLOG(QB_NET, WARN, "Expected condition false. (isSSL)");
        }
    }
    if (!reason.empty()) {
        markDead(ns, "Failed on send to '", reason);
    }
    return sent;
}

// Cuts the sent bytes off the front, so the same string can be passed again until it is empty. Its
// size must fit an int.
int QBNetTcpSocketSendString(QBNetTcpSocket* ns, std::string& text) {
    int sent = QBNetTcpSocketSend(ns, text.data(), static_cast<int>(text.size()));
    text.erase(0, static_cast<size_t>(sent));
    return sent;
}

// Lets the peer see the end of the stream while its answer can still be received. The descriptor
// stays open until QBNetTcpSocketClose, and a repeated call or one on a DEAD socket does nothing.
void QBNetTcpSocketShutdown(QBNetTcpSocket* ns) {
    QBASSERT(QB_NET, ns);
    if (ns->state != QBNetTcpSocket::CONNECTING && ns->state != QBNetTcpSocket::CONNECTED) {
        return;
    }
    QBLOG(QB_NET, TRACE, "Shutting down socket '", ns->remoteHost, "'");
    PlatformSocketShutdown(ns->sock, PLATFORM_SHUT_SEND);
    ns->state = QBNetTcpSocket::SHUTTING_DOWN;
    ns->status = "Shutting down to '" + ns->remoteHost + "'";
}

// Must be set before the peer's end is read; by then an unset flag has already made the socket
// DEAD.
void QBNetTcpSocketKeepAfterPeerEnd(QBNetTcpSocket* ns) {
    QBASSERT(QB_NET, ns);
    ns->keepAfterPeerEnd = true;
}

// Turns true only after QBNetTcpSocketKeepAfterPeerEnd; otherwise the peer's end shows as a DEAD
// socket.
bool QBNetTcpSocketPeerEnded(QBNetTcpSocket* ns) {
    QBASSERT(QB_NET, ns);
    return ns->peerEnded;
}

// Reports the last known state without probing, so a lost connection shows only after a send,
// receive or connect check has run into it. CONNECTING and SHUTTING_DOWN count as alive.
bool QBNetTcpSocketIsAlive(QBNetTcpSocket* ns) {
    QBASSERT(QB_NET, ns);
    return ns->state != QBNetTcpSocket::DEAD;
}

// Turns false again once sslConn is cleared, as by a failed negotiation or a peer that speaks
// plain text.
bool QBNetTcpSocketIsSsl(QBNetTcpSocket* ns) {
    QBASSERT(QB_NET, ns);
    return ns->sslConn != nullptr;
}

// Puts SSL on a socket that is already open. A null result leaves the socket open without SSL, and
// later sends would go out as plain text, so the caller must check it.
QBNetSslConnection* QBNetTcpSocketSetSsl(QBNetSslContext* sslContext, QBNetTcpSocket* ns,
                                         const std::string& host) {
    QBASSERT(QB_NET, sslContext);
    QBASSERT(QB_NET, ns);
    QBEXPECT(QB_NET, ns->sslConn == NULL);
    ns->sslConn = QBNetSslConnect(host, ns->sock, sslContext);
    return ns->sslConn;
}

// Ends SSL but keeps the TCP connection: later sends and receives use the raw socket. SSL must be
// attached when this is called.
void QBNetTcpSocketShutdownSsl(QBNetTcpSocket* ns) {
    QBASSERT(QB_NET, ns);
    QBASSERT(QB_NET, ns->sslConn != NULL);
    QBNetSslFree(ns->sslConn, false);
    ns->sslConn = nullptr;
}

void QBNetTcpSocketClose(QBNetTcpSocket* ns) {
    QBASSERT(QB_NET, ns);
    QBLOG(QB_NET, TRACE, "Closing socket '", ns->remoteHost, "'");
    // SSL goes first: its close alert must leave through this connection while the descriptor
    // is still ours (a closed descriptor number is handed out again at once).
    if (ns->sslConn != nullptr) {
        QBNetSslFree(ns->sslConn, true);
        ns->sslConn = nullptr;
    }
    // A shutdown acts on the connection itself, so the peer sees the end even if another process
    // holds a copy of the descriptor; a close alone would not ensure that.
    PlatformSocketShutdown(ns->sock, PLATFORM_SHUT_BOTH);
    PlatformSocketClose(ns->sock);
    QBDeleteOrDie(ns);
}

void QBNetTcpSocketSetData(QBNetTcpSocket* ns, void* data) {
    QBASSERT(QB_NET, ns);
    ns->data = data;
}

void* QBNetTcpSocketGetData(QBNetTcpSocket* ns) {
    QBASSERT(QB_NET, ns);
    return ns->data;
}

std::string QBNetTcpSocketGetStatus(QBNetTcpSocket* ns) {
    QBASSERT(QB_NET, ns);
    return ns->status;
}

// Both pointers are written without a check and must not be null.
void QBNetTcpSocketGetStats(QBNetTcpSocket* ns, uint64_t* bytesSent, uint64_t* bytesReceived) {
    QBASSERT(QB_NET, ns);
    *bytesSent = ns->bytesSent;
    *bytesReceived = ns->bytesReceived;
}

// Resets this socket's totals only; what was added to QBNetMonitor stays there.
void QBNetTcpSocketClearStats(QBNetTcpSocket* ns) {
    QBASSERT(QB_NET, ns);
    ns->bytesSent = 0;
    ns->bytesReceived = 0;
}

// Asks the system on each call. On failure the result is empty and the socket stays open.
std::string QBNetTcpSocketGetLocalHost(QBNetTcpSocket* ns) {
    QBASSERT(QB_NET, ns);
    uint32_t address = 0;
    uint16_t port = 0;
    int result = PlatformSocketLocalAddress(ns->sock, &address, &port);
    int code = 0;
    if (result == 0) {
        return QBNetHostPortString(address, port);
    }
    if (_QBNetCallFailed(result, ns->state, &code)) {
        QBLOG(QB_NET, WARN, "WARNING Could not 'getsockname' on socket ", ns->remoteHost, ", closing.",
              _QBNetErrorText(code));
    }
    return std::string();
}

std::string QBNetTcpSocketGetLocalIpAddress(QBNetTcpSocket* ns) {
    uint32_t address = 0;
    uint16_t port = 0;
    if (ns == nullptr || PlatformSocketLocalAddress(ns->sock, &address, &port) != 0) {
        return "0.0.0.0";
    }
    return QBNetIpToString(address);
}

// Gives the peer's numeric address from the system, not the stored remoteHost, which for an
// outgoing socket is the text the caller passed.
std::string QBNetTcpSocketGetRemoteHost(QBNetTcpSocket* ns) {
    QBASSERT(QB_NET, ns);
    uint32_t address = 0;
    uint16_t port = 0;
    int result = PlatformSocketPeerAddress(ns->sock, &address, &port);
    if (result == 0) {
        return QBNetHostPortString(address, port);
    }
    int code = 0;
    bool failed = _QBNetCallFailed(result, ns->state, &code);
    // Tested ahead of failed, so a socket that was shut down gives this fixed text without a
    // warning.
    if (code == EINVAL) {
        return "(shutdown)";
    }
    if (failed) {
        QBLOG(QB_NET, WARN, "WARNING Could not 'getpeername' on socket ", ns->remoteHost, ", closing.",
              _QBNetErrorText(code));
    }
    return std::string();
}

// When the peer is unknown, the empty or "(shutdown)" text goes through the same cut, so callers
// cannot count on an address.
std::string QBNetTcpSocketGetRemoteIpAddress(QBNetTcpSocket* ns) {
    return QBGetHostFromHostPort(QBNetTcpSocketGetRemoteHost(ns));
}

// Small writes then go out at once instead of waiting for earlier data to be acknowledged. A
// failure is not reported to the caller, and EINVAL is not even logged.
void QBNetTcpSocketDisableNagle(QBNetTcpSocket* ns) {
    QBASSERT(QB_NET, ns);
    if (PlatformSocketSetNoDelay(ns->sock) != 0) {
        int code = PlatformSocketLastError();
        if (code != EINVAL) {
            QBLOG(QB_NET, WARN, "setsockopt() failed with error.", _QBNetErrorText(code));
        }
    }
}
