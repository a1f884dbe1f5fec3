// The transfer-rate estimator of the schedulers: a rate in bytes per second smoothed over
// samples of a cumulative byte count. A plain value owned by its source state (download-manager
// thread only). Reads the runtime clock (QBGetTimeUsec), so tests drive it with QBTimeTestClock.
#pragma once

#include <cstdint>

struct CLITransferRate {
    int64_t lastBytes = 0;  // the byte count of the last accepted sample
    double rate = 0;        // bytes per second
    int64_t lastTime = 0;   // clock time of the last accepted sample; 0 before the first
};

// One estimator step with the cumulative byte count. A sample within 0.1 s of the last one is
// dropped. The first accepted sample only records count and time; later ones blend the new
// rate with the old one over 1.5 s, or replace it after a longer gap.
void CLIUpdateTransferRate(int64_t bytes, CLITransferRate& rate);
