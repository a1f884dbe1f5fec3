/*
 * Holds a connection to its share of the File's speed and books what it moved. A subclass calls
 * _updateBudget before moving bytes, and _nextBudget turns the File's target speed, the number of
 * sources and the time passed into a byte allowance that the subclass then spends. recordTransfer
 * takes its figures from the scheduler state, so it has to run before that state is closed.
 * Uploaded bytes collect in a pending count that reaches the global total at destruction.
 */
#include "CLISource.h"

#include <algorithm>
#include <limits>

#include "CLIFileAttributes.h"
#include "CLIGlobalData.h"
#include "CLISchedulerSourceState.h"
#include "ICLISourceFile.h"
#include "QBCheck.h"
#include "QBTimeClock.h"
#include "QBUrl.h"

namespace {
// Any share at least this large gives the largest budget over any period that counts, so larger
// ones are cut to it before multiplying (which keeps the products within 64 bits).
constexpr int64_t SHARE_CEILING = int64_t(1) << 40;
}  // namespace

CLIDownloadManager::Source::Source(CLIGlobalData* globalData, ICLISourceFile* file,
                                   QBJsonLockingData* configuration, int initialSpeed,
                                   std::shared_ptr<CLIFileAttributes> fileAttr)
    : _globalData(globalData),
      m_fileAttr(std::move(fileAttr)),
      _configuration(configuration),
      _file(file),
      _lastUpdate(QBGetTimeUsec()),
      _initialSpeed(initialSpeed) {
    QBASSERT(CLI_DOWNLOAD_MANAGER_SOURCE, file);
    QBASSERT(CLI_DOWNLOAD_MANAGER_SOURCE, m_fileAttr);
    _activityTimer.start = _lastUpdate;
    _activityTimer.duration = DEFAULT_ACTIVITY_USEC;
}

// Closing the scheduler state goes through _file, so the File must still exist when a source is
// destroyed.
CLIDownloadManager::Source::~Source() {
    if (_pendingUploadBytes > 0 && _globalData != nullptr) {
        _globalData->increment(QBGlobalData::LIFETIME_UPLOAD_BYTES, _pendingUploadBytes);
    }
    if (_sourceState != nullptr) {
        _file->closeSchedulerSourceState(_sourceState);
        _sourceState = nullptr;
    }
}

int CLIDownloadManager::Source::getSpeed() {
    if (_sourceState == nullptr) {
        return 0;
    }
    const double rate = _sourceState->getRate();
    // Written as a negation so that NaN enters this branch too: it gives 0, while an infinite or
    // too large rate gives the largest int. Casting such values directly would be undefined.
    if (!(rate < double(std::numeric_limits<int>::max()))) {
        return rate > 0 ? std::numeric_limits<int>::max() : 0;
    }
    return static_cast<int>(rate);
}

int CLIDownloadManager::Source::getInitialSpeed() {
    return _initialSpeed;
}

bool CLIDownloadManager::Source::isIntegritySource() {
    return false;
}

void CLIDownloadManager::Source::_updateBudget() {
    QBASSERT(CLI_DOWNLOAD_MANAGER_SOURCE, _file);
    const int64_t now = QBGetTimeUsec();
    // _lastBudgetTime starts at 0, so the first call sees the full two seconds and computes a
    // budget at once.
    const int64_t elapsed = std::min(now - _lastBudgetTime, BUDGET_ACCUMULATION_USEC);
    if (elapsed <= BUDGET_PERIOD_USEC) {
        return;
    }
    _lastBudgetTime = now;
    if (isDownloading()) {
        const int64_t sources = int64_t(_file->getNumDLPeers()) + _file->getHttpSourceCount();
        _recvBudget = _nextBudget(_file->getTargetDownloadSpeed(), sources, elapsed, _recvBudget, "download");
    }
    if (isUploading()) {
        _sendBudget = _nextBudget(_file->getTargetUploadSpeed(), _file->getNumULPeers(), elapsed, _sendBudget,
                                  "upload");
    }
    QBASSERT(CLI_DOWNLOAD_MANAGER_SOURCE, _recvBudget >= -1);
    QBASSERT(CLI_DOWNLOAD_MANAGER_SOURCE, _sendBudget >= -1);
}

int32_t CLIDownloadManager::Source::_nextBudget(int64_t target, int64_t sources, int64_t elapsedUsec,
                                                int32_t budget, const char* direction) {
    if (target < 0) {
        return -1;
    }
    // Taking at least one source avoids a division by zero while the File counts none yet.
    const int64_t share = target / std::max<int64_t>(sources, 1);
    const int64_t cutShare = std::min(share, SHARE_CEILING);
    // With a target of 3,000,000 and 3 sources the share is 1,000,000. After 500,000 us an old
    // budget of 200,000 becomes 700,000, while 1,800,000 would reach 2,300,000 and is cut to
    // 2,000,000.
    const int64_t accumulated = budget + cutShare * elapsedUsec / 1000000;
    const int64_t next =
        std::min<int64_t>(std::min(2 * cutShare, accumulated), std::numeric_limits<int32_t>::max());
    QBLOG(CLI_DOWNLOAD_MANAGER_SOURCE, TRACE, "Throttling source '", getDescription(), "': target ",
          direction, " speed ", QBBytesToString(share), "ps, budget=", next, "B (old=", budget,
          "B), elapsed=", elapsedUsec / 1000, "ms.");
    return static_cast<int32_t>(next);
}

void CLIDownloadManager::Source::recordTransfer(const std::string& kind, int64_t bytesSent,
                                                int64_t bytesReceived, bool overMega, bool isHttp) {
    int64_t elapsed = 0;
    int64_t bytes = 0;
    if (_sourceState != nullptr) {
        elapsed = QBGetTimeUsec() - _sourceState->getStartTime();
        bytes = _sourceState->getFileBytesRecv();
    }
    _file->recordTransfer(kind, bytes, bytesReceived, bytesSent, elapsed, _transferStatus, overMega, isHttp);
    // Cleared after the File has read it, so that a later connection of this source does not
    // report the old ending.
    _transferStatus = 0;
    if (bytes > 0 && _globalData != nullptr) {
        _globalData->increment(QBGlobalData::LIFETIME_DOWNLOAD_BYTES, bytes);
    }
}
