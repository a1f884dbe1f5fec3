// The postponement gate of the periodic client.ini refresh: a due refresh waits while the user
// or the download engine is active, but never longer than the configured maximum after the
// first refusal. It remembers when it first refused (-1 until the first decision and after
// reset, 0 while nothing is postponed) and when it last looked at the activity.
//
// Ownership: a plain value held by the online manager. Threads: only the online-manager
// thread, under the manager's lock; the object has no lock of its own.
#pragma once

#include <cstdint>
#include <functional>

class CLIClientIniGate {
public:
    // The configured limits, in seconds (ClientIniMaxUpdateDelaySec, ClientIniUpdateCheckIntervalSec,
    // ClientIniUpdateActivityIntervalSec).
    struct Settings {
        int64_t maxDelaySec = 21600;
        int64_t checkIntervalSec = 15;
        int64_t activityIntervalSec = 90;
    };

    // Whether the refresh may run now. nowUsec is the clock (microseconds since 1970);
    // userActivityTime the seconds of the last user activity (0 when none); downloading is asked
    // only when the user is not active. Every allow clears the first-refusal time; the first
    // refusal of a run logs "Download or other activity prevented updating client.ini".
    bool allow(int64_t nowUsec, const Settings& settings, int64_t userActivityTime,
               const std::function<bool()>& downloading);

    // Lets the next decision allow at once.
    void reset() { m_firstBlockedUsec = -1; }

    int64_t firstBlockedUsec() const { return m_firstBlockedUsec; }
    int64_t lastCheckUsec() const { return m_lastCheckUsec; }
    // Tests put the gate into a given state.
    void setState(int64_t firstBlockedUsec, int64_t lastCheckUsec) {
        m_firstBlockedUsec = firstBlockedUsec;
        m_lastCheckUsec = lastCheckUsec;
    }

private:
    int64_t m_firstBlockedUsec = -1;
    int64_t m_lastCheckUsec = 0;
};
