// The File's integrity file (old mechanism), its Content-MD5 check and its known-good copy: how
// they are made and deleted with the File, and where the File consults them.

#include <functional>
#include <string>

#include "CLIAccountBounds.h"
#include "CLIActAsOwner.h"
#include "CLIAddReason.h"
#include "CLIBadSourceFinder.h"
#include "CLIConfig.h"
#include "CLIContentMd5Checker.h"
#include "CLIDownloadManagerFile.h"
#include "CLIError.h"
#include "CLIFileAttributes.h"
#include "CLIFileCollection.h"
#include "CLIFileHandle.h"
#include "CLIGlobalData.h"
#include "CLIIntegrityFileDownloader.h"
#include "CLIPauseReason.h"
#include "CLISource.h"
#include "QBCheck.h"
#include "QBData.h"
#include "QBFileDir.h"
#include "QBFileState.h"
#include "QBLog.h"
#include "QBTimeClock.h"

using StoredRecord = QBFileAttributes;
using RetryResult = CLIIntegrityFileDownloader::RetryResult;

// ---------------------------------------------------------------- life with the File

void CLIDownloadManager::File::_createIntegrityFileDownloader() {
    m_integrityFileDownloader = std::make_unique<CLIIntegrityFileDownloader>(
        m_fileAttr, _config, _globalData, _manager.getProxyManager(), m_hashBlockSize);
}

void CLIDownloadManager::File::_createContentMd5Checker() {
    if (m_fileAttr->test(StoredRecord::CHECK_CONTENT_MD5)) {
        _contentMd5Checker = std::make_unique<CLIContentMd5Checker>(m_integrityChecker.get(), m_fileAttr);
    }
}

void CLIDownloadManager::File::_startKnownGoodComparison() {
    const int64_t frequency = CLIConfig::cidCalc64(_config, _cid, CLIConfig::BSFFrequency);
    const std::string path = m_fileAttr->getString(StoredRecord::PATH);
    if (path.empty() || _badSourceFinder != nullptr || frequency == 0 ||
        (QBGetTimeUsec() / 1000000) % frequency != 0) {
        return;
    }
    // The service makes and removes no file of its own in a folder a caller named (the copy is
    // deleted later by the housekeeping thread, which knows nothing of its owner): the copy of such
    // a download lies in the cache folder, named after the download's path.
    std::string beside = path;
    const std::string cachePath = _globalData.getString(CLIGlobalData::CACHE_PATH);
    if (!cachePath.empty() && CLIActAsOwner::isCallerPath(cachePath, path)) {
        const std::string folder = cachePath + "/known_good";
        QBDirCreateRecursive(folder);
        beside = folder + "/" + std::to_string(std::hash<std::string>{}(path));
    }
    CLIFileCollection* files = _manager.getFileCollection();
    _badSourceFinder =
        std::make_unique<CLIBadSourceFinder>(_url, beside, _globalData, _manager.getProxyManager(),
                                             files != nullptr ? &files->pathClaims() : nullptr);
    if (!_badSourceFinder->downloadDirect()) {
        QBLOG(CLI_DOWNLOAD_MANAGER_FILE, INFO, "Failed at direct download for bad source finder for file '", _url,
              "'");
        _badSourceFinder.reset();
    }
}

void CLIDownloadManager::File::_loadIntegrityFile() {
    if (m_integrityFileDownloader == nullptr || !m_integrityFileDownloader->hasIntegrityFileHash()) {
        return;
    }
    if (!m_integrityFileDownloader->processIntegrityFile(*m_integrityChecker)) {
        m_integrityFileDownloader->download();
    }
}

void CLIDownloadManager::File::_deleteIntegrityHelpers() {
    _badSourceFinder.reset();
    m_integrityFileDownloader.reset();
}

// ---------------------------------------------------------------- the integrity data's room

bool CLIDownloadManager::File::_integrityDataFits(int64_t size, int64_t hashBlockSize) {
    // Marked for a single GET already (asked before, or a finished download taken back without
    // room): it holds no integrity data and goes to a single GET, nothing to ask or log again.
    if (m_fileAttr->test(StoredRecord::SIMPLE_DOWNLOAD_MECHANISM)) {
        return false;
    }
    const bool complete = m_fileAttr->isInState(QBFileState::S_COMPLETE);
    const int64_t bytes = CLIAccountBounds::integrityWeight(size, hashBlockSize, complete);
    const std::string refusal = m_fileAttr->integrityRefusal(bytes);
    if (refusal.empty()) {
        return true;
    }
    QBLOG(CLI_DOWNLOAD_MANAGER_FILE, WARN, "Excessive hash blocks for the account's room: ",
          CLIAccountBounds::hashBlockCount(size, hashBlockSize), " of ", hashBlockSize, " bytes for '", _url,
          "' would hold ", bytes, " bytes [", refusal, "], downloading with a single GET request.");
    return false;
}

// ---------------------------------------------------------------- the integrity file

void CLIDownloadManager::File::checkIntegrityFileDownload() {
    if (m_integrityFileDownloader == nullptr || !m_integrityChecker ||
        !m_integrityFileDownloader->processDownload(*m_integrityChecker)) {
        return;
    }
    if (m_fileAttr->calc64(StoredRecord::PROGRESS) >= m_hashBlockSize) {
        QBLOG(CLI_DOWNLOAD_MANAGER_FILE, INFO, "Downloaded QBMD and have at least partial progress, adding '", _url,
              "' to DN.");
        _manager._addFile(AddReason::DOWNLOADING, false, -1, *m_fileAttr);
    } else {
        QBLOG(CLI_DOWNLOAD_MANAGER_FILE, INFO, "Downloaded QBMD but not enough progress, not adding '", _url,
              "' to DN.");
    }
}

bool CLIDownloadManager::File::_loadAwaitedIntegrityFile() {
    checkIntegrityFileDownload();
    if (!m_integrityFileDownloader->processIntegrityFile(*m_integrityChecker)) {
        return false;
    }
    m_fileAttr->erase(StoredRecord::COMPLETE_WAITING_FOR_QBMD);
    return true;
}

bool CLIDownloadManager::File::_handleCompleteNoQbmd() {
    QBASSERT(CLI_DOWNLOAD_MANAGER_FILE, m_integrityFileDownloader != NULL);
    m_fileAttr->setBool(StoredRecord::COMPLETE_WAITING_FOR_QBMD, true);
    const RetryResult& result = m_integrityFileDownloader->retryDownload();
    if (&result == &RetryResult::RETRY_LIMIT_REACHED) {
        QBLOG(CLI_DOWNLOAD_MANAGER_FILE, WARN,
              "Completed file download, but failing retrieval of integrity file for '", _url, "' after ",
              m_integrityFileDownloader->getRetryCount(), " retries, pausing");
        CLIErrorContentVerificationError::set(CLIErrorContentVerificationError::SubError::UNABLE_TO_DETERMINE,
                                              *m_fileAttr);
        _finishDownload(QBFileState::S_PAUSED, PauseReason::NOQBMD);
        return true;
    }
    if (&result == &RetryResult::NO_INTEGRITY_FILE_HASH) {
        _searchAgain(0, true);
    }
    return false;
}

// ---------------------------------------------------------------- Content-MD5

void CLIDownloadManager::File::_takeContentMd5(const QBData& response) {
    // A range answer's Content-MD5 is the digest of that range only, not of the file.
    if (_contentMd5Checker != nullptr && response.getValue("Content-Range").empty()) {
        _contentMd5Checker->setExpectedFromHeaders(response);
    }
}

void CLIDownloadManager::File::_updateContentMd5() {
    if (_contentMd5Checker != nullptr && m_fileHandlePtr && m_fileHandlePtr->isOpenForDownload()) {
        _contentMd5Checker->update(*m_fileHandlePtr);
    }
}

bool CLIDownloadManager::File::_failContentMd5Check() {
    if (_contentMd5Checker == nullptr) {
        return false;
    }
    // In simple mode nothing hashes while the bytes arrive: the check catches up here first.
    _updateContentMd5();
    if (_contentMd5Checker->verify()) {
        return false;
    }
    if (!_handleMd5Failures()) {
        _finishDownload(QBFileState::S_WAITING, PauseReason::NONE);
    }
    return true;
}

// ---------------------------------------------------------------- the known-good copy

bool CLIDownloadManager::File::isBadBuffer(const char* buffer, int64_t offset, int64_t length) {
    return _badSourceFinder != nullptr && !_badSourceFinder->checkBuffer(offset, length, buffer);
}

void CLIDownloadManager::File::_checkKnownGood(Source* source, const char* buffer, int64_t offset, int64_t length,
                                               int64_t fileSize) {
    if (_badSourceFinder != nullptr && !_badSourceFinder->checkBuffer(offset, length, buffer)) {
        QBLOG(CLI_DOWNLOAD_MANAGER_FILE, WARN, "WARNING: Source '", source->getDescription(),
              "' sent us bad data for '", _url, "' offset: ", offset, ", length: ", length, ", fileSize: ", fileSize);
    }
}
