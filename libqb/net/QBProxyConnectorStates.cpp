/*
 * Takes a proxy connector from an open TCP connect to a connection that carries the owner's bytes,
 * one state per phase. Without a tunnel the path is Connecting, then Connected; with one it runs
 * Connecting, sending, receiving, Connected, and an SSL handshake through the tunnel is finished
 * inside Connected. The states hold no data of their own: they work on the connector's fields,
 * above all m_pending, which carries first the unsent request and then the unread reply. Most
 * failures go through _negotiationFailed, whose argument tells whether a fallback is permitted.
 */
#include "QBProxyConnectorStates.h"

#include <vector>

#include "QBData.h"
#include "QBLog.h"
#include "QBProxyMessages.h"
#include "QBString.h"

// The states have no fields, so one const object each can serve every connector, which only points
// at its current one.
const QBProxyConnector::DisconnectedState QBProxyConnector::DisconnectedState::INSTANCE;
const QBProxyConnector::ConnectingState QBProxyConnector::ConnectingState::INSTANCE;
const QBProxyConnector::ConnectedState QBProxyConnector::ConnectedState::INSTANCE;
const QBProxyConnector::GenericProxyTunnelSendState QBProxyConnector::GenericProxyTunnelSendState::INSTANCE;
const QBProxyConnector::GenericProxyTunnelReceiveState
    QBProxyConnector::GenericProxyTunnelReceiveState::INSTANCE;

namespace {

using AdvanceResult = QBProxyConnector::State::AdvanceResult;

// The number in the status line of a head ("HTTP/1.1 200 OK"); 0 when there is none.
int statusCodeOf(const std::string& statusLine) {
    std::vector<std::string> tokens;
    QBSplitList(statusLine, " ", tokens, false, true);
    // "HTTP/1.1 407 Proxy Authentication Required" gives 407 from its second word. A 0 matches
    // none of the codes tested later, so such a reply ends as an unexpected one.
    return tokens.size() < 2 ? 0 : QBStringToInt(tokens[1]);
}

// What a connection step that is not through yet waits for, by the flags the socket layer gave;
// null once it is through.
const AdvanceResult* stillWaiting(int flags) {
    // The flags are compared as a whole: a socket that wants both reading and writing matches
    // neither of the first two cases and gets the plain NO_CHANGE below, which names no direction.
    if (flags == QBNetWantRead) {
        return &AdvanceResult::NO_CHANGE_WANTS_READ;
    }
    if (flags == QBNetWantWrite) {
        return &AdvanceResult::NO_CHANGE_WANTS_WRITE;
    }
    if (flags != QBNetWantNothing) {
        return &AdvanceResult::NO_CHANGE;
    }
    return nullptr;
}

// A proxy's error page is not needed; only its head decides.
constexpr int64_t kProxyReplyBodyLimit = 65536;

}  // namespace

// Leaves the state as it is, so repeated calls keep giving the same answer; neither the connector
// nor the socket is touched.
const AdvanceResult& QBProxyConnector::DisconnectedState::advance(QBProxyConnector&, QBNetTcpSocket*) const {
    QBLOG(QB_PROXY_CONNECTOR, INFO, "State is ", toString(), " and cannot be advanced");
    return AdvanceResult::DISCONNECTED;
}

// Finishes the connect first and only then decides by proxy type whether a tunnel has to be
// negotiated. For a tunnel it forms the whole request here and leaves it in m_pending for the
// sending state.
const AdvanceResult& QBProxyConnector::ConnectingState::advance(QBProxyConnector& connector,
                                                                QBNetTcpSocket* socket) const {
    int flags = QBNetWantNothing;
    if (!QBNetTcpSocketOpenContinue(socket, &flags)) {
        connector._negotiationFailed(false);
        return AdvanceResult::NEGOTIATION_ERROR;
    }
    if (const AdvanceResult* waiting = stillWaiting(flags)) {
        return *waiting;
    }
    if (connector.m_proxyType == &ProxyType::GENERIC_HTTP_TUNNEL) {
        connector.m_pending =
            QBNetProxyHttpConnectMsg(connector.m_destination, connector._getTunnelAuthorization());
    } else if (connector.m_proxyType == &ProxyType::SOCKS_TUNNEL) {
        // SOCKS 4 needs an IP address, so the destination's name is resolved within this call.
        connector.m_pending = QBNetProxySocksConnectMsg(connector.m_destination);
    } else {
        // No tunnel is needed on this route, so the connection is usable as soon as the connect is
        // through.
        connector._setState(ConnectedState::INSTANCE);
        return AdvanceResult::ADVANCED;
    }
    // An empty message means the request could not be formed, for example because the host did not
    // resolve for SOCKS. Otherwise "check again" lets the connector go on to send in the same
    // pass, without waiting for the socket.
    if (!connector.m_pending.empty()) {
        connector._setState(GenericProxyTunnelSendState::INSTANCE);
        return AdvanceResult::ADVANCED_CHECK_AGAIN;
    }
    QBLOG(QB_PROXY_CONNECTOR, INFO, "Could not form tunnel negotiation message to: ", connector.toString());
    connector._negotiationFailed(false);
    return AdvanceResult::NEGOTIATION_ERROR;
}

const AdvanceResult& QBProxyConnector::ConnectedState::advance(QBProxyConnector& connector,
                                                               QBNetTcpSocket* socket) const {
    // The usual case: there is no handshake left to run, and the state has no successor to move
    // to.
    if (!connector.m_tunnelSslPending) {
        return AdvanceResult::NO_CHANGE;
    }
    // The SSL handshake through the tunnel runs here, step by step, so that the owner waits for
    // what it needs instead of sending into a handshake.
    int flags = QBNetWantNothing;
    if (!QBNetTcpSocketOpenContinue(socket, &flags)) {
        QBLOG(QB_PROXY_CONNECTOR, INFO, "SSL negotiation through proxy failed: ", connector.toString());
        // Cleared on failure as well as on success, so that a later advance does not continue a
        // handshake that is over.
        connector.m_tunnelSslPending = false;
        // The SSL layer is gone from the socket: nothing may leave it in plain text now.
        QBNetTcpSocketShutdown(socket);
        return AdvanceResult::DISCONNECTED;
    }
    if (const AdvanceResult* waiting = stillWaiting(flags)) {
        return *waiting;
    }
    // Clearing the flag is what ends the handshake phase; the state object itself stays Connected
    // throughout.
    connector.m_tunnelSslPending = false;
    QBLOG(QB_PROXY_CONNECTOR, TRACE, "SSL established through proxy to: ", connector.toString());
    return AdvanceResult::ADVANCED;
}

// Sends as much of the request as the socket takes and stays in this state until m_pending is
// empty, so a request may leave in several passes.
const AdvanceResult& QBProxyConnector::GenericProxyTunnelSendState::advance(QBProxyConnector& connector,
                                                                            QBNetTcpSocket* socket) const {
    if (!connector.m_pending.empty()) {
        QBNetTcpSocketSendString(socket, connector.m_pending);
        // The send's own result is not looked at: a dead socket shows here, and a partial send
        // shows as bytes left in m_pending.
        if (!QBNetTcpSocketIsAlive(socket)) {
            QBLOG(QB_PROXY_CONNECTOR, INFO, "Proxy connection died: ", connector.toString());
            connector._negotiationFailed(false);
            return AdvanceResult::NEGOTIATION_ERROR;
        }
    } else {
        QBLOG(QB_PROXY_CONNECTOR, WARN, "Nothing to send");
    }
    if (!connector.m_pending.empty()) {
        return AdvanceResult::NO_CHANGE_WANTS_WRITE;
    }
    // m_pending is empty at this point, and the receiving state relies on that: it collects the
    // reply in the same buffer.
    connector._setState(GenericProxyTunnelReceiveState::INSTANCE);
    return AdvanceResult::ADVANCED;
}

const AdvanceResult& QBProxyConnector::GenericProxyTunnelReceiveState::advance(QBProxyConnector& connector,
                                                                               QBNetTcpSocket* socket) const {
    // Appended, since a reply may arrive in pieces; the bytes of earlier passes stay in front
    // until a whole reply can be read.
    const int received = QBNetTcpSocketRecvAppend(socket, connector.m_pending, TUNNEL_RECEIVE_CHUNK);
    if (received == 0) {
        // Zero bytes on a living socket just means nothing has come yet.
        if (QBNetTcpSocketIsAlive(socket)) {
            return AdvanceResult::NO_CHANGE_WANTS_READ;
        }
        QBLOG(QB_PROXY_CONNECTOR, INFO, "Proxy connection died: ", connector.toString());
        // Unlike a death while sending, a proxy that hangs up after it got the whole request
        // permits the fallback.
        connector._negotiationFailed(true);
        return AdvanceResult::NEGOTIATION_ERROR;
    }
    if (connector.m_proxyType == &ProxyType::GENERIC_HTTP_TUNNEL) {
        return _httpReply(connector, socket);
    }
    if (connector.m_proxyType == &ProxyType::SOCKS_TUNNEL) {
        return _socksReply(connector, socket);
    }
    QBLOG(QB_PROXY_CONNECTOR, WARN, "Unexpected proxy type '", connector.m_proxyType->toString(), "'");
    connector._negotiationFailed(false);
    return AdvanceResult::NEGOTIATION_ERROR;
}

// Judges the reply in two steps. The head is first parsed on its own to learn the status code,
// because the response object must know whether a body follows before it reads on. Then the
// response object consumes the bytes, and the code picks success, fallback, a retry with
// credentials or failure.
const AdvanceResult& QBProxyConnector::GenericProxyTunnelReceiveState::_httpReply(QBProxyConnector& connector,
                                                                                  QBNetTcpSocket* socket) {
    QBHttpResponse& reply = connector.m_proxyResponse;
    if (!reply.headersReceived()) {
        QBData head;
        if (head.deserialize(connector.m_pending, true) == 0) {
            // An incomplete head is waited for only up to this size; otherwise a proxy that never
            // ends its head would make m_pending grow without limit.
            if (connector.m_pending.size() < QBHttpResponse::MAX_HEAD_SIZE) {
                return AdvanceResult::NO_CHANGE_WANTS_READ;
            }
            QBLOG(QB_PROXY_CONNECTOR, WARN, "Proxy reply head is longer than ", QBHttpResponse::MAX_HEAD_SIZE,
                  " bytes: ", connector.toString());
            connector._negotiationFailed(false);
            return AdvanceResult::NEGOTIATION_ERROR;
        }
        // A 2xx answer to CONNECT has no body: whatever its length headers say, the bytes behind
        // its head already belong to the tunnel.
        const int code = statusCodeOf(head.getMethod());
        if (code >= 200 && code < 300) {
            reply.setIsHead(true);
        }
        reply.setMaxBodySize(kProxyReplyBodyLimit);
    }
    size_t consumed = 0;
    reply.read(connector.m_pending, consumed);
    // Only what the reply used is removed. Behind a 200 the rest belongs to the tunnel, and the
    // connector's recv hands it out first.
    connector.m_pending.erase(0, consumed);
    // Only the head decides; a body is awaited when it has a known length and can be read.
    if (!reply.headersReceived() || (!reply.isComplete() && !reply.isError() && reply.isBodyLengthKnown())) {
        // A 407 that announces 500 body bytes of which 200 have come waits here. With an unknown
        // length, or after an error in reading the body, the head alone is judged at once.
        return AdvanceResult::NO_CHANGE_WANTS_READ;
    }

    const std::string statusLine = reply.getMethod();
    const int code = statusCodeOf(statusLine);
    // Only 200 opens the tunnel. A 204, say, was read without a body above but ends as an
    // unexpected response below.
    if (code == 200) {
        if (!connector._proxyTunnelEstablished(socket)) {
            QBLOG(QB_PROXY_CONNECTOR, WARN, "Could not start SSL through proxy to: ", connector.toString());
            connector._negotiationFailed(false);
            return AdvanceResult::NEGOTIATION_ERROR;
        }
        connector._setState(ConnectedState::INSTANCE);
        // With SSL still to run, "check again" makes the connector call the Connected state next,
        // which takes the first handshake step.
        return connector.m_tunnelSslPending ? AdvanceResult::ADVANCED_CHECK_AGAIN : AdvanceResult::ADVANCED;
    }
    // With these codes the proxy turns down the CONNECT itself, so the fallback is permitted.
    if (code == 403 || code == 405 || code == 501 || code == 502) {
        QBLOG(QB_PROXY_CONNECTOR, INFO, "Proxy connection failed with response '", statusLine,
              "': ", connector.toString());
        connector._negotiationFailed(true);
        return AdvanceResult::NEGOTIATION_ERROR;
    }
    if (code == 407) {
        const std::string scheme = reply.getValue(QBHttpResponse::Header::PROXY_AUTHENTICATE.toString());
        // Lower-cased first, so that "Basic realm=..." is found in any spelling.
        if (QBToLower(scheme).find("basic") != std::string::npos) {
            // Counted before the test: with a limit of 3, the first three 407 answers ask for
            // credentials and the fourth fails the proxy. The count has to outlive the reset
            // below, or wrong credentials could be retried forever.
            if (++connector.m_authRetries > MAX_AUTH_RETRIES) {
                QBLOG(QB_PROXY_CONNECTOR, WARN, "Proxy refused credentials ", MAX_AUTH_RETRIES, " times: ",
                      connector.toString());
                connector._negotiationFailed(false);
                return AdvanceResult::NEGOTIATION_ERROR;
            }
            if (requestCredentials(connector.m_credentials, connector.m_connectionAddress,
                                   connector.m_username, connector.m_password)) {
                // The same proxy is tried again with the new credentials.
                connector.reset();
                // Reported as an error although a retry follows, because this attempt is over;
                // _negotiationFailed is left out on purpose, as the proxy has not been given up.
                return AdvanceResult::NEGOTIATION_ERROR;
            }
            connector._negotiationFailed(false);
            return AdvanceResult::NEGOTIATION_ERROR;
        }
        QBLOG(QB_PROXY_CONNECTOR, WARN, "Proxy requires unsupported authentication scheme '", scheme,
              "': ", connector.toString());
        connector._negotiationFailed(false);
        return AdvanceResult::NEGOTIATION_ERROR;
    }
    QBLOG(QB_PROXY_CONNECTOR, WARN, "Unexpected proxy response '", statusLine, "': ", connector.toString());
    connector._negotiationFailed(false);
    return AdvanceResult::NEGOTIATION_ERROR;
}

// Waits for the fixed-size reply, checks it, and then starts the tunnel the same way as the HTTP
// path.
const AdvanceResult& QBProxyConnector::GenericProxyTunnelReceiveState::_socksReply(
    QBProxyConnector& connector, QBNetTcpSocket* socket) {
    if (connector.m_pending.size() < QB_NET_SOCKS_REPLY_SIZE) {
        return AdvanceResult::NO_CHANGE_WANTS_READ;
    }
    if (!QBNetProxySocksResponseOk(connector.m_pending)) {
        QBLOG(QB_PROXY_CONNECTOR, INFO, "SOCKS negotiation failure: ", connector.toString());
        connector._negotiationFailed(false);
        return AdvanceResult::NEGOTIATION_ERROR;
    }
    // With 10 bytes in the buffer, 8 are the reply and the last 2 stay as the first bytes of the
    // tunnel.
    connector.m_pending.erase(0, QB_NET_SOCKS_REPLY_SIZE);
    if (!connector._proxyTunnelEstablished(socket)) {
        QBLOG(QB_PROXY_CONNECTOR, WARN, "Could not start SSL through proxy to: ", connector.toString());
        connector._negotiationFailed(false);
        return AdvanceResult::NEGOTIATION_ERROR;
    }
    connector._setState(ConnectedState::INSTANCE);
    return connector.m_tunnelSslPending ? AdvanceResult::ADVANCED_CHECK_AGAIN : AdvanceResult::ADVANCED;
}
