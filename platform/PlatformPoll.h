// One wait for readiness over any number of descriptors (poll(), whatever the descriptors'
// values; never select(), whose sets end at descriptor 1023).
#pragma once

#include <poll.h>

#include <cstddef>
#include <cstdint>

// Waits at most timeoutUsec microseconds (>= 0) for one of the entries' events; the system
// fills each entry's revents. Entries with a negative descriptor are skipped. Returns the
// number of ready entries, 0 on timeout, or -1 with errno set (EINTR included: the wait is not
// restarted).
int PlatformPoll(pollfd* entries, size_t count, int64_t timeoutUsec);
