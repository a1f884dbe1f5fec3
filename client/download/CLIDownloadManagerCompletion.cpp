// The engine's completion commands that a File posts to be handled outside its own update
// ("TRY_COMPLETE", "GO_SIMPLE"), and the restart of interrupted downloads after a login.
#include <memory>
#include <string>

#include "CLIDownloadManager.h"
#include "CLIDownloadManagerFile.h"
#include "CLIDownloadTurns.h"
#include "CLIEngineQueue.h"
#include "CLIFileAttributes.h"
#include "CLIFileCollection.h"
#include "CLISharedData.h"
#include "QBComposeKey.h"
#include "QBData.h"
#include "QBFileState.h"
#include "QBLog.h"
#include "QBNetUrl.h"

CLIDownloadManager::File* CLIDownloadManager::_completionFile(QBData& message, const std::string& name,
                                                              bool simple) {
    const int32_t cid = message.getInt("cid");
    const std::string url = message.getValue("url");
    const std::string key = QBComposeKey(cid, url);
    if (!QBIsValidHttpUrl(url)) {
        QBLOG(CLI_DOWNLOAD_MANAGER, WARN, "Received ", name, " for '", key, "' but invalid URL '", url,
              "', ignoring.");
        return nullptr;
    }
    if (cid < 0) {
        QBLOG(CLI_DOWNLOAD_MANAGER, WARN, "Received ", name, " for '", key, "' but CID '", cid,
              "' out of range, ignoring.");
        return nullptr;
    }
    std::shared_ptr<CLIFileAttributes> record;
    if (_fileCollection != nullptr) {
        record = _fileCollection->getFileAttributes(QBFileAttributes::makeFileKey(cid, url));
    }
    if (!record) {
        QBLOG(CLI_DOWNLOAD_MANAGER, WARN, "Received ", name, " for '", key,
              "' but no CLIFileAttributes (file already deleted?), ignoring.");
        return nullptr;
    }
    const QBFileState& state = record->getState();
    if (&state == &QBFileState::S_COMPLETE) {
        QBLOG(CLI_DOWNLOAD_MANAGER, INFO, "Received ", name, " for '", key, "' but already COMPLETE, ignoring.");
        return nullptr;
    }
    if (!record->test(CLIFileAttributes::NEW_DOWNLOAD_MECHANISM)) {
        QBLOG(CLI_DOWNLOAD_MANAGER, INFO, "Received ", name, " for '", key, "' in state '", state.toString(),
              "', but it isn't using the new mechanism, ignoring.");
        return nullptr;
    }
    if (simple && !record->test(CLIFileAttributes::SIMPLE_DOWNLOAD_MECHANISM)) {
        QBLOG(CLI_DOWNLOAD_MANAGER, INFO, "Received ", name, " for '", key, "' in state '", state.toString(),
              "', but simple flag not set, ignoring.");
        return nullptr;
    }
    // A TRY_COMPLETE whose File was closed since (paused, cut and fetched again, closed for a
    // deletion) is stale: a File opened for it would start the download from byte 0 and be
    // finished over nothing.
    if (!simple && findFileByKey(key) == nullptr) {
        QBLOG(CLI_DOWNLOAD_MANAGER, INFO, "Received ", name, " for '", key, "' in state '", state.toString(),
              "', but no File downloads it any more, ignoring.");
        return nullptr;
    }
    File* file = _openFile(record);
    if (file == nullptr) {
        QBLOG(CLI_DOWNLOAD_MANAGER, WARN, "Unable to create file for '", key, "', ignoring.");
        return nullptr;
    }
    QBLOG(CLI_DOWNLOAD_MANAGER, INFO, "Got file for '", key, "' in ", name, ".");
    return file;
}

void CLIDownloadManager::_onTRYCOMPLETE(QBData& message) {
    File* file = _completionFile(message, "TRY_COMPLETE", false);
    if (file != nullptr && file->onTRYCOMPLETE()) {
        _closeFile(file->getRecord().getKey());
    }
}

void CLIDownloadManager::_onGOSIMPLE(QBData& message) {
    File* file = _completionFile(message, "GO_SIMPLE", true);
    if (file == nullptr) {
        return;
    }
    const std::string key = QBComposeKey(message.getInt("cid"), message.getValue("url"));
    if (file->isSimpleMode()) {
        QBLOG(CLI_DOWNLOAD_MANAGER, INFO, "Received GO_SIMPLE for '", key, "' in state '",
              file->getRecord().getState().toString(), "', but already in simple download mode, ignoring.");
        return;
    }
    if (!file->switchToSimpleDownloadMode()) {
        QBLOG(CLI_DOWNLOAD_MANAGER, WARN, "File '", key, "' was unable to switch to simple download mode.");
        return;
    }
    QBLOG(CLI_DOWNLOAD_MANAGER, INFO, "File '", key, "' switching to simple download mode.");
    // Opened again, in simple mode, by the DOWNLOAD that its waiting end posted; it goes on in its
    // own turn rather than waiting behind its account's others.
    m_turns->keepTurn(file->getRecord());
    _closeFile(file->getRecord().getKey());
}

void CLIDownloadManager::resumeDisconnectedFiles() {
    for (const auto& record : _recordsInKeyOrder()) {
        const QBFileState& state = record->getState();
        const bool waitsForControlPlane =
            &state == &QBFileState::S_DISCONNECTED ||
            (&state == &QBFileState::S_WAITING && !isOfflineDownloadAllowed(_config, *record));
        if (!waitsForControlPlane || record->test(CLIFileAttributes::DELETE)) {
            continue;
        }
        QBData message("DOWNLOAD");
        message.setValue("CustomerID", record->calc64(CLIFileAttributes::CID));
        message.setValue("URL", record->getString(CLIFileAttributes::URL));
        // The engine's own start again: a PAUSE that comes before it holds.
        message.setValue(CLIEngineQueue::RESTART_HEADER, "true");
        record->setBool(CLIFileAttributes::RESUMING, true);
        _sharedData.enqueue(CLISharedData::DOWNLOAD_MANAGER_QUEUE, message.serialize());
    }
}
