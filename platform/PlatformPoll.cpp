/*
 * Turns a microsecond wait into the timespec ppoll takes: 1500000 becomes 1 s and 500000000 ns,
 * negative becomes zero.
 */
#include "PlatformPoll.h"

#include <ctime>

int PlatformPoll(pollfd* entries, size_t count, int64_t timeoutUsec) {
    if (timeoutUsec < 0) {
        timeoutUsec = 0;
    }
    timespec timeout{};
    timeout.tv_sec = static_cast<time_t>(timeoutUsec / 1000000);
    timeout.tv_nsec = static_cast<long>(timeoutUsec % 1000000) * 1000L;
    return ::ppoll(entries, static_cast<nfds_t>(count), &timeout, nullptr);
}
