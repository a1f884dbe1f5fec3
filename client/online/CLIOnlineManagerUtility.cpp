// The online presence decision: while online, whether the client is worth keeping connected
// (the client utility, from the user's inactivity and the files it can share); while offline for
// low utility, when to come back. Runs on the pass's thread under the object's lock.
#include <cstdint>
#include <string>

#include "CLIConfig.h"
#include "CLIEngineQueue.h"
#include "CLIGlobalData.h"
#include "CLIOnlineManager.h"
#include "CLIOnlineMode.h"
#include "CLISharedData.h"
#include "QBGuards.h"
#include "QBJsonLockingData.h"
#include "QBLog.h"
#include "QBTimeClock.h"

namespace {

constexpr int64_t UTILITY_OFFLINE_REASON = 1;  // bit 0 of offlineReasons
// Timers run in microseconds and the settings are in seconds; this factor converts both ways.
constexpr int64_t SECOND = 1000000;

// A start of 0 means the timer is not armed.
bool isArmed(const QBTimer& timer) {
    return timer.start != 0;
}

// An armed timer has expired once now is strictly later than start + duration (a duration of 0
// or less expires at once), or when the clock was set back before its start.
bool hasExpired(const QBTimer& timer) {
    return timer.duration <= 0 || timer.isExpired();
}

// Leaves the duration alone; the code that arms a timer sets it anew.
void disarm(QBTimer& timer) {
    timer.start = 0;
}

// Rounds down, so 1999999 microseconds count as 1 second. Used for log and reason texts, not for
// deciding expiry.
int64_t elapsedSeconds(const QBTimer& timer) {
    return (QBGetTimeUsec() - timer.start) / SECOND;
}

}  // namespace

// Gives 0 to jitterSec inclusive, as long as the draw is not negative: a jitter of 60 makes the
// range 61, and a draw of 130 gives 8. A jitter of -1 would make the range 0, so it returns before
// the modulo.
int64_t CLIOnlineManager::_drawJitterSeconds(int64_t jitterSec) {
    const int64_t range = jitterSec + 1;
    if (range == 0) {
        return 0;
    }
    return static_cast<int64_t>(m_random()) % range;
}

// Looks for a sign that the user needs the client, and leaves reason untouched when it finds none.
// A recorded activity is used up by the call, while the two download conditions are only observed
// and keep answering true as long as they last.
bool CLIOnlineManager::_takeUserActivity(std::string& reason) {
    {
        // One lock covers both reading and erasing; otherwise an activity recorded between the two
        // steps could be erased unseen.
        QBScopedLock lock(m_globalData);
        const std::string activity = m_globalData.getString(CLIGlobalData::USER_ACTIVITY);
        if (!activity.empty()) {
            m_globalData.erase(CLIGlobalData::USER_ACTIVITY);
            reason = activity;
            return true;
        }
    }
    if (m_files != nullptr && CLIEngineQueue::hasDownloadingFiles(*m_files)) {
        reason = "Actively downloading file";
        return true;
    }
    if (m_sharedData.queueSize(CLISharedData::DOWNLOAD_MANAGER_QUEUE) > 0) {
        reason = "DownloadManager has queue items";
        return true;
    }
    return false;
}

bool CLIOnlineManager::_hasShareableFiles() {
    return m_files != nullptr && CLIEngineQueue::hasShareableFiles(*m_files, m_globalData);
}

// True means the client counts as useful without any calculation. "Always Online" is tested first,
// so in that mode a recorded activity is not used up.
bool CLIOnlineManager::checkUtilityHelper(const CLIOnlineMode& mode) {
    if (&mode == &CLIOnlineMode::ALWAYS_ONLINE()) {
        QBLOG(CLI_ONLINE_MANAGER, TRACE, "Utility checking is disabled due to online mode '", mode.toString(), "'");
        return true;
    }
    std::string reason;
    if (_takeUserActivity(reason)) {
        QBLOG(CLI_ONLINE_MANAGER, TRACE, "Resetting inactivity timer due to user activity '", reason, "'");
        return true;
    }
    return false;
}

// Decides in stages: activity passes, then a quiet spell shorter than the minimum passes, then
// utility is weighed against the threshold. With a minimum of 600 seconds, a maximum of 3600, a
// threshold of 50 and nothing to share, 1600 quiet seconds give 2000/3000 = 0.67 and pass; 2400
// give 1200/3000 = 0.4 and fail.
bool CLIOnlineManager::checkUtility() {
    const CLIOnlineMode& mode = CLIOnlineMode::getInstance(CLIConfig::OnlineMode.calc64(m_configuration));
    if (checkUtilityHelper(mode)) {
        disarm(m_inactivityTimer);
        return true;
    }
    const int64_t minSec = CLIConfig::MinUserInactivityTimeSec.calc64(m_configuration);
    // Inactivity is counted from the first check that finds no activity, not from the last
    // activity itself.
    if (!isArmed(m_inactivityTimer)) {
        QBLOG(CLI_ONLINE_MANAGER, TRACE, "Starting inactivity timer");
        m_inactivityTimer.duration = minSec * SECOND;
        m_inactivityTimer.restart();
        return true;
    }
    if (!hasExpired(m_inactivityTimer)) {
        return true;
    }
    // The setting is a percentage: 50 becomes 0.5. Zero or less means low utility does not take
    // the client offline.
    const double threshold = static_cast<double>(CLIConfig::UtilityThreshold.calc64(m_configuration)) / 100;
    if (threshold <= 0) {
        QBLOG(CLI_ONLINE_MANAGER, TRACE, "Not computing Client utility, because utility threshold is non-positive ",
              threshold);
        return true;
    }
    const double inactivity = _inactivityTerm(minSec);
    double sharing = 0;
    // With uploads disabled, shareable files count for nothing and inactivity alone decides.
    if (_isUploadEnabled()) {
        if (&mode == &CLIOnlineMode::SHAREABLE_FILES()) {
            if (_hasShareableFiles()) {
                QBLOG(CLI_ONLINE_MANAGER, TRACE, "Online mode '", mode.toString(),
                      "' and have shareable files, so utility check passes");
                return true;
            }
        } else {
            QBLOG(CLI_ONLINE_MANAGER, WARN, "Unknown mode '", mode.toString(), "' when checking utility");
            // A mode added to CLIOnlineMode lands here until it is handled above. Sharing of 1
            // makes the utility 1, which keeps the client online for thresholds up to 100.
            sharing = 1;
        }
    }
    // Either term at 1 lifts the result to 1, and a term at 0 leaves the other unchanged: sharing
    // 0 with inactivity 0.4 gives 0.4.
    const double utility = 1 - (1 - sharing) * (1 - inactivity);
    QBLOG(CLI_ONLINE_MANAGER, TRACE, "Client utility ", utility, ", utility threshold ", threshold);
    return threshold <= utility;
}

// Falls in a straight line from 1 at the minimum inactivity time to 0 at the maximum.
double CLIOnlineManager::_inactivityTerm(int64_t minSec) {
    const int64_t maxSec = CLIConfig::MaxUserInactivityTimeSec.calc64(m_configuration);
    const double elapsed = static_cast<double>(QBGetTimeUsec() - m_inactivityTimer.start) / SECOND;
    const double toMax = static_cast<double>(maxSec) - elapsed;
    // Tested before the two limits are compared, so with a maximum at or below the minimum the
    // term is still 0 once the maximum has passed, and 1 before that.
    if (toMax <= 0) {
        return 0;
    }
    if (maxSec <= minSec) {
        QBLOG(CLI_ONLINE_MANAGER, WARN, "Min user inactivity time ", minSec,
              " is not less than max user inactivity time ", maxSec);
        return 1;
    }
    const double term = toMax / static_cast<double>(maxSec - minSec);
    // The timer keeps the minimum it was armed with while minSec is current, so the term can
    // exceed 1. Armed at 600 and raised to 900, with a maximum of 3600 and 700 seconds elapsed, it
    // is 2900/2700 before clamping.
    return term < 0 ? 0 : (term > 1 ? 1 : term);
}

// Goes offline only after utility has stayed low for a whole countdown. The utility timer spaces
// out the checks, the first low one starts the countdown, and a later low one that finds it
// expired sets the offline reason.
void CLIOnlineManager::handleUtilityOnline() {
    if ((m_globalData.calc64(CLIGlobalData::OFFLINE_REASONS) & UTILITY_OFFLINE_REASON) != 0) {
        return;
    }
    if (isArmed(m_utilityTimer) && !hasExpired(m_utilityTimer)) {
        return;
    }
    // Restarted before the outcome is known, so the next check is a full period away either way.
    // The countdown is looked at only in these checks: with a period of 60 seconds, a countdown of
    // 130 is acted on about 180 seconds after it began.
    m_utilityTimer.restart();
    m_utilityTimer.duration = CLIConfig::UtilityCheckPeriodSec.calc64(m_configuration) * SECOND;
    if (checkUtility()) {
        // One good check cancels the countdown; the next low one starts afresh with a new random
        // delay.
        disarm(m_goOfflineTimer);
        return;
    }
    if (!isArmed(m_goOfflineTimer)) {
        const int64_t seconds = CLIConfig::GoOfflineTimeSec.calc64(m_configuration) +
                                _drawJitterSeconds(CLIConfig::GoOfflineJitterSec.calc64(m_configuration));
        QBLOG(CLI_ONLINE_MANAGER, TRACE, "Going offline due to utility threshold in ", seconds, " seconds");
        m_goOfflineTimer.duration = seconds * SECOND;
        m_goOfflineTimer.restart();
        return;
    }
    if (!hasExpired(m_goOfflineTimer)) {
        QBLOG(CLI_ONLINE_MANAGER, TRACE, "Going offline timer for utility reasons at ", elapsedSeconds(m_goOfflineTimer),
              " / ", m_goOfflineTimer.duration / SECOND, " seconds");
        return;
    }
    if (m_globalData.onlineOnlyCommandListSize() != 0) {
        QBLOG(CLI_ONLINE_MANAGER, INFO,
              "Trying to go offline due to being under the utility threshold, but tasks remain");
        // The countdown stays expired, so each later low check tries again without waiting another
        // delay.
        return;
    }
    QBLOG(CLI_ONLINE_MANAGER, INFO, "Going offline due to being under the utility threshold for ",
          elapsedSeconds(m_goOfflineTimer), " seconds");
    _setUtilityOfflineReason(true);
    disarm(m_goOfflineTimer);
    disarm(m_utilityTimer);
    // This timer has expired by now, and _findReasonToGoOnline reuses it for the status check.
    // Left armed, it would look like a status check already due and bring the client straight
    // back.
    disarm(m_inactivityTimer);
}

void CLIOnlineManager::handleUtilityOffline() {
    if ((m_globalData.calc64(CLIGlobalData::OFFLINE_REASONS) & UTILITY_OFFLINE_REASON) == 0) {
        return;
    }
    const std::string reason = _findReasonToGoOnline();
    if (reason.empty()) {
        return;
    }
    QBLOG(CLI_ONLINE_MANAGER, INFO, "Removing utility offline reason due to ", reason);
    _setUtilityOfflineReason(false);
    // Ends its use as the status-check timer. Otherwise checkUtility would take the time spent
    // offline for user inactivity.
    disarm(m_inactivityTimer);
}

// An empty result means stay offline. The mode tests come before _takeUserActivity, so a recorded
// activity is not used up when the mode alone decides.
std::string CLIOnlineManager::_findReasonToGoOnline() {
    const CLIOnlineMode& mode = CLIOnlineMode::getInstance(CLIConfig::OnlineMode.calc64(m_configuration));
    if (&mode == &CLIOnlineMode::ALWAYS_ONLINE()) {
        return "online mode '" + mode.toString() + "'";
    }
    if (&mode == &CLIOnlineMode::SHAREABLE_FILES() && _isUploadEnabled() && _hasShareableFiles()) {
        return "online mode '" + mode.toString() + "' and we can share files and have files to share";
    }
    std::string activity;
    if (_takeUserActivity(activity)) {
        return "user activity '" + activity + "'";
    }
    // While offline the inactivity timer serves as the status-check timer.
    if (!isArmed(m_inactivityTimer)) {
        const int64_t seconds = CLIConfig::OnlineStatusCheckTimeSec.calc64(m_configuration) +
                                _drawJitterSeconds(CLIConfig::OnlineStatusCheckJitterSec.calc64(m_configuration));
        QBLOG(CLI_ONLINE_MANAGER, INFO, "Going online for a status check in ", seconds, " seconds");
        m_inactivityTimer.duration = seconds * SECOND;
        m_inactivityTimer.restart();
        return "";
    }
    if (hasExpired(m_inactivityTimer)) {
        return "online status check time threshold reached at " + std::to_string(elapsedSeconds(m_inactivityTimer)) +
               " seconds";
    }
    return "";
}

// The lock holds from read to write, so a change to another bit by a thread that also takes it is
// not lost. The other bits are kept: 6 becomes 7 when set and 6 again when cleared.
void CLIOnlineManager::_setUtilityOfflineReason(bool set) {
    QBScopedLock lock(m_globalData);
    const int64_t reasons = m_globalData.calc64(CLIGlobalData::OFFLINE_REASONS);
    m_globalData.setInt64(CLIGlobalData::OFFLINE_REASONS,
                          set ? (reasons | UTILITY_OFFLINE_REASON) : (reasons & ~UTILITY_OFFLINE_REASON));
}

void CLIOnlineManager::printOfflineReasons() {
    // Low utility is named whenever its bit is set, even if other bits are set as well.
    if ((m_globalData.calc64(CLIGlobalData::OFFLINE_REASONS) & UTILITY_OFFLINE_REASON) != 0) {
        QBLOG(CLI_ONLINE_MANAGER, INFO, "Not connecting to the CN because of low Client utility and no user activity");
    } else {
        QBLOG(CLI_ONLINE_MANAGER, WARN, "Not connecting to the CN because '",
              CLIGlobalData::SHOULD_CONNECT_TO_CN.toString(), "' is false");
    }
}
