// CPU time of a benchmark's side: of a usage record (a child's, a thread's), or of this process.
#pragma once

#include <sys/resource.h>

namespace qbbench {

// User plus system time of a usage record, in seconds.
inline double cpuSeconds(const rusage& usage) {
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// User plus system time of this process so far, in seconds.
inline double processCpuSeconds() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return cpuSeconds(usage);
}

}  // namespace qbbench
