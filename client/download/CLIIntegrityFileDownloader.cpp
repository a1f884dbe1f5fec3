/*
 * Turns the record's metadata hash into block digests held by an integrity checker, from an HTTP
 * GET or from the copy in the cache folder. download checks the hash and creates the broker;
 * processDownload is then polled until the broker finishes, saves the body under the cache path
 * and calls processIntegrityFile, which reads the file back and leaves the checks to
 * processIntegrityFileHelper. Fetched and cached files thus pass through the same checks. A
 * non-null _broker is the sign of a running fetch, and download, processDownload and retryDownload
 * all branch on it. retryDownload puts a timer and an attempt count in front of download.
 */
#include "CLIIntegrityFileDownloader.h"

#include <cctype>
#include <string>
#include <utility>

#include "CLIConfig.h"
#include "CLIFileAttributes.h"
#include "CLIGlobalData.h"
#include "CLIIntegrityChecker.h"
#include "CLIOwnApiPorts.h"
#include "CLIProxyManager.h"
#include "QBCheck.h"
#include "QBData.h"
#include "QBFile.h"
#include "QBHashAlgorithm.h"
#include "QBHasher.h"
#include "QBHex.h"
#include "QBHttpBroker.h"
#include "QBHttpRequest.h"
#include "QBHttpResponse.h"
#include "QBLog.h"

using StoredRecord = QBFileAttributes;
using RetryResult = CLIIntegrityFileDownloader::RetryResult;

// These objects have static storage duration, so retryDownload can return references to them that
// stay valid after the downloader itself is gone.
const RetryResult RetryResult::DOWNLOAD_IN_PROGRESS("Download already in progress");
const RetryResult RetryResult::NO_INTEGRITY_FILE_HASH("No integrity file hash");
const RetryResult RetryResult::WAITING_FOR_TIMER("Waiting for timer to retry");
const RetryResult RetryResult::RETRY_LIMIT_REACHED("Retry limit reached");
const RetryResult RetryResult::RETRYING_DOWNLOAD("Retrying download");

namespace {

// The header names are written as the files carry them; QBData compares them without case.
constexpr const char* S_INTEGRITY_FILE_BLOCK_SIZE_HEADER = "QB-Block-Size";
constexpr const char* S_INTEGRITY_FILE_HASH_HEADER = "QB-File-Hash";
constexpr const char* S_INTEGRITY_FILE_NUM_BLOCKS_HEADER = "QB-Num-Blocks";
constexpr const char* S_INTEGRITY_FILE_CONTENT_LENGTH_HEADER = "Content-Length";
constexpr int64_t SHA1_LENGTH = 20;
constexpr int64_t LONG_ENTRY_LENGTH = 24;

// Signed 64-bit decimal from the leading digits (after an optional sign); 0 when none.
int64_t calc64(const QBData& data, const char* name) {
    const std::string& text = data.getValue(name);
    size_t i = 0;
    bool negative = false;
    if (i < text.size() && (text[i] == '-' || text[i] == '+')) {
        negative = text[i] == '-';
        ++i;
    }
    int64_t value = 0;
    // The cast matters because std::isdigit has undefined behaviour for negative char values.
    for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])) != 0; ++i) {
        // Stops while value * 10 + 9 still fits, so the multiplication below can't overflow a
        // signed integer, which would be undefined. The remaining digits are then dropped.
        if (value > (INT64_MAX - 9) / 10) {
            break;
        }
        value = value * 10 + (text[i] - '0');
    }
    return negative ? -value : value;
}

// Needed because a SHA-1 in hex may be written with either letter case, and the record's spelling
// need not match that of QBToHex.
bool equalsIgnoringCase(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (size_t i = 0; i < a.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) {
            return false;
        }
    }
    return true;
}

}  // namespace

// The config and global data are kept as references and the proxy manager as a plain pointer, so
// all of them must outlive this object; only the record is shared. hashBlockSize may still be zero
// or negative here, but processIntegrityFileHelper refuses every file until setHashBlockSize has
// supplied a positive one.
CLIIntegrityFileDownloader::CLIIntegrityFileDownloader(std::shared_ptr<CLIFileAttributes> record,
                                                       QBJsonLockingData& config, CLIGlobalData& globalData,
                                                       CLIProxyManager* proxyManager, int64_t hashBlockSize)
    : _hashBlockSize(hashBlockSize),
      _globalData(globalData),
      _config(config),
      _fileAttr(std::move(record)),
      _proxyManager(proxyManager) {}

// Defined here, where QBHttpBroker is a complete type; the header only forward-declares it, and
// destroying the unique_ptr needs the full definition.
CLIIntegrityFileDownloader::~CLIIntegrityFileDownloader() = default;

std::string CLIIntegrityFileDownloader::_url() const { return _fileAttr->getString(StoredRecord::URL); }

// Read from the record on each call, not cached, so a hash that reaches the record later is picked
// up without telling this object.
std::string CLIIntegrityFileDownloader::_metadataHash() const {
    return _fileAttr->getString(StoredRecord::METADATA_HASH);
}

bool CLIIntegrityFileDownloader::hasIntegrityFileHash() const { return !_metadataHash().empty(); }

// With an empty hash this yields only the suffix, so the methods that touch the network or the
// disk test the hash first. The hash keeps the letter case it has in the record.
std::string CLIIntegrityFileDownloader::getIntegrityFileName() const { return _metadataHash() + FILE_SUFFIX; }

std::string CLIIntegrityFileDownloader::getIntegrityFilePath() const {
    return _globalData.getString(CLIGlobalData::CACHE_PATH) + "/" + getIntegrityFileName();
}

std::string CLIIntegrityFileDownloader::getDownloadFileHash() const { return _fileAttr->getString(StoredRecord::HASH); }

bool CLIIntegrityFileDownloader::download() {
    if (_broker) {
        QBLOG(CLI_INTEGRITY_FILE_DOWNLOADER, INFO, "Already downloading integrity file for '", _url(),
              "', so ignoring download request");
        return true;
    }
    const std::string hash = _metadataHash();
    if (hash.empty()) {
        QBLOG(CLI_INTEGRITY_FILE_DOWNLOADER, WARN, "No integrity file hash, so ignoring request to download "
              "integrity file for '", _url(), "'");
        return false;
    }
    // The hash becomes part of both the URL and the cache file name, so nothing but SHA-1 hex may
    // get past this point.
    if (!QBIsValidSha1Hex(hash)) {
        QBLOG(CLI_INTEGRITY_FILE_DOWNLOADER, WARN, "Can't download integrity file for '", _url(),
              "', because hash is invalid '", hash, "'");
        return false;
    }
    // The name is appended directly, with no slash added, so the configured server URL has to
    // carry its own separator.
    const std::string url = CLIConfig::QBMDServerURL.getString(_config) + getIntegrityFileName();
    QBLOG(CLI_INTEGRITY_FILE_DOWNLOADER, INFO, "Downloading integrity file for '", _url(), "' from '", url, "'");
    auto* request = new QBHttpRequest();
    if (!QBHttpRequest::setCommonAttributes(*request, url, QBHttpRequest::HttpMethod::GET,
                                            QBHttpRequest::HttpVersion::V1_0,
                                            _globalData.getString(CLIGlobalData::USER_AGENT))) {
        QBLOG(CLI_INTEGRITY_FILE_DOWNLOADER, WARN, "Bad URL '", url, "' when sending request for integrity file");
        // The broker has not been given the request yet, so this path has to free it. _broker also
        // stays null, which leaves the object ready for another attempt.
        delete request;
        return false;
    }
    _broker = std::make_unique<QBHttpBroker>(_proxyManager, true, "");
    // The refused ports are set before send, so that they are in place when the request starts.
    _broker->setRefusedPorts(CLIOwnApiPorts::refused(_globalData));
    _broker->send(url, request, _proxyManager != nullptr ? _proxyManager->getProxyServer() : "");
    return true;
}

// False covers both a fetch that is still running and one that ended badly; isDownloading tells
// them apart, since it turns false once the fetch has ended.
bool CLIIntegrityFileDownloader::processDownload(CLIIntegrityChecker& checker) {
    if (!_broker || !_broker->isFinished()) {
        return false;
    }
    QBEXPECT(CLI_INTEGRITY_FILE_DOWNLOADER, !checker.hasHashes());
    // Moving the broker into a local clears _broker on every path below, so a failed fetch can be
    // retried. The local must live until the function returns, because response points into what
    // the broker holds.
    const std::unique_ptr<QBHttpBroker> broker = std::move(_broker);
    if (broker->isError()) {
        QBLOG(CLI_INTEGRITY_FILE_DOWNLOADER, INFO, "Error occurred when downloading integrity file for '", _url(),
              "' from '", broker->getUrlKey(), "', cancelling");
        return false;
    }
    const QBHttpResponse* response = broker->getResponse();
    QBASSERT(CLI_INTEGRITY_FILE_DOWNLOADER, response != NULL);
    if (response->getStatusCode() != 200) {
        QBLOG(CLI_INTEGRITY_FILE_DOWNLOADER, INFO, "Failed to download integrity file for '", _url(), "' from '",
              broker->getUrlKey(), "' with response '", response->getHeaders().serialize(), "', cancelling");
        return false;
    }
    const std::string path = getIntegrityFilePath();
    if (!QBFileSave(path, response->getBody())) {
        QBLOG(CLI_INTEGRITY_FILE_DOWNLOADER, WARN, "Unable to save integrity file for '", _url(), "' to '", path,
              "', cancelling");
        return false;
    }
    QBLOG(CLI_INTEGRITY_FILE_DOWNLOADER, INFO, "Successfully downloaded integrity file for '", _url(),
          "' and saved to '", path, "', opening");
    QBEXPECT(CLI_INTEGRITY_FILE_DOWNLOADER, QBFileSetHidden(path, true));
    // The body is not parsed from memory: the saved file is loaded again, so a bad one is also
    // deleted by the code that handles cached files.
    return processIntegrityFile(checker);
}

bool CLIIntegrityFileDownloader::processIntegrityFile(CLIIntegrityChecker& checker) {
    // Hashes already in the checker are left alone, which makes repeated calls cheap and keeps a
    // later file from replacing them.
    if (checker.hasHashes()) {
        return true;
    }
    const std::string hash = _metadataHash();
    if (hash.empty()) {
        QBLOG(CLI_INTEGRITY_FILE_DOWNLOADER, INFO, "No integrity file hash for '", _url(), "', not processing");
        return false;
    }
    if (!QBIsValidSha1Hex(hash)) {
        QBLOG(CLI_INTEGRITY_FILE_DOWNLOADER, WARN, "Invalid metadata hash '", hash, "' for '", _url(),
              "', not processing");
        return false;
    }
    const std::string path = getIntegrityFilePath();
    std::string content;
    if (!QBFileLoad(path, content)) {
        QBLOG(CLI_INTEGRITY_FILE_DOWNLOADER, INFO, "Can't open '", path, "', attempting to delete file");
        // The deletion is attempted even when the file may simply not exist; its result is not
        // needed, as the outcome is false either way.
        QBFileDelete(path);
        return false;
    }
    if (processIntegrityFileHelper(content, path, checker)) {
        return true;
    }
    QBLOG(CLI_INTEGRITY_FILE_DOWNLOADER, WARN, "Deleting integrity file '", path, "' for '", _url(), "'");
    QBFileDelete(path);
    return false;
}

bool CLIIntegrityFileDownloader::processIntegrityFileHelper(const std::string& content, const std::string& path,
                                                            CLIIntegrityChecker& checker) {
    const std::string expectedHash = _metadataHash();
    std::unique_ptr<QBHasher> sha1(QBHasher::createInstance(QBHashAlgorithm::sha1()));
    // The digest covers the whole content, headers and block digests together, and is compared
    // before any parsing, so the fields below are read only from content that matches the metadata
    // hash.
    const std::string actualHash = QBToHex(sha1->computeHash(content.data(), content.size()));
    if (!equalsIgnoringCase(actualHash, expectedHash)) {
        QBLOG(CLI_INTEGRITY_FILE_DOWNLOADER, WARN, "Integrity file hash mismatch, should be '", expectedHash,
              "' but actually is '", actualHash, "'");
        return false;
    }
    QBData integrityData;
    // consumed is the length of the header part and therefore also the offset at which the raw
    // digests begin; 0 means the headers could not be read.
    const size_t consumed = integrityData.deserialize(content, true);
    if (consumed == 0) {
        QBLOG(CLI_INTEGRITY_FILE_DOWNLOADER, WARN, "Unable to deserialize integrity file");
        return false;
    }
    // Has to come before the block count is computed, because _hashBlockSize is the divisor there.
    if (_hashBlockSize <= 0) {
        QBLOG(CLI_INTEGRITY_FILE_DOWNLOADER, WARN, "Expected hash block size of ", _hashBlockSize,
              " is not properly set");
        return false;
    }
    const int64_t blockSize = calc64(integrityData, S_INTEGRITY_FILE_BLOCK_SIZE_HEADER);
    if (blockSize != _hashBlockSize) {
        QBLOG(CLI_INTEGRITY_FILE_DOWNLOADER, WARN, "Integrity file hash block size of ", blockSize,
              " does not match expected size of ", _hashBlockSize);
        return false;
    }
    const int64_t fileSize = _fileAttr->calc64(StoredRecord::SIZE);
    // The conditions are logged as written here.
    if (!(calc64(integrityData, S_INTEGRITY_FILE_CONTENT_LENGTH_HEADER) == fileSize)) {
        QBLOG(CLI_INTEGRITY_FILE_DOWNLOADER, WARN, "Expected condition false. (",
              "integrityData.calc64(S_INTEGRITY_FILE_CONTENT_LENGTH_HEADER) == fileSize", ")");
    }
    // Like the length comparison above, this one only logs: a different file hash does not stop
    // the digests from being used.
    if (!(integrityData.getValue(S_INTEGRITY_FILE_HASH_HEADER) == getDownloadFileHash())) {
        QBLOG(CLI_INTEGRITY_FILE_DOWNLOADER, WARN, "Expected condition false. (",
              "integrityData.get(S_INTEGRITY_FILE_HASH_HEADER) == getDownloadFileHash()", ")");
    }
    // Rounds up so that a short last block counts too: 2500 bytes with 1024-byte hash blocks give
    // (2500 + 1023) / 1024 = 3. An empty or unknown size expects no blocks.
    const int64_t expectedBlocks = fileSize <= 0 ? 0 : (fileSize + _hashBlockSize - 1) / _hashBlockSize;
    const int64_t numBlocks = calc64(integrityData, S_INTEGRITY_FILE_NUM_BLOCKS_HEADER);
    if (numBlocks != expectedBlocks) {
        QBLOG(CLI_INTEGRITY_FILE_DOWNLOADER, WARN, "Invalid number of hashes, expected ", expectedBlocks,
              " but got '", integrityData.getValue(S_INTEGRITY_FILE_NUM_BLOCKS_HEADER), "'");
        return false;
    }
    const int64_t hashDataLength = static_cast<int64_t>(content.size() - consumed);
    const int64_t needed = numBlocks * SHA1_LENGTH;
    // Three blocks need 60 bytes; with 59 the last digest would be cut short, so the file is
    // refused.
    if (hashDataLength < needed) {
        QBLOG(CLI_INTEGRITY_FILE_DOWNLOADER, WARN, "Insufficient hash data, expected at least ", needed,
              " but only found ", hashDataLength);
        return false;
    }
    QBLOG(CLI_INTEGRITY_FILE_DOWNLOADER, INFO, "Opened '", path, "' for '", _url(),
          "', successfully loaded partial file hashes");
    if (hashDataLength != needed && hashDataLength != numBlocks * LONG_ENTRY_LENGTH) {
        QBLOG(CLI_INTEGRITY_FILE_DOWNLOADER, WARN, "Actual hash data size of ", hashDataLength,
              " is not equivalent to expected size of ", needed, " or ", numBlocks * LONG_ENTRY_LENGTH);
    }
    // Only the first needed bytes after the headers are passed on. With no blocks this is an empty
    // string, and the call still succeeds.
    checker.setHashes(content.substr(consumed, static_cast<size_t>(needed)), fileSize);
    return true;
}

// The order of the tests decides which result is reported and what an attempt costs: a running
// fetch or a waiting timer changes nothing, while every later outcome has already restarted the
// timer.
const RetryResult& CLIIntegrityFileDownloader::retryDownload() {
    if (_broker) {
        return RetryResult::DOWNLOAD_IN_PROGRESS;
    }
    if (!_retryTimer.isExpired()) {
        return RetryResult::WAITING_FOR_TIMER;
    }
    // Restarted before the limit and the hash are tested, so those refusals too are followed by a
    // full interval of WAITING_FOR_TIMER.
    _retryTimer.restart();
    if (!_unlimitedRetries) {
        // With MAX_RETRIES at 3, counts 0, 1 and 2 pass and become 1, 2 and 3; the next call stops
        // here until resetRetryCount. Unlimited mode leaves the count as it was, so switching it
        // off again resumes from the old number. A missing hash still uses up one attempt.
        if (_retryCount >= MAX_RETRIES) {
            return RetryResult::RETRY_LIMIT_REACHED;
        }
        ++_retryCount;
    }
    if (!hasIntegrityFileHash()) {
        return RetryResult::NO_INTEGRITY_FILE_HASH;
    }
    // The result is ignored: RETRYING_DOWNLOAD says that an attempt was made, not that a request
    // was sent, since download may still turn down the hash or the URL.
    download();
    return RetryResult::RETRYING_DOWNLOAD;
}
