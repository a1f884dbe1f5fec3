// CLIDownloadManager::File: opening the download. The size request to the origin for a record
// that does not know its size, the placing and sizing of the data file with its block map, the
// open modes and the re-verification of a shared file, the history of opens kept in the record,
// and the verification passes over the hash blocks.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iterator>

#include "CLIAccountBounds.h"
#include "CLIActAsOwner.h"
#include "CLIConfig.h"
#include "CLIDataFile.h"
#include "CLIDownloadManagerFile.h"
#include "CLIEngineQueue.h"
#include "CLIError.h"
#include "CLIFileAttributes.h"
#include "CLIFileCollection.h"
#include "CLIFileHandle.h"
#include "CLIGlobalData.h"
#include "CLIIntegrityChecker.h"
#include "CLIOwnApiPorts.h"
#include "CLIPauseReason.h"
#include "CLIProxyManager.h"
#include "CLISharedData.h"
#include "CLIStreamingUrl.h"
#include "PlatformFileId.h"
#include "QBCheck.h"
#include "QBFile.h"
#include "QBFileState.h"
#include "QBHttpBroker.h"
#include "QBHttpRequest.h"
#include "QBHttpResponse.h"
#include "QBJsonArray.h"
#include "QBJsonValues.h"
#include "QBLog.h"
#include "QBNetUrl.h"

namespace {

constexpr const char* NO_REFERENCE = "No reference # in HEAD requests, it's part of the body.";

// Keeps the latest text of the size request's answer on the record, within its bound; one longer
// than any real one is not kept, and said. False (said) when the record's old one went with it:
// it is stale, and the download does not go on with it.
bool fileOpenKeepOriginText(CLIFileAttributes& record, const std::string& url, const std::string& header,
                            const QBJsonDictionary::StringKey& key, const std::string& value) {
    std::string why;
    switch (record.keepOriginText(key, value, true, &why)) {
        case CLIFileAttributes::OriginText::TOO_LONG:
            QBLOG(CLI_DOWNLOAD_MANAGER_FILE, WARN, "Not keeping the ", header, " of '", url,
                  "': ", value.size(), " bytes, longer than any real one (at most ",
                  CLIAccountBounds::originTextBound(key.toString()), ").");
            break;
        case CLIFileAttributes::OriginText::NO_ROOM:
            QBLOG(CLI_DOWNLOAD_MANAGER_FILE, WARN, "Not keeping the ", header, " of '", url,
                  "': ", value.size(), " bytes, more than the download's account has room for.");
            break;
        case CLIFileAttributes::OriginText::DROPPED:
            QBLOG(CLI_DOWNLOAD_MANAGER_FILE, WARN, "Dropping the ", header, " that '", url,
                  "' had: the origin's new one (", value.size(), " bytes) cannot be kept: ", why);
            return false;
        default:
            break;
    }
    return true;
}

}  // namespace

int64_t CLIDownloadManager::File::blockMapLength(int64_t size) {
    const int64_t blocks = (size + BLOCK_SIZE - 1) / BLOCK_SIZE;
    return (blocks + 7) / 8;
}

bool CLIDownloadManager::File::_openFile(bool noIntegrityData) {
    const int64_t progress = m_fileAttr->calc64(CLIFileAttributes::PROGRESS);
    if (!m_fileHandlePtr) {
        m_fileHandlePtr = std::make_shared<CLIFileHandle>();
    }
    if (m_fileHandlePtr->isOpenForDownload()) {
        return true;
    }
    if (m_fileAttr->calc64(CLIFileAttributes::SIZE) == 0 && !_simpleMode) {
        const SizeStep step = _learnSize(noIntegrityData);
        if (step != SizeStep::KNOWN) {
            return step == SizeStep::PENDING;
        }
    }
    const int64_t size = m_fileAttr->calc64(CLIFileAttributes::SIZE);
    if (!_placeDataFile()) {
        return false;
    }
    if (&m_fileAttr->getState() == &QBFileState::S_COMPLETE) {
        if (m_fileAttr->test(CLIFileAttributes::RENEW_DATA_FILE)) {
            // Its file holds other bytes: nothing of it is shared, and the engine takes it back.
            QBLOG(CLI_DOWNLOAD_MANAGER_FILE, INFO, "Not opening the finished file of '", _url,
                  "': it holds other bytes than the download's.");
            return false;
        }
        _checkLastMTime(true);
        return _openCompleteFile(size, progress);
    }
    if (m_fileAttr->test(CLIFileAttributes::RENEW_DATA_FILE) && !_renewDataFile()) {
        return false;
    }
    return _openPartialFile(size);
}

std::function<bool(const PlatformFileId&)> CLIDownloadManager::File::_ownDataFile() const {
    if (!CLIDataFile::isPinned(*m_fileAttr)) {
        return {};  // kept from before identities were kept: as found
    }
    const CLIDataFile file(*m_fileAttr);
    return [file](const PlatformFileId& status) { return file.isOwn(status); };
}

bool CLIDownloadManager::File::_renewDataFile() {
    // A file a caller named that holds the user's own edit is written over only once the caller
    // proved the path again (a challenge): until then the download does not start.
    if (CLIEngineQueue::needsPathProof(*m_fileAttr)) {
        QBLOG(CLI_DOWNLOAD_MANAGER_FILE, WARN, "Not fetching '", _url, "' again into '",
              m_fileAttr->getString(CLIFileAttributes::PATH),
              "': its file holds other bytes, and the path is not proved again yet.");
        CLIErrorDiskError::set(CLIErrorDiskError::SubError::PERMISSION_DENIED, *m_fileAttr);
        _pendingNoFilePermissions = true;
        return false;
    }
    // Into a new file: whoever changed the old one may still hold it open. What stands at the name
    // may be another account's file by now: it is never replaced nor written, and the download
    // pauses with the disk error the refusal set.
    CLIFileCollection* files = _manager.getFileCollection();
    if (files != nullptr && !files->renewDataFile(*m_fileAttr)) {
        _pendingNoFilePermissions = true;
        return false;
    }
    m_fileAttr->erase(CLIFileAttributes::RENEW_DATA_FILE);
    return true;
}

CLIDownloadManager::File::SizeStep CLIDownloadManager::File::_learnSize(bool noIntegrityData) {
    if (m_httpSizeBroker == nullptr) {
        if (noIntegrityData) {
            _startSizeRequest();
        }
        return SizeStep::PENDING;
    }
    if (!m_httpSizeBroker->isFinished()) {
        return SizeStep::PENDING;
    }
    if (m_httpSizeBroker->isError()) {
        // A request that ran out of time got no answer: the record says so rather than blaming one.
        using Connectivity = CLIErrorConnectivityError::SubError;
        switch (m_httpSizeBroker->timedOut()) {
            case QBHttpBroker::TimedOut::RECEIVING:
                CLIErrorConnectivityError::set(Connectivity::REQUEST_TIMEOUT, *m_fileAttr);
                break;
            case QBHttpBroker::TimedOut::SENDING:
                CLIErrorConnectivityError::set(Connectivity::SERVER_UNREACHABLE, *m_fileAttr);
                break;
            case QBHttpBroker::TimedOut::NO:
                if (m_httpSizeBroker->refusedPort()) {
                    // The URL or a redirect leads to the service's own API, which is never fetched.
                    CLIErrorConnectivityError::set(Connectivity::SERVER_UNREACHABLE, *m_fileAttr);
                } else if (m_httpSizeBroker->tooManyRedirects()) {
                    CLIErrorUnexpectedResponse::set(CLIErrorUnexpectedResponse::SubError::TOO_MANY_REDIRECTS,
                                                    *m_fileAttr);
                } else {
                    CLIErrorUnexpectedResponse::set(CLIErrorUnexpectedResponse::SubError::UNEXPECTED_RESPONSE,
                                                    *m_fileAttr);
                }
                break;
        }
        QBLOG(CLI_DOWNLOAD_MANAGER_FILE, WARN, "We have no file size and the HEAD request failed for '", _url,
              "'.  Pausing.");
        _deleteSizeBroker();
        _finishDownload(QBFileState::S_PAUSED, PauseReason::UNEXPECTED_HEAD_RESPONSE);
        return SizeStep::FAILED;
    }
    return _handleSizeResponse();
}

void CLIDownloadManager::File::_startSizeRequest() {
    QBLOG(CLI_DOWNLOAD_MANAGER_FILE, INFO, "No filesize for '", _url,
          "', making head request to learn size.");
    std::string url = _url;
    const std::string queryAuth = m_fileAttr->getString(CLIFileAttributes::QUERY_AUTH);
    if (!queryAuth.empty()) {
        url += (url.find('?') == std::string::npos ? "?" : "&") + queryAuth;
    }
    std::string host;
    std::string path;
    QBNet::httpUrlSplit(url, host, path);
    const bool getFirstByte =
        CLIStreamingUrl::isStreamingFragmentUrl(path, true) && !CLIConfig::DisableGetHead.test(_config);

    auto* request = new QBHttpRequest();
    QBHttpRequest::setCommonAttributes(
        *request, url, getFirstByte ? QBHttpRequest::HttpMethod::GET : QBHttpRequest::HttpMethod::HEAD,
        QBHttpRequest::HttpVersion::V1_0, _globalData.getString(CLIGlobalData::USER_AGENT));
    if (getFirstByte) {
        request->setValue(QBHttpRequest::Header::RANGE, "bytes=0-0");
    }
    // The size wanted is that of the file's own bytes, not of a compressed form of them.
    request->setValue(QBHttpRequest::Header::ACCEPT_ENCODING, "identity");
    std::vector<std::pair<std::string, std::string>> tracking;
    CLIDownloadManager::addRequestTrackingHeaders(_config, tracking, *m_fileAttr);
    for (const auto& [name, value] : tracking) {
        request->addValue(name, value);
    }
    request->setValue(QBHttpRequest::Header::X_MARROWGATE_CLIENTGUID,
                      _globalData.getString(CLIGlobalData::GUID));
    const std::string cookies = m_fileAttr->getString(CLIFileAttributes::COOKIE_STRING);
    if (!cookies.empty()) {
        request->setValue(QBHttpRequest::Header::COOKIE, cookies);
    }
    const std::string referer = m_fileAttr->getString(CLIFileAttributes::REFERER);
    if (!referer.empty()) {
        request->setValue(QBHttpRequest::Header::REFERER, referer);
    }
    const std::string basicAuth = m_fileAttr->getString(CLIFileAttributes::BASIC_AUTH);
    if (!basicAuth.empty()) {
        request->setValue(QBHttpRequest::Header::AUTHORIZATION,
                          std::string(QBHttpRequest::BASIC) + " " + basicAuth);
    }
    CLIProxyManager* proxyManager = _manager.getProxyManager();
    m_httpSizeBroker = std::make_unique<QBHttpBroker>(proxyManager, true, "");
    m_httpSizeBroker->setRefusedPorts(CLIOwnApiPorts::refused(_globalData));
    m_httpSizeBroker->send(url, request, proxyManager != nullptr ? proxyManager->getProxyServer() : "");
}

CLIDownloadManager::File::SizeStep CLIDownloadManager::File::_handleSizeResponse() {
    const QBHttpResponse* response = m_httpSizeBroker->getResponse();
    QBASSERT(CLI_DOWNLOAD_MANAGER_FILE, response != NULL);
    CLIDownloadManager::storeRequestTrackingHeadersResponse(_config, *response, *m_fileAttr);
    const int status = response->getStatusCode();
    if (status == 200 || status == 206) {
        const int64_t total = response->extractTotalFileSizeFromHeaders();
        if (total > 0) {
            QBLOG(CLI_DOWNLOAD_MANAGER_FILE, INFO, "HEAD request for size returned size of ", total, " for '",
                  _url, "'.");
            // As for a search result's size: the integrity data's room is asked for first.
            if (!_simpleMode && !_integrityDataFits(total, m_hashBlockSize)) {
                _requestSimpleMode();
            }
            m_fileAttr->setInt64(CLIFileAttributes::SIZE, total);
            const bool tokenKept = fileOpenKeepOriginText(
                *m_fileAttr, _url, QBHttpResponse::Header::X_MARROWGATE_AUTH.toString(),
                CLIFileAttributes::AUTH_TOKEN,
                response->getHeader(QBHttpResponse::Header::X_MARROWGATE_AUTH));
            const std::string setCookie = response->getHeader(QBHttpResponse::Header::SET_COOKIE);
            const CLIFileAttributes::CookiesLeft left = setCookie.empty()
                                                            ? CLIFileAttributes::CookiesLeft{}
                                                            : m_fileAttr->mergeOriginCookies(setCookie);
            if (left.dropped > 0) {
                QBLOG(CLI_DOWNLOAD_MANAGER_FILE, WARN, "Dropping ", left.dropped, " cookie(s) that '", _url,
                      "' had: the origin's new values cannot be kept: ",
                      left.noRoom ? left.refusal : CLIFileAttributes::cookiesLeftReason(left));
            } else if (left.cookies > 0) {
                QBLOG(CLI_DOWNLOAD_MANAGER_FILE, WARN, "Not keeping ", left.cookies, " cookie(s) of '", _url,
                      "': with them its cookies would come to ", left.bytes, " bytes, ",
                      CLIFileAttributes::cookiesLeftReason(left));
            }
            _deleteSizeBroker();
            if (!tokenKept || left.dropped > 0) {
                // As for a source's answer; paused here, as the size request's other ends are.
                _credentialNotKept();
                _completePendingStateTransitions();
                return SizeStep::FAILED;
            }
            if (!_checkHashBlocks()) {
                QBLOG(CLI_DOWNLOAD_MANAGER_FILE, WARN, "HEAD request for size resulted in excessive hash blocks for '",
                      _url, "'; marking FORBIDDEN.");
                _finishDownload(QBFileState::S_FORBIDDEN, PauseReason::NONE);
                return SizeStep::FAILED;
            }
            return SizeStep::KNOWN;
        }
        QBLOG(CLI_DOWNLOAD_MANAGER_FILE, WARN, "HEAD request for size returned a size of ", total, " for '",
              _url, "'. Marking FORBIDDEN.  ", NO_REFERENCE);
        _failSizeRequestForbidden(CLIErrorForbidden::SubError::ZERO_FILE_SIZE);
        return SizeStep::FAILED;
    }
    if (status == 404) {
        QBLOG(CLI_DOWNLOAD_MANAGER_FILE, INFO, "HEAD request for size returned a ", status, " for '", _url,
              "'. Marking NOTFOUND. ", NO_REFERENCE);
        _deleteSizeBroker();
        CLIErrorNotFound::set(*m_fileAttr);
        _finishDownload(QBFileState::S_NOT_FOUND, PauseReason::NONE);
        return SizeStep::FAILED;
    }
    if (status == 401 || status == 403) {
        QBLOG(CLI_DOWNLOAD_MANAGER_FILE, WARN, "HEAD request for size returned a ", status, " for '", _url,
              "'. Marking FORBIDDEN. ", NO_REFERENCE);
        const std::string xCache = response->getHeader(QBHttpResponse::Header::X_CACHE);
        if (!xCache.empty()) {
            const std::string name = QBHttpResponse::Header::X_CACHE.toString();
            fileOpenKeepOriginText(*m_fileAttr, _url, name, CLIFileAttributes::EXTRA_FAILURE_INFO,
                                   name + ": " + xCache);
            QBLOG(CLI_DOWNLOAD_MANAGER_FILE, WARN, status, " response, Drevik ", name, " header: ", xCache);
        }
        _failSizeRequestForbidden(CLIErrorForbidden::SubError::ACCESS_DENIED);
        return SizeStep::FAILED;
    }
    CLIErrorUnexpectedResponse::set(CLIErrorUnexpectedResponse::SubError::UNEXPECTED_RESPONSE, *m_fileAttr);
    QBLOG(CLI_DOWNLOAD_MANAGER_FILE, WARN, "We have no file size and the HEAD request failed for '", _url,
          "' with status code ", status, ".  Pausing. ", NO_REFERENCE, " Error: ", response->getBody());
    _deleteSizeBroker();
    _finishDownload(QBFileState::S_PAUSED, PauseReason::UNEXPECTED_HEAD_RESPONSE);
    return SizeStep::FAILED;
}

void CLIDownloadManager::File::_failSizeRequestForbidden(const CLIErrorForbidden::SubError& detail) {
    _deleteSizeBroker();
    CLIErrorForbidden::set(detail, *m_fileAttr);
    _finishDownload(QBFileState::S_FORBIDDEN, PauseReason::NONE);
}

void CLIDownloadManager::File::_deleteSizeBroker() {
    m_httpSizeBroker.reset();
}

bool CLIDownloadManager::File::_placeDataFile() {
    if (m_fileAttr->getString(CLIFileAttributes::PATH).empty()) {
        _manager.getFileCollection()->setFilePath(*m_fileAttr);
    }
    const std::string path = m_fileAttr->getString(CLIFileAttributes::PATH);
    if (path.empty()) {
        // The folder refused the data file (a name it cannot take, a name that is taken, no
        // rights): the download stops with the reason rather than working on no file.
        QBLOG(CLI_DOWNLOAD_MANAGER_FILE, WARN, "Unable to place the data file for '", _url,
              "', aborting download.");
        CLIErrorDiskError::set(CLIErrorDiskError::SubError::PERMISSION_DENIED, *m_fileAttr);
        _pendingNoFilePermissions = true;
        return false;
    }
    return _checkSpace();
}

bool CLIDownloadManager::File::_sizeDataFile(int64_t size) {
    const int64_t expected = size + (_simpleMode ? 0 : blockMapLength(size));
    const int64_t length = m_fileHandlePtr->getLength();
    if (length == expected) {
        _dataFileLength = expected;
        return true;
    }
    // Shorter than the partial file was left while the record counts bytes of it: it was cut (or
    // removed) while no File watched it, and nothing it held is counted, verified or served. (A
    // finished file streamed again has its counters put aside.)
    const QBFileAttributes::NumberKey* counters[] = {&CLIFileAttributes::PROGRESS, &CLIFileAttributes::SERVABLE_PROGRESS,
                                                     &CLIFileAttributes::UNIQUE_RECV};
    const bool counted = std::any_of(std::begin(counters), std::end(counters),
                                     [this](const auto* key) { return m_fileAttr->calc64(*key) > 0; });
    if (size > 0 && length >= 0 && length < expected && counted && !m_fileAttr->test(CLIFileAttributes::RESTREAMING)) {
        _forgetDataFileBytes("holds " + std::to_string(length) + " bytes where the partial file was left with " +
                             std::to_string(expected));
    }
    _resetVerification();
    if (size > 0) {
        errno = 0;
        if (!m_fileHandlePtr->setLength(expected)) {
            _setDiskError(errno);
            _pendingInsufficientDiskSpace = true;
            return false;
        }
        _setLastMTime(false);
    }
    QBEXPECT(CLI_DOWNLOAD_MANAGER_FILE,
             QBFileSetHidden(m_fileAttr->getString(CLIFileAttributes::PATH), true));
    _dataFileLength = expected;
    return true;
}

bool CLIDownloadManager::File::_openCompleteFile(int64_t size, int64_t progress) {
    if (progress < size) {
        QBLOG(CLI_DOWNLOAD_MANAGER_FILE, WARN, "Progress (", progress, ") < fileSize (", size, ") file '",
              _url, "'");
    }
    const std::string path = m_fileAttr->getString(CLIFileAttributes::PATH);
    bool opened = false;
    {
        // The download's own file only, read with its owner's rights where a caller named it.
        const CLIActAsOwner as(*m_fileAttr, path);
        opened = as.ok() && m_fileHandlePtr->openForDownload(path, "rb", false, _ownDataFile());
    }
    if (!opened) {
        QBLOG(CLI_DOWNLOAD_MANAGER_FILE, WARN, "Unable to open '", path, "' for reading, aborting sharing.");
        return false;
    }
    QBLOG(CLI_DOWNLOAD_MANAGER_FILE, INFO, "Opening existing file '", path, "' for reading.");
    if (PlatformFileId file; m_fileHandlePtr->status(file)) {
        CLIDataFile::completePin(*m_fileAttr, file);  // a pin kept by an earlier version
    }
    _readOnlyDataFile = true;
    _dataFileLength = -1;
    if (!_establishOldMechanismSize(size)) {
        return false;
    }
    if (m_integrityChecker && CLIConfig::cidTest(_config, _cid, CLIConfig::ReverifyOnShare)) {
        int32_t bad = 0;
        int32_t total = 0;
        std::string list;
        if (_reverifyAllHashblocks(bad, total, list)) {
            QBLOG(CLI_DOWNLOAD_MANAGER_FILE, INFO, "Full hash block re-verification for '", _url,
                  "' succeeded.");
        } else {
            QBLOG(CLI_DOWNLOAD_MANAGER_FILE, WARN, "WARNING: Full hash block re-verification for '", _url,
                  "' failed (on share) badBlocks: ", bad, ", totalBlocks: ", total, ", badBlockList: ", list,
                  "opens: ", _getOpenFileHistory());
            m_fileAttr->setBool(CLIFileAttributes::DONT_SHARE, true);
            sendRemoveFileMessage();
            return false;
        }
    }
    _recordOpenFile("rb");
    return true;
}

bool CLIDownloadManager::File::_openPartialFile(int64_t size) {
    const std::string path = m_fileAttr->getString(CLIFileAttributes::PATH);
    // The data file is opened once, through its folder (it may be a user's, and then it is opened
    // with the user's rights), and then sized through that open handle. Only the download's own
    // file is taken (the one it made or took in place); a missing file of a known size is made
    // again, as an existing one to be sized (but never in place: that is the caller's own file,
    // in a folder where the user may make no name).
    std::string mode = "rb+";
    _readOnlyDataFile = false;
    bool opened = false;
    int code = 0;
    {
        // A file made here is the owner's at a caller's path (made with the owner's rights) and the
        // service's own in the cache, where no account is given it: the cache's files are what every
        // account is served.
        const CLIActAsOwner as(*m_fileAttr, path);
        const bool inPlace = CLIDataFile::writesInPlace(*m_fileAttr);
        opened =
            as.ok() && m_fileHandlePtr->openForDownload(path, mode, size > 0 && !inPlace, _ownDataFile());
        if (!opened && as.ok() && errno != EEXIST && !inPlace) {
            mode = "wb+";
            opened = m_fileHandlePtr->openForDownload(path, mode, false, _ownDataFile());
        }
        code = errno;
    }
    if (!opened) {
        QBLOG(CLI_DOWNLOAD_MANAGER_FILE, WARN, "Unable to open '", path,
              "' for read/write, aborting download [",
              code == EEXIST ? std::string("what stands there is not the download's own file")
                             : std::strerror(code),
              "]");
        CLIErrorDiskError::set(CLIErrorDiskError::SubError::PERMISSION_DENIED, *m_fileAttr);
        _pendingNoFilePermissions = true;
        return false;
    }
    PlatformFileId file;
    if (m_fileHandlePtr->madeByLastOpen() || !CLIDataFile::isPinned(*m_fileAttr)) {
        // Made anew (the download's own file was gone), or kept from before identities were kept.
        if (m_fileHandlePtr->status(file)) {
            CLIDataFile::pin(*m_fileAttr, file);
        }
    } else if (m_fileHandlePtr->status(file)) {
        CLIDataFile::completePin(*m_fileAttr, file);  // a pin kept by an earlier version
    }
    if (mode == "rb+") {
        QBLOG(CLI_DOWNLOAD_MANAGER_FILE, INFO, "Opening existing file '", path, "' for reading and writing.");
    } else {
        QBLOG(CLI_DOWNLOAD_MANAGER_FILE, INFO, "Opening new file '", path, "' for reading and writing.");
        _resetVerification();
    }
    // A download that cannot size its file does not keep it open: the next try opens it again.
    if (!_sizeDataFile(size)) {
        m_fileHandlePtr->closeForDownload();
        return false;
    }
    _checkLastMTime(false);
    if (!_establishOldMechanismSize(size)) {
        return false;
    }
    _recordOpenFile(mode);
    return true;
}

bool CLIDownloadManager::File::_establishOldMechanismSize(int64_t size) {
    if (_simpleMode || _isNewMechanism() || !m_integrityChecker || size <= 0 || m_hashBlockSize <= 0) {
        return true;
    }
    if (!_integrityDataFits(size, m_hashBlockSize)) {
        _requestSimpleMode();
        return false;
    }
    if (m_integrityChecker->establishSize(size, m_hashBlockSize, m_integrityChecker->getAlgorithm())) {
        return true;
    }
    CLIErrorForbidden::set(CLIErrorForbidden::SubError::EXCESSIVE_HASH_BLOCKS, *m_fileAttr);
    _pendingForbidden = true;
    return false;
}

void CLIDownloadManager::File::_recordOpenFile(const std::string& mode) {
    if (!CLIConfig::cidTest(_config, _cid, CLIConfig::RecordOpenFile)) {
        QBLOG(CLI_DOWNLOAD_MANAGER_FILE, INFO, "RecordOpenFile not enabled for ", _cid);
        return;
    }
    QBJsonLockingData& data = m_fileAttr->getData();
    QBScopedLock lock(data);
    const std::string key = CLIFileAttributes::OPEN_HISTORY.toString();
    const QBJsonArray* history = data.getArray(key);
    const size_t count = history != nullptr ? history->size() : 0;
    if (history == nullptr && data.contains(key)) {
        data.erase(key);
    }
    // The history's texts stay within what the record's base covers of them: an entry that would
    // take it beyond ends it as the limit does.
    const std::string entry = CLIConfig::getConfigurationVersion(_config) + "_" + mode;
    const size_t bytes = history != nullptr ? CLIAccountBounds::textBytes(*history) : 0;
    const bool tooLong = count < OPEN_HISTORY_LIMIT &&
                         bytes + entry.size() + std::strlen("capped") > CLIAccountBounds::kMaxOpenHistoryBytes;
    if (count == OPEN_HISTORY_LIMIT || tooLong) {
        QBLOG(CLI_DOWNLOAD_MANAGER_FILE, WARN, "History limit hit (", OPEN_HISTORY_LIMIT,
              ") not recording any more history for '", _url, "'");
        if (!(tooLong && count > 0 && history->at(count - 1)->asString() != nullptr &&
              history->at(count - 1)->asString()->getValue() == "capped")) {
            data.pushBack(key, new QBJsonString("capped"));
        }
    } else if (count < OPEN_HISTORY_LIMIT) {
        data.pushBack(key, new QBJsonString(entry));
    } else {
        QBLOG(CLI_DOWNLOAD_MANAGER_FILE, INFO, "Over the history limit (", OPEN_HISTORY_LIMIT,
              ") not recording.");
    }
}

std::string CLIDownloadManager::File::_getOpenFileHistory() {
    if (!CLIConfig::cidTest(_config, _cid, CLIConfig::RecordOpenFile)) {
        QBLOG(CLI_DOWNLOAD_MANAGER_FILE, INFO, "RecordOpenFile not enabled for ", _cid);
        return "not enabled";
    }
    QBJsonLockingData& data = m_fileAttr->getData();
    QBScopedLock lock(data);
    const QBJsonArray* history = data.getArray(CLIFileAttributes::OPEN_HISTORY.toString());
    return history != nullptr ? history->serialize(-1) : "no history";
}

bool CLIDownloadManager::File::_reverifyAllHashblocks(int32_t& badBlocks, int32_t& totalBlocks,
                                                      std::string& badBlockList) {
    int64_t failedBytes = 0;
    const bool ok =
        m_integrityChecker->verifyAll(*m_fileHandlePtr, badBlocks, failedBytes, badBlockList, totalBlocks);
    m_fileAttr->increment(CLIFileAttributes::UNIQUE_RECV, -failedBytes);
    if (!ok) {
        QBLOG(CLI_DOWNLOAD_MANAGER_FILE, WARN,
              "WARNING: One or more hash blocks failed re-verification for '", _url, "'");
        // What failed is never served before it is fetched and verified again.
        _lowerServableToVerified();
        if (_contigutronScheduler) {
            const int32_t block = m_integrityChecker->getFirstUndownloadedBlock();
            QBLOG(CLI_DOWNLOAD_MANAGER_FILE, INFO, "Resetting scheduler offset to block: ", block);
            _contigutronScheduler->reset(block, {});
        }
    }
    return ok;
}

bool CLIDownloadManager::File::_attemptVerifyAllHashblocks() {
    if (_simpleMode) {
        return !_noticeCut();
    }
    if (_noticeCut()) {
        return false;  // hashing what a cut file holds would blame the sources for it
    }
    if (!_contigutronScheduler) {
        QBLOG(CLI_DOWNLOAD_MANAGER_FILE, INFO, "No scheduler for '", _url, "', returning.");
        return false;
    }
    int32_t newHashFailures = 0;
    int64_t failedBytes = 0;
    int64_t newlyVerifiedBytes = 0;
    const bool allVerified =
        m_integrityChecker->verify(*m_fileHandlePtr, newHashFailures, failedBytes, newlyVerifiedBytes,
                                   m_fileAttr->test(CLIFileAttributes::STREAMED));
    const int64_t size = m_fileAttr->calc64(CLIFileAttributes::SIZE);
    _dlstatHashedContentBytesReceived += newlyVerifiedBytes;
    _numHashFailures += newHashFailures;
    m_fileAttr->increment(CLIFileAttributes::FAILED_BYTES, failedBytes);
    m_fileAttr->increment(CLIFileAttributes::UNIQUE_RECV, -failedBytes);
    const int64_t uniqueRecv = m_fileAttr->calc64(CLIFileAttributes::UNIQUE_RECV);
    if (uniqueRecv > size || uniqueRecv < 0) {
        QBLOG(CLI_DOWNLOAD_MANAGER_FILE, WARN, "unique_recv out of range: ", uniqueRecv);
    }
    m_fileAttr->setInt64(
        CLIFileAttributes::VERIFIED_BYTES,
        std::min(m_fileAttr->calc64(CLIFileAttributes::VERIFIED_BYTES) + newlyVerifiedBytes, size));
    if (newlyVerifiedBytes > 0) {
        _advanceServableProgress(true);
    }
    if (_contigutronScheduler->getProgress() >= size && !allVerified &&
        (_isNewMechanism() || m_integrityChecker->hasHashes())) {
        QBLOG(CLI_DOWNLOAD_MANAGER_FILE, INFO, "At least one hash block is not verified in file '", _url,
              "', going over the file again.");
        const int32_t block = m_integrityChecker->getFirstUndownloadedBlock();
        QBLOG(CLI_DOWNLOAD_MANAGER_FILE, INFO, "Resetting scheduler offset to block #", block);
        _contigutronScheduler->reset(block, _readBlockMap());
    }
    return allVerified;
}

bool CLIDownloadManager::File::_checkCompletion() {
    return _completeWhenVerified(_attemptVerifyAllHashblocks());
}

std::vector<uint8_t> CLIDownloadManager::File::_readBlockMap() {
    const int64_t size = m_fileAttr->calc64(CLIFileAttributes::SIZE);
    std::vector<uint8_t> map(static_cast<size_t>(blockMapLength(size)), 0);
    if (!map.empty() && m_fileHandlePtr && m_fileHandlePtr->isOpenForDownload()) {
        const int32_t got = m_fileHandlePtr->readForDownload(size, reinterpret_cast<char*>(map.data()),
                                                             static_cast<int32_t>(map.size()));
        map.resize(static_cast<size_t>(std::max(got, 0)));
    }
    return map;
}

bool CLIDownloadManager::File::onTRYCOMPLETE() {
    // Posted when the download had every byte. Paused since, or started again by a File that counts
    // from byte 0 (its size to be learnt anew), it is not finished: only a running download whose
    // every byte of a known size is counted.
    const int64_t size = m_fileAttr->calc64(CLIFileAttributes::SIZE);
    const int64_t progress = m_fileAttr->calc64(CLIFileAttributes::PROGRESS);
    if (!m_fileAttr->isInState(QBFileState::S_DOWNLOADING) ||
        !m_fileAttr->getData().contains(CLIFileAttributes::SIZE) || progress != size) {
        QBLOG(CLI_DOWNLOAD_MANAGER_FILE, INFO, "Not finishing '", _url, "' (",
              m_fileAttr->getState().toString(), ", ", progress, " of ", size,
              " bytes): it is no longer the download that had every byte.");
        return false;
    }
    if (!m_fileAttr->test(CLIFileAttributes::SENT_SR_DL_COMPLETE)) {
        _sendStateReport(SR_DL_COMPLETE, "");
        m_fileAttr->setBool(CLIFileAttributes::SENT_SR_DL_COMPLETE, true);
    }
    if (_failContentMd5Check()) {
        return true;
    }
    bool reverify = false;
    if (!_dataFileFitToFinish(reverify)) {
        _completePendingStateTransitions();  // fetched again
        return true;
    }
    if (reverify) {
        int32_t bad = 0;
        int32_t total = 0;
        std::string list;
        if (!_reverifyAllHashblocks(bad, total, list)) {
            QBLOG(CLI_DOWNLOAD_MANAGER_FILE, WARN, "WARNING: Full hash block re-verification for '", _url,
                  "' failed (on complete) badBlocks: ", bad, ", totalBlocks: ", total,
                  ", badBlockList: ", list, "opens: ", _getOpenFileHistory());
            return false;
        }
    }
    const QBFileState& end =
        m_fileAttr->test(CLIFileAttributes::USE_DOT_PART) ? QBFileState::S_MOVING : QBFileState::S_COMPLETE;
    if (_finishDownload(end, PauseReason::NONE) && m_fileAttr->test(CLIFileAttributes::STREAMED)) {
        _updateCacheRequests();
    }
    return true;
}

void CLIDownloadManager::File::_requestSimpleMode() {
    m_fileAttr->setBool(CLIFileAttributes::SIMPLE_DOWNLOAD_MECHANISM, true);
    m_fileAttr->setBool(CLIFileAttributes::UNPAUSABLE, true);
    QBData message("GO_SIMPLE");
    message.setValue("cid", static_cast<int64_t>(_cid));
    message.setValue("url", _url);
    _sharedData.enqueue(CLISharedData::DOWNLOAD_MANAGER_QUEUE, message.serialize());
}

bool CLIDownloadManager::File::switchToSimpleDownloadMode() {
    if (!_finishDownload(QBFileState::S_WAITING, PauseReason::NONE)) {
        QBLOG(CLI_DOWNLOAD_MANAGER_FILE, WARN, "Unable to finish and redownload for '", _url, "'");
        return false;
    }
    m_fileAttr->erase(CLIFileAttributes::INTEGRITY_HASH_ALGORITHM);
    m_fileAttr->erase(CLIFileAttributes::INTEGRITY_VERSION);
    m_fileAttr->erase(CLIFileAttributes::HASH_BLOCK_SIZE);
    m_hashBlockSize = -1;
    QBLOG(CLI_DOWNLOAD_MANAGER_FILE, INFO, "Removing '", _url,
          "' because it is being downloaded in simple mode.");
    sendRemoveFileMessage();
    return true;
}

void CLIDownloadManager::File::_searchAgain(int32_t wanted, bool force) {
    if (!_globalData.test(CLIGlobalData::CONNECTED_TO_CN)) {
        QBLOG(CLI_DOWNLOAD_MANAGER_FILE, INFO, "Not performing search, because we are offline");
        return;
    }
    const char* reason = _noSearchReason();
    if (reason != nullptr) {
        QBLOG(CLI_DOWNLOAD_MANAGER_FILE, INFO, "Not issuing a search for '", _url, reason);
        return;
    }
    if (!force && !_searchTimer.checkAndRestart()) {
        return;
    }
    const std::string master = m_fileAttr->getString(CLIFileAttributes::INTEGRITY_MASTER_VERSION);
    const auto reused =
        static_cast<int32_t>(reusePooledConnections(master, static_cast<uint32_t>(std::max(wanted, 0))));
    if (reused > 0) {
        QBLOG(CLI_DOWNLOAD_MANAGER_FILE, INFO, "Reused ", reused, " connections for '", _url, "'");
    }
    _searchTimer.duration = force ? SEARCH_FORCED_USEC : std::min(2 * _searchTimer.duration, SEARCH_MAX_USEC);
    const int64_t seconds = _searchTimer.duration / 1000000;
    if (wanted < 1) {
        QBLOG(CLI_DOWNLOAD_MANAGER_FILE, INFO, "Searching for metadata for download '", _url,
              "'; will re-search in ", seconds, "s.");
    } else {
        QBLOG(CLI_DOWNLOAD_MANAGER_FILE, INFO, "Searching for ", wanted - reused, " sources (have ",
              _fennicSourceList.size(), ", ", _numDLPeers, " ready, target is ",
              _globalData.calc64(CLIGlobalData::MAX_SOURCES), ") to download '", _url,
              "'; will re-search in ", seconds, "s.");
    }
    if (wanted != 0 && reused == wanted) {
        return;
    }
    _manager.sendSearch(wanted - reused, std::string(), m_fileAttr);
}

const char* CLIDownloadManager::File::_noSearchReason() {
    if (_simpleMode) {
        return "' because it is in simple download mode.";
    }
    if (m_fileAttr->test(CLIFileAttributes::RESTREAMING)) {
        return "' because it is re-streaming.";
    }
    if (m_fileAttr->test(CLIFileAttributes::STREAMED) &&
        m_fileAttr->calc64(CLIFileAttributes::FAILED_BYTES) > 0) {
        return "' because it is streaming and had hash failures.";
    }
    if (_isNewMechanism()) {
        if (!m_fileAttr->test(CLIFileAttributes::GOT_SETTINGS) ||
            m_fileAttr->test(CLIFileAttributes::ORIGIN_ONLY)) {
            return "', because we are downloading only from the origin in new download mode or the settings "
                   "are "
                   "unknown";
        }
        QBASSERT(CLI_DOWNLOAD_MANAGER_FILE, m_integrityChecker != NULL);
        if (!m_integrityChecker->isAnyHashBlockVerifiable()) {
            return "', because no hashblocks are verifiable.";
        }
    }
    return nullptr;
}
