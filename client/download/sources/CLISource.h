// A connection object that works for one File: it fetches byte ranges of the file from an origin
// server or another client, or sends ranges to another client. The base keeps what every source
// shares: the send and receive budgets that hold the source to its share of the File's target
// speeds, the activity timer, the source's scheduler state, the transfer status of the current
// connection and the recording of a finished transfer into the File.
//
// Budgets are recomputed at most every 250 ms; between computations a source only subtracts what
// it moved. A budget not spent grows to at most two seconds' worth of the source's share. -1
// means no limit.
//
// Owned by its File, which deletes it when update returns true. Download-manager thread only,
// under the download manager's lock; no lock of its own. Messages go to
// CLI_DOWNLOAD_MANAGER_SOURCE.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "CLIDownloadManager.h"
#include "CLIPeer.h"
#include "CLIScheduler.h"
#include "QBTimer.h"

class CLIFileAttributes;
class CLIGlobalData;
class ICLISourceFile;
class QBJsonLockingData;

class CLIDownloadManager::Source : public CLIDownloadManager::Peer {
public:
    // Transfer statuses: how the current connection ended. The File turns them into report codes.
    static constexpr int32_t CLINDLMSTAT_DONE = 1;
    static constexpr int32_t CLINDLMSTAT_SWITCHEDTOUPLOAD = 2;
    static constexpr int32_t CLINDLMSTAT_REVERSEDECLINED = 3;
    static constexpr int32_t CLINDLMSTAT_NECKANDNECK = 4;
    static constexpr int32_t CLINDLMSTAT_NODATA = 5;
    static constexpr int32_t CLINDLMSTAT_CONNECTTIMEOUT = 6;
    static constexpr int32_t CLINDLMSTAT_DATATIMEOUT = 7;
    static constexpr int32_t CLINDLMSTAT_IDLETIMEOUT = 8;
    static constexpr int32_t CLINDLMSTAT_DIED = 9;
    static constexpr int32_t CLINDLMSTAT_UNUSEDDATA = 10;
    static constexpr int32_t CLINDLMSTAT_DIEDIDLE = 11;
    static constexpr int32_t CLINDLMSTAT_REJECTED = 12;
    static constexpr int32_t CLINDLMSTAT_MAXSHARES = 13;
    static constexpr int32_t CLINDLMSTAT_QBMDFILE = 14;
    static constexpr int32_t CLINDLMSTAT_HASHFAILED = 15;
    static constexpr int32_t CLINDLMSTAT_INCOMPLETEBLOCK = 16;

    // Budgets are recomputed at most this often.
    static constexpr int64_t BUDGET_PERIOD_USEC = 250000;
    // An unspent budget accumulates at most this much time's worth of the share.
    static constexpr int64_t BUDGET_ACCUMULATION_USEC = 2000000;
    // The activity timer's duration until a subclass sets its own.
    static constexpr int64_t DEFAULT_ACTIVITY_USEC = 5000000;

    // file and fileAttr must not be null (the process ends otherwise). The global data and the
    // configuration are borrowed and outlive the source.
    Source(CLIGlobalData* globalData, ICLISourceFile* file, QBJsonLockingData* configuration,
           int initialSpeed, std::shared_ptr<CLIFileAttributes> fileAttr);
    // Adds the pending upload bytes to lifetimeUploadBytes and closes the scheduler state.
    // Subclasses record their last transfer before this runs.
    ~Source() override;

    // The receive rate of the scheduler state in bytes per second; 0 without one.
    virtual int getSpeed();
    // The speed hint given to the constructor, passed to the scheduler when the state is opened.
    virtual int getInitialSpeed();
    virtual std::string getDescription() = 0;
    virtual bool isUploading() = 0;
    virtual bool isDownloading() = 0;
    virtual bool isPeer() = 0;
    virtual void stopDownloading() = 0;
    // The source that fetches the start of the file together with the integrity data.
    virtual bool isIntegritySource();

protected:
    // Recomputes _recvBudget (while downloading) and _sendBudget (while uploading) from the
    // File's target speeds, at most every 250 ms.
    virtual void _updateBudget();

public:
    // Records the finished connection's transfer into the File (with the scheduler state's byte
    // count and age and the transfer status), clears the status and adds the state's bytes to
    // lifetimeDownloadBytes.
    virtual void recordTransfer(const std::string& kind, int64_t bytesSent, int64_t bytesReceived,
                                bool overMega, bool isHttp);

    int32_t getTransferStatus() const { return _transferStatus; }
    void setTransferStatus(int32_t status) { _transferStatus = status; }
    int32_t getRecvBudget() const { return _recvBudget; }
    int32_t getSendBudget() const { return _sendBudget; }
    CLIScheduler::SourceState* getSourceState() const { return _sourceState; }
    const std::shared_ptr<CLIFileAttributes>& getFileAttributes() const { return m_fileAttr; }
    // The File the source works for.
    ICLISourceFile* getFile() const { return _file; }

protected:
    CLIGlobalData* _globalData;
    std::shared_ptr<CLIFileAttributes> m_fileAttr;
    QBJsonLockingData* _configuration;
    ICLISourceFile* _file;
    // Opened by the subclasses through the File when they first need a range.
    CLIScheduler::SourceState* _sourceState = nullptr;
    int64_t _lastBudgetTime = 0;
    int32_t _sendBudget = -1;
    int32_t _recvBudget = -1;
    // Restarted by the subclasses on every byte sent or received.
    QBTimer _activityTimer;
    int64_t _lastUpdate;
    int32_t _transferStatus = 0;
    // Bytes sent to peers, added to lifetimeUploadBytes at destruction.
    int64_t _pendingUploadBytes = 0;
    int32_t _initialSpeed;

private:
    // The budget after elapsedUsec for a share of target over sources (at least 1), or -1 for a
    // negative target; logs the throttling line naming the direction.
    int32_t _nextBudget(int64_t target, int64_t sources, int64_t elapsedUsec, int32_t budget,
                        const char* direction);
};
