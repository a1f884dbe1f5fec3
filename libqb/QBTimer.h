// A plain record of start and duration (microseconds of the service clock) that
// objects embed to pace periodic work. A duration of 0 never expires. Owners set the
// duration directly; a timer whose start is still 0 is already expired, so the first
// check fires at once. The service clock is the wall clock and may be set back: a timer whose
// start lies in the future then counts as expired, so periodic work resumes at once instead of
// waiting for the clock to catch up. No lock of its own: used under its owner's lock.
#pragma once

#include <cstdint>

struct QBTimer {
    int64_t start = 0;     // clock value of the last restart
    int64_t duration = 0;  // microseconds; 0 = never expires

    // start = now.
    void restart();
    // True when the duration is not 0 and now is strictly later than start + duration, or
    // earlier than start (the clock was set back).
    bool isExpired() const;
    // When expired, restarts and returns true; else false.
    bool checkAndRestart();
    // Microseconds until start + duration, never below 0; 0 once expired.
    int64_t getRemainingUsec() const;
};
