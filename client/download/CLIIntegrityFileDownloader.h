// Fetches, checks and applies the integrity file of a download under the old mechanism: a small
// file named after its own SHA-1 digest (the record's "metadataHash", hex), fetched from the
// configured QBMDServerURL + metadataHash + ".qbmd" and kept in the cache folder as
// cachePath + "/" + metadataHash + ".qbmd". It is one header-framed message (QB-Block-Size,
// QB-File-Hash, QB-Num-Blocks, Content-Length) followed by QB-Num-Blocks SHA-1 digests of 20 raw
// bytes each, one per hash block in order; those digests go to the file's integrity checker.
// A file that fails its checks is deleted, so that it is fetched again.
//
// The fetch is one GET through a QBHttpBroker that the owner polls (processDownload) once per
// pass, via the proxy and with the credentials of the proxy manager. The retry policy
// (retryDownload) allows three further attempts, 5 s apart, or any number while the control
// plane reports the integrity file as still being made.
//
// Owned by the download's file object; used only on the thread CLIDownloadManager; no lock of
// its own. Messages go to CLI_INTEGRITY_FILE_DOWNLOADER.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "QBEnumeration.h"
#include "QBTimer.h"

class CLIFileAttributes;
class CLIGlobalData;
class CLIIntegrityChecker;
class CLIProxyManager;
class QBHttpBroker;
class QBJsonLockingData;

class CLIIntegrityFileDownloader {
public:
    // What retryDownload did.
    class RetryResult : public QBEnumeration {
    public:
        static const RetryResult DOWNLOAD_IN_PROGRESS;
        static const RetryResult NO_INTEGRITY_FILE_HASH;
        static const RetryResult WAITING_FOR_TIMER;
        static const RetryResult RETRY_LIMIT_REACHED;
        static const RetryResult RETRYING_DOWNLOAD;

    private:
        using QBEnumeration::QBEnumeration;
    };

    // Attempts after the first one, unless retries are unlimited.
    static constexpr int32_t MAX_RETRIES = 3;
    static constexpr int64_t RETRY_INTERVAL_USEC = 5000000;
    static constexpr const char* FILE_SUFFIX = ".qbmd";

    // proxyManager may be null (direct connections, no credentials).
    CLIIntegrityFileDownloader(std::shared_ptr<CLIFileAttributes> record, QBJsonLockingData& config,
                               CLIGlobalData& globalData, CLIProxyManager* proxyManager, int64_t hashBlockSize);
    ~CLIIntegrityFileDownloader();
    CLIIntegrityFileDownloader(const CLIIntegrityFileDownloader&) = delete;
    CLIIntegrityFileDownloader& operator=(const CLIIntegrityFileDownloader&) = delete;

    // Starts a fetch; true also when one runs already, false when there is nothing valid to fetch.
    bool download();
    // Polled while a fetch runs: true when the fetch just ended with a file whose digests are
    // now in the checker. Any end of the fetch drops the broker.
    bool processDownload(CLIIntegrityChecker& checker);
    // Loads the file kept in the cache folder into the checker; a file that fails is deleted.
    bool processIntegrityFile(CLIIntegrityChecker& checker);
    // The retry step of a download whose bytes are all present but whose integrity file is not.
    const RetryResult& retryDownload();

    bool isDownloading() const { return _broker != nullptr; }
    bool hasIntegrityFileHash() const;
    std::string getIntegrityFileName() const;
    std::string getIntegrityFilePath() const;
    std::string getDownloadFileHash() const;
    void setHashBlockSize(int64_t size) { _hashBlockSize = size; }
    void setUnlimitedRetries(bool unlimited) { _unlimitedRetries = unlimited; }
    void resetRetryCount() { _retryCount = 0; }
    int32_t getRetryCount() const { return _retryCount; }
    QBTimer& getRetryTimer() { return _retryTimer; }

    // Parses and applies the content of an integrity file; false when it is not acceptable.
    bool processIntegrityFileHelper(const std::string& content, const std::string& path, CLIIntegrityChecker& checker);

private:
    std::string _url() const;
    std::string _metadataHash() const;

    std::unique_ptr<QBHttpBroker> _broker;
    bool _unlimitedRetries = false;
    int32_t _retryCount = 0;
    QBTimer _retryTimer{0, RETRY_INTERVAL_USEC};
    int64_t _hashBlockSize;
    CLIGlobalData& _globalData;
    QBJsonLockingData& _config;
    std::shared_ptr<CLIFileAttributes> _fileAttr;
    CLIProxyManager* _proxyManager;
};
