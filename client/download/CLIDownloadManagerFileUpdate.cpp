// The File's update pass: one step of the download per pass of the engine, the closing rules and
// the pending state transitions, and the set-up of the hash-block table.
#include <algorithm>
#include <string>

#include "CLIConfig.h"
#include "CLIDownloadManagerFile.h"
#include "CLIEngineQueue.h"
#include "CLIError.h"
#include "CLIFennicSource.h"
#include "CLIFileAttributes.h"
#include "CLIFileCollection.h"
#include "CLIFileHandle.h"
#include "CLIGlobalData.h"
#include "CLIHTTPSource.h"
#include "CLIIntegrityChecker.h"
#include "CLIIntegrityFileDownloader.h"
#include "CLIPauseReason.h"
#include "CLISource.h"
#include "QBCheck.h"
#include "QBFileState.h"
#include "QBHashAlgorithm.h"
#include "QBLog.h"
#include "QBTimeClock.h"

using StoredRecord = QBFileAttributes;

// Returns true when the File should be closed after this pass. The new mechanism is handed to
// onUpdateV2; the older one is run here as a chain of cases in which the first match decides:
// offline, data file not open, size unknown, complete but awaiting its integrity file, and last
// the ordinary step.
bool CLIDownloadManager::File::onUpdate(int64_t uploadBudget) {
    test();
    CLIFileAttributes& record = *m_fileAttr;
    // A download that received nothing for a while still notices a cut. About every tenth of a
    // second, not on each pass: a pass runs for nearly every piece received, and each look is a
    // system call. What a cut took is kept from being verified, served or finished by the looks
    // made right before those.
    const int64_t now = QBGetTimeUsec();
    // The second time test covers a clock that was set back. Without it, a last look stamped later
    // than the present time would hold off further looks until the clock had caught up.
    if (record.isInState(QBFileState::S_DOWNLOADING) &&
        (now - _lastCutLookUsec >= CUT_LOOK_INTERVAL_USEC || now < _lastCutLookUsec)) {
        _lastCutLookUsec = now;
        _noticeCut();
    }
    // A streaming download of the new mechanism updates its requests on each pass itself;
    // otherwise those still waiting for their answer are asked here, whatever the state.
    if (!record.test(StoredRecord::NEW_DOWNLOAD_MECHANISM) || !record.isInState(QBFileState::S_DOWNLOADING) ||
        !record.test(StoredRecord::STREAMED)) {
        _updateUnansweredCacheRequests();
    }
    bool close = false;
    if (record.test(StoredRecord::NEW_DOWNLOAD_MECHANISM)) {
        close = onUpdateV2(uploadBudget);
    } else if (!_globalData.test(CLIGlobalData::CONNECTED_TO_CN)) {
        QBLOG(CLI_DOWNLOAD_MANAGER_FILE, INFO, "Going offline, so removing download for URL '",
              record.getString(StoredRecord::URL), "'");
        // The record's state is left as it is: going offline closes the File but neither pauses
        // nor fails the download.
        close = true;
    } else if ((!m_fileHandlePtr || !m_fileHandlePtr->isOpenForDownload()) && !_openFile(true)) {
        // A failed open may have raised one of the pending flags, and this turns it into a state
        // change before the File goes. The result is ignored because the File closes either way.
        _completePendingStateTransitions();
        close = true;
    } else if (!m_fileHandlePtr || !m_fileHandlePtr->isOpenForDownload()) {
        close = false;  // the size is still being learned
    } else if (m_integrityFileDownloader != nullptr && record.test(StoredRecord::COMPLETE_WAITING_FOR_QBMD) &&
               !_loadAwaitedIntegrityFile()) {
        // _loadAwaitedIntegrityFile is the last operand of the test, so it runs only for a
        // download marked as waiting. When it succeeds, the pass goes on to the ordinary step
        // below instead of coming here.
        close = _handleCompleteNoQbmd();
    } else {
        const bool downloading = record.isInState(QBFileState::S_DOWNLOADING);
        if (downloading && !_contigutronScheduler) {
            createContigutron();
        }
        if (_checkModifiedCount > 0) {
            QBLOG(CLI_DOWNLOAD_MANAGER_FILE, INFO, "'", _url, "' changed on origin server.  Destroying file.");
            // The record is cleaned only if _finishDownload returns true, but the File closes in
            // both cases. The hash, size and header values describe the old content, and keeping
            // them would apply them to the changed file on the next start.
            if (_finishDownload(QBFileState::S_WAITING, PauseReason::NONE)) {
                for (const auto* key : {&StoredRecord::HASH, &StoredRecord::METADATA_HASH, &StoredRecord::CONTENT_TYPE,
                                        &StoredRecord::CONTENT_DISPOSITION, &StoredRecord::LAST_MODIFIED}) {
                    record.erase(*key);
                }
                record.erase(StoredRecord::SIZE);
                _resetVerification();
            }
            close = true;
        } else {
            // The budgets are set before the sources run in _updateAllSources, so the work of this
            // pass is done under them. onUpdateV2 keeps the same order.
            _setThrottleBudgets(uploadBudget);
            // A file that is not downloading skips the progress step but still updates its
            // sources, since it may be open to upload to peers.
            if (downloading && _handleDownloadProgress()) {
                close = true;
            } else {
                const int32_t liveSources = _updateAllSources();
                // This runs after the sources and before the closing rules, because the idle test
                // there asks whether the integrity file is still being downloaded.
                checkIntegrityFileDownload();
                close = _checkIfCloseRequired(liveSources);
            }
        }
    }
    test();
    return close;
}

// The pass of the new mechanism, with the same meaning of the result: true closes the File. Unlike
// the older path it may go on while offline, if the configuration enables offline downloads.
bool CLIDownloadManager::File::onUpdateV2(int64_t uploadBudget) {
    CLIFileAttributes& record = *m_fileAttr;
    if (!_globalData.test(CLIGlobalData::CONNECTED_TO_CN) && !CLIConfig::EnableOfflineDownloads.test(_config)) {
        QBLOG(CLI_DOWNLOAD_MANAGER_FILE, INFO, "Going offline, so removing download for URL '",
              record.getString(StoredRecord::URL), "'");
        return true;
    }
    // The same test is repeated in _checkIfCloseRequired, after the sources have run, so a flag
    // set during the pass is acted on without waiting for the next. If the switch is refused, the
    // pass continues in the normal mode.
    if (record.test(StoredRecord::SIMPLE_DOWNLOAD_MECHANISM) && !_simpleMode && switchToSimpleDownloadMode()) {
        QBLOG(CLI_DOWNLOAD_MANAGER_FILE, INFO, "Switching to simple download mode for '", _url, "'");
        return true;
    }
    if (record.isInState(QBFileState::S_DOWNLOADING)) {
        _updateDownloading();
    }
    if (!m_fileHandlePtr || !m_fileHandlePtr->isOpenForDownload()) {
        // Until the size is known only the integrity source works. A silent origin gives its socket
        // no event, so this pass is what lets its activity timer run out.
        Source* integritySource = _integritySource;
        if (integritySource != nullptr && integritySource->update(true, true)) {
            QBLOG(CLI_DOWNLOAD_MANAGER_FILE, INFO, "Source '", integritySource->getDescription(),
                  "' requested self-termination on general update.");
            // An update that returns true asks for the source to be closed. The log line above
            // reads the source's description, so it has to come before this call.
            closeSource(false, integritySource);
        }
        // Without an open data file the idle, ratio and delete rules are not applied; a pending
        // transition is the one thing that can close the File here.
        return _completePendingStateTransitions();
    }
    _setThrottleBudgets(uploadBudget);
    // The argument is evaluated first, so all sources have had their turn before the closing rules
    // look at the result.
    return _checkIfCloseRequired(_updateAllSources());
}

void CLIDownloadManager::File::_updateDownloading() {
    _recordMbTimes();
    _searchForMorePeers();
    if (_integrityScheduler && !_integritySource) {
        _addIntegritySource();
    }
    if (_contigutronScheduler) {
        // With an integrity scheduler present, HTTP sources are held back until its progress has
        // reached that of the Contigutron. With integrity progress 4 and data progress 5 none is
        // added; at 5 and 5 they are. Without an integrity scheduler only the target count limits
        // them.
        if (!_simpleMode && getHttpSourceCount() < getTargetHTTPCount() &&
            (!_integrityScheduler || _integrityScheduler->getProgress() >= _contigutronScheduler->getProgress())) {
            _addHTTPSources();
        }
        if (_rescheduleTimer.checkAndRestart()) {
            _reschedule();
        }
    } else if (_simpleMode && _simpleScheduler && getHttpSourceCount() < getTargetHTTPCount()) {
        // Simple download mode has no Contigutron: its single source is added here.
        _addHTTPSources();
    }
    if (m_fileAttr->test(StoredRecord::STREAMED)) {
        _updateCacheRequests();
    }
    if (_dlstatTimer.checkAndRestart()) {
        _sendDLSTAT(true, "");
    }
}

// The download step of the older mechanism. It verifies what has arrived, then takes one of three
// ways: all data is here but the hashes are not, all data is here and verified, or more is needed.
// True means the File must close now; after a normal finish it returns false and leaves that
// choice to _checkIfCloseRequired.
bool CLIDownloadManager::File::_handleDownloadProgress() {
    CLIFileAttributes& record = *m_fileAttr;
    const int64_t size = record.calc64(StoredRecord::SIZE);
    const int64_t progress = record.calc64(StoredRecord::PROGRESS);
    const bool allVerified = _attemptVerifyAllHashblocks();
    _updateContentMd5();
    _recordMbTimes();
    // A size of 0 stands for a size not known. Without the first test a new download with progress
    // 0 and size 0 would count as complete.
    const bool complete = size != 0 && progress == size;
    const bool waitingForIntegrityFile = m_integrityFileDownloader != nullptr && !m_integrityChecker->hasHashes();
    // The flag is kept in the record, so later passes over the same complete file do not send the
    // report again. A file still waiting for its hashes is reported as well, before its blocks
    // could be verified.
    if (complete && (allVerified || waitingForIntegrityFile) && !record.test(StoredRecord::SENT_SR_DL_COMPLETE)) {
        _sendStateReport(SR_DL_COMPLETE, "");
        record.setBool(StoredRecord::SENT_SR_DL_COMPLETE, true);
    }
    // The data is complete, there are no hashes to check it with, and nothing is fetching them any
    // more. _handleCompleteNoQbmd decides what becomes of the file; if it returns false, the File
    // stays open and the pass goes on.
    if (waitingForIntegrityFile && size > 0 && complete && !m_integrityFileDownloader->isDownloading()) {
        if (_handleCompleteNoQbmd()) {
            return true;
        }
    } else if (complete && allVerified && _failContentMd5Check()) {
        // The blocks are verified but the check of the whole content failed. The check runs inside
        // the condition, so when it passes, control falls to the next branch, which finishes the
        // download.
        return true;
    } else if (complete && allVerified) {
        int32_t badBlocks = 0;
        int32_t totalBlocks = 0;
        std::string badList;
        // Set by _dataFileFitToFinish. When it stays false the full second hashing is skipped and
        // the earlier block results stand.
        bool reverify = false;
        if (!_dataFileFitToFinish(reverify)) {
            return false;  // the pass's pending transitions fetch it again
        }
        if (!reverify || _reverifyAllHashblocks(badBlocks, totalBlocks, badList)) {
            // A download written under a temporary part name goes to S_MOVING, and
            // _checkIfCloseRequired then closes the File so it can be moved. Without one it is
            // complete at once, and the File may stay open for its sources.
            const QBFileState& target =
                record.test(StoredRecord::USE_DOT_PART) ? QBFileState::S_MOVING : QBFileState::S_COMPLETE;
            if (!_finishDownload(target, PauseReason::NONE)) {
                return true;
            }
        } else {
            // Bad blocks found at this point do not close the File or change its state here: the
            // download is not finished in this pass.
            QBLOG(CLI_DOWNLOAD_MANAGER_FILE, WARN, "WARNING: Full hash block re-verification for '", _url,
                  "' failed (on complete) badBlocks: ", badBlocks, ", totalBlocks: ", totalBlocks,
                  ", badBlockList: ", badList, "opens: ", _getOpenFileHistory());
        }
    } else {
        _searchForMorePeers();
        if (getHttpSourceCount() < getTargetHTTPCount()) {
            _addHTTPSources();
        }
        // The scheduler is tested first so that the timer is not restarted while there is nothing
        // to reschedule.
        if (_contigutronScheduler && _rescheduleTimer.checkAndRestart()) {
            _reschedule();
        }
    }
    // The state is read again because the finishing branch may have changed it. A download that
    // has just finished sends no further progress statistics from here.
    if (record.isInState(QBFileState::S_DOWNLOADING) && _dlstatTimer.checkAndRestart()) {
        _sendDLSTAT(true, "");
    }
    return false;
}

void CLIDownloadManager::File::_searchForMorePeers() {
    const int64_t max = _globalData.calc64(CLIGlobalData::MAX_SOURCES);
    const int64_t have = static_cast<int64_t>(_qbpSourceList.size() + _fennicSourceList.size());
    // QBP and Fennic sources share one limit; HTTP sources do not count towards it. With a limit
    // of 50, 12 of one and 8 of the other, 30 more are asked for below. At the limit, or for an
    // origin-only file, a search for 0 peers is still made while the integrity file is wanted and
    // its hash is unknown.
    if (m_fileAttr->test(StoredRecord::ORIGIN_ONLY) || have >= max) {
        if (m_integrityFileDownloader && m_fileAttr->getString(StoredRecord::METADATA_HASH).empty()) {
            _searchAgain(0, false);
        }
        return;
    }
    _searchAgain(static_cast<int32_t>(max - have), false);
}

// Runs each source once and returns how many want to go on; the closing rules use that count to
// tell whether the File is idle. A source added during the walk is not in the copy and gets its
// first turn on the next pass.
int32_t CLIDownloadManager::File::_updateAllSources() {
    int32_t count = 0;
    int64_t speed = 0;
    // A source may close others while it runs (the integrity source's response may build the
    // Contigutron), so the list is walked over a copy and each entry checked before it runs.
    const std::list<Source*> sources = _allSourcesList;
    for (Source* source : sources) {
        if (std::find(_allSourcesList.begin(), _allSourcesList.end(), source) == _allSourcesList.end()) {
            continue;
        }
        if (source->update(true, true)) {
            QBLOG(CLI_DOWNLOAD_MANAGER_FILE, INFO, "Source '", source->getDescription(),
                  "' requested self-termination on general update.");
            closeSource(false, source);
        } else {
            ++count;
            speed += source->getSpeed();
        }
    }
    // The rate is the sum over the sources that continue. With none left it becomes 0, so the
    // record does not keep showing an old speed.
    m_fileAttr->setInt64(StoredRecord::DOWNLOAD_RATE, speed);
    return count;
}

// The closing rules, tried in order; the first that applies ends the pass. Pending transitions
// come before the idle rules because they carry a definite cause, such as a full disk, which an
// idle close would otherwise replace with a plain retry. Several rules change the state
// themselves, so this is more than a query.
bool CLIDownloadManager::File::_checkIfCloseRequired(int32_t liveSources) {
    CLIFileAttributes& record = *m_fileAttr;
    if (record.test(StoredRecord::SIMPLE_DOWNLOAD_MECHANISM) && !_simpleMode && switchToSimpleDownloadMode()) {
        QBLOG(CLI_DOWNLOAD_MANAGER_FILE, INFO, "Switching to simple download mode for '", _url, "'");
        return true;
    }
    if (_completePendingStateTransitions()) {
        return true;
    }
    if (record.test(StoredRecord::INTEGRITY_INFO_MISMATCH)) {
        QBLOG(CLI_DOWNLOAD_MANAGER_FILE, WARN, "Pausing download of '", _url,
              "' due to integrity information mismatch");
        _finishDownload(QBFileState::S_PAUSED, PauseReason::INTEGRITY_INFO_MISMATCH);
        // Cleared once the pause has been made. If it stayed set, a resumed download would be
        // paused again at its first check.
        record.erase(StoredRecord::INTEGRITY_INFO_MISMATCH);
        return true;
    }
    const bool notDownloading = !record.isInState(QBFileState::S_DOWNLOADING);
    // HTTP has given up when its timer was started, no HTTP source is left and the wait is more
    // than half the maximum. Were the maximum 60 seconds, a wait of 31 would count and one of 30
    // would not.
    const bool httpGivenUp = _httpSourceTimer.start != 0 && _httpSourceList.empty() &&
                             2 * _httpSourceTimer.duration > HTTP_SOURCE_MAX_WAIT_USEC;
    // Having no live source is enough for a file that is not downloading. A download must also
    // have no peers in its network and HTTP given up, or a short gap between sources would tear it
    // down. A running integrity file download keeps either kind open.
    const bool idle = liveSources == 0 && (notDownloading || (emptyNetwork() && httpGivenUp)) &&
                      (m_integrityFileDownloader == nullptr || !m_integrityFileDownloader->isDownloading());
    // Applies only when nothing is being downloaded, so the user's upload setting does not stop a
    // running download.
    if (notDownloading && _globalData.checkIfUploadsPausedPerUserSetting() != 0) {
        QBLOG(CLI_DOWNLOAD_MANAGER_FILE, INFO, "Closing file '", _url,
              "' as user settings have requested to pause all uploads.");
        return true;
    }
    if (idle && notDownloading) {
        QBLOG(CLI_DOWNLOAD_MANAGER_FILE, INFO, "Closing file because ", liveSources,
              " active sources and status is '", record.getState().toString(), "'");
        return true;
    }
    // Only a file still downloading gets here, as the rule above took the others. While the HTTP
    // delay has time left, the lack of sources is not yet held against the download.
    if (idle && _delayHttpTimer.getRemainingUsec() == 0) {
        return _closeIdle();
    }
    if (record.isInState(QBFileState::S_MOVING)) {
        QBLOG(CLI_DOWNLOAD_MANAGER_FILE, INFO, "Closing file because we need to move it to a new location.");
        return true;
    }
    if (notDownloading && record.test(StoredRecord::PEER_RATIO_EXCEEDED)) {
        QBLOG(CLI_DOWNLOAD_MANAGER_FILE, INFO, "Stopping upload of '", _url,
              "' because the peer UL/DL ratio has been exceeded.");
        return true;
    }
    if (record.test(StoredRecord::CLOSE_FOR_DELETE) || record.test(StoredRecord::DELETE)) {
        QBLOG(CLI_DOWNLOAD_MANAGER_FILE, INFO, "User requested a delete, closing file for '", _url, "' now.");
        // Only the request to close is used up here; the DELETE mark stays in the record for
        // whoever carries out the deletion. A running download is paused first, with the error
        // set, so that it is not left in the downloading state.
        record.erase(StoredRecord::CLOSE_FOR_DELETE);
        if (!notDownloading) {
            QBLOG(CLI_DOWNLOAD_MANAGER_FILE, INFO, "Pausing download of '", _url, "' due to delete request.");
            CLIErrorDeletionInProgress::set(record);
            _finishDownload(QBFileState::S_PAUSED, PauseReason::DELETE_REQUESTED);
        }
        return true;
    }
    // This test and the next move the download to another state when they return true, so they
    // stand last, after the rules that close for a more specific reason.
    if (_checkSwitchToOriginOnly()) {
        QBLOG(CLI_DOWNLOAD_MANAGER_FILE, INFO,
              "Received enough bytes or MD5 check failed enough times to switch to originOnly, closing file for '",
              _url, "' now.");
        return true;
    }
    if (_checkTotalRecvTooLarge()) {
        QBLOG(CLI_DOWNLOAD_MANAGER_FILE, INFO, "Received enough bytes to pause download, closing file for '", _url,
              "' now.");
        return true;
    }
    return false;
}

// An idle download: no source works, the network has no peers and HTTP has given up.
bool CLIDownloadManager::File::_closeIdle() {
    // Three outcomes, tried in order: paused for HTTP 503, paused for lack of sources, or set to
    // waiting for another attempt. The 503 case returns before _inactivityLimitReached is called,
    // so it does not add to the inactivity count.
    CLIFileAttributes& record = *m_fileAttr;
    if (record.getData().contains(StoredRecord::HTTP_BLOCKED_UNTIL)) {
        QBLOG(CLI_DOWNLOAD_MANAGER_FILE, WARN, "Gave up on download of '", _url,
              "' due to HTTP 503 responses and no peers. Will retry later.");
        CLIErrorUnexpectedResponse::set(CLIErrorUnexpectedResponse::SubError::SERVICE_UNAVAILABLE, record);
        _finishDownload(QBFileState::S_PAUSED, PauseReason::HTTP_503);
        return true;
    }
    if (_inactivityLimitReached()) {
        QBLOG(CLI_DOWNLOAD_MANAGER_FILE, WARN, "Gave up on download of '", _url,
              "' because zero search results and broken origin after ", _searchCount,
              " searches and max inactivity before pause count exceeded.");
        // An error already in the record is kept, since it is likely to be more exact than this
        // general one.
        if (record.calc64(StoredRecord::ERROR) == 0) {
            CLIErrorConnectivityError::set(CLIErrorConnectivityError::SubError::SERVER_UNREACHABLE, record);
        }
        _finishDownload(QBFileState::S_PAUSED, PauseReason::NO_SOURCES);
        return true;
    }
    QBLOG(CLI_DOWNLOAD_MANAGER_FILE, WARN, "Closing file for '", _url,
          "' because zero search results and broken origin after ", _searchCount,
          " searches; will tear-down and re-try.");
    _finishDownload(QBFileState::S_WAITING, PauseReason::NONE);
    return true;
}

// Counts as well as tests: each call adds one to the stored count, so it must be called once per
// idle close. With no usable limit configured the limit is 2: the first idle close brings the
// count to 1 and the download is retried, the second brings it to 2 and it is paused.
bool CLIDownloadManager::File::_inactivityLimitReached() {
    CLIFileAttributes& record = *m_fileAttr;
    const int64_t count = record.calc64(StoredRecord::INACTIVITY_COUNT) + 1;
    record.setInt64(StoredRecord::INACTIVITY_COUNT, count);
    int64_t limit = CLIConfig::cidCalc64(_config, _cid, CLIConfig::maxInactivityBeforePause);
    if (limit <= 0) {
        limit = 2;
    }
    return count >= limit;
}

bool CLIDownloadManager::File::_checkSwitchToOriginOnly() {
    CLIFileAttributes& record = *m_fileAttr;
    const int64_t size = record.calc64(StoredRecord::SIZE);
    // A file that is origin-only already cannot switch again. An unknown size is refused too,
    // because a threshold of ratio times 0 would be met at once.
    if (record.test(StoredRecord::ORIGIN_ONLY) || size <= 0) {
        return false;
    }
    // One ratio serves both tests. With a ratio of 3 and a size of 100 MB, the switch comes at 300
    // MB received in total or at the fourth failed MD5 check, whichever is first.
    const int64_t ratio = CLIConfig::originOnlyRatio.calc64(_config);
    if (record.calc64(StoredRecord::TOTAL_RECV) < ratio * size &&
        record.calc64(StoredRecord::CONTENT_MD5_FAILED_TIMES) <= ratio) {
        return false;
    }
    // Set before the download goes back to waiting, so the next start finds it. From then on
    // _searchForMorePeers no longer fills up the peer list.
    record.setBool(StoredRecord::ORIGIN_ONLY, true);
    _finishDownload(QBFileState::S_WAITING, PauseReason::NONE);
    return true;
}

bool CLIDownloadManager::File::_checkTotalRecvTooLarge() {
    CLIFileAttributes& record = *m_fileAttr;
    const int64_t size = record.calc64(StoredRecord::SIZE);
    const int64_t totalRecv = record.calc64(StoredRecord::TOTAL_RECV);
    // Only the bytes received since the last such pause count. With a ratio of 5 and a size of 100
    // MB the first pause comes at 500 MB; that total is then stored, and the next comes at 1000
    // MB. Without the stored value a resumed download would be paused again at its next check.
    if (size <= 0 ||
        totalRecv - record.calc64(StoredRecord::PAUSE_TOTAL_RECV) < CLIConfig::pauseRatio.calc64(_config) * size) {
        return false;
    }
    CLIErrorContentVerificationError::set(CLIErrorContentVerificationError::SubError::CONTENT_INVALID, record);
    _finishDownload(QBFileState::S_PAUSED, PauseReason::TOTALRECV_TOO_LARGE);
    record.setInt64(StoredRecord::PAUSE_TOTAL_RECV, totalRecv);
    return true;
}

bool CLIDownloadManager::File::_checkMd5FailurePause() {
    CLIFileAttributes& record = *m_fileAttr;
    // The count has to exceed the ratio: with 5, the sixth failure pauses. The counter is then
    // erased, so a resumed download gets the full number of tries again.
    if (record.calc64(StoredRecord::CONTENT_MD5_FAILED_TIMES) <= CLIConfig::pauseRatio.calc64(_config)) {
        return false;
    }
    CLIErrorContentVerificationError::set(CLIErrorContentVerificationError::SubError::CONTENT_INVALID, record);
    _finishDownload(QBFileState::S_PAUSED, PauseReason::MD5_FAILURES);
    record.erase(StoredRecord::CONTENT_MD5_FAILED_TIMES);
    return true;
}

// Records one failed MD5 check and returns true if that moved the download to another state.
// Switching to the origin is tried before pausing. With an origin-only ratio of 3, a pause ratio
// of 5, a known size and the count running on, the fourth failure switches, the fifth changes
// nothing because the file is origin-only already, and the sixth pauses.
bool CLIDownloadManager::File::_handleMd5Failures() {
    CLIFileAttributes& record = *m_fileAttr;
    record.setBool(StoredRecord::CONTENT_MD5_FAILURE, true);
    record.setInt64(StoredRecord::CONTENT_MD5_FAILED_TIMES, record.calc64(StoredRecord::CONTENT_MD5_FAILED_TIMES) + 1);
    if (_checkSwitchToOriginOnly()) {
        QBLOG(CLI_DOWNLOAD_MANAGER_FILE, INFO,
              "Received enough bytes or MD5 check failed enough times to switch to originOnly, closing file for '",
              _url, "' now.");
        return true;
    }
    if (_checkMd5FailurePause()) {
        QBLOG(CLI_DOWNLOAD_MANAGER_FILE, INFO, "MD5 check failed enough times to pause download, closing file for '",
              _url, "' now.");
        return true;
    }
    return false;
}

void CLIDownloadManager::File::_credentialNotKept() {
    // The error is recorded at once, but the pause waits for _completePendingStateTransitions.
    // That step gives no pause reason and sets no error for this case, so the error set here is
    // what explains the pause.
    CLIErrorDiskError::set(CLIErrorDiskError::SubError::CREDENTIAL_NOT_KEPT, *m_fileAttr);
    _pendingCredentialNotKept = true;
}

// Carries out state changes that were only flagged when their cause was found, at a point of the
// pass where the File can be closed. One flag is handled per call, in the order below, and it is
// cleared before acting so that it is not applied twice. True means the File must close.
bool CLIDownloadManager::File::_completePendingStateTransitions() {
    const std::string paused = QBFileState::S_PAUSED.toString();
    if (_pendingCut) {
        _pendingCut = false;
        // Into a new file, made when it starts again (the program that cut it may still write into
        // the one it opened). A download the user paused stays paused: it is fetched again when it
        // is resumed.
        m_fileAttr->setBool(StoredRecord::RENEW_DATA_FILE, true);
        if (m_fileAttr->isInState(QBFileState::S_DOWNLOADING)) {
            QBLOG(CLI_DOWNLOAD_MANAGER_FILE, WARN, "Fetching '", _url,
                  "' again: another program cut its data file.");
            _finishDownload(QBFileState::S_WAITING, PauseReason::NONE);  // starts again on a later pass
        } else if (m_fileAttr->isInState(QBFileState::S_WAITING)) {
            // Found when the File opened the file, before it started: a fresh File starts it.
            QBLOG(CLI_DOWNLOAD_MANAGER_FILE, WARN, "Fetching '", _url,
                  "' again: another program cut its data file.");
            CLIEngineQueue::restartDownload(_globalData, _sharedData, _config, m_fileAttr.get());
        } else {
            QBLOG(CLI_DOWNLOAD_MANAGER_FILE, WARN, "Another program cut the data file of '", _url, "' (",
                  m_fileAttr->getState().toString(), "): it is fetched again when it is resumed.");
        }
        return true;
    }
    if (_pendingForbidden) {
        _pendingForbidden = false;
        QBLOG(CLI_DOWNLOAD_MANAGER_FILE, WARN, "Moving file ", _url, " to FORBIDDEN state.");
        _finishDownload(QBFileState::S_FORBIDDEN, PauseReason::NONE);
        return true;
    }
    if (_pendingInsufficientDiskSpace) {
        _pendingInsufficientDiskSpace = false;
        QBLOG(CLI_DOWNLOAD_MANAGER_FILE, WARN, "Moving file ", _url, " to INSUFFICIENTDISKSPACE state.");
        _finishDownload(QBFileState::S_INSUFFICIENT_DISK_SPACE, PauseReason::NONE);
        return true;
    }
    if (_pendingNoFilePermissions) {
        _pendingNoFilePermissions = false;
        QBLOG(CLI_DOWNLOAD_MANAGER_FILE, WARN, "Moving file ", _url, " to ", paused,
              " state due to lack of read and/or write file permissions.");
        _finishDownload(QBFileState::S_PAUSED, PauseReason::NO_FILE_PERMISSIONS);
        return true;
    }
    if (_pendingCredentialNotKept) {
        _pendingCredentialNotKept = false;
        QBLOG(CLI_DOWNLOAD_MANAGER_FILE, WARN, "Moving file ", _url, " to ", paused,
              " state: a credential its origin sent could not be kept.");
        _finishDownload(QBFileState::S_PAUSED, PauseReason::NONE);
        return true;
    }
    if (_pendingSimpleModeFailure) {
        _pendingSimpleModeFailure = false;
        QBLOG(CLI_DOWNLOAD_MANAGER_FILE, WARN, "Moving file ", _url, " to ", paused,
              " state due to simple download mode failure.");
        // The status left by the failed source is turned into an error here, because the pause
        // reason alone does not tell a silent origin from an unusable answer.
        _setSimpleModeFailureError();
        _finishDownload(QBFileState::S_PAUSED, PauseReason::SIMPLE_MODE_FAILURE);
        return true;
    }
    return false;
}

// A download given up in simple mode says why, unless the failure named itself already (a 404,
// a disk error, ...): the origin could not be reached, it went silent, or it answered something
// the download cannot use.
void CLIDownloadManager::File::_setSimpleModeFailureError() {
    CLIFileAttributes& record = *m_fileAttr;
    // 0 means that no error has been recorded. Anything else was set nearer to the cause and must
    // not be overwritten.
    if (record.calc64(StoredRecord::ERROR) != 0) {
        return;
    }
    switch (_simpleModeFailureStatus) {
        case Source::CLINDLMSTAT_NODATA:
        case Source::CLINDLMSTAT_CONNECTTIMEOUT:
        case Source::CLINDLMSTAT_DIED:
        case Source::CLINDLMSTAT_DIEDIDLE:
            CLIErrorConnectivityError::set(CLIErrorConnectivityError::SubError::SERVER_UNREACHABLE, record);
            break;
        case Source::CLINDLMSTAT_DATATIMEOUT:
        case Source::CLINDLMSTAT_IDLETIMEOUT:
            CLIErrorConnectivityError::set(CLIErrorConnectivityError::SubError::REQUEST_TIMEOUT, record);
            break;
        default:
            CLIErrorUnexpectedResponse::set(CLIErrorUnexpectedResponse::SubError::UNEXPECTED_RESPONSE,
                                            record);
            break;
    }
}

void CLIDownloadManager::File::_reschedule() {
    // Callers must check for a scheduler first: simple mode runs without a Contigutron, and the
    // last line uses the pointer directly.
    QBASSERT(CLI_DOWNLOAD_MANAGER_FILE, _contigutronScheduler);
    for (FennicSource* source : _fennicSourceList) {
        source->reschedule();
    }
    _contigutronScheduler->updateSpeeds();
}

// ---------------------------------------------------------------- hash-block set-up

bool CLIDownloadManager::File::createHashblockVector(bool& failed) {
    // Tells two kinds of false apart. If the block size, the checker or the algorithm is not known
    // yet, the method returns false and this stays false: the table just cannot be built now. It
    // becomes true only when the checker refuses the set-up.
    failed = false;
    CLIFileAttributes& record = *m_fileAttr;
    if (m_hashBlockSize <= 0 || !m_integrityChecker) {
        QBLOG(CLI_DOWNLOAD_MANAGER_FILE, INFO, "Hash block size unknown for URL '", _url, "'");
        return false;
    }
    const QBHashAlgorithm* algorithm = nullptr;
    // The new mechanism names its algorithm in the record and uses this File's block size.
    // Otherwise the pointer stays null, and the checker's own block size and algorithm are used
    // below.
    if (_isNewMechanism()) {
        algorithm = QBHashAlgorithm::getInstance(record.getString(StoredRecord::INTEGRITY_HASH_ALGORITHM));
        if (!algorithm) {
            QBLOG(CLI_DOWNLOAD_MANAGER_FILE, INFO, "Hash algorithm is not set for URL '", _url, "'");
            return false;
        }
    }
    const bool complete = record.isInState(QBFileState::S_COMPLETE);
    const int64_t size = record.calc64(StoredRecord::SIZE);
    if (complete) {
        // A file in the complete state is taken as verified in full, and the checker is told so
        // through the complete argument. For other states it gets the progress to start from.
        record.setInt64(StoredRecord::VERIFIED_BYTES, size);
    }
    const bool ok = algorithm ? m_integrityChecker->initializeVerificationState(size, m_hashBlockSize, algorithm,
                                                                                 complete,
                                                                                 record.calc64(StoredRecord::PROGRESS))
                              : m_integrityChecker->initializeVerificationState(
                                    size, m_integrityChecker->getHashBlockSize(),
                                    m_integrityChecker->getAlgorithm(), complete, record.calc64(StoredRecord::PROGRESS));
    failed = !ok;
    return ok;
}

// Returns false only when the checker refused the table, and then records the error. When the hash
// data is not known yet it returns true, so the file can go on without a table; the initial state
// report is sent only once the table exists.
bool CLIDownloadManager::File::_checkHashBlocks() {
    bool failed = false;
    if (createHashblockVector(failed)) {
        _sendInitialStateReport();
        return true;
    }
    if (failed) {
        CLIErrorForbidden::set(CLIErrorForbidden::SubError::EXCESSIVE_HASH_BLOCKS, *m_fileAttr);
        return false;
    }
    return true;
}
