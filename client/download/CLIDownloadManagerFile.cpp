// The download file object: construction, invariants, teardown (which moves a finished file into
// place: CLIDownloadManagerFileMove.cpp), the modification-time bookkeeping, the switch into
// DOWNLOADING and the callbacks of the schedulers.

#include <algorithm>
#include <limits>
#include <memory>
#include <vector>

#include <sys/stat.h>

#include "CLIAddReason.h"
#include "CLIBadSourceFinder.h"
#include "CLIConfig.h"
#include "CLIContentMd5Checker.h"
#include "CLIDataFile.h"
#include "CLIDownloadManagerFile.h"
#include "CLIEngineQueue.h"
#include "CLIError.h"
#include "CLIFennicSource.h"
#include "CLIFileAttributes.h"
#include "CLIFileHandle.h"
#include "CLIFileStateGuard.h"
#include "CLIGlobalData.h"
#include "CLIHTTPSource.h"
#include "CLIIntegrityFileDownloader.h"
#include "CLIPauseReason.h"
#include "CLIQBPSource.h"
#include "CLISharedData.h"
#include "PlatformFileId.h"
#include "QBCheck.h"
#include "QBData.h"
#include "QBFile.h"
#include "QBFileState.h"
#include "QBGuards.h"
#include "QBHttpBroker.h"
#include "QBLog.h"
#include "QBString.h"
#include "QBTimeClock.h"

using StoredRecord = QBFileAttributes;

// ---------------------------------------------------------------- construction

CLIDownloadManager::File::File(QBJsonLockingData& config, CLISharedData& sharedData,
                               CLIGlobalData& globalData, CLIDownloadManager& manager,
                               std::shared_ptr<CLIFileAttributes> record)
    : _sharedData(sharedData),
      _globalData(globalData),
      _config(config),
      _manager(manager),
      m_fileAttr(std::move(record)) {
    // The rest of the constructor dereferences the record without a further check, so a null one
    // has to stop here.
    QBASSERT(CLI_DOWNLOAD_MANAGER_FILE, m_fileAttr);
    // A true result means simple mode is on or the record carries CONTENT_MD5_FAILURE. This runs
    // before _checkSavedProgress, so that check looks at the record as the redownload left it.
    if (_setUpIntegrity()) {
        _prepareForRedownload();
    }
    _resetCountersAndTimers();
    _makeSrid();
    _cid = static_cast<int32_t>(m_fileAttr->calc64(StoredRecord::CID));
    _url = m_fileAttr->getString(StoredRecord::URL);
    _choosePeerRatio();
    _startDelayHttpTimer();
    // The clock gives microseconds and the record keeps whole seconds.
    m_fileAttr->setInt64(StoredRecord::CACHE_TIMESTAMP, QBGetTimeUsec() / 1000000);
    // An unknown state is only logged; construction goes on with the record as it is.
    if (m_fileAttr->isInState(QBFileState::S_UNKNOWN)) {
        QBLOG(CLI_DOWNLOAD_MANAGER_FILE, WARN, "Downloader for '", _url,
              "' being created in unexpected state '", m_fileAttr->getState().toString(), "', ignoring.");
    }
    _disableServableProgress = CLIConfig::DisableServableProgress.test(_config);
    _checkSavedProgress();
    _startKnownGoodComparison();
    _loadIntegrityFile();
}

// Opens the download after construction. A false result leaves the record in the state the
// failure chose, and the engine deletes the File.
bool CLIDownloadManager::File::init() {
    bool failed = false;
    // The size and mode tests come first, so with a size of 0 or in simple mode
    // createHashblockVector is not called, failed stays false and control goes straight to opening
    // the file. A false result without failed takes the same path.
    if (m_fileAttr->calc64(StoredRecord::SIZE) != 0 && !_simpleMode && createHashblockVector(failed)) {
        _sendInitialStateReport();
    } else if (failed) {
        CLIErrorForbidden::set(CLIErrorForbidden::SubError::EXCESSIVE_HASH_BLOCKS, *m_fileAttr);
        QBLOG(CLI_DOWNLOAD_MANAGER_FILE, WARN, "Excessive hash blocks during initialization");
        // Both branches deal with the same failure. The new mechanism can fall back to simple
        // mode, while the old one ends the download as FORBIDDEN. Either way the result is false,
        // so the file is not opened here.
        if (_isNewMechanism()) {
            _requestSimpleMode();
            switchToSimpleDownloadMode();
        } else {
            _finishDownload(QBFileState::S_FORBIDDEN, PauseReason::NONE);
        }
        return false;
    }
    if (_openFile(!_isNewMechanism())) {
        return true;
    }
    QBLOG(CLI_DOWNLOAD_MANAGER_FILE, WARN, "Error occurred in _openFile() during initialization");
    _completePendingStateTransitions();
    return false;
}

bool CLIDownloadManager::File::_isNewMechanism() const {
    return m_fileAttr->test(StoredRecord::NEW_DOWNLOAD_MECHANISM);
}

// Chooses the mechanism and returns whether the download has to start over. In simple mode no
// checker is created, which is why the other methods test m_integrityChecker for null before using
// it.
bool CLIDownloadManager::File::_setUpIntegrity() {
    CLIFileAttributes& record = *m_fileAttr;
    _simpleMode = record.test(StoredRecord::SIMPLE_DOWNLOAD_MECHANISM);
    bool discard = _simpleMode;
    if (!_simpleMode) {
        if (_isNewMechanism()) {
            // The new mechanism takes its hash-block size from the record. It can still be 0 at
            // this point, a case isBlockDownloaded has to allow for.
            m_hashBlockSize = record.calc64(StoredRecord::HASH_BLOCK_SIZE);
            m_integrityChecker = std::make_unique<CLIIntegrityChecker>(m_fileAttr);
        } else {
            // The old mechanism works with a constant size, written back to the record so that
            // code reading HASH_BLOCK_SIZE from there sees the value the checker uses.
            m_hashBlockSize = OLD_MECHANISM_HASH_BLOCK_SIZE;
            record.setInt64(StoredRecord::HASH_BLOCK_SIZE, m_hashBlockSize);
            m_integrityChecker = std::make_unique<CLIIntegrityChecker>(m_fileAttr, m_hashBlockSize);
            _createIntegrityFileDownloader();
        }
        // A customer that verifies every hash block again at completion or sharing needs the
        // digests of the verified ones; otherwise the checker frees them.
        const int64_t cid = record.calc64(StoredRecord::CID);
        m_integrityChecker->setKeepVerifiedDigests(
            CLIConfig::cidTest(_config, cid, CLIConfig::ReverifyOnComplete) ||
            CLIConfig::cidTest(_config, cid, CLIConfig::ReverifyOnShare));
    }
    // The flag is used up here, so one failure causes one restart. CONTENT_MD5_FAILED_TIMES
    // survives only when the flag was set; a construction without it clears the count, which
    // therefore covers failures in a row and not failures spread over the life of the record.
    if (record.test(StoredRecord::CONTENT_MD5_FAILURE)) {
        record.erase(StoredRecord::CONTENT_MD5_FAILURE);
        discard = true;
    } else {
        record.erase(StoredRecord::CONTENT_MD5_FAILED_TIMES);
    }
    _createContentMd5Checker();
    return discard;
}

void CLIDownloadManager::File::_resetCountersAndTimers() {
    const int64_t now = QBGetTimeUsec();
    // The three counters share one start time, so their first per-megabyte figures are measured
    // from the same moment.
    for (MbTimes* times : {&_progressMbTimes, &_uniqueRecvMbTimes, &_totalRecvMbTimes}) {
        times->mark = 0;
        times->markTime = now;
    }
    // Durations are in microseconds: 2 s, 5 s and 0.5 s. The DLSTAT timer has no duration until
    // setDownloading calls _startDlstatTimer.
    _rescheduleTimer = QBTimer{0, 2000000};
    _searchTimer = QBTimer{0, 5000000};
    _httpSourceTimer = QBTimer{0, 500000};
    _dlstatTimer = QBTimer{0, 0};
}

void CLIDownloadManager::File::_makeSrid() {
    // An id already in the record is kept, so each later File built on the same record goes on
    // using it.
    if (!m_fileAttr->getString(StoredRecord::SRID).empty()) {
        return;
    }
    std::string srid;
    for (int i = 0; i < 10; ++i) {
        // The 36 values map to A-Z and then 0-9: 0 gives 'A', 25 gives 'Z', 26 gives '0' and 35
        // gives '9'.
        const int n = QBRandom() % 36;
        srid += static_cast<char>(n < 26 ? 'A' + n : '0' + (n - 26));
    }
    m_fileAttr->setString(StoredRecord::SRID, srid);
}

// Takes the first value that is not 0, in this order: the user's setting, the global maximum, the
// configuration. _userPeerRatio is true only when the user's setting won.
void CLIDownloadManager::File::_choosePeerRatio() {
    _userPeerRatio = false;
    _peerRatio = _globalData.calc64(CLIGlobalData::USER_SETTING_PEER_RATIO);
    if (_peerRatio != 0) {
        _userPeerRatio = true;
        return;
    }
    _peerRatio = _globalData.calc64(CLIGlobalData::MAX_UL_DL_RATIO);
    if (_peerRatio == 0) {
        _peerRatio = CLIConfig::MaxUploadRatio.calc64(_config);
    }
}

void CLIDownloadManager::File::_startDelayHttpTimer() {
    const int64_t delaySeconds = m_fileAttr->calc64(StoredRecord::DELAY_HTTP);
    // Zero or negative delays leave the timer at zero and not restarted. A DELAY_HTTP of 30
    // becomes a duration of 30,000,000 microseconds, counted from now.
    _delayHttpTimer = QBTimer{0, 0};
    if (delaySeconds > 0) {
        _delayHttpTimer.duration = delaySeconds * 1000000;
        _delayHttpTimer.restart();
    }
}

// Reports odd values but corrects nothing. Saved progress normally ends on a block boundary,
// because contiguousProgress counts whole blocks; the exception is a finished file, whose last
// block may be short.
void CLIDownloadManager::File::_checkSavedProgress() {
    const int64_t progress = m_fileAttr->calc64(StoredRecord::PROGRESS);
    const int64_t size = m_fileAttr->calc64(StoredRecord::SIZE);
    QBEXPECT(CLI_DOWNLOAD_MANAGER_FILE, progress <= size);
    if (progress != size && progress % BLOCK_SIZE != 0) {
        QBLOG(CLI_DOWNLOAD_MANAGER_FILE, WARN, "Progress not a multiple of blocksize: ", progress);
    }
}

// ---------------------------------------------------------------- invariants

// The conditions are logged as written here.
// clang-format off
void CLIDownloadManager::File::test() {
    QBObject::test();
    QBINVARIANT_ASSERT(QB, "CLIDownloadManager::File", _numDLPeers >= 0);
    QBINVARIANT_ASSERT(QB, "CLIDownloadManager::File", _numULPeers >= 0);
    // Peers are counted among the QBP and Fennic sources only, so HTTP sources do not raise this
    // limit. A source has to be in its list while it is counted.
    QBINVARIANT_ASSERT(QB, "CLIDownloadManager::File",
                       _numDLPeers <= (int)_qbpSourceList.size( ) + (int)_fennicSourceList.size( ));
    QBINVARIANT_ASSERT(QB, "CLIDownloadManager::File",
                       _numULPeers <= (int)_qbpSourceList.size( ) + (int)_fennicSourceList.size( ));
    // Read this and the similar lines as an implication: without a contigutron scheduler the
    // counter must be zero. Code that drops the scheduler has to have settled these counters
    // first.
    QBINVARIANT_EXPECT(QB, "CLIDownloadManager::File", _contigutronScheduler || !_dlstatHashedContentBytesReceived);
    QBINVARIANT_EXPECT(QB, "CLIDownloadManager::File", _contigutronScheduler || !_dlstatPeerContentBytesReceived);
    QBINVARIANT_EXPECT(QB, "CLIDownloadManager::File", _contigutronScheduler || !_dlstatPeerTotalBytesReceived);
    QBINVARIANT_EXPECT(QB, "CLIDownloadManager::File", _contigutronScheduler || !_dlstatPeerTime);
    QBINVARIANT_EXPECT(QB, "CLIDownloadManager::File",
                       _dlstatPeerContentBytesReceived <= _dlstatPeerTotalBytesReceived);
    QBINVARIANT_EXPECT(QB, "CLIDownloadManager::File", _dlstatPeerContentBytesReceived <= _dlstatTotalBytesReceived);
    QBINVARIANT_EXPECT(QB, "CLIDownloadManager::File", _contigutronScheduler || !_numDLPeers);
    // The combined list holds the sources of the three typed lists plus the integrity source if
    // there is one: 2 QBP, 1 Fennic, 1 HTTP and an integrity source make 5. Adding or removing a
    // source must therefore change both lists together.
    QBINVARIANT_ASSERT(QB, "CLIDownloadManager::File",
                       _allSourcesList.size( ) == _qbpSourceList.size( ) + _fennicSourceList.size( ) + _httpSourceList.size( ) + ( _integritySource ? 1 : 0 ));
}
// clang-format on

// ---------------------------------------------------------------- teardown

CLIDownloadManager::File::~File() {
    CLIFileAttributes& record = *m_fileAttr;
    // The reference is bound once, and states are compared by address. It keeps naming the state
    // on entry even after _finishDownload or the move has changed the record, so later questions
    // about the current state go to the record itself.
    const QBFileState& state = record.getState();
    // Being connected and still DOWNLOADING is expected here only for a file marked DELETE or one
    // with INVALID_LAST_MODIFIED set. Other cases are logged, and teardown continues.
    if (&state == &QBFileState::S_DOWNLOADING && _globalData.test(CLIGlobalData::CONNECTED_TO_CN) &&
        !record.test(StoredRecord::DELETE) && record.getString(StoredRecord::INVALID_LAST_MODIFIED).empty()) {
        QBLOG(CLI_DOWNLOAD_MANAGER_FILE, WARN, "File '", _url, "' shouldn't be in the '", state.toString(),
              "' state on destruction when connected to the CN.");
    }
    // A download cut short gets a resting state before its sources are closed: PAUSED while
    // connected, DISCONNECTED otherwise.
    if (&state == &QBFileState::S_DOWNLOADING) {
        if (_globalData.test(CLIGlobalData::CONNECTED_TO_CN)) {
            _finishDownload(QBFileState::S_PAUSED, PauseReason::UNKNOWN);
        } else {
            _finishDownload(QBFileState::S_DISCONNECTED, PauseReason::DISCONNECTED);
        }
    }
    // The sources still uploading, and those of a File that never finished, go with it.
    if (_integritySource != nullptr) {
        File::closeSource(false, _integritySource);
    }
    // This loop and the ones below end only because closeSource takes the source out of its list.
    // If it left the front element in place, the destructor would never return.
    while (!_httpSourceList.empty()) {
        File::closeSource(false, _httpSourceList.front());
    }
    while (!_qbpSourceList.empty()) {
        File::closeSource(false, _qbpSourceList.front());
    }
    while (!_fennicSourceList.empty()) {
        File::closeSource(false, _fennicSourceList.front());
    }
    // detachCacheRequest must likewise remove the request it is given, or the loop would not end.
    while (!_cacheRequestList.empty()) {
        detachCacheRequest(_cacheRequestList.front());
    }
    _warnPeerRatioExceeded();
    _deleteSchedulers();
    // The handle is closed before the move. From here on _dataFileMTime also stops using the
    // descriptor and looks the file up through its folder.
    if (m_fileHandlePtr && m_fileHandlePtr->isOpenForDownload()) {
        m_fileHandlePtr->closeForDownload();
    }
    // Judged by the state on entry, so a download that was only just paused or disconnected above
    // is not moved.
    const bool finished = &state == &QBFileState::S_COMPLETE || &state == &QBFileState::S_MOVING;
    if (finished) {
        _moveAfterClose();
    }
    // A refused move left the download PAUSED, a cut found at the move WAITING: it is not
    // finished (yet).
    _setLastMTime(finished &&
                  (record.isInState(QBFileState::S_COMPLETE) || record.isInState(QBFileState::S_MOVING)));
    // The helpers are released before the closing checks, since _expectFinished requires the size
    // broker to be gone.
    m_httpSizeBroker.reset();
    _deleteIntegrityHelpers();
    m_integrityChecker.reset();
    _contentMd5Checker.reset();
    _appendPerformanceLog();
    _expectFinished();
}

void CLIDownloadManager::File::_warnPeerRatioExceeded() {
    CLIFileAttributes& record = *m_fileAttr;
    // SENT_PEER_RATIO_WARN is kept in the record, so the warning is logged once per record and not
    // once per File.
    if (!record.test(StoredRecord::PEER_RATIO_EXCEEDED) || record.test(StoredRecord::SENT_PEER_RATIO_WARN)) {
        return;
    }
    int64_t size = record.calc64(StoredRecord::SIZE);
    if (size == 0) {
        QBLOG(CLI_DOWNLOAD_MANAGER_FILE, WARN, "How are we sending but don't have the file size?, file '",
              _url, "'");
        // Avoids a division by zero below. The logged ratio is then simply the number of bytes
        // sent.
        size = 1;
    }
    const int64_t peerSent = record.calc64(StoredRecord::PEER_SENT);
    // The ratio is a whole-number division: 250 bytes sent for a file of 100 logs a ratio of 2.
    QBLOG(CLI_DOWNLOAD_MANAGER_FILE, WARN, "Exceeded peer ratio ", _peerRatio,
          ", current ratio: ", peerSent / size, ", peer sent: ", peerSent, ", file size: ", size);
    record.setBool(StoredRecord::SENT_PEER_RATIO_WARN, true);
}

void CLIDownloadManager::File::_deleteSchedulers() {
    // The simple and integrity schedulers were built with a pointer to this File. Resetting them
    // here destroys them while the File's members still exist.
    _simpleScheduler.reset();
    _integrityScheduler.reset();
    _contigutronScheduler.reset();
}

void CLIDownloadManager::File::_appendPerformanceLog() {
    if (!CLIConfig::EnablePerformanceLog.test(_config)) {
        return;
    }
    // Starts from the text already saved, so events logged by an earlier File on this record are
    // kept.
    std::string text = m_fileAttr->getString(StoredRecord::PERFORMANCE_LOG);
    for (const auto& [name, samples] : _performanceLog) {
        text += name;
        for (const auto& [time, value] : samples) {
            // Times are stored in microseconds and written in milliseconds. An event "x" at
            // 5,000,000 with value 7 comes out as "x|5000|7$"; further samples of the same name
            // add more pairs before the "$".
            QBStringAppendAll(text, "|", time / 1000, "|", value);
        }
        text += "$";
    }
    m_fileAttr->setString(StoredRecord::PERFORMANCE_LOG, text);
}

// Runs last in the destructor and changes nothing. The statistics must have been settled and the
// source lists emptied by then, so a report here points to an earlier step that left something
// behind.
void CLIDownloadManager::File::_expectFinished() {
    QBEXPECT(CLI_DOWNLOAD_MANAGER_FILE, !_dlstatHashedContentBytesReceived);
    QBEXPECT(CLI_DOWNLOAD_MANAGER_FILE, !_dlstatPeerContentBytesReceived);
    QBEXPECT(CLI_DOWNLOAD_MANAGER_FILE, !_dlstatTotalBytesReceived);
    QBEXPECT(CLI_DOWNLOAD_MANAGER_FILE, !_dlstatPeerTotalBytesReceived);
    QBEXPECT(CLI_DOWNLOAD_MANAGER_FILE, !_dlstatTotalBytesSent);
    QBEXPECT(CLI_DOWNLOAD_MANAGER_FILE, !_dlstatPeerTime);
    QBEXPECT(CLI_DOWNLOAD_MANAGER_FILE, !_searchCount);
    QBEXPECT(CLI_DOWNLOAD_MANAGER_FILE,
             m_fileHandlePtr.get() == NULL || !m_fileHandlePtr->isOpenForDownload());
    QBEXPECT(CLI_DOWNLOAD_MANAGER_FILE, !m_httpSizeBroker);
    QBEXPECT(CLI_DOWNLOAD_MANAGER_FILE, _dlstatSourceNameList.empty());
    QBEXPECT(CLI_DOWNLOAD_MANAGER_FILE, _dlstatSourceContentBytesReceivedList.empty());
    QBEXPECT(CLI_DOWNLOAD_MANAGER_FILE, _dlstatSourceTimeList.empty());
    QBEXPECT(CLI_DOWNLOAD_MANAGER_FILE, _dlstatSourceStatusList.empty());
    QBEXPECT(CLI_DOWNLOAD_MANAGER_FILE, _httpSourceList.empty());
    QBEXPECT(CLI_DOWNLOAD_MANAGER_FILE, _qbpSourceList.empty());
    QBEXPECT(CLI_DOWNLOAD_MANAGER_FILE, _fennicSourceList.empty());
}

// ---------------------------------------------------------------- modification times

int64_t CLIDownloadManager::File::_dataFileMTime() const {
    // Through the descriptor while the file is open; else looked at through its folder as the
    // owner (CLIDataFile::lookAt), never through a link. 0 when there is no file to look at.
    PlatformFileId file;
    if (m_fileHandlePtr && m_fileHandlePtr->isOpenForDownload()) {
        return m_fileHandlePtr->status(file) ? static_cast<int64_t>(file.status().st_mtime) : 0;
    }
    // The order of the tests matters: the status is read only once lookAt has reported FOUND. A
    // folder, device or other non-regular file counts as no file and gives 0.
    if (CLIDataFile(*m_fileAttr).lookAt(file) != CLIDataFile::Look::FOUND ||
        !S_ISREG(file.status().st_mode)) {
        return 0;
    }
    return static_cast<int64_t>(file.status().st_mtime);
}

void CLIDownloadManager::File::_setLastMTime(bool complete) {
    CLIFileAttributes& record = *m_fileAttr;
    const std::string path = record.getString(StoredRecord::PATH);
    if (path.empty()) {
        return;
    }
    const int64_t mtime = _dataFileMTime();
    // 0 stands for "no time available", so the LAST_MTIME stored earlier is kept and not
    // overwritten with it.
    if (mtime == 0) {
        QBLOG(CLI_DOWNLOAD_MANAGER_FILE, WARN, "Hmm, stat returned 0 mtime for '", _url, "'");
        return;
    }
    record.setInt64(StoredRecord::LAST_MTIME, mtime);
    // COMPLETE_MTIME is written once, at the first completion. LAST_MTIME moves on with later
    // teardowns, and _checkLastMTime can then compare the two.
    if (complete && record.calc64(StoredRecord::COMPLETE_MTIME) == 0) {
        record.setInt64(StoredRecord::COMPLETE_MTIME, mtime);
    }
}

// Compares the file's time with the stored ones and only logs; callers learn nothing from it
// directly. With a stored last and complete time of 1000 and a file time of 1200, the first two
// warnings appear and the third does not, as the stored values agree.
void CLIDownloadManager::File::_checkLastMTime(bool checkComplete) {
    CLIFileAttributes& record = *m_fileAttr;
    const int64_t last = record.calc64(StoredRecord::LAST_MTIME);
    const std::string path = record.getString(StoredRecord::PATH);
    if (path.empty()) {
        return;
    }
    const int64_t mtime = _dataFileMTime();
    // With either value missing there is nothing to compare, so this is logged as information and
    // not as a mismatch.
    if (mtime == 0 || last == 0) {
        QBLOG(CLI_DOWNLOAD_MANAGER_FILE, INFO, "Either stat or file attributes returned 0 mtime for '", _url,
              "', stat '", mtime, "', last '", last, "'");
        return;
    }
    if (mtime != last) {
        QBLOG(CLI_DOWNLOAD_MANAGER_FILE, WARN, "Last mtime for '", _url,
              "' is not what we think it should be, mtime '", mtime, "', expect '", last,
              "' status: ", record.getState().toString());
    }
    const int64_t completeMTime = record.calc64(StoredRecord::COMPLETE_MTIME);
    if (!checkComplete || completeMTime == 0) {
        return;
    }
    if (completeMTime != mtime) {
        QBLOG(CLI_DOWNLOAD_MANAGER_FILE, WARN, "Complete mtime for '", _url,
              "' is not what we think it should be, mtime '", mtime, "', expect '", completeMTime, "'");
    }
    if (completeMTime != last) {
        QBLOG(CLI_DOWNLOAD_MANAGER_FILE, WARN, "Complete and last mtimes differ for '", _url, "', complete '",
              completeMTime, "', last '", last, "'");
    }
}

// ---------------------------------------------------------------- into DOWNLOADING

bool CLIDownloadManager::File::setDownloading() {
    CLIFileAttributes& record = *m_fileAttr;
    // Both flags are read before the lines below overwrite them: the transition sets the state and
    // the erase drops RESUMING.
    const bool wasDownloading = record.isInState(QBFileState::S_DOWNLOADING);
    const bool resuming = record.test(StoredRecord::RESUMING);
    record.erase(StoredRecord::RESUMING);
    record.getStateGuard().transition(QBFileState::S_DOWNLOADING);
    record.setInt64(StoredRecord::ERROR, 0);
    record.setInt64(StoredRecord::SUB_ERROR, 0);
    record.erase(StoredRecord::ERROR_STRING);
    // A repeated call only clears the error fields. It sends no report, does not restart the
    // DLSTAT timer and creates no scheduler.
    if (wasDownloading) {
        return true;
    }
    // Under the new mechanism the resume report is sent only if the record already has an
    // integrity version; the old mechanism has no such condition.
    if (resuming && (!_isNewMechanism() || !record.getString(StoredRecord::INTEGRITY_VERSION).empty())) {
        _sendDLSTAT(false, "");
    }
    _startDlstatTimer();
    if (_simpleMode) {
        if (!_simpleScheduler) {
            _simpleScheduler = std::make_unique<CLISimpleScheduler>(this);
            if (!_openFile(false)) {
                return false;
            }
            // Puts the start back to the 0 it had at construction and leaves the half-second
            // duration as it is.
            _httpSourceTimer.start = 0;
        }
    } else if (!_integrityScheduler && _isNewMechanism()) {
        // Reached only by the new mechanism, and only while there is no scheduler, so a File that
        // is paused and resumed with its scheduler intact does not add a second integrity source.
        _integrityScheduler = std::make_unique<CLIIntegrityScheduler>(this);
        _addIntegritySource();
    }
    return true;
}

void CLIDownloadManager::File::_startDlstatTimer() {
    const int64_t interval = _globalData.calc64(CLIGlobalData::ONLINE_ONLY_COMMAND_LIST_INTERVAL_SECS);
    // A zero or negative setting switches the reports off and also replaces a timer that was
    // already running.
    if (interval <= 0) {
        QBLOG(CLI_DOWNLOAD_MANAGER_FILE, INFO, "Disabling periodic DLSTAT timer. Set value is '", interval,
              "'");
        _dlstatTimer = QBTimer{0, 0};
        return;
    }
    QBLOG(CLI_DOWNLOAD_MANAGER_FILE, INFO, "Starting periodic DLSTAT timer to ", interval, " seconds");
    _dlstatTimer.duration = interval * 1000000;
    _dlstatTimer.restart();
}

// ---------------------------------------------------------------- scheduler callbacks

bool CLIDownloadManager::File::isBlockDownloaded(int32_t block, bool verified) {
    QBASSERT(CLI_DOWNLOAD_MANAGER_FILE, block >= 0);
    // Without a checker, or before the checker knows its hash-block size, nothing counts as
    // present.
    if (!m_integrityChecker || m_integrityChecker->getHashBlockSize() <= 0) {
        return false;
    }
    // Converts a block number to the hash block containing its first byte. If a hash block is four
    // blocks long, block 9 falls in hash block 2. The cast comes before the multiplication so that
    // the byte offset is computed in 64 bits.
    const int64_t hashblock =
        static_cast<int64_t>(block) * BLOCK_SIZE / m_integrityChecker->getHashBlockSize();
    const auto index = static_cast<int32_t>(hashblock);
    // The answer is for the whole hash block: a block that has arrived is not reported until its
    // hash block is marked downloaded, or verified if that was asked for.
    return verified ? m_integrityChecker->isVerified(index) : m_integrityChecker->isDownloaded(index);
}

bool CLIDownloadManager::File::hasHashForHashblock(int32_t hashblock) {
    QBASSERT(CLI_DOWNLOAD_MANAGER_FILE, hashblock >= 0);
    // The old mechanism does not wait for individual hashes, so it answers true. Under the new one
    // a missing checker means no hash.
    if (!_isNewMechanism()) {
        return true;
    }
    return m_integrityChecker && m_integrityChecker->hasHash(hashblock);
}

bool CLIDownloadManager::File::isHashblockUnverifiable(int32_t hashblock) {
    QBASSERT(CLI_DOWNLOAD_MANAGER_FILE, hashblock >= 0);
    // Mirrors hasHashForHashblock: the old mechanism marks no hash block as unverifiable, and
    // neither does a file without a checker.
    if (!_isNewMechanism()) {
        return false;
    }
    return m_integrityChecker && m_integrityChecker->isUnverifiable(hashblock);
}

int64_t CLIDownloadManager::File::contiguousProgress(int32_t block) const {
    // Blocks count from 0, hence the added 1. With a size of 2.5 blocks, block 1 gives 2 blocks of
    // progress and block 2 gives the file size, not 3 blocks.
    return std::min((static_cast<int64_t>(block) + 1) * BLOCK_SIZE, m_fileAttr->calc64(StoredRecord::SIZE));
}

void CLIDownloadManager::File::onContiguousBlockDownloaded(int32_t block) {
    QBASSERT(CLI_DOWNLOAD_MANAGER_FILE, block >= 0);
    // The block is taken as the end of an unbroken run from the start of the file, because the
    // value passed on covers everything up to and including it.
    _advanceProgress(contiguousProgress(block));
}

void CLIDownloadManager::File::onHashblockDownloaded(int32_t hashblock, bool initializing) {
    // A hash block reported twice is ignored, so the steps below run once for each.
    if (!m_integrityChecker || m_integrityChecker->isDownloaded(hashblock)) {
        return;
    }
    // This has to be asked before downloaded() marks the block. Afterwards the answer would be
    // true and the file would never be added to the manager.
    if (!m_integrityChecker->isAnyHashBlockDownloaded()) {
        _manager._addFile(AddReason::DOWNLOADING, false, -1, *m_fileAttr);
    }
    m_integrityChecker->downloaded(hashblock);
    // While existing blocks are being entered at initialization, completion is not checked after
    // each one.
    if (_isNewMechanism() && !initializing) {
        _checkCompletion();
    }
}

// ---------------------------------------------------------------- completion and verification

bool CLIDownloadManager::File::_completeWhenVerified(bool verified) {
    // The content MD5 is brought up to date on every call, even when the file turns out not to be
    // complete yet.
    _updateContentMd5();
    const int64_t size = m_fileAttr->calc64(StoredRecord::SIZE);
    // A size of 0 means it is not known yet. Without that test, a progress of 0 would equal it and
    // an empty download would count as complete.
    if (size != 0 && m_fileAttr->calc64(StoredRecord::PROGRESS) == size && verified) {
        // True means that the completion message was queued, not that the file has been completed.
        _postTryComplete();
        return true;
    }
    return false;
}

void CLIDownloadManager::File::_postTryComplete() {
    QBData message("TRY_COMPLETE");
    // The File is named by cid and URL and not by pointer, so a message still queued after this
    // File is gone holds no dangling reference.
    message.setValue("cid", static_cast<int64_t>(_cid));
    message.setValue("url", _url);
    _sharedData.enqueue(CLISharedData::DOWNLOAD_MANAGER_QUEUE, message.serialize());
}

void CLIDownloadManager::File::_resetVerification() {
    // A file in simple download mode has no checker: there is nothing verified to forget.
    if (m_integrityChecker) {
        m_integrityChecker->clearVerificationState();
    }
    if (_contentMd5Checker != nullptr) {
        _contentMd5Checker->reset();
    }
}

void CLIDownloadManager::File::_recordMbTimes() {
    const int64_t now = QBGetTimeUsec();
    const std::pair<const StoredRecord::NumberKey*, MbTimes*> counters[] = {
        {&StoredRecord::PROGRESS, &_progressMbTimes},
        {&StoredRecord::UNIQUE_RECV, &_uniqueRecvMbTimes},
        {&StoredRecord::TOTAL_RECV, &_totalRecvMbTimes},
    };
    for (const auto& [key, times] : counters) {
        const int64_t value = m_fileAttr->calc64(*key);
        // Nothing is recorded until a full MiB beyond the mark has arrived. A counter that fell
        // back, as after a restart, stays silent until it passes its old mark again.
        if (value < times->mark + MIB) {
            continue;
        }
        // Spreads the elapsed time evenly over the MiB boundaries crossed. From a mark of 3 MiB to
        // 5.5 MiB in 4 seconds, n is 2 and two entries of 2000 ms are added. The lower limit of 1
        // keeps the divisor from being zero.
        const int64_t n = std::max<int64_t>(value / MIB - times->mark / MIB, 1);
        const int64_t msPerMb = (now - times->markTime) / n / 1000;
        for (int64_t i = 0; i < n; ++i) {
            times->msPerMb.push_back(msPerMb);
        }
        // The mark is rounded down to a whole MiB, so the half MiB left over in that example
        // counts towards the next entry.
        times->mark = (value / MIB) * MIB;
        times->markTime = now;
    }
}

// ---------------------------------------------------------------- small operations

ICLISourceEngine& CLIDownloadManager::File::getDownloadManager() {
    return _manager.getSourceEngine();
}

void CLIDownloadManager::File::decrementDLPeerCount() {
    // The count must be positive before the decrement, since test() asserts that it does not go
    // below zero. Each decrement needs an earlier matching increment.
    QBEXPECT(CLI_DOWNLOAD_MANAGER_FILE, _numDLPeers > 0);
    --_numDLPeers;
}

void CLIDownloadManager::File::decrementULPeerCount() {
    QBEXPECT(CLI_DOWNLOAD_MANAGER_FILE, _numULPeers > 0);
    --_numULPeers;
}

bool CLIDownloadManager::File::verifyHashblock(int64_t hashblock) {
    // A simple-mode file has no checker (and may have no hash-block size), and a number from a
    // peer may lie outside the file.
    if (!m_integrityChecker || !m_fileHandlePtr || hashblock < 0 ||
        hashblock > std::numeric_limits<int32_t>::max() || _noticeCut()) {
        return false;
    }
    // The size is added to VERIFIED_BYTES below; a zero would leave the total unchanged although a
    // block was verified.
    QBASSERT(CLI_DOWNLOAD_MANAGER_FILE, m_hashBlockSize);
    const int32_t index = static_cast<int32_t>(hashblock);
    // Returning here also keeps a block that is asked for twice from being added to VERIFIED_BYTES
    // twice.
    if (m_integrityChecker->isVerified(index)) {
        QBLOG(CLI_DOWNLOAD_MANAGER_FILE, INFO, "Already verified hash block #", hashblock);
        return true;
    }
    if (!m_integrityChecker->verifyHashBlock(*m_fileHandlePtr, index)) {
        return false;
    }
    // The last hash block may be shorter than the rest, so the sum is capped at the file size.
    // With a hash-block size of 100 and a file of 250, three verified blocks give 100, 200 and
    // 250.
    const int64_t size = m_fileAttr->calc64(CLIFileAttributes::SIZE);
    m_fileAttr->setInt64(
        CLIFileAttributes::VERIFIED_BYTES,
        std::min(m_fileAttr->calc64(CLIFileAttributes::VERIFIED_BYTES) + m_hashBlockSize, size));
    return true;
}

void CLIDownloadManager::File::recordPerformanceEvent(const std::string& name, int64_t value) {
    if (CLIConfig::EnablePerformanceLog.test(_config)) {
        // Samples are kept in memory with a time in microseconds, grouped by name, until
        // _appendPerformanceLog writes them to the record at teardown.
        _performanceLog[name].emplace_back(QBGetTimeUsec(), value);
    }
}

bool CLIDownloadManager::File::emptyNetwork() const {
    // The last result counts only after at least one search has been made.
    if (_searchCount > 0 && _lastSearchEmpty) {
        return true;
    }
    // Under the new mechanism the network also counts as empty in simple mode or while
    // disconnected, whatever the searches returned.
    return _isNewMechanism() && (_simpleMode || !_globalData.test(CLIGlobalData::CONNECTED_TO_CN));
}

bool CLIDownloadManager::File::cantConnect() const {
    // Giving up on peers takes at least four searches with no download peer at the time of asking.
    if (_searchCount > 3 && _numDLPeers == 0) {
        return true;
    }
    return _isNewMechanism() && !_globalData.test(CLIGlobalData::CONNECTED_TO_CN);
}

void CLIDownloadManager::File::sendRemoveFileMessage() {
    CLIEngineQueue::sendRemoveFileMessage(*m_fileAttr, _globalData, _sharedData);
}

void CLIDownloadManager::File::_setThrottleBudgets(int64_t uploadBudget) {
    // The number in brackets is the millisecond part of the current second, 0 to 999.
    QBLOG(CLI_DOWNLOAD_MANAGER_FILE, TRACE, "Updating '", _url, "' in state '",
          m_fileAttr->getState().toString(), "' (", (QBGetTimeUsec() / 1000) % 1000, ")");
    // -1 takes the place of a budget when the manager is not throttling uploads. The download side
    // gets -1 in both cases.
    _uploadBudget = _manager.isThrottlingUploads() ? uploadBudget : -1;
    _downloadBudget = -1;
}
