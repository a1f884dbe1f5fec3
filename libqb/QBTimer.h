// A plain record of start and duration (microseconds of the service clock) that
// objects embed to pace periodic work. A duration of 0 never expires. Owners set the
// duration directly; a timer whose start is still 0 is already expired, so the first
// check fires at once. No lock of its own: used under its owner's lock.
#pragma once

#include <cstdint>

struct QBTimer {
    int64_t start = 0;     // clock value of the last restart
    int64_t duration = 0;  // microseconds; 0 = never expires

    // start = now.
    void restart();
    // True when the duration is not 0 and now is strictly later than start + duration.
    bool isExpired() const;
    // When expired, restarts and returns true; else false.
    bool checkAndRestart();
    // Microseconds until start + duration, never below 0.
    int64_t getRemainingUsec() const;
};
