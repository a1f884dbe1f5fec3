#include "CLIBrainAutoPause.h"

#include "CLIFileAttributes.h"
#include "CLIFileCollection.h"
#include "CLISharedData.h"
#include "QBData.h"
#include "QBFileState.h"
#include "QBGuards.h"
#include "QBLog.h"
#include "QBTimeClock.h"

CLIBrain::AutoPause::AutoPause(CLISharedData& sharedData, CLIFileCollection& files)
    : m_sharedData(sharedData), m_files(files) {}

CLIBrain::AutoPause::~AutoPause() = default;

void CLIBrain::AutoPause::setPauseTime(const FileRecord& record, int64_t timeUsec) {
    if (!record) {
        return;
    }
    const std::string key = record->getKey();
    QBSynchronizedLock lock(*this);
    if (timeUsec == -1) {
        // Cancelling is always allowed: a record flagged for deletion must lose its entry too.
        m_pauseTimes.erase(key);
        return;
    }
    if (record->test(QBFileAttributes::DELETE)) {
        return;
    }
    m_pauseTimes[key] = timeUsec;
}

int64_t CLIBrain::AutoPause::getPauseTime(const std::string& fileKey) {
    QBSynchronizedLock lock(*this);
    const auto found = m_pauseTimes.find(fileKey);
    return found == m_pauseTimes.end() ? -1 : found->second;
}

void CLIBrain::AutoPause::autoPauseFiles() {
    QBSynchronizedLock lock(*this);
    const int64_t now = QBGetTimeUsec();
    for (auto entry = m_pauseTimes.begin(); entry != m_pauseTimes.end();) {
        if (entry->second >= now) {
            ++entry;
            continue;
        }
        CLIFileCollection::FileRecord record = m_files.getFileAttributes(entry->first);
        if (!record) {
            entry = m_pauseTimes.erase(entry);
            continue;
        }
        if (record->calc64(QBFileAttributes::ACTIVE_STREAM_COUNT) > 0) {
            // Someone is watching it: try again at the next pass.
            ++entry;
            continue;
        }
        // The entry leaves the table: the pause a player's serve asked for ends with it. A delay
        // given up meanwhile (a page asked for the download after its player let go) pauses
        // nothing, nor does the serve's own pause of a download that a pause starts again from
        // byte 0 (simple mode, "unpausable"): its next player would wait for every byte again.
        const bool ownDelay = record->calc64(QBFileAttributes::AUTO_PAUSE) > 0;
        const bool serveDelay = record->test(QBFileAttributes::SERVE_AUTO_PAUSE);
        record->erase(QBFileAttributes::SERVE_AUTO_PAUSE);
        const bool unpausable = record->test(QBFileAttributes::UNPAUSABLE);
        const bool downloading = &record->getState() == &QBFileState::S_DOWNLOADING;
        if (!ownDelay && serveDelay && unpausable && downloading) {
            QBLOG(CLI_BRAIN, INFO, "Not pausing '", record->getString(QBFileAttributes::URL),
                  "' after its player let go: a pause would start it again from byte 0.");
        }
        if (!(ownDelay || (serveDelay && !unpausable)) || !downloading) {
            entry = m_pauseTimes.erase(entry);
            continue;
        }
        const std::string url = record->getString(QBFileAttributes::URL);
        QBLOG(CLI_BRAIN, INFO, "Auto-pausing '", url, "'.");
        record->setBool(QBFileAttributes::AUTO_PAUSE_QUEUED, true);
        QBData pause("PAUSE");
        pause.setValue("CustomerID", record->calc64(QBFileAttributes::CID));
        pause.setValue("URL", url);
        pause.setValue("Reason", "autopause");
        m_sharedData.enqueue(CLISharedData::DOWNLOAD_MANAGER_QUEUE, pause.serialize());
        entry = m_pauseTimes.erase(entry);
    }
}
