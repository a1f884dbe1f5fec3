/*
 * Implements the steps of an exchange, each working on the broker passed in and answering with a
 * result that update acts on. A proxy script's answer leads to a reconnect, Send empties the head
 * and then the body into the connector, and Receive feeds what arrives to the response until that
 * is complete. A complete answer then ends the exchange, follows a redirect or retries for proxy
 * credentials. Send and Receive share the socket timer, which restarts whenever bytes move. The
 * states switch the broker only forward, to Receive and Complete; errors and reconnects are left
 * to update.
 */
#include "QBHttpBrokerStates.h"

#include "QBCheck.h"
#include "QBHttpRequest.h"
#include "QBLog.h"
#include "QBNetAddress.h"
#include "QBNetTcpSocket.h"
#include "QBNetUrl.h"
#include "QBProxyConnector.h"
#include "QBString.h"

// An exchange's data lives in the broker, so one object per state serves any number of brokers.
// Code tests the state by comparing addresses with these instances.
const QBHttpBroker::DisconnectedState QBHttpBroker::DisconnectedState::INSTANCE;
const QBHttpBroker::ProxyScriptState QBHttpBroker::ProxyScriptState::INSTANCE;
const QBHttpBroker::SendState QBHttpBroker::SendState::INSTANCE;
const QBHttpBroker::ReceiveState QBHttpBroker::ReceiveState::INSTANCE;
const QBHttpBroker::CompleteState QBHttpBroker::CompleteState::INSTANCE;
const QBHttpBroker::ErrorState QBHttpBroker::ErrorState::INSTANCE;

namespace {

using AdvanceResult = QBHttpBroker::State::AdvanceResult;
using ConnectorResult = QBProxyConnector::Result;

// Scheme, host and port of an origin "scheme://host[:port]", in the form in which equal
// origins compare equal (lower case, the default port written out).
std::string canonicalOrigin(const std::string& origin) {
    const size_t separator = origin.find("://");
    // Text without a scheme is only lower-cased, with no default port to add.
    if (separator == std::string::npos) {
        return QBToLower(origin);
    }
    const std::string scheme = QBToLower(origin.substr(0, separator));
    std::string hostPort = QBToLower(origin.substr(separator + 3));
    // User information is not part of an origin. The last "@" is taken, as the host begins behind
    // it.
    const size_t at = hostPort.rfind('@');
    if (at != std::string::npos) {
        hostPort.erase(0, at + 1);
    }
    if (hostPort.find(':') == std::string::npos) {
        hostPort += scheme == "https" ? ":443" : ":80";
    }
    return scheme + "://" + hostPort;
}

// The name=value part of a "Set-Cookie" value, without its attributes.
std::string cookiePair(const std::string& setCookie) {
    // "id=7; Path=/; HttpOnly" gives "id=7". Without a semicolon the whole value is taken, and an
    // empty value stays empty, which the caller checks for.
    std::string pair = setCookie.substr(0, setCookie.find(';'));
    QBTrim(pair);
    return pair;
}

}  // namespace

// Reached when no send has been made or when openSocket gave no socket. In the second case this
// ERROR is how the owner learns of the failed connection, one update later.
const AdvanceResult& QBHttpBroker::DisconnectedState::advance(QBHttpBroker&, int64_t) const {
    QBLOG(QB_HTTP_BROKER, WARN, "State is ", toString(), " and cannot be advanced");
    return AdvanceResult::ERROR;
}

// Polling a failed exchange again is harmless: the result keeps update returning false and the
// state stays as it is.
const AdvanceResult& QBHttpBroker::ErrorState::advance(QBHttpBroker&, int64_t) const {
    QBLOG(QB_HTTP_BROKER, TRACE, "State is ", toString(), " and cannot be advanced");
    return AdvanceResult::ERROR;
}

// NO_CHANGE makes update report complete again, so an owner may go on polling after the end.
const AdvanceResult& QBHttpBroker::CompleteState::advance(QBHttpBroker&, int64_t) const {
    QBLOG(QB_HTTP_BROKER, TRACE, "State is already ", toString());
    return AdvanceResult::NO_CHANGE;
}

// ---- Proxy script ----

const AdvanceResult& QBHttpBroker::ProxyScriptState::advance(QBHttpBroker& broker, int64_t timeoutMs) const {
    QBProxyConnector* connector = broker.m_connector;
    if (connector == nullptr) {
        QBLOG(QB_HTTP_BROKER, WARN, "No connector while waiting for the proxy script for URL '", broker.m_urlKey,
              "'");
        return AdvanceResult::ERROR;
    }
    // A timeout of 60000 ms is cut to 250000 microseconds, 100 ms stays 100000 and 0 does not
    // wait. The cut lets updateUntilFinished look at its deadline and at termination requests
    // between steps.
    const int64_t waitUsec = timeoutMs * 1000 < WAIT_SLICE_USEC ? timeoutMs * 1000 : WAIT_SLICE_USEC;
    // Once the answer is there, the same connector must be kept, hence RECONNECT: a new connector
    // would have to consult the script again.
    if (connector->awaitingProxyScript(waitUsec)) {
        return AdvanceResult::NO_CHANGE;
    }
    // The connection list is known: the exchange connects to its first address.
    return AdvanceResult::RECONNECT;
}

// ---- Send ----

const AdvanceResult& QBHttpBroker::SendState::advance(QBHttpBroker& broker, int64_t timeoutMs) const {
    QBNetTcpSocket* socket = broker.m_socket;
    if (socket == nullptr) {
        QBLOG(QB_HTTP_BROKER, TRACE, "Socket is NULL for URL '", broker.m_urlKey, "'");
        return AdvanceResult::ERROR;
    }
    QBProxyConnector* connector = broker.m_connector;
    // While the connection is negotiated (a tunnel reply, an SSL handshake) the connector may
    // wait for the peer: waiting for writability then would return at once, again and again.
    const int wanted = connector != nullptr ? connector->getWantedFlags() : QBNetWantWrite;
    bool fired = false;
    // A failed wait (no entry, a dead socket) goes on as if ready, so that the send reports why.
    const bool ready = !broker.waitForSocketEvent(wanted, timeoutMs * 1000, fired) || fired;
    if (ready) {
        QBASSERT(QB_HTTP_BROKER, connector != NULL);
        int sent = 0;
        // Nothing here removes sent bytes, so the buffer runs empty only as the connector takes
        // them out of it.
        const ConnectorResult& result = connector->send(socket, broker.m_sendBuffer, sent);
        if (&result == &ConnectorResult::DISCONNECTED || &result == &ConnectorResult::NEGOTIATION_ERROR) {
            QBLOG(QB_HTTP_BROKER, TRACE, "Sending resulted in ", result.toString(), " for URL '",
                  broker.m_urlKey, "'");
            // A lost connection ends the exchange, whereas a failed negotiation makes update try
            // again through the same connector.
            return &result == &ConnectorResult::DISCONNECTED ? AdvanceResult::ERROR
                                                             : AdvanceResult::NEGOTIATION_ERROR;
        }
        // A step that reports no bytes leaves the timer running, so a peer that stops taking data
        // runs into the timeout.
        if (sent > 0) {
            broker.m_socketTimer.restart();
        }
        // The head is out, or the last part of the body. _fillBody either refills the buffer for
        // the next step or moves on to Receive.
        if (broker.m_sendBuffer.empty()) {
            const AdvanceResult* next = _fillBody(broker);
            if (next != nullptr) {
                return *next;
            }
        }
    }
    // Checked after a step that was ready too, since being ready does not mean that any byte
    // moved.
    return broker._checkSocketTimer("sending data to") ? AdvanceResult::ERROR : AdvanceResult::NO_CHANGE;
}

// The send buffer ran empty: the body's next part goes in, or the request is all sent (Receive).
// Null while body bytes wait to be sent.
const AdvanceResult* QBHttpBroker::SendState::_fillBody(QBHttpBroker& broker) {
    QBHttpRequest* request = broker.m_request;
    QBASSERT(QB_HTTP_BROKER, request != NULL);
    bool finished = false;
    // A text body goes in whole on the first call and is finished on the second: "abc" is copied,
    // sent, and then found done. An empty text is finished on the first call, so Receive follows
    // the head directly.
    if (!broker.m_bodyStarted) {
        broker.m_bodyStarted = true;
        if (request->isBodyText()) {
            broker.m_sendBuffer = request->getBodyText();
            finished = broker.m_sendBuffer.empty();
        }
    } else if (request->isBodyText()) {
        finished = true;
    }
    // A file body is read piece by piece, one piece per call. An empty piece marks its end; a
    // failed read ends the exchange.
    if (!request->isBodyText()) {
        if (!request->readBodyChunk(broker.m_sendBuffer)) {
            return &AdvanceResult::ERROR;
        }
        finished = broker.m_sendBuffer.empty();
    }
    if (!finished) {
        return nullptr;
    }
    QBLOG(QB_HTTP_BROKER, TRACE, "Done sending to '", broker.m_urlKey, "'");
    broker._setState(ReceiveState::INSTANCE);
    // Lets update run Receive at once instead of leaving it to the owner's next pass.
    return &AdvanceResult::ADVANCED_CHECK_AGAIN;
}

// ---- Receive ----

const AdvanceResult& QBHttpBroker::ReceiveState::advance(QBHttpBroker& broker, int64_t timeoutMs) const {
    // A dead or missing socket counts as ready as well, so that recv can tell how the connection
    // ended; for a body of unknown length that end completes the response.
    bool fired = false;
    const bool ready = broker.m_receiveMayHaveMore ||
                       !broker.waitForSocketEvent(QBNetWantRead, timeoutMs * 1000, fired) || fired;
    if (!ready) {
        return broker._checkSocketTimer("receiving data from") ? AdvanceResult::ERROR
                                                               : AdvanceResult::NO_CHANGE;
    }
    QBProxyConnector* connector = broker.m_connector;
    QBNetTcpSocket* socket = broker.m_socket;
    QBASSERT(QB_HTTP_BROKER, connector != NULL);
    QBASSERT(QB_HTTP_BROKER, socket != NULL);
    QBHttpResponse& response = broker.m_response;

    int received = 0;
    const ConnectorResult& result = connector->recv(socket, broker.m_receiveBuffer, RECEIVE_CHUNK, received);
    // A full chunk of 32768 bytes suggests that more is waiting, so the next step skips the wait;
    // with 32767 it waits for the socket again.
    broker.m_receiveMayHaveMore = &result == &ConnectorResult::OK && received >= RECEIVE_CHUNK;
    if (&result == &ConnectorResult::DISCONNECTED) {
        // The response is still incomplete here. If its length is known, bytes are missing and the
        // exchange has failed; without a length, the closed connection is itself the end of the
        // body.
        if (response.isBodyLengthKnown()) {
            QBLOG(QB_HTTP_BROKER, TRACE, "Receiving resulted in ", result.toString(), " for URL '",
                  broker.m_urlKey, "'");
            return AdvanceResult::ERROR;
        }
        QBLOG(QB_HTTP_BROKER, INFO,
              "Forcing completion due to unknown body size and closed connection for URL '", broker.m_urlKey,
              "'");
        // After a forced completion control continues below, so such an answer goes through the
        // same redirect and status handling as one that ended by itself.
        if (!response.forceCompletionDueToClosedConnection()) {
            QBLOG(QB_HTTP_BROKER, WARN, "Error occurred when forcing completion for URL '", broker.m_urlKey,
                  "'");
            return AdvanceResult::ERROR;
        }
    } else if (&result == &ConnectorResult::NEGOTIATION_ERROR) {
        QBLOG(QB_HTTP_BROKER, TRACE, "Receiving resulted in ", result.toString(), " for URL '",
              broker.m_urlKey, "'");
        // update then reconnects through the same connector, with buffer and response emptied.
        return AdvanceResult::NEGOTIATION_ERROR;
    } else if (received > 0) {
        broker.m_socketTimer.restart();
    }

    size_t consumed = 0;
    if (!response.read(broker.m_receiveBuffer, consumed)) {
        if (response.isHeadTooLarge()) {
            QBLOG(QB_HTTP_BROKER, WARN, "Response head from URL '", broker.m_urlKey, "' is longer than ",
                  QBHttpResponse::MAX_HEAD_SIZE, " bytes");
        }
        QBLOG(QB_HTTP_BROKER, WARN, "Error occurred when reading for URL '", broker.m_urlKey, "'");
        return AdvanceResult::ERROR;
    }
    // What the response did not take, such as a piece still too short to parse, stays in front of
    // the bytes of the next step.
    broker.m_receiveBuffer.erase(0, consumed);
    if (!response.isComplete()) {
        // Data may have come without completing the answer. The timer was restarted if so, and
        // expires only when the server falls silent.
        return broker._checkSocketTimer("receiving data from") ? AdvanceResult::ERROR
                                                               : AdvanceResult::NO_CHANGE;
    }
    broker.m_receiveBuffer.clear();
    broker.m_receiveMayHaveMore = false;

    const int code = response.getStatusCode();
    // 304 tells that a stored copy is still good and names no new place, so it ends as an ordinary
    // answer. The other 3xx codes are treated as redirects and fail without a usable Location.
    if (code >= 300 && code <= 399 && code != 304) {
        return _redirect(broker);
    }
    // Only a proxy used without a tunnel can ask for proxy credentials; the same answer from the
    // destination itself is an ordinary unhandled status.
    if (code == 407 && &connector->getProxyType() == &QBProxyConnector::ProxyType::GENERIC_HTTP) {
        return _proxyAuthentication(broker);
    }
    // Only logged: a 404 or 500 also ends in Complete, so the owner has to look at the status code
    // itself.
    if (code != 200 && code != 206) {
        QBLOG(QB_HTTP_BROKER, WARN, "Unhandled status code ", code, " from URL '", broker.m_urlKey, "'");
    }
    QBHttpRequest* request = broker.m_request;
    QBASSERT(QB_HTTP_BROKER, request != NULL);
    // Closed only now that the request will not be repeated. The redirect and 407 paths return
    // earlier because update still has to rewind the file for them.
    request->closeBodyFile();
    broker._setState(CompleteState::INSTANCE);
    return AdvanceResult::ADVANCED;
}

const AdvanceResult& QBHttpBroker::ReceiveState::_redirect(QBHttpBroker& broker) {
    // Counts the redirect before its target is examined, so one with an invalid Location has been
    // counted too.
    if (!broker._requestRedirect()) {
        return AdvanceResult::ERROR;
    }
    QBHttpRequest* request = broker.m_request;
    QBASSERT(QB_HTTP_BROKER, request != NULL);
    const QBHttpResponse& response = broker.m_response;
    const std::string urlKey = broker.m_urlKey;

    std::string oldUrl;
    QBHttpRequest::getRequestTarget(request->getMethod(), oldUrl);
    if (oldUrl.empty() || oldUrl.starts_with("/")) {
        oldUrl = urlKey + oldUrl;  // relative references are taken from the URL asked for
    }
    const std::string location = response.getHeader(QBHttpResponse::Header::LOCATION);
    const std::string newUrl = QBNet::resolveLocation(oldUrl, location);
    // The empty Location needs its own test: resolved as a relative reference it yields the old
    // URL, which is valid and would merely repeat the request.
    if (location.empty() || !QBIsValidHttpUrl(newUrl)) {
        QBLOG(QB_HTTP_BROKER, WARN, "Invalid location '", location, "' provided in redirect for '", urlKey,
              "', aborting");
        return AdvanceResult::ERROR;
    }
    const std::string newOrigin = QBNet::httpUrlOrigin(newUrl);

    // Credentials and cookies belong to their origin: another origin gets neither.
    const std::string& cookieName = QBHttpRequest::Header::COOKIE.toString();
    if (canonicalOrigin(newOrigin) != canonicalOrigin(urlKey)) {
        // Removed from the request itself, so a later redirect back to the first origin does not
        // bring them back.
        request->removeValue(QBHttpRequest::Header::AUTHORIZATION.toString());
        request->removeValue(cookieName);
    } else {
        const std::string pair = cookiePair(response.getHeader(QBHttpResponse::Header::SET_COOKIE));
        if (!pair.empty()) {
            std::string cookie = request->getValue(QBHttpRequest::Header::COOKIE);
            // A present "a=1" and a new "b=2" are sent as "a=1; b=2", the separator of the Cookie
            // header.
            if (!cookie.empty()) {
                cookie += "; ";
            }
            cookie += pair;
            request->setValue(QBHttpRequest::Header::COOKIE, cookie);
        }
    }

    if (!QBHttpRequest::updateForRedirect(newUrl, *request)) {
        QBLOG(QB_HTTP_BROKER, WARN, "Could not update request for direct to '", newUrl, "' from '", urlKey,
              "', aborting");
        return AdvanceResult::ERROR;
    }
    QBLOG(QB_HTTP_BROKER, INFO, "Redirecting from '", oldUrl, "' to '", newUrl, "', redirect attempt ",
          broker.m_redirectCount, "/", MAX_REDIRECTS);
    // Must be set before returning, because update then calls _sendNew, which takes its
    // destination from m_urlKey. The paths that fail above leave the old origin in place.
    broker.m_urlKey = newOrigin;
    return AdvanceResult::RESTART_CONNECTOR;
}

const AdvanceResult& QBHttpBroker::ReceiveState::_proxyAuthentication(QBHttpBroker& broker) {
    const std::string scheme = broker.m_response.getHeader(QBHttpResponse::Header::PROXY_AUTHENTICATE);
    const std::string basic = QBHttpRequest::BASIC;
    // Only the start is compared, without regard to case, because parameters such as a realm
    // follow the scheme's name.
    if (QBStartsWithI(scheme, basic)) {
        // False when the retries are used up or no credentials could be had; in both cases the
        // next address gets its turn.
        if (broker._requestProxyCredentials()) {
            QBLOG(QB_HTTP_BROKER, INFO, "Retrying new credentials for proxy authentication scheme '", basic,
                  "' for URL '", broker.m_urlKey, "'");
            // Reconnects through the same connector. The new credentials enter the request when
            // _prepareToSend looks them up.
            return AdvanceResult::RECONNECT;
        }
        QBLOG(QB_HTTP_BROKER, INFO, "Could not acquire new credentials for proxy authentication scheme '",
              basic, "', so trying next connection address for URL '", broker.m_urlKey, "'");
        return AdvanceResult::RECONNECT_NEXT;
    }
    QBLOG(QB_HTTP_BROKER, WARN, "Proxy requires unsupported authentication scheme '", scheme,
          "': ", broker.m_connector->toString());
    // Another address may lead to a proxy with a scheme that can be answered, or to none at all;
    // when the list is used up, _sendExisting ends the exchange in Error.
    return AdvanceResult::RECONNECT_NEXT;
}
