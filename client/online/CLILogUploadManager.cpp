/*
 * Runs log uploads on a worker thread that polls two flags. requestUpload sets the flags under the
 * request lock, and onThreadLoop consumes them and hands the work to the uploader. The callbacks
 * installed by the constructor let a stop of this thread cut a run short.
 */
#include "CLILogUploadManager.h"

#include "QBGuards.h"
#include "QBLog.h"

CLILogUploadManager::CLILogUploadManager(CLIProxyManager* proxyManager) : m_uploader(proxyManager) {
    // A stop of the thread ends a run at once instead of after its retry sleeps.
    m_uploader.setSleepFunction([this](int64_t usec) { sleepUnlessStopped(usec); });
    m_uploader.setStopCheck([this] { return isStopRequested(); });
}

CLILogUploadManager::~CLILogUploadManager() = default;

void CLILogUploadManager::onThreadStartup() {}

void CLILogUploadManager::onThreadShutdown() {}

void CLILogUploadManager::requestUpload(bool resend) {
    QBLOG(CLI_LOG_UPLOAD_MANAGER, INFO, "Request came in, resend ", resend ? 1 : 0);
    QBSynchronizedLock lock(&m_requestLock);
    if (resend) {
        m_resendRequested = true;
    }
    if (m_uploadRequested) {
        QBLOG(CLI_LOG_UPLOAD_MANAGER, INFO, "There is a log uploading session on going, new uploading request is ignored");
    } else {
        m_uploadRequested = true;
    }
}

void CLILogUploadManager::_resendIfRequested() {
    if (m_resendRequested) {
        QBLOG(CLI_LOG_UPLOAD_MANAGER, INFO, "Resending log and dump files");
        m_uploader.renameSentFilesForResend();
        m_resendRequested = false;
    }
}

int64_t CLILogUploadManager::onThreadLoop() {
    QBMutexLock(m_requestLock._mutex);
    if (m_uploadRequested) {
        // A resend that arrives during the rename waits for the lock, so its flag survives for the
        // next run.
        _resendIfRequested();
        // The run goes with both locks released: requests keep coming in meanwhile.
        QBMutexUnlock(m_requestLock._mutex);
        QBMutexUnlock(_mutex);
        m_uploader.processLogFiles();
        // The locks come back in the order _mutex, then request lock, because the caller expects
        // _mutex held again.
        QBMutexLock(_mutex);
        QBMutexLock(m_requestLock._mutex);
        // A pending resend keeps the run wanted for the next loop.
        if (!m_resendRequested) {
            m_uploadRequested = false;
        }
    }
    QBMutexUnlock(m_requestLock._mutex);
    return kLoopUsec;
}
