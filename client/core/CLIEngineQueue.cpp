#include "CLIEngineQueue.h"

#include <algorithm>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "CLIActAsOwner.h"
#include "CLIDataFile.h"
#include "CLIFileAttributes.h"
#include "CLIPathChecks.h"
#include "CLIFileCollection.h"
#include "CLIFileStateGuard.h"
#include "CLIGlobalData.h"
#include "CLIOfflineDownload.h"
#include "CLISharedData.h"
#include "PlatformDirHandle.h"
#include "PlatformFileId.h"
#include "PlatformFs.h"
#include "QBCheck.h"
#include "QBData.h"
#include "QBFileState.h"
#include "QBGuards.h"
#include "QBLog.h"
#include "QBString.h"

namespace {

constexpr const char* ENGINE_QUEUE_REMOVEFILE_COMMAND = "REMOVEFILE";

using EngineQueueRecord = CLIFileAttributes;

// Whether the engine should be asked: online, or the record downloads without the control plane.
bool engineQueueMayAct(CLIGlobalData& globalData, QBJsonLockingData& configuration,
                       const CLIFileAttributes& record) {
    return globalData.test(CLIGlobalData::CONNECTED_TO_CN) ||
           CLIIsOfflineDownloadAllowed(configuration, record);
}

// COMPLETE, with a path and a size.
bool engineQueueCompleteWithSize(const CLIFileAttributes& record) {
    return &record.getState() == &QBFileState::S_COMPLETE &&
           !record.getString(EngineQueueRecord::PATH).empty() &&
           record.getData().contains(EngineQueueRecord::SIZE);
}

// A file the user saved at the path a caller named, over the download's own: what an editor, an
// office program, "sed -i" or a copy moved over the old name leave there (a new file of one name
// of the owner's account, not the pinned one). Looked at through its folder with the owner's
// rights, without following a link. Never for a file written in place (the caller's own file
// already), nor in the cache, nor for a record without an owner.
bool engineQueueUsersSaveAt(const CLIFileAttributes& record, PlatformFileId& entry) {
    const CLIDataFile file(record);
    const CLIActAsOwner::Who owner = CLIActAsOwner::Who::ownerOf(record);
    if (file.path().empty() || owner.name.empty() || !file.callerPath() || file.writtenInPlace()) {
        return false;
    }
    // The owner's account as it proved the path (its name and user id still agreeing).
    PlatformAccountCache::Account account;
    if (CLIActAsOwner::lookup(owner, account) != CLIActAsOwner::Known::YES) {
        return false;
    }
    const uid_t uid = account.identity.uid;
    return CLIActAsOwner::inFolderOf(record, file.path(), [&](const PlatformDirHandle& folder) {
        if (folder.fileIdEntry(folder.name(), entry) != 0) {
            return false;
        }
        const struct stat& status = entry.status();
        return S_ISREG(status.st_mode) && status.st_nlink == 1 && status.st_uid == uid &&
               !file.isOwn(entry, &folder.status());
    });
}

}  // namespace

void CLIEngineQueue::downloadFile(CLIGlobalData& globalData, CLISharedData& sharedData,
                                  QBJsonLockingData& configuration, CLIFileAttributes* record,
                                  const std::optional<Call>& call) {
    _postDownload(globalData, sharedData, configuration, record, call, false);
}

void CLIEngineQueue::restartDownload(CLIGlobalData& globalData, CLISharedData& sharedData,
                                     QBJsonLockingData& configuration, CLIFileAttributes* record) {
    _postDownload(globalData, sharedData, configuration, record, std::nullopt, true);
}

void CLIEngineQueue::_postDownload(CLIGlobalData& globalData, CLISharedData& sharedData,
                                   QBJsonLockingData& configuration, CLIFileAttributes* record,
                                   const std::optional<Call>& call, bool restart) {
    if (record == nullptr) {
        QBLOG(CLI_DOWNLOAD_MANAGER, WARN, "downloadFile passed null FileAttributes pointer! Doing nothing.");
        return;
    }
    // Only the engine takes a finished download over other bytes back: a File of it may still
    // hold the file to serve a peer.
    if (&record->getState() == &QBFileState::S_COMPLETE && requestRefetch(*record, true)) {
        return;
    }
    if (engineQueueMayAct(globalData, configuration, *record)) {
        QBLOG(CLI_DOWNLOAD_MANAGER, INFO, "Sending download message to DownloadManager.");
        QBData message("DOWNLOAD");
        message.setValue("CustomerID", record->calc64(CLIFileAttributes::CID));
        message.setValue("URL", record->getString(CLIFileAttributes::URL));
        message.setValue("AppName", record->getString(CLIFileAttributes::APP_NAME));
        if (call) {
            message.setValue("TurnOf", static_cast<int64_t>(call->turnOf));
            message.setValue("Play", call->play ? "true" : "false");
        }
        if (restart) {
            message.setValue(RESTART_HEADER, "true");
        }
        sharedData.enqueue(CLISharedData::DOWNLOAD_MANAGER_QUEUE, message.serialize());
        return;
    }
    QBLOG(CLI_DOWNLOAD_MANAGER, INFO, "Client is offline, setting '",
          record->getString(CLIFileAttributes::URL), "' to a disconnected state.");
    record->getStateGuard().transition(QBFileState::S_DISCONNECTED);
}

void CLIEngineQueue::pauseFile(const std::string& reason, CLIGlobalData& globalData,
                               CLISharedData& sharedData, QBJsonLockingData& configuration,
                               CLIFileAttributes* record) {
    if (record == nullptr) {
        QBLOG(CLI_DOWNLOAD_MANAGER, WARN, "pauseFile passed null FileAttributes pointer! Doing nothing.");
        return;
    }
    if (engineQueueMayAct(globalData, configuration, *record)) {
        QBLOG(CLI_DOWNLOAD_MANAGER, INFO, "Sending pause message to DownloadManager.");
        QBData message("PAUSE");
        message.setValue("CustomerID", record->calc64(CLIFileAttributes::CID));
        message.setValue("URL", record->getString(CLIFileAttributes::URL));
        message.setValue("Reason", reason);
        sharedData.enqueue(CLISharedData::DOWNLOAD_MANAGER_QUEUE, message.serialize());
        return;
    }
    QBLOG(CLI_DOWNLOAD_MANAGER, INFO, "Client is offline, pausing '",
          record->getString(CLIFileAttributes::URL), "'");
    if (record->getStateGuard().transition(QBFileState::S_PAUSED)) {
        record->setString(CLIFileAttributes::PAUSE_REASON, reason);
    }
}

void CLIEngineQueue::sendRemoveFileMessage(CLIFileAttributes& record, CLIGlobalData& globalData,
                                           CLISharedData& sharedData) {
    QBData command(ENGINE_QUEUE_REMOVEFILE_COMMAND);
    {
        QBScopedLock lock(record);
        if (!addRemoveFileCommandHeaders(command, record, globalData)) {
            return;
        }
        if (record.getString(EngineQueueRecord::INTEGRITY_MASTER_VERSION).empty()) {
            if (!record.test(EngineQueueRecord::ADDED)) {
                QBLOG(CLI_DOWNLOAD_MANAGER, INFO, "Not removing '", record.getString(EngineQueueRecord::URL),
                      " since it was not added.");
                return;
            }
            record.setBool(EngineQueueRecord::ADDED, false);
        }
    }
    sharedData.enqueue(CLISharedData::ONLINE_MANAGER_QUEUE, command.serialize());
}

bool CLIEngineQueue::hasDownloadingFiles(CLIFileCollection& collection) {
    for (const auto& record : recordsInKeyOrder(collection)) {
        if (isFileDownloading(record.get())) {
            return true;
        }
    }
    return false;
}

bool CLIEngineQueue::hasShareableFiles(CLIFileCollection& collection, CLIGlobalData& globalData) {
    for (const auto& record : recordsInKeyOrder(collection)) {
        if (isFileShareable(*record, globalData)) {
            return true;
        }
    }
    return false;
}

bool CLIEngineQueue::isFileDownloading(const CLIFileAttributes* record) {
    if (record == nullptr) {
        QBLOG(CLI_DOWNLOAD_MANAGER, WARN, "FileAttributes pointer is NULL");
        return false;
    }
    const QBFileState& state = record->getState();
    return &state == &QBFileState::S_DOWNLOADING || &state == &QBFileState::S_DISCONNECTED ||
           &state == &QBFileState::S_MOVING || &state == &QBFileState::S_WAITING;
}

bool CLIEngineQueue::isCompleteOverOtherBytes(CLIFileAttributes& record) {
    if (!engineQueueCompleteWithSize(record)) {
        return false;
    }
    // Asked on every poll of a finished download: looked at as the account the look is for (the
    // caller of a call, else the owner), and a call's look kept while nothing changed there.
    // Nothing there, or out of that account's reach: not this case (a vanished file is made again
    // on the caller's request; what the account may not reach, it is not told about).
    PlatformFileId file;
    if (CLIDataFile(record).lookAt(file) != CLIDataFile::Look::FOUND) {
        return false;
    }
    CLIDataFile::completePin(record, file);
    return isCompleteOverOtherBytes(record, file);
}

bool CLIEngineQueue::isCompleteOverOtherBytes(const CLIFileAttributes& record, const PlatformFileId& file) {
    if (!engineQueueCompleteWithSize(record)) {
        return false;
    }
    const struct stat& status = file.status();
    // A finished download is cut to its size (a known size, or the bytes received when none was
    // known); one checked block by block may still carry its block map behind. Any other length,
    // or anything but a regular file, is not its file. One that waits for its path to be proved
    // again holds the user's edit, whatever its length, until the proof lets it be fetched again.
    const int64_t size = record.calc64(EngineQueueRecord::SIZE);
    const auto length = static_cast<int64_t>(status.st_size);
    // A file whose identity the look could not read whole (the generation of a file the account
    // looking may not read) is not decided to be another: it is not served either. One in which a
    // serve found a cut (a hole that is none of the download's own) holds the download no more,
    // whatever its length.
    return record.test(EngineQueueRecord::PROVE_PATH_AGAIN) || record.test(EngineQueueRecord::CUT_FOUND) ||
           !S_ISREG(status.st_mode) ||
           CLIDataFile::identify(record, file) == CLIDataFile::Identity::OTHER ||
           (length != size && (record.test(EngineQueueRecord::SIMPLE_DOWNLOAD_MECHANISM) ||
                               length != CLIFileStateGuard::sizeWithBlockMap(size)));
}

bool CLIEngineQueue::pollFindsNothingToDo(CLIFileAttributes& record) {
    // The path and its look under the record's lock, as the check for a vanished file makes them.
    QBScopedLock lock(record);
    const bool complete = engineQueueCompleteWithSize(record);
    PlatformFileId file;
    if (!CLIDataFile(record).keptLookOfAnyAccount(file, complete)) {
        return false;
    }
    const mode_t mode = file.status().st_mode;
    if (complete) {
        return S_ISREG(mode) && CLIDataFile::identify(record, file) == CLIDataFile::Identity::OWN &&
               !isCompleteOverOtherBytes(record, file);
    }
    // A file there (a link is not looked through: it stands there), and no download taken back
    // that waits for a user's save at its path to be looked for.
    return (S_ISREG(mode) || S_ISLNK(mode)) && !(record.test(EngineQueueRecord::RENEW_DATA_FILE) &&
                                                 record.getString(EngineQueueRecord::DOT_PART_EXT).empty());
}

bool CLIEngineQueue::requestRefetch(CLIFileAttributes& record, bool download) {
    if (!isCompleteOverOtherBytes(record)) {
        // Taken back already: a file the user saved at its path since is asked for as well.
        if (!record.isInState(QBFileState::S_COMPLETE)) {
            takeUsersSave(record);
        }
        return false;
    }
    {
        QBScopedLock lock(record);
        if (!record.test(EngineQueueRecord::RENEW_DATA_FILE)) {
            record.setBool(EngineQueueRecord::RENEW_DATA_FILE, true);
            // The file a caller named is still the download's own, but holds other bytes: the
            // user's edit. It is written over only once the caller proved the path again.
            const CLIDataFile file(record);
            if (file.callerPath() && file.lookAtPath() == CLIDataFile::AtPath::OWN) {
                QBLOG(CLI_DOWNLOAD_MANAGER, INFO, "The file '", file.path(), "' of '",
                      record.getString(EngineQueueRecord::URL),
                      "' was changed since it was finished: it is fetched again only once its path is proved "
                      "again.");
                record.setBool(EngineQueueRecord::PROVE_PATH_AGAIN, true);
            }
        }
        // The user's edit saved as a new file at the name is asked for the same way.
        takeUsersSave(record);
    }
    QBData message(REFETCH_COMMAND);
    message.setValue("CustomerID", record.calc64(EngineQueueRecord::CID));
    message.setValue("URL", record.getString(EngineQueueRecord::URL));
    message.setValue("AppName", record.getString(EngineQueueRecord::APP_NAME));
    message.setValue("Download", download ? "true" : "false");
    record.getSharedData().enqueue(CLISharedData::DOWNLOAD_MANAGER_QUEUE, message.serialize());
    return true;
}

bool CLIEngineQueue::takeUsersSave(CLIFileAttributes& record) {
    QBScopedLock lock(record);
    // A finished download: COMPLETE (looked at by requestRefetch first), or taken back for a new
    // data file and not placed under a ".part" name again.
    const bool finished = record.isInState(QBFileState::S_COMPLETE) ||
                          (record.test(EngineQueueRecord::RENEW_DATA_FILE) &&
                           record.getString(EngineQueueRecord::DOT_PART_EXT).empty());
    PlatformFileId saved;
    if (!finished || !engineQueueUsersSaveAt(record, saved)) {
        return false;
    }
    QBLOG(CLI_DOWNLOAD_MANAGER, INFO, "The user saved a file of its own at '",
          record.getString(EngineQueueRecord::PATH), "' over the download '",
          record.getString(EngineQueueRecord::URL),
          "': it is the user's edit, and the download is fetched again only once its path is proved again.");
    // From now on that file is the one the proof is asked of, and the one a new data file takes
    // the place of once the path is proved (never the file of another account).
    CLIDataFile::pin(record, saved);
    record.setBool(EngineQueueRecord::RENEW_DATA_FILE, true);
    record.setBool(EngineQueueRecord::PROVE_PATH_AGAIN, true);
    return true;
}

bool CLIEngineQueue::waitsForPathDecision(CLIFileAttributes& record) {
    QBScopedLock lock(record);
    return record.getString(QBFileAttributes::PATH).empty() && !record.test(QBFileAttributes::VALID_PATH) &&
           (!record.getString(QBFileAttributes::CHECK_TOKEN).empty() || CLIPathChecks::anyPending(record, false));
}

bool CLIEngineQueue::needsPathProof(const CLIFileAttributes& record) {
    return record.test(EngineQueueRecord::PROVE_PATH_AGAIN) &&
           !record.getString(EngineQueueRecord::PATH).empty();
}

bool CLIEngineQueue::resetCompleteOverOtherBytes(CLIFileAttributes& record) {
    QBScopedLock lock(record);
    if (!isCompleteOverOtherBytes(record)) {
        return false;
    }
    QBLOG(CLI_DOWNLOAD_MANAGER, WARN, "The file '", record.getString(EngineQueueRecord::PATH),
          "' of the COMPLETE download '", record.getString(EngineQueueRecord::URL), "' no longer holds its ",
          record.calc64(EngineQueueRecord::SIZE), " bytes; the download starts again.");
    if (!record.getStateGuard().transition(QBFileState::S_PAUSED)) {
        return false;
    }
    forgetDownloadedBytes(record);
    record.erase(EngineQueueRecord::COMPLETE_MTIME);
    record.erase(EngineQueueRecord::PAUSE_REASON);
    return true;
}

void CLIEngineQueue::forgetDownloadedBytes(CLIFileAttributes& record) {
    QBScopedLock lock(record);
    for (const QBJsonDictionary::NumberKey* counter :
         {&EngineQueueRecord::PROGRESS, &EngineQueueRecord::SERVABLE_PROGRESS,
          &EngineQueueRecord::UNIQUE_RECV, &EngineQueueRecord::VERIFIED_BYTES}) {
        record.setInt64(*counter, 0);
    }
    record.erase(EngineQueueRecord::VERIFIED_BITMASK);
    record.erase(EngineQueueRecord::SENT_SR_DL_COMPLETE);
    record.erase(EngineQueueRecord::OWN_HOLES);
    record.erase(EngineQueueRecord::CUT_FOUND);
    // The file lost those bytes; they were not refused. What the download received before counts
    // no more toward its pause for too much received (its total stays for the reports).
    record.setInt64(EngineQueueRecord::PAUSE_TOTAL_RECV, record.calc64(EngineQueueRecord::TOTAL_RECV));
}

bool CLIEngineQueue::isFilePartiallyDownloaded(const CLIFileAttributes& record) {
    if (&record.getState() == &QBFileState::S_COMPLETE) {
        return true;
    }
    int64_t hashBlockSize = record.calc64(QBFileAttributes::HASH_BLOCK_SIZE);
    if (hashBlockSize < 0) {
        QBLOG(CLI_DOWNLOAD_MANAGER, WARN, "Unexpected negative hash block size ", hashBlockSize, ".");
    }
    if (hashBlockSize <= 0) {
        hashBlockSize = DEFAULT_HASH_BLOCK_SIZE;
    }
    return record.calc64(QBFileAttributes::PROGRESS) >= hashBlockSize;
}

bool CLIEngineQueue::isFileShareable(CLIFileAttributes& record, CLIGlobalData& globalData) {
    if (record.test(EngineQueueRecord::DONT_SHARE) || record.test(EngineQueueRecord::PEER_RATIO_EXCEEDED)) {
        return false;
    }
    // A COMPLETE record counts as partially downloaded.
    if (!isFilePartiallyDownloaded(record)) {
        return false;
    }
    if (record.test(EngineQueueRecord::SIMPLE_DOWNLOAD_MECHANISM)) {
        return false;
    }
    if (record.test(EngineQueueRecord::NEW_DOWNLOAD_MECHANISM)) {
        return record.test(EngineQueueRecord::GOT_SETTINGS) && !record.test(EngineQueueRecord::ORIGIN_ONLY);
    }
    return !globalData.getCustomerBool(
        "edgeOnly", QBToString(static_cast<long long>(record.calc64(EngineQueueRecord::CID))));
}

bool CLIEngineQueue::addCnCommandIntegrityHeaders(CLIFileAttributes* attr, QBData& message) {
    QBASSERT(CLI_DOWNLOAD_MANAGER, attr != NULL);
    QBJsonLockingData& data = attr->getData();
    std::vector<std::string> missing;
    if (!data.contains(EngineQueueRecord::INTEGRITY_SIGNATURE)) {
        missing.push_back("missing signature");
    }
    if (!data.contains(EngineQueueRecord::INTEGRITY_VERSION)) {
        missing.push_back("missing version");
    }
    if (!data.contains(EngineQueueRecord::SIZE)) {
        missing.push_back("missing file size");
    }
    if (!missing.empty()) {
        if (!attr->test(EngineQueueRecord::SIMPLE_DOWNLOAD_MECHANISM)) {
            QBLOG(CLI_DOWNLOAD_MANAGER, WARN, "Can't add integrity headers in method '", message.getMethod(),
                  "' for URL '", attr->getString(EngineQueueRecord::URL), "' due to ",
                  QBComposeList(missing, ", "));
        }
        return false;
    }
    message.setValue("IntegritySig", attr->getString(EngineQueueRecord::INTEGRITY_SIGNATURE));
    message.setValue("FileId", attr->getString(EngineQueueRecord::INTEGRITY_VERSION));
    message.setValue("FileSize", attr->calc64(EngineQueueRecord::SIZE));
    if (data.contains(EngineQueueRecord::INTEGRITY_MASTER_VERSION)) {
        message.setValue("FileSubId", attr->getString(EngineQueueRecord::INTEGRITY_MASTER_VERSION));
    }
    return true;
}

bool CLIEngineQueue::addRemoveFileCommandHeaders(QBData& message, CLIFileAttributes& record,
                                                 CLIGlobalData& globalData) {
    const std::string url = record.getString(EngineQueueRecord::URL);
    if (!globalData.test(CLIGlobalData::CONNECTED_TO_CN)) {
        QBLOG(CLI_DOWNLOAD_MANAGER, INFO, "Offline, so not removing file with URL '", url, "'");
        return false;
    }
    if (record.test(EngineQueueRecord::NEW_DOWNLOAD_MECHANISM)) {
        if (!addCnCommandIntegrityHeaders(&record, message)) {
            return false;
        }
    } else {
        const int64_t cid = record.calc64(EngineQueueRecord::CID);
        if (cid <= 0) {
            QBLOG(CLI_DOWNLOAD_MANAGER, WARN, "Wrong cid '", cid, "' for file '", url, "'");
            return false;
        }
        message.setValue("Cid", cid);
        message.setValue("Url", url);
    }
    message.setValue("TransId", record.calc64(EngineQueueRecord::TRANS_ID));
    return true;
}

std::list<std::shared_ptr<CLIFileAttributes>> CLIEngineQueue::recordsInKeyOrder(
    CLIFileCollection& collection) {
    std::vector<std::string> keys;
    collection.getKeys(keys);
    std::sort(keys.begin(), keys.end());
    std::list<std::shared_ptr<CLIFileAttributes>> records;
    for (const std::string& key : keys) {
        auto record = std::dynamic_pointer_cast<CLIFileAttributes>(collection.get(key));
        if (record) {
            records.push_back(std::move(record));
        }
    }
    return records;
}
