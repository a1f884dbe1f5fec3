// The housekeeping thread "CLIBrain". Once a second it drains "CLIBrain_CommandQueue", runs the
// tasks of every pass (deferred deletions, auto-pauses, pending state reports, one sample of the
// machine's CPU use, published in the global data) and six groups of periodic tasks on their own
// timers: every 10 s the state file's changes and the EULA work, every 30 s the retry of downloads
// a server refused with 503, every minute the cache upkeep, every half hour a full save of the
// state file and the search for files missing their metadata, every four hours the removal of
// administrative downloads, and log uploads at the configured period. Every timer starts at 0, so the first pass runs every group.
// "RUN_PERIODIC_TASKS" runs every group at once and is answered with "RUN_PERIODIC_TASKS_DONE".
//
// The task groups live in files by concern: CLIBrain.cpp (thread, pass, commands, log uploads,
// install CP code), CLIBrainPurge.cpp (cache purge, deferred deletion, auto-pause and the other
// file upkeep), CLIBrainEula.cpp (accepteula.txt, EULA reports, upload pause) and CLIBrainLoad.cpp
// (the service's own CPU and memory use). The nested classes have headers of their own.
//
// Ownership: the client builds the brain after the proxy manager and starts its thread; it stops
// and joins it first at shutdown. The brain borrows the shared data, global data, configuration,
// state file, record collection and proxy manager (may be null), and owns the log-upload manager,
// whose thread it starts at its own thread start and stops at its thread end.
//
// Threads: the pass runs on the thread "CLIBrain" under the object's lock. Other threads enter
// only through the command queue and through markFileForDeletion, scheduleAutoPause and
// DeleteFileA::setDelete, which take the lock of the auto-pause table or of the deletion list,
// never the object's lock; callers hold no record lock then (the order is the table or list, then
// the collection, then a record). getSystemCpuPercent reads an atomic value. Messages go to
// CLI_BRAIN.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "CLIEngineQueue.h"
#include "ICLIHousekeeping.h"
#include "QBThreadObject.h"
#include "QBTimer.h"

class CLIFileAttributes;
class CLIFileCollection;
class CLIGlobalData;
class CLILogUploadManager;
class CLIProxyManager;
class CLISharedData;
class QBData;
class QBJsonLockingData;
class QBPersistentData;

class CLIBrain : public QBThreadObject, public ICLIHousekeeping {
public:
    class AutoPause;
    class DeleteFileA;
    class SendStateReport;
    class SystemCpuMonitor;

    using FileRecord = ICLIHousekeeping::FileRecord;

    static constexpr const char* kThreadName = "CLIBrain";
    static constexpr int64_t kPassUsec = 1000000;
    static constexpr int64_t k10SecondUsec = 10000000;
    static constexpr int64_t k30SecondUsec = 30000000;
    static constexpr int64_t kMinuteUsec = 60000000;
    static constexpr int64_t kHalfHourUsec = 1800000000;
    static constexpr int64_t kFourHourUsec = 14400000000;

    // Commands and answers.
    static constexpr const char* kRunPeriodicTasks = "RUN_PERIODIC_TASKS";
    static constexpr const char* kRunPeriodicTasksDone = "RUN_PERIODIC_TASKS_DONE";

    // The service's own load. The CPU share is computed over at least kCpuSampleMinUsec of real
    // time, so that a short burst (a forced run a second after the last) decides nothing.
    static constexpr int64_t kCpuWarnPercent = 30;
    static constexpr int64_t kCpuAbortPercent = 90;
    static constexpr int64_t kCpuSampleMinUsec = 10000000;
#if defined(__SANITIZE_ADDRESS__)
    // The resident size of a sanitizer build counts shadow memory, and the quarantine of freed
    // blocks besides (256 MiB by default): a service that allocates and frees a lot (several
    // downloads and their players) fills it within a minute without holding any more.
    static constexpr int64_t kMemoryScale = 4;
    static constexpr int64_t kQuarantineBytes = int64_t{256} << 20;
#else
    static constexpr int64_t kMemoryScale = 1;
    static constexpr int64_t kQuarantineBytes = 0;
#endif
    static constexpr int64_t kMemoryWarnBytes = 0x2800000 * kMemoryScale + kQuarantineBytes;
    static constexpr int64_t kMemoryAbortBytes = 0x6400000 * kMemoryScale + kQuarantineBytes;

    // The cache purge.
    static constexpr int kPurgeDeletionCap = 300;
    static constexpr int64_t kDefaultMaxCacheFiles = 1000;
    static constexpr int64_t kPurgeMinAgeSeconds = 86400;
    static constexpr int64_t kKnownGoodKeepSeconds = 3600;

    // Install CP codes and EULA lines.
    static constexpr int64_t kTarnInstallCpCode = 89538;
    static constexpr const char* kEulaFileName = "accepteula.txt";
    static constexpr const char* kDefaultEulaPrefix = "78333_";

    // The outside facts the brain reads, replaceable for tests. system() gives the real ones.
    struct Probes {
        // The text of /proc/stat; false when it cannot be read.
        std::function<bool(std::string& text)> readSystemStat;
        // User plus system CPU time of the own process, microseconds (0 when unknown).
        std::function<int64_t()> processCpuUsec;
        // Resident size of the own process, bytes (0 when unknown).
        std::function<int64_t()> processMemoryBytes;
        // Hands the memory the process freed back to the system (the allocator keeps freed
        // pages otherwise, and the resident size counts them as if they were still held).
        std::function<void()> releaseFreedMemory;
        // The number of online processors.
        std::function<int64_t()> processorCount;
        // Sleeps, as the abort path waits for its last log lines.
        std::function<void(int64_t usec)> sleepUsec;
        // Ends the process. A test's replacement may return: the task then stops.
        std::function<void()> abort;

        static Probes system();
    };

    // Starts a download again, in the turn of the call's account (none: the engine's own start);
    // CLIEngineQueue::downloadFile unless a test replaces it.
    using DownloadStarter =
        std::function<void(CLIFileAttributes& record, const std::optional<CLIEngineQueue::Call>& call)>;
    // Asks the log-upload thread for a run; by default the owned manager's requestUpload.
    using LogUploadRequester = std::function<void(bool resend)>;

    // Everything but the proxy manager must outlive the brain. Builds the log-upload manager
    // (with the proxy manager), the auto-pause table, the deletion list (re-queueing records
    // flagged "delete"), the state-report list and the system CPU sampler.
    CLIBrain(CLISharedData& sharedData, CLIGlobalData& globalData, QBJsonLockingData& configuration,
             QBPersistentData& persistentData, CLIFileCollection& files, CLIProxyManager* proxyManager,
             Probes probes = Probes::system());
    ~CLIBrain() override;
    CLIBrain(const CLIBrain&) = delete;
    CLIBrain& operator=(const CLIBrain&) = delete;

    void test() override;
    void onThreadStartup() override;
    // One pass, then the burn-in of the install CP code when its time came; always kPassUsec.
    int64_t onThreadLoop() override;
    void onThreadShutdown() override;

    // ---- Any thread ----
    // flag set: cancels the record's auto-pause, then DeleteFileA::setDelete(record, true);
    // flag clear: DeleteFileA::setDelete(record, false). A null record does nothing.
    void markFileForDeletion(const FileRecord& record, bool flag) override;
    // When the record's autoPause (seconds) is above 0: its pause time = now + autoPause; without
    // one, when a player's serve asked for its pause ("serveAutoPause"): now + one second.
    void scheduleAutoPause(const FileRecord& record) override;
    // The machine's CPU use in percent; -1.0 until two samples were taken. No lock.
    double getSystemCpuPercent() const;
    AutoPause& getAutoPause() { return *m_autoPause; }
    DeleteFileA& getDeleteFileA() { return *m_deleteFileA; }
    // The pending state reports: the housekeeping thread only.
    SendStateReport& getSendStateReport() { return *m_sendStateReport; }

    // ---- Set-up, before the thread starts ----
    void setDownloadStarter(DownloadStarter starter) { m_startDownload = std::move(starter); }
    void setLogUploadRequester(LogUploadRequester requester);

    // ---- The housekeeping thread only (public for the tests that drive single tasks) ----
    void runPeriodicTasks();
    void processCommandQueue();
    void uploadLogFiles(bool forced, bool resend);
    void updateLogUploadPeriod();
    void startBurnInTimer();
    void burnInInstallationCpCode();
    void searchFilesMissingMetadata();
    bool isForcedRunPending() const { return m_forcedRun; }
    const QBTimer& getLogUploadTimer() const { return m_logUploadTimer; }
    bool hasBurnInTimer() const { return m_burnInTimer != nullptr; }

    // CLIBrainPurge.cpp
    void startFilesBlockedOnHTTP503();
    void deleteKnownGoodFiles();
    void purgeCache();
    void removeObsoleteFiles();
    void deleteAdminDownloads();
    void verifyGlobalFileList();
    // Every download's challenges left unanswered past their lifetime go from its record, and no
    // account's figures count them any more. A download that calls without a path waited for
    // while other accounts' proofs were in the making goes into the cache once none is (every 10
    // seconds), the first waiting account's that its bounds leave room for, and starts in the
    // turns of the accounts that waited.
    void dropVoidChecks();
    void removeLegacyControlPanel();

    // CLIBrainEula.cpp
    void acceptEULAs();
    bool acceptEULA(const std::string& line);
    void sendRecentEULAs();
    void checkIfUploadsAreUnpaused();
    // The text of the report of one version to the control plane.
    static std::string eulaReportText(const std::string& version, const std::string& time);

    // CLIBrainLoad.cpp: the service's CPU share since the last computed sample (at least
    // kCpuSampleMinUsec ago) and its resident size, recorded in the global data; either running
    // away ends the process. The resident size is read after what the process freed went back to
    // the system (the pass's journal append just before has freed its copies of the records), so
    // that it tells what the service holds.
    void updateCPUAndMemory();
    int64_t getLastCpuPercent() const { return m_lastCpuPercent; }

private:
    using Task = void (CLIBrain::*)();

    // runPeriodicTasks, step by step.
    void _runPassTasks();
    // Runs the task when the timer expired or the run is forced (which restarts the timer too).
    void _runGroup(QBTimer& timer, bool forced, Task task);
    void _run10SecondTasks();
    void _run30SecondTasks();
    void _runMinuteTasks();
    void _runHalfHourTasks();
    void _runFourHourTasks();
    void _runLogUploadGroup(bool forced);
    void _finishForcedRun();

    // One command of the queue.
    void _processCommand(const std::string& entry);
    void _onStateMessage(const QBData& message);

    // CLIBrainPurge.cpp helpers.
    struct CacheUsage;
    bool _measureCache(const std::string& cachePath, CacheUsage& usage);
    // Lists into usage the files the purge may delete in the folder open as fd, at "below" from
    // the cache folder ("" for the cache folder itself), and in the layout's folders in it; takes
    // the descriptor.
    static void _listServiceFiles(int fd, const std::string& below, CacheUsage& usage);
    void _deleteStrayFiles(const std::string& cachePath, CacheUsage& usage);
    void _deleteOldestCachedFiles(CacheUsage& usage);

    // CLIBrainEula.cpp helpers.
    bool _readEulaFile(const std::string& path, std::string& text);
    void _onFirstEulaAcceptance();
    void _post(const std::string& queue, const QBData& message);

    // CLIBrainLoad.cpp helpers.
    int64_t _processorCount();
    // Logs everything for a second, then ends the process.
    void _abortProcess();

    CLISharedData& m_sharedData;
    CLIGlobalData& m_globalData;
    QBTimer m_10SecondTimer;
    QBTimer m_30SecondTimer;
    QBTimer m_minuteTimer;
    QBTimer m_halfHourTimer;
    QBTimer m_fourHourTimer;
    QBTimer m_logUploadTimer;
    std::unique_ptr<QBTimer> m_burnInTimer;
    std::unique_ptr<AutoPause> m_autoPause;
    std::unique_ptr<DeleteFileA> m_deleteFileA;
    std::unique_ptr<SendStateReport> m_sendStateReport;
    std::unique_ptr<SystemCpuMonitor> m_systemCpuMonitor;
    QBJsonLockingData& m_configuration;
    QBPersistentData& m_persistentData;
    CLIFileCollection& m_files;
    // The CPU time at the last computed sample (0: none yet), that sample's clock time and the
    // share it gave.
    int64_t m_previousCpuUsec = 0;
    int64_t m_previousCpuSampleUsec = 0;
    int64_t m_lastCpuPercent = 0;
    int64_t m_processors = 0;
    bool m_forcedRun = false;
    int64_t m_forcedRunStartUsec = 0;
    CLILogUploadManager* m_logUploadManager = nullptr;
    Probes m_probes;
    DownloadStarter m_startDownload;
    LogUploadRequester m_requestLogUpload;
};
