/*
 * Settles each call from two remembered times, that of the first refusal and that of the last look
 * at the activity.
 */
#include "CLIClientIniGate.h"

#include "QBLog.h"

bool CLIClientIniGate::allow(int64_t nowUsec, const Settings& settings, int64_t userActivityTime,
                             const std::function<bool()>& downloading) {
    const auto allowNow = [this] {
        m_firstBlockedUsec = 0;
        return true;
    };
    if (m_firstBlockedUsec < 0 || settings.maxDelaySec == 0) {
        return allowNow();
    }
    if (m_firstBlockedUsec > 0 && nowUsec >= m_firstBlockedUsec + settings.maxDelaySec * 1000000) {
        return allowNow();  // postponed long enough
    }
    // Between looks an earlier refusal simply stands: with an interval of 15, a call 10 seconds
    // after the last look returns false and leaves m_lastCheckUsec alone, so frequent calls cannot
    // push the next look back.
    if (m_firstBlockedUsec > 0 && m_lastCheckUsec > 0 &&
        nowUsec - m_lastCheckUsec < settings.checkIntervalSec * 1000000) {
        return false;  // looked too recently
    }
    m_lastCheckUsec = nowUsec;
    const bool userActive = settings.activityIntervalSec > 0 && userActivityTime > 0 &&
                            userActivityTime + settings.activityIntervalSec > nowUsec / 1000000;
    if (!userActive && !(downloading && downloading())) {
        return allowNow();
    }
    if (m_firstBlockedUsec == 0) {
        m_firstBlockedUsec = nowUsec;
    }
    QBLOG(CLI_ONLINE_MANAGER, INFO, "Download or other activity prevented updating client.ini");
    return false;
}
