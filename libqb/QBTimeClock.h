// The clock of the whole service: wall-clock time in 64-bit microseconds since
// 1970-01-01 00:00:00 UTC (it follows changes of the system time).
#pragma once

#include <cstdint>

struct QBTimeVal {
    int64_t seconds = 0;       // whole seconds since 1970
    int64_t microseconds = 0;  // 0 to 999999 within the second
};

// The wall clock split into seconds and microseconds; nothing happens when out is null.
void QBGetTimeOfDay(QBTimeVal* out);

// The clock value: seconds * 1000000 + microseconds.
int64_t QBGetTimeUsec();
