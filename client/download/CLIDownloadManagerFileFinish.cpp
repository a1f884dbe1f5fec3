// CLIDownloadManager::File: ending a download in a given state (closing its sources, and for a
// finished download the flush, the cut to its size, the announcement and the unhiding of the
// data file), and the local serving requests that read the file while it downloads.
#include <algorithm>
#include <cerrno>
#include <vector>

#include <sys/stat.h>

#include "CLIActAsOwner.h"
#include "CLICompletionGate.h"
#include "CLIDataFile.h"
#include "CLIDownloadManagerFile.h"
#include "CLIEngineQueue.h"
#include "CLIFileAttributes.h"
#include "CLIFileCollection.h"
#include "CLIFileHandle.h"
#include "CLIFileStateGuard.h"
#include "CLIIntegrityFileDownloader.h"
#include "CLIPauseReason.h"
#include "CLIAddReason.h"
#include "CLISource.h"
#include "ICLICacheRequest.h"
#include "PlatformDirHandle.h"
#include "QBCheck.h"
#include "QBFile.h"
#include "QBFileState.h"
#include "QBLog.h"
#include "QBString.h"
#include "QBTimeClock.h"

namespace {

// Whether something stands at the name that a finished download's ".part" file is to be moved to
// (logged, and the record's error says why). The move never replaces it: the download waits
// instead, its bytes kept under the ".part" name, until the name is free and it is resumed. A
// name that cannot be looked at is left to the move, which refuses what it finds there.
bool moveTargetTaken(CLIFileAttributes& record, const std::string& url) {
    const std::string ext = record.getString(CLIFileAttributes::DOT_PART_EXT);
    const std::string path = record.getString(CLIFileAttributes::PATH);
    if (ext.empty() || path.size() <= ext.size() || !QBEndsWithI(path, ext)) {
        return false;
    }
    const std::string target = path.substr(0, path.size() - ext.size());
    const bool taken = CLIActAsOwner::inFolderOf(record, target, [](const PlatformDirHandle& folder) {
        struct stat entry;
        return folder.statEntry(folder.name(), &entry) == 0;
    });
    if (!taken) {
        return false;
    }
    QBLOG(CLI_DOWNLOAD_MANAGER_FILE, WARN, "Not moving the download of '", url, "' to '", target,
          "': something stands at that name already, and it is not replaced. Pausing.");
    CLIErrorDiskError::set(CLIErrorDiskError::SubError::PERMISSION_DENIED, record);
    return true;
}

}  // namespace

bool CLIDownloadManager::File::_finishDownload(const QBFileState& state, const PauseReason& reason) {
    QBASSERT(CLI_DOWNLOAD_MANAGER_FILE, &state != &QBFileState::S_DOWNLOADING);
    const bool finished = &state == &QBFileState::S_COMPLETE || &state == &QBFileState::S_MOVING;
    if ((finished && !_dataFileInPlace()) ||
        (&state == &QBFileState::S_MOVING && moveTargetTaken(*m_fileAttr, _url))) {
        // The bytes went to a file that is no longer at the record's path (the name or a folder
        // on the way was removed, or replaced by a link), or the name they are to be moved to is
        // taken: nothing is cut, moved or announced there, and the download waits with the reason
        // instead.
        _finishDownload(QBFileState::S_PAUSED, PauseReason::NO_FILE_PERMISSIONS);
        return false;
    }
    _endRestreaming(state);
    _stopSources();
    QBASSERT(CLI_DOWNLOAD_MANAGER_FILE, !_numDLPeers);
    if (_contigutronScheduler) {
        _contigutronScheduler->logPerformance(_dlstatTotalBytesSent, _dlstatTotalBytesReceived);
    }
    const bool allowed = finished && m_fileAttr->getStateGuard().isValidTransition(state, !_simpleMode);
    if (allowed) {
        _finalizeDataFile();
    }
    // COMPLETE only through the completion gate (one the state guard's policy refused already is
    // parked by its transition).
    const bool throughTheGate = allowed && &state == &QBFileState::S_COMPLETE;
    if (throughTheGate && !_completeThroughTheGate()) {
        return false;
    }
    const bool ok = throughTheGate ? m_fileAttr->isInState(QBFileState::S_COMPLETE)
                                   : m_fileAttr->getStateGuard().transition(state);
    const QBFileState& now = m_fileAttr->getState();
    QBLOG(CLI_DOWNLOAD_MANAGER_FILE, INFO, "Finishing download of '", _url, "' because '", now.toString(),
          "'");
    const bool interrupted = &now == &QBFileState::S_PAUSED || &now == &QBFileState::S_DISCONNECTED ||
                             &now == &QBFileState::S_WAITING ||
                             &now == &QBFileState::S_INSUFFICIENT_DISK_SPACE;
    if (!interrupted) {
        QBLOG(CLI_DOWNLOAD_MANAGER_FILE, INFO, "Removing any automatic resume link on desktop for '", _url,
              "'");
        if (_manager.getFileCollection() != nullptr) {
            _manager.getFileCollection()->deleteResumeShortcut(*m_fileAttr);
        }
    }
    if (&reason != &PauseReason::NONE) {
        m_fileAttr->setString(CLIFileAttributes::PAUSE_REASON, reason.toString());
    }
    _sendFinishReports(state, now, reason);
    if (m_integrityFileDownloader != nullptr) {
        m_integrityFileDownloader->resetRetryCount();
    }
    _clearDownloadCounters();
    if (_contigutronScheduler) {
        m_fileAttr->increment(CLIFileAttributes::DOWNLOADING_TIME,
                              QBGetTimeUsec() - _contigutronScheduler->getStartTime());
    }
    _sendEndStateReports(now, reason);
    if (&now == &QBFileState::S_COMPLETE || &now == &QBFileState::S_MOVING) {
        m_fileAttr->erase(CLIFileAttributes::VERIFIED_BITMASK);
    }
    _contigutronScheduler.reset();
    _integrityScheduler.reset();
    if (&now != &QBFileState::S_WAITING) {
        m_fileAttr->erase(CLIFileAttributes::INVALID_LAST_MODIFIED);
        m_fileAttr->erase(CLIFileAttributes::INACTIVITY_COUNT);
        m_fileAttr->setBool(CLIFileAttributes::SEARCH_BLACKOUT, true);
    } else {
        // A download that ends waiting starts again at once, on a later pass.
        CLIEngineQueue::restartDownload(_globalData, _sharedData, _config, m_fileAttr.get());
    }
    m_fileAttr->setInt64(CLIFileAttributes::CACHE_TIMESTAMP, QBGetTimeUsec() / 1000000);
    return ok;
}

void CLIDownloadManager::File::_endRestreaming(const QBFileState& state) {
    if (m_fileAttr->test(CLIFileAttributes::RESTREAMING) && &state != &QBFileState::S_WAITING) {
        QBLOG(CLI_DOWNLOAD_MANAGER_FILE, WARN, "Finishing file: ", _url,
              " with RESTREAMING set. Requested state change ", m_fileAttr->getState().toString(), "->",
              state.toString(), ". clearing stored state and size for this file (stream count is ",
              m_fileAttr->calc64(CLIFileAttributes::STREAM_COUNT), ").");
        m_fileAttr->erase(CLIFileAttributes::SIZE);
    }
    m_fileAttr->clearRestreamingState();
}

void CLIDownloadManager::File::_stopSources() {
    const bool reuse = !(m_fileAttr->test(CLIFileAttributes::STREAMED) &&
                         m_fileAttr->calc64(CLIFileAttributes::FAILED_BYTES) > 0);
    // closeSource takes the source out of the lists: walk a copy.
    const std::vector<Source*> sources(_allSourcesList.begin(), _allSourcesList.end());
    for (Source* source : sources) {
        source->stopDownloading();
        if (!source->isUploading()) {
            closeSource(reuse, source);
        }
    }
    QBLOG(CLI_DOWNLOAD_MANAGER_FILE, INFO, "Finished closing sources");
}

bool CLIDownloadManager::File::_dataFileInPlace() {
    const QBFileState& now = m_fileAttr->getState();
    const std::string path = m_fileAttr->getString(CLIFileAttributes::PATH);
    if (&now == &QBFileState::S_COMPLETE || &now == &QBFileState::S_MOVING || path.empty()) {
        return true;  // finished already, or never placed: nothing of the download's to check
    }
    bool inPlace = false;
    if (m_fileHandlePtr && m_fileHandlePtr->isOpenForDownload()) {
        inPlace = m_fileHandlePtr->isAtItsPath();
    } else {
        switch (CLIDataFile(*m_fileAttr).lookAtPath()) {
            case CLIDataFile::AtPath::OWN:
                inPlace = true;
                break;
            case CLIDataFile::AtPath::NOTHING:
                errno = ENOENT;
                break;
            case CLIDataFile::AtPath::OTHER:
                errno = EEXIST;  // another entry holds the name
                break;
            case CLIDataFile::AtPath::UNREACHABLE:
                break;
        }
    }
    if (inPlace) {
        return true;
    }
    const int code = errno;
    QBLOG(CLI_DOWNLOAD_MANAGER_FILE, WARN, "The data file of '", _url, "' is no longer at '", path, "' (",
          QBLog::errorMessageWin32(static_cast<uint32_t>(code)), "), pausing instead of finishing.");
    CLIErrorDiskError::set(code == ENOENT ? CLIErrorDiskError::SubError::NOT_FOUND
                                          : CLIErrorDiskError::SubError::PERMISSION_DENIED,
                           *m_fileAttr);
    return false;
}

void CLIDownloadManager::File::_finalizeDataFile() {
    _dataFileLength = -1;  // cut to its size below, on purpose
    const bool open = m_fileHandlePtr && m_fileHandlePtr->isOpenForDownload();
    if (open) {
        m_fileHandlePtr->flushToDisk();
    }
    const std::string path = m_fileAttr->getString(CLIFileAttributes::PATH);
    if (path.empty()) {
        // Never placed: there is no file to cut or show.
        QBLOG(CLI_DOWNLOAD_MANAGER_FILE, WARN, "No data file to finish for '", _url, "'");
        if (open) {
            m_fileHandlePtr->closeForDownload();
        }
        return;
    }
    // Cut through the open handle, never by a path that may lead elsewhere by now.
    const int64_t size = m_fileAttr->calc64(CLIFileAttributes::SIZE);
    if (open ? !m_fileHandlePtr->setLength(size) : !CLIDataFile(*m_fileAttr).setLength(size)) {
        QBLOG(CLI_DOWNLOAD_MANAGER_FILE, WARN,
              "Expected condition false. (open ? m_fileHandlePtr->setLength(size) : "
              "CLIDataFile(*m_fileAttr).setLength(size))");
    }
    _manager._addFile(AddReason::DOWNLOADING, true, -1, *m_fileAttr);
    if (!QBFileSetHidden(path, false)) {
        QBLOG(CLI_DOWNLOAD_MANAGER_FILE, WARN,
              "Expected condition false. (QBFileSetHidden(m_fileAttr->getString(CLIFileAttributes::S_PATH), "
              "false))");
    }
    const int64_t uniqueRecv = m_fileAttr->calc64(CLIFileAttributes::UNIQUE_RECV);
    const int64_t progress = m_fileAttr->calc64(CLIFileAttributes::PROGRESS);
    if (uniqueRecv < progress) {
        QBLOG(CLI_DOWNLOAD_MANAGER_FILE, WARN, "File '", _url, "' COMPLETE but qb_uniquerecv =", uniqueRecv,
              " and qb_progress=", progress, ", fixing.");
        m_fileAttr->setInt64(CLIFileAttributes::UNIQUE_RECV, progress);
    }
    if (open) {
        m_fileHandlePtr->closeForDownload();
    }
}

bool CLIDownloadManager::File::_completeThroughTheGate() {
    const CLICompletionGate::Judgement judgement = CLICompletionGate::complete(*m_fileAttr, &_writtenZeros);
    if (judgement.whole() || judgement.verdict == CLICompletionGate::Verdict::REFUSED) {
        return true;
    }
    if (judgement.fetchAgain()) {
        // As a cut found by the look before: its bytes forgotten, fetched again into a new file.
        _forgetCutData(judgement.text());
        _completePendingStateTransitions();
        return false;
    }
    // Not the download's own file, or out of reach: it waits for its file, as when the file went
    // before the end (_dataFileInPlace).
    QBLOG(CLI_DOWNLOAD_MANAGER_FILE, WARN, "Not finishing '", _url, "': its data file '",
          m_fileAttr->getString(CLIFileAttributes::PATH), "' ", judgement.text(), ". Pausing.");
    CLIErrorDiskError::set(judgement.verdict == CLICompletionGate::Verdict::NOTHING
                               ? CLIErrorDiskError::SubError::NOT_FOUND
                               : CLIErrorDiskError::SubError::PERMISSION_DENIED,
                           *m_fileAttr);
    _finishDownload(QBFileState::S_PAUSED, PauseReason::NO_FILE_PERMISSIONS);
    return false;
}

void CLIDownloadManager::File::_clearDownloadCounters() {
    _dlstatHashedContentBytesReceived = 0;
    _dlstatTotalBytesReceived = 0;
    _dlstatTotalBytesSent = 0;
    _dlstatPeerContentBytesReceived = 0;
    _dlstatPeerTotalBytesReceived = 0;
    _dlstatPeerTime = 0;
    _numHashFailures = 0;
    _dlstatSourceNameList.clear();
    _dlstatSourceContentBytesReceivedList.clear();
    _dlstatSourceTimeList.clear();
    _dlstatSourceStatusList.clear();
    _searchCount = 0;
    _lastSearchEmpty = false;
}

void CLIDownloadManager::File::_prepareForRedownload() {
    if (&m_fileAttr->getState() == &QBFileState::S_COMPLETE) {
        return;
    }
    m_fileAttr->setInt64(CLIFileAttributes::PROGRESS, 0);
    m_fileAttr->setInt64(CLIFileAttributes::SERVABLE_PROGRESS, 0);
    m_fileAttr->erase(CLIFileAttributes::SIZE);
    m_fileAttr->setInt64(CLIFileAttributes::UNIQUE_RECV, 0);
    m_fileAttr->setInt64(CLIFileAttributes::TOTAL_RECV, 0);
    m_fileAttr->setInt64(CLIFileAttributes::PEER_RECV, 0);
    const std::string path = m_fileAttr->getString(CLIFileAttributes::PATH);
    // The download's own file only, emptied through its folder with its owner's rights, never
    // through a link; a missing file stays missing (the open makes it again, for its owner). One
    // that holds other bytes is not the download's to empty: a new file takes its place when the
    // download opens it.
    errno = 0;
    const bool renewing = m_fileAttr->test(CLIFileAttributes::RENEW_DATA_FILE);
    if (!path.empty() && !renewing && CLIDataFile(*m_fileAttr).setLength(0)) {
        if (!QBFileSetHidden(path, true)) {
            QBLOG(CLI_DOWNLOAD_MANAGER_FILE, INFO, "Unable to set file as hidden for '", path, "'");
        }
        _setLastMTime(false);
    } else if (!path.empty() && !renewing && errno != ENOENT) {
        QBLOG(CLI_DOWNLOAD_MANAGER_FILE, INFO, "Unable to set 0 length size for '", path, "'");
    }
    _resetVerification();
    if (m_integrityFileDownloader != nullptr) {
        QBFileDelete(m_integrityFileDownloader->getIntegrityFilePath());
    }
}

void CLIDownloadManager::File::addCacheRequest(ICLICacheRequest* request) {
    const std::shared_ptr<CLIFileHandle> fileHandlePtr = request->getFileHandle();
    if (fileHandlePtr) {
        if (!m_fileHandlePtr) {
            m_fileHandlePtr = fileHandlePtr;
        } else {
            QBASSERT(CLI_DOWNLOAD_MANAGER_FILE, m_fileHandlePtr == fileHandlePtr);
        }
    } else if (!m_fileHandlePtr) {
        m_fileHandlePtr = std::make_shared<CLIFileHandle>();
    }
    request->setFile(this, m_fileHandlePtr);
    _cacheRequestList.push_back(request);
}

void CLIDownloadManager::File::_updateCacheRequests() {
    QBLOG(CLI_DOWNLOAD_MANAGER_FILE, TRACE, "Updating cache requests for '", _url, "'");
    // A cut found now lowers the servable progress before any request reads (no look without one:
    // a streamed download's passes would each pay for it).
    if (!_cacheRequestList.empty()) {
        _noticeCut();
    }
    const int64_t available = m_fileAttr->calc64(
        _disableServableProgress ? CLIFileAttributes::PROGRESS : CLIFileAttributes::SERVABLE_PROGRESS);
    const bool complete = &m_fileAttr->getState() == &QBFileState::S_COMPLETE;
    // A request that ends leaves the list: walk a copy.
    const std::vector<ICLICacheRequest*> requests(_cacheRequestList.begin(), _cacheRequestList.end());
    for (ICLICacheRequest* request : requests) {
        const int64_t diff = available - request->getNextOffset();
        const int64_t readSize = request->getFileHandle() ? CACHE_REQUEST_READ_SIZE : 0;
        // A request that has not answered yet is asked every pass: its redirect to the origin
        // is due after a time, whether bytes come or not.
        if (!complete && !request->hasRangeHeader() && request->hasAnswerHead() && diff < readSize) {
            QBLOG(CLI_DOWNLOAD_MANAGER_FILE, TRACE, "Not updating cache request because diff '", diff,
                  "' is less than read size '", readSize, "'");
            continue;
        }
        if (request->update()) {
            QBLOG(CLI_DOWNLOAD_MANAGER_FILE, INFO,
                  "Cache request requested self-termination on general update.");
            _manager.closeCacheRequest(request);
        }
    }
}

void CLIDownloadManager::File::_updateUnansweredCacheRequests() {
    // A request that ends leaves the list: walk a copy.
    const std::vector<ICLICacheRequest*> requests(_cacheRequestList.begin(), _cacheRequestList.end());
    for (ICLICacheRequest* request : requests) {
        if (request->hasAnswerHead()) {
            continue;
        }
        if (request->update()) {
            QBLOG(CLI_DOWNLOAD_MANAGER_FILE, INFO,
                  "Cache request requested self-termination on general update.");
            _manager.closeCacheRequest(request);
        }
    }
}

void CLIDownloadManager::File::detachCacheRequest(ICLICacheRequest* request) {
    request->setFile(nullptr, nullptr);
    _cacheRequestList.remove(request);
    _manager.addCacheRequest(request);
}
