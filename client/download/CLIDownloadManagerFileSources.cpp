// The sources of a File: how many HTTP sources it runs, adding and closing sources, the scheduler
// state of each source, the outcome of an HTTP source's pass, the bytes sent to peers against the
// upload ratio, and the Contigutron.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "CLIActAsOwner.h"
#include "CLIConfig.h"
#include "CLIDataFile.h"
#include "CLIDownloadManagerFile.h"
#include "CLIError.h"
#include "CLIFennicSource.h"
#include "CLIFileAttributes.h"
#include "CLIFileHandle.h"
#include "CLIGlobalData.h"
#include "CLIHTTPSource.h"
#include "CLIHttpUpdateResult.h"
#include "CLIIntegrityChecker.h"
#include "CLIQBPSource.h"
#include "CLISharedData.h"
#include "CLISource.h"
#include "PlatformDirHandle.h"
#include "PlatformFileId.h"
#include "PlatformFdIo.h"
#include "QBCheck.h"
#include "QBData.h"
#include "QBLog.h"
#include "QBTimeClock.h"
#include "QBUrl.h"

using StoredRecord = QBFileAttributes;

namespace {

// The block map behind the content of the data file at the path, which is not open. Its folder may
// be a user's: the file is opened through that folder, as a regular file only (never waiting on a
// FIFO at the name) and never through a link. Empty (logged) when there is no such file; cut
// where the file ends.
std::vector<uint8_t> readBlockMapThroughFolder(const CLIFileAttributes& record, const std::string& path,
                                               int64_t size) {
    // A negative fd means "nothing opened" from here to the last check, so an empty path, a failed
    // open and a foreign file all end in the same warning and an empty map.
    int fd = -1;
    // With the owner's rights where a caller named the path, and the download's own file only.
    if (!path.empty()) {
        CLIActAsOwner::inFolderOf(record, path, [&](const PlatformDirHandle& folder) {
            fd = folder.openRegularFile(folder.name(), O_RDONLY);
            return fd >= 0;
        });
    }
    PlatformFileId file;
    // The identity is taken from the open descriptor, not from the path, so a file swapped in
    // under the name after the open cannot change the answer.
    if (fd >= 0 && (PlatformFileId::ofDescriptor(fd, file) != 0 || !CLIDataFile::isOwnFile(record, file))) {
        ::close(fd);
        fd = -1;
    }
    if (fd < 0) {
        QBLOG(CLI_DOWNLOAD_MANAGER_FILE, WARN, "Unable to open '", path, "' for reading blockmap, aborting.");
        return {};
    }
    // The read starts at offset size, the first byte after the content. The buffer has its full
    // length while the read runs; resize then takes the returned count as the new length.
    std::vector<uint8_t> map(static_cast<size_t>(CLIDownloadManager::File::blockMapLength(size)));
    map.resize(PlatformFdReadAllAt(fd, map.data(), map.size(), static_cast<off_t>(size)));
    ::close(fd);
    return map;
}

}  // namespace

// Decides how many HTTP sources should run now; the first rule that applies wins. Simple mode
// takes one, a download that cannot or may not lean on peers takes the full allowance, slow peers
// or missing HTTP-only bytes take one, and fast peers leave none. This is no pure query: it also
// switches the Contigutron's restreaming flag.
int32_t CLIDownloadManager::File::getTargetHTTPCount() {
    CLIFileAttributes& record = *m_fileAttr;
    // Takes back the flag that the HTTP-only branch below may have set in an earlier call, unless
    // the record itself asks for restreaming. It stands before the returns so that a stale flag
    // does not outlive its reason.
    if (_contigutronScheduler && !record.test(StoredRecord::RESTREAMING)) {
        _contigutronScheduler->setRestreaming(false);
    }
    if (_simpleMode) {
        return 1;
    }
    const bool failedStream = record.test(StoredRecord::STREAMED) && record.calc64(StoredRecord::FAILED_BYTES) > 0;
    const int64_t peer = getPeerSpeed();
    // The record holds the target in units of 1024 bytes per second, while peer speed is in bytes:
    // a target of 100 is compared as 102400.
    const int64_t target = record.calc64(StoredRecord::TARGET_SPEED) * 1024;
    // Any one of these is enough for the full allowance. On the new mechanism that includes the
    // time before the settings have arrived.
    if (record.test(StoredRecord::ORIGIN_ONLY) || cantConnect() || emptyNetwork() ||
        (_isNewMechanism() && !record.test(StoredRecord::GOT_SETTINGS)) || record.test(StoredRecord::PEER_FOR_SPEED) ||
        failedStream) {
        int64_t count = _manager.totalAvailableHttpSourcesPerFile();
        // A streamed file has a second, lower or equal bound: an allowance of 4 with a
        // StreamHttpMax of 2 gives 2.
        if (record.test(StoredRecord::STREAMED)) {
            count = std::min(count, CLIConfig::StreamHttpMax.calc64(_config));
        }
        return static_cast<int32_t>(count);
    }
    if (peer < target) {
        QBLOG(CLI_DOWNLOAD_MANAGER_FILE, TRACE, "Peer speed '", QBBytesToString(peer), "ps' is under target '",
              QBBytesToString(target), "' using 1 HTTP source.");
        return 1;
    }
    const int64_t httpOnly = _getHttpOnlyBytes();
    // The peers are fast enough here, yet one HTTP source stays until progress reaches the
    // HTTP-only byte count. A count of zero means there is no such demand.
    if (httpOnly != 0 && record.calc64(StoredRecord::PROGRESS) < httpOnly) {
        QBLOG(CLI_DOWNLOAD_MANAGER_FILE, TRACE, "File needs HTTP-only bytes for '", _url,
              "' must use at least 1 HTTP source.");
        if (_contigutronScheduler) {
            _contigutronScheduler->setRestreaming(true);
        }
        return 1;
    }
    QBLOG(CLI_DOWNLOAD_MANAGER_FILE, TRACE, "Peer speed '", QBBytesToString(peer), "ps' is above target '",
          QBBytesToString(target), "' not using HTTP sources.");
    // Zero closes nothing by itself: _addHTTPSources merely adds no source then.
    return 0;
}

// Adds up the QBP and Fennic sources and leaves HTTP out, because the sum is held against the
// target speed to decide whether HTTP is needed at all.
int64_t CLIDownloadManager::File::getPeerSpeed() {
    int64_t speed = 0;
    for (QBPSource* source : _qbpSourceList) {
        speed += source->getSpeed();
    }
    for (FennicSource* source : _fennicSourceList) {
        speed += source->getSpeed();
    }
    return speed;
}

// Runs a new source once right after it is added. A true result from update means the source wants
// to go, and closeSource then deletes it, so callers must not touch the pointer after this call.
void CLIDownloadManager::File::_firstUpdate(Source* source, const char* what) {
    if (source->update(true, true)) {
        QBLOG(CLI_DOWNLOAD_MANAGER_FILE, INFO, what, " for '", _url, "' requested destruction on first update, deleting.");
        closeSource(false, source);
    }
}

// Brings the number of HTTP sources up to the target, behind three gates: the block stored in the
// record, the retry timer and the delay timer. The block is tested first, so a blocked file leaves
// the retry timer alone.
void CLIDownloadManager::File::_addHTTPSources() {
    CLIFileAttributes& record = *m_fileAttr;
    // The stored time is in seconds, hence the division of the microsecond clock. The block still
    // holds during its last second; after that the entry is erased and later passes skip the test.
    if (record.getData().contains(StoredRecord::HTTP_BLOCKED_UNTIL)) {
        if (QBGetTimeUsec() / 1000000 <= record.calc64(StoredRecord::HTTP_BLOCKED_UNTIL)) {
            return;
        }
        record.erase(StoredRecord::HTTP_BLOCKED_UNTIL);
    }
    if (!_httpSourceTimer.checkAndRestart()) {
        return;
    }
    if (_delayHttpTimer.getRemainingUsec() != 0) {
        return;
    }
    // The wait doubles on each pass that gets this far, even if no source turns out to be wanted:
    // 10 seconds would become 20, then 40, up to the maximum.
    _httpSourceTimer.duration = std::min(_httpSourceTimer.duration * 2, HTTP_SOURCE_MAX_WAIT_USEC);
    // May be zero or negative when enough sources run; the loop then does nothing and surplus
    // sources stay. The number is fixed before the loop, so a source that closes on its first
    // update is not replaced until a later pass.
    const int32_t wanted = getTargetHTTPCount() - getHttpSourceCount();
    for (int32_t i = 0; i < wanted; ++i) {
        QBLOG(CLI_DOWNLOAD_MANAGER_FILE, INFO, "Adding HTTP source to '", _url, "' because the current peer speed is ",
              QBBytesToString(getPeerSpeed()), "ps (target ",
              QBBytesToString(record.calc64(StoredRecord::TARGET_SPEED) * 1024), " ) and ", _qbpSourceList.size(),
              " QBP (", _fennicSourceList.size(), " Fennic) sources (downloading from ", _numDLPeers, ") after ",
              _searchCount, " searches (won't try again for ", _httpSourceTimer.getRemainingUsec() / 1000000, "s).");
        auto* source = new HTTPSource(&_globalData, this, &_config, false, m_fileAttr);
        // The source must be in both lists before its first update. closeSource finds it through
        // _httpSourceList, and a source it cannot find there is not deleted.
        _httpSourceList.push_back(source);
        _allSourcesList.push_back(source);
        if (_contigutronScheduler) {
            _reschedule();
        }
        _firstUpdate(source, "HTTP source");
    }
}

// Starts the HTTP source that fetches integrity data, if any hash block still lacks it. It needs
// an existing checker and no integrity source running yet.
void CLIDownloadManager::File::_addIntegritySource() {
    QBASSERT(CLI_DOWNLOAD_MANAGER_FILE, _integritySource == NULL);
    QBASSERT(CLI_DOWNLOAD_MANAGER_FILE, m_integrityChecker != NULL);
    // A checker without its hash-block table (the size is not known yet) needs integrity data:
    // the integrity source's first answer brings the size and the hash-block size.
    bool needed = m_integrityChecker->getHashBlockCount() == 0;
    // A block needs data when it is not verified, has no hash and is not marked unverifiable. The
    // loop stops at the first such block: with block 0 verified, block 1 holding a hash and block
    // 2 having neither, it ends after block 2.
    for (int32_t i = 0; !needed && i < m_integrityChecker->getHashBlockCount(); ++i) {
        needed = !m_integrityChecker->isVerified(i) && !m_integrityChecker->hasHash(i) &&
                 !m_integrityChecker->isUnverifiable(i);
    }
    if (!needed) {
        QBLOG(CLI_DOWNLOAD_MANAGER_FILE, INFO, "No integrity data needed for '", _url, "'");
        // This drops the scheduler object itself, after which openSchedulerSourceState has no
        // state for an integrity source. The arrow call further down resets a scheduler that
        // stays.
        _integrityScheduler.reset();
        // Every hash block verified (a download stopped between its last block and its end, whose
        // completion found its File closed): nothing is left to fetch, and no source would ask to
        // finish it.
        _completeWhenVerified(m_integrityChecker->getVerifiedRangeLength() >=
                              m_fileAttr->calc64(StoredRecord::SIZE));
        return;
    }
    QBLOG(CLI_DOWNLOAD_MANAGER_FILE, INFO, "Adding HTTP integrity source to '", _url, "'");
    _integritySource = new HTTPSource(&_globalData, this, &_config, true, m_fileAttr);
    // Has to come before the first update, since an integrity source gets its state from this
    // scheduler.
    _integrityScheduler->reset(0, std::vector<uint8_t>());
    _allSourcesList.push_back(_integritySource);
    _firstUpdate(_integritySource, "HTTP integrity source");
}

// Takes a source out of the lists and deletes it, so the pointer is dead afterwards. The source
// must not be null. The reuse flag matters for QBP and Fennic sources and is ignored for HTTP
// ones.
void CLIDownloadManager::File::closeSource(bool reuse, Source* source) {
    QBASSERT(CLI_DOWNLOAD_MANAGER_FILE, source);
    if (source == _integritySource) {
        // Deleted first: its scheduler state goes back to the integrity scheduler on the way.
        _allSourcesList.remove(source);
        delete source;
        // Cleared after the delete, because closeSchedulerSourceState recognizes the integrity
        // state through this pointer. Cleared earlier, the state would go to one of the other
        // schedulers.
        _integritySource = nullptr;
        return;
    }
    auto http = std::find(_httpSourceList.begin(), _httpSourceList.end(), source);
    if (http != _httpSourceList.end()) {
        _allSourcesList.remove(source);
        _httpSourceList.erase(http);
        delete source;
        return;
    }
    auto qbp = std::find(_qbpSourceList.begin(), _qbpSourceList.end(), source);
    if (qbp != _qbpSourceList.end()) {
        _allSourcesList.remove(source);
        // The mark has to reach the source before the erase invalidates the iterator and the
        // delete ends the object.
        if (reuse) {
            (*qbp)->setForReuse();
        }
        _qbpSourceList.erase(qbp);
        delete source;
        return;
    }
    auto fennic = std::find(_fennicSourceList.begin(), _fennicSourceList.end(), source);
    if (fennic != _fennicSourceList.end()) {
        _allSourcesList.remove(source);
        if (reuse) {
            (*fennic)->setForReuse();
        }
        _fennicSourceList.erase(fennic);
        delete source;
        return;
    }
    // A source found in none of the typed lists is taken out of _allSourcesList but not deleted
    // here.
    QBLOG(CLI_DOWNLOAD_MANAGER_FILE, WARN, "Can't find source '", source->getDescription(), "' to delete, ignoring.");
    _allSourcesList.remove(source);
}

// Hands a source its state from the scheduler that serves it. The integrity test comes first, so
// an integrity source keeps its own scheduler in simple mode too. The result is null while the
// scheduler does not exist, for example before createContigutron knows the hash block size, and
// callers must expect that.
CLIScheduler::SourceState* CLIDownloadManager::File::openSchedulerSourceState(Source* source) {
    if (source->isIntegritySource()) {
        return _integrityScheduler ? _integrityScheduler->openSource(source->getDescription(), false, 0) : nullptr;
    }
    if (_simpleMode) {
        return _simpleScheduler ? _simpleScheduler->openSource(source->getDescription(), false, 0) : nullptr;
    }
    // The Contigutron is told whether the source is a peer and how fast it starts; the other two
    // schedulers get false and 0 for these.
    return _contigutronScheduler ? _contigutronScheduler->openSource(source->getDescription(), source->isPeer(),
                                                                     source->getInitialSpeed())
                                 : nullptr;
}

void CLIDownloadManager::File::closeSchedulerSourceState(CLIScheduler::SourceState* state) {
    QBASSERT(CLI_DOWNLOAD_MANAGER_FILE, _contigutronScheduler || _simpleScheduler || (_integrityScheduler && _integritySource));
    // A state does not say which scheduler opened it, so it is compared with the integrity
    // source's own state first. For the rest, a simple scheduler is taken before the Contigutron.
    if (_integritySource && _integrityScheduler && _integritySource->getSourceState() == state) {
        _integrityScheduler->closeSource(state);
    } else if (_simpleScheduler) {
        _simpleScheduler->closeSource(state);
    } else if (_contigutronScheduler) {
        _contigutronScheduler->closeSource(state);
    }
}

// Turns the outcome of a pass into what the File does about it, and returns true for OK alone.
// Results are shared objects compared by address, so a copy of one would match no branch. A result
// not named here returns false without further action.
bool CLIDownloadManager::File::handleHttpUpdateResult(Source* source, const HttpUpdateResult& result) {
    using R = HttpUpdateResult;
    if (&result == &R::OK) {
        return true;
    }
    if (&result == &R::CONTENT_CHANGED) {
        _sendCheckModified(false);
    } else if (&result == &R::HTTP_FORBIDDEN) {
        CLIErrorForbidden::set(CLIErrorForbidden::SubError::ACCESS_DENIED, *m_fileAttr);
        // The error is written to the record at once; the flag leaves the rest of the handling for
        // later.
        _pendingForbidden = true;
    } else if (&result == &R::CREDENTIAL_NOT_KEPT) {
        _credentialNotKept();
    } else if (&result == &R::HTTP_NOT_FOUND) {
        QBData message("NOTFOUND");
        message.setValue("CIDURL", QBFileAttributes::makeFileKey(_cid, _url));
        _sharedData.enqueue(CLISharedData::DOWNLOAD_MANAGER_QUEUE, message.serialize());
    } else if (&result == &R::INITIALIZATION_ERROR || &result == &R::CONNECTION_FAILURE ||
               &result == &R::REDIRECT_ERROR || &result == &R::INVALID_RESPONSE ||
               &result == &R::NO_SCHEDULER_SOURCE || &result == &R::REQUEST_TIMEOUT) {
        // These failures matter here when they hit the integrity source, because the regular mode
        // depends on its data: the File then asks for simple mode. For other sources nothing more
        // happens in this method.
        if (!_simpleMode && source == _integritySource) {
            _requestSimpleMode();
        }
    }
    return false;
}

// Reports that the content at the origin has changed, once per File unless forced. The counter
// rises before the test, so a forced message also uses up the one unforced message.
void CLIDownloadManager::File::_sendCheckModified(bool force) {
    ++_checkModifiedCount;
    if (!force && _checkModifiedCount != 1) {
        return;
    }
    const std::string text = "QBP/1.0 CLI_CN_CHECKMODIFIED\r\nCID:" + std::to_string(_cid) + "\r\nURL:" + _url +
                             "\r\n\r\n";
    _sharedData.enqueue(CLISharedData::ONLINE_MANAGER_QUEUE, text);
    // Keeps the Last-Modified value that was current at the report, so the record shows which
    // version was found invalid.
    m_fileAttr->setString(StoredRecord::INVALID_LAST_MODIFIED, m_fileAttr->getString(StoredRecord::LAST_MODIFIED));
}

// Counts an HTTP error and returns true if it made the File ask for simple mode. Errors are not
// counted on the old mechanism or once simple mode is in force.
bool CLIDownloadManager::File::handleNonFatalHttpError() {
    if (!_isNewMechanism() || _simpleMode || m_fileAttr->test(StoredRecord::SIMPLE_DOWNLOAD_MECHANISM)) {
        return false;
    }
    ++_nonFatalHttpErrorCount;
    const int64_t limit = CLIConfig::HttpErrorLimit.calc64(_config);
    // The limit itself is still allowed: with a limit of 3, the fourth error switches.
    if (_nonFatalHttpErrorCount > limit) {
        QBLOG(CLI_DOWNLOAD_MANAGER_FILE, WARN, "Allowable HTTP source error count exceeded for '", _url,
              "', (limit: ", limit, "), switching to simple download mode.");
        _requestSimpleMode();
        return true;
    }
    QBLOG(CLI_DOWNLOAD_MANAGER_FILE, INFO, "Current HTTP source error count for '", _url, "' is ",
          _nonFatalHttpErrorCount, ", limit: ", limit);
    return false;
}

// Adds to the bytes sent to peers and asks for the file's removal once they reach the ratio times
// the file size. The sum is stored before any return, so it stays right without a ratio too.
void CLIDownloadManager::File::updatePeerSent(int64_t bytes) {
    CLIFileAttributes& record = *m_fileAttr;
    const int64_t sent = record.calc64(StoredRecord::PEER_SENT) + bytes;
    record.setInt64(StoredRecord::PEER_SENT, sent);
    if (_peerRatio == 0) {
        QBLOG(CLI_DOWNLOAD_MANAGER_FILE, TRACE, "No peer UL/DL ratio set for this download, file '", _url, "'");
        return;
    }
    // The flag lives in the record and lets the removal be asked for once; later calls just add to
    // the sum.
    if (record.test(StoredRecord::PEER_RATIO_EXCEEDED)) {
        return;
    }
    int64_t size = record.calc64(StoredRecord::SIZE);
    // Reaching the limit exactly counts as exceeded: with a ratio of 3 and a size of 2000000, the
    // step is taken at 6000000 bytes sent.
    if (sent < _peerRatio * size) {
        QBLOG(CLI_DOWNLOAD_MANAGER_FILE, TRACE, "Under peer UL/DL ratio for '", _url, "'");
        return;
    }
    record.setBool(StoredRecord::PEER_RATIO_EXCEEDED, true);
    // With a size of 0 the limit is 0 as well, so the code gets here. The 1 keeps the division in
    // the log line below from dividing by zero and is not stored.
    if (size == 0) {
        QBLOG(CLI_DOWNLOAD_MANAGER_FILE, WARN, "How are we sending but don't have the file size?, file '", _url, "'");
        size = 1;
    }
    QBLOG(CLI_DOWNLOAD_MANAGER_FILE, INFO,
          _userPeerRatio ? "User's peer UL/DL ratio (" : "Global peer UL/DL ratio (", _peerRatio, ") exceeded for '",
          _url, "', current: ", sent / size, ", disabling peer uploads for this file.");
    QBLOG(CLI_DOWNLOAD_MANAGER_FILE, INFO, "Removing '", _url, "' because peer UL/DL ratio is exceeded.");
    sendRemoveFileMessage();
}

// Builds the regular scheduler from the record and the block map, then brings the record in line
// with it. It returns early if the scheduler exists or the hash block size is unknown, so it can
// be called again later. The file size must be known.
void CLIDownloadManager::File::createContigutron() {
    if (_contigutronScheduler) {
        return;
    }
    CLIFileAttributes& record = *m_fileAttr;
    const int64_t size = record.calc64(StoredRecord::SIZE);
    QBASSERT(CLI_DOWNLOAD_MANAGER_FILE, size > 0);
    if (m_hashBlockSize <= 0) {
        QBLOG(CLI_DOWNLOAD_MANAGER_FILE, INFO, "No hash block size, so not creating regular scheduler yet for URL '",
              _url, "'");
        return;
    }
    const int64_t progress = record.calc64(StoredRecord::PROGRESS);
    QBLOG(CLI_DOWNLOAD_MANAGER_FILE, INFO, "Creating contigutron for '", _url, "'");
    // The map lies behind the content: the open data file's where there is one, else the file's
    // at the record's path.
    const std::vector<uint8_t> map =
        m_fileHandlePtr && m_fileHandlePtr->isOpenForDownload()
            ? _readBlockMap()
            : readBlockMapThroughFolder(record, record.getString(StoredRecord::PATH), size);
    // HTTP-only bytes are rounded up to whole blocks, so one byte over a block claims two.
    // Progress is rounded down in the call below, so a block that is partly done does not count as
    // done.
    const int64_t httpOnlyBlocks = (_getHttpOnlyBytes() + BLOCK_SIZE - 1) / BLOCK_SIZE;
    _contigutronScheduler = std::make_unique<CLIContigutron>(
        this, size, m_hashBlockSize, static_cast<int32_t>(progress / BLOCK_SIZE), map,
        static_cast<int32_t>(httpOnlyBlocks), record.test(StoredRecord::RESTREAMING), CLIConfig::UseEndgameV2.test(_config),
        static_cast<int32_t>(CLIConfig::MinSizeCountBeforeWarn.calc64(_config)),
        CLIConfig::IncreaseLoggingOnMinSizeWarn.test(_config), _url);
    const int64_t count = _contigutronScheduler->getByteCount();
    const int64_t uniqueRecv = record.calc64(StoredRecord::UNIQUE_RECV);
    if (count != uniqueRecv) {
        // The scheduler's count wins in any case; this just decides on the warning. A record below
        // the scheduler's count is taken over silently if bytes have failed: 900 against 1000 with
        // 100 failed gives no warning, 1100 against 1000 does.
        if (uniqueRecv > count || record.calc64(StoredRecord::FAILED_BYTES) == 0) {
            QBLOG(CLI_DOWNLOAD_MANAGER_FILE, WARN, "Shared data unique recv ('", uniqueRecv,
                  "') != scheduler unique recv ('", count, "').  Overwriting.");
        }
        record.setInt64(StoredRecord::UNIQUE_RECV, count);
    }
    const int64_t schedulerProgress = _contigutronScheduler->getProgress();
    if (schedulerProgress != progress) {
        QBLOG(CLI_DOWNLOAD_MANAGER_FILE, WARN, "CLIFileAttributes::S_PROGRESS ('", progress,
              "') != scheduler progress ('", schedulerProgress, "').  Overwriting.");
        record.setInt64(StoredRecord::PROGRESS, schedulerProgress);
    }
}

// Appends one vector for each group of HAS_VECTOR_BITS hash blocks, with a bit set for each
// verified block. On false nothing has been appended. The caller's earlier entries are kept.
bool CLIDownloadManager::File::createHASVectors(std::vector<std::string>& vectors) {
    if (!m_integrityChecker) {
        QBLOG(CLI_DOWNLOAD_MANAGER_FILE, WARN, "CR 996600: We shouldn't be creating HAS vectors without a checker, for '",
              _url, "'");
        return false;
    }
    if (!m_integrityChecker->isInitialized() || m_hashBlockSize <= 0) {
        return false;
    }
    const int64_t size = m_fileAttr->calc64(StoredRecord::SIZE);
    // The bytes of the file that one vector covers. The count is rounded up, so a file one byte
    // longer than the span takes two vectors.
    const int64_t span = HAS_VECTOR_BITS * m_hashBlockSize;
    const int64_t count = (size + span - 1) / span;
    // A size of 0 gives a count of 0 and is refused here as well.
    if (count == 0 || count > 524288) {
        QBLOG(CLI_DOWNLOAD_MANAGER_FILE, WARN, "Too many HAS vectors needed (", count, ") for '", _url,
              "' with a hashblock size of '", m_hashBlockSize, "'");
        return false;
    }
    const int32_t hashBlocks = m_integrityChecker->getHashBlockCount();
    for (int64_t k = 0; k < count; ++k) {
        std::string vector(HAS_VECTOR_BYTES, '\0');
        // Layout of a vector: byte 0 is 2, byte 1 stays 0, bytes 2 to 5 hold the offset and the
        // bits start at byte 6.
        vector[0] = 2;
        // Where the vector starts in the file, counted in units of BLOCK_SIZE and not in hash
        // blocks.
        const auto offset = static_cast<uint32_t>(k * span / BLOCK_SIZE);
        for (int i = 0; i < 4; ++i) {
            // Lowest byte first: an offset of 0x01020304 is stored as 04 03 02 01.
            vector[2 + i] = static_cast<char>((offset >> (8 * i)) & 0xFF);
        }
        const int64_t first = k * HAS_VECTOR_BITS;
        // The second bound ends the last vector at the end of the file; its remaining bits stay 0,
        // as for blocks not verified.
        for (int64_t i = 0; i < HAS_VECTOR_BITS && first + i < hashBlocks; ++i) {
            if (m_integrityChecker->isVerified(static_cast<int32_t>(first + i))) {
                // Bits run from the highest down within a byte: i = 10 lands in byte 7 with the
                // mask 0x20.
                vector[6 + i / 8] = static_cast<char>(static_cast<uint8_t>(vector[6 + i / 8]) | (0x80 >> (i % 8)));
            }
        }
        vectors.push_back(std::move(vector));
    }
    return true;
}
