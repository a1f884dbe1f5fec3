// Test helpers: the sizes and durations that tests write out often, defined once for every test
// folder (the files of one test program compile together).
#pragma once

#include <cstdint>

namespace qbtest {

inline constexpr int64_t KiB = 1024;
inline constexpr int64_t MiB = 1024 * KiB;

// One millisecond and one second in microseconds, the unit of the runtime library's clocks.
inline constexpr int64_t MS = 1000;
inline constexpr int64_t SECOND = 1000 * MS;

}  // namespace qbtest
