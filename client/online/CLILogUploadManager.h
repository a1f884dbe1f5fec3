// The worker thread "CLILogUploadManager" that uploads the rotated logs and crash dumps on
// request. requestUpload marks a run as wanted; the thread looks once a second and then runs
// its CLILogUploader with every lock released, so that requests keep coming in meanwhile. A
// plain request during a run is dropped (that run sends the newly rotated file too, or the next
// periodic one does); a resend during a run is kept and causes another run, which first renames
// the sent files back to ".upload".
//
// Made and started by the housekeeping thread with the client's proxy manager, which must
// outlive it. requestUpload may be called from any thread; the two flags are guarded by the
// request lock, never held during a run. Log lines go to the channel CLI_LOG_UPLOAD_MANAGER.
#pragma once

#include <cstdint>

#include "CLILogUploader.h"
#include "QBSynchronizedObject.h"
#include "QBThreadObject.h"

class CLIProxyManager;

class CLILogUploadManager : public QBThreadObject {
public:
    static constexpr const char* kThreadName = "CLILogUploadManager";
    static constexpr int64_t kLoopUsec = 1000000;

    // proxyManager: borrowed, may be null (no proxy).
    explicit CLILogUploadManager(CLIProxyManager* proxyManager);
    ~CLILogUploadManager() override;

    void onThreadStartup() override;
    int64_t onThreadLoop() override;
    void onThreadShutdown() override;

    // Asks for a run; resend: the run first renames the sent files back to ".upload".
    virtual void requestUpload(bool resend);

    // The uploader, for its test seams; touch it only while the thread is not running.
    CLILogUploader& uploader() { return m_uploader; }

private:
    void _resendIfRequested();

    QBSynchronizedObject m_requestLock;
    bool m_uploadRequested = false;
    bool m_resendRequested = false;
    CLILogUploader m_uploader;
};
