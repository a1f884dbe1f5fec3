// The HTTP source's life: construction, connecting (through the pool), giving a connection up,
// the update pass and the receive budget. Requests and responses: CLIHTTPSourceResponse.cpp.
#include "CLIHTTPSource.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <limits>

#include "CLIConfig.h"
#include "CLIFileAttributes.h"
#include "CLIGlobalData.h"
#include "CLIOwnApiPorts.h"
#include "CLIPersistentConnectionPool.h"
#include "CLISchedulerSourceState.h"
#include "ICLISourceEngine.h"
#include "ICLISourceFile.h"
#include "QBCheck.h"
#include "QBNetEventSet.h"
#include "QBNetSsl.h"
#include "QBNetTcpSocket.h"
#include "QBNetUrl.h"
#include "QBString.h"
#include "QBTimeClock.h"
#include "QBUrl.h"

// Drives one origin connection from opening to hand-back. Construction splits the URL and
// connects; after that each update() runs _updateHelper, which checks need and time-out, queues at
// most one range request, sends, reads the head, writes the body and returns a result for the File
// to judge. _giveUpConnection is the common exit: time-outs, dead sockets and the destructor pass
// through it, and it books the transfer before the socket is pooled or dropped. _transferStatus
// carries the reason for an ending to that booking, so it has to be set before the call that
// records it.
CLIDownloadManager::HTTPSource::HTTPSource(CLIGlobalData* globalData, ICLISourceFile* file,
                                           QBJsonLockingData* configuration, bool isIntegritySource,
                                           std::shared_ptr<CLIFileAttributes> fileAttr)
    : TCPSource(globalData, file, configuration, 0, std::move(fileAttr)),
      m_integritySource(isIntegritySource) {
    url = m_fileAttr->originUrl();
    QBEXPECT(CLI_DOWNLOAD_MANAGER_HTTP, !url.empty());
    // _connect reads the scheme from m_targetUrl and uses _domain as pool key and host, so both
    // must be set before it runs. getDescription() also uses _domain, which is why the performance
    // event comes after the split.
    m_targetUrl = url;
    _splitUrl(url);
    _file->recordPerformanceEvent(getDescription(), 0);
    _connect(false);
    // The setting is in seconds and the timer counts microseconds: 30 becomes 30,000,000.
    _activityTimer.duration = CLIConfig::httptimeoutsec.calc64(*_configuration) * 1000000;
}

CLIDownloadManager::HTTPSource::~HTTPSource() {
    _file->recordPerformanceEvent(getDescription(), 0);
    _giveUpConnection();
}

std::string CLIDownloadManager::HTTPSource::getDescription() {
    char identity[32];
    // The object's address tells apart several sources that fetch from the same host at once.
    std::snprintf(identity, sizeof identity, "%p", static_cast<const void*>(this));
    return _domain + " (#" + identity + ")";
}

void CLIDownloadManager::HTTPSource::_splitUrl(const std::string& target) {
    QBNet::httpUrlSplit(target, _domain, _path);
    QBEXPECT(CLI_DOWNLOAD_MANAGER_HTTP, !_domain.empty());
    QBEXPECT(CLI_DOWNLOAD_MANAGER_HTTP, !_path.empty());
}

bool CLIDownloadManager::HTTPSource::_isProxied() const {
    return m_connector != nullptr && m_connector->isProxied();
}

bool CLIDownloadManager::HTTPSource::_isGenericHttpProxy() const {
    // Proxy types are compared by address, not by value: GENERIC_HTTP is one shared object, and a
    // copy of it would not match.
    return m_connector != nullptr &&
           &m_connector->getProxyType() == &QBProxyConnector::ProxyType::GENERIC_HTTP;
}

// Returns a newly allocated connector. It only borrows m_sslContext, which this source destroys
// itself, so the connector must be gone before the context is. The direct form gets an empty proxy
// server and no credentials; the refused ports apply to both forms.
QBProxyConnector* CLIDownloadManager::HTTPSource::_createConnector(bool direct) {
    QBProxyConnector* connector = nullptr;
    if (direct) {
        connector = new QBProxyConnector(_domain, m_sslContext, "", nullptr, false, false);
    } else {
        ICLISourceEngine& engine = _file->getDownloadManager();
        connector = new QBProxyConnector(_domain, m_sslContext, engine.getProxyServer(),
                                         engine.getProxyCredentials(), true, false);
    }
    // Whatever the URL or a redirect names, the service's own API is never fetched.
    if (_globalData != nullptr) {
        connector->setRefusedPorts(CLIOwnApiPorts::refused(*_globalData));
    }
    return connector;
}

// ---- Connecting and giving up ----

void CLIDownloadManager::HTTPSource::_connect(bool direct) {
    // The target's scheme decides SSL (and so the default port).
    if (QBStartsWithI(m_targetUrl, QBNet::HTTPS_PREFIX)) {
        if (m_sslContext == nullptr) {
            m_sslContext = QBNetSslCreateContext("", "", QBNetSslFlagFullCheck, "");
        }
        if (m_sslContext == nullptr) {
            // Never speak in clear to a server the URL asks to reach over SSL.
            QBLOG(CLI_DOWNLOAD_MANAGER_HTTP, WARN, "Failed to open connection to '", _domain, "' for '", url,
                  "', aborting HTTP source.");
            // Leaves without a socket. Unless a proxy script is pending, the next update pass sees
            // the null _s and ends the source with INITIALIZATION_ERROR.
            return;
        }
    } else if (m_sslContext != nullptr) {
        QBEXPECT(CLI_DOWNLOAD_MANAGER_HTTP, m_sslContext == NULL);
        QBNetSslDestroyContext(m_sslContext);
        m_sslContext = nullptr;
    }

    CLIPersistentConnectionPool* pool = _file->getDownloadManager().getPersistentConnectionPool();
    // The pool is asked only for a plain connection, and only when this source holds neither a
    // socket nor a connector; adopting a pair over existing ones would lose the old pointers.
    if (m_sslContext == nullptr && pool != nullptr && _s == nullptr && m_connector == nullptr) {
        QBNetTcpSocket* s = nullptr;
        int32_t speed = 0;
        QBProxyConnector* connector = pool->lookupHttp(_domain, s, speed);
        if (connector != nullptr) {
            m_connector = connector;
            _s = s;
            _initialSpeed = speed;
            QBLOG(CLI_DOWNLOAD_MANAGER_HTTP, INFO, "Re-using persistent connection to '", _domain, "' for '",
                  url, "' with speed '", QBBytesToString(speed), "ps'");
        }
    }

    // Runs after a pool hit as well, so an adopted socket and a new one take the same path and end
    // in the same report.
    const bool opened = _openSocket(_domain, direct);
    if (_proxyScriptPending) {
        QBLOG(CLI_DOWNLOAD_MANAGER_HTTP, INFO, "Waiting for the proxy script's answer before connecting to '",
              _domain, "' for '", url, "'");
        // The outcome is not known yet, so nothing is reported here; _updateHelper repeats the
        // attempt and makes the report once the script has answered.
        return;
    }
    _reportOpened(opened);
}

// Reports only and does not end the source. After a failed attempt _s stays null, and it is the
// following pass that turns this into a result for the File.
void CLIDownloadManager::HTTPSource::_reportOpened(bool opened) {
    if (opened) {
        QBLOG(CLI_DOWNLOAD_MANAGER_HTTP, INFO, "Opened connection to '", _domain, "' for '", url, "'");
    } else if (_refusedPort) {
        QBLOG(CLI_DOWNLOAD_MANAGER_HTTP, WARN, "Not connecting to '", m_targetUrl, "' for '", url,
              "': it is the service's own local API, aborting HTTP source.");
        CLIErrorConnectivityError::set(CLIErrorConnectivityError::SubError::SERVER_UNREACHABLE, *m_fileAttr);
    } else {
        QBLOG(CLI_DOWNLOAD_MANAGER_HTTP, WARN, "Failed to open connection to '", _domain, "' for '", url,
              "', aborting HTTP source.");
    }
}

void CLIDownloadManager::HTTPSource::_giveUpConnection(bool redirected) {
    uint64_t sent = 0;
    uint64_t received = 0;
    // The counters belong to the socket, so they are read first, before it can go to the pool or
    // be dropped.
    if (_s != nullptr) {
        QBNetTcpSocketGetStats(_s, &sent, &received);
    }
    // Adds what earlier redirected connections carried over. If a redirect cost 300 bytes sent and
    // 500 received, and the connection after it 200 and 10,000, the one recorded transfer shows
    // 500 and 10,500.
    sent += m_redirectBytesSent;
    received += m_redirectBytesReceived;
    m_redirectBytesSent = 0;
    m_redirectBytesReceived = 0;
    if (redirected) {
        // The transfer goes on at the Location: a redirect is no finished transfer. Recorded as one,
        // it would count as a failed one (its bytes are no file data), which in simple mode ends
        // the download while the request that follows the redirect is still being answered. Its
        // bytes count with the transfer that follows.
        m_redirectBytesSent = sent;
        m_redirectBytesReceived = received;
    } else if (_transferStatus == 0) {
        // A status set earlier, such as a time-out, is kept. Otherwise it is derived: nothing
        // received gives NODATA, bytes received with file bytes counted by the scheduler state
        // give DONE, and bytes received without any give UNUSEDDATA.
        if (received == 0) {
            _transferStatus = CLINDLMSTAT_NODATA;
        } else {
            const int64_t stateBytes = _sourceState != nullptr ? _sourceState->getFileBytesRecv() : 0;
            _transferStatus = stateBytes != 0 ? CLINDLMSTAT_DONE : CLINDLMSTAT_UNUSEDDATA;
        }
    }
    if (!redirected) {
        recordTransfer("origin", static_cast<int64_t>(sent), static_cast<int64_t>(received), false, true);
    }
    // Cleared for a redirect too, so that the next connection starts without a reason left over
    // from this one.
    _transferStatus = 0;
    if (_sourceState != nullptr) {
        _sourceState->updateSpeed();
    }

    // Only a connection with nothing in flight and nothing buffered can serve another source: the
    // rest of a body still arriving would be read as the next response's head. After a whole
    // body answered an initial range, the rest of the file is still on its way.
    const bool idle = _requestList.empty() && _response.isEmpty() && _recvBuffer.empty() &&
                      _sendBuffer.empty() && !m_wholeBodyForInitialRange;
    CLIPersistentConnectionPool* pool = _file->getDownloadManager().getPersistentConnectionPool();
    if (_s != nullptr && m_connector != nullptr && idle && pool != nullptr) {
        // The event set entry is removed before the socket is offered to the pool, so that events
        // on a pooled socket no longer lead to this source.
        QBNetEventSetEntry* entry = _eventSetEntry;
        _eventSetEntry = nullptr;
        if (entry != nullptr) {
            _file->getDownloadManager().removeTCPSocketEntry(entry);
        }
        if (pool->saveHttp(_s, _domain, m_connector, getSpeed())) {
            // The pool has taken both objects. Clearing the pointers keeps the _reset below from
            // touching a connection that another source may soon use.
            _s = nullptr;
            m_connector = nullptr;
        } else {
            // The pool refused the socket, so it stays with this source and is pointed back at it
            // before _reset deals with it.
            QBNetTcpSocketSetData(_s, static_cast<CLIDownloadManager::Peer*>(this));
        }
    }

    _reset(false);
    // Comes after _reset because the connector was built with this context and must not outlive
    // it.
    if (m_sslContext != nullptr) {
        QBNetSslDestroyContext(m_sslContext);
        m_sslContext = nullptr;
    }
    // Success is counted per connection. A replacement starts at zero and has to answer for itself
    // before a later time-out or death earns it another reconnect.
    m_successfulResponses = 0;
    m_wholeBodyForInitialRange = false;
}

// ---- The update pass ----

bool CLIDownloadManager::HTTPSource::update(bool, bool) {
    // The readiness flags are ignored: a pass sends and reads according to its own buffers and
    // budget. The File answers true to keep the source, hence the negation on return.
    const Result& result = _updateHelper();
    return !_file->handleHttpUpdateResult(this, result);
}

// The steps that return a pointer use null for "go on" and a result for "end the pass here".
// Results are shared constants told apart by address, so return references to those constants and
// never a copy.
const CLIDownloadManager::HttpUpdateResult& CLIDownloadManager::HTTPSource::_updateHelper() {
    if (_s == nullptr && _proxyScriptPending) {
        // The connector kept for it opens the connection once the script answered.
        const bool opened = _openSocket(_domain, false);
        if (_proxyScriptPending) {
            return Result::OK;
        }
        _reportOpened(opened);
    }
    if (_s == nullptr) {
        QBLOG(CLI_DOWNLOAD_MANAGER_HTTP, INFO, "Initialization failed, aborting.");
        return Result::INITIALIZATION_ERROR;
    }
    QBASSERT(CLI_DOWNLOAD_MANAGER_HTTP, m_connector != NULL);

    bool newRequestsAllowed = true;
    if (const Result* result = _checkNeeded(newRequestsAllowed)) {
        return *result;
    }
    if (const Result* result = _checkTimeout()) {
        return *result;
    }
    // Stamped only after _checkTimeout, which measures the gap since the previous pass; set any
    // earlier, that gap would always look like zero.
    _lastUpdate = QBGetTimeUsec();

    if (newRequestsAllowed && _requestList.empty()) {
        if (const Result* result = _issueRequest()) {
            return *result;
        }
    }
    // Nothing is in flight: either new requests are barred for this source or the scheduler had no
    // range to give.
    if (_requestList.empty()) {
        return _whenIdle();
    }

    _send();
    if (_s != nullptr) {
        // A budget of zero stops the wish to read, which throttles the download; -1, meaning no
        // limit, still reads. Write events are wanted only while bytes remain unsent, since a
        // socket with free buffer space would otherwise report ready again and again.
        _updateEventSet(_recvBudget != 0, !_sendBuffer.empty());
    }

    const Result* result = &Result::OK;
    m_endPass = false;
    // An empty _response means the head has not been parsed yet. Once it has, later passes skip
    // this block and go straight to the body.
    if (_s != nullptr && !_requestList.empty() && _response.isEmpty()) {
        const HeadResult head = _gotResponse();
        if (head == HeadResult::RECEIVED) {
            result = &_handleResponse();
        } else if (head == HeadResult::TOO_LONG) {
            // Passes on the first line only, up to the CR and at most 256 bytes. Without a CR,
            // find gives npos and the whole buffer is taken before the cut.
            result = &_unrecognized(
                QBUtf8Cut(std::string_view(_recvBuffer).substr(0, _recvBuffer.find('\r')), 256));
        }
        if (m_endPass) {
            return *result;
        }
    }
    if (result != &Result::OK) {
        if (_s != nullptr) {
            // With the socket still here the transfer has not been recorded yet, so the reason is
            // left for the _giveUpConnection call that will do it.
            _transferStatus = CLINDLMSTAT_REJECTED;
        }
        QBLOG(CLI_DOWNLOAD_MANAGER_HTTP, INFO, "Requesting deletion due to unsuccessful response for ",
              _desc());
        return *result;
    }

    if (_s != nullptr && !_requestList.empty() && !_response.isEmpty()) {
        _writeFileData(!m_integritySource);
    }
    // Checked again because the steps above can lose the socket, and the liveness call below needs
    // one.
    if (_s == nullptr) {
        QBLOG(CLI_DOWNLOAD_MANAGER_HTTP, WARN, "HTTP connection for '", url, "' died prematurely.");
        return Result::CONNECTION_FAILURE;
    }
    if (!QBNetTcpSocketIsAlive(_s)) {
        return _afterSocketDied();
    }
    return _endOfPass();
}

const CLIDownloadManager::HttpUpdateResult* CLIDownloadManager::HTTPSource::_checkNeeded(
    bool& newRequestsAllowed) {
    // An integrity source is never trimmed. With three HTTP sources and a target of two, an idle
    // source ends at once, while a busy one finishes its request and is only barred from starting
    // another.
    if (m_integritySource || _file->getHttpSourceCount() <= _file->getTargetHTTPCount()) {
        return nullptr;
    }
    if (_requestList.empty()) {
        QBLOG(CLI_DOWNLOAD_MANAGER_HTTP, INFO, "HTTP source for '", url,
              "' is no longer needed and has no more requests, self-destructing.");
        _transferStatus = CLINDLMSTAT_DONE;
        return &Result::NOT_NEEDED;
    }
    newRequestsAllowed = false;
    return nullptr;
}

std::string CLIDownloadManager::HTTPSource::_timeoutLine(const std::string& tail) {
    const int64_t now = QBGetTimeUsec();
    const int wanted = _eventSetEntry != nullptr ? _eventSetEntry->wantedFlags : 0;
    std::string flags;
    if ((wanted & QBNetEventReadable) != 0) {
        flags += "recv ";
    }
    if ((wanted & QBNetEventWritable) != 0) {
        flags += "send";
    }
    return _desc() + " timed out after " + std::to_string((now - _activityTimer.start) / 1000000) +
           "s, aborting source (" + std::to_string(_requestList.size()) + " requests pending, " +
           std::to_string((now - _lastUpdate) / 1000000) + "s since last update, " + "http count " +
           std::to_string(_file->getHttpSourceCount()) + ", downloaded " +
           QBBytesToString(m_fileAttr->calc64(CLIFileAttributes::PROGRESS)) + "/" +
           QBBytesToString(m_fileAttr->calc64(CLIFileAttributes::SIZE)) + ", flags " + flags + ", " +
           std::to_string(m_successfulResponses) + " successful responses); " + tail;
}

const CLIDownloadManager::HttpUpdateResult* CLIDownloadManager::HTTPSource::_checkTimeout() {
    const int64_t now = QBGetTimeUsec();
    // Measured against the time-out alone, a time-out no longer than the pass period would never
    // be checked.
    const int64_t heldUpAfter = std::max(_activityTimer.duration, HELD_UP_USEC);
    // Skips just one check: _updateHelper stamps _lastUpdate right after this, so if the next pass
    // comes on time it judges the timer again.
    if (_activityTimer.duration > 0 && now - _lastUpdate > heldUpAfter) {
        // The thread itself was held up: the silence is not the server's.
        QBLOG(CLI_DOWNLOAD_MANAGER_HTTP, WARN, "HTTP source '", getDescription(), "' not updated in ",
              (now - _lastUpdate) / 1000000, ", ignoring timeout timer.");
        return nullptr;
    }
    if (!_activityTimer.isExpired()) {
        return nullptr;
    }
    if (_requestList.empty()) {
        QBLOG(CLI_DOWNLOAD_MANAGER_HTTP, INFO, "HTTP source for '", url,
              "' is no longer needed and has no more requests, self-destructing. (2)");
        _transferStatus = CLINDLMSTAT_DONE;
        return &Result::NOT_NEEDED;
    }
    // Diagnostic only. With neither flag wanted the source was not listening at all, so the
    // silence may not be the server's.
    if (_eventSetEntry != nullptr &&
        (_eventSetEntry->wantedFlags & (QBNetEventReadable | QBNetEventWritable)) == 0) {
        QBLOG(CLI_DOWNLOAD_MANAGER_HTTP, WARN,
              "HTTP source timed out when event set entry flags were empty.");
    }
    if (m_successfulResponses > 0 && m_fileAttr->test(CLIFileAttributes::SIMPLE_DOWNLOAD_MECHANISM)) {
        // The answer stopped in its body. Simple mode fetches the whole file with one GET from its
        // first byte, so another connection would only start it over: the download ends here.
        QBLOG(CLI_DOWNLOAD_MANAGER_HTTP, WARN, _timeoutLine("aborting."));
        CLIErrorConnectivityError::set(CLIErrorConnectivityError::SubError::REQUEST_TIMEOUT, *m_fileAttr);
        _transferStatus = CLINDLMSTAT_DATATIMEOUT;
        return &Result::CONNECTION_FAILURE;
    }
    if (m_successfulResponses > 0) {
        QBLOG(CLI_DOWNLOAD_MANAGER_HTTP, WARN, _timeoutLine("retrying."));
        // This zeroes m_successfulResponses, so the new connection gets no second reconnect here
        // unless it answers too; if it stays silent, the branches below decide.
        _giveUpConnection();
        _connect(false);
        if (_s == nullptr && !_proxyScriptPending) {
            QBLOG(CLI_DOWNLOAD_MANAGER_HTTP, WARN, "Failed to re-open HTTP connection for host '", _domain,
                  "' for '", url, "', aborting HTTP source.");
            return &Result::CONNECTION_FAILURE;
        }
        return nullptr;
    }
    if (_isProxied()) {
        QBLOG(CLI_DOWNLOAD_MANAGER_HTTP, INFO, "Retrying connection to source (w/o proxy).");
        _giveUpConnection();
        _connect(true);
        // Returns OK rather than null to end this pass: the request went away with the old
        // connection, and the next pass issues it on the new one.
        return &Result::OK;
    }
    QBLOG(CLI_DOWNLOAD_MANAGER_HTTP, WARN, _timeoutLine("aborting."));
    // A server that took the whole request and never answered was reached; one that never let
    // the request go out (the connection never came up) was not.
    const bool requestSent = m_connector->isUsable() && _sendBuffer.empty();
    CLIErrorConnectivityError::set(requestSent ? CLIErrorConnectivityError::SubError::REQUEST_TIMEOUT
                                               : CLIErrorConnectivityError::SubError::SERVER_UNREACHABLE,
                                   *m_fileAttr);
    _transferStatus = CLINDLMSTAT_CONNECTTIMEOUT;
    return &Result::CONNECTION_FAILURE;
}

const CLIDownloadManager::HttpUpdateResult* CLIDownloadManager::HTTPSource::_issueRequest() {
    const bool simple = m_fileAttr->test(CLIFileAttributes::SIMPLE_DOWNLOAD_MECHANISM);
    // In simple mode the size is taken as 0, so the whole-file test below rests on an open-ended
    // range from offset 0.
    const int64_t size = simple ? 0 : m_fileAttr->calc64(CLIFileAttributes::SIZE);
    // Opened with the first request and kept for later ones, so the scheduler sees one continuous
    // state for this source.
    if (_sourceState == nullptr) {
        _sourceState = _file->openSchedulerSourceState(this);
        if (_sourceState == nullptr) {
            QBLOG(CLI_DOWNLOAD_MANAGER_HTTP, WARN, "Cannot download HTTP request from '", url,
                  "' because can't get scheduler source, aborting.");
            return &Result::NO_SCHEDULER_SOURCE;
        }
    }
    const bool endgame =
        CLIConfig::EnableEndgameForHttp.test(*_configuration) &&
        (_file->getHttpSourceCount() <= 1 || (m_fileAttr->test(CLIFileAttributes::PEER_FOR_SPEED) &&
                                              !m_fileAttr->test(CLIFileAttributes::ORIGIN_ONLY)));
    CLIScheduler::ByteRange range{0, 0};
    // Clamped before narrowing to 32 bits: a setting of 0 becomes 1, and 5,000,000,000 becomes
    // 2,147,483,647.
    const int32_t minimum = static_cast<int32_t>(
        std::clamp<int64_t>(CLIConfig::MinByteRange.calc64(*_configuration), 1, INT32_MAX));
    if (!_sourceState->getRangeRequest(range, endgame, minimum)) {
        if (m_integritySource) {
            QBLOG(CLI_DOWNLOAD_MANAGER_HTTP, INFO, "Integrity source no longer needed for '", url, "'");
            return &Result::NOT_NEEDED;
        }
        // No range is available right now, which is no error for an ordinary source: it stays
        // connected and idle, and asks again on the next pass.
        return nullptr;
    }

    // For a file of 1000 bytes, {0, 1000} and {0, -1} count as the whole file and need no range.
    // {0, 500} is a range and also the initial one; {500, -1} is a range but not initial.
    m_rangeRequested = !(range.offset == 0 && (range.length == size || range.length == -1));
    m_initialRange = m_rangeRequested && range.offset == 0;
    m_wholeBodyForInitialRange = false;
    // A range up to the end of the file is open-ended.
    const std::string rangeText =
        std::to_string(range.offset) + "-" +
        (range.length == -1 ? std::string() : std::to_string(range.offset + range.length - 1));
    const bool integrityRequest = m_integritySource && rangeText == "0-0";
    const std::string request = _buildRequest(rangeText, m_rangeRequested, integrityRequest);
    _sendBuffer += request;
    _requestList.push_back(Request{range, QBGetTimeUsec(), _file});
    // Restarted here so that idle time before the request does not count against the server.
    _activityTimer.restart();
    QBLOG(CLI_DOWNLOAD_MANAGER_HTTP, TRACE, "Requesting range '", rangeText, "' for '", url, "' from IP (",
          QBNetTcpSocketGetRemoteIpAddress(_s), "): ", request);
    return nullptr;
}

const CLIDownloadManager::HttpUpdateResult& CLIDownloadManager::HTTPSource::_whenIdle() {
    QBLOG(CLI_DOWNLOAD_MANAGER_HTTP, TRACE, "Source '", getDescription(), "' is idle, waiting for data.");
    if (_eventSetEntry != nullptr) {
        // Wanting no events keeps an idle socket from waking the thread. The price is that its
        // death is noticed only when some later pass looks.
        QBNetEventSetUpdateEntry(_eventSetEntry, 0);
    }
    if (QBNetTcpSocketIsAlive(_s)) {
        return Result::OK;
    }
    QBLOG(CLI_DOWNLOAD_MANAGER_HTTP, WARN, "Socket to '", _domain, "' for '", url,
          "' died prematurely while waiting to send request, aborting source.");
    _transferStatus = CLINDLMSTAT_DIEDIDLE;
    return Result::CONNECTION_IDLE_TIMEOUT;
}

const CLIDownloadManager::HttpUpdateResult& CLIDownloadManager::HTTPSource::_afterSocketDied() {
    // Proxy state, socket status and success count are all read before _giveUpConnection, which
    // drops the connection and resets the count.
    const bool proxied = _isProxied();
    const std::string status = QBNetTcpSocketGetStatus(_s);
    const int32_t successes = m_successfulResponses;
    _giveUpConnection();
    if (successes > 0) {
        if (m_fileAttr->test(CLIFileAttributes::SIMPLE_DOWNLOAD_MECHANISM)) {
            return Result::CONNECTION_FAILURE;
        }
        _connect(false);
        return Result::OK;
    }
    if (proxied) {
        _connect(true);
        return Result::OK;
    }
    QBLOG(CLI_DOWNLOAD_MANAGER_HTTP, WARN, "HTTP connection for '", url, "' died prematurely (", status,
          ") after 0 successful responses; aborting source.");
    // Set after _giveUpConnection because that call clears the status. It stays until the next
    // such call, normally the destructor's.
    _transferStatus = CLINDLMSTAT_DIED;
    return Result::CONNECTION_FAILURE;
}

const CLIDownloadManager::HttpUpdateResult& CLIDownloadManager::HTTPSource::_endOfPass() {
    if (!_requestList.empty() || !_response.isEmpty()) {
        return Result::OK;
    }
    if (m_wholeBodyForInitialRange) {
        QBLOG(CLI_DOWNLOAD_MANAGER_HTTP, INFO,
              "Treated 200 Ok like a 206, cannot use this connection for subsequent requests, aborting ",
              _desc());
        // The server is still sending the rest of the file, and those bytes would be read as the
        // head of the next answer.
        return Result::SUCCESS_CLOSE;
    }
    // The request is complete and the connection free. Wanting write events with nothing to send
    // brings the next pass quickly, and that pass can ask for the next range.
    _updateEventSet(true, true);
    return Result::OK;
}

// ---- Budget ----

void CLIDownloadManager::HTTPSource::_updateBudget() {
    // An explicit target speed is left to the base class; the rest of this method fills the gap
    // between peer speed and the record's target.
    if (_file->getTargetDownloadSpeed() != -1) {
        Source::_updateBudget();
        return;
    }
    const int64_t now = QBGetTimeUsec();
    // Caps the time credited, so that a long pause does not turn into a burst. While too little
    // time has passed, the method returns without moving _lastBudgetTime, so short gaps add up
    // instead of being lost.
    const int64_t elapsed = std::min(now - _lastBudgetTime, BUDGET_ACCUMULATION_USEC);
    if (elapsed <= BUDGET_PERIOD_USEC) {
        return;
    }
    _lastBudgetTime = now;
    const bool emptyNetwork = _file->emptyNetwork();
    const bool cantConnect = _file->cantConnect();
    if (m_fileAttr->test(CLIFileAttributes::STREAMED) || emptyNetwork || cantConnect) {
        QBLOG(CLI_DOWNLOAD_MANAGER_HTTP, TRACE, "emptyNetwork=", emptyNetwork ? "true" : "false",
              ", cantConnect=", cantConnect ? "true" : "false", ". Going full speed from the origin.");
        _recvBudget = -1;
        return;
    }
    // KB/s of the record; cut so that the products below stay within 64 bits.
    const int64_t kilobytes =
        std::clamp<int64_t>(m_fileAttr->calc64(CLIFileAttributes::TARGET_SPEED), 0, int64_t(1) << 30);
    const int64_t target = kilobytes * 1024;
    const int64_t peer = _file->getPeerSpeed();
    if (peer >= target) {
        QBLOG(CLI_DOWNLOAD_MANAGER_HTTP, TRACE, "Peer speed, ", peer, "ps, is greater than target speed, ",
              target, "ps. Removing origin.");
        _recvBudget = -1;
        return;
    }
    const int64_t deficit = target - peer;
    // With a target of 1000 KB/s (1,024,000 bytes) and peers at 24,000, the deficit is 1,000,000 a
    // second, so half a second adds 500,000. The max drops a former -1, which is a marker and not
    // a byte count.
    const int64_t accumulated = std::max<int64_t>(_recvBudget, 0) + deficit * elapsed / 1000000;
    // Unspent budget is held to two seconds of the deficit, 2,000,000 in that example, and to what
    // 32 bits can hold, which makes the cast lossless.
    _recvBudget = static_cast<int32_t>(
        std::min<int64_t>({2 * deficit, accumulated, std::numeric_limits<int32_t>::max()}));
    QBLOG(CLI_DOWNLOAD_MANAGER_HTTP, TRACE, "Peer speed, ", peer, "ps, is less than target speed, ", target,
          "ps. Using origin with speed of ", deficit, "ps.");
}
