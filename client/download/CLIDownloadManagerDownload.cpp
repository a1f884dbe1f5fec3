// The engine's download and pause commands: the operations other threads call to start and
// pause a download, and their handlers on the engine's thread.
#include <string>

#include "CLIDownloadManager.h"
#include "CLIFileAttributes.h"
#include "CLIFileStateGuard.h"
#include "CLIGlobalData.h"
#include "CLIPauseReason.h"
#include "CLISharedData.h"
#include "QBData.h"
#include "QBFileState.h"
#include "QBLog.h"

namespace {

// Whether the engine should be asked: online, or the record downloads without the control plane.
bool engineMayAct(CLIGlobalData& globalData, QBJsonLockingData& configuration, const CLIFileAttributes& record) {
    return globalData.test(CLIGlobalData::CONNECTED_TO_CN) ||
           CLIDownloadManager::isOfflineDownloadAllowed(configuration, record);
}

}  // namespace

void CLIDownloadManager::downloadFile(CLIGlobalData& globalData, CLISharedData& sharedData,
                                      QBJsonLockingData& configuration, CLIFileAttributes* record) {
    if (record == nullptr) {
        QBLOG(CLI_DOWNLOAD_MANAGER, WARN, "downloadFile passed null FileAttributes pointer! Doing nothing.");
        return;
    }
    if (engineMayAct(globalData, configuration, *record)) {
        QBLOG(CLI_DOWNLOAD_MANAGER, INFO, "Sending download message to DownloadManager.");
        QBData message("DOWNLOAD");
        message.setValue("CustomerID", record->calc64(CLIFileAttributes::CID));
        message.setValue("URL", record->getString(CLIFileAttributes::URL));
        message.setValue("AppName", record->getString(CLIFileAttributes::APP_NAME));
        sharedData.enqueue(CLISharedData::DOWNLOAD_MANAGER_QUEUE, message.serialize());
        return;
    }
    QBLOG(CLI_DOWNLOAD_MANAGER, INFO, "Client is offline, setting '", record->getString(CLIFileAttributes::URL),
          "' to a disconnected state.");
    record->getStateGuard().transition(QBFileState::S_DISCONNECTED);
}

void CLIDownloadManager::pauseFile(const PauseReason& reason, CLIGlobalData& globalData, CLISharedData& sharedData,
                                   QBJsonLockingData& configuration, CLIFileAttributes* record) {
    if (record == nullptr) {
        QBLOG(CLI_DOWNLOAD_MANAGER, WARN, "pauseFile passed null FileAttributes pointer! Doing nothing.");
        return;
    }
    if (engineMayAct(globalData, configuration, *record)) {
        QBLOG(CLI_DOWNLOAD_MANAGER, INFO, "Sending pause message to DownloadManager.");
        QBData message("PAUSE");
        message.setValue("CustomerID", record->calc64(CLIFileAttributes::CID));
        message.setValue("URL", record->getString(CLIFileAttributes::URL));
        message.setValue("Reason", reason.toString());
        sharedData.enqueue(CLISharedData::DOWNLOAD_MANAGER_QUEUE, message.serialize());
        return;
    }
    QBLOG(CLI_DOWNLOAD_MANAGER, INFO, "Client is offline, pausing '", record->getString(CLIFileAttributes::URL),
          "'");
    if (record->getStateGuard().transition(QBFileState::S_PAUSED)) {
        record->setString(CLIFileAttributes::PAUSE_REASON, reason.toString());
    }
}
