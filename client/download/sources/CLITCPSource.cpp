/*
 * Runs the byte traffic of one connection between a socket, two string buffers and the File.
 * _openSocket creates the connector and socket and registers them for events; _gotResponse then
 * collects a head, and _writeFileData moves the body that follows it into the File until the
 * oldest request is used up. Receiving and file sending draw on the budgets of the base class. A
 * failed proxy negotiation or a garbage answer resets and reopens the connection inside these
 * calls, so callers must expect the socket, buffers and request list to have changed when they
 * return.
 */
#include "CLITCPSource.h"

#include <algorithm>
#include <limits>

#include "CLIFileAttributes.h"
#include "CLISchedulerSourceState.h"
#include "ICLISourceEngine.h"
#include "ICLISourceFile.h"
#include "QBCheck.h"
#include "QBNetEventSet.h"
#include "QBNetTcpSocket.h"
#include "QBProxyConnectorStates.h"
#include "QBString.h"
#include "QBTimeClock.h"

namespace {

// Cuts the upper end alone; a negative value passes through unchanged.
int32_t clampToInt32(int64_t value) {
    return static_cast<int32_t>(std::min<int64_t>(value, std::numeric_limits<int32_t>::max()));
}

}  // namespace

std::string QBGetHost(const std::string& address) {
    const size_t colon = address.find(':');
    return colon == std::string::npos ? std::string() : address.substr(0, colon);
}

// Expects a subclass to have called _reset already; the code after the checks releases whatever is
// left. The event entry goes before the socket it watches.
CLIDownloadManager::TCPSource::~TCPSource() {
    QBEXPECT(CLI_DOWNLOAD_MANAGER_TCP_SOURCE, m_connector == NULL);
    QBEXPECT(CLI_DOWNLOAD_MANAGER_TCP_SOURCE, !_s);
    QBEXPECT(CLI_DOWNLOAD_MANAGER_TCP_SOURCE, !_eventSetEntry);
    if (_eventSetEntry != nullptr) {
        _file->getDownloadManager().removeTCPSocketEntry(_eventSetEntry);
    }
    if (_s != nullptr) {
        QBNetTcpSocketClose(_s);
    }
    delete m_connector;
}

bool CLIDownloadManager::TCPSource::_openSocket(const std::string& key, bool direct) {
    if (key.empty()) {
        QBLOG(CLI_DOWNLOAD_MANAGER_TCP_SOURCE, WARN, "Host is empty for URL '", _file->getUrl(), "'");
        return false;
    }
    // Stored before the connector is made, because _createConnector receives no key and the
    // retries reopen the connection from this member.
    _key = key;
    _refusedPort = false;
    // A connector kept by _reset(true) is used again with its remaining addresses; direct matters
    // just when a new one is made.
    if (m_connector == nullptr) {
        m_connector = _createConnector(direct);
        QBASSERT(CLI_DOWNLOAD_MANAGER_TCP_SOURCE, m_connector != NULL);
    }
    _proxyScriptPending = _s == nullptr && m_connector->awaitingProxyScript();
    if (_proxyScriptPending) {
        return false;
    }
    if (_s == nullptr) {
        _s = m_connector->openSocket();
    }
    if (_s == nullptr) {
        // Read before the connector that knows the answer is deleted.
        _refusedPort = m_connector->refusedPort();
        delete m_connector;
        m_connector = nullptr;
        return false;
    }
    // Lets small requests leave at once instead of waiting for earlier data to be acknowledged.
    QBNetTcpSocketDisableNagle(_s);
    // The socket's data is its owner as the engine sees it: a Peer.
    QBNetTcpSocketSetData(_s, static_cast<CLIDownloadManager::Peer*>(this));
    QBEXPECT(CLI_DOWNLOAD_MANAGER_TCP_SOURCE, !_eventSetEntry);
    ICLISourceEngine& engine = _file->getDownloadManager();
    if (_eventSetEntry != nullptr) {
        // One entry per socket: a second one would keep reporting for a socket closed later.
        engine.removeTCPSocketEntry(_eventSetEntry);
    }
    _eventSetEntry = engine.addTCPSocketEntry(_s, this);
    return true;
}

// The retry at the end may replace the socket or leave it null, and it empties _sendBuffer, so a
// caller must look at _s again afterwards.
void CLIDownloadManager::TCPSource::_send() {
    QBASSERT(CLI_DOWNLOAD_MANAGER_TCP_SOURCE, _s && (m_connector != NULL));
    int sent = 0;
    const QBProxyConnector::Result& result = m_connector->send(_s, _sendBuffer, sent);
    checkRetryConnection(result);
}

void CLIDownloadManager::TCPSource::checkRetryConnection(const QBProxyConnector::Result& result) {
    QBASSERT(CLI_DOWNLOAD_MANAGER_TCP_SOURCE, m_connector != NULL);
    // Results are told apart by address, not by value, so the reference must be the connector's
    // own object and not a copy.
    if (&result == &QBProxyConnector::Result::NEGOTIATION_ERROR && m_connector->hasConnectionAddresses()) {
        // Keeps the connector, which holds the addresses still to try, but gives the outstanding
        // ranges back to the scheduler. _key survives the reset and still names the target.
        _reset(true);
        const std::string key = _key;
        _openSocket(key, false);
    }
}

// Widens what the caller asks for by what the connection itself waits for. A caller that wants to
// write during a handshake that needs to read gets both events; without the addition the handshake
// could stall.
void CLIDownloadManager::TCPSource::_updateEventSet(bool wantRead, bool wantWrite) {
    QBASSERT(CLI_DOWNLOAD_MANAGER_TCP_SOURCE, _s && (m_connector != NULL));
    const QBProxyConnector::State* state = &m_connector->getState();
    const bool connecting = state == &QBProxyConnector::ConnectingState::INSTANCE;
    bool read =
        wantRead || connecting || state == &QBProxyConnector::GenericProxyTunnelReceiveState::INSTANCE;
    bool write = wantWrite || connecting || state == &QBProxyConnector::GenericProxyTunnelSendState::INSTANCE;
    if (!m_connector->isUsable()) {
        // The SSL handshake through a tunnel runs in the state "Connected" and waits for either.
        const int wanted = m_connector->getWantedFlags();
        read = read || (wanted & QBNetWantRead) != 0;
        write = write || (wanted & QBNetWantWrite) != 0;
    }
    if (_eventSetEntry != nullptr) {
        QBNetEventSetUpdateEntry(_eventSetEntry,
                                 (read ? QBNetEventReadable : 0) | (write ? QBNetEventWritable : 0));
    }
}

CLIDownloadManager::TCPSource::HeadResult CLIDownloadManager::TCPSource::_gotResponse() {
    // The previous response must have been consumed: _finishRequest or _reset empties it.
    QBASSERT_TEXT(CLI_DOWNLOAD_MANAGER_TCP_SOURCE, _response.isEmpty(), "_response.empty( )");
    _receiveHead();

    const size_t headLength = _response.deserialize(_recvBuffer, false);
    if (headLength > 0) {
        QBLOG(CLI_DOWNLOAD_MANAGER_TCP_SOURCE, TRACE, "Source '", getDescription(),
              "' received response for '", _file->getUrl(), "': ", _response.serialize());
        // Body bytes that came with the head stay in the buffer, where _writeBufferedBody finds
        // them.
        _recvBuffer.erase(0, headLength);
        // Makes the head free of charge. With a budget of 10,000, receiving 1,500 bytes leaves
        // 8,500; if 400 of them were the head, the budget returns to 8,900.
        if (_recvBudget != -1) {
            _recvBudget = clampToInt32(int64_t(_recvBudget) + int64_t(headLength));
        }
        return _response.isEmpty() ? HeadResult::NONE : HeadResult::RECEIVED;
    }

    if (_recvBuffer.size() > GARBAGE_LIMIT && !QBContainsI(_recvBuffer, "HTTP/1.") &&
        !QBContainsI(_recvBuffer, "QBP/")) {
        QBLOG(CLI_DOWNLOAD_MANAGER_TCP_SOURCE, WARN,
              "Response isn't HTTP or QBP, retrying. First 1KB was: ", QBUtf8Cut(_recvBuffer, GARBAGE_LIMIT));
        // Drops the connector too, so unlike a failed negotiation this retry starts with a new
        // one. The outstanding ranges go back to the scheduler.
        _reset(false);
        const std::string key = _key;
        _openSocket(key, false);
        return HeadResult::NONE;
    }
    if (_recvBuffer.size() > HEAD_LIMIT) {
        // Logged once per connection, since the flag is cleared by _reset.
        if (!_headTooLongLogged) {
            QBLOG(CLI_DOWNLOAD_MANAGER_TCP_SOURCE, WARN,
                  "Got over 16KB of headers. Parsing problem? First 1KB: ",
                  QBUtf8Cut(_recvBuffer, GARBAGE_LIMIT));
            _headTooLongLogged = true;
        }
        return HeadResult::TOO_LONG;
    }
    return HeadResult::NONE;
}

// One receive for the head, within the budget and never past HEAD_LIMIT + 1 buffered bytes.
void CLIDownloadManager::TCPSource::_receiveHead() {
    _updateBudget();
    // A full buffer is not read into further, which also keeps the room computed below at one byte
    // or more.
    if (_recvBudget == 0 || _recvBuffer.size() > HEAD_LIMIT) {
        return;
    }
    QBASSERT(CLI_DOWNLOAD_MANAGER_TCP_SOURCE, m_connector != NULL);
    // The extra byte lets the buffer exceed the limit, which is how _gotResponse recognises an
    // over-long head. With a limit of 16,384 and 16,000 bytes buffered, the room is 385.
    const int room = static_cast<int>(HEAD_LIMIT + 1 - _recvBuffer.size());
    const int maximum = _recvBudget == -1 ? room : std::min<int>(_recvBudget, room);
    int received = 0;
    const QBProxyConnector::Result& result = m_connector->recv(_s, _recvBuffer, maximum, received);
    // Counted before the retry check, because a retry resets the budget and the bytes belong to
    // the connection they came on.
    _countReceived(received, "response");
    checkRetryConnection(result);
}

// Advances the front request as its bytes are consumed. For offset 1000 and length 500 with 200
// bytes buffered, those go to 1000 and leave (1200, 300). A socket read of 400 then supplies 300
// for offset 1200, keeps 100 for the next response, and the request is finished.
void CLIDownloadManager::TCPSource::_writeFileData(bool writeToFile) {
    QBASSERT_TEXT(CLI_DOWNLOAD_MANAGER_TCP_SOURCE, !_requestList.empty(), "!_requestList.empty( )");
    QBASSERT_TEXT(CLI_DOWNLOAD_MANAGER_TCP_SOURCE, !_response.isEmpty(), "!_response.empty( )");
    Request& request = _requestList.front();
    // Length 0 marks the time between requests. The copy preserves the original range for the log,
    // since the front request shrinks while it is served.
    if (_currentRequest.range.length == 0) {
        _currentRequest = request;
        QBLOG(CLI_DOWNLOAD_MANAGER_TCP_SOURCE, TRACE, "Source '", getDescription(), "' starting request: (",
              request.range.offset, ", ", request.range.length, ")");
    }
    _writeBufferedBody(request, writeToFile);
    if (request.range.length != 0) {
        _readBody(request, writeToFile);
    }
    // An open-ended request keeps its length of -1 and so is not finished here.
    if (request.range.length == 0) {
        _finishRequest();
    }
}

void CLIDownloadManager::TCPSource::_writeBufferedBody(Request& request, bool writeToFile) {
    int64_t n = static_cast<int64_t>(_recvBuffer.size());
    // With length -1 the whole buffer belongs to this request.
    if (request.range.length != -1) {
        n = std::min(n, request.range.length);
    }
    if (writeToFile && n > 0) {
        _file->write(_recvBuffer.data(), request.range.offset, n, this);
    }
    request.range.offset += n;
    if (request.range.length > 0) {
        request.range.length -= n;
        QBASSERT(CLI_DOWNLOAD_MANAGER_TCP_SOURCE, request.range.length >= 0);
    }
    _recvBuffer.erase(0, static_cast<size_t>(n));
    // Bytes can remain just when the request took its full length; they begin the next response.
    if (!_recvBuffer.empty()) {
        QBASSERT(CLI_DOWNLOAD_MANAGER_TCP_SOURCE, request.range.length == 0);
    } else if (_recvBuffer.capacity() > GARBAGE_LIMIT) {
        // The head's room (up to twice HEAD_LIMIT) is not kept while the body runs: a download's
        // connections would hold it all the time, some 100 KiB a download.
        std::string().swap(_recvBuffer);
    }
}

// One socket read within the budget; bytes past the request begin the next response.
void CLIDownloadManager::TCPSource::_readBody(Request& request, bool writeToFile) {
    // Refreshed before the check, so that a source whose budget ran out can go on once enough time
    // has passed.
    _updateBudget();
    if (_recvBudget == 0) {
        return;
    }
    // One buffer for every source of the thread: the download manager's sources (some hundreds
    // when every account runs its downloads) would each hold 64 KiB all the time.
    static thread_local const std::unique_ptr<char[]> readBuffer = std::make_unique<char[]>(READ_CHUNK);
    const int maximum = _recvBudget == -1 ? READ_CHUNK : std::min(_recvBudget, READ_CHUNK);
    const int received = QBNetTcpSocketRecv(_s, readBuffer.get(), maximum);
    _countReceived(received, "data");
    int64_t m = received;
    if (request.range.length != -1) {
        m = std::min(m, request.range.length);
    }
    // What lies past the request is kept before the File sees the rest: nothing the write does
    // reads into the shared buffer before the bytes are taken from it.
    if (received > m) {
        // _recvBuffer is empty at this point, because _writeBufferedBody leaves bytes behind only
        // for a completed request. The appended bytes therefore start the next head.
        _recvBuffer.append(readBuffer.get() + m, static_cast<size_t>(received - m));
    }
    if (writeToFile) {
        // An empty read still reaches the File when the socket died or the file is empty, so
        // that the File notices the end.
        if (m > 0 || !QBNetTcpSocketIsAlive(_s) || m_fileAttr->calc64(CLIFileAttributes::SIZE) == 0) {
            _file->write(readBuffer.get(), request.range.offset, m, this);
        }
    }
    request.range.offset += m;
    if (request.range.length > 0) {
        request.range.length -= m;
        QBASSERT(CLI_DOWNLOAD_MANAGER_TCP_SOURCE, request.range.length >= 0);
    }
}

void CLIDownloadManager::TCPSource::_finishRequest() {
    QBLOG(CLI_DOWNLOAD_MANAGER_TCP_SOURCE, TRACE, "Source '", getDescription(), "' finished request: (",
          _currentRequest.range.offset, ", ", _currentRequest.range.length, ").");
    // The zero length lets the next request be copied, and the empty response satisfies the check
    // in _gotResponse. Removing the front entry invalidates the reference _writeFileData holds, so
    // that method must not use it after this call.
    _currentRequest = Request();
    _requestList.pop_front();
    _response = QBData();
}

// Bytes that arrived restart the activity timer and are taken from the budget.
void CLIDownloadManager::TCPSource::_countReceived(int received, const char* kind) {
    if (received <= 0) {
        return;
    }
    _activityTimer.restart();
    // -1 stands for no limit and has to stay exactly -1; subtracting from it would turn it into a
    // meaningless negative budget.
    if (_recvBudget != -1) {
        _recvBudget -= received;
    }
    QBLOG(CLI_DOWNLOAD_MANAGER_TCP_SOURCE, TRACE, "Received ", received, " ", kind, " bytes from '",
          getDescription(), "'");
}

// The bytes come from the given file, but the budget follows the target speed of _file. With a
// budget of 5,000 a length of 20,000 is cut to 5,000; if 3,000 go out, 2,000 remain and the
// pending upload count grows by 3,000.
int64_t CLIDownloadManager::TCPSource::_sendFileData(int64_t offset, int64_t length, ICLISourceFile* file) {
    if (QBNetTcpSocketSendString(_s, _sendBuffer) > 0) {
        _activityTimer.restart();
    }
    // File data must not overtake buffered protocol bytes, so nothing of the file is sent until
    // the buffer has drained.
    if (!_sendBuffer.empty()) {
        return 0;
    }
    _updateBudget();
    if (_sendBudget != -1) {
        length = std::min<int64_t>(length, _sendBudget);
    }
    const int64_t sent = file->send(offset, length, _s);
    // Skips both -1, which must stay unlimited, and 0, which has nothing left to take.
    if (_sendBudget > 0) {
        _sendBudget = clampToInt32(std::max<int64_t>(int64_t(_sendBudget) - sent, 0));
    }
    if (sent > 0) {
        _activityTimer.restart();
        _pendingUploadBytes += sent;
    }
    return sent;
}

void CLIDownloadManager::TCPSource::_cancelRequests() {
    for (const Request& request : _requestList) {
        // The range has been advanced by what was consumed, so just the remainder is given back. A
        // request for another file is dropped without cancelling, since the scheduler state
        // belongs to _file.
        if (_sourceState != nullptr && request.file == _file) {
            _sourceState->cancelRange(request.range);
        }
    }
    _requestList.clear();
}

void CLIDownloadManager::TCPSource::_reset(bool keepConnector) {
    QBLOG(CLI_DOWNLOAD_MANAGER_TCP_SOURCE, TRACE, "Resetting source '", getDescription(), "' for '",
          _file->getUrl(), "', cancelling ", _requestList.size(), " requests.");
    // Comes first because cancelling needs the scheduler state closed further down. The
    // performance log needs both that state and the open socket, so it precedes their release as
    // well.
    _cancelRequests();
    if (_sourceState != nullptr && _s != nullptr && QBLOG_ENABLED(QB_PERFORMANCE, INFO)) {
        uint64_t sent = 0;
        uint64_t received = 0;
        QBNetTcpSocketGetStats(_s, &sent, &received);
        _sourceState->logPerformance(static_cast<int64_t>(sent), static_cast<int64_t>(received));
    }
    if (_sourceState != nullptr) {
        _file->closeSchedulerSourceState(_sourceState);
        _sourceState = nullptr;
    }
    if (_eventSetEntry != nullptr) {
        _file->getDownloadManager().removeTCPSocketEntry(_eventSetEntry);
        _eventSetEntry = nullptr;
    }
    if (_s != nullptr) {
        QBNetTcpSocketClose(_s);
        _s = nullptr;
    }
    // The pending flag describes the connector's proxy script, so it is cleared together with the
    // connector.
    if (!keepConnector) {
        delete m_connector;
        m_connector = nullptr;
        _proxyScriptPending = false;
    }
    // No limit applies until the next _updateBudget, which computes at once because the last
    // budget time is 0. The transfer status and the pending upload bytes are left alone and
    // outlive the reset.
    _recvBudget = -1;
    _sendBudget = -1;
    _lastBudgetTime = 0;
    _currentRequest = Request();
    _sendBuffer.clear();
    _recvBuffer.clear();
    _response = QBData();
    _requestList.clear();
    _headTooLongLogged = false;
    const int64_t now = QBGetTimeUsec();
    _activityTimer.start = now;
    _lastUpdate = now;
}

// Passes the socket on, so a later _reset finds none to close. The connector, scheduler state and
// requests stay until that reset.
void CLIDownloadManager::TCPSource::_shutdownSocket(const std::string& reason) {
    QBASSERT(CLI_DOWNLOAD_MANAGER_TCP_SOURCE, _s);
    QBASSERT(CLI_DOWNLOAD_MANAGER_TCP_SOURCE, _eventSetEntry);
    ICLISourceEngine& engine = _file->getDownloadManager();
    engine.removeTCPSocketEntry(_eventSetEntry);
    engine.addShutdownSocket(reason, _s);
    _s = nullptr;
    _eventSetEntry = nullptr;
}
