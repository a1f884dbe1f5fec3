// Time stamps, durations and HTTP dates. All functions are static, keep no state and
// are safe on any thread. The clock itself is in QBTimeClock.h.
#pragma once

#include <cstdint>
#include <string>

#include "QBTimeClock.h"

namespace boost {
namespace posix_time {
class ptime;
}
}  // namespace boost

class QBTime {
public:
    // The current UTC time as "yymmdd_hhmmss" (13 characters).
    static std::string getCurrentTimestamp();

    // The current time in the RFC 1123 form, e.g. "Thu, 10 Dec 2026 04:47:16 GMT".
    // False (out unchanged) when the time cannot be converted.
    static bool getCurrentFormattedDate(std::string& out);

    // Parses an HTTP date in the RFC 1123, RFC 850 or asctime form; false (out
    // unchanged) when none fits.
    static bool getPosixTimeFromHttpDate(const std::string& date, boost::posix_time::ptime& out);

    // The same as whole seconds since 1970-01-01 00:00:00 UTC (all 64 bits).
    static bool getEpochTimeSecFromHttpDate(const std::string& date, int64_t& out);

    // A short text of a duration in microseconds: "999us", "1.50ms", "1.50m", "1.00d".
    static std::string durationToString(int64_t usec);
};
