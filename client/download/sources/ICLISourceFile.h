// What a source asks of, and tells, the File it works for: the File's speed targets and source
// counts (for the budgets), its URL and download manager, the writing and sending of byte ranges,
// the scheduler state of the source, and the record of a finished transfer. The download's File
// implements it; a source borrows it for its whole life and calls it on the download-manager
// thread only, under the download manager's lock.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "CLIDownloadManager.h"
#include "CLIScheduler.h"
#include "ICLIBlockSender.h"

class ICLISourceEngine;
class QBData;
struct QBNetTcpSocket;

class ICLISourceFile {
public:
    virtual ~ICLISourceFile() {}

    // Target speeds in bytes per second; negative means no limit.
    virtual int64_t getTargetDownloadSpeed() const = 0;
    virtual int64_t getTargetUploadSpeed() const = 0;
    // The number of peer sources downloading (_numDLPeers) and uploading (_numULPeers).
    virtual int32_t getNumDLPeers() const = 0;
    virtual int32_t getNumULPeers() const = 0;
    // The number of HTTP sources (the size of the File's HTTP source list).
    virtual int32_t getHttpSourceCount() const = 0;

    // The download manager that runs the File.
    virtual ICLISourceEngine& getDownloadManager() = 0;
    // The File's URL, named in log lines.
    virtual std::string getUrl() const = 0;

    // Writes a received range for the writer; a zero length is allowed, a range past the end of
    // the file is shortened to the end.
    virtual void write(const char* data, int64_t offset, int64_t length,
                       CLIDownloadManager::Source* writer) = 0;
    // Sends the range [offset, offset + length) of the file on the socket; the bytes sent.
    virtual int64_t send(int64_t offset, int64_t length, QBNetTcpSocket* s) = 0;

    // Opens the scheduler state of the source (the scheduler chosen by the source's
    // isIntegritySource, isPeer and getInitialSpeed); null when the scheduler has no place.
    virtual CLIScheduler::SourceState* openSchedulerSourceState(CLIDownloadManager::Source* source) = 0;
    virtual void closeSchedulerSourceState(CLIScheduler::SourceState* state) = 0;

    // Appends a finished connection's transfer to the File's report lists and totals.
    // stateBytes: the bytes the scheduler state received; status: the source's transfer status.
    virtual void recordTransfer(const std::string& kind, int64_t stateBytes, int64_t bytesReceived,
                                int64_t bytesSent, int64_t elapsedUsec, int32_t status, bool overMega,
                                bool isHttp) = 0;

    // ---- What the HTTP sources ask of their File ----
    // How many HTTP sources the File wants now.
    virtual int32_t getTargetHTTPCount() = 0;
    // The sum of the speeds of the File's peer sources, in bytes per second.
    virtual int64_t getPeerSpeed() = 0;
    // The File found no peers to fetch from, or cannot connect to them.
    virtual bool emptyNetwork() const = 0;
    virtual bool cantConnect() const = 0;
    // Appends a named event to the File's performance log (when that log is on).
    virtual void recordPerformanceEvent(const std::string& name, int64_t value) = 0;
    // A 200 or 206 answer arrived: response holds its head. False when the File wants the
    // source to stop.
    virtual bool onHTTPSuccess(const QBData& response, bool isIntegritySource, bool rangeRequested,
                               bool initialRange) = 0;
    // Acts on the result of one update pass of the source; false asks the source to end (the
    // File then removes it). True only for "Ok".
    virtual bool handleHttpUpdateResult(CLIDownloadManager::Source* source,
                                        const CLIDownloadManager::HttpUpdateResult& result) = 0;

    // ---- What the QBP sources ask of their File ----
    // A peer source entered or left its downloading (DL) or uploading (UL) state. A decrement
    // below 1 warns and decrements all the same.
    virtual void incrementDLPeerCount() = 0;
    virtual void decrementDLPeerCount() = 0;
    virtual void incrementULPeerCount() = 0;
    virtual void decrementULPeerCount() = 0;
    // Whether hash block number block of the file verifies against the integrity data.
    virtual bool verifyHashblock(int64_t block) = 0;
    // Sets the start of the File's reschedule timer to 0, so that the File reschedules its
    // sources on its next pass.
    virtual void rescheduleNow() = 0;

    // ---- What the Fennic sources ask of their File ----
    // Until the File provides them, these answer as a File that has nothing to give.
    // The File's state is S_DOWNLOADING.
    virtual bool isFileDownloading() const { return false; }
    // Reads length bytes at offset into out; false when they cannot be read.
    virtual bool read(char*, int64_t, int64_t) { return false; }
    // The count blocks of 1024 bytes from block on are downloaded and verified.
    virtual bool isBlockDownloaded(int64_t, int64_t) { return false; }
    // Bytes sent to a peer; enforces the upload ratio (may set peerRatioExceeded in the record).
    virtual void updatePeerSent(int64_t) {}
    // The HAS packets of the hash blocks verified so far; false when there are none to give.
    virtual bool createHASVectors(std::vector<std::string>&) { return false; }
    // The upload side of a new uploading peer connection for a file of fileSize bytes.
    virtual std::unique_ptr<ICLIBlockSender> createBlockSender(int64_t) { return nullptr; }
    // False when the file keeps no bad-source finder or its check of bytes about to be sent
    // from offset passes; true when they are known to be bad.
    virtual bool isBadBuffer(const char*, int64_t, int64_t) { return false; }
};
