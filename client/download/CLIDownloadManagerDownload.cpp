// The engine's download, pause and refetch commands: the operations other threads call to start
// and pause a download, and their handlers on the engine's thread.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "CLIActAsOwner.h"
#include "CLIConfig.h"
#include "CLIDownloadManager.h"
#include "CLIDownloadTurns.h"
#include "CLIEngineQueue.h"
#include "CLIDownloadManagerFile.h"
#include "CLIError.h"
#include "CLIFileAttributes.h"
#include "CLIFileCollection.h"
#include "CLIFileStateGuard.h"
#include "CLIGlobalData.h"
#include "CLIOnlineQueue.h"
#include "CLIPauseReason.h"
#include "CLISharedData.h"
#include "QBCheck.h"
#include "QBComposeKey.h"
#include "QBData.h"
#include "QBFile.h"
#include "QBFileState.h"
#include "QBLog.h"
#include "QBNetUrl.h"
#include "QBProcessToken.h"
#include "QBString.h"

namespace {

// Looks up the record a DOWNLOAD or PAUSE names (null when no record has that key). False, with
// the command's Warn, when the URL is invalid or the customer id negative.
bool findCommandRecord(const char* command, CLIFileCollection* files, int32_t cid, const std::string& url,
                       const std::string& key, std::shared_ptr<CLIFileAttributes>& record) {
    if (!QBIsValidHttpUrl(url)) {
        QBLOG(CLI_DOWNLOAD_MANAGER, WARN, "Received ", command, " for '", key, "' but invalid URL '", url,
              "', ignoring.");
        return false;
    }
    if (cid < 0) {
        QBLOG(CLI_DOWNLOAD_MANAGER, WARN, "Received ", command, " for '", key, "' but CID '", cid,
              "' out of range, ignoring.");
        return false;
    }
    if (files != nullptr) {
        record = files->getFileAttributes(QBFileAttributes::makeFileKey(cid, url));
    }
    return true;
}

}  // namespace

// ---- On the engine's thread ----

void CLIDownloadManager::_onDOWNLOAD(QBData& message) {
    const int32_t cid = message.getInt("CustomerID");
    const std::string url = message.getValue("URL");
    const std::string appName = message.getValue("AppName");
    const std::string key = QBComposeKey(cid, url);
    // Asked for by a local API call: the start takes the calling account's turn.
    std::optional<CLIEngineQueue::Call> call;
    if (message.hasKey("TurnOf")) {
        call = CLIEngineQueue::Call{static_cast<uid_t>(message.getInt64("TurnOf")), message.getBool("Play")};
    }
    std::shared_ptr<CLIFileAttributes> record;
    if (!findCommandRecord("DOWNLOAD", _fileCollection, cid, url, key, record)) {
        return;
    }
    if (!record) {
        QBLOG(CLI_DOWNLOAD_MANAGER, WARN, "Received DOWNLOAD for '", key,
              "' but no CLIFileAttributes (file already deleted?), ignoring.");
        return;
    }
    // The engine's own start again of a download that ended waiting: a PAUSE that came between its
    // end and this start (queued ahead of it, it found the download waiting) holds.
    if (message.getBool(CLIEngineQueue::RESTART_HEADER) && record->isInState(QBFileState::S_PAUSED)) {
        QBLOG(CLI_DOWNLOAD_MANAGER, INFO, "Received DOWNLOAD to start '", key,
              "' again, but it was paused since: staying paused.");
        return;
    }
    // Its place is not decided yet: it waits for an account's proof (or a call without a path),
    // whoever asks the engine to start it (a player, a control-plane login), rather than failing
    // for a file it cannot have yet.
    if (CLIEngineQueue::waitsForPathDecision(*record)) {
        QBLOG(CLI_DOWNLOAD_MANAGER, INFO, "Received DOWNLOAD for '", key,
              "' but its path waits for a proof: not starting it yet.");
        return;
    }
    const QBFileState& state = record->getState();
    if (&state == &QBFileState::S_COMPLETE) {
        if (!record->test(CLIFileAttributes::STREAMED)) {
            QBLOG(CLI_DOWNLOAD_MANAGER, INFO, "Received DOWNLOAD for '", key,
                  "' but already COMPLETE, checking to see if we need to copy.");
            _copyIfNeeded(*record);
            return;
        }
        QBLOG(CLI_DOWNLOAD_MANAGER, INFO, "Received DOWNLOAD for '", key,
              "' already COMPLETE but intended for streaming, continuing.");
    } else if (&state == &QBFileState::S_PAUSED) {
        // Finished, with its move into place refused: every byte is there under the ".part" name,
        // and only the move is tried again (a File that shares the bytes with peers holds the
        // file read-only, and lets it go first). The File that wrote the bytes is gone, and with
        // it what it knew of its zeros: the completion gate takes every hole in the file for a
        // cut, and such a file is fetched again below, as any resumed download.
        if (File::waitsOnlyForItsMove(*record)) {
            QBLOG(CLI_DOWNLOAD_MANAGER, INFO, "Received DOWNLOAD for '", key,
                  "', finished but not moved into place yet: trying the move again.");
            if (findFileByKey(key) != nullptr) {
                _closeFile(key);
            }
            if (File::moveFinishedIntoPlace(*record, _fileCollection, nullptr) != File::Move::FETCH_AGAIN) {
                return;
            }
        }
        // Another account's file where the download's own was (its renewal was refused, or it
        // came while the download was paused) is never opened for the download's bytes: the
        // download stays paused until the name holds nothing or the download's own file. A file
        // the user saved over a finished download at a caller's path (an editor's save: a new
        // file of the owner's) is the user's edit instead, and waits for its path to be proved
        // again, as an edit in place does.
        if (CLIFileCollection::otherFileAtPath(*record)) {
            if (CLIEngineQueue::takeUsersSave(*record)) {
                QBLOG(CLI_DOWNLOAD_MANAGER, INFO, "Received DOWNLOAD for '", key, "' but the user saved '",
                      record->getString(CLIFileAttributes::PATH),
                      "' since: staying paused until its path is proved again.");
                CLIErrorDiskError::set(CLIErrorDiskError::SubError::PERMISSION_DENIED, *record);
                record->setString(CLIFileAttributes::PAUSE_REASON, PauseReason::NO_FILE_PERMISSIONS.toString());
                return;
            }
            QBLOG(CLI_DOWNLOAD_MANAGER, WARN, "Received DOWNLOAD for '", key, "' but what stands at '",
                  record->getString(CLIFileAttributes::PATH), "' is not its own file: staying paused.");
            CLIErrorDiskError::set(CLIErrorDiskError::SubError::PERMISSION_DENIED, *record);
            record->setString(CLIFileAttributes::PAUSE_REASON, PauseReason::NO_FILE_PERMISSIONS.toString());
            return;
        }
        record->getStateGuard().transition(QBFileState::S_WAITING);
        record->setBool(CLIFileAttributes::RESUMING, true);
        record->setInt64(CLIFileAttributes::ERROR, 0);
        record->setInt64(CLIFileAttributes::SUB_ERROR, 0);
        record->erase(CLIFileAttributes::ERROR_STRING);
    }
    record->erase(CLIFileAttributes::SEARCH_BLACKOUT);
    QBLOG(CLI_DOWNLOAD_MANAGER, INFO, "Received DOWNLOAD for '", key, "' in state '", state.toString(),
          record->test(CLIFileAttributes::NEW_DOWNLOAD_MECHANISM) ? "', starting download."
                                                                  : "', sending SEARCH.");
    startDownload(appName, record, call);
}

void CLIDownloadManager::_onREFETCH(QBData& message) {
    const int32_t cid = message.getInt("CustomerID");
    const std::string url = message.getValue("URL");
    const std::string key = QBComposeKey(cid, url);
    std::shared_ptr<CLIFileAttributes> record;
    if (!findCommandRecord(CLIEngineQueue::REFETCH_COMMAND, _fileCollection, cid, url, key, record)) {
        return;
    }
    if (!record) {
        QBLOG(CLI_DOWNLOAD_MANAGER, INFO, "Received REFETCH for '", key, "' but no CLIFileAttributes, ignoring.");
        return;
    }
    if (CLIEngineQueue::isCompleteOverOtherBytes(*record)) {
        // A File of the finished download holds its file read-only (a peer is served from it)
        // and its checker holds every hash block verified: the new download must not inherit
        // either.
        if (findFileByKey(key) != nullptr) {
            QBLOG(CLI_DOWNLOAD_MANAGER, INFO, "Closing the open file of '", key, "' before it is fetched again.");
            _closeFile(key);
        }
        // Only the record changes here: a call that only looked at the download touches no file.
        // Its next start puts a new file in the old one's place (whoever wrote over the old one may
        // still hold it open), or waits for a caller to prove the path of a file the user edited.
        CLIEngineQueue::resetCompleteOverOtherBytes(*record);
    }
    if (message.getBool("Download") && !record->isInState(QBFileState::S_COMPLETE)) {
        CLIEngineQueue::downloadFile(_globalData, _sharedData, _config, record.get());
    }
}

void CLIDownloadManager::startDownload(const std::string& appName,
                                       const std::shared_ptr<CLIFileAttributes>& fileAttr,
                                       const std::optional<CLIEngineQueue::Call>& call) {
    QBASSERT(CLI_DOWNLOAD_MANAGER, fileAttr != NULL);
    const std::string key = fileAttr->getKey();
    File* existing = findFileByKey(key);
    if (existing != nullptr && existing->holdsDataFileReadOnly() && !fileAttr->isInState(QBFileState::S_COMPLETE)) {
        // Opened to share the finished download with peers: it can write nothing, and its
        // checker still holds the finished state. The download gets a File of its own.
        QBLOG(CLI_DOWNLOAD_MANAGER, INFO, "Closing the file that shares '", key, "' before it downloads again.");
        _closeFile(key);
    }
    // A download that runs already goes on; a new one may have to wait for its account's turn.
    if (findFileByKey(key) == nullptr && !m_turns->mayStart(*fileAttr, appName, call)) {
        return;
    }
    if (fileAttr->test(CLIFileAttributes::NEW_DOWNLOAD_MECHANISM)) {
        File* file = _openFile(fileAttr);
        if (file != nullptr && !file->setDownloading()) {
            _closeFile(fileAttr->getKey());
        }
        return;
    }
    // A download of the old mechanism starts with the search result that brings its integrity
    // data and peers (SEARCHRESULT opens its File).
    sendSearch(static_cast<int32_t>(_globalData.calc64(CLIGlobalData::MAX_SOURCES)), appName, fileAttr);
}

CLIDownloadManager::File* CLIDownloadManager::_openFile(const std::shared_ptr<CLIFileAttributes>& attr) {
    QBASSERT(CLI_DOWNLOAD_MANAGER, attr);
    const std::string url = attr->getString(CLIFileAttributes::URL);
    const std::string key = QBFileAttributes::makeFileKey(attr->calc64(CLIFileAttributes::CID), url);
    if (File* existing = findFileByKey(key)) {
        QBLOG(CLI_DOWNLOAD_MANAGER, INFO, "Found existing file for '", url, "', using this.");
        return existing;
    }
    auto file = std::make_unique<File>(_config, _sharedData, _globalData, *this, attr);
    QBLOG(CLI_DOWNLOAD_MANAGER, INFO, "Opened file for '", url, "'.");
    if (attr->test(CLIFileAttributes::STREAMED)) {
        _handCacheRequestsToOpenedFile(file.get());
    }
    if (!file->init()) {
        return nullptr;
    }
    File* raw = file.get();
    _cidURLFileMap.emplace(key, std::move(file));
    _newFileKeys.push_back(key);
    return raw;
}

void CLIDownloadManager::_closeFile(const std::string& key) {
    auto it = _cidURLFileMap.find(key);
    if (it == _cidURLFileMap.end()) {
        return;
    }
    // Out of the table first: the File's teardown may look the engine's files up.
    std::unique_ptr<File> file = std::move(it->second);
    _cidURLFileMap.erase(it);
    file.reset();
}

bool CLIDownloadManager::_copyIfNeeded(CLIFileAttributes& record) {
    const std::string url = record.getString(CLIFileAttributes::URL);
    const std::string copyPath = record.getString(CLIFileAttributes::COPY_PATH);
    record.erase(CLIFileAttributes::COPY_PATH);
    if (copyPath.empty()) {
        QBLOG(CLI_DOWNLOAD_MANAGER, INFO, "No copy path specified, leaving download of '", url,
              "' in the working directory.");
        return false;
    }
    const std::string path = record.getString(CLIFileAttributes::PATH);
    if (path.empty()) {
        QBLOG(CLI_DOWNLOAD_MANAGER, WARN, "Existing path is blank! This shouldn't happen.");
        return false;
    }
    if (path == copyPath) {
        QBLOG(CLI_DOWNLOAD_MANAGER, INFO, "File '", url, "' is already in the target location.");
        return false;
    }
    QBLOG(CLI_DOWNLOAD_MANAGER, INFO, "Copying download '", url, "' from '", path, "' to '", copyPath, "'");
    std::string user;
    std::string domain;
    const QBTokenPtr token = QBGetCurrentUserAccessToken();
    const bool userKnown = token != nullptr && QBGetTokenUserName(domain, token.get(), user);
    // The target lies in a folder the user named: the copy is made there without following a
    // link, and handed to the user through its descriptor before it takes the target's name.
    bool owned = false;
    bool copied = false;
    {
        // Made with the rights of the download's owner where the target lies in a caller's folder.
        const CLIActAsOwner as(record, copyPath);
        copied = as.ok() && QBFileCopyWithoutLinks(path, copyPath, userKnown ? user : std::string(), &owned);
    }
    if (!copied) {
        QBLOG(CLI_DOWNLOAD_MANAGER, WARN, "Couldn't copy file '", url, "' from '", path, "' to '", copyPath,
              "'.");
        return false;
    }
    if (userKnown && !owned) {
        QBLOG(CLI_DOWNLOAD_MANAGER, WARN, "Unable to chown ", copyPath, " to: ", user);
    }
    return true;
}

void CLIDownloadManager::_startWaitingTurns() {
    std::vector<CLIDownloadTurns::Running> running;
    for (const auto& [key, file] : _cidURLFileMap) {
        const CLIFileAttributes& record = file->getRecord();
        const QBFileState& state = record.getState();
        if (&state != &QBFileState::S_DOWNLOADING && &state != &QBFileState::S_WAITING &&
            &state != &QBFileState::S_SEARCHING && &state != &QBFileState::S_MOVING) {
            continue;  // finished, paused, or open to share a finished download with peers
        }
        running.push_back(CLIDownloadTurns::Running{
            key, CLIDownloadTurns::accountOf(record), record.calc64(CLIFileAttributes::ACTIVE_STREAM_COUNT) > 0});
    }
    // A download that a play started above its account's bound, and that no player reads any
    // more, waits its turn again: it ends WAITING, and its start again (posted as it ends) waits.
    for (const std::string& key : m_turns->recount(running)) {
        File* file = findFileByKey(key);
        if (file != nullptr && file->getRecord().isInState(QBFileState::S_DOWNLOADING)) {
            file->_finishDownload(QBFileState::S_WAITING, PauseReason::NONE);
            _closeFile(key);
        }
    }
    // Paused, deleted or started otherwise meanwhile: it waits no more.
    const auto waitsNoMore = [this](const std::string& key) {
        const std::shared_ptr<CLIFileAttributes> record =
            _fileCollection != nullptr ? _fileCollection->getFileAttributes(key) : nullptr;
        return !record || record->test(CLIFileAttributes::DELETE) ||
               (!record->isInState(QBFileState::S_WAITING) && !record->isInState(QBFileState::S_DISCONNECTED)) ||
               findFileByKey(key) != nullptr;
    };
    m_turns->dropWaiting(waitsNoMore);
    while (const std::optional<CLIDownloadTurns::Turn> turn = m_turns->next()) {
        if (waitsNoMore(turn->key)) {
            continue;
        }
        QBLOG(CLI_DOWNLOAD_MANAGER, INFO, "The turn of '", turn->key, "' came, starting download.");
        startDownload(turn->appName, _fileCollection->getFileAttributes(turn->key),
                      CLIEngineQueue::Call{turn->account, false});
    }
}

std::shared_ptr<CLIFileAttributes> CLIDownloadManager::_lookupFileByHash(const std::string& hash, int64_t cid) {
    for (const auto& record : _recordsInKeyOrder()) {
        if (QBEqualsI(record->getString(CLIFileAttributes::HASH), hash)) {
            return record;
        }
    }
    QBLOG(CLI_DOWNLOAD_MANAGER, INFO, "File not found with hash: ", hash, " cid: ", cid);
    return nullptr;
}

void CLIDownloadManager::_onPAUSE(QBData& message) {
    const int32_t cid = message.getInt("CustomerID");
    const std::string url = message.getValue("URL");
    const std::string key = QBComposeKey(cid, url);
    std::shared_ptr<CLIFileAttributes> record;
    if (!findCommandRecord("PAUSE", _fileCollection, cid, url, key, record)) {
        return;
    }
    if (!record) {
        QBLOG(CLI_DOWNLOAD_MANAGER, INFO, "Received PAUSE for '", key, "' but no CLIFileAttributes, ignoring.");
        return;
    }
    if (message.getValue("Reason") == PauseReason::AUTOPAUSE.toString()) {
        // A page that asked for the download after the housekeeping sent this took it back.
        if (!record->test(CLIFileAttributes::AUTO_PAUSE_QUEUED)) {
            QBLOG(CLI_DOWNLOAD_MANAGER, INFO, "Received PAUSE (autopause) for '", key,
                  "' that a call for the download took back, ignoring.");
            return;
        }
        record->erase(CLIFileAttributes::AUTO_PAUSE_QUEUED);
    }
    File* file = findFileByKey(key);
    if (file == nullptr) {
        // No File runs it at this moment, yet the download may be under way: waiting for its turn
        // or its start, between two Files (closed while running, DOWNLOADING or DISCONNECTED, and
        // started again by a later command or turn). The pause holds all the same: the record is
        // PAUSED, and a start that comes later finds it so.
        const QBFileState& state = record->getState();
        if (&state == &QBFileState::S_WAITING || &state == &QBFileState::S_DOWNLOADING ||
            &state == &QBFileState::S_DISCONNECTED) {
            QBLOG(CLI_DOWNLOAD_MANAGER, INFO, "Received PAUSE for '", key, "' in state '", state.toString(),
                  "' with no open file, pausing.");
            if (record->getStateGuard().transition(QBFileState::S_PAUSED)) {
                record->setString(CLIFileAttributes::PAUSE_REASON, message.getValue("Reason"));
            }
        } else {
            QBLOG(CLI_DOWNLOAD_MANAGER, INFO, "Received PAUSE for '", key, "' but not downloading, ignoring.");
        }
        return;
    }
    if (file->onPAUSE(PauseReason::getInstance(message.getValue("Reason")))) {
        _closeFile(key);
    }
}

void CLIDownloadManager::_onADMINDOWNLOAD(QBData& message) {
    const int32_t cid = message.getInt("CID");
    const std::string url = message.getValue("URL");
    const int32_t targetSpeed = message.getInt("TargetSpeed");
    const bool originOnly = message.getBool("OriginOnly");
    const bool sequential = message.getBool("Sequential");
    const int32_t delayHttp = message.getInt("DelayHttp");
    const std::string key = std::to_string(cid) + ":" + url;
    if (!CLIConfig::EnableAdminCmd.test(_config)) {
        QBLOG(CLI_DOWNLOAD_MANAGER, WARN, "Skipping download test of '", key, "' because ",
              CLIConfig::EnableAdminCmd.toString(), " client.ini value is off.");
        return;
    }
    if (_fileCollection == nullptr) {
        QBLOG(CLI_DOWNLOAD_MANAGER, WARN, "Skipping download test of '", key, "'. addFile() failed.");
        return;
    }
    const std::string fileKey = QBFileAttributes::makeFileKey(cid, url);
    if (_fileCollection->getFileAttributes(fileKey)) {
        QBLOG(CLI_DOWNLOAD_MANAGER, WARN, "Skipping download test of '", key, "'. Download already started.");
        return;
    }
    if (!_fileCollection->addFile(url, cid, targetSpeed, originOnly, sequential, std::string(), 0)) {
        QBLOG(CLI_DOWNLOAD_MANAGER, WARN, "Skipping download test of '", key, "'. addFile() failed.");
        return;
    }
    std::shared_ptr<CLIFileAttributes> record = _fileCollection->getFileAttributes(fileKey);
    if (!record) {
        QBLOG(CLI_DOWNLOAD_MANAGER, WARN, "Someone deleted this file immediately after we added it. Not bothering.");
        return;
    }
    record->setString(CLIFileAttributes::QUERY_AUTH, message.getValue("QueryAuth"));
    record->setString(CLIFileAttributes::REFERER, message.getValue("Referer"));
    record->setString(CLIFileAttributes::BASIC_AUTH, message.getValue("BasicAuth"));
    record->setString(CLIFileAttributes::COOKIE_STRING, message.getValue("CookieString"));
    record->setInt64(CLIFileAttributes::DELAY_HTTP, delayHttp);
    record->setBool(CLIFileAttributes::ADMIN_DOWNLOAD, true);
    record->erase(CLIFileAttributes::SEARCH_BLACKOUT);
    QBLOG(CLI_DOWNLOAD_MANAGER, WARN, "Running download test of '", key, "'. Command: ", message.serialize());
    CLIOnlineQueue::setUserActivity(_globalData, "Admin download activity");
    CLIEngineQueue::downloadFile(_globalData, _sharedData, _config, record.get());
}

void CLIDownloadManager::_onNOTFOUND(QBData& message) {
    const std::string cidURL = message.getValue("CIDURL");
    QBASSERT(CLI_DOWNLOAD_MANAGER, !cidURL.empty());
    File* file = findFileByKey(cidURL);
    if (file == nullptr) {
        return;
    }
    QBLOG(CLI_DOWNLOAD_MANAGER, INFO, "Received NOTFOUND for '", cidURL, "'.");
    CLIErrorNotFound::set(file->getRecord());
    if (file->_finishDownload(QBFileState::S_NOT_FOUND, PauseReason::NONE)) {
        _closeFile(cidURL);
    }
}
