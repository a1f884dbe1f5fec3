/*
 * Carries one HTTP exchange from URL to response by running the current state's advance and
 * turning its result into a next step. The states work on the broker's members and hand back a
 * result; closing, reopening and restarting are left to update. _sendNew builds a connector for
 * the origin in m_urlKey, _sendExisting opens a socket through the connector at hand, and
 * _prepareToSend fills the send buffer and enters Send. A reused connection skips the first two.
 * Since _closeConnection also resets the response, the timer and the state, whatever must outlast
 * it has to be set afterwards.
 */
#include "QBHttpBroker.h"

#include <list>

#include "QBAbort.h"
#include "QBCheck.h"
#include "QBHttpBrokerStates.h"
#include "QBHttpRequest.h"
#include "QBLog.h"
#include "QBNetEventSet.h"
#include "QBNetSsl.h"
#include "QBNetTcpSocket.h"
#include "QBNetUrl.h"
#include "QBProxyConnector.h"
#include "QBString.h"
#include "QBTimeClock.h"
#include "QBUrlCredentialsManager.h"

using AdvanceResult = QBHttpBroker::State::AdvanceResult;

// Results are compared by address, so a state must return a reference to one of these objects. A
// copy would match no branch in update and pass for a step without consequences.
const AdvanceResult AdvanceResult::ERROR("Error");
const AdvanceResult AdvanceResult::NEGOTIATION_ERROR("Negotiation Error");
const AdvanceResult AdvanceResult::NO_CHANGE("No change");
const AdvanceResult AdvanceResult::ADVANCED("Advanced");
const AdvanceResult AdvanceResult::ADVANCED_CHECK_AGAIN("Advanced - Check again");
const AdvanceResult AdvanceResult::RESTART_CONNECTOR("Restart connector");
const AdvanceResult AdvanceResult::RECONNECT("Reconnect");
const AdvanceResult AdvanceResult::RECONNECT_NEXT("Reconnect next");

namespace {

// The request as the trace line shows it: credentials of either kind are not written out.
std::string redactCredentials(const std::string& head) {
    std::string out;
    size_t pos = 0;
    while (pos < head.size()) {
        size_t end = head.find("\r\n", pos);
        // end moves past the line break, so that line keeps its own and pos lands on the next
        // line. A last piece without a line break runs to the end of the text.
        end = end == std::string::npos ? head.size() : end + 2;
        const std::string line = head.substr(pos, end - pos);
        if (QBStartsWithI(line, "authorization:") || QBStartsWithI(line, "proxy-authorization:")) {
            // The name stays visible up to its colon: "Authorization: Basic abc" is logged as
            // "Authorization:(hidden)".
            out += line.substr(0, line.find(':') + 1) + "(hidden)\r\n";
        } else {
            out += line;
        }
        pos = end;
    }
    return out;
}

}  // namespace

QBHttpBroker::QBHttpBroker(QBUrlCredentialsManager* credentials, bool followRedirects,
                           const std::string& certFile)
    : m_state(&DisconnectedState::INSTANCE),
      m_certFile(certFile),
      m_credentials(credentials),
      m_followRedirects(followRedirects) {
    m_eventSet = QBNetEventSetOpen();
    // The timer only gets its duration here; _prepareToSend is the first to start it.
    m_socketTimer.duration = SOCKET_TIMEOUT_USEC;
    m_socketTimer.start = 0;
}

QBHttpBroker::~QBHttpBroker() {
    // reset must come first: it takes the socket's entry out of m_eventSet and deletes the
    // connector, which was given m_sslContext, before either of the two is destroyed.
    reset();
    QBNetSslDestroyContext(m_sslContext);
    m_sslContext = nullptr;
    QBNetEventSetClose(m_eventSet);
}

bool QBHttpBroker::send(const std::string& url, QBHttpRequest* request, const std::string& proxyUrl) {
    QBASSERT(QB_HTTP_BROKER, request != NULL);
    if (request == m_request) {
        m_request = nullptr;  // handed back by its owner: keep it through the reset
    }
    // reset clears the URL key, the proxy and the redirect count, so the new target is stored
    // after it.
    reset();
    m_urlKey = QBNet::httpUrlOrigin(url);
    m_proxyUrl = proxyUrl;
    _establishRequest(request);
    return _sendNew();
}

bool QBHttpBroker::sendTryReuse(const std::string& url, QBHttpRequest* request, const std::string& proxyUrl,
                                bool allowNewConnection, bool& createdNewConnection) {
    QBASSERT(QB_HTTP_BROKER, request != NULL);
    createdNewConnection = false;
    // The comparisons come first because canReuseConnection polls the socket.
    if (m_urlKey == QBNet::httpUrlOrigin(url) && m_proxyUrl == proxyUrl && canReuseConnection()) {
        // Only the state of the last answer goes; socket and connector stay. A pointer taken
        // earlier from getResponse now shows the emptied response.
        _resetResponse();
        _establishRequest(request);
        if (_prepareToSend()) {
            return true;
        }
        QBLOG(QB_HTTP_BROKER, WARN,
              "Could not prepare to send even though connection could be reused for URL '", url, "'");
        // The broker already owns the request at this point, so it is freed by a later reset or
        // exchange, not here.
        _setState(ErrorState::INSTANCE);
        return false;
    }
    if (allowNewConnection) {
        QBLOG(QB_HTTP_BROKER, TRACE, "Could not reuse any connection to URL '", url, "', proxy URL '",
              proxyUrl, "', so creating new");
        createdNewConnection = true;
        return send(url, request, proxyUrl);
    }
    QBLOG(QB_HTTP_BROKER, WARN, "Attempt to reuse connection to url '", url, "', proxy URL '", proxyUrl,
          "' failed and not allowed to create new connection, so deleting request");
    _setState(ErrorState::INSTANCE);
    // The caller may pass the request the broker already holds. Without this, m_request would
    // dangle after the delete and the next reset would delete it again.
    if (request == m_request) {
        m_request = nullptr;
    }
    delete request;
    return false;
}

void QBHttpBroker::_establishRequest(QBHttpRequest* request) {
    QBASSERT(QB_HTTP_BROKER, request != NULL);
    // Passing the request already held is allowed; deleting it first would free the very object
    // about to be sent.
    if (m_request != request) {
        delete m_request;
        m_request = request;
    }
}

bool QBHttpBroker::_sendNew() {
    // Callers must have removed the old connector, through reset or _resetConnector, since the
    // pointer is overwritten below.
    QBASSERT(QB_HTTP_BROKER, m_connector == NULL);
    std::string destination;
    bool useSsl = false;
    if (QBIsValidHttpUrl(m_urlKey)) {
        if (QBStartsWithI(m_urlKey, QBNet::HTTP_PREFIX)) {
            destination = m_urlKey.substr(std::char_traits<char>::length(QBNet::HTTP_PREFIX));
        } else if (QBStartsWithI(m_urlKey, QBNet::HTTPS_PREFIX)) {
            destination = m_urlKey.substr(std::char_traits<char>::length(QBNet::HTTPS_PREFIX));
            useSsl = true;
            // The context is made once and kept until the destructor, so later https exchanges and
            // redirects share it.
            if (m_sslContext == nullptr) {
                QBLOG(QB_HTTP_BROKER, INFO,
                      "Using HTTPS and no SSL context specified, so creating default context");
                m_sslContext = QBNetSslCreateContext(m_certFile, "", QBNetSslFlagFullCheck, "");
                if (m_sslContext == nullptr) {
                    QBLOG(QB_HTTP_BROKER, WARN, "Could not create necessary SSL context for URL '", m_urlKey,
                          "'");
                    _setState(ErrorState::INSTANCE);
                    return false;
                }
            }
        }
    }
    // Catches both a URL that is not valid HTTP and one with nothing behind its scheme.
    if (destination.empty()) {
        QBLOG(QB_HTTP_BROKER, WARN, "Invalid URL '", m_urlKey, "'");
        _setState(ErrorState::INSTANCE);
        return false;
    }
    m_connector = new QBProxyConnector(destination, useSsl ? m_sslContext : nullptr, m_proxyUrl,
                                       m_credentials, m_nonConnectFallbackAllowed, false);
    // Every redirect builds a fresh connector, so the ports are handed over each time, before
    // openSocket can run.
    m_connector->setRefusedPorts(m_refusedPorts);
    // The count starts anew with each connector, thus also after a redirect, but not when the same
    // connector moves on to another address.
    m_proxyAuthRetries = 0;
    if (m_connector->awaitingProxyScript()) {
        QBLOG(QB_HTTP_BROKER, INFO, "Waiting for the proxy script's answer before connecting for URL '",
              m_urlKey, "'");
        // _closeConnection sets Disconnected, so the waiting state has to be set after it.
        _closeConnection();
        _setState(ProxyScriptState::INSTANCE);
        return true;
    }
    return _sendExisting();
}

bool QBHttpBroker::_sendExisting() {
    QBASSERT(QB_HTTP_BROKER, m_connector != NULL);
    // The old connection goes first, and with it the buffers and the partial response, so that a
    // retry starts from an empty exchange.
    _closeConnection();
    if (!m_connector->hasConnectionAddresses()) {
        QBLOG(QB_HTTP_BROKER, INFO, "No connections left for '", m_urlKey, "'");
        _setState(ErrorState::INSTANCE);
        return false;
    }
    m_socket = m_connector->openSocket();
    m_refusedPort = m_refusedPort || m_connector->refusedPort();
    if (m_socket == nullptr) {
        // Every address failed to open: the next update reports it from the Disconnected state.
        return true;
    }
    m_socketEntry = QBNetEventSetAddTCPSocketEntry(m_eventSet, m_socket);
    return _prepareToSend();
}

bool QBHttpBroker::_prepareToSend() {
    QBASSERT(QB_HTTP_BROKER, m_request != NULL);
    QBASSERT(QB_HTTP_BROKER, m_connector != NULL);
    // This kind of proxy gets no tunnel: the request itself is written for the proxy, with its
    // credentials. In the other cases the destination's own form of the request is sent.
    if (&m_connector->getProxyType() == &QBProxyConnector::ProxyType::GENERIC_HTTP) {
        const std::string& address = m_connector->getConnectionAddress();
        // Looked up for every send. After a 407, _closeConnection has already cleared the pair
        // that _requestProxyCredentials obtained, so the retry depends on the manager returning it
        // here.
        const bool found =
            m_credentials != nullptr && m_credentials->get(address, m_proxyUsername, m_proxyPassword);
        if (found) {
            QBLOG(QB_HTTP_BROKER, INFO, "Retrieved credentials for proxy URL '", address, "'");
        } else {
            m_proxyUsername.clear();
            m_proxyPassword.clear();
        }
        // Null pointers, not empty strings, tell the serializer that there are no credentials.
        if (!QBHttpRequest::serializeHeadersForNonConnectProxy(m_sendBuffer, m_urlKey, *m_request,
                                                               found ? &m_proxyUsername : nullptr,
                                                               found ? &m_proxyPassword : nullptr)) {
            QBLOG(QB_HTTP_BROKER, WARN, "Error when serializing data to URL '", m_urlKey, "'");
            _setState(ErrorState::INSTANCE);
            return false;
        }
    } else {
        m_sendBuffer = m_request->serialize();
    }
    if (m_sendBuffer.empty()) {
        QBLOG(QB_HTTP_BROKER, WARN, "No message to send to URL '", m_urlKey, "'");
        _setState(ErrorState::INSTANCE);
        return false;
    }
    // An answer to HEAD carries no body even if its headers state a length, so the response must
    // know the method before the first byte is read.
    m_response.setIsHead(QBHttpRequest::isHeadRequest(m_request->getMethod()));
    if (QBLOG_ENABLED(QB_HTTP_BROKER, TRACE)) {
        QBLOG(QB_HTTP_BROKER, TRACE, "Sending request:\n", redactCredentials(m_sendBuffer));
    }
    _setState(SendState::INSTANCE);
    // Started before any byte has moved, so the time to connect and negotiate counts against the
    // timeout too.
    m_socketTimer.restart();
    return true;
}

void QBHttpBroker::_closeConnection() {
    // Callers that want another state, such as Error or Proxy script, must set it after this call.
    _setState(DisconnectedState::INSTANCE);
    if (m_socketEntry != nullptr) {
        // The entry refers to the socket, so it leaves the event set before the socket is closed.
        QBNetEventSetRemoveEntry(m_socketEntry, m_eventSet);
        m_socketEntry = nullptr;
    }
    if (m_socket != nullptr) {
        QBNetTcpSocketClose(m_socket);
        m_socket = nullptr;
    }
    m_proxyUsername.clear();
    m_proxyPassword.clear();
    _resetResponse();
}

void QBHttpBroker::_resetResponse() {
    // Clears what belongs to one request and its answer. Socket, connector, request and redirect
    // count stay, which lets a reused connection and a retry share this step.
    m_sendBuffer.clear();
    m_receiveBuffer.clear();
    m_receiveMayHaveMore = false;
    m_bodyStarted = false;
    m_response.reset();
    m_socketTimer.start = 0;
    m_timedOut = TimedOut::NO;
    m_refusedPort = false;
    m_tooManyRedirects = false;
}

// Keeps the URL key, the proxy, the request and the redirect count, because after a redirect
// _sendNew goes on with them.
void QBHttpBroker::_resetConnector() {
    if (m_connector != nullptr) {
        QBLOG(QB_HTTP_BROKER, INFO, "Deleting existing connector to '", m_urlKey, "'");
        delete m_connector;
        m_connector = nullptr;
    }
    _closeConnection();
}

void QBHttpBroker::reset() {
    _resetConnector();
    m_urlKey.clear();
    m_proxyUrl.clear();
    delete m_request;
    m_request = nullptr;
    m_redirectCount = 0;
}

bool QBHttpBroker::update(bool& complete, int64_t timeoutMs) {
    complete = false;
    const AdvanceResult* result = nullptr;
    // ADVANCED_CHECK_AGAIN comes from Send once the request is out, so Receive gets its first step
    // within the same call.
    do {
        result = &m_state->advance(*this, timeoutMs);
    } while (result == &AdvanceResult::ADVANCED_CHECK_AGAIN);

    if (result == &AdvanceResult::ERROR) {
        _setState(ErrorState::INSTANCE);
        return false;
    }
    if (result == &AdvanceResult::NEGOTIATION_ERROR) {
        // The connector is kept. When it has no address left, _sendExisting sets Error and returns
        // false, which ends the exchange.
        return _sendExisting();
    }
    if (result == &AdvanceResult::RESTART_CONNECTOR || result == &AdvanceResult::RECONNECT ||
        result == &AdvanceResult::RECONNECT_NEXT) {
        if (result == &AdvanceResult::RECONNECT_NEXT) {
            // Has to precede _sendExisting, which connects to whatever address the connector then
            // stands at. RECONNECT leaves that position alone.
            m_connector->skipConnectionAddress();
        }
        // Send may have read part or all of the body file. Unless it is rewound, the repeated
        // request would go out with its body cut short or missing.
        if (!_rewindBodyFile()) {
            _setState(ErrorState::INSTANCE);
            return false;
        }
        // After a redirect m_urlKey names a new destination, for which the old connector is of no
        // use.
        if (result == &AdvanceResult::RESTART_CONNECTOR) {
            _resetConnector();
            return _sendNew();
        }
        return _sendExisting();
    }
    complete = m_state == &CompleteState::INSTANCE;
    return true;
}

bool QBHttpBroker::isFinished() {
    bool complete = false;
    // The order matters: complete is read after update has set it. With a timeout of 0 the step
    // only polls.
    return !update(complete, 0) || complete;
}

bool QBHttpBroker::updateUntilFinished(int64_t maxUsec) {
    // A duration of 60000000 microseconds gives 60000 ms; zero or less falls back to the default.
    // The long value does not delay the checks below, as the waits are cut into slices.
    const int64_t timeoutMs =
        m_socketTimer.duration > 0 ? m_socketTimer.duration / 1000 : SOCKET_TIMEOUT_USEC / 1000;
    m_inBlockingWait = true;
    m_blockingDeadline = maxUsec > 0 ? QBGetTimeUsec() + maxUsec : 0;
    bool complete = false;
    bool ok = true;
    while (ok && !complete) {
        // A wait that must end early merely reports that nothing is ready. It is this check on the
        // next pass that closes the exchange.
        if (_blockingWaitMustEnd()) {
            ok = _endBlockingWait();
        } else if (!update(complete, timeoutMs)) {
            QBASSERT(QB_HTTP_BROKER, isError());
            ok = false;
        }
    }
    // Cleared so that a later polled update is not cut short by this call's deadline.
    m_inBlockingWait = false;
    m_blockingDeadline = 0;
    return ok;
}

bool QBHttpBroker::_blockingWaitMustEnd() const {
    // Outside updateUntilFinished this is false, so a polled exchange is not ended by a
    // termination request here.
    return m_inBlockingWait &&
           (QBIsTerminationRequested() || (m_blockingDeadline != 0 && QBGetTimeUsec() >= m_blockingDeadline));
}

// Ends the exchange that updateUntilFinished waits for: the connection is closed and the state
// is Error. Always false.
bool QBHttpBroker::_endBlockingWait() {
    if (QBIsTerminationRequested()) {
        QBLOG(QB_HTTP_BROKER, WARN, "Termination requested, abandoning the exchange with URL '", m_urlKey,
              "'");
    } else {
        QBLOG(QB_HTTP_BROKER, WARN, "Exchange with URL '", m_urlKey, "' took too long, abandoning it");
    }
    // A termination request is not a timeout, even if the deadline has passed as well. The note
    // must be taken before _closeConnection, because it depends on the current state.
    if (!QBIsTerminationRequested()) {
        _noteTimedOut();
    }
    const TimedOut where = m_timedOut;  // closing the connection clears it
    _closeConnection();
    m_timedOut = where;
    _setState(ErrorState::INSTANCE);
    return false;
}

bool QBHttpBroker::_rewindBodyFile() {
    if (m_request == nullptr) {
        QBLOG(QB_HTTP_BROKER, WARN, "Ignoring request to reset the body file when the request is NULL");
        return true;
    }
    // A text body needs no rewinding: _closeConnection clears m_bodyStarted, and Send then copies
    // the text from the request again.
    if (m_request->isBodyText()) {
        return true;
    }
    return m_request->rewindBodyFile();
}

const QBHttpResponse* QBHttpBroker::getResponse() const {
    // The pointer leads into the broker itself, so its content lasts only until the next exchange
    // or reset.
    return isComplete() ? &m_response : nullptr;
}

bool QBHttpBroker::isComplete() const {
    return m_state == &CompleteState::INSTANCE;
}

bool QBHttpBroker::isError() const {
    return m_state == &ErrorState::INSTANCE;
}

bool QBHttpBroker::canReuseConnection() {
    if (!isComplete() || !m_response.isConnectionReusable()) {
        return false;
    }
    bool fired = false;
    // A poll without waiting. The result is false only for a missing or dead socket; fired is
    // ignored, so a socket that is merely not writable yet still counts as reusable.
    return waitForSocketEvent(true, 0, fired);
}

bool QBHttpBroker::waitForSocketEvent(bool forWrite, int64_t timeoutUsec, bool& fired) {
    return waitForSocketEvent(forWrite ? QBNetWantWrite : QBNetWantRead, timeoutUsec, fired);
}

bool QBHttpBroker::waitForSocketEvent(int wantedFlags, int64_t timeoutUsec, bool& fired) {
    fired = false;
    if (m_socketEntry == nullptr || m_socket == nullptr) {
        QBLOG(QB_HTTP_BROKER, WARN, "No socket or socket entry for URL '", m_urlKey, "'");
        return false;
    }
    QBNetEventSetUpdateEntry(m_socketEntry, wantedFlags);
    const int64_t start = QBGetTimeUsec();
    for (;;) {
        // The remaining time is taken from the start of the call, so slices do not add up beyond
        // the timeout. A timeout of 0 still polls once; 600000 is waited for as 250000, 250000 and
        // about 100000.
        int64_t left = timeoutUsec - (QBGetTimeUsec() - start);
        if (left < 0) {
            left = 0;
        }
        std::list<QBNetEvent> events;
        QBNetEventSetWait(m_eventSet, left < WAIT_SLICE_USEC ? left : WAIT_SLICE_USEC, events);
        for (const QBNetEvent& event : events) {
            // Only the wanted readiness of the current entry counts; other events leave the loop
            // running.
            if (event.type == QBNetEventSetEntry::TCP_SOCKET && event.entry == m_socketEntry &&
                (event.flags & wantedFlags) != 0) {
                fired = true;
                return true;
            }
        }
        // Checked after the events, so that data still readable from a closed connection is
        // reported before its end.
        if (!QBNetTcpSocketIsAlive(m_socket)) {
            QBLOG(QB_HTTP_BROKER, TRACE, "Socket died while waiting for URL '", m_urlKey, "'");
            return false;
        }
        // Running out of time is no failure: the caller sees fired false and asks
        // _checkSocketTimer itself.
        if (timeoutUsec - (QBGetTimeUsec() - start) <= 0 || m_socketTimer.isExpired() ||
            _blockingWaitMustEnd()) {
            fired = false;
            return true;
        }
    }
}

bool QBHttpBroker::_checkSocketTimer(const char* activity) {
    if (!m_socketTimer.isExpired()) {
        return false;
    }
    QBLOG(QB_HTTP_BROKER, WARN, "Timer expired when ", activity, " URL '", m_urlKey, "'");
    // Must run while the state is still Send, Receive or Proxy script, since the state decides
    // what is noted.
    _noteTimedOut();
    return true;
}

void QBHttpBroker::_noteTimedOut() {
    // Waiting for the proxy script, the connection has not come up either.
    if (m_state == &SendState::INSTANCE || m_state == &ProxyScriptState::INSTANCE) {
        m_timedOut = TimedOut::SENDING;
    } else if (m_state == &ReceiveState::INSTANCE) {
        m_timedOut = TimedOut::RECEIVING;
    }
}

bool QBHttpBroker::_requestRedirect() {
    if (!m_followRedirects) {
        QBLOG(QB_HTTP_BROKER, INFO, "Got redirect when going to '", m_urlKey, "', but not set to follow");
        return false;
    }
    // Tested before counting: with a limit of 5, counts 0 to 4 pass and the sixth redirect is
    // refused.
    if (m_redirectCount >= MAX_REDIRECTS) {
        QBLOG(QB_HTTP_BROKER, WARN, "Too many redirects (", m_redirectCount, ") for '", m_urlKey, "'");
        m_tooManyRedirects = true;
        return false;
    }
    ++m_redirectCount;
    return true;
}

bool QBHttpBroker::_requestProxyCredentials() {
    QBASSERT(QB_HTTP_BROKER, m_connector != NULL);
    // Counted before testing: with a limit of 3, the fourth 407 is refused. The count stays when
    // the connector moves to its next address, so a 407 from there is refused at once.
    if (++m_proxyAuthRetries > MAX_PROXY_AUTH_RETRIES) {
        QBLOG(QB_HTTP_BROKER, WARN, "Proxy refused credentials ", MAX_PROXY_AUTH_RETRIES, " times for URL '", m_urlKey,
              "', giving up on them");
        m_proxyUsername.clear();
        m_proxyPassword.clear();
        return false;
    }
    // Uses the same address as the lookup in _prepareToSend, so that new credentials can be found
    // under it.
    return QBProxyConnector::requestCredentials(m_credentials, m_connector->getConnectionAddress(),
                                                m_proxyUsername, m_proxyPassword);
}
