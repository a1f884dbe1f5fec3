/*
 * Serves one local HTTP connection, request after request, as a small state machine. Bytes collect
 * in m_receiveBuffer until parseHead() finds a whole head; _route() then either creates an API
 * request or puts a finished answer in m_responseBuffer. _send() empties that buffer, and
 * finishRequest() goes back to reading or on to closing. A file answer lends the socket to a
 * CLICacheRequest, and until resumeSocket() neither reading nor processing touches it. The
 * caller's account is looked up at most once per connection and kept across its requests.
 */
#include "CLILocalhostConnection.h"

#include <cerrno>

#include "CLIAPIRequest.h"
#include "CLICacheRequest.h"
#include "CLIConfig.h"
#include "CLIGlobalData.h"
#include "CLILocalhostConnectionStates.h"
#include "CLIStreamingUrl.h"
#include "QBCheck.h"
#include "QBHttpCannedResponses.h"
#include "PlatformSocketOwner.h"
#include "QBLog.h"
#include "QBNetTcpSocket.h"
#include "QBEscape.h"
#include "QBString.h"
#include "QBTimeClock.h"

const char* const CLILocalhostConnection::CLIENT_ACCESS_POLICY =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?><access-policy><cross-domain-access><policy><allow-from "
    "http-request-headers=\"*\"><domain uri=\"*\"/></allow-from><grant-to><resource path=\"/\" "
    "include-subpaths=\"true\"/></grant-to></policy></cross-domain-access></access-policy>\n";

CLILocalhostConnection::CLILocalhostConnection(QBNetTcpSocket* socket, int localPort, CLISharedData& sharedData,
                                               CLIGlobalData& globalData, QBJsonLockingData& config,
                                               CLIFileCollection& files, CLIValidDomains& validDomains)
    : m_state(&ReadingState::INSTANCE),
      m_socket(socket),
      m_localPort(localPort),
      m_sharedData(sharedData),
      m_globalData(globalData),
      m_config(config),
      m_files(files),
      m_validDomains(validDomains) {
    // Lets a caller that has shut only its sending side still get its answer;
    // _goesOnAfterPeerEnd() decides whether it does.
    QBNetTcpSocketKeepAfterPeerEnd(m_socket);
    reset();
}

// True while the next step is the caller's: to send a head, or to close after the final answer. A
// connection with a lent socket does not count, since the cache request is still working on it.
bool CLILocalhostConnection::isWaiting() const {
    return !m_socketLent && (m_state == &ClosingState::INSTANCE ||
                             (m_state == &ReadingState::INSTANCE && !m_apiRequest && !m_responseReady));
}

// The clock restarts when a connection begins reading, when a head has been taken from the buffer
// and when closing begins, so the limit applies to each wait and not to the connection's whole
// life.
bool CLILocalhostConnection::_waitedTooLong() const {
    return QBGetTimeUsec() - m_waitingSinceUsec > HEAD_TIMEOUT_USEC;
}

CLILocalhostConnection::~CLILocalhostConnection() {
    if (m_state == &ClosingState::INSTANCE) {
        QBLOG(CLI_LOCALHOST_CONNECTION, INFO, "Graceful localhost connection shutdown complete");
    } else if (m_state == &ProcessingState::INSTANCE || !m_keepAlive) {
        QBLOG(CLI_LOCALHOST_CONNECTION, INFO, "Localhost connection died prematurely in state ",
              m_state->toString(), ", aborting.");
    } else {
        QBLOG(CLI_LOCALHOST_CONNECTION, INFO, "Persistent localhost connection finished in READING ");
        QBLOG(CLI_LOCALHOST_CONNECTION, TRACE, "Receive buffer: '", m_receiveBuffer, "'");
    }
    // The API request was given the socket pointer, so it goes before the socket is closed.
    deleteApiRequest();
    // A lent socket is the cache request's until it comes back; the manager closes it then.
    if (!m_socketLent) {
        QBNetTcpSocketClose(m_socket);
    }
}

// Clears what belongs to one request. m_receiveBuffer stays, as it may already hold the next
// pipelined request, and so do m_caller and m_accountKey, which hold for the whole connection.
void CLILocalhostConnection::reset() {
    m_apiRequest.reset();
    m_callWaitsForCaller = false;
    m_state = &ReadingState::INSTANCE;
    m_responseBuffer.clear();
    m_requestHead = QBData();
    m_query.clear();
    m_responseReady = false;
    m_headOnly = 0;
    m_waitingSinceUsec = QBGetTimeUsec();
}

// True means the connection is now closing and the socket should be shut down; false means it is
// ready to read another request.
bool CLILocalhostConnection::finishRequest(bool close) {
    deleteApiRequest();
    m_callWaitsForCaller = false;
    if (!m_keepAlive || close) {
        m_state = &ClosingState::INSTANCE;
        m_waitingSinceUsec = QBGetTimeUsec();
        return true;
    }
    reset();
    return false;
}

// Answers made while still parsing have no API request behind them, so the move from READING to
// PROCESSING happens here. Passing false leaves m_keepAlive as it was; it does not turn it on.
void CLILocalhostConnection::setResponseReady(bool endKeepAlive) {
    m_responseReady = true;
    if (m_state == &ReadingState::INSTANCE) {
        m_state = &ProcessingState::INSTANCE;
    }
    if (endKeepAlive) {
        m_keepAlive = false;
    }
}

void CLILocalhostConnection::deleteApiRequest() {
    m_apiRequest.reset();
}

// The pointer is handed out without giving up the connection's own copy. m_socketLent is what
// keeps the destructor from closing the socket meanwhile.
QBNetTcpSocket* CLILocalhostConnection::lendSocket() {
    m_socketLent = true;
    return m_socket;
}

void CLILocalhostConnection::resumeSocket() {
    m_socketLent = false;
    // Input may have come in during the loan, so the socket is marked readable at once.
    m_readable = true;
}

int CLILocalhostConnection::_proxyPort() const {
    return static_cast<int>(m_globalData.calc64(CLIGlobalData::PROXY_PORT));
}

// The reference is to a member that is refreshed on each call, so its text can change with the
// next call; copy it if it must last.
const std::string& CLILocalhostConnection::_webServer() const {
    m_webServer = m_globalData.getString(CLIGlobalData::WEB_SERVER);
    return m_webServer;
}

// ---- Reading ----

bool CLILocalhostConnection::readRequest(bool mayHaveInput) {
    // True keeps the connection while the cache request has the socket; false would end it.
    if (m_socketLent) {
        return true;
    }
    if (!_receive(mayHaveInput) || !m_state->read(*this)) {
        return false;
    }
    // The peer's end is looked at only after parsing, so a request that arrives together with the
    // end of the stream has already left READING and can be answered.
    return !QBNetTcpSocketPeerEnded(m_socket) || _goesOnAfterPeerEnd();
}

bool CLILocalhostConnection::_goesOnAfterPeerEnd() {
    // Nothing more comes: only a request read whole is still answered (a connection waiting for
    // a head, or for the caller's close after the answer's shutdown, ends).
    if (m_state != &ProcessingState::INSTANCE) {
        return false;
    }
    // The socket's peer is examined once; later rounds for the same request skip both the look and
    // the log line.
    if (!m_peerEndLooked) {
        m_peerEndLooked = true;
        if (PlatformSocketOwner::peerOfAccepted(m_socket->sock) == PlatformSocketOwner::Peer::CLOSED) {
            return false;  // gone: its request is not answered
        }
        QBLOG(CLI_LOCALHOST_CONNECTION, INFO, "The localhost caller at ", m_socket->remoteHost,
              " shut its sending side down; what it asked is answered.");
    }
    return true;
}

bool CLILocalhostConnection::_receive(bool mayHaveInput) {
    if (!mayHaveInput) {
        return QBNetTcpSocketIsAlive(m_socket);
    }
    const size_t before = m_receiveBuffer.size();
    QBNetTcpSocketRecvAppend(m_socket, m_receiveBuffer, RECEIVE_CHUNK);
    // Only new bytes ask for another parse; a read that brought nothing leaves the flag alone.
    if (m_receiveBuffer.size() > before) {
        m_unparsedInput = true;
    }
    return QBNetTcpSocketIsAlive(m_socket);
}

// Takes at most one request from the buffer. False ends the connection without an answer and is
// returned only for a head that did not arrive in time; refusals return true, because their answer
// still has to be sent.
bool CLILocalhostConnection::_readInReading() {
    m_unparsedInput = false;
    // After the timeout an empty buffer goes on too: parseHead() returns 0 for it, and the check
    // further down ends the connection.
    if (m_receiveBuffer.empty() && !_waitedTooLong()) {
        return true;
    }
    // Tested before parseHead(), since this request is not HTTP and need not contain the empty
    // line that ends a head.
    if (_isRawPolicyRequest()) {
        _answerRawPolicyRequest();
        return true;
    }
    QBData head;
    const size_t consumed = parseHead(m_receiveBuffer, head);
    // MALFORMED_HEAD is a marker and not a length, so it is ruled out before consumed is compared
    // with the limit or used to erase bytes.
    if (consumed == MALFORMED_HEAD) {
        QBLOG(CLI_LOCALHOST_CONNECTION, WARN, "Request head holds a bare CR, refusing.");
        m_receiveBuffer.clear();
        _refuse("Invalid HTTP request: bare CR in the head");
        return true;
    }
    if (consumed == 0 || consumed > MAX_HEAD_BYTES) {
        // The buffer's size matters only while the head is incomplete. A whole head within the
        // limit passes even when pipelined bytes behind it make the buffer larger than
        // MAX_HEAD_BYTES.
        if (consumed > MAX_HEAD_BYTES || m_receiveBuffer.size() > MAX_HEAD_BYTES) {
            QBLOG(CLI_LOCALHOST_CONNECTION, WARN, "Request head longer than ", static_cast<unsigned long>(MAX_HEAD_BYTES),
                  " bytes, refusing.");
            m_receiveBuffer.clear();
            _refuse("Invalid HTTP request: head too large");
            return true;
        }
        if (_waitedTooLong()) {
            QBLOG(CLI_LOCALHOST_CONNECTION, WARN, "Request head still incomplete after ",
                  static_cast<long long>(HEAD_TIMEOUT_USEC / 1000000), " seconds, closing the connection.");
            return false;
        }
        return true;
    }
    // Only the head is removed; whatever follows it stays for the next round.
    m_receiveBuffer.erase(0, consumed);
    // A pipelined request behind this one waits from now.
    m_waitingSinceUsec = QBGetTimeUsec();
    m_requestHead = head;
    const std::string firstLine = head.getMethod();
    std::string version;
    std::string method;
    std::string path;
    if (!QBParseHTTPMethodLine(firstLine, m_query, version, method, path)) {
        QBLOG(CLI_LOCALHOST_CONNECTION, WARN, "Malformed HTTP request: ", QBEscapeForLog(CLIAPIRequest::maskCredentials(firstLine)));
        _refuse("Invalid HTTP request: " + firstLine);
        return true;
    }
    // The request line is the caller's own text and may carry credentials, so it is masked and
    // escaped before it is logged.
    QBLOG(CLI_LOCALHOST_CONNECTION, INFO, "Received web proxy request '", QBEscapeForLog(CLIAPIRequest::maskCredentials(firstLine)),
          "'");
    // m_headOnly is passed on to the cache request; methods other than HEAD and GET get a 501 and
    // end the connection.
    if (QBEqualsI(method, "HEAD")) {
        m_headOnly = 1;
    } else if (QBEqualsI(method, "GET")) {
        m_headOnly = 0;
    } else {
        QBLOG(CLI_LOCALHOST_CONNECTION, WARN, "Invalid HTTP request type (must be GET)");
        m_responseBuffer += QBNetHttpResponse501(_webServer(), {connectionLine(false)});
        setResponseReady(true);
        return true;
    }
    // A page whose own host name points at this machine would be served as its own origin.
    if (head.hasKey("Host") && !isLocalHostHeader(head.getValue("Host"))) {
        QBLOG(CLI_LOCALHOST_CONNECTION, WARN, "Refusing request for host '", head.getValue("Host"), "'");
        _refuse("Invalid Host header.");
        return true;
    }
    std::string url;
    if (!CLIConfig::DisableMediaUrlRewrite.test(m_config) && CLIStreamingUrl::isStreamingFragmentUrl(path, true) &&
        rewriteMediaUrl(path, m_query, url)) {
        // rewriteMediaUrl() has already copied the caller's parameters into url, so the query is
        // rebuilt with just the two that serveFile needs. Setting the path to /api then sends it
        // through _route() like an ordinary call.
        m_query.clear();
        m_query["function"].push_back("serveFile");
        m_query["url"].push_back(url);
        QBLOG(CLI_LOCALHOST_CONNECTION, INFO, "Got Tessmoor file request: ", QBEscapeForLog(CLIAPIRequest::maskCredentials(firstLine)),
              " with path '", path, "'. Created new serveFile API request for '", url, "'");
        path = "/api";
    }
    _route(firstLine, path);
    return true;
}

bool CLILocalhostConnection::_isRawPolicyRequest() const {
    return QBStartsWithI(m_receiveBuffer, POLICY_FILE_REQUEST);
}

void CLILocalhostConnection::_answerRawPolicyRequest() {
    // The policy is given out only on the port two above the proxy port, for example 10002 when
    // that is 10000. On another port the buffer gets nothing, but the response still counts as
    // ready, so the connection ends without a policy.
    const int flashPort = _proxyPort() + 2;
    if (m_localPort == flashPort) {
        m_responseBuffer += CLIAPIRequest::buildCrossDomainPolicy(m_globalData, 0, flashPort, false);
    } else {
        QBLOG(CLI_LOCALHOST_CONNECTION, WARN, "Got ActionScript policy file request on wrong port.");
    }
    m_receiveBuffer.erase(0, std::char_traits<char>::length(POLICY_FILE_REQUEST));
    setResponseReady(true);
}

// Blocks on a direct look-up when no answer from the worker is at hand. _takeCaller() sets
// m_caller whether or not an account was found, so the dereference at the end is valid.
const CLICaller& CLILocalhostConnection::getCaller() {
    if (!m_caller) {
        if (m_callerLookup && m_callerLookup->answered()) {
            _takeCaller(m_callerLookup->result());
        } else {
            _takeCaller(PlatformSocketOwner::ofAcceptedSocket(m_socket->sock));
        }
    }
    return *m_caller;
}

// Starts the look-up ahead of need. Does nothing when the caller is known, a look-up is already
// under way or no look-up service was set.
void CLILocalhostConnection::startCallerLookup() {
    if (!m_caller && !m_callerLookup && m_callerLookups != nullptr) {
        m_callerLookup = m_callerLookups->start(m_socket->sock);
    }
}

// Returns null until the caller is known and neither waits nor starts a look-up, unlike
// getCaller(). The key is worked out once and the pointer refers to the connection's own copy.
const CLIAccountKey* CLILocalhostConnection::knownAccount() {
    if (!m_accountKey) {
        if (!m_caller && m_callerLookup && m_callerLookup->answered()) {
            _takeCaller(m_callerLookup->result());
        }
        if (!m_caller) {
            return nullptr;
        }
        m_accountKey = CLIAccountKey::ofCaller(*m_caller);
    }
    return &*m_accountKey;
}

// Takes the result by value on purpose: callers pass m_callerLookup->result(), and the reset below
// may free the Lookup that holds it.
void CLILocalhostConnection::_takeCaller(PlatformSocketOwner::Result owner) {
    m_callerLookup.reset();
    if (owner.found) {
        m_caller = CLICaller::ofUser(owner.uid);
        return;
    }
    if (owner.error == EPERM) {
        QBLOG(CLI_LOCALHOST_CONNECTION, WARN, "The localhost caller at ", m_socket->remoteHost,
              " is a socket of the service's own: its calls act on no path.");
    } else {
        QBLOG(CLI_LOCALHOST_CONNECTION, WARN, "The account of the localhost caller at ", m_socket->remoteHost,
              " is not known (", owner.error, "): its calls act on no path.");
    }
    // An empty caller is stored as well, so a failed look-up is settled and not repeated for each
    // call.
    m_caller = CLICaller();
}

// False means the call has to wait for the worker, with m_callWaitsForCaller set to say so. Calls
// that do not need the caller go ahead at once; without a look-up service the answer is fetched
// here, blocking.
bool CLILocalhostConnection::_callerReadyForCall() {
    m_callWaitsForCaller = false;
    if (m_caller || !m_callMayActForCaller) {
        return true;
    }
    if (m_callerLookups == nullptr) {
        getCaller();
        return true;
    }
    if (!m_callerLookup) {
        m_callerLookup = m_callerLookups->start(m_socket->sock);
    }
    if (!m_callerLookup->answered()) {
        m_callWaitsForCaller = true;
        return false;
    }
    _takeCaller(m_callerLookup->result());
    return true;
}

// Decides from the function's name whether a call needs the caller's account. A known function
// that is missing from the list counts as acting, so a newly added one waits for the account until
// it is listed here.
bool CLILocalhostConnection::callMayActForCaller(const QBUrlParameterMap& query) {
    // The functions that only read, the polls first: a poll is told apart in a compare or two.
    static constexpr CLIAPIRequest::Function kOnlyRead[] = {
        CLIAPIRequest::GET_FILE_ATTRIBUTES,       CLIAPIRequest::PING,
        CLIAPIRequest::GET_CLIENT_ATTRIBUTES,     CLIAPIRequest::GET_PERFORMANCE_ATTRIBUTES,
        CLIAPIRequest::GET_EULA_SELECTION_STATUS, CLIAPIRequest::GET_ENABLE_UPLOADS_SELECTION_STATUS,
        CLIAPIRequest::GET_PATH_SELECTION_STATUS, CLIAPIRequest::GET_URL_SET,
        CLIAPIRequest::FLASH_GET_POLICY_FILE,     CLIAPIRequest::FLASH_GET_QB_KEY,
        CLIAPIRequest::FLASH_AUTHENTICATE,        CLIAPIRequest::CROSS_DOMAIN,
    };
    const auto named = query.find(CLIAPIRequest::parameterName(CLIAPIRequest::FUNCTION));
    if (named == query.end() || named->second.size() != 1) {
        return false;  // answered with an error, acting for nobody
    }
    const std::string& name = named->second.front();
    for (const CLIAPIRequest::Function function : kOnlyRead) {
        if (QBEqualsI(name, CLIAPIRequest::functionName(function))) {
            return false;
        }
    }
    // An unknown name acts for nobody, so it need not wait for a look-up.
    return CLIAPIRequest::functionId(name) != CLIAPIRequest::INVALID_FUNCTION;
}

// Only /api creates an API request, which is worked on in later rounds; the other paths get their
// whole answer here.
void CLILocalhostConnection::_route(const std::string& firstLine, const std::string& path) {
    if (QBEqualsI(path, "/api")) {
        m_state = &ProcessingState::INSTANCE;
        // Set afresh by each API call, so a later call without the header ends a connection that
        // an earlier one kept open.
        m_keepAlive = asksForKeepAlive(m_requestHead);
        m_apiRequest = std::make_unique<CLIAPIRequest>(m_requestHead, m_responseBuffer, m_socket, m_query, m_localPort,
                                                       m_sharedData, m_globalData, m_authenticatedCustomers, m_config,
                                                       m_files, m_validDomains);
        m_apiRequest->setGUIStatus(m_guiStatus);
        m_apiRequest->setDownloadRequests(m_downloadRequests);
        m_apiRequest->setBrain(m_brain);
        m_apiRequest->setKeepAlive(m_keepAlive);
        // The caller is fetched only if the request asks for it. Capturing this is sound because
        // the connection owns the request and deletes it in its destructor.
        m_apiRequest->setCallerSource([this]() -> const CLICaller& { return getCaller(); });
        // Once the caller is known nothing has to wait, so the query is not even examined.
        m_callMayActForCaller =
            !m_caller && (callMayActForCaller(m_query) || m_apiRequest->pollNeedsCaller(m_keepAlive));
        return;
    }
    if (QBEqualsI(path, "/crossdomain.xml") && !CLIConfig::DisableCrossDomain.test(m_config)) {
        QBLOG(CLI_LOCALHOST_CONNECTION, INFO, "Got crossdomain.xml policy file request");
        const std::string policy = CLIAPIRequest::buildCrossDomainPolicy(m_globalData, 0, m_localPort, true);
        // Content-Length is the byte size of the policy text alone, so it must be taken from the
        // same string that is appended after the headers.
        m_responseBuffer += "HTTP/1.1 200 OK\r\nContent-Length: " + QBToString(static_cast<unsigned long>(policy.size())) +
                            "\r\nContent-Type: text/x-cross-domain-policy\r\n" + connectionLine(false) + "\r\n\r\n" +
                            policy;
        setResponseReady(true);
        return;
    }
    if (QBEqualsI(path, "/clientaccesspolicy.xml") && !CLIConfig::DisableCrossDomainSL.test(m_config)) {
        QBLOG(CLI_LOCALHOST_CONNECTION, INFO, "Got clientaccesspolicy.xml policy file request");
        m_responseBuffer +=
            QBNetHttpResponse200(CLIENT_ACCESS_POLICY, _webServer(), "application/xml", {connectionLine(false)});
        setResponseReady(true);
        return;
    }
    // m_keepAlive still has its value from before this request, since only the /api branch sets
    // it. On a kept-alive connection these side requests get a 404 that leaves it open, where the
    // refusal below would end it.
    if (m_keepAlive && (QBContainsI(firstLine, "favicon.ico") || QBEqualsI(path, "/ServerIP"))) {
        m_responseBuffer += QBNetHttpResponse404(_webServer(), {connectionLine(true)});
        setResponseReady(false);
        return;
    }
    QBLOG(CLI_LOCALHOST_CONNECTION, WARN, "Invalid request: ", QBEscapeForLog(CLIAPIRequest::maskCredentials(firstLine)));
    _refuse("Invalid URL request: '" + path + "'.");
}

// Ends keep-alive too, so the connection closes once the 400 has been sent.
void CLILocalhostConnection::_refuse(const std::string& message) {
    m_responseBuffer += QBNetHttpResponse400(message, _webServer(), {connectionLine(false)});
    setResponseReady(true);
}

// ---- Processing ----

void CLILocalhostConnection::processRequest(bool& wantsWrite, bool& notifyDownloadManager, bool& transferred) {
    // Cleared first, so a connection with a lent socket reports that it wants nothing.
    wantsWrite = false;
    notifyDownloadManager = false;
    transferred = false;
    if (m_socketLent) {
        return;
    }
    m_state->process(*this, wantsWrite, notifyDownloadManager, transferred);
}

void CLILocalhostConnection::_processApiRequest(bool& notifyDownloadManager, bool& transferred) {
    notifyDownloadManager = m_apiRequest->update();
    // Looked at before isDone(): when the call turned into a file answer, the cache request takes
    // over and the API request is deleted.
    if (m_apiRequest->getCacheFileAttributes()) {
        _startCacheRequest(notifyDownloadManager, transferred);
        return;
    }
    if (m_apiRequest->isDone()) {
        setResponseReady(false);
    }
}

void CLILocalhostConnection::_startCacheRequest(bool& notifyDownloadManager, bool& transferred) {
    QBEXPECT(CLI_LOCALHOST_CONNECTION, notifyDownloadManager);
    // Built while the API request still exists, because it takes that request's file attributes,
    // and before m_responseBuffer is cleared, because it takes the waiting bytes as well.
    m_cacheRequest = std::make_unique<CLICacheRequest>(m_socket, m_headOnly != 0, m_globalData, m_config,
                                                       m_apiRequest->getCacheFileAttributes(), m_requestHead,
                                                       m_responseBuffer);
    m_cacheRequest->setCaller(getCaller());
    // The cache request sends what was waiting; whatever is left here once the socket is back
    // is new.
    m_responseBuffer.clear();
    deleteApiRequest();
    notifyDownloadManager = true;
    transferred = true;
    // With the buffer empty and the response marked ready, _send() can go straight to
    // finishRequest() once the socket is back, unless something new was added.
    m_responseReady = true;
}

// Passes ownership on and leaves m_cacheRequest null, so a second call returns nothing.
std::unique_ptr<CLICacheRequest> CLILocalhostConnection::takeCacheRequest() {
    return std::move(m_cacheRequest);
}

void CLILocalhostConnection::_send(bool& wantsWrite) {
    QBNetTcpSocketSendString(m_socket, m_responseBuffer);
    // Whatever the socket did not take is still in the buffer, so the rest waits until the socket
    // can be written again.
    if (!m_responseBuffer.empty()) {
        wantsWrite = true;
        return;
    }
    if (finishRequest(false)) {
        wantsWrite = false;
        QBLOG(CLI_LOCALHOST_CONNECTION, INFO, "Beginning graceful shutdown");
        // Shut down and not closed: the connection stays in its closing state until the caller
        // closes or the wait runs out.
        QBNetTcpSocketShutdown(m_socket);
        return;
    }
    // A pipelined request may already wait in the receive buffer.
    m_unparsedInput = !m_receiveBuffer.empty();
}

// ---- Helpers ----

size_t CLILocalhostConnection::parseHead(const std::string& buffer, QBData& head) {
    QBData parsed;
    bool haveFirstLine = false;
    size_t position = 0;
    while (true) {
        const size_t newline = buffer.find('\n', position);
        if (newline == std::string::npos) {
            return 0;
        }
        std::string line = buffer.substr(position, newline - position);
        // One CR before the newline is dropped, so lines may end in CRLF or in LF alone. A CR left
        // anywhere else makes the head malformed, even before the rest of it has arrived.
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        if (line.find('\r') != std::string::npos) {
            return MALFORMED_HEAD;
        }
        position = newline + 1;
        if (!haveFirstLine) {
            // Empty lines in front of a request (left after an earlier one) are skipped.
            if (!line.empty()) {
                parsed = QBData(line);
                haveFirstLine = true;
            }
            continue;
        }
        if (line.empty()) {
            head = parsed;
            return position;
        }
        // Split at the first colon only, so "Host: localhost:80" keeps "localhost:80" as its
        // value. Lines without a colon or with an empty name are skipped, not refused.
        const size_t colon = line.find(':');
        if (colon == std::string::npos) {
            continue;
        }
        std::string name = line.substr(0, colon);
        std::string value = line.substr(colon + 1);
        QBTrim(name);
        QBTrim(value);
        if (!name.empty()) {
            parsed.setValue(name, value);
        }
    }
}

// Persistence has to be asked for by name; the request's HTTP version is not considered.
bool CLILocalhostConnection::asksForKeepAlive(const QBData& requestHead) {
    return QBContainsI(requestHead.getValue("Connection"), "keep-alive");
}

// The host must match in full, ignoring case, and a port, if given, must be digits only:
// "localhost" and "LOCALHOST:80" pass, "localhost:" and "localhost:8a" do not. The port is not
// compared with the one the connection came in on.
bool CLILocalhostConnection::isLocalHostHeader(const std::string& value) {
    const size_t colon = value.find(':');
    const std::string host = value.substr(0, colon);
    if (!QBEqualsI(host, "127.0.0.1") && !QBEqualsI(host, "localhost")) {
        return false;
    }
    if (colon == std::string::npos) {
        return true;
    }
    const std::string port = value.substr(colon + 1);
    return !port.empty() && port.find_first_not_of("0123456789") == std::string::npos;
}

// Splits "/ms/cdn/dir/a.mp4" into prefix "ms", host "cdn" and rest "dir/a.mp4", and builds an http
// URL from the last two. When it returns false, url is left untouched.
bool CLILocalhostConnection::rewriteMediaUrl(const std::string& path, const QBUrlParameterMap& query,
                                             std::string& url) {
    if (path.empty() || path[0] != '/') {
        return false;
    }
    const size_t prefixEnd = path.find('/', 1);
    if (prefixEnd == std::string::npos) {
        return false;
    }
    const std::string prefix = path.substr(1, prefixEnd - 1);
    if (prefix != "ms" && prefix != "adobe") {
        return false;
    }
    const size_t hostEnd = path.find('/', prefixEnd + 1);
    if (hostEnd == std::string::npos) {
        return false;
    }
    const std::string host = path.substr(prefixEnd + 1, hostEnd - prefixEnd - 1);
    const std::string rest = path.substr(hostEnd + 1);
    // The rest needs a slash of its own, so "/ms/cdn/a.mp4" is not rewritten; nor is a path whose
    // host has fewer than two characters.
    if (host.size() < 2 || rest.find('/') == std::string::npos) {
        return false;
    }
    url = "http://" + host + "/" + rest;
    char separator = '?';
    // Only the first value of a repeated parameter is kept, and a name without values gets no
    // equals sign: a with values 1 and 2, followed by b with none, becomes "?a=1&b".
    for (const auto& [name, values] : query) {
        url += separator;
        separator = '&';
        url += name;
        if (!values.empty()) {
            url += "=" + values.front();
        }
    }
    return true;
}
