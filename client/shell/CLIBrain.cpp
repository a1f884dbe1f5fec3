/*
 * Does the client's recurring housekeeping on one thread. Each pass first empties a command queue
 * and runs the short tasks, then runs the slower groups whose timers are due; a queued command can
 * force those groups to run at once, and their completion is reported to two other queues. Startup
 * sets the timer durations and must come before the first pass. Log uploads are handed to a
 * separate manager that is started and stopped with this thread. Other threads only mark files for
 * deletion or pausing, and a later pass acts on the marks.
 */
#include "CLIBrain.h"

#include <unistd.h>

#include <utility>
#include <vector>

#include "CLIBrainAutoPause.h"
#include "CLIBrainDeleteFileA.h"
#include "CLIBrainSendStateReport.h"
#include "CLIBrainSystemCpuMonitor.h"
#include "CLIConfig.h"
#include "CLIEngineQueue.h"
#include "CLIFileAttributes.h"
#include "CLIFileCollection.h"
#include "CLIGlobalData.h"
#include "CLILogUploadManager.h"
#include "CLIOnlineQueue.h"
#include "CLISharedData.h"
#include "QBAbort.h"
#include "QBData.h"
#include "QBDelete.h"
#include "QBGuards.h"
#include "QBJsonLockingData.h"
#include "QBLog.h"
#include "QBLogChannelConfig.h"
#include "QBLogFileWriter.h"
#include "QBPersistentData.h"
#include "QBPlatformProcFs.h"
#include "QBString.h"
#include "QBSystemInfo.h"
#include "QBSystemMonitor.h"
#include "QBThread.h"
#include "QBTimeClock.h"

namespace {

// Compared with the end of a command's name, so the same request is recognized with different
// prefixes.
constexpr const char* UPLOAD_LOG_FILES_SUFFIX = "UPLOADLOGFILES";
constexpr const char* RESEND_LOG_FILES_SUFFIX = "CN_CLI_RESENDLOGFILES";
constexpr const char* STATE_MESSAGE = "STATEMSG";
constexpr const char* SEARCH_MESSAGE = "QBP/1.0 CLI_CN_SEARCH";

template <typename Function>
void keepOrDefault(Function& probe, const Function& fallback) {
    if (!probe) {
        probe = fallback;
    }
}

}  // namespace

// Gathers the brain's calls to the operating system in one replaceable set. readProcFile signals
// success with 0, which becomes true here; the processor count is passed on as sysconf gives it,
// including -1 on failure.
CLIBrain::Probes CLIBrain::Probes::system() {
    Probes probes;
    probes.readSystemStat = [](std::string& text) { return qbplatform::readProcFile("stat", text) == 0; };
    probes.processCpuUsec = [] { return QBGetProcessCpuTimes(); };
    probes.processMemoryBytes = [] { return QBGetProcessMemoryUse(); };
    probes.releaseFreedMemory = [] { QBReleaseFreedMemory(); };
    probes.processorCount = [] { return static_cast<int64_t>(::sysconf(_SC_NPROCESSORS_ONLN)); };
    probes.sleepUsec = [](int64_t usec) { QBThreadSleep(usec); };
    probes.abort = [] { QBAbort(); };
    return probes;
}

CLIBrain::CLIBrain(CLISharedData& sharedData, CLIGlobalData& globalData, QBJsonLockingData& configuration,
                   QBPersistentData& persistentData, CLIFileCollection& files, CLIProxyManager* proxyManager,
                   Probes probes)
    : m_sharedData(sharedData),
      m_globalData(globalData),
      m_autoPause(std::make_unique<AutoPause>(sharedData, files)),
      m_deleteFileA(std::make_unique<DeleteFileA>(files)),
      m_sendStateReport(std::make_unique<SendStateReport>(globalData, configuration, proxyManager)),
      m_configuration(configuration),
      m_persistentData(persistentData),
      m_files(files),
      m_probes(std::move(probes)) {
    // A test gives only the probes it cares about; the rest read the system.
    const Probes defaults = Probes::system();
    keepOrDefault(m_probes.readSystemStat, defaults.readSystemStat);
    keepOrDefault(m_probes.processCpuUsec, defaults.processCpuUsec);
    keepOrDefault(m_probes.processMemoryBytes, defaults.processMemoryBytes);
    keepOrDefault(m_probes.releaseFreedMemory, defaults.releaseFreedMemory);
    keepOrDefault(m_probes.processorCount, defaults.processorCount);
    keepOrDefault(m_probes.sleepUsec, defaults.sleepUsec);
    keepOrDefault(m_probes.abort, defaults.abort);
    // Must follow the filling of the probes: the monitor is given readSystemStat here, and before
    // that step it could be empty.
    m_systemCpuMonitor = std::make_unique<SystemCpuMonitor>(m_probes.readSystemStat);
    m_logUploadManager = new CLILogUploadManager(proxyManager);
    // Passing null installs the default requester, which takes the manager's pointer, so the
    // manager has to exist first.
    setLogUploadRequester(nullptr);
    m_startDownload = [this](CLIFileAttributes& record, const std::optional<CLIEngineQueue::Call>& call) {
        CLIEngineQueue::downloadFile(m_globalData, m_sharedData, m_configuration, &record, call);
    };
}

CLIBrain::~CLIBrain() {
    // The manager is owned through a raw pointer and has to be freed by hand. The default
    // requester holds the same pointer and must not be called after this.
    QBDeleteOrDie(m_logUploadManager);
}

void CLIBrain::test() {
    QBThreadObject::test();
}

// An empty requester brings back the default, so m_requestLogUpload can be called without checking
// it first.
void CLIBrain::setLogUploadRequester(LogUploadRequester requester) {
    if (requester) {
        m_requestLogUpload = std::move(requester);
        return;
    }
    CLILogUploadManager* manager = m_logUploadManager;
    m_requestLogUpload = [manager](bool resend) { manager->requestUpload(resend); };
}

double CLIBrain::getSystemCpuPercent() const {
    return m_systemCpuMonitor->getValue();
}

// ---- The thread ----

void CLIBrain::onThreadStartup() {
    // Started before the first pass, which may already ask for an upload.
    m_logUploadManager->start(CLILogUploadManager::kThreadName);
    m_10SecondTimer.duration = k10SecondUsec;
    m_30SecondTimer.duration = k30SecondUsec;
    m_minuteTimer.duration = kMinuteUsec;
    m_halfHourTimer.duration = kHalfHourUsec;
    m_fourHourTimer.duration = kFourHourUsec;
    updateLogUploadPeriod();
    startBurnInTimer();
    verifyGlobalFileList();
    removeLegacyControlPanel();
    acceptEULAs();
}

int64_t CLIBrain::onThreadLoop() {
    runPeriodicTasks();
    // Runs once: the reset leaves the pointer null. It is also null when startBurnInTimer found
    // nothing to wait for.
    if (m_burnInTimer && m_burnInTimer->isExpired()) {
        burnInInstallationCpCode();
        m_burnInTimer.reset();
    }
    return kPassUsec;
}

void CLIBrain::onThreadShutdown() {
    m_logUploadManager->stop(false);
    m_logUploadManager->stop(true);
}

// ---- The pass ----

void CLIBrain::runPeriodicTasks() {
    // Comes first because it reads the commands: a request to force the periodic tasks is then
    // honored in this same pass.
    _runPassTasks();
    // Read once so that the groups below agree on it; _finishForcedRun clears the member at the
    // end.
    const bool forced = m_forcedRun;
    if (forced) {
        QBLOG(CLI_BRAIN, TRACE, "Brain got a request to force periodic tasks: start ", m_forcedRunStartUsec);
    }
    _runGroup(m_10SecondTimer, forced, &CLIBrain::_run10SecondTasks);
    _runGroup(m_30SecondTimer, forced, &CLIBrain::_run30SecondTasks);
    _runGroup(m_minuteTimer, forced, &CLIBrain::_runMinuteTasks);
    _runGroup(m_halfHourTimer, forced, &CLIBrain::_runHalfHourTasks);
    _runGroup(m_fourHourTimer, forced, &CLIBrain::_runFourHourTasks);
    _runLogUploadGroup(forced);
    if (forced) {
        _finishForcedRun();
    }
}

void CLIBrain::_runPassTasks() {
    processCommandQueue();
    m_deleteFileA->deleteMarkedFiles();
    m_autoPause->autoPauseFiles();
    // Repeated each pass so that a changed setting or override takes effect without a restart.
    updateLogUploadPeriod();
    m_sendStateReport->sendPendingStateMsgs();
    // Sampled before the value is published below, so the global data gets this pass's figure.
    m_systemCpuMonitor->sample();
    // The local API's performance query reads it from the global data.
    m_globalData.setSystemCpuPercent(m_systemCpuMonitor->getValue());
    // The monitor is updated only while this log level is on, the same condition under which the
    // 30-second group prints it.
    if (QBLOG_ENABLED(QB_SYSTEM_MONITOR, INFO)) {
        QBSystemMonitor::getInstance()->update();
    }
    QBLog::channelConfig().purgeExpiredTokens();
}

// Runs a group when its timer is due or the run is forced. A forced run starts a new period:
// forced 50 seconds into a minute, the group is next due 60 seconds later, not 10. The timer
// restarts before the task, so the task's own running time counts towards the period.
void CLIBrain::_runGroup(QBTimer& timer, bool forced, Task task) {
    const bool due = timer.checkAndRestart();
    if (forced) {
        timer.restart();
    }
    if (due || forced) {
        (this->*task)();
    }
}

void CLIBrain::_run10SecondTasks() {
    m_persistentData.persistChanges();
    dropVoidChecks();
    // These steps wait for a connection to the CN, while the others in this group run offline too.
    if (m_globalData.test(CLIGlobalData::CONNECTED_TO_CN)) {
        acceptEULAs();
        sendRecentEULAs();
        checkIfUploadsAreUnpaused();
    }
    updateCPUAndMemory();
}

void CLIBrain::_run30SecondTasks() {
    startFilesBlockedOnHTTP503();
    if (QBLOG_ENABLED(QB_SYSTEM_MONITOR, INFO)) {
        QBLOG(QB_SYSTEM_MONITOR, INFO, QBSystemMonitor::getInstance()->toString());
    }
}

void CLIBrain::_runMinuteTasks() {
    deleteKnownGoodFiles();
    purgeCache();
    removeObsoleteFiles();
}

void CLIBrain::_runHalfHourTasks() {
    m_persistentData.saveAll();
    searchFilesMissingMetadata();
}

void CLIBrain::_runFourHourTasks() {
    deleteAdminDownloads();
}

void CLIBrain::_runLogUploadGroup(bool forced) {
    // A duration of 0 switches periodic uploads off, even in a forced run, which is why this group
    // does not go through _runGroup.
    if (m_logUploadTimer.duration == 0 || !(forced || m_logUploadTimer.isExpired())) {
        return;
    }
    m_logUploadTimer.restart();
    // The first argument is false even in a forced run: forcing skips the timer but does not
    // override KeepLogFiles.
    uploadLogFiles(false, false);
}

void CLIBrain::_finishForcedRun() {
    const int64_t end = QBGetTimeUsec();
    QBLOG(CLI_BRAIN, TRACE, "Brain finished forced periodic tasks: end ", end);
    QBData done(kRunPeriodicTasksDone);
    done.setValue("success", "true");
    // Both times are in microseconds. If several requests arrived in one pass they share this run,
    // and the start is that of the last one.
    done.setValue("starttime", m_forcedRunStartUsec);
    done.setValue("endtime", end);
    const std::string text = done.serialize();
    // The request does not record who sent it, so both possible receivers get the same answer.
    m_sharedData.enqueue(CLISharedData::LOCALHOST_MANAGER_QUEUE, text);
    m_sharedData.enqueue(CLISharedData::GUI_MANAGER_QUEUE, text);
    m_forcedRun = false;
}

// ---- Commands ----

void CLIBrain::processCommandQueue() {
    std::string entry;
    // Takes entries until the queue is empty, so commands do not wait for one another across
    // passes.
    while (m_sharedData.dequeue(CLISharedData::BRAIN_QUEUE, entry)) {
        _processCommand(entry);
    }
}

void CLIBrain::_processCommand(const std::string& entry) {
    QBData message;
    // A return of 0 means the entry could not be parsed; it has already left the queue and is
    // dropped.
    if (message.deserialize(entry, false) == 0) {
        QBLOG(CLI_BRAIN, WARN, "Malformed command, ignoring: ", entry);
        return;
    }
    const std::string& name = message.getMethod();
    if (QBEndsWithI(name, UPLOAD_LOG_FILES_SUFFIX)) {
        // Requests named as coming from an administrator or the CN override KeepLogFiles: a name
        // ending in ADMIN_CLI_UPLOADLOGFILES is forced, a bare UPLOADLOGFILES is not.
        const bool forced = QBContainsI(name, "ADMIN_CLI") || QBContainsI(name, "CN_CLI");
        uploadLogFiles(forced, false);
    } else if (QBEndsWith(name, RESEND_LOG_FILES_SUFFIX)) {
        uploadLogFiles(true, true);
    } else if (QBEqualsI(name, STATE_MESSAGE)) {
        _onStateMessage(message);
    } else if (QBEqualsI(name, kRunPeriodicTasks)) {
        // Only sets a flag; the groups run later in the pass, once the queue has been emptied.
        m_forcedRun = true;
        m_forcedRunStartUsec = QBGetTimeUsec();
    } else {
        QBLOG(CLI_BRAIN, WARN, "Unrecognized command '", name, "', ignoring.");
    }
}

void CLIBrain::_onStateMessage(const QBData& message) {
    CLIFileCollection::FileRecord record = m_files.getFileAttributes(message.getValue("cidURL"));
    // A file that is no longer in the collection gives a null record, and the message is dropped
    // silently.
    if (record) {
        m_sendStateReport->sendStateMsg(*record, message.getValue("Cookie"));
    }
}

// ---- Log uploads ----

void CLIBrain::updateLogUploadPeriod() {
    int64_t seconds = 0;
    // Tests for presence, not value, so an override of 0 counts and turns periodic uploads off.
    if (m_globalData.getData().contains(CLIGlobalData::OVERRIDE_LOG_FILE_UPLOAD_PERIOD_SEC)) {
        seconds = m_globalData.calc64(CLIGlobalData::OVERRIDE_LOG_FILE_UPLOAD_PERIOD_SEC);
    } else {
        seconds = CLIConfig::LogfileUploadPeriod.calc64(m_configuration);
    }
    // Only the length changes, not the start. Cutting 3600 seconds to 600 when 1000 have passed
    // makes the upload due at once.
    m_logUploadTimer.duration = seconds * 1000000;
}

void CLIBrain::uploadLogFiles(bool forced, bool resend) {
    if (!forced && CLIConfig::KeepLogFiles.test(m_configuration)) {
        QBLOG(CLI_BRAIN, INFO, "Not processing log files due to ", CLIConfig::KeepLogFiles.toString(),
              " set");
        return;
    }
    // There may be no file writer, hence the test. The shared pointer keeps the writer alive
    // during the reopen even if another thread replaces it.
    if (std::shared_ptr<QBLog::FileWriter> writer = QBLog::getFileWriter()) {
        writer->reopen();
    }
    m_requestLogUpload(resend);
}

// ---- Install CP code ----

void CLIBrain::startBurnInTimer() {
    QBJsonLockingData& data = m_globalData.getData();
    // Both values must be present to skip the wait; if either is missing, the timer is started
    // unless the delay is zero or negative.
    if (data.contains(CLIGlobalData::INSTALL_CP_CODE) &&
        data.contains(CLIGlobalData::INSTALL_TIME_STAMP_SEC)) {
        return;
    }
    const int64_t delaySec = CLIConfig::InstallCPCodeBurnInDelaySec.calc64(m_configuration);
    if (delaySec <= 0) {
        return;
    }
    m_burnInTimer = std::make_unique<QBTimer>();
    m_burnInTimer->duration = delaySec * 1000000;
    m_burnInTimer->restart();
}

void CLIBrain::burnInInstallationCpCode() {
    int64_t code = CLIConfig::DefaultInstallationCpCode.calc64(m_configuration);
    // A Tarn EULA version takes precedence over the configured default code.
    if (m_globalData.hasTarnEulaVersion()) {
        code = kTarnInstallCpCode;
    }
    {
        // Check and write share one lock, so a code stored while the timer ran is kept and not
        // overwritten by the default.
        QBScopedLock lock(m_globalData);
        if (!m_globalData.getData().contains(CLIGlobalData::INSTALL_CP_CODE)) {
            if (code <= 0) {
                QBLOG(CLI_BRAIN, WARN, "Default install CP code is ", code,
                      ", which looks invalid. Ignoring.");
            } else {
                m_globalData.setInt64(CLIGlobalData::INSTALL_CP_CODE, code);
            }
        }
    }
    // Called after the lock's scope ends, and whether or not a code was stored just now.
    CLIOnlineQueue::queueInstallMessage(m_globalData);
}

// ---- Files missing metadata ----

void CLIBrain::searchFilesMissingMetadata() {
    std::vector<std::string> keys;
    // Works from a copy of the keys, so a file may disappear before its turn; its record is then
    // null and is skipped.
    m_files.getKeys(keys);
    for (const std::string& key : keys) {
        CLIFileCollection::FileRecord record = m_files.getFileAttributes(key);
        if (!record) {
            continue;
        }
        QBData search;
        {
            QBScopedLock lock(*record);
            const int64_t size = record->calc64(QBFileAttributes::SIZE);
            // Searches only for complete files without a metadata hash that did not use the new
            // mechanism. Size 1000 with progress 1000 qualifies; size 0 with progress 0 does not,
            // although the two are equal. Nothing marks a file as asked for, so the search is
            // repeated every half hour until a hash appears.
            if (record->test(QBFileAttributes::NEW_DOWNLOAD_MECHANISM) ||
                !record->getString(QBFileAttributes::METADATA_HASH).empty() || size == 0 ||
                size != record->calc64(QBFileAttributes::PROGRESS)) {
                continue;
            }
            search.setMethod(SEARCH_MESSAGE);
            search.setValue("CustomerID", record->calc64(QBFileAttributes::CID));
            search.setValue("Url", record->getString(QBFileAttributes::URL));
            const std::string auth = record->getString(QBFileAttributes::AUTH_TOKEN);
            if (!auth.empty()) {
                search.setValue("Auth", auth);
            }
            search.setValue("NumResults", 0);
            search.setValue("TransId", record->calc64(QBFileAttributes::TRANS_ID));
        }
        // Queued outside the block above, so the record's lock is not held while the queue is
        // used.
        m_sharedData.enqueue(CLISharedData::ONLINE_MANAGER_QUEUE, search.serialize());
    }
}

// ---- Operations of other threads ----

void CLIBrain::markFileForDeletion(const FileRecord& record, bool flag) {
    if (!record) {
        return;
    }
    if (flag) {
        m_autoPause->setPauseTime(record, -1);
    }
    // Only sets or withdraws the mark; deleteMarkedFiles does the deleting in a pass of the
    // brain's thread.
    m_deleteFileA->setDelete(record, flag);
}

// Sets the moment at which the file is to be paused. The record's own AUTO_PAUSE wins if positive;
// otherwise SERVE_AUTO_PAUSE selects a fixed delay, and with neither the pause time is left as it
// was. An AUTO_PAUSE of 90 gives now plus 90000000 microseconds.
void CLIBrain::scheduleAutoPause(const FileRecord& record) {
    if (!record) {
        return;
    }
    int64_t seconds = record->calc64(QBFileAttributes::AUTO_PAUSE);
    if (seconds <= 0 && record->test(QBFileAttributes::SERVE_AUTO_PAUSE)) {
        seconds = AutoPause::SERVE_SECONDS;
    }
    if (seconds > 0) {
        m_autoPause->setPauseTime(record, QBGetTimeUsec() + seconds * 1000000);
    }
}
