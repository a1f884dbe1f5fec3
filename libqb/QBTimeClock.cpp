/*
 * Reads the service clock: an installed test clock takes precedence over the system's real-time
 * clock. QBGetTimeOfDay splits that same value.
 */
#include "QBTimeClock.h"

#include <ctime>

#include "QBTimeTestClock.h"

namespace {

int64_t systemTimeUsec() {
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

}  // namespace

int64_t QBGetTimeUsec() {
    int64_t testNow;
    if (QBTimeTestClock::readInstalled(&testNow)) {
        return testNow;
    }
    return systemTimeUsec();
}

void QBGetTimeOfDay(QBTimeVal* out) {
    if (out == nullptr) {
        return;
    }
    int64_t now = QBGetTimeUsec();
    int64_t seconds = now / 1000000;
    int64_t micros = now % 1000000;
    // Division truncates toward zero, so times before 1970 need this: -1 becomes second -1,
    // microsecond 999999.
    if (micros < 0) {
        micros += 1000000;
        seconds -= 1;
    }
    out->seconds = seconds;
    out->microseconds = micros;
}
