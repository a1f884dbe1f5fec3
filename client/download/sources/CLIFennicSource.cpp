/*
 * Runs one peer connection for one file: it downloads the blocks the scheduler assigns and uploads
 * those the peer asks for, both at once if need be. An update first settles the switch handshake
 * of a reused connection, then follows the File's download state, takes in packets, sends a due
 * REQUEST, fills the send queue and checks liveness; true means that the source is finished.
 * Queued packets are remembered by sequence number, so that delivery feedback finds what it is
 * about. At destruction the socket goes to a source of another file version, to the pool, or is
 * closed.
 */
#include "CLIFennicSource.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "CLIConfig.h"
#include "CLIFennicPacket.h"
#include "CLIFileAttributes.h"
#include "CLIGlobalData.h"
#include "CLIMegaPort.h"
#include "CLIMegaSocket.h"
#include "CLIPersistentConnectionPool.h"
#include "CLISchedulerSourceState.h"
#include "CLISharedData.h"
#include "CLITcpDeliveryEvent.h"
#include "ICLIBlockSender.h"
#include "ICLISourceEngine.h"
#include "ICLISourceFile.h"
#include "QBCheck.h"
#include "QBData.h"
#include "QBFileState.h"
#include "QBLog.h"
#include "QBMegaUtils.h"
#include "QBTimeClock.h"
#include "QBUrl.h"

namespace {

using P = CLIFennicPacket;

// The NAT class of a descriptor: the text before the first ':' of its second class.
std::string natType(const std::string& descriptor) {
    std::string prefix, firstClass, firstAddress, secondClass, secondAddress;
    QBMegaUtilsParseConnectivity(descriptor, prefix, firstClass, firstAddress, secondClass, secondAddress);
    return secondClass.substr(0, secondClass.find(':'));
}

// The peer's address: the descriptor's text before its parenthesis.
std::string peerAddress(const std::string& descriptor) { return descriptor.substr(0, descriptor.find('(')); }

// Rounds down, and an empty whole gives 0. Callers that subtract the result from 100 therefore
// round a loss up: 995 of 1000 acknowledged is 99, shown as 1% lost.
int percent(int64_t part, int64_t whole) { return whole > 0 ? static_cast<int>(part * 100 / whole) : 0; }

}  // namespace

CLIDownloadManager::FennicSource::FennicSource(CLISharedData* sharedData, CLIGlobalData* globalData,
                                               ICLISourceFile* file, QBJsonLockingData* configuration,
                                               std::shared_ptr<CLIFileAttributes> fileAttr, const std::string& peer,
                                               int token, CLIMegaSocket* s, bool initiator, int initialSpeed)
    : Source(globalData, file, configuration, initialSpeed, std::move(fileAttr)),
      _sharedData(sharedData),
      _peer(peer) {
    const int64_t now = QBGetTimeUsec();
    _requestTimer.start = now;
    // The shortest duration makes the first REQUEST due almost at once; _sendRequestWhenDue then
    // sets the scheduler's own interval.
    _requestTimer.duration = 1;
    // True for a socket taken over from elsewhere and for the side that asks for the switch. In
    // both cases update holds back HAS, REQUEST and BLOCK packets until the switch is accepted.
    _reused = s != nullptr || initiator;
    _uploadActive = _reused;
    _initiator = initiator;
    _switchStart = now;
    CLIMegaPort* port = _file->getDownloadManager().getMegaPort();
    QBASSERT(CLI_DOWNLOAD_MANAGER_FENNIC_SOURCE, port);
    QBASSERT(CLI_DOWNLOAD_MANAGER_FENNIC_SOURCE, token >= 0 && token <= 65535);
    _globalData->increment(QBGlobalData::CURRENT_FENNIC_SOURCES, 1);
    QBLOG(CLI_DOWNLOAD_MANAGER_FENNIC_SOURCE, INFO, "Created fennic source to '", _peer, "'");
    _file->recordPerformanceEvent(getDescription(), 0);
    if (s) {
        _s = s;
        // A taken-over socket has already counted the traffic of earlier use. _stopDownloading
        // subtracts this baseline, so with 5000 bytes here and 7000 at the stop, 2000 are recorded
        // for this source.
        const CLIMegaSocket::Statistics stats = _s->getStatistics();
        _takeOverSent = stats.bytesSent;
        _takeOverReceived = stats.bytesReceived;
    } else {
        _s = port->openSocket(_peer, token);
    }
    QBASSERT(CLI_DOWNLOAD_MANAGER_FENNIC_SOURCE, _s);
    // The socket now refers to this source, so it must not outlive it in that state; _handOver
    // passes it on, or clears the owner before closing it.
    _s->setOwner(this);
}

CLIDownloadManager::FennicSource::~FennicSource() {
    // _downloadWanted can be set without a scheduler state, when the connection was not
    // established in time. Stopping then still records how the attempt ended. The download is
    // stopped before the upload: with a sender alive that turns the throttle on, and
    // _stopUploading turns it off again, so the socket is handed on without it.
    if (_sourceState || _downloadWanted) {
        QBLOG(CLI_DOWNLOAD_MANAGER_FENNIC_SOURCE, INFO, "Downloading on destruction from '", _peer, "', stopping.");
        _stopDownloading();
    }
    if (_sender) {
        QBLOG(CLI_DOWNLOAD_MANAGER_FENNIC_SOURCE, INFO, "Uploading on destruction to '", _peer, "', stopping.");
        _stopUploading();
    }
    _globalData->increment(QBGlobalData::CURRENT_FENNIC_SOURCES, -1);
    _file->recordPerformanceEvent(getDescription(), 0);

    int64_t opened = 0, established = 0, lastRecv = 0;
    _s->getTimestamps(opened, established, lastRecv);
    // A connection that was not established has 0 for both times, which the report below counts as
    // a failure.
    const int64_t openTime = established > 0 ? established - opened : 0;
    const int64_t establishedTime = established > 0 ? lastRecv - established : 0;
    const CLIMegaSocket::Statistics stats = _s->getStatistics();
    QBLOG(CLI_DOWNLOAD_MANAGER_FENNIC_SOURCE, INFO, _reused ? "Reused" : "Attempted", " connection to '", _peer,
          "', result='", _s->getStateName(), "', openTime=", openTime / 1000, "ms, establishedTime=",
          establishedTime / 1000, "ms, loss=",
          stats.packetsSent > 0 ? 100 - percent(stats.packetsAcknowledged, stats.packetsSent) : 0, "%");
    // A reused connection was opened earlier, so it tells nothing new about whether the two NAT
    // types can connect. For a fresh one, success needs something received after the moment it was
    // established.
    if (!_reused) {
        _reportConnectivity(establishedTime > 0);
    }
    // The last results are only taken in: a HAS resent now would reach the peer on a connection
    // that is about to serve another file or wait in the pool.
    _s->flushSendQueue();
    _processFeedback(false);
    // Must follow both stops: _stopDownloading sets the speed that is saved with a pooled socket,
    // and after this call the socket no longer belongs to this source.
    _handOver();
    _s = nullptr;
    QBEXPECT(CLI_DOWNLOAD_MANAGER_FENNIC_SOURCE, !_sender);
    QBEXPECT(CLI_DOWNLOAD_MANAGER_FENNIC_SOURCE, !_sourceState);
}

void CLIDownloadManager::FennicSource::_reportConnectivity(bool success) {
    QBData message("QBP/1.0 CLI_CN_PEERCONNECTIVITY");
    message.setValue("FromNATType", natType(_file->getDownloadManager().getMegaConnectivity()));
    message.setValue("ToNATType", natType(_peer));
    message.setValue("Success", success ? 1 : 0);
    const std::string text = message.serialize();
    // The shared data may be null; the result is then still counted with the download manager
    // below.
    if (_sharedData) {
        _sharedData->enqueue("CLIOnlineManager_commandQueue", text);
    }
    QBLOG(CLI_DOWNLOAD_MANAGER, TRACE, "Reporting peer connectivity results: ", text);
    _file->getDownloadManager().countMegaConnection(_peer, success);
}

// Tries three ends in turn: another file version's source, the pool, closing. A switch that the
// engine refuses falls through to the pool test, which passes just when reuse was requested as
// well.
void CLIDownloadManager::FennicSource::_handOver() {
    ICLISourceEngine& engine = _file->getDownloadManager();
    const std::string master = m_fileAttr->getString(CLIFileAttributes::INTEGRITY_MASTER_VERSION);
    if (!_switchVersion.empty() && engine.switchFennicSource(_switchVersion, master, _s)) {
        QBLOG(CLI_DOWNLOAD_MANAGER_FENNIC_SOURCE, INFO, "Switched Mega connection to a file version '",
              _switchVersion, "' and master version '", master, "' with peer '", _peer, "'");
        return;
    }
    CLIPersistentConnectionPool* pool = engine.getPersistentConnectionPool();
    // The save comes last in the condition because it takes the socket when it succeeds. A file
    // without a master version has no key to be pooled under, and a socket past the established
    // state is of no use to a later source.
    if (_reuseRequested && !master.empty() && !_s->isPastEstab() && pool && pool->saveMega(master, _s, _speed)) {
        QBLOG(CLI_DOWNLOAD_MANAGER_FENNIC_SOURCE, INFO, "Saved Mega connection into a pool for master version '",
              master, "' and peer '", _peer, "' with speed '", QBBytesToString(_speed), "ps'");
        return;
    }
    // The owner is cleared before the close, because this object is already being destroyed.
    _s->setOwner(nullptr);
    engine.getMegaPort()->closeSocket(_s);
    QBLOG(CLI_DOWNLOAD_MANAGER_FENNIC_SOURCE, INFO, "Closed Mega connection to '", _peer, "'");
}

std::string CLIDownloadManager::FennicSource::getDescription() { return _peer; }
bool CLIDownloadManager::FennicSource::isUploading() { return _sender != nullptr; }
// Tells what the File wants, not whether this source holds a scheduler state; _followFile brings
// the two into step.
bool CLIDownloadManager::FennicSource::isDownloading() { return _file->isFileDownloading(); }
bool CLIDownloadManager::FennicSource::isPeer() { return true; }

void CLIDownloadManager::FennicSource::stopDownloading() {
    // _stopDownloading clears both, so a repeated call records no second transfer unless a new
    // start came between.
    if (_sourceState || _downloadWanted) {
        _stopDownloading();
    }
}

void CLIDownloadManager::FennicSource::setForReuse() {
    QBLOG(CLI_DOWNLOAD_MANAGER_FENNIC_SOURCE, INFO, "FennicSource ", _peer, "set for reuse.");
    _reuseRequested = true;
}

void CLIDownloadManager::FennicSource::setForSwitch(const std::string& version) {
    QBASSERT(CLI_DOWNLOAD_MANAGER_FENNIC_SOURCE, !version.empty());
    _switchVersion = version;
}

// ---- The pass ----

void CLIDownloadManager::FennicSource::reschedule() {
    if (_ending) {
        return;
    }
    if (!_sourceState && isDownloading()) {
        _startDownloading();
    }
    // There is no return value here, so the result is kept for the next update to report. A reused
    // connection that is still in its handshake takes in SWITCH packets alone.
    _ending = _processRecv(_reused && !_switchAccepted);
}

bool CLIDownloadManager::FennicSource::update(bool, bool) {
    if (_ending) {
        return true;
    }
    bool handled = false;
    // A false result has two meanings, which handled tells apart: set, the handshake is still open
    // and this pass ends here; not set, there is no handshake or it was just accepted, and the
    // pass goes on.
    if (_updateHandshake(handled)) {
        return true;
    }
    if (handled) {
        return false;
    }
    _followFile();
    // The full set of HAS vectors goes out once, in the first pass that finds the connection
    // established. Later losses are dealt with by _processFeedback.
    if (!_hasSent && _s->getState() == CLIMegaSocket::ESTAB) {
        _createAndSendHASVectors();
        _hasSent = true;
    }
    if (_processRecv(false)) {
        return true;
    }
    if (_sendRequestWhenDue()) {
        return true;
    }
    if (_sender && _upload()) {
        return true;
    }
    return _checkLiveness();
}

bool CLIDownloadManager::FennicSource::_updateHandshake(bool& handled) {
    if (!_reused || _switchAccepted) {
        return false;
    }
    if (_processRecv(true)) {
        return true;
    }
    // The accept may have been among the packets just taken in; the pass then goes on with normal
    // traffic at once.
    if (_switchAccepted) {
        return false;
    }
    handled = true;
    const std::string version = m_fileAttr->getString(CLIFileAttributes::INTEGRITY_VERSION);
    const int64_t timeoutUsec = CLIConfig::FennicSwitchTimeoutMS.calc64(*_configuration) * 1000;
    // The time runs from the construction of the source, not from the last SWITCH sent, so
    // repeated sends do not extend it. The setting is in milliseconds and the clock in
    // microseconds: 3000 becomes 3000000.
    if (QBGetTimeUsec() >= _switchStart + timeoutUsec) {
        QBLOG(CLI_DOWNLOAD_MANAGER_FENNIC_SOURCE, INFO, "Fennic source switch for peer '", _peer, "' and version ",
              version, " timed out");
        setForReuse();
        return true;
    }
    // The side that was asked is done once its ACCEPT is queued. The initiator stays in the
    // handshake until _processSWITCH sees the peer's ACCEPT. A failed send leaves the flag unset,
    // so the next pass tries again.
    if (_sendSWITCH(version, _initiator ? P::SWITCH_REQUEST : P::SWITCH_ACCEPT) && !_initiator) {
        _switchAccepted = true;
    }
    return false;
}

void CLIDownloadManager::FennicSource::_followFile() {
    const bool downloading = isDownloading();
    // _startDownloading gives up without a state while the connection is not established or the
    // File has none to give. Coming here on each pass is what repeats the attempt.
    if (!_sourceState && downloading) {
        _startDownloading();
    } else if (_sourceState && !downloading) {
        _stopDownloading();
    }
}

// A REQUEST goes at the scheduler's interval, and also as soon as half of what the last one
// asked for has arrived: the peer then has the next blocks before it runs out of work, so the
// transfer is not held to one assignment per interval while the measured speed catches up.
bool CLIDownloadManager::FennicSource::_sendRequestWhenDue() {
    if (!_sourceState || !isDownloading()) {
        return false;
    }
    // With 40 blocks assigned at the last REQUEST, the next one goes when 20 or fewer are left;
    // with 5 it goes at 2, as the division rounds down. A count of 0 turns this test off, so that
    // a source with no assignment does not ask on every pass.
    const bool halfArrived =
        _requestedBlocks > 0 && _sourceState->getAssignedBlockCount() <= _requestedBlocks / 2;
    if (halfArrived) {
        // The interval starts again from this early REQUEST; otherwise the timer could send
        // another right behind it.
        _requestTimer.restart();
    } else if (!_requestTimer.checkAndRestart()) {
        return false;
    }
    if (!_sendREQUEST()) {
        QBLOG(CLI_DOWNLOAD_MANAGER_FENNIC_SOURCE, TRACE, "Scheduler decided that it does not need source '", _peer,
              "'.");
        // The connection itself still works, so it is offered to the pool when the source ends.
        setForReuse();
        return true;
    }
    _requestTimer.duration = _sourceState->getRequestLimit();
    return false;
}

bool CLIDownloadManager::FennicSource::_upload() {
    const int64_t size = m_fileAttr->calc64(CLIFileAttributes::SIZE);
    // Fills the queue up to the socket's limit in one pass; the rest of the blocks wait for a
    // later pass, when sent packets have made room.
    while (_sender && _s->getSendQueueLength() < _s->getSendQueueLimit()) {
        uint32_t block = 0;
        bool fromWants = false;
        if (!_sender->getNextSendBlock(block, fromWants)) {
            QBLOG(CLI_DOWNLOAD_MANAGER_FENNIC_SOURCE, INFO, "Done sending WANT vector to '", _peer,
                  "', waiting for next WANT.");
            _uploadActive = false;
            break;
        }
        const int64_t offset = P::blockOffset(block);
        const int64_t length = P::blockSizeInFile(block, size);
        // A block that is not verified must not reach a peer. The length test lets a block beyond
        // the end of the file pass on to its own case below, where it is logged as such.
        if (length > 0 && !_file->isBlockDownloaded(block, 1)) {
            QBLOG(CLI_DOWNLOAD_MANAGER_FENNIC_SOURCE, TRACE, "Fennic peer requesting block ", block,
                  " but not hashed yet, closing source.");
            // Set before the source ends, so that _stopDownloading keeps this status instead of
            // working one out from the socket.
            _transferStatus = CLINDLMSTAT_INCOMPLETEBLOCK;
            return true;
        }
        if (m_fileAttr->test(CLIFileAttributes::PEER_RATIO_EXCEEDED)) {
            QBLOG(CLI_DOWNLOAD_MANAGER_FENNIC_SOURCE, TRACE,
                  "Fennic peer requesting blocks but we exceeded our UL/DL ratio, closing source '", _peer, "'");
            return true;
        }
        if (length <= 0) {
            QBLOG(CLI_DOWNLOAD_MANAGER_FENNIC_SOURCE, WARN, "Asked to send beyond the file size, aborting source '",
                  _peer, "'. blockOffset ", block, ", blockSize ", length, ", fileSize ", size, ", fromWants ",
                  fromWants ? 1 : 0, ".");
            return true;
        }
        std::string data(static_cast<size_t>(length), '\0');
        if (!_readBlock(data.data(), block, offset, length, size)) {
            QBLOG(CLI_DOWNLOAD_MANAGER_FENNIC_SOURCE, WARN, "Failed to read while trying to send, aborting source '",
                  _peer, "'.");
            return true;
        }
        if (_file->isBadBuffer(data.data(), offset, length)) {
            QBLOG(CLI_DOWNLOAD_MANAGER_FENNIC_SOURCE, WARN, "WARNING: We're about to send bad data to '", _peer,
                  "' for '", _file->getUrl(), "' offset: ", offset, ", length: ", length, ", fileSize: ", size);
        }
        const std::string packet = P::buildBLOCK(block, data);
        const int seq = _s->queuedSend(packet.size(), packet.data());
        // The sender has not been told of the block and nothing is recorded for feedback, so the
        // block does not count as sent.
        if (seq < 0) {
            QBLOG(CLI_DOWNLOAD_MANAGER_FENNIC_SOURCE, WARN,
                  "Thought we could send, but actually can't after getting block to send.");
            break;
        }
        QBLOG(CLI_DOWNLOAD_MANAGER_FENNIC_SOURCE, TRACE, "Sent block #", block, " seqNum #", seq, " to '", _peer,
              "'");
        // A block number is zero or more, which is how _processFeedback tells a BLOCK from the
        // markers used for other packets.
        _sentPackets[seq] = static_cast<int>(block);
        _sender->onBlockSent(block, fromWants);
        _file->updatePeerSent(length);
    }
    return false;
}

// Consecutive blocks are read from the file a run at a time (one system call instead of one per
// block). Only blocks that are downloaded and verified are read ahead: their bytes no longer
// change, so a copy kept for later blocks stays right.
bool CLIDownloadManager::FennicSource::_readBlock(char* out, uint32_t block, int64_t offset, int64_t length,
                                                  int64_t size) {
    const int64_t held = static_cast<int64_t>(_readAhead.size());
    // After a failed read, or before the first one, the buffer is empty and any block misses it.
    if (offset < _readAheadOffset || offset + length > _readAheadOffset + held) {
        // The division rounds up so that a short last block counts. With 1024-byte blocks, offset
        // 10240 in a file of 12000 bytes leaves (1760 + 1023) / 1024 = 2 blocks; the run is then
        // cut from 2048 to the 1760 bytes that exist.
        int64_t blocks = std::min<int64_t>(READ_AHEAD_BYTES / P::BLOCK_SIZE, (size - offset + P::BLOCK_SIZE - 1) / P::BLOCK_SIZE);
        // One unverified block anywhere in the run reduces the read to the single block asked for,
        // whose own state the caller has already checked.
        if (blocks > 1 && !_file->isBlockDownloaded(block, blocks)) {
            blocks = 1;
        }
        const int64_t runLength = std::max(std::min(blocks * P::BLOCK_SIZE, size - offset), length);
        _readAhead.resize(static_cast<size_t>(runLength));
        if (!_file->read(_readAhead.data(), offset, runLength)) {
            // The buffer may hold part of the new bytes while _readAheadOffset still names the old
            // place, so it is emptied rather than used for a later block.
            _readAhead.clear();
            return false;
        }
        _readAheadOffset = offset;
    }
    std::memcpy(out, _readAhead.data() + (offset - _readAheadOffset), static_cast<size_t>(length));
    return true;
}

bool CLIDownloadManager::FennicSource::_checkLiveness() {
    int64_t opened = 0, established = 0, lastRecv = 0;
    _s->getTimestamps(opened, established, lastRecv);
    _activityTimer.start = lastRecv;
    const int64_t now = QBGetTimeUsec();
    const char* state = _s->getStateName();
    bool ends = false;
    if (now - lastRecv > INACTIVE_USEC) {
        QBLOG(CLI_DOWNLOAD_MANAGER_FENNIC_SOURCE, TRACE, "Source '", _peer, "' died in state '", state,
              "': inactive for ", (now - lastRecv) / 1000, "ms.");
        ends = true;
    }
    // Before the connection is established this grows with the clock; afterwards it stays at the
    // time the opening took. A connection established within the limit therefore cannot fail this
    // test later. The tests do not stop at the first hit, so one source can log several reasons.
    const int64_t connecting = (established > 0 ? established : now) - opened;
    if (connecting > CONNECT_USEC) {
        QBLOG(CLI_DOWNLOAD_MANAGER_FENNIC_SOURCE, TRACE, "Source '", _peer, "' died in state '", state,
              "': can't connect after ", connecting / 1000, "ms.");
        ends = true;
    }
    if (_s->isPastEstab()) {
        QBLOG(CLI_DOWNLOAD_MANAGER_FENNIC_SOURCE, TRACE, "Source '", _peer, "' died in state '", state, "'");
        ends = true;
    }
    return ends;
}

// ---- Receiving ----

bool CLIDownloadManager::FennicSource::_processRecv(bool switchOnly) {
    const bool ends = _processPackets(switchOnly);
    // Runs whichever way _processPackets returned, so blocks gathered before a fault or a switch
    // still reach the File.
    _flushBlocks();
    return ends;
}

bool CLIDownloadManager::FennicSource::_processPackets(bool switchOnly) {
    _processFeedback();
    std::string payload;
    uint16_t seq = 0;
    while (_s->recv(payload, seq)) {
        if (payload.empty()) {
            P::logFault(P::EMPTY, P(), 0, _peer);
            continue;
        }
        const int type = static_cast<uint8_t>(payload[0]);
        // _switchAccepted is read again for each packet, because a SWITCH handled earlier in this
        // loop lets the packets behind it through.
        if (switchOnly && !_switchAccepted && type != CLISPT_IGNORE) {
            QBLOG(CLI_DOWNLOAD_MANAGER_FENNIC_SOURCE, INFO, "Received and ignored a non-SWITCH message of type ", type,
                  " from ", _peer);
            return false;
        }
        // _switchSeq is the number of the peer's ACCEPT. A packet numbered before it was sent
        // while the peer was on the earlier file, so its block numbers would mean bytes of another
        // file.
        if (_switchSeq >= 0) {
            const int d = P::foldSequence(seq, _switchSeq);
            if (d < 0) {
                QBLOG(CLI_DOWNLOAD_MANAGER_FENNIC_SOURCE, INFO,
                      "Ignoring a packet from the time before remote peer '", _peer, "' switched to a new file.");
                return false;
            }
            // Sequence numbers have 16 bits and wrap. Once the peer is this far past the switch
            // the mark is dropped, or much later packets would look older than it.
            if (d >= P::SEQUENCE_CUTOFF) {
                _switchSeq = -1;
            }
        }
        P p;
        const P::Fault fault = P::parse(payload, p);
        if (fault != P::NONE) {
            P::logFault(fault, p, payload.size(), _peer);
            // Some faults end the source; the others cost just the packet they were found in.
            if (P::endsSource(fault)) {
                return true;
            }
            continue;
        }
        if (p.type != CLISPT_BLOCK) {
            // What follows may read the file or end the source: the blocks so far go in first.
            _flushBlocks();
        }
        switch (p.type) {
            case CLISPT_WANTS:
                _onWANTS(p, payload.size());
                break;
            case CLISPT_BLOCK:
                _onBLOCK(p);
                break;
            case CLISPT_HAS:
                QBLOG(CLI_DOWNLOAD_MANAGER_FENNIC_SOURCE, INFO, "Received HAS from '", _peer,
                      "' blockOffset: ", p.first);
                if (_sourceState) {
                    _sourceState->setHas(reinterpret_cast<const uint8_t*>(p.bits.data()),
                                         static_cast<int32_t>(p.bits.size()), static_cast<int32_t>(p.first));
                }
                break;
            case CLISPT_REQUEST:
                _onREQUEST(p, payload.size());
                break;
            case CLISPT_IGNORE:
                if (_processSWITCH(p, seq)) {
                    return true;
                }
                break;
        }
    }
    return false;
}

void CLIDownloadManager::FennicSource::_onBLOCK(const CLIFennicPacket& p) {
    // Blocks can still arrive after the download was stopped. With no scheduler state they are not
    // written.
    if (!_sourceState) {
        QBLOG(CLI_DOWNLOAD_MANAGER_FENNIC_SOURCE, INFO, "Received BLOCK from '", _peer, "' but not downloading, ignoring.");
        return;
    }
    QBLOG(CLI_DOWNLOAD_MANAGER_FENNIC_SOURCE, TRACE, "Received block '", p.first, "' from '", _peer, "'");
    // Exactly the block's bytes in the file: a block past the end, or one carrying fewer bytes
    // than its place in the file holds, is dropped rather than read past the packet.
    const int64_t size = P::blockSizeInFile(p.first, m_fileAttr->calc64(CLIFileAttributes::SIZE));
    if (size <= 0 || static_cast<int64_t>(p.data.size()) < size) {
        QBLOG(CLI_DOWNLOAD_MANAGER_FENNIC_SOURCE, WARN, "Received malformed BLOCK from '", _peer, "', ignoring.");
        return;
    }
    // Blocks that follow each other in the file go to the File as one write (one system call
    // instead of one per block); a block elsewhere, a full run or the end of the packets
    // received in this step writes what was gathered.
    const int64_t offset = P::blockOffset(p.first);
    // A run that holds blocks 10 and 11 takes 12 next. Block 14 writes the run first and starts a
    // new one, and so does block 12 when it would take the run over WRITE_RUN_BYTES.
    if (!_pendingBlocks.empty() &&
        (offset != _pendingBlocksOffset + static_cast<int64_t>(_pendingBlocks.size()) ||
         _pendingBlocks.size() + static_cast<size_t>(size) > WRITE_RUN_BYTES)) {
        _flushBlocks();
    }
    if (_pendingBlocks.empty()) {
        _pendingBlocksOffset = offset;
    }
    // Bytes beyond the block's place in the file are left out: with 1024-byte blocks, block 2 of a
    // 2500-byte file adds 452 bytes, however many the packet carries.
    _pendingBlocks.append(p.data.data(), static_cast<size_t>(size));
}

void CLIDownloadManager::FennicSource::_flushBlocks() {
    if (_pendingBlocks.empty()) {
        return;
    }
    // Cleared before the write: the File may call back into this source.
    std::string run;
    run.swap(_pendingBlocks);
    _file->write(run.data(), _pendingBlocksOffset, static_cast<int64_t>(run.size()), this);
    run.clear();
    _pendingBlocks.swap(run);  // keeps the buffer's capacity for the next run
}

// An ask that is nothing but its header means that the peer wants no more blocks. It may arrive
// when no upload runs, and then changes nothing.
void CLIDownloadManager::FennicSource::_onEmptyAsk(const char* kind) {
    if (_sender) {
        QBLOG(CLI_DOWNLOAD_MANAGER_FENNIC_SOURCE, INFO, "Received empty ", kind, " from '", _peer,
              "', stopping upload.");
        _stopUploading();
    } else {
        QBLOG(CLI_DOWNLOAD_MANAGER_FENNIC_SOURCE, INFO, "Received empty ", kind, " from '", _peer,
              "' but not uploading, ignoring.");
    }
}

void CLIDownloadManager::FennicSource::_onWANTS(const CLIFennicPacket& p, size_t length) {
    if (length == P::WANTS_HEADER_SIZE) {
        _onEmptyAsk("WANTS");
        return;
    }
    if (!_sender) {
        QBLOG(CLI_DOWNLOAD_MANAGER_FENNIC_SOURCE, INFO, "Received non-empty WANT vector from '", _peer,
              "', starting to upload.");
        _startUploading();
        // _startUploading leaves the sender null when the File cannot serve blocks yet; the ask is
        // then dropped and a later one starts the upload.
        if (!_sender) {
            return;
        }
    }
    // The order matters: the queue is emptied and its delivery results are taken in while the
    // sender still holds the old vector. Taken in later, they would be counted against the new
    // one.
    _s->flushSendQueue();
    _processFeedback();
    _sender->setWANTVector(p.first, (p.flags & 1) != 0, std::string(p.bits));
    _uploadActive = true;
}

void CLIDownloadManager::FennicSource::_onREQUEST(const CLIFennicPacket& p, size_t length) {
    if (length == P::REQUEST_HEADER_SIZE) {
        _onEmptyAsk("REQUEST");
        return;
    }
    if (!_sender) {
        QBLOG(CLI_DOWNLOAD_MANAGER_FENNIC_SOURCE, INFO, "Received non-empty REQUEST vector from '", _peer,
              "', starting to upload.");
        _startUploading();
        if (!_sender) {
            return;
        }
    }
    // A REQUEST replaces the ranges of the one before rather than adding to them. Unlike a WANTS,
    // it leaves the packets already queued alone.
    _sender->clearRequests();
    for (const P::Range& r : p.ranges) {
        QBLOG(CLI_DOWNLOAD_MANAGER_FENNIC_SOURCE, INFO, "Received REQUEST fragment for BlockOffset: ", r.first,
              ", numBlocks: ", r.count);
        _sender->addRequest(r.first, r.count);
    }
    _uploadActive = true;
}

void CLIDownloadManager::FennicSource::_processFeedback(bool resendHas) {
    std::vector<CLITcpDeliveryEvent> events;
    _s->takeEvents(events);
    bool hasResent = false;
    for (const CLITcpDeliveryEvent& e : events) {
        auto it = _sentPackets.find(e.seqNum);
        if (it == _sentPackets.end()) {
            QBLOG(CLI_DOWNLOAD_MANAGER_FENNIC_SOURCE, INFO, "Got feedback on invalid seqNum #", e.seqNum, " from '",
                  _peer, "', ignoring.");
            continue;
        }
        const int what = it->second;
        // Erased at the first result, since the number will be used again for another packet once
        // the 16-bit sequence wraps.
        _sentPackets.erase(it);
        if (what >= 0) {
            // The upload may have stopped since the block was sent; its result then has no taker
            // and is dropped.
            if (_sender) {
                _sender->onFeedback(static_cast<uint32_t>(what), e.result);
            }
        } else if (what == P::SENT_HAS && e.result != QBTCPR_ACKNOWLEDGED) {
            QBLOG(CLI_DOWNLOAD_MANAGER_FENNIC_SOURCE, TRACE, "'", QBTCPRName(e.result), "' HAS seqNum #", e.seqNum,
                  " for '", _peer, "', ", hasResent || !resendHas ? "ignoring." : "resending.");
            // One resend carries the File's current vectors in full, so several lost HAS packets
            // in one batch need no more than one. Packets added to _sentPackets here do not
            // disturb the loop, which runs over its own list of events. A lost REQUEST is not
            // resent, as the next one is due by its timer.
            if (!hasResent && resendHas) {
                hasResent = true;
                _createAndSendHASVectors();
            }
        }
    }
}

// True ends the source, after it has been marked for a switch or for reuse. False goes on with the
// current file.
bool CLIDownloadManager::FennicSource::_processSWITCH(const CLIFennicPacket& p, int seq) {
    const std::string v(p.version);
    const std::string ours = m_fileAttr->getString(CLIFileAttributes::INTEGRITY_VERSION);
    const std::string master = m_fileAttr->getString(CLIFileAttributes::INTEGRITY_MASTER_VERSION);
    switch (p.type2) {
        case P::SWITCH_REQUEST:
            if (v == ours) {
                QBLOG(CLI_DOWNLOAD_MANAGER_FENNIC_SOURCE, INFO, "Fennic source peer ", _peer,
                      " requested switch to version '", v, "' but we have version '", ours,
                      "' open already, sending accept.");
                _sendSWITCH(v, P::SWITCH_ACCEPT);
                return false;
            }
            // No ACCEPT is sent from here. The source ends and _handOver offers the socket to the
            // other version; a source built on it that is not the initiator sends the ACCEPT from
            // _updateHandshake.
            if (_file->getDownloadManager().validateSourceSwitch(v, true, master)) {
                QBLOG(CLI_DOWNLOAD_MANAGER_FENNIC_SOURCE, INFO, "Received SWITCH for Fennic source for peer ", _peer,
                      ". Switching to version '", v, "'");
                setForSwitch(v);
                return true;
            }
            QBLOG(CLI_DOWNLOAD_MANAGER_FENNIC_SOURCE, INFO, "Rejected SWITCH for Fennic source from peer ", _peer,
                  " for version '", v, "', pooling.");
            // Sent before the source ends, while the socket is still its own; the peer then learns
            // of the refusal instead of waiting for its time limit.
            _sendSWITCH(v, P::SWITCH_REJECT);
            setForReuse();
            return true;
        case P::SWITCH_ACCEPT:
            if (v == ours) {
                QBLOG(CLI_DOWNLOAD_MANAGER_FENNIC_SOURCE, INFO, "Fennic source peer ", _peer,
                      " accepted switch to version '", v, "'");
                // The first ACCEPT fixes the boundary. A repeated one must not move it, or packets
                // of the new file sent between the two would be taken for old ones.
                if (_switchSeq == -1) {
                    _switchSeq = seq;
                }
                _switchAccepted = true;
                return false;
            }
            QBLOG(CLI_DOWNLOAD_MANAGER_FENNIC_SOURCE, INFO, "Fennic source peer ", _peer,
                  " accepted switch to version '", v, "' but we have version '", ours, "' open, pooling.");
            // The peer believes that both sides are now on a version this source does not serve,
            // so it is told otherwise before the connection is pooled.
            _sendSWITCH(v, P::SWITCH_REJECT);
            setForReuse();
            return true;
        // Takes in every other SWITCH type as a rejection. One that names another version answers
        // an older ask and does not concern the current file.
        default:
            if (v != ours) {
                QBLOG(CLI_DOWNLOAD_MANAGER_FENNIC_SOURCE, INFO, "Fennic source peer ", _peer,
                      " rejected switch to version '", v, "' but we have version '", ours, "' open, ignoring.");
                return false;
            }
            QBLOG(CLI_DOWNLOAD_MANAGER_FENNIC_SOURCE, INFO, "Fennic source peer ", _peer,
                  " rejected switch to version '", v, "', pooling.");
            setForReuse();
            return true;
    }
}

// ---- Sending ----

void CLIDownloadManager::FennicSource::sendHASVectors(const std::vector<std::string>& vectors) {
    QBASSERT(CLI_DOWNLOAD_MANAGER_FENNIC_SOURCE, _s);
    // Nothing is lost when this returns before the connection is established: update sends the
    // full set once it is.
    if (_s->getState() != CLIMegaSocket::ESTAB) {
        return;
    }
    for (const std::string& v : vectors) {
        const int seq = _s->queuedSend(v.size(), v.data());
        if (seq >= 0) {
            QBLOG(CLI_DOWNLOAD_MANAGER_FENNIC_SOURCE, TRACE, "Sent HAS vector seqNum #", seq, " to '", _peer, "'.");
            _sentPackets[seq] = P::SENT_HAS;
        } else if (seq != -1) {
            QBLOG(CLI_DOWNLOAD_MANAGER_FENNIC_SOURCE, WARN,
                  "CLIMegaSocket - Send returned negative sequence number other than -1. (", seq, ")");
        }
    }
}

void CLIDownloadManager::FennicSource::_createAndSendHASVectors() {
    std::vector<std::string> vectors;
    if (_file->createHASVectors(vectors)) {
        sendHASVectors(vectors);
    }
}

bool CLIDownloadManager::FennicSource::_sendREQUEST() {
    QBASSERT(CLI_DOWNLOAD_MANAGER_FENNIC_SOURCE, _sourceState);
    BlockRangeList list;
    const bool needed = _sourceState->getRangeRequest(list);
    // Ranges go from the end of the list until the packet fits, so those that the scheduler put
    // first are kept.
    while (P::REQUEST_HEADER_SIZE + P::REQUEST_RANGE_SIZE * list.size() > P::MAX_REQUEST_SIZE) {
        list.pop_back();
        QBLOG(CLI_DOWNLOAD_MANAGER_FENNIC_SOURCE, INFO, "Removing range #", list.size(),
              " from REQUEST because packet size exceeded.");
    }
    std::vector<P::Range> ranges;
    for (const BlockRange& r : list) {
        QBLOG(CLI_DOWNLOAD_MANAGER_FENNIC_SOURCE, INFO, "Making REQUEST to ", _peer,
              " with range blockNumber: ", r.offset, ", numBlocks: ", r.length);
        ranges.push_back(P::Range{static_cast<uint32_t>(r.offset), static_cast<uint32_t>(r.length)});
    }
    // Sent even when the scheduler has no need of this source. With no ranges the packet is a bare
    // header, which _onREQUEST on the other side takes as the end of the upload.
    const std::string packet = P::buildREQUEST(ranges);
    const int seq = _s->queuedSend(packet.size(), packet.data());
    // Read after getRangeRequest, so that it includes the blocks just assigned;
    // _sendRequestWhenDue measures arrival against this count.
    _requestedBlocks = _sourceState->getAssignedBlockCount();
    if (seq >= 0) {
        QBLOG(CLI_DOWNLOAD_MANAGER_FENNIC_SOURCE, TRACE, "Sent REQUEST seqNum #", seq, " to '", _peer, "'.");
        _sentPackets[seq] = P::SENT_REQUEST;
    } else if (seq != -1) {
        QBLOG(CLI_DOWNLOAD_MANAGER_FENNIC_SOURCE, WARN, "Cannot send REQUEST to '", _peer,
              "', CLIMegaSocket - Send returned unusual status: ", seq);
    }
    // Tells whether the scheduler needs the source, not whether the packet was queued. A failed
    // send does not end the source.
    return needed;
}

bool CLIDownloadManager::FennicSource::_sendSWITCH(const std::string& version, int type2) {
    QBASSERT(CLI_DOWNLOAD_MANAGER_FENNIC_SOURCE, _s);
    const int seq = _file->getDownloadManager().sendFennicSWITCH(version, _s, type2);
    // Without a sequence number there is nothing to match feedback to; the caller learns of it and
    // can try on a later pass.
    if (seq < 0) {
        return false;
    }
    _sentPackets[seq] = P::SENT_SWITCH;
    return true;
}

// ---- Starting and stopping ----

bool CLIDownloadManager::FennicSource::_startDownloading() {
    QBASSERT(CLI_DOWNLOAD_MANAGER_FENNIC_SOURCE, !_sourceState);
    // Set before the connection is looked at, so that an attempt that does not get through is
    // still recorded as a transfer when the source stops.
    _downloadWanted = true;
    if (_s->getState() != CLIMegaSocket::ESTAB) {
        QBLOG(CLI_DOWNLOAD_MANAGER_FENNIC_SOURCE, TRACE, "Fennic peer '", _peer, "' can't start downloading '",
              _file->getUrl(), "' because not yet connected.");
        return false;
    }
    _sourceState = _file->openSchedulerSourceState(this);
    // The peer count has not been raised yet, so there is nothing to undo here, and _followFile
    // asks again on the next pass.
    if (!_sourceState) {
        QBLOG(CLI_DOWNLOAD_MANAGER_FENNIC_SOURCE, WARN, "Fennic peer '", _peer, "' can't start downloading '",
              _file->getUrl(), "' because zipper is full, aborting.");
        return false;
    }
    QBLOG(CLI_DOWNLOAD_MANAGER_FENNIC_SOURCE, INFO, "Starting to download '", _file->getUrl(), "' from '", _peer,
          "'.");
    // Raised just when a scheduler state exists; _stopDownloading lowers it on the same condition,
    // which keeps the two in balance.
    _file->incrementDLPeerCount();
    // The throttle is meant for a connection that uploads without downloading. The four start and
    // stop methods keep to that, so a download lifts it even while an upload runs.
    _s->setThrottle(false);
    return true;
}

std::string CLIDownloadManager::FennicSource::_statisticsLine() const {
    const CLIMegaSocket::Statistics st = _s->getStatistics();
    // With nothing sent the loss is given as 0, where the bare formula would show 100.
    const int lost = st.packetsSent > 0 ? 100 - percent(st.packetsAcknowledged, st.packetsSent) : 0;
    const int64_t sentAvg = st.packetsSent > 0 ? st.bytesSent / st.packetsSent : 0;
    const int64_t recvAvg = st.dataPacketsReceived > 0 ? st.bytesReceived / st.dataPacketsReceived : 0;
    return "sent=" + std::to_string(st.bytesSent) + " (" + std::to_string(lost) + "% lost, " +
           std::to_string(sentAvg) + " bytes avg)\nrecv=" + std::to_string(st.bytesReceived) + " (" +
           std::to_string(percent(st.outOfOrderPackets, st.dataPacketsReceived)) + "% reordered, " +
           std::to_string(recvAvg) + " bytes avg)\nrtt=" + std::to_string(st.rttUsec / 1000) + "ms\n" +
           std::string(70, '-');
}

void CLIDownloadManager::FennicSource::_stopDownloading() {
    QBLOG(CLI_DOWNLOAD_MANAGER_FENNIC_SOURCE, INFO, "Stopping download of '", _file->getUrl(), "' from '", _peer,
          "'.");
    // Cleared so that a later download on this source does not take the old count as a sign that
    // half of its blocks have arrived.
    _requestedBlocks = 0;
    if (_sourceState) {
        _file->decrementDLPeerCount();
        if (QBLOG_ENABLED(QB_PERFORMANCE, INFO)) {
            const CLIMegaSocket::Statistics st = _s->getStatistics();
            _sourceState->logPerformance(st.bytesSent, st.bytesReceived);
            QBLOG_ALWAYS(QB_PERFORMANCE, INFO, "\n", _statisticsLine());
        }
    }
    int64_t opened = 0, established = 0, lastRecv = 0;
    _s->getTimestamps(opened, established, lastRecv);
    // A status set earlier, such as the one for an unverified block, is kept. Otherwise it follows
    // from the socket: not established is no data, established but silent for longer than
    // INACTIVE_USEC is a timeout, and all else is done.
    if (_transferStatus == 0) {
        if (established == 0) {
            _transferStatus = CLINDLMSTAT_NODATA;
        } else if (_s->getState() == CLIMegaSocket::ESTAB && QBGetTimeUsec() - lastRecv > INACTIVE_USEC) {
            _transferStatus = CLINDLMSTAT_DATATIMEOUT;
        } else {
            _transferStatus = CLINDLMSTAT_DONE;
        }
    }
    const CLIMegaSocket::Statistics st = _s->getStatistics();
    int64_t sent = st.bytesSent - _takeOverSent;
    int64_t received = st.bytesReceived - _takeOverReceived;
    // Counters below the baseline cannot be a continuation of it, so the socket's totals are used
    // as they stand: a baseline of 500 and a total of 300 would give -200, and 300 is recorded.
    if (sent < 0 || received < 0) {
        QBLOG(CLI_DOWNLOAD_MANAGER_FENNIC_SOURCE, WARN, "Mega socket stats got smaller! ", st.bytesSent, " ",
              st.bytesReceived, " ", _takeOverSent, " ", _takeOverReceived);
        sent = st.bytesSent;
        received = st.bytesReceived;
    }
    recordTransfer(peerAddress(_peer), sent, received, true, false);
    _downloadWanted = false;
    if (_sourceState) {
        // The rate is brought up to date and copied before the state is given back, because
        // _handOver needs the speed after the state is gone.
        _sourceState->updateSpeed();
        _speed = getSpeed();
        _file->closeSchedulerSourceState(_sourceState);
        _sourceState = nullptr;
    }
    // An upload that goes on alone is throttled again.
    if (_sender) {
        _s->setThrottle(true);
    }
}

void CLIDownloadManager::FennicSource::_startUploading() {
    QBASSERT(CLI_DOWNLOAD_MANAGER_FENNIC_SOURCE, !_sender);
    // Raised before the sender exists and lowered again if none comes, so each way out leaves the
    // count in step with _sender.
    _file->incrementULPeerCount();
    _sender = _file->createBlockSender(m_fileAttr->calc64(CLIFileAttributes::SIZE));
    if (!_sender) {
        // The File cannot upload yet (its size is not known): the peer's ask is dropped.
        _file->decrementULPeerCount();
        return;
    }
    if (!_sourceState) {
        _s->setThrottle(true);
    }
}

void CLIDownloadManager::FennicSource::_stopUploading() {
    QBASSERT(CLI_DOWNLOAD_MANAGER_FENNIC_SOURCE, _sender);
    // The byte count lives in the sender, so it has to be added up before the reset below.
    _pendingUploadBytes += _sender->getBytesSent();
    if (QBLOG_ENABLED(QB_PERFORMANCE, INFO)) {
        const CLIMegaSocket::Statistics st = _s->getStatistics();
        _sender->logPerformance(st.bytesSent, st.bytesReceived);
        QBLOG_ALWAYS(QB_PERFORMANCE, INFO, "\n", _statisticsLine());
    }
    _sender.reset();
    _file->decrementULPeerCount();
    // What is still queued belongs to the upload that just ended. Results for its blocks find no
    // sender in _processFeedback and are just removed from the map.
    _s->flushSendQueue();
    _s->setThrottle(false);
    _uploadActive = false;
}
