/*
 * Turns a growing byte count into a smoothed rate, keeping the last sample in the caller's struct.
 */
#include "CLITransferRate.h"

#include "QBTimeClock.h"

namespace {

constexpr double MIN_SAMPLE_SECONDS = 0.1;
constexpr double SMOOTHING_SECONDS = 1.5;

}  // namespace

void CLIUpdateTransferRate(int64_t bytes, CLITransferRate& rate) {
    const int64_t now = QBGetTimeUsec();
    const double elapsed = static_cast<double>(now - rate.lastTime) / 1000000.0;
    if (!(elapsed > MIN_SAMPLE_SECONDS)) {
        return;
    }
    if (rate.lastTime != 0) {
        const double delta = static_cast<double>(bytes - rate.lastBytes);
        if (elapsed < SMOOTHING_SECONDS) {
            // With 1000 bytes in 0.5 s and an old rate of 500: (1000 + 1.0 * 500) / 1.5 = 1000.
            rate.rate = (delta + (SMOOTHING_SECONDS - elapsed) * rate.rate) / SMOOTHING_SECONDS;
        } else {
            rate.rate = delta / elapsed;
        }
    }
    rate.lastBytes = bytes;
    rate.lastTime = now;
}
