// How long a proxy auto-configuration script that was fetched may be kept and used for later
// questions without fetching it again, from the caching headers of the response that brought it
// (the script host's, outside input): "Cache-Control" with "no-store" or "no-cache" keeps it not at
// all; else its "max-age=N" keeps it N seconds less its "Age"; else "Expires" keeps it until that
// date, counted from the response's "Date" (from now without one; an "Expires" that is no date
// has passed); a response without any of these keeps it DEFAULT_SECONDS. Never longer than
// MAX_SECONDS, never less than 0. Names and directives in any letter case; the directives of
// every "Cache-Control" line count, separated by commas.
//
// Static functions, any thread; no state. Log lines (a date that cannot be read) go to QB_TIME.
#pragma once

#include <cstdint>

class QBData;

class QBPacKeepTime {
public:
    // The longest a script is kept, whatever its headers say, and how long one without caching
    // headers is kept: 15 minutes.
    static constexpr int64_t MAX_SECONDS = 15 * 60;
    static constexpr int64_t DEFAULT_SECONDS = MAX_SECONDS;

    // The seconds the response's script may be kept; nowSeconds is the time of the response
    // (seconds since 1970), for an "Expires" without a "Date".
    static int64_t seconds(const QBData& headers, int64_t nowSeconds);
};
