// The QBP source's handling of one new message head from the peer: the answer to a CONNECT or
// SWITCH, a range request (with the reversal of the connection), the head of a range, a
// disconnect and a switch request; and the refusals it sends.
#include <algorithm>

#include "CLIFileAttributes.h"
#include "CLIProtocol.h"
#include "CLIQBPSource.h"
#include "ICLISourceEngine.h"
#include "ICLISourceFile.h"
#include "QBCheck.h"
#include "QBFileState.h"
#include "QBString.h"

using namespace CLIProtocol::QbpSource;

// Returns true to end the source. A branch that has finished with a head empties _response; an
// accepted GETDATA or DATA leaves it filled, because the bytes of that range still have to move.
bool CLIDownloadManager::QBPSource::_handleHead() {
    const std::string& first = _response.getMethod();
    // Until the SWITCH is answered only its answer or a disconnect counts. A GETDATA let through
    // here would turn the source to UPLOADING before the peer has agreed to the new version.
    if (_state == CLINDLM_SWITCHING && !CLIProtocol::isMessage(first, AuthStatus::NAME) &&
        !CLIProtocol::isMessage(first, CliCliDisconnect::NAME)) {
        QBLOG(CLI_DOWNLOAD_MANAGER_QBP, INFO, "Clearing unexpected '", first,
              "' message because switching in progress.");
        _response = QBData();
        return false;
    }
    if (CLIProtocol::isMessage(first, AuthStatus::NAME)) {
        return _onAuthStatus();
    }
    if (CLIProtocol::isMessage(first, CliCliGetData::NAME)) {
        return _onGetData();
    }
    if (CLIProtocol::isMessage(first, CliCliData::NAME)) {
        return _onData();
    }
    if (CLIProtocol::isMessage(first, CliCliDisconnect::NAME)) {
        QBLOG(CLI_DOWNLOAD_MANAGER_QBP, INFO, "QBP source '", _peer, "' has DISCONNECTED from '", _file->getUrl(),
              "'.");
        // Overwrites any status set earlier, such as the one for having switched to upload.
        _transferStatus = CLINDLMSTAT_DONE;
        return true;
    }
    if (CLIProtocol::isMessage(first, CliCliSwitch::NAME)) {
        return _onSwitch();
    }
    // An unknown message name does not end the source: the head is dropped and the connection
    // carries on.
    QBLOG(CLI_DOWNLOAD_MANAGER_QBP, WARN, "Received unexpected response '", first, "' from '", _peer,
          "' while downloading '", _file->getUrl(), "', ignoring.");
    _response = QBData();
    return false;
}

// Turns the peer's free refusal text into a status by a case-insensitive substring search. The
// first match in table order wins, so a text with both "QBMD file" and "incomplete hash block"
// gives CLINDLMSTAT_QBMDFILE. Text that matches nothing, empty text included, gives
// CLINDLMSTAT_REJECTED. The needles must stay in step with the wording peers send.
int32_t CLIDownloadManager::QBPSource::_statusFromRefusal(const std::string& text) {
    static const struct {
        const char* needle;
        int32_t status;
    } ORDER[] = {
        {"have max number of active shares already", CLINDLMSTAT_MAXSHARES},
        {"failed hash verify", CLINDLMSTAT_HASHFAILED},
        {"QBMD file", CLINDLMSTAT_QBMDFILE},
        {"neck and neck", CLINDLMSTAT_NECKANDNECK},
        {"incomplete hash block", CLINDLMSTAT_INCOMPLETEBLOCK},
        {"reverse declined", CLINDLMSTAT_REVERSEDECLINED},
    };
    for (const auto& entry : ORDER) {
        if (QBContainsI(text, entry.needle)) {
            return entry.status;
        }
    }
    return CLINDLMSTAT_REJECTED;
}

bool CLIDownloadManager::QBPSource::_onAuthStatus() {
    std::string status = _response.getValue(AuthStatus::STATUS);
    const bool wrapped = _response.getBool(AuthStatus::WRAPPED_DATA);
    // Both values were copied out above, so the head can be dropped before the branches return.
    _response = QBData();
    const std::string& authorized = AuthStatus::StatusValue::AUTHORIZED().toString();
    if (_state == CLINDLM_SWITCHING) {
        if (QBEqualsI(status, authorized)) {
            _changeState(CLINDLM_DOWNLOADING);
            _file->rescheduleNow();
            return false;
        }
        // The peer keeps its current version, but the connection is still usable, so it goes to
        // the pool. Another unexpected status ends the source without asking for reuse, and the
        // destructor closes the connection.
        if (status == AuthStatus::StatusValue::DECLINED().toString()) {
            setForReuse();
            return true;
        }
        QBLOG(CLI_DOWNLOAD_MANAGER_QBP, WARN, "Unexpected switch reply Status '", status, "'");
        return true;
    }
    // Authorization without wrapped data is treated as a refusal: replacing the text makes the
    // next comparison fail, so the failure path below logs the reason and derives the status from
    // it.
    if (QBEqualsI(status, authorized) && !wrapped) {
        status = Reason::noWrappedData();
    }
    if (QBEqualsI(status, authorized)) {
        QBLOG(CLI_DOWNLOAD_MANAGER_QBP, INFO, "Connected to '", _peer, "' for '", _file->getUrl(), "', downloading.");
        QBEXPECT(CLI_DOWNLOAD_MANAGER_QBP, _state == CLINDLM_OPENINGCONNECT);
        _changeState(CLINDLM_DOWNLOADING);
        _file->rescheduleNow();
        return false;
    }
    QBLOG(CLI_DOWNLOAD_MANAGER_QBP, WARN, "Failed to download '", _file->getUrl(), "' from peer '", _peer,
          "' because '", status, "', aborting source.");
    _transferStatus = _statusFromRefusal(status);
    return true;
}

// Ends in one of four ways: refuse and end, ignore and keep downloading, reverse to downloading,
// or queue the DATA head and start serving.
bool CLIDownloadManager::QBPSource::_onGetData() {
    const int64_t offset = _response.getInt64(CliCliGetData::OFFSET);
    const int64_t length = _response.getInt64(CliCliGetData::LENGTH);
    const int64_t size = m_fileAttr->calc64(CLIFileAttributes::SIZE);
    // Both numbers come from the peer, so they are checked before they are added together.
    if (!isValidRange(offset, length, size)) {
        return _refuse(Reason::invalidRange(offset, length));
    }
    const int64_t end = offset + length;
    const int64_t progress = m_fileAttr->calc64(CLIFileAttributes::PROGRESS);
    if (_state == CLINDLM_OPENINGHELPCONNECT) {
        QBLOG(CLI_DOWNLOAD_MANAGER_QBP, INFO, "HELPCONNECT to '", _peer, "' for '", _file->getUrl(),
              "' succeeded, uploading.");
    }
    // A request while downloading is judged by our progress. With progress 1000, (900, 200) ends
    // at 1100, which we don't have, so it is dropped and our requests stand. (700, 200) ends at
    // 900, so we give up our requests and upload.
    if (_state == CLINDLM_DOWNLOADING) {
        if (end > progress) {
            QBLOG(CLI_DOWNLOAD_MANAGER_QBP, WARN, "Received reversable request from '", _peer, "' for '",
                  _file->getUrl(), "' of (", offset, ", ", length, ") with progress ", progress,
                  " but already DOWNLOADING (", _requestList.size(), " requests), ignoring.");
            _response = QBData();
            return false;
        }
        QBLOG(CLI_DOWNLOAD_MANAGER_QBP, WARN, "Received non-reversable request from '", _peer, "' for '",
              _file->getUrl(), "' of (", offset, ", ", length, ") with progress ", progress,
              " while DOWNLOADING, must've been reversed -- cancelling our download requests and UPLOADING.");
        _cancelRequests();
        _transferStatus = CLINDLMSTAT_SWITCHEDTOUPLOAD;
    }
    // Set before the range is checked, so a refusal below happens in the uploading state and a
    // reversal in _rangeCheck moves on from it to DOWNLOADING.
    _changeState(CLINDLM_UPLOADING);
    bool reversed = false;
    const std::string reason = _rangeCheck(offset, length, reversed);
    // _rangeCheck has already emptied _response and changed the state, so no DATA head may be
    // sent.
    if (reversed) {
        return false;
    }
    if (!reason.empty()) {
        return _refuse(reason);
    }
    if (QBLOG_ENABLED(CLI_DOWNLOAD_MANAGER_QBP, TRACE)) {
        QBLOG(CLI_DOWNLOAD_MANAGER_QBP, TRACE, "Received request for (", offset, ", ", length, ") of '",
              _file->getUrl(), "' from '", _peer, "'");
    }
    _sendBuffer += CliCliData::make(offset, length);
    _send();
    _activityTimer.restart();
    return false;
}

// Tests progress first, then hash block size, then block completeness, and reads the hash blocks
// last, so the costly step runs only for a range that could be served.
std::string CLIDownloadManager::QBPSource::_rangeCheck(int64_t offset, int64_t length, bool& reversed) {
    const int64_t end = offset + length;
    const int64_t progress = m_fileAttr->calc64(CLIFileAttributes::PROGRESS);
    const int64_t size = m_fileAttr->calc64(CLIFileAttributes::SIZE);
    // A missing or negative size becomes 0, which is refused below before it can be used as a
    // divisor.
    const int64_t blockSize = std::max<int64_t>(m_fileAttr->calc64(CLIFileAttributes::HASH_BLOCK_SIZE), 0);
    if (end > progress) {
        // The peer must lead by more than one hash block to reverse the direction. With progress
        // 1000 and blocks of 100, a shareable progress of 1101 qualifies, while 1100 counts as
        // neck and neck.
        const int64_t shareable = _response.getInt64(CliCliGetData::SHAREABLE_PROGRESS);
        // Compared as a difference: the peer's value may be anything.
        if (shareable > progress && shareable - progress > blockSize) {
            const QBFileState& state = m_fileAttr->getState();
            // States are compared by address, as each is a single shared object. A file in another
            // state can't take data from the peer, so the reversal is declined.
            if (&state == &QBFileState::S_DOWNLOADING) {
                QBLOG(CLI_DOWNLOAD_MANAGER_QBP, INFO, "Source '", _peer, "' for '", _file->getUrl(),
                      "' requested ahead of us (shareableProgress=", shareable, ", ourProgress=", progress,
                      "), reversing.");
                _changeState(CLINDLM_DOWNLOADING);
                _response = QBData();
                reversed = true;
                return std::string();
            }
            _transferStatus = CLINDLMSTAT_REVERSEDECLINED;
            return Reason::reverseDeclined(end, progress, state.toString());
        }
        _transferStatus = CLINDLMSTAT_NECKANDNECK;
        return Reason::neckAndNeck(end, progress);
    }
    if (blockSize == 0) {
        return Reason::noQbmdFile();
    }
    // Rounds the end up to whole blocks, as a block can only be verified complete. With blocks of
    // 100 and end 250, endBlocks is 3 and blockEnd 300, or 280 if the file ends there; progress
    // 260 is then refused.
    const int64_t endBlocks = end / blockSize + (end % blockSize != 0 ? 1 : 0);
    const int64_t blockEnd = std::min(endBlocks * blockSize, size);
    if (blockEnd > progress) {
        return Reason::incompleteHashBlock(end, progress, blockEnd);
    }
    std::string failed;
    // Checks each block the range touches: (120, 130) with blocks of 100 covers 1 and 2. Failures
    // are joined, so one refusal names them all.
    for (int64_t block = offset / blockSize; block < endBlocks; ++block) {
        if (!_file->verifyHashblock(block)) {
            failed += Reason::hashBlockFailed(block);
        }
    }
    return failed;
}

bool CLIDownloadManager::QBPSource::_onData() {
    const int64_t offset = _response.getInt64(CliCliData::OFFSET);
    const int64_t length = _response.getInt64(CliCliData::LENGTH);
    if (!isValidRange(offset, length, m_fileAttr->calc64(CLIFileAttributes::SIZE))) {
        return _refuse(Reason::invalidRange(offset, length));
    }
    // DATA must match the oldest outstanding request exactly. With (0, 100) and (100, 100)
    // requested, a head for (100, 100) arriving first is refused.
    if (_requestList.empty() || _requestList.front().range.offset != offset ||
        _requestList.front().range.length != length) {
        return _refuse(Reason::unexpectedRange(offset, length));
    }
    if (QBLOG_ENABLED(CLI_DOWNLOAD_MANAGER_QBP, TRACE)) {
        QBLOG(CLI_DOWNLOAD_MANAGER_QBP, TRACE, "QBP source '", _peer, "' has STARTED downloading (", offset, ", ",
              length, ") of '", _file->getUrl(), "' (now downloading from ", _file->getNumDLPeers(),
              " QBP sources)");
    }
    return false;
}

bool CLIDownloadManager::QBPSource::_onSwitch() {
    const std::string version = _response.getValue(CliCliSwitch::FILE_ID);
    _response = QBData();
    if (version.empty()) {
        QBLOG(CLI_DOWNLOAD_MANAGER_QBP, WARN, "SWITCH from peer ", _peer, " contained empty FileId");
        return false;
    }
    QBLOG(CLI_DOWNLOAD_MANAGER_QBP, INFO, "Remote peer ", _peer,
          " requested this QBP source to switch to a new file '", version, "'");
    ICLISourceEngine& engine = _file->getDownloadManager();
    if (engine.validateSourceSwitch(version, false,
                                    m_fileAttr->getString(CLIFileAttributes::INTEGRITY_MASTER_VERSION))) {
        QBLOG(CLI_DOWNLOAD_MANAGER_QBP, INFO, "Received SWITCH for QBP source for peer ", _peer,
              ". Switching to version '", version, "'");
        setForSwitch(version);
        return true;
    }
    QBLOG(CLI_DOWNLOAD_MANAGER_QBP, INFO, "Rejected SWITCH for QBP source from peer ", _peer, " for version '",
          version, "'");
    // The reply must go out while the source still owns the socket. A peer waiting in SWITCHING
    // pools its end on this answer, matching the reuse asked for here.
    _sendAuthStatus(true);
    _send();
    setForReuse();
    return true;
}

// Logs before emptying _response, since the message name comes from it. The reason is sent only
// while there is a socket with an event set entry.
bool CLIDownloadManager::QBPSource::_refuse(const std::string& reason) {
    QBLOG(CLI_DOWNLOAD_MANAGER_QBP, WARN, "Refusing '", _response.getMethod(), "' for peer '", _peer,
          "' because '", reason, "'");
    _response = QBData();
    if (_s != nullptr && _eventSetEntry != nullptr) {
        _shutdownSocket(AuthStatus::makeReply(reason));
    }
    // Keeps a more exact status set by the caller, such as CLINDLMSTAT_NECKANDNECK.
    if (_transferStatus == 0) {
        _transferStatus = CLINDLMSTAT_REJECTED;
    }
    return true;
}
