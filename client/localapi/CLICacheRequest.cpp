#include "CLICacheRequest.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>

#include "CLICompletionGate.h"
#include "CLIConfig.h"
#include "CLIDownloadManagerFile.h"
#include "CLIEngineQueue.h"
#include "CLIFileAttributes.h"
#include "CLIFileHandle.h"
#include "CLIGlobalData.h"
#include "CLIIntegrityChecker.h"
#include "PlatformFdIo.h"
#include "PlatformSocketOwner.h"
#include "QBCheck.h"
#include "QBFileState.h"
#include "QBGuards.h"
#include "QBLog.h"
#include "QBNetEventSet.h"
#include "QBNetTcpSocket.h"
#include "QBTimeClock.h"

CLICacheRequest::CLICacheRequest(QBNetTcpSocket* socket, bool headOnly, CLIGlobalData& globalData,
                                 QBJsonLockingData& config, std::shared_ptr<CLIFileAttributes> fileAttributes,
                                 const QBData& requestHead, const std::string& responseBuffer)
    : m_requestHead(requestHead),
      m_responseBuffer(responseBuffer),
      m_socket(socket),
      m_headOnly(headOnly),
      m_fileAttributes(std::move(fileAttributes)),
      m_createdUsec(QBGetTimeUsec()),
      m_globalData(globalData),
      m_config(config),
      m_servableByProgress(CLIConfig::DisableServableProgress.test(config)),
      m_hasRange(requestHead.hasKey("Range")) {
    QBASSERT(CLI_CACHE_REQUEST, m_fileAttributes);
    {
        QBScopedLock lock(*m_fileAttributes);
        m_fileAttributes->setInt64(CLIFileAttributes::ACTIVE_STREAM_COUNT,
                                   m_fileAttributes->calc64(CLIFileAttributes::ACTIVE_STREAM_COUNT) + 1);
        m_fileAttributes->setInt64(CLIFileAttributes::STREAM_COUNT,
                                   m_fileAttributes->calc64(CLIFileAttributes::STREAM_COUNT) + 1);
    }
    m_url = m_fileAttributes->getString(CLIFileAttributes::URL);
    QBNetTcpSocketDisableNagle(m_socket);
}

CLICacheRequest::~CLICacheRequest() {
    QBLOG(CLI_CACHE_REQUEST, TRACE, "Destroying cache request for '", m_url, "'");
    if (m_fd >= 0) {
        ::close(m_fd);
    }
    QBScopedLock lock(*m_fileAttributes);
    const int64_t active = m_fileAttributes->calc64(CLIFileAttributes::ACTIVE_STREAM_COUNT);
    QBASSERT(CLI_CACHE_REQUEST, active > 0);
    m_fileAttributes->setInt64(CLIFileAttributes::ACTIVE_STREAM_COUNT, active - 1);
}

int64_t CLICacheRequest::getServableBytes() const {
    return m_fileAttributes->calc64(m_servableByProgress ? CLIFileAttributes::PROGRESS
                                                         : CLIFileAttributes::SERVABLE_PROGRESS);
}

void CLICacheRequest::setFile(CLIDownloadManager::File* file, std::shared_ptr<CLIFileHandle> handle) {
    // A download taken up again may write a new data file at the path (the old one was cut under
    // it): the descriptor is opened again there before the next read.
    if (file != nullptr && file != m_file && m_fd >= 0) {
        ::close(m_fd);
        m_fd = -1;
    }
    // A new run of the download may have made the file that could not be opened: tried at once.
    if (file != nullptr && file != m_file) {
        m_openRetryUsec = 0;
    }
    m_file = file;
    // A detached request keeps the handle it had: its memory buffer may still hold bytes of an
    // answer in progress.
    if (handle) {
        m_fileHandle = std::move(handle);
    }
}

int64_t CLICacheRequest::getNextOffset() const {
    if (m_rangeQueue.empty()) {
        return m_started ? m_fileAttributes->calc64(CLIFileAttributes::SIZE) : 0;
    }
    const Range& range = m_rangeQueue.front();
    return range.start + range.sent;
}

// ---- One step ----

bool CLICacheRequest::update(bool readable, bool writable) {
    _endIfPlayerLeft(readable);
    return _update(readable, writable);
}

bool CLICacheRequest::update() {
    _endIfPlayerLeft(false);
    return _update(true, true);
}

void CLICacheRequest::setEventSetEntry(QBNetEventSetEntry* entry) {
    m_eventSetEntry = entry;
    _wishWrite(m_wishWrite);
}

void CLICacheRequest::_endIfPlayerLeft(bool readable) {
    if (m_finished || !_playerLeft(readable)) {
        return;
    }
    QBLOG(CLI_CACHE_REQUEST, INFO, "The player of '", m_url, "' closed its connection after ", m_totalSent,
          " bytes; ending its serve.");
    _end(false);
    m_finished = true;
}

bool CLICacheRequest::_playerLeft(bool readable) {
    if (m_socket == nullptr || !QBNetTcpSocketIsAlive(m_socket)) {
        return false;  // (the step sees a dead socket)
    }
    if (m_playerHalfClosed) {
        // Its socket no longer tells of a close (its end of stream stays readable): the player's
        // own socket is looked at now and then, whatever the request does meanwhile.
        const int64_t now = QBGetTimeUsec();
        if (now < m_nextPlayerLookUsec) {
            return false;
        }
        m_nextPlayerLookUsec = now + PLAYER_LOOK_USEC;
        return PlatformSocketOwner::peerOfAccepted(m_socket->sock) == PlatformSocketOwner::Peer::CLOSED;
    }
    if (!readable || !m_watchPlayer) {
        return false;
    }
    pollfd look{m_socket->sock, POLLIN | POLLRDHUP, 0};
    if (::poll(&look, 1, 0) <= 0) {
        return false;
    }
    if ((look.revents & (POLLHUP | POLLERR)) != 0) {
        return true;  // reset, or closed both ways
    }
    if ((look.revents & POLLRDHUP) != 0) {
        // The end of the player's stream: it closed its connection, or only shut its sending side
        // down and reads on (a shell tool, a relay). Both look alike here; only the player's own
        // socket tells them apart. Without an answer from it, the player is served on.
        if (PlatformSocketOwner::peerOfAccepted(m_socket->sock) == PlatformSocketOwner::Peer::CLOSED) {
            return true;
        }
        QBLOG(CLI_CACHE_REQUEST, INFO, "The player of '", m_url, "' shut its sending side down after ",
              m_totalSent, " bytes; it is served on.");
        m_playerHalfClosed = true;
        m_nextPlayerLookUsec = QBGetTimeUsec() + PLAYER_LOOK_USEC;
    } else {
        // Bytes of the player's own (its next request): the local connection reads them once the
        // answer is done. Watched on, the socket would stay readable on every wait.
        QBLOG(CLI_CACHE_REQUEST, INFO, "The player of '", m_url,
              "' sent more while it is served; its close is seen at the next send.");
    }
    m_watchPlayer = false;
    _wishWrite(m_wishWrite);
    return false;
}

bool CLICacheRequest::_update(bool readable, bool writable) {
    if (m_finished) {
        return true;
    }
    if (_step(readable, writable)) {
        m_finished = true;
    }
    return m_finished;
}

bool CLICacheRequest::_step(bool readable, bool writable) {
    QBLOG(CLI_CACHE_REQUEST, TRACE, "Updating cache request for '", m_url, "'");
    if (!QBNetTcpSocketIsAlive(m_socket)) {
        QBLOG(CLI_CACHE_REQUEST, INFO, "Socket is closed, cancelling file stream for '", m_url, "'");
        m_answerComplete = false;
        return true;
    }
    if (writable && !readable) {
        _wishWrite(false);
    }
    if (!m_done && m_fileAttributes->test(CLIFileAttributes::DELETE)) {
        // A player that has had nothing of its answer yet is sent to the origin: it gets an
        // answer, never a connection closed without one.
        if (!m_started && m_responseBuffer.empty()) {
            _redirectToOrigin("its download is being deleted");
        } else {
            QBLOG(CLI_CACHE_REQUEST, INFO, "File is being deleted, cancelling file stream.");
            _end(false);
            return true;
        }
    }
    if (m_done) {
        if (!_sendResponseBuffer()) {
            _wishWrite(true);
            return false;
        }
        _end(true);
        return true;
    }
    const bool ready = _readyToServeFile();
    const bool sentAll = _sendResponseBuffer();
    if (sentAll && m_done) {
        _end(true);
        return true;
    }
    if (!ready || !sentAll) {
        QBLOG(CLI_CACHE_REQUEST, TRACE, "File not ready or response waiting for '", m_url, "'");
        _wishWrite(!sentAll);
        return false;
    }
    return _stream();
}

bool CLICacheRequest::_stream() {
    QBASSERT(CLI_CACHE_REQUEST, m_rangeQueue.size() > 0);
    const QBFileState& state = m_fileAttributes->getState();
    const bool complete = &state == &QBFileState::S_COMPLETE;
    const int64_t servable = getServableBytes();
    const int64_t memBufLen = m_fileHandle ? m_fileHandle->getMemBufLen() : 0;
    int64_t limit = servable;
    if (!complete) {
        limit = servable > memBufLen + HOLD_BACK_BYTES ? servable - HOLD_BACK_BYTES : 0;
    }
    // Nothing more until the download has more: a running download waits, and so does one on its
    // way to COMPLETE (MOVING: its finished file is being moved into place, and its last bytes
    // are held back until it is COMPLETE); another ends the answer.
    const auto waitOrEnd = [&]() {
        if (complete || &state == &QBFileState::S_DOWNLOADING || &state == &QBFileState::S_WAITING ||
            &state == &QBFileState::S_DISCONNECTED || &state == &QBFileState::S_MOVING) {
            _wishWrite(false);
            return false;
        }
        QBLOG(CLI_CACHE_REQUEST, WARN, "No more data for '", m_url, "' and status is '", state.toString(),
              "'. Closing.");
        _end(false);
        return true;
    };
    // (Read once: a running download's progress and size, which the hash blocks are judged by.)
    const int64_t progress = complete ? 0 : m_fileAttributes->calc64(CLIFileAttributes::PROGRESS);
    const int64_t size = complete ? 0 : m_fileAttributes->calc64(CLIFileAttributes::SIZE);
    while (!m_rangeQueue.empty()) {
        Range& range = m_rangeQueue.front();
        if (m_bufferFill == 0) {
            const int64_t position = range.start + range.sent;
            int64_t chunk = std::min<int64_t>(range.length - range.sent, CHUNK_BYTES);
            if (!complete && position < limit) {
                limit = std::min(limit, _hashBlockFetchedAgainIn(position, std::min(position + chunk, limit),
                                                                 progress, size));
            }
            const int64_t end = position + std::min(chunk, std::max<int64_t>(limit - position, 0));
            if (position < limit && !_dataFileWhole(end)) {
                if (complete) {
                    QBLOG(CLI_CACHE_REQUEST, WARN, "The file '", m_fileAttributes->getString(CLIFileAttributes::PATH),
                          "' of '", m_url, "' was cut while it was served; aborting cached file request.");
                    _end(false);
                    return true;
                }
                // Cut under the download: nothing of it is served until its bytes come again.
                limit = position;
            }
            if (position >= limit) {
                return waitOrEnd();
            }
            chunk = std::min(chunk, limit - position);
            const int32_t read = _read(position, static_cast<int32_t>(chunk));
            if (read != chunk) {
                if (!complete && (_dataFileShort(end) || _holeIn(position, end + HOLD_BACK_BYTES))) {
                    return waitOrEnd();  // cut during the read: the download fetches it again
                }
                QBLOG(CLI_CACHE_REQUEST, WARN, "Only able to read ", read, " bytes from '",
                      m_fileAttributes->getString(CLIFileAttributes::PATH), "', though qb_progress indicates ",
                      chunk, " should be a valid range; aborting cached file request.");
                _end(false);
                return true;
            }
            if (complete && _cutIntoFinishedFile(m_fd, position, end)) {
                // A hole cut into the finished file while it was served (the look at the open found
                // none): its zeros are never sent as the download. The answer ends before them, and
                // the file is the owner's edit now, fetched again (at a path a caller named, once
                // that path is proved again). The look at the path is the caller's.
                _end(false);
                const CLICaller::Scope acting(m_caller);
                CLIEngineQueue::requestRefetch(*m_fileAttributes, true);
                return true;
            }
            if (!complete && _holeIn(position, end + HOLD_BACK_BYTES)) {
                // A cut grown back by the download's writes: zeros where its bytes were, and what
                // the other program wrote before them. None of the chunk is sent until the
                // download has those bytes again. (The bytes held back, which the download wrote
                // too, are looked at with the chunk: the zeros up to the end of the file system's
                // block where the file was cut are no hole, nor are the other program's bytes
                // before them, and the hole that follows may begin only behind the chunk.) A hole
                // over zeros the download wrote is no cut: it is sent as the zeros it reads as.
                // The look comes after the read: a cut made before it, during the read too, shows
                // as a hole then (only the download, on this thread, writes the bytes back), so
                // what was read is sent only when no cut can have reached it.
                return waitOrEnd();
            }
            m_bufferFill = read;
            m_bufferSent = 0;
        }
        const int count = QBNetTcpSocketSend(m_socket, m_readBuffer.data() + m_bufferSent, m_bufferFill - m_bufferSent);
        if (count > 0) {
            range.sent += count;
            m_bufferSent += count;
            m_totalSent += count;
            QBLOG(CLI_CACHE_REQUEST, TRACE, "Sent ", count, " bytes for '", m_url, "'");
        }
        if (m_bufferSent < m_bufferFill) {
            if (!QBNetTcpSocketIsAlive(m_socket)) {
                QBLOG(CLI_CACHE_REQUEST, INFO, "Socket is closed, cancelling file stream for '", m_url, "'");
                return true;
            }
            _wishWrite(true);
            return false;
        }
        m_bufferFill = 0;
        m_bufferSent = 0;
        if (range.sent < range.length) {
            continue;
        }
        m_rangeQueue.pop_front();
        if (m_multipart) {
            m_responseBuffer += "\r\n";
            if (!m_rangeQueue.empty()) {
                m_responseBuffer += _partHeader(m_rangeQueue.front(),
                                                m_fileAttributes->calc64(CLIFileAttributes::SIZE));
            } else {
                m_responseBuffer += "--" + m_multipartBoundary + "--";
            }
            if (!_sendResponseBuffer()) {
                if (m_rangeQueue.empty()) {
                    m_done = true;
                }
                _wishWrite(true);
                return false;
            }
        } else {
            QBASSERT(CLI_CACHE_REQUEST, m_rangeQueue.size() == 0);
        }
    }
    m_done = true;
    if (!_sendResponseBuffer()) {
        _wishWrite(true);
        return false;
    }
    _end(true);
    return true;
}

int64_t CLICacheRequest::_hashBlockFetchedAgainIn(int64_t position, int64_t end, int64_t progress,
                                                  int64_t size) const {
    const CLIIntegrityChecker* checker = m_file != nullptr ? m_file->getIntegrityChecker() : nullptr;
    const int64_t hashBlockSize = checker != nullptr ? checker->getHashBlockSize() : 0;
    if (hashBlockSize <= 0) {
        return INT64_MAX;
    }
    // A hash block that lies wholly below the progress and is not downloaded failed its check:
    // the download fetches it again while its progress stays past it. (The hash block that holds
    // the progress is being downloaded for the first time: its bytes below the progress are
    // servable.)
    const int64_t count = checker->getHashBlockCount();
    for (int64_t hashblock = position / hashBlockSize; hashblock < count && hashblock * hashBlockSize < end;
         ++hashblock) {
        const int64_t blockEnd =
            size > 0 ? std::min((hashblock + 1) * hashBlockSize, size) : (hashblock + 1) * hashBlockSize;
        if (blockEnd <= progress && !checker->isDownloaded(static_cast<int32_t>(hashblock))) {
            return hashblock * hashBlockSize;
        }
    }
    return INT64_MAX;
}

bool CLICacheRequest::_holeIn(int64_t position, int64_t end) {
    // (Bytes below the memory-buffer length live in memory only: the file has none there.)
    int64_t from = std::max<int64_t>(position, m_fileHandle ? m_fileHandle->getMemBufLen() : 0);
    if (m_fd < 0 || from >= end) {
        return false;
    }
    const int64_t hole = _firstCut(m_fd, from, end);
    if (hole < 0) {
        return false;
    }
    if (hole != m_holeLogged) {
        m_holeLogged = hole;
        QBLOG(CLI_CACHE_REQUEST, WARN, "The file '", m_fileAttributes->getString(CLIFileAttributes::PATH),
              "' of '", m_url, "' has a hole at ", static_cast<long long>(hole),
              ", below what its download made servable: ",
              "another program may have cut it. Nothing of it is served until the download has those bytes "
              "again.");
    }
    return true;
}

int64_t CLICacheRequest::_firstCut(int fd, int64_t from, int64_t end) const {
    // Each hole in the range, to its end within the range (the range's end when the system cannot
    // tell where it ends), until one that is not the download's own. (The common answer, no hole,
    // costs one lseek: SEEK_HOLE finds the end of the file, or a hole behind the range.)
    while (from < end) {
        const off_t hole = ::lseek(fd, static_cast<off_t>(from), SEEK_HOLE);
        if (hole < 0 || static_cast<int64_t>(hole) >= end) {
            return -1;
        }
        const off_t data = ::lseek(fd, hole, SEEK_DATA);
        const int64_t holeEnd = data > hole && static_cast<int64_t>(data) < end ? static_cast<int64_t>(data) : end;
        if (!_ownHole(fd, static_cast<int64_t>(hole), holeEnd)) {
            return static_cast<int64_t>(hole);
        }
        from = holeEnd;
    }
    return -1;
}

bool CLICacheRequest::_ownHole(int fd, int64_t start, int64_t end) const {
    // Zeros the download's File wrote (while it runs, and while it stays open after its end), or,
    // once the download is COMPLETE, a hole that the completion gate found over such zeros when it
    // finished. Without either, none is known to be the download's own.
    return (m_file != nullptr && m_file->wroteZerosOver(start, end)) ||
           CLICompletionGate::isOwnHole(*m_fileAttributes, start, end, fd);
}

bool CLICacheRequest::_cutIntoFinishedFile(int fd, int64_t position, int64_t end) {
    // (Bytes below the memory-buffer length live in memory only: the file has none there.)
    const int64_t inFile = std::max<int64_t>(position, m_fileHandle ? m_fileHandle->getMemBufLen() : 0);
    const int64_t hole = _firstCut(fd, inFile, end);
    if (hole < 0) {
        return false;
    }
    QBLOG(CLI_CACHE_REQUEST, WARN, "The finished file '",
          m_fileAttributes->getString(CLIFileAttributes::PATH), "' of '", m_url, "' has a hole at ",
          static_cast<long long>(hole), " where its download wrote no zeros: another program cut it. ",
          "None of its bytes from there on are served as the download's.");
    m_fileAttributes->setBool(CLIFileAttributes::CUT_FOUND, true);
    return true;
}

bool CLICacheRequest::_sendResponseBuffer() {
    if (!m_responseBuffer.empty()) {
        QBNetTcpSocketSendString(m_socket, m_responseBuffer);
    }
    return m_responseBuffer.empty();
}

void CLICacheRequest::_wishWrite(bool wish) {
    m_wishWrite = wish;
    if (m_eventSetEntry != nullptr) {
        QBNetEventSetUpdateEntry(m_eventSetEntry, (wish ? QBNetWantWrite : 0) |
                                                      (m_watchPlayer && !m_finished ? QBNetWantRead : 0));
    }
}

void CLICacheRequest::_end(bool answerComplete) {
    _wishWrite(false);
    m_answerComplete = answerComplete && !m_closeAfterAnswer;
    if (!m_answerComplete && QBNetTcpSocketIsAlive(m_socket)) {
        // The player would otherwise wait on a kept-alive connection for bytes that never come.
        QBNetTcpSocketShutdown(m_socket);
    }
}

int32_t CLICacheRequest::_read(int64_t offset, int32_t length) {
    int32_t done = 0;
    if (m_fileHandle) {
        done = m_fileHandle->readMemBuf(offset, m_readBuffer.data(), length);
    }
    if (done < length) {
        done += static_cast<int32_t>(PlatformFdReadAllAt(m_fd, m_readBuffer.data() + done,
                                                         static_cast<size_t>(length - done),
                                                         static_cast<off_t>(offset + done)));
    }
    return done;
}
