/*
 * Tells when periodic work is due by comparing start + duration with the service clock, read
 * afresh on each call.
 */
#include "QBTimer.h"

#include <limits>

#include "QBTimeClock.h"

namespace {

// start + duration, held at the ends of the 64-bit range instead of overflowing.
int64_t expiryOf(int64_t start, int64_t duration) {
    int64_t end;
    if (__builtin_add_overflow(start, duration, &end)) {
        // Only operands of equal sign can overflow, so the sign of duration tells which end was
        // passed.
        return duration > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
    }
    return end;
}

}  // namespace

void QBTimer::restart() {
    start = QBGetTimeUsec();
}

bool QBTimer::isExpired() const {
    if (duration == 0) {
        return false;
    }
    const int64_t now = QBGetTimeUsec();
    // With start 100 and duration 50, 150 is not yet expired, but 151 and 99 are.
    return now < start || now > expiryOf(start, duration);
}

bool QBTimer::checkAndRestart() {
    if (!isExpired()) {
        return false;
    }
    restart();
    return true;
}

int64_t QBTimer::getRemainingUsec() const {
    int64_t end = expiryOf(start, duration);
    int64_t now = QBGetTimeUsec();
    if (end <= now || (duration != 0 && now < start)) {
        return 0;
    }
    int64_t remaining;
    // end is later than now here, so an overflow can only be upward.
    if (__builtin_sub_overflow(end, now, &remaining)) {
        return std::numeric_limits<int64_t>::max();
    }
    return remaining;
}
