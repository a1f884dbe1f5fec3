#include "CLIJitter.h"

#include "QBString.h"

int64_t CLIJitter(int64_t periodUsec) {
    return CLIJitter(periodUsec, QBRandom);
}

int64_t CLIJitter(int64_t periodUsec, const std::function<int()>& random) {
    // The modulus is taken in 64 bits: cutting the divisor to 32 bits makes some periods
    // (multiples of 2^32 / 10 microseconds) divide by zero.
    const int64_t tenth = periodUsec / 10;
    const int64_t spread = tenth > 0 ? static_cast<int64_t>(static_cast<uint32_t>(random())) % tenth : 0;
    return random() % 2 != 0 ? periodUsec + spread : periodUsec - spread;
}

int64_t CLIRefreshPeriodUsec(int64_t seconds) {
    const int64_t bounded =
        seconds <= 0 || seconds > CLI_REFRESH_PERIOD_BOUND_SEC ? CLI_REFRESH_PERIOD_BOUND_SEC : seconds;
    return bounded * 1000000;
}
