// Spreads periodic work of many clients: a period from the configuration moved by a random
// amount below 10 percent either way. Any thread; no state.
#pragma once

#include <cstdint>
#include <functional>

// The largest refresh period, in seconds, taken when the configured one is 0 or less, and the
// cap of any configured one (so that periods in microseconds never overflow): in effect no
// refresh comes.
constexpr int64_t CLI_REFRESH_PERIOD_BOUND_SEC = 3600000000LL;

// period ± (random mod (period / 10)), + when a second draw is odd; the period itself when it
// is below 10 microseconds. The draws come from random (QBRandom by default).
int64_t CLIJitter(int64_t periodUsec);
int64_t CLIJitter(int64_t periodUsec, const std::function<int()>& random);

// A period in seconds from the configuration as microseconds: 0 or less takes the bound, and
// anything above it is cut to the bound.
int64_t CLIRefreshPeriodUsec(int64_t seconds);
