// The QBP source's life (construction, state changes, reset, hand-over at destruction) and its
// update pass. Handling of the peer's messages: CLIQBPSourceMessages.cpp.
#include "CLIQBPSource.h"

#include <algorithm>
#include <limits>

#include "CLIConfig.h"
#include "CLIFileAttributes.h"
#include "CLIGlobalData.h"
#include "CLIPersistentConnectionPool.h"
#include "CLIProtocol.h"
#include "CLISchedulerSourceState.h"
#include "ICLISourceEngine.h"
#include "ICLISourceFile.h"
#include "QBCheck.h"
#include "QBNetTcpSocket.h"
#include "QBString.h"
#include "QBTimeClock.h"

using namespace CLIProtocol::QbpSource;

// The table follows the numeric order of State, so a new state needs its name here and a higher
// bound. The text is more than a log aid: _reset() puts it into the disconnect message for the
// peer.
const char* CLIDownloadManager::QBPSource::stateName(int state) {
    static const char* const NAMES[] = {"INVALID",     "OPENINGCONNECT", "OPENINGHELPCONNECT",
                                        "DOWNLOADING", "UPLOADING",      "SWITCHING"};
    return QBInRange(0, state, 5) ? NAMES[state] : "UNKNOWN";
}

// With no socket given, the source connects to the peer itself; otherwise it takes the given
// socket over, and its own reset or hand-over disposes of it. Either path at most queues a first
// message, which is sent at the end. If no socket is left, _reset() tidies the state and the first
// update() returns true.
CLIDownloadManager::QBPSource::QBPSource(CLIGlobalData* globalData, ICLISourceFile* file,
                                         QBJsonLockingData* configuration, int initialSpeed,
                                         std::shared_ptr<CLIFileAttributes> fileAttr, const std::string& peer,
                                         QBNetTcpSocket* s, bool upload, bool switching)
    : TCPSource(globalData, file, configuration, initialSpeed, std::move(fileAttr)), _peer(peer) {
    _switchStart = QBGetTimeUsec();
    QBASSERT(CLI_DOWNLOAD_MANAGER_QBP, !switching || s);
    _globalData->increment(QBGlobalData::CURRENT_QBP_SOURCES, 1);
    _activityTimer.duration = TIMER_USEC;
    CLIParsePeer(_peer, _address, _guid);
    _file->recordPerformanceEvent(getDescription(), 0);
    if (s == nullptr) {
        _constructOutgoing(upload);
    } else {
        _constructAccepted(upload, switching, s);
    }
    if (_s != nullptr) {
        _send();
    } else {
        _reset();
    }
    test();
}

void CLIDownloadManager::QBPSource::_constructOutgoing(bool help) {
    const std::string url = _file->getUrl();
    // The state is set before the socket is opened, so that after a failure the constructor's
    // _reset() leaves CLINDLM_OPENINGCONNECT in the usual way and records a transfer without data.
    _changeState(help ? CLINDLM_OPENINGHELPCONNECT : CLINDLM_OPENINGCONNECT);
    if (!_openSocket(_address, true)) {
        QBLOG(CLI_DOWNLOAD_MANAGER_QBP, WARN, "Unable ", help ? "HELPCONNECT" : "CONNECT", " to '", _peer, "' to ",
              help ? "upload" : "download", " '", url, "', aborting source.");
        return;
    }
    if (help) {
        QBLOG(CLI_DOWNLOAD_MANAGER_QBP, INFO, "Opening HELPCONNECT to '", _peer, "' to upload '", url, "'");
        _sendAuthStatus(false);
        return;
    }
    QBLOG(CLI_DOWNLOAD_MANAGER_QBP, INFO, "Opening CONNECT to '", _peer, "' to download '", url, "'");
    _sendBuffer += CliCliConnect::make(_globalData->getString(QBGlobalData::GUID), _customerId(), url, _byFileId(),
                                       _fileIdOrHash(), m_fileAttr->calc64(CLIFileAttributes::SIZE));
}

void CLIDownloadManager::QBPSource::_constructAccepted(bool help, bool switching, QBNetTcpSocket* s) {
    const std::string url = _file->getUrl();
    if (help) {
        QBLOG(CLI_DOWNLOAD_MANAGER_QBP, INFO, "Accepted ", switching ? "SWITCH" : "CONNECT", " from '", _peer,
              "' to upload '", url, "'");
        _changeState(CLINDLM_UPLOADING);
    } else if (!switching) {
        QBLOG(CLI_DOWNLOAD_MANAGER_QBP, INFO, "Accepted HELPCONNECT from '", _peer, "' to download '", url, "'");
        _changeState(CLINDLM_DOWNLOADING);
    } else {
        // While switching, the source is in neither peer count and has no scheduler place;
        // _checkSwitchDeadline() limits how long it may stay so.
        _changeState(CLINDLM_SWITCHING);
    }
    // Set before _openSocket(), because _createConnector() tells the connector whether a socket
    // already exists.
    _s = s;
    if (!_openSocket(_address, true) || _eventSetEntry == nullptr) {
        // A peer text without an address, or no place in the event set: the connection cannot
        // be driven, so it is closed now and the source ends on its first update.
        QBLOG(CLI_DOWNLOAD_MANAGER_QBP, WARN, "Unable to take the connection from '", _peer, "' for '", url,
              "', aborting source.");
        // The base class's reset deals with the socket alone; the state and the counts are put
        // right by the constructor, which finds no socket and calls _reset().
        TCPSource::_reset(false);
        return;
    }
    if (help) {
        _sendAuthStatus(false);
    } else if (switching) {
        QBLOG(CLI_DOWNLOAD_MANAGER_QBP, INFO, "Sending QBP SWITCH request to '", _peer, "' to download '", url, "'");
        _sendBuffer += CliCliSwitch::make(m_fileAttr->getString(CLIFileAttributes::INTEGRITY_VERSION));
    }
}

CLIDownloadManager::QBPSource::~QBPSource() {
    test();
    _globalData->increment(QBGlobalData::CURRENT_QBP_SOURCES, -1);
    _file->recordPerformanceEvent(getDescription(), 0);
    // Settled before _handOver(), which may clear _s: _leaveDownloadSide() would then take the
    // missing socket for a transfer without data.
    if (_s != nullptr && _transferStatus == 0) {
        if (_state == CLINDLM_OPENINGCONNECT) {
            _transferStatus = CLINDLMSTAT_CONNECTTIMEOUT;
        } else if (_state == CLINDLM_DOWNLOADING) {
            _transferStatus = CLINDLMSTAT_DONE;
        }
    }
    const std::string master = m_fileAttr->getString(CLIFileAttributes::INTEGRITY_MASTER_VERSION);
    // A connection changes hands only between messages. Bytes left in either buffer, or a message
    // half handled, belong to this source, and the next owner would start in the middle of a
    // message.
    const bool idle = _recvBuffer.empty() && _response.isEmpty() && _sendBuffer.empty();
    const bool handOverState =
        _state == CLINDLM_DOWNLOADING || _state == CLINDLM_UPLOADING || _state == CLINDLM_OPENINGHELPCONNECT;
    if (_s != nullptr && (!_switchVersion.empty() || _reuseRequested) && !master.empty() && idle && handOverState) {
        _handOver(master);
    }
    if (_s != nullptr) {
        QBLOG(CLI_DOWNLOAD_MANAGER_QBP, INFO, "QBP connection for master version '", master, "' and peer '", _peer,
              "' destroyed.");
        if (!_switchVersion.empty()) {
            QBLOG(QB_CONNECTION_POOL, INFO, "Did not switch QBP connection for master version '", master,
                  "' and peer '", _peer, "'.");
        } else if (_reuseRequested) {
            QBLOG(QB_CONNECTION_POOL, INFO, "Did not reuse QBP connection for master version '", master,
                  "' and peer '", _peer, "'.");
        }
    }
    // After a hand-over _s is null, so this ends the state and the counts but sends the peer no
    // disconnect message.
    _reset();
}

// The socket leaves the event set and its owner before it is offered (the new owner registers
// it again); when neither the switch nor the pool takes it, it comes back to this source, which
// then closes it with its reset message.
bool CLIDownloadManager::QBPSource::_handOver(const std::string& master) {
    ICLISourceEngine& engine = _file->getDownloadManager();
    if (_eventSetEntry != nullptr) {
        engine.removeTCPSocketEntry(_eventSetEntry);
        _eventSetEntry = nullptr;
    }
    QBNetTcpSocketSetData(_s, nullptr);
    int32_t speed = 0;
    if (_sourceState != nullptr) {
        _sourceState->updateSpeed();
        // Clamped before the cast, since converting a double outside the int32_t range is
        // undefined. The speed stays 0 unless the source is downloading, because only then does it
        // hold a scheduler state.
        speed = static_cast<int32_t>(
            std::clamp<double>(_sourceState->getRate(), 0, std::numeric_limits<int32_t>::max()));
    }
    bool taken = false;
    // The switch to another file goes first; the pool is tried only if that fails or was not asked
    // for, and only when reuse was requested.
    if (!_switchVersion.empty() && engine.switchQbpSource(_switchVersion, master, _peer, _s)) {
        QBLOG(CLI_DOWNLOAD_MANAGER_QBP, INFO, "Switched QBP connection to a file version '", _switchVersion,
              "' and master version '", master, "' with peer '", _peer, "'");
        taken = true;
    } else if (_reuseRequested) {
        CLIPersistentConnectionPool* pool = engine.getPersistentConnectionPool();
        if (pool != nullptr && pool->saveQbp(_peer, master, _s, speed)) {
            QBLOG(CLI_DOWNLOAD_MANAGER_QBP, INFO, "Saved QBP connection into a pool for master version '", master,
                  "' and peer '", _peer, "' with speed '", speed, "'");
            taken = true;
        }
    }
    if (taken) {
        // The socket now belongs to its new owner, so the _reset() in the destructor must not find
        // it.
        _s = nullptr;
        return true;
    }
    QBNetTcpSocketSetData(_s, static_cast<CLIDownloadManager::Peer*>(this));
    // _reset() sends its disconnect message only while an event set entry exists, so the socket
    // has to be registered again here.
    _eventSetEntry = engine.addTCPSocketEntry(_s, this);
    return false;
}

void CLIDownloadManager::QBPSource::test() {
    QBINVARIANT_ASSERT(
        CLI_DOWNLOAD_MANAGER_QBP, "CLIDownloadManager::QBPSource",
        QBInRange( static_cast<int>( CLINDLM_INVALID ), static_cast<int>( _state ), static_cast<int>( CLINDLM_SWITCHING ) ));
}

std::string CLIDownloadManager::QBPSource::getDescription() { return _peer; }
bool CLIDownloadManager::QBPSource::isUploading() {
    test();
    return _state == CLINDLM_UPLOADING;
}
bool CLIDownloadManager::QBPSource::isDownloading() {
    test();
    return _state == CLINDLM_DOWNLOADING;
}
bool CLIDownloadManager::QBPSource::isPeer() { return true; }
void CLIDownloadManager::QBPSource::stopDownloading() { test(); }

void CLIDownloadManager::QBPSource::setForReuse() {
    test();
    QBLOG(CLI_DOWNLOAD_MANAGER_QBP, INFO, "QBPSource ", _peer, " set for reuse.");
    _reuseRequested = true;
}

// Only notes the wish; the destructor acts on it. There an empty version means that no switch was
// asked for, hence the assertion.
void CLIDownloadManager::QBPSource::setForSwitch(const std::string& version) {
    test();
    QBASSERT(CLI_DOWNLOAD_MANAGER_QBP, !version.empty());
    _switchVersion = version;
}

QBProxyConnector* CLIDownloadManager::QBPSource::_createConnector(bool) {
    return new QBProxyConnector(_address, nullptr, "", nullptr, false, _s != nullptr);
}

// ---- State changes and reset ----

void CLIDownloadManager::QBPSource::_changeState(State next) {
    const State previous = _state;
    QBLOG(CLI_DOWNLOAD_MANAGER_QBP, TRACE, "Changing state from '", stateName(previous), "' to '", stateName(next),
          "'");
    const bool downloadSide = [](State state) {
        return state == CLINDLM_OPENINGCONNECT || state == CLINDLM_DOWNLOADING;
    }(previous);
    // OPENINGCONNECT to DOWNLOADING stays on the download side, so the transfer is recorded once,
    // at its end. This has to precede the closing of _sourceState below, which
    // _leaveDownloadSide() may still use for its performance log.
    if (downloadSide && next != CLINDLM_OPENINGCONNECT && next != CLINDLM_DOWNLOADING) {
        _leaveDownloadSide();
    }
    if (previous == CLINDLM_DOWNLOADING && next != CLINDLM_DOWNLOADING) {
        _file->decrementDLPeerCount();
    } else if (previous != CLINDLM_DOWNLOADING && next == CLINDLM_DOWNLOADING) {
        _file->incrementDLPeerCount();
    }
    if (previous == CLINDLM_UPLOADING && next != CLINDLM_UPLOADING) {
        _file->decrementULPeerCount();
    } else if (previous != CLINDLM_UPLOADING && next == CLINDLM_UPLOADING) {
        _file->incrementULPeerCount();
    }
    if (next == CLINDLM_DOWNLOADING) {
        // Without a place in the scheduler now, the requests step asks again on each pass.
        if (_sourceState == nullptr) {
            _sourceState = _file->openSchedulerSourceState(this);
        }
    } else if (_sourceState != nullptr) {
        _file->closeSchedulerSourceState(_sourceState);
        _sourceState = nullptr;
    }
    _state = next;
}

void CLIDownloadManager::QBPSource::_leaveDownloadSide() {
    // A cause set earlier, such as the data timeout from _checkTimer(), is kept; only an open
    // status is filled in, by whether a socket is left.
    if (_transferStatus == 0) {
        _transferStatus = _s != nullptr ? CLINDLMSTAT_DONE : CLINDLMSTAT_NODATA;
    }
    uint64_t sent = 0;
    uint64_t received = 0;
    if (_s != nullptr) {
        QBNetTcpSocketGetStats(_s, &sent, &received);
    }
    recordTransfer(_guid, static_cast<int64_t>(sent), static_cast<int64_t>(received), false, false);
    _cancelRequests();
    // Cleared so that a later download over the same source does not start with this one's cause.
    _transferStatus = 0;
    if (_sourceState != nullptr && _s != nullptr && QBLOG_ENABLED(QB_PERFORMANCE, INFO)) {
        _sourceState->logPerformance(static_cast<int64_t>(sent), static_cast<int64_t>(received));
    }
}

void CLIDownloadManager::QBPSource::_reset() {
    // Taken before _changeState() makes the state CLINDLM_INVALID, because the message to the peer
    // names the state that was left.
    const char* name = stateName(_state);
    QBLOG(CLI_DOWNLOAD_MANAGER_QBP, INFO, "Resetting QBP source '", _peer, "' in ", name,
          " state (downloading from ", _file->getNumDLPeers(), " QBP sources)");
    _changeState(CLINDLM_INVALID);
    if (_s != nullptr && _eventSetEntry != nullptr && QBNetTcpSocketIsAlive(_s)) {
        // While a data request is being answered the peer expects file bytes, and a disconnect
        // message could be taken for part of them, so the socket is then shut down without one.
        const bool answering = !_response.isEmpty() &&
                               CLIProtocol::isMessage(_response.getMethod(), CliCliGetData::NAME);
        _shutdownSocket(answering ? std::string() : CliCliDisconnect::make(Reason::reset(name)));
    }
    TCPSource::_reset(false);
}

void CLIDownloadManager::QBPSource::_sendAuthStatus(bool declined) {
    if (declined) {
        _sendBuffer += AuthStatus::makeDeclinedReply();
        return;
    }
    _sendBuffer += AuthStatus::makeAuthorizedReply(_globalData->getString(QBGlobalData::GUID), _customerId(),
                                                   _file->getUrl(), _byFileId(), _fileIdOrHash());
}

bool CLIDownloadManager::QBPSource::_byFileId() const {
    return m_fileAttr->test(CLIFileAttributes::NEW_DOWNLOAD_MECHANISM);
}

std::string CLIDownloadManager::QBPSource::_fileIdOrHash() const {
    return m_fileAttr->getString(_byFileId() ? CLIFileAttributes::INTEGRITY_VERSION : CLIFileAttributes::HASH);
}

int32_t CLIDownloadManager::QBPSource::_customerId() const {
    return static_cast<int32_t>(m_fileAttr->calc64(CLIFileAttributes::CID));
}

// Counts only whole hash blocks: with blocks of 32768 bytes and a progress of 100000 it gives
// 98304, as 3 blocks are complete. Without a block size it reports 0. The inner max() keeps the
// upper bound from falling below the lower one, which std::clamp() does not allow.
int64_t CLIDownloadManager::QBPSource::_shareableProgress() const {
    const int64_t blockSize = m_fileAttr->calc64(CLIFileAttributes::HASH_BLOCK_SIZE);
    if (blockSize <= 0) {
        return 0;
    }
    const int64_t progress = m_fileAttr->calc64(CLIFileAttributes::PROGRESS);
    const int64_t size = m_fileAttr->calc64(CLIFileAttributes::SIZE);
    return std::clamp<int64_t>(progress / blockSize * blockSize, 0, std::max<int64_t>(size, 0));
}

// ---- The update pass ----

bool CLIDownloadManager::QBPSource::update(bool, bool) {
    test();
    const bool end = _update();
    test();
    return end;
}

// One pass: health checks, then at most one message head, its body, new requests and the event
// set. True tells the caller to end the source.
bool CLIDownloadManager::QBPSource::_update() {
    if (_s == nullptr) {
        QBLOG(CLI_DOWNLOAD_MANAGER_QBP, WARN, "No socket, closing QBP Source.");
        return true;
    }
    // These run before _lastUpdate is renewed below, because _checkTimer() measures the gap since
    // the previous pass. The first that returns true keeps the others from overwriting its
    // transfer status.
    if (_checkSocketAlive() || _checkSwitchDeadline() || _checkTimer()) {
        return true;
    }
    const int64_t now = QBGetTimeUsec();
    QBLOG(CLI_DOWNLOAD_MANAGER_QBP, TRACE, "Updating '", _peer, "' after ", (now - _lastUpdate) / 1000, "ms");
    _lastUpdate = now;
    if (_readMessage()) {
        return true;
    }
    // Handling a message can close the socket, and the steps below need one.
    if (_s == nullptr) {
        QBLOG(CLI_DOWNLOAD_MANAGER_QBP, WARN, "No socket after looking for a response, closing QBP source.");
        return true;
    }
    if (_handleBody()) {
        return true;
    }
    if (_state == CLINDLM_DOWNLOADING) {
        _issueRequests();
    }
    _finishPass();
    return false;
}

bool CLIDownloadManager::QBPSource::_checkSocketAlive() {
    if (QBNetTcpSocketIsAlive(_s)) {
        return false;
    }
    QBLOG(CLI_DOWNLOAD_MANAGER_QBP, INFO, "Connection to '", _peer, "' for '", _file->getUrl(),
          "' died while processing '", _response.getMethod(), "', aborting source.");
    if (_state == CLINDLM_OPENINGCONNECT || _state == CLINDLM_SWITCHING) {
        _transferStatus = CLINDLMSTAT_DIED;
    } else if (_state == CLINDLM_DOWNLOADING) {
        _transferStatus = _requestList.empty() ? CLINDLMSTAT_DIEDIDLE : CLINDLMSTAT_UNUSEDDATA;
    }
    return true;
}

bool CLIDownloadManager::QBPSource::_checkSwitchDeadline() {
    if (_state != CLINDLM_SWITCHING) {
        return false;
    }
    const int64_t timeoutUsec = CLIConfig::QbpSwitchTimeoutMS.calc64(*_configuration) * 1000;
    if (QBGetTimeUsec() < _switchStart + timeoutUsec) {
        return false;
    }
    QBLOG(CLI_DOWNLOAD_MANAGER_QBP, INFO, "QBP source switch for peer '", _peer, "' and file ", _file->getUrl(),
          " timed out");
    return true;
}

bool CLIDownloadManager::QBPSource::_checkTimer() {
    const int64_t sinceUpdate = QBGetTimeUsec() - _lastUpdate;
    // If the pass itself came later than the whole timer period, the expired timer says little
    // about the peer, which was not listened to meanwhile; such a pass does not end the source.
    if (sinceUpdate > _activityTimer.duration) {
        QBLOG(CLI_DOWNLOAD_MANAGER_QBP, WARN, "QBP source '", _peer, "' not updated in ", sinceUpdate / 1000000,
              "s, ignoring timeout timer.");
        return false;
    }
    // A downloading source with no open request waits for no data, so its silence is not a
    // timeout.
    if (!_activityTimer.isExpired() || (_state == CLINDLM_DOWNLOADING && _requestList.empty())) {
        return false;
    }
    const std::string url = _file->getUrl();
    if (_state == CLINDLM_OPENINGCONNECT) {
        QBLOG(CLI_DOWNLOAD_MANAGER_QBP, WARN, "QBP source timed out during CLINDLM_OPENINGCONNECT for file ", url);
        _transferStatus = CLINDLMSTAT_CONNECTTIMEOUT;
    } else if (_state == CLINDLM_DOWNLOADING) {
        QBLOG(CLI_DOWNLOAD_MANAGER_QBP, WARN, "QBP source timed out CLINDLMSTAT_DATATIMEOUT for file ", url);
        _transferStatus = CLINDLMSTAT_DATATIMEOUT;
    } else {
        QBLOG(CLI_DOWNLOAD_MANAGER_QBP, WARN, "QBP source timed out in ", stateName(_state), " state for file ",
              url);
    }
    return true;
}

bool CLIDownloadManager::QBPSource::_readMessage() {
    // A held _response still has a body to be read or answered, so the next head has to wait until
    // it is cleared.
    if (!_response.isEmpty()) {
        return false;
    }
    const HeadResult result = _gotResponse();
    if (result == HeadResult::TOO_LONG) {
        return true;
    }
    return result == HeadResult::RECEIVED && _handleHead();
}

bool CLIDownloadManager::QBPSource::_handleBody() {
    if (_response.isEmpty()) {
        return false;
    }
    if (CLIProtocol::isMessage(_response.getMethod(), CliCliGetData::NAME)) {
        // Several writes per pass while the socket takes them, so that one pass is not one piece.
        for (int i = 0; i < BODY_STEPS_PER_PASS && !_response.isEmpty(); ++i) {
            const int64_t before = _pendingUploadBytes;
            if (_sendFileBytes()) {
                return true;
            }
            // Without progress there is no point in trying again now; the rest goes out in a later
            // pass.
            if (_pendingUploadBytes == before) {
                break;
            }
        }
        return false;
    }
    if (_requestList.empty()) {
        QBLOG(CLI_DOWNLOAD_MANAGER_QBP, WARN, "Expected condition false. (", "!_requestList.empty( )", ")");
        // Never held without a request; dropped so that the next message can be read.
        _response = QBData();
        return false;
    }
    // Likewise several reads per pass while the body keeps arriving.
    for (int i = 0; i < BODY_STEPS_PER_PASS && !_response.isEmpty() && !_requestList.empty(); ++i) {
        const int64_t before = _requestList.front().range.offset;
        const size_t requests = _requestList.size();
        _writeFileData(true);
        // The size is compared first: a finished request leaves the list, which may then be empty,
        // and front() would be invalid. An unmoved offset shows that this step made no progress.
        if (_requestList.size() != requests || _requestList.front().range.offset == before ||
            !QBNetTcpSocketIsAlive(_s)) {
            break;
        }
    }
    return false;
}

bool CLIDownloadManager::QBPSource::_sendFileBytes() {
    if (m_fileAttr->test(CLIFileAttributes::PEER_RATIO_EXCEEDED)) {
        QBLOG(CLI_DOWNLOAD_MANAGER_QBP, INFO,
              "QBP peer requesting blocks but we've exceeded our UL/DL ratio, closing source '", _peer, "'");
        return true;
    }
    // The held message doubles as the upload's position. Asked for 500 bytes at 1000 with 200
    // sent, it becomes 300 bytes at 1200, and the next call goes on from there. At length 0 it is
    // cleared, which lets _readMessage() take the next message.
    int64_t offset = _response.getInt64(CliCliGetData::OFFSET);
    int64_t length = _response.getInt64(CliCliGetData::LENGTH);
    const int64_t sent = _sendFileData(offset, length, _file);
    offset += sent;
    length -= sent;
    QBASSERT(CLI_DOWNLOAD_MANAGER_QBP, length >= 0);
    _response.setValue(CliCliGetData::OFFSET, offset);
    _response.setValue(CliCliGetData::LENGTH, length);
    if (length == 0) {
        QBLOG(CLI_DOWNLOAD_MANAGER_QBP, INFO, "Finished sending DATA response to '", _peer, "', waiting for next.");
        _response = QBData();
    }
    return false;
}

void CLIDownloadManager::QBPSource::_issueRequests() {
    if (_sourceState == nullptr) {
        _sourceState = _file->openSchedulerSourceState(this);
        if (_sourceState == nullptr) {
            return;
        }
    }
    const int64_t size = m_fileAttr->calc64(CLIFileAttributes::SIZE);
    while (_requestList.size() < MAX_REQUESTS) {
        // With the endgame: once nothing is left unassigned, a peer takes the tail of a slower
        // source's work (an HTTP source's too) instead of waiting for it.
        CLIScheduler::ByteRange range{0, 0};
        if (!_sourceState->getRangeRequest(range, true, 0)) {
            break;
        }
        // An open-ended range is turned into an explicit length for the message: offset 600 of
        // size 1000 gives 400.
        if (range.length < 0) {
            range.length = size - range.offset;
        }
        _sendBuffer += CliCliGetData::make(range.offset, range.length, _shareableProgress());
        _send();
        _activityTimer.restart();
        if (QBLOG_ENABLED(CLI_DOWNLOAD_MANAGER_QBP, TRACE)) {
            QBLOG(CLI_DOWNLOAD_MANAGER_QBP, TRACE, "Requesting range '", range.offset, "-",
                  range.offset + range.length - 1, "' from '", _peer, "' for '", _file->getUrl(), "'");
        }
        // Listed in the order sent, as _handleBody() works on the front entry. It is listed even
        // if _send() lost the socket, so that _cancelRequests() can find the range.
        _requestList.push_back(Request{range, QBGetTimeUsec(), _file});
        if (_s == nullptr) {
            break;
        }
    }
}

void CLIDownloadManager::QBPSource::_finishPass() {
    if (_s == nullptr) {
        return;
    }
    _send();
    if (_s == nullptr) {
        return;
    }
    const bool answering =
        !_response.isEmpty() && CLIProtocol::isMessage(_response.getMethod(), CliCliGetData::NAME);
    // Reading is watched only while the receive budget lasts and no answer is under way, as
    // _readMessage() would leave new bytes unread and the event could keep firing. Writing is
    // watched, within its own budget, while bytes are queued or an answer still has file data to
    // send.
    _updateEventSet(_recvBudget != 0 && !answering, _sendBudget != 0 && (!_sendBuffer.empty() || answering));
}
