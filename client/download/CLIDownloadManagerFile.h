// One open download or share of the engine: the working object beside its persisted record
// (CLIFileAttributes). It holds the data file, the sources that fetch or serve its bytes, the
// block schedulers, the hash-block integrity checker and the counters that the reports to the
// control plane are made of.
//
// A download runs under one of three mechanisms, chosen by its record: simple download mode
// (one HTTP request, no peers, no hash blocks, the simple scheduler), the new mechanism
// (integrity data in HTTP headers, the integrity scheduler for the integrity source and the
// Contigutron for the rest) and the old one (fixed 262,144-byte hash blocks whose digests come
// from the integrity file, the Contigutron).
//
// The engine creates one File per record it works on, calls init once (and deletes the File
// again when init fails), keeps it in its table of open files, drives it once per pass (onUpdate)
// and deletes it when it asks to be closed. A File deleted while DOWNLOADING ends PAUSED or
// DISCONNECTED; one deleted COMPLETE or MOVING moves its data file out of its ".part" name and
// ends COMPLETE (PAUSED with the disk error when the move is refused, fetched again when the
// file holds a cut). A download becomes COMPLETE only through the completion gate
// (CLICompletionGate). The schedulers call it back through ICLISchedulerController, its sources
// through ICLISourceFile; the engine closes a source that asked to be destroyed through
// closeSource.
//
// The operations of the class live in files named after their concern: construction, teardown
// and the scheduler callbacks in CLIDownloadManagerFile.cpp; the other
// concerns (opening, writing, finishing, headers, the update pass, sources, peer sources, reports,
// the engine's commands, search results and peer requests, the integrity file, Content-MD5
// check and known-good copy, a data file that another program cut under the download, and the
// move into place) each
// in a file of their own (CLIDownloadManagerFile<Concern>.cpp).
// The public part is what the engine, the sources, the schedulers and the local serving requests
// call; the steps of each concern follow it, grouped the same way, and are not public.
//
// Owned by the download manager; created, updated and destroyed on the download-manager thread
// under the engine's lock; no lock and no thread of its own. The record is shared with other
// threads and is touched only through its own locked accessors; the data file's handle is shared
// with the cache requests that serve the file locally. Messages go to CLI_DOWNLOAD_MANAGER_FILE.
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "CLIContigutron.h"
#include "CLIDownloadManager.h"
#include "CLIError.h"
#include "CLIIntegrityChecker.h"
#include "CLIIntegrityScheduler.h"
#include "CLISimpleScheduler.h"
#include "CLIWrittenZeros.h"
#include "ICLISchedulerController.h"
#include "ICLISourceFile.h"
#include "QBData.h"
#include "QBFileAttributes.h"
#include "QBObject.h"
#include "QBTimer.h"

class CLIBadSourceFinder;
class CLIContentMd5Checker;
class CLIFileAttributes;
class CLIFileHandle;
class CLIGlobalData;
class ICLICacheRequest;
class ICLIMegaSocket;
class CLIIntegrityFileDownloader;
class CLISharedData;
class PlatformFileId;
class QBHashAlgorithm;
class QBHttpBroker;
class QBHttpResponse;
class QBFileState;
class QBJsonLockingData;
struct QBNetTcpSocket;

class CLIDownloadManager::File : public QBObject, public ICLISchedulerController, public ICLISourceFile {
public:
    // The timing of one counter of the record, one entry per MiB it passed.
    struct MbTimes {
        int64_t mark = 0;      // the counter at the last whole MiB recorded
        int64_t markTime = 0;  // when it was recorded (µs of the service clock)
        std::list<int64_t> msPerMb;
    };
    // Samples of one performance event: (time in µs, value).
    using PerformanceSamples = std::list<std::pair<int64_t, int64_t>>;

    // The hash-block size of a download under the old mechanism.
    static constexpr int64_t OLD_MECHANISM_HASH_BLOCK_SIZE = 0x40000;
    // A block: the unit of the schedulers and of the saved progress.
    static constexpr int64_t BLOCK_SIZE = 1024;
    static constexpr int64_t MIB = 1048576;

    // The record must be present (else the process ends). Sets up the integrity checking of the
    // record's mechanism, makes the record's "srid" when it has none, chooses the peer ratio and
    // checks the saved progress.
    File(QBJsonLockingData& config, CLISharedData& sharedData, CLIGlobalData& globalData,
         CLIDownloadManager& manager, std::shared_ptr<CLIFileAttributes> record);
    // Ends a download still running, closes the sources, moves a finished file into place and
    // stores its modification time, and appends the performance log to the record.
    ~File() override;
    File(const File&) = delete;
    File& operator=(const File&) = delete;

    // The invariants of the source counts and the DLSTAT counters: the first group ends the
    // process, the second warns.
    void test() override;

    // ---- The move into place (CLIDownloadManagerFileMove.cpp) ----
    // What became of a finished download's move into place.
    enum class Move {
        MOVED,        // COMPLETE at its own name
        PAUSED,       // not moved: PAUSED with the disk error, waiting for its file or its folder
        FETCH_AGAIN,  // its file holds bytes that are not the download's: forgotten, to be fetched
                      // again into a new file (the caller moves the state on)
        NOT_MOVED,    // the record names no ".part" file to move: left as it is
    };
    // Moves a finished download's data file out of its ".part" name (the record's path ends with
    // its "dotPartExt"), with both names claimed in files (when there is one), through the
    // completion gate (CLICompletionGate; zeros: what the File that wrote the bytes knows of its
    // zeros, null when none lives): nothing is moved before the file passed it, and the download is
    // COMPLETE once the file stands at the name, the ".part" keys gone and the error cleared. A
    // refused move (a folder made read-only, the owner's account gone, a name taken meanwhile),
    // or a file that is not the download's own, ends PAUSED with the disk error, the bytes kept
    // under the ".part" name and the ".part" keys kept, so that the next DOWNLOAD tries again.
    static Move moveFinishedIntoPlace(CLIFileAttributes& record, CLIFileCollection* files,
                                      const ICLIWrittenZeros* zeros);
    // Whether the record is a finished download that waits only for that move: PAUSED with the
    // disk error, every byte received (and verified, checked block by block), and its own file
    // of exactly its size under the ".part" name.
    static bool waitsOnlyForItsMove(CLIFileAttributes& record);

    // Opens the download; false when the File is to be deleted again (the record then holds
    // the state the failure chose).
    bool init();

    // Moves the record to DOWNLOADING, clears its error, arms the periodic DLSTAT report and
    // sets up the scheduler of the mechanism; false when the data file cannot be opened.
    bool setDownloading();

    // ---- ICLISchedulerController ----
    bool isBlockDownloaded(int32_t block, bool verified) override;
    bool hasHashForHashblock(int32_t hashblock) override;
    bool isHashblockUnverifiable(int32_t hashblock) override;
    void onContiguousBlockDownloaded(int32_t block) override;
    // The first hash block downloaded announces the file to the control plane.
    void onHashblockDownloaded(int32_t hashblock, bool initializing) override;

    // ---- ICLISourceFile (the rest is defined with writing, sources and reports) ----
    int64_t getTargetDownloadSpeed() const override { return _downloadBudget; }
    int64_t getTargetUploadSpeed() const override { return _uploadBudget; }
    int32_t getNumDLPeers() const override { return _numDLPeers; }
    int32_t getNumULPeers() const override { return _numULPeers; }
    int32_t getHttpSourceCount() const override { return static_cast<int32_t>(_httpSourceList.size()); }
    ICLISourceEngine& getDownloadManager() override;
    std::string getUrl() const override { return _url; }

    // The top-down update with the file's share of the send budget (bytes per second). True asks
    // the engine to delete the file.
    virtual bool onUpdate(int64_t sendBudget);
    // Removes the source from the file's lists (reuse: hand its connection to the pool first, for
    // a peer source) and deletes it; a source in no list is warned about and left alone.
    virtual void closeSource(bool reuse, Source* source);

    // ---- What the sources read and adjust ----
    CLIFileAttributes& getRecord() const { return *m_fileAttr; }
    bool isSimpleMode() const { return _simpleMode; }
    // Bytes; 0 while the file has no integrity data.
    int64_t getHashBlockSize() const { return m_hashBlockSize > 0 ? m_hashBlockSize : 0; }
    // Its start set to 0 makes the file reschedule on its next pass.
    QBTimer& getRescheduleTimer() { return _rescheduleTimer; }
    // A peer source stopped downloading from / uploading to its peer (warned when the count is
    // not above 0, and taken all the same).
    void incrementDLPeerCount() override { ++_numDLPeers; }
    void decrementDLPeerCount() override;
    void incrementULPeerCount() override { ++_numULPeers; }
    void decrementULPeerCount() override;
    // The start of the reschedule timer set to 0: the sources are rescheduled on the next pass.
    void rescheduleNow() override { _rescheduleTimer.start = 0; }
    // Verifies one hash block a source finished; true when it was verified already or verifies now
    // (the record's verifiedBytes then grows by one hash block, at most to the size).
    bool verifyHashblock(int64_t hashblock) override;
    // Appends a sample to the performance log when EnablePerformanceLog is set.
    void recordPerformanceEvent(const std::string& name, int64_t value) override;

    // The last search found no peer, or the control plane cannot help a new-mechanism download.
    bool emptyNetwork() const override;
    // Searching does not bring peers, or a new-mechanism download is offline.
    bool cantConnect() const override;
    // Asks the engine to withdraw the record from the control plane.
    void sendRemoveFileMessage();

    // ---- Opening the download (CLIDownloadManagerFileOpen.cpp) ----
    // The most entries of the record's "openHistory" before the closing "capped".
    static constexpr size_t OPEN_HISTORY_LIMIT = 50;
    // The search interval after a forced search, and the longest one.
    static constexpr int64_t SEARCH_FORCED_USEC = 5000000;
    static constexpr int64_t SEARCH_MAX_USEC = 600000000;

    // The bytes of the block map behind the content of a partial file of size bytes: one bit
    // per 1024-byte block.
    static int64_t blockMapLength(int64_t size);
    // "TRY_COMPLETE": ends the download COMPLETE (or MOVING), after a full re-verification when
    // ReverifyOnComplete is set. False only when that re-verification failed.
    bool onTRYCOMPLETE();
    // "PAUSE": ends a DOWNLOADING, WAITING or DISCONNECTED download PAUSED with the reason (a user's
    // pause also clears the record's error); true when the File is to be deleted.
    bool onPAUSE(const PauseReason& reason);
    // Ends the download WAITING without its integrity data, so that it starts again in simple mode.
    bool switchToSimpleDownloadMode();

    // ---- Writing and reading (CLIDownloadManagerFileWrite.cpp), finishing (...FileFinish.cpp) ----
    // The symbolic name of an error number that a short write left ("ENOSPC"), or "(unknown)".
    static const char* errorName(int errorNumber);
    // Writes a received range after the checks on it and counts it: in simple mode as progress,
    // otherwise block by block into the source's scheduler state and the block map.
    void write(const char* buffer, int64_t offset, int64_t length, Source* source) override;
    // Sends the range to a peer in 64 KiB pieces; the bytes the socket took.
    int64_t send(int64_t offset, int64_t length, QBNetTcpSocket* socket) override;
    int32_t read(char* buffer, int64_t offset, int32_t length);
    // Ends the download in the state: closes the sources and, for COMPLETE or MOVING, flushes,
    // cuts, announces and unhides the data file. True when the state guard took the transition.
    // A download whose data file is no longer at its path ends PAUSED instead, with the disk
    // error that says why, and false. (A step of the File's own operations that the engine also
    // runs, hence public.)
    bool _finishDownload(const QBFileState& state, const PauseReason& reason);

    // ---- Search results and peer commands (CLIDownloadManagerFileSearch.cpp) ----
    // A CN_CLI_SEARCHRESULT2 for this download; reuse is handed to every Fennic source it adds.
    void processSearchResultV2(const QBData& result, bool reuse);
    // A SEARCHRESULT of the old mechanism; true when the engine is to delete the File.
    bool onSEARCHRESULT(const QBData& result);
    // The peers of a result: "AddressList" and "TokenList", paired in sorted order.
    void processSearchResultHelper(const QBData& result, bool reuse);
    // A peer's CONNECT for this file on s (never null), from guid (never empty).
    void onShare(QBNetTcpSocket* s, const std::string& guid);
    // A peer's HELPCONNECT on s, or (s null) the control plane asking us to connect to the peer.
    void onHELPCONNECT(const std::string& peer, QBNetTcpSocket* s, bool replacement);
    // The control plane asking us to reach a Fennic peer at address with token.
    void onMEGAHELPCONNECT(const std::string& address, int32_t token);
    int32_t getSearchCount() const { return _searchCount; }
    bool isLastSearchEmpty() const { return _lastSearchEmpty; }
    // The largest token a Fennic peer may carry.
    static constexpr int64_t MAX_FENNIC_TOKEN = 65535;

    // ---- Local serving requests (CLIDownloadManagerFileFinish.cpp) ----
    // The bytes a request with a file handle waits for before it is updated.
    static constexpr int64_t CACHE_REQUEST_READ_SIZE = 8192;
    // Serves the request from now on; it shares the File's data file handle.
    void addCacheRequest(ICLICacheRequest* request);
    // Stops serving the request and gives it back to the engine.
    void detachCacheRequest(ICLICacheRequest* request);
    size_t getCacheRequestCount() const { return _cacheRequestList.size(); }

    // ---- Uploading to peers and switched connections (CLIDownloadManagerFileUpload.cpp) ----
    // The record is DOWNLOADING.
    bool isFileDownloading() const override;
    // Reads the range through the download handle; false when the handle is not open, the
    // length is not within 1 byte and 1 GiB, or fewer bytes came back.
    bool read(char* buffer, int64_t offset, int64_t length) override;
    // Every block of the run lies in a verified hash block; false for a run outside the file.
    bool isBlockDownloaded(int64_t block, int64_t count) override;
    // A CLIBlockSender for the file; null (warned) while its size is not known.
    std::unique_ptr<ICLIBlockSender> createBlockSender(int64_t fileSize) override;

    bool hasPendingInsufficientDiskSpace() const { return _pendingInsufficientDiskSpace; }
    bool hasPendingNoFilePermissions() const { return _pendingNoFilePermissions; }
    bool hasPendingForbidden() const { return _pendingForbidden; }
    const QBTimer& getSearchTimer() const { return _searchTimer; }
    const std::shared_ptr<CLIFileHandle>& getFileHandle() const { return m_fileHandlePtr; }
    // The data file is open read-only: the File shares a finished download and can write nothing.
    bool holdsDataFileReadOnly() const { return _readOnlyDataFile; }
    // A cut of the data file was found; the download is fetched again on the next pass.
    bool hasPendingCut() const { return _pendingCut; }
    // Whether this File wrote only zeros over every byte of [start, end) of its data file, and
    // nothing else into the file-system blocks they lie in (CLIWrittenZeros): a hole there holds
    // the download's own bytes. False for bytes written before this File opened the file or
    // before its bytes were last forgotten. Asked by the serving requests (on this thread).
    bool wroteZerosOver(int64_t start, int64_t end) const { return _writtenZeros.wroteZerosOver(start, end); }
    // The length the data file open for writing must have at least (its size and block map, or
    // the end of what was written); -1 while none is watched. A shorter file was cut.
    int64_t getDataFileLength() const { return _dataFileLength; }
    bool hasSizeRequest() const { return m_httpSizeBroker != nullptr; }

    // ---- Response headers, size and progress (CLIDownloadManagerFileHeaders.cpp) ----
    // The largest hash-block size taken from a response (exclusive): the checker cannot hash more.
    static constexpr int64_t HASH_BLOCK_SIZE_LIMIT = int64_t{1} << 30;
    // The support resources kept, of every origin together: far more origins than downloads come
    // from with support information, and a bound on what origins can make the service keep.
    static constexpr size_t MAX_SUPPORT_RESOURCES = 256;

    // A 200 or 206 response of an HTTP source, before its body: reads the settings, support
    // information, size and integrity headers. False stops the source (the File may have asked
    // for simple download mode).
    bool onHTTPSuccess(const QBData& response, bool isIntegritySource, bool isRangeRequest,
                       bool rangeFromZero) override;
    // The whole file's size (-1 when unknown) and, for a 206 answer, the first byte of its range.
    int64_t determineFileSizeFromResponse(const QBData& response, int64_t& rangeFirst);
    // "X-Ovrane-Integrity-Data-Version": -1 as hash-block size when the header gives none.
    bool parseIntegrityVersionHeader(const QBData& response, int64_t& hashBlockSize,
                                     const QBHashAlgorithm*& algorithm, std::string& version);
    // "algorithm version [hashBlockSize]"; without a hash-block output a third item is ignored.
    // A hash-block size must be a positive multiple of 1024 below HASH_BLOCK_SIZE_LIMIT.
    bool parseIntegrityVersionHeaderHelper(const std::string& value, int64_t* hashBlockSize,
                                           const std::string& headerName, const QBHashAlgorithm*& algorithm,
                                           std::string& version);
    // Whether the integrity data of a response matches what the record already holds.
    bool isIntegrityDataConsistent(int64_t rangeFirst, const std::string& version, const QBHashAlgorithm* algorithm,
                                   int64_t hashBlockSize, const QBHashAlgorithm* masterAlgorithm,
                                   const std::string& masterVersion, int64_t size);
    // One algorithm and version pair against the record: a stored value must not change; a
    // value first seen past the start of the file is refused.
    bool checkHashAlgorithmAndVersion(const QBFileAttributes::StringKey& algorithmKey, bool atStart,
                                      const QBFileAttributes::StringKey& versionKey, const QBHashAlgorithm* algorithm,
                                      const std::string& version);
    // Stores the integrity data of the first response in the record (and the start time from
    // "Date" when the record has none), then sends the initiate message.
    void setIntegrityData(const QBHashAlgorithm* masterAlgorithm, const std::string& version,
                          const QBHashAlgorithm* algorithm, int64_t hashBlockSize, const std::string& masterVersion,
                          const std::string& signature, const QBData& response);
    // "X-Marrowgate-Settings": open, nosr, peer, httponly_<bytes>; posts or drops the held state
    // reports.
    void processSettingsHeader(const std::string& value);
    // Files the support URL under name ":" host of the download's URL. A name or URL beyond the
    // bound of an origin's texts is not kept; the resources are at most MAX_SUPPORT_RESOURCES, a
    // new one taking the place of the one filed longest ago.
    void processSupportResourcesHeader(const std::string& name, const std::string& url);
    // "bytes=<offset>"; 0 for an empty or invalid value.
    uint32_t parseIntegrityHashRangeHeader(const std::string& value);
    // Hands the expected hash of the hash block at rangeFirst to the checker; true when it posted
    // the file's completion.
    bool processIntegrityHashHeader(int64_t rangeFirst, const std::string& hash, const std::string& hashRange);

    // ---- The update pass (CLIDownloadManagerFileUpdate.cpp) ----
    // The pass of a record under the new mechanism.
    bool onUpdateV2(int64_t uploadBudget);
    // Builds the checker's hash-block table; failed tells a refusal from a size not yet known.
    bool createHashblockVector(bool& failed);

    // ---- Sources of the file (CLIDownloadManagerFileSources.cpp) ----
    // The longest wait between two attempts to add HTTP sources.
    static constexpr int64_t HTTP_SOURCE_MAX_WAIT_USEC = 600000000;
    int32_t getTargetHTTPCount() override;
    int64_t getPeerSpeed() override;
    CLIScheduler::SourceState* openSchedulerSourceState(Source* source) override;
    void closeSchedulerSourceState(CLIScheduler::SourceState* state) override;
    bool handleHttpUpdateResult(Source* source, const HttpUpdateResult& result) override;
    // A failed HTTP transfer under the new mechanism; true when the error limit is exceeded and
    // simple download mode was asked for.
    bool handleNonFatalHttpError();
    // Counts bytes sent to peers against the upload ratio.
    void updatePeerSent(int64_t bytes) override;
    // Creates the Contigutron once the size and hash-block size are known.
    void createContigutron();
    // The hash blocks a peer may ask for, as HAS vectors of HAS_VECTOR_BITS hash blocks each:
    // type 2, 0, the little-endian offset of the first hash block in KiB, then one bit per hash
    // block (most significant first), set when verified. False without a built hash-block table.
    static constexpr int64_t HAS_VECTOR_BITS = 8192;
    static constexpr size_t HAS_VECTOR_BYTES = 6 + HAS_VECTOR_BITS / 8;
    bool createHASVectors(std::vector<std::string>& vectors) override;
    const std::list<HTTPSource*>& getHttpSources() const { return _httpSourceList; }
    HTTPSource* getIntegritySource() const { return _integritySource; }
    CLIContigutron* getContigutron() const { return _contigutronScheduler.get(); }
    const QBTimer& getHttpSourceTimer() const { return _httpSourceTimer; }
    int32_t getCheckModifiedCount() const { return _checkModifiedCount; }

    // ---- Peer sources (CLIDownloadManagerFilePeers.cpp) ----
    // Takes up to wanted pooled connections of the master version (Mega first, then QBP) as new
    // sources; the number taken.
    uint32_t reusePooledConnections(const std::string& masterVersion, uint32_t wanted);
    // A pooled connection moved to this File (the engine checked the switch): a new source takes
    // it; always true.
    virtual bool switchFennicSource(ICLIMegaSocket* s);
    virtual bool switchQbpSource(QBNetTcpSocket* s, const std::string& peer);
    const std::list<QBPSource*>& getQbpSources() const { return _qbpSourceList; }
    const std::list<FennicSource*>& getFennicSources() const { return _fennicSourceList; }
    // Every source of the File, of any kind (the integrity source included).
    size_t getSourceCount() const { return _allSourcesList.size(); }

    // ---- Integrity file, Content-MD5 check and known-good copy (CLIDownloadManagerFileIntegrity.cpp) ----
    // Polls the integrity file's fetch; once its digests are in, a download with at least one hash
    // block is announced so that peers can fetch from it.
    void checkIntegrityFileDownload();
    // Whether the range differs from the known-good copy (false without one).
    bool isBadBuffer(const char* buffer, int64_t offset, int64_t length) override;
    CLIIntegrityFileDownloader* getIntegrityFileDownloader() const { return m_integrityFileDownloader.get(); }
    CLIContentMd5Checker* getContentMd5Checker() const { return _contentMd5Checker.get(); }
    CLIBadSourceFinder* getBadSourceFinder() const { return _badSourceFinder.get(); }

    // ---- Download statistics and state reports (CLIDownloadManagerFileStats.cpp) ----
    enum StateReportCode : int32_t {
        SR_START = 0,
        SR_RESUME = 1,
        SR_PAUSE = 2,
        SR_INTEGRITY = 3,
        SR_DL_COMPLETE = 4,
        SR_COMPLETE = 5,
        SR_ERROR = 6,
    };
    // The most state reports held while the origin's settings are unknown.
    static constexpr size_t MAX_QUEUED_STATE_REPORTS = 21;

    // A source's finished transfer: its entry in the report lists and the totals.
    void recordTransfer(const std::string& name, int64_t contentBytes, int64_t totalBytesReceived,
                        int64_t totalBytesSent, int64_t timeUs, int32_t status, bool fennic, bool http) override;
    // The value that a source's final status is reported as.
    static int32_t transferStatusValue(int32_t status, bool fennic);
    // Tells the control plane once that a download with integrity data began.
    void sendInitiateMessageIfNeeded();
    size_t getQueuedStateReportCount() const { return _queuedStateReports.size(); }
    const std::string& getDlstatSourceNameList() const { return _dlstatSourceNameList; }
    const std::string& getDlstatSourceContentBytesList() const { return _dlstatSourceContentBytesReceivedList; }
    const std::string& getDlstatSourceTimeList() const { return _dlstatSourceTimeList; }
    const std::string& getDlstatSourceStatusList() const { return _dlstatSourceStatusList; }
    bool hasPendingSimpleModeFailure() const { return _pendingSimpleModeFailure; }
    int32_t getNonFatalHttpErrorCount() const { return _nonFatalHttpErrorCount; }

    // ---- For tests ----
    int32_t getCid() const { return _cid; }
    bool isUserPeerRatio() const { return _userPeerRatio; }
    int64_t getPeerRatio() const { return _peerRatio; }
    const MbTimes& getProgressMbTimes() const { return _progressMbTimes; }
    const MbTimes& getUniqueRecvMbTimes() const { return _uniqueRecvMbTimes; }
    const MbTimes& getTotalRecvMbTimes() const { return _totalRecvMbTimes; }
    CLIIntegrityChecker* getIntegrityChecker() const { return m_integrityChecker.get(); }
    CLISimpleScheduler* getSimpleScheduler() const { return _simpleScheduler.get(); }
    CLIIntegrityScheduler* getIntegrityScheduler() const { return _integrityScheduler.get(); }
    const QBTimer& getDlstatTimer() const { return _dlstatTimer; }
    const QBTimer& getDelayHttpTimer() const { return _delayHttpTimer; }
    bool isServableProgressDisabled() const { return _disableServableProgress; }
    // The byte count that a contiguous run up to and including the block makes.
    int64_t contiguousProgress(int32_t block) const;

protected:
    // Steps of the operations below that the test doubles of the File drive one at a time (their
    // subclasses make them public); the other steps are private.
    // ---- Construction, teardown, completion and the move into place (CLIDownloadManagerFile.cpp) ----
    // The budgets of this pass: the upload budget when the engine throttles uploads, else none.
    void _setThrottleBudgets(int64_t uploadBudget);
    // Steps of _checkCompletion after the verification: catches the Content-MD5 check up and
    // posts "TRY_COMPLETE" when the whole file is present and verified.
    bool _completeWhenVerified(bool verified);
    // Forgets every verified hash block (and the running Content-MD5 state).
    void _resetVerification();
    // Appends the time per MiB that progress, uniquerecv and totalrecv passed since last time.
    void _recordMbTimes();
    // Warns when the data file's modification time is not the one stored (nothing changes).
    void _checkLastMTime(bool checkComplete);
    // ---- Finishing and local serving (CLIDownloadManagerFileFinish.cpp) ----
    // Updates the requests that have enough new servable bytes (all of them once COMPLETE), and
    // those that have not answered yet.
    void _updateCacheRequests();
    void _clearDownloadCounters();
    // ---- Response headers and progress (CLIDownloadManagerFileHeaders.cpp) ----
    // The bytes at the start of the file that only HTTP may supply.
    int64_t _getHttpOnlyBytes() const;
    // Raises the record's progress (never lowers it), then the servable progress.
    void _advanceProgress(int64_t newProgress);
    // Raises the servable progress to the verified prefix (when peers delivered, or forced) or to
    // the progress; never lowers it.
    void _advanceServableProgress(bool force);
    // ---- Integrity file, Content-MD5 and known-good copy (CLIDownloadManagerFileIntegrity.cpp) ----
    // All bytes are present but the integrity file is not: retries its fetch, and after the last
    // retry ends the download PAUSED ("noqbmd"); true when it did.
    bool _handleCompleteNoQbmd();
    // ---- Opening (CLIDownloadManagerFileOpen.cpp) ----
    // Verifies what can be verified and, when everything is present and verified, posts
    // "TRY_COMPLETE"; true when posted.
    bool _checkCompletion();
    // Learns the size (a size request to the origin, advanced one step per call, for records
    // without integrity data), places and sizes the data file and opens it. True when the file
    // is open, or the size is still being learned; false when the download failed (its state,
    // or a pending transition, says why).
    bool _openFile(bool noIntegrityData);
    // Appends the configuration version and the open mode to "openHistory" (RecordOpenFile).
    void _recordOpenFile(const std::string& mode);
    std::string _getOpenFileHistory();
    // Marks the record for simple download mode and asks the engine ("GO_SIMPLE") to switch.
    void _requestSimpleMode();
    // Asks the control plane for wanted sources (0: for metadata), paced by the search timer
    // unless forced.
    void _searchAgain(int32_t wanted, bool force);
    // ---- Peer sources (CLIDownloadManagerFilePeers.cpp) ----
    // A QBP source for the peer ("<guid>(TCP4:<ip>:<port>)"): on the socket when one is given
    // (taken in every case), else on a new connection to the peer's port. upload: this side
    // serves the peer; switching: a pooled connection moved here (needs the socket). False only
    // when nothing was created (no socket and no port to connect to).
    bool _addQBPSource(const std::string& peer, QBNetTcpSocket* s, bool upload, bool switching, int32_t speedHint);
    // A Fennic source for the peer's Mega descriptor: on the connection when one is given (taken in
    // every case), else on a new one with the token (0..65535). reuse: a pooled connection, whose
    // peer is asked to switch. False when nothing was created (no Mega port, or a connection the
    // Fennic source cannot drive; such a connection is closed).
    bool _addFennicSource(const std::string& address, int32_t megaToken, ICLIMegaSocket* s, bool reuse,
                          int32_t speedHint);
    // ---- Search results and peer commands (CLIDownloadManagerFileSearch.cpp) ----
    // Where a search result or peer command adds a QBP or Fennic source (_addQBPSource,
    // _addFennicSource without a speed hint; a handed-over socket always goes to the new
    // source). True when a source was added.
    virtual bool _addPeerQBPSource(const std::string& peer, QBNetTcpSocket* s, bool upload, bool switching);
    virtual bool _addPeerFennicSource(const std::string& address, int32_t token, bool reuse);
    // ---- Sources (CLIDownloadManagerFileSources.cpp) ----
    void _addHTTPSources();
    // ---- Statistics and state reports (CLIDownloadManagerFileStats.cpp) ----
    // Builds and queues a DLSTAT for the control plane: the deltas only, or the full report of a
    // download that ends (reason: the pause reason's name, or empty).
    void _sendDLSTAT(bool deltasOnly, const std::string& reason);
    // A state report ("STATEMSG") of the code for the housekeeping thread, held until the
    // origin's settings are known under the new mechanism.
    void _sendStateReport(int32_t code, const std::string& reason);
    // "Start" (or "Resume" after a start already reported), once per File.
    void _sendInitialStateReport();
    // ---- The update pass (CLIDownloadManagerFileUpdate.cpp) ----
    // Asks for more peers while the File has room for them.
    void _searchForMorePeers();
    // The closing rules, in order; true when the File is to be deleted.
    bool _checkIfCloseRequired(int32_t liveSources);
    // Performs the first pending state transition; true when one was performed.
    bool _completePendingStateTransitions();
    // What becomes of the download when its origin sent a fresh credential (its authorization
    // token, a new value of a cookie) that could not be kept, the stale one gone with it, whichever
    // answer brought it (a source's, the size request's): it never goes on without it, as the
    // control plane or the origin would refuse it. The record says so at once (the disk error
    // CREDENTIAL_NOT_KEPT) and the download pauses at the next pending state transition, logged
    // there ("Moving file ... to PAUSED state: a credential its origin sent could not be kept.").
    void _credentialNotKept();
    void _reschedule();
    // Builds the hash-block table; false only when the checker refused it (too many hash blocks).
    bool _checkHashBlocks();
    // Whether the download's account has room for the integrity data of a file of that size in hash
    // blocks of that size (CLIAccountBounds::integrityWeight, charged from the moment the record
    // holds both): where it has not, the line that says so is logged and the caller downloads with
    // a single GET instead. A record charged that weight already always has (it keeps what it
    // holds); one marked for a single GET already has not, and nothing is logged again.
    bool _integrityDataFits(int64_t size, int64_t hashBlockSize);
    // ---- Writing (CLIDownloadManagerFileWrite.cpp) ----
    // Whether the free space holds what is still to be downloaded; false marks the download for
    // INSUFFICIENTDISKSPACE.
    bool _checkSpace();

private:
    enum class SizeStep { PENDING, KNOWN, FAILED };

    // ---- Construction, teardown, completion and the move into place (CLIDownloadManagerFile.cpp) ----
    // Posts "TRY_COMPLETE" for this file on the engine's queue.
    void _postTryComplete();
    // Moves a finished data file out of its ".part" name (moveFinishedIntoPlace, with what this
    // File knows of its zeros); one that holds a cut is fetched again (WAITING). True when moved.
    bool _moveAfterClose();
    // Stores the data file's modification time in the record.
    void _setLastMTime(bool complete);
    // The data file's modification time (seconds): through the open descriptor, else looked at as
    // the owner through its folder; 0 when there is none.
    int64_t _dataFileMTime() const;
    // Builds the checker of the record's mechanism; true when the partial data must be
    // discarded (simple mode, or a failed Content-MD5 check).
    bool _setUpIntegrity();
    void _resetCountersAndTimers();
    void _makeSrid();
    void _choosePeerRatio();
    void _startDelayHttpTimer();
    void _checkSavedProgress();
    void _warnPeerRatioExceeded();
    void _deleteSchedulers();
    void _appendPerformanceLog();
    void _expectFinished();
    void _startDlstatTimer();
    bool _isNewMechanism() const;
    // ---- Finishing and local serving (CLIDownloadManagerFileFinish.cpp) ----
    // Discards the partial data of a download that is not COMPLETE: counters, size and the
    // data file's bytes.
    void _prepareForRedownload();
    // Updates only the requests that have not answered yet: called on every pass in which the
    // download does not update them all, whatever its state, so that a redirect that comes due
    // goes out.
    void _updateUnansweredCacheRequests();
    void _endRestreaming(const QBFileState& state);
    void _stopSources();
    // Whether a download that is to finish still has its data file at the record's path (the
    // file it wrote, when open); false sets the disk error that says why (logged).
    bool _dataFileInPlace();
    // Flushes the data file and cuts it to the download's size through the open handle, then
    // announces the file.
    void _finalizeDataFile();
    // A download that is to end COMPLETE, through the completion gate with what this File knows
    // of its zeros. True when COMPLETE (or left to the state guard's refusal); false when the
    // gate refused the file: the download is fetched again (a cut) or paused for its file, and
    // ended in that state already.
    bool _completeThroughTheGate();
    // ---- Response headers and progress (CLIDownloadManagerFileHeaders.cpp) ----
    // False when "Cache-Control" or "Pragma" holds "no-cache" (case matters).
    static bool _isCacheableResponse(const QBData& response);
    // Whether the record holds a value above 0 under the key.
    bool _holdsPositive(const QBFileAttributes::NumberKey& key) const;
    // ---- Integrity file, Content-MD5 and known-good copy (CLIDownloadManagerFileIntegrity.cpp) ----
    void _createIntegrityFileDownloader();
    void _createContentMd5Checker();
    // Fetches the known-good copy for a sample of downloads (BSFFrequency).
    void _startKnownGoodComparison();
    // Loads a kept integrity file, or starts its fetch.
    void _loadIntegrityFile();
    void _deleteIntegrityHelpers();
    // A complete download waiting for its integrity file: polls the fetch and loads the file;
    // true once its digests are in.
    bool _loadAwaitedIntegrityFile();
    // Takes the expected Content-MD5 value from a response that carries the whole content.
    void _takeContentMd5(const QBData& response);
    // Lets the Content-MD5 check hash what the data file holds and it has not hashed yet.
    void _updateContentMd5();
    // The Content-MD5 verdict on a finished download; on a failure the download is fetched
    // again (or paused) and true is returned.
    bool _failContentMd5Check();
    // Compares a written range with the known-good copy and warns on a difference.
    void _checkKnownGood(Source* source, const char* buffer, int64_t offset, int64_t length, int64_t fileSize);
    // ---- Opening (CLIDownloadManagerFileOpen.cpp) ----
    // Hashes every hash block again; the bad ones become undownloaded. True when none failed.
    bool _reverifyAllHashblocks(int32_t& badBlocks, int32_t& totalBlocks, std::string& badBlockList);
    // Verifies what can be verified; true when every hash block is verified.
    bool _attemptVerifyAllHashblocks();
    SizeStep _learnSize(bool noIntegrityData);
    void _startSizeRequest();
    SizeStep _handleSizeResponse();
    void _failSizeRequestForbidden(const CLIErrorForbidden::SubError& detail);
    void _deleteSizeBroker();
    // Gives the record its data file's path when it has none yet (the file is made there) and
    // checks the free space; false when the download must stop (a pending transition says why).
    bool _placeDataFile();
    // Gives the open data file the length of the download (and its block map) when it has
    // another; false when the system refused (the download is marked for lack of space).
    bool _sizeDataFile(int64_t size);
    bool _openCompleteFile(int64_t size, int64_t progress);
    // Opens the data file through its folder, then sizes it through the open handle.
    bool _openPartialFile(int64_t size);
    // What the opens of the data file take: the download's own file only (CLIDataFile).
    std::function<bool(const PlatformFileId&)> _ownDataFile() const;
    // Puts a new data file in the place of one that holds other bytes ("renewDataFile"), before
    // the download writes; false (a pending transition says why) when that is refused, or when a
    // file a caller named waits for its path to be proved again.
    bool _renewDataFile();
    bool _establishOldMechanismSize(int64_t size);
    std::vector<uint8_t> _readBlockMap();
    // The reason not to search, as the end of the log line; null when a search may go out.
    const char* _noSearchReason();
    // ---- Sources (CLIDownloadManagerFileSources.cpp) ----
    void _addIntegritySource();
    // Counts a changed origin file; the control plane is asked to check it the first time (or when
    // forced).
    void _sendCheckModified(bool force);
    // Runs a source's first update and closes it when it asks to go at once.
    void _firstUpdate(Source* source, const char* what);
    // ---- Statistics and state reports (CLIDownloadManagerFileStats.cpp) ----
    // The reports of a download that ends, before its counters are cleared: the DLSTAT (deltas
    // only when it waits to start again) and, for an error state, the "Error" report.
    void _sendFinishReports(const QBFileState& newState, const QBFileState& state, const PauseReason& reason);
    // The state reports once the download ended: "Integrity" and "Complete" for a finished
    // download, "Pause" for a paused or disconnected one.
    void _sendEndStateReports(const QBFileState& state, const PauseReason& reason);
    // The state cookie of a report.
    std::string _makeStateCookie(int32_t code, const std::string& reason);
    // Warns for each per-source list whose entry count differs from the name list's.
    void _expectListLengths() const;
    // ---- The update pass (CLIDownloadManagerFileUpdate.cpp) ----
    // Runs every source once and closes those that ask to go; the number that stay.
    int32_t _updateAllSources();
    void _setSimpleModeFailureError();
    // A failed Content-MD5 check of the complete file; true when it closed the file.
    bool _handleMd5Failures();
    void _updateDownloading();
    bool _handleDownloadProgress();
    bool _closeIdle();
    bool _inactivityLimitReached();
    bool _checkSwitchToOriginOnly();
    bool _checkTotalRecvTooLarge();
    bool _checkMd5FailurePause();
    // ---- Writing (CLIDownloadManagerFileWrite.cpp) ----
    // The disk-error category with the detail of the error number.
    void _setDiskError(int32_t errorNumber);
    // Whether a block of the range lies in a verified hash block (such blocks are still reported
    // to the state).
    bool _rangeContainsVerifiedBytes(CLIScheduler::SourceState* state, int64_t offset, int64_t length);
    void _assertOpenForDownload() const;
    void _writeEndOfUnknownLength(int64_t fileSize);
    bool _checkWriteRange(int64_t fileSize, int64_t offset, int64_t& length);
    bool _acceptWriteFrom(Source* source, int64_t fileSize, int64_t offset, int64_t length);
    void _countSimpleModeWrite(Source* source, int64_t fileSize, int64_t length);
    void _markBlocksReceived(Source* source, int64_t fileSize, int64_t offset, int64_t numWritten);
    // Sets the bits in the block map behind the content; false when the map's bytes are not there
    // to read because another program cut the file (then nothing is written: the map would give
    // the cut file its length back).
    bool _writeBlockMapBits(int64_t mapOffset, const std::vector<uint8_t>& bits);
    // ---- A data file cut under the download (CLIDownloadManagerFileCut.cpp) ----
    // What the last look at a finished download's data file found.
    enum class DataFileCheck { WHOLE, CUT, HOLES };
    // Looks at the length of the data file that the download writes (one fstat through its
    // descriptor) and acts on a cut: a file shorter than it must be (its size, with the block map
    // behind it in block mode, or the end of what was written) was cut by another program, and
    // every byte it held counts as lost. Such a cut is noticed once: its bytes are forgotten
    // (_forgetCutData) and the download is to be fetched again (a pending transition). True while
    // a cut is pending, found now or before (then without a look); false while no length is
    // watched (no data file open for writing).
    bool _noticeCut();
    // Forgets what the download counted of its data file (the finding says why, logged): the
    // record's counters, the downloaded and verified hash blocks, and a block map left behind the
    // content. The bytes another program wrote stay until the download writes over them (they
    // may be its answer to the delete check).
    void _forgetDataFileBytes(const std::string& finding);
    // The same, and the running download is to be fetched again (a pending transition); nothing
    // more is written, verified or read until then.
    void _forgetCutData(const std::string& finding);
    // The written range [offset, end) reached the data file: a file that grows as it is written
    // (a size not known yet) must keep that length.
    void _noteWritten(int64_t end);
    // The last look before the download ends finished, through the open data file: still its
    // length, and no hole in the content behind the memory buffer other than over runs of zeros
    // this File wrote (every hole is looked at). A cut that landed just before a write ending at
    // the file's end leaves the right length over a hole, which is HOLES.
    DataFileCheck _checkDataFileAtCompletion();
    // That look, and what follows from it before the download ends finished. False when the
    // download is to be fetched again (a pending transition, which the caller completes or leaves
    // to the pass): its file was cut, or has a hole where this File did not write zeros (in block
    // mode too: a cut is fetched again as any other cut is). Otherwise true, and reverify tells
    // whether the hash blocks are to be verified again first (ReverifyOnComplete, only where there
    // are hash blocks).
    bool _dataFileFitToFinish(bool& reverify);
    // The servable progress goes no further than the leading verified hash blocks.
    void _lowerServableToVerified();

protected:
    // The File's state (the test doubles set some of it directly).
    MbTimes _progressMbTimes;
    MbTimes _uniqueRecvMbTimes;
    MbTimes _totalRecvMbTimes;
    CLISharedData& _sharedData;
    CLIGlobalData& _globalData;
    QBJsonLockingData& _config;
    CLIDownloadManager& _manager;
    std::shared_ptr<CLIFileAttributes> m_fileAttr;
    int32_t _cid = 0;
    int64_t _downloadBudget = 0;
    int64_t _uploadBudget = 0;
    std::list<QBPSource*> _qbpSourceList;
    std::list<FennicSource*> _fennicSourceList;
    std::list<Source*> _allSourcesList;
    std::list<ICLICacheRequest*> _cacheRequestList;
    std::shared_ptr<CLIFileHandle> m_fileHandlePtr;
    int32_t _numDLPeers = 0;
    int32_t _numULPeers = 0;
    int64_t m_hashBlockSize = -1;
    std::unique_ptr<CLIIntegrityChecker> m_integrityChecker;
    std::unique_ptr<CLIIntegrityFileDownloader> m_integrityFileDownloader;  // old mechanism only
    std::string _url;
    bool _simpleMode = false;
    bool _disableServableProgress = false;
    int32_t _nonFatalHttpErrorCount = 0;
    bool _pendingSimpleModeFailure = false;
    int32_t _simpleModeFailureStatus = 0;  // the failed transfer's status (CLINDLMSTAT_...)
    QBTimer _delayHttpTimer;
    std::unique_ptr<QBHttpBroker> m_httpSizeBroker;  // the size request while it runs
    std::list<HTTPSource*> _httpSourceList;
    QBTimer _httpSourceTimer{0, 500000};
    int32_t _checkModifiedCount = 0;
    std::unique_ptr<CLIContigutron> _contigutronScheduler;
    QBTimer _rescheduleTimer{0, 2000000};
    QBTimer _searchTimer{0, 5000000};
    int32_t _searchCount = 0;
    bool _lastSearchEmpty = false;
    bool _userPeerRatio = false;
    int64_t _peerRatio = 0;
    bool _pendingForbidden = false;
    bool _pendingInsufficientDiskSpace = false;
    bool _pendingNoFilePermissions = false;
    // The origin sent a new credential that could not be kept (the stale one is gone): the
    // download pauses with the disk error that says so.
    bool _pendingCredentialNotKept = false;
    // Another program cut the data file: the download is fetched again on the next pass.
    bool _pendingCut = false;
    // The length the data file open for writing must have at least; -1 while none is watched.
    int64_t _dataFileLength = -1;
    // Where this File wrote zeros into its data file: a hole there holds the download's own bytes.
    CLIWrittenZeros _writtenZeros;
    // When a pass last looked at that length (QBGetTimeUsec): the passes look about every
    // CUT_LOOK_INTERVAL_USEC, not each time.
    int64_t _lastCutLookUsec = 0;
    static constexpr int64_t CUT_LOOK_INTERVAL_USEC = 100000;
    // The data file is open read-only (a finished download shared with peers).
    bool _readOnlyDataFile = false;
    std::unique_ptr<CLIBadSourceFinder> _badSourceFinder;
    bool _initialStateReportSent = false;
    std::list<QBData> _queuedStateReports;
    std::unique_ptr<CLIIntegrityScheduler> _integrityScheduler;
    HTTPSource* _integritySource = nullptr;
    std::unique_ptr<CLISimpleScheduler> _simpleScheduler;
    int64_t _dlstatHashedContentBytesReceived = 0;
    int64_t _dlstatTotalBytesReceived = 0;
    int64_t _dlstatTotalBytesSent = 0;
    int64_t _dlstatPeerContentBytesReceived = 0;
    int64_t _dlstatPeerTotalBytesReceived = 0;
    int64_t _dlstatPeerTime = 0;
    std::string _dlstatSourceNameList;
    std::string _dlstatSourceContentBytesReceivedList;
    std::string _dlstatSourceTimeList;
    std::string _dlstatSourceStatusList;
    int32_t _numHashFailures = 0;
    QBTimer _dlstatTimer;
    std::map<std::string, PerformanceSamples> _performanceLog;
    // The running Content-MD5 check of records that ask for one.
    std::unique_ptr<CLIContentMd5Checker> _contentMd5Checker;
};
