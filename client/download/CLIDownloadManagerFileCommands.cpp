// CLIDownloadManager::File: the engine's commands that act on an open download.
#include "CLIDownloadManagerFile.h"
#include "CLIFileAttributes.h"
#include "CLIPauseReason.h"
#include "QBFileState.h"
#include "QBLog.h"

bool CLIDownloadManager::File::onPAUSE(const PauseReason& reason) {
    const QBFileState& state = m_fileAttr->getState();
    // (DISCONNECTED: an offline end that a later start takes up again.)
    if (&state != &QBFileState::S_DOWNLOADING && &state != &QBFileState::S_WAITING &&
        &state != &QBFileState::S_DISCONNECTED) {
        QBLOG(CLI_DOWNLOAD_MANAGER_FILE, WARN, "Received PAUSE for '", _url, "' in state '", state.toString(),
              ", ignoring.");
        return false;
    }
    QBLOG(CLI_DOWNLOAD_MANAGER_FILE, INFO, "Received PAUSE for '", _url, "' in state '", state.toString(),
          ", pausing.");
    if (&reason == &PauseReason::USER) {
        m_fileAttr->erase(CLIFileAttributes::ERROR);
        m_fileAttr->erase(CLIFileAttributes::SUB_ERROR);
        m_fileAttr->erase(CLIFileAttributes::ERROR_STRING);
    }
    _finishDownload(QBFileState::S_PAUSED, reason);
    return true;
}
