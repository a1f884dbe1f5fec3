/*
 * Formats the service clock as log stamps and HTTP dates, parses HTTP dates and renders durations.
 * Formatting goes through civilTime, plain calendar arithmetic for the years 1 to 9999, and takes
 * English names from fixed tables, so no locale plays a part. Parsing tries the RFC 1123, RFC 850
 * and asctime forms in that order and writes the result only on success; the epoch variant builds
 * on it. Log stamps are cached per thread.
 */
#include "QBTime.h"

#include <boost/date_time/posix_time/posix_time.hpp>
#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>
#include <locale>
#include <sstream>
#include <vector>

#include "QBLog.h"

namespace {

const char* const kRfc1123Format = "%a, %d %b %Y %H:%M:%S GMT";
const char* const kRfc850Format = "%A, %d-%b-%y %H:%M:%S GMT";
const char* const kAsctimeFormat = "%a %b %d %H:%M:%S %Y";

// Indexed by CivilTime::weekday, where 0 is Sunday; the month table below is indexed by month - 1.
const char* const kDayNames[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char* const kMonthNames[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Broken-down UTC time, computed without the C library's time-zone lock.
struct CivilTime {
    int year;
    unsigned month;  // 1 to 12
    unsigned day;    // 1 to 31
    unsigned hour;
    unsigned minute;
    unsigned second;
    unsigned weekday;  // 0 = Sunday
};

// Seconds of 0001-01-01 and of 9999-12-31 23:59:59: the years a date text can show.
constexpr int64_t kFirstSecond = -62135596800LL;
constexpr int64_t kLastSecond = 253402300799LL;

bool civilTime(int64_t seconds, CivilTime* out) {
    if (seconds < kFirstSecond || seconds > kLastSecond) {
        return false;
    }
    using namespace std::chrono;
    const sys_seconds point{std::chrono::seconds{seconds}};
    // floor rounds toward the past, so times before 1970 work too: second -1 gives the day
    // 1969-12-31 with 86399 seconds left, which is 23:59:59. Truncation would give 1970-01-01 and
    // a negative rest.
    const sys_days day = floor<days>(point);
    const year_month_day date{day};
    const hh_mm_ss<std::chrono::seconds> time{point - day};
    out->year = static_cast<int>(date.year());
    out->month = static_cast<unsigned>(date.month());
    out->day = static_cast<unsigned>(date.day());
    out->hour = static_cast<unsigned>(time.hours().count());
    out->minute = static_cast<unsigned>(time.minutes().count());
    out->second = static_cast<unsigned>(time.seconds().count());
    out->weekday = weekday{day}.c_encoding();
    return true;
}

int64_t nowSeconds() {
    QBTimeVal now;
    QBGetTimeOfDay(&now);
    return now.seconds;
}

// Writes exactly two characters and no terminator; higher digits are dropped.
void putTwoDigits(char* at, unsigned value) {
    at[0] = static_cast<char>('0' + value / 10 % 10);
    at[1] = static_cast<char>('0' + value % 10);
}

bool parseWithFormat(const std::string& text, const char* format, boost::posix_time::ptime& out) {
    std::istringstream in(text);
    // The locale owns the facet and frees it with its last copy, so there is no delete here. The
    // classic base keeps the expected names English whatever the global locale is.
    in.imbue(std::locale(std::locale::classic(), new boost::posix_time::time_input_facet(format)));
    boost::posix_time::ptime parsed(boost::posix_time::not_a_date_time);
    in >> parsed;
    // Special values such as not_a_date_time carry no calendar date and count as failure; out is
    // assigned only after this test.
    if (in.fail() || in.bad() || parsed.is_special()) {
        return false;
    }
    out = parsed;
    return true;
}

// The RFC 850 form carries a two-digit year, which the parser puts in the 2000s. A
// year more than 50 years ahead of now means the most recent past year with the same
// two digits (the rule HTTP gives for such dates).
boost::posix_time::ptime withPlausibleCentury(const boost::posix_time::ptime& parsed) {
    CivilTime now;
    if (!civilTime(nowSeconds(), &now)) {
        return parsed;
    }
    boost::gregorian::date day = parsed.date();
    // In 2026 the limit is 2076: a year 94, read as 2094, becomes 1994, while 70 stays 2070.
    if (static_cast<int>(day.year()) <= now.year + 50) {
        return parsed;
    }
    // The date constructor throws when the day does not exist in the earlier year, as 29 February
    // 2000 has no match in 1900; the parsed date is then kept.
    try {
        boost::gregorian::date earlier(static_cast<unsigned short>(day.year() - 100), day.month(), day.day());
        return boost::posix_time::ptime(earlier, parsed.time_of_day());
    } catch (const std::exception&) {
        return parsed;
    }
}

std::string unitText(int64_t usec, double divisor, const char* unit) {
    return QBToString(static_cast<double>(usec) / divisor, 2) + unit;
}

}  // namespace

std::string QBTime::getCurrentTimestamp() {
    // Every log line asks for this; a thread formats each second once.
    struct Cache {
        // Lies outside the clamped range below, so the first call on a thread formats the text.
        int64_t second = INT64_MIN;
        char text[14] = {};
    };
    thread_local Cache cache;
    // Clamping guarantees that civilTime succeeds, which is why its result is not tested. A clock
    // before year 1 gives "010101_000000".
    const int64_t seconds = std::clamp(nowSeconds(), kFirstSecond, kLastSecond);
    if (seconds != cache.second) {
        CivilTime utc;
        civilTime(seconds, &utc);
        char* p = cache.text;
        // Fixed offsets build the text: 2026-12-10 04:47:16 becomes "261210_044716", with the
        // underscore at index 6.
        putTwoDigits(p, static_cast<unsigned>(utc.year % 100));
        putTwoDigits(p + 2, utc.month);
        putTwoDigits(p + 4, utc.day);
        p[6] = '_';
        putTwoDigits(p + 7, utc.hour);
        putTwoDigits(p + 9, utc.minute);
        putTwoDigits(p + 11, utc.second);
        p[13] = '\0';
        cache.second = seconds;
    }
    return std::string(cache.text, 13);
}

bool QBTime::getCurrentFormattedDate(std::string& out) {
    const int64_t seconds = nowSeconds();
    CivilTime utc;
    if (!civilTime(seconds, &utc)) {
        QBLOG(QB_TIME, WARN, "Could not convert current time '", static_cast<long long>(seconds), "'");
        return false;
    }
    char buf[64];
    std::snprintf(buf, sizeof buf, "%s, %02u %s %04d %02u:%02u:%02u GMT", kDayNames[utc.weekday], utc.day,
                  kMonthNames[utc.month - 1], utc.year, utc.hour, utc.minute, utc.second);
    out = buf;
    return true;
}

bool QBTime::getPosixTimeFromHttpDate(const std::string& date, boost::posix_time::ptime& out) {
    if (parseWithFormat(date, kRfc1123Format, out)) {
        return true;
    }
    QBLOG(QB_TIME, INFO, "Could not parse date '", date, "' using RFC 1123 format");
    boost::posix_time::ptime rfc850;
    if (parseWithFormat(date, kRfc850Format, rfc850)) {
        out = withPlausibleCentury(rfc850);
        return true;
    }
    QBLOG(QB_TIME, INFO, "Could not parse date '", date, "' using RFC 850 format");

    // asctime pads a one-digit day with a second space, which the parser does not take.
    std::string asctime = date;
    std::vector<std::string> pieces;
    QBSplitList(date, " ", pieces, true, true);
    // "Sun Nov  6 08:49:37 1994" splits into six pieces with an empty one at index 2, and becomes
    // "Sun Nov 06 08:49:37 1994". Text of another shape goes to the parser unchanged.
    if (pieces.size() == 6 && pieces[2].empty() && pieces[3].size() == 1 && pieces[3][0] >= '0' &&
        pieces[3][0] <= '9') {
        // The day is padded first, because the erase moves it from index 3 to 2.
        pieces[3].insert(0, "0");
        pieces.erase(pieces.begin() + 2);
        asctime = QBComposeList(pieces, " ");
        QBLOG(QB_TIME, TRACE, "Converted HTTP date header from ", date, " to ", asctime,
              " in order to check ANSI-C format due to single-digit day");
    }
    if (parseWithFormat(asctime, kAsctimeFormat, out)) {
        return true;
    }
    QBLOG(QB_TIME, INFO, "Could not parse date '", date, "' using ANSI-C format");
    return false;
}

bool QBTime::getEpochTimeSecFromHttpDate(const std::string& date, int64_t& out) {
    boost::posix_time::ptime parsed;
    if (!getPosixTimeFromHttpDate(date, parsed)) {
        QBLOG(QB_TIME, WARN, "Could not parse date '", date,
              "' with an accepted HTTP header date format");
        return false;
    }
    // Dates before 1970 come out negative: 1969-12-31 23:59:59 gives -1.
    static const boost::posix_time::ptime kEpoch(boost::gregorian::date(1970, 1, 1));
    // All 64 bits: dates after January 2038 do not fit 32.
    out = static_cast<int64_t>((parsed - kEpoch).total_microseconds() / 1000000);
    return true;
}

std::string QBTime::durationToString(int64_t usec) {
    if (usec < 1000) {
        std::string text;
        QBStringAppend(text, static_cast<long long>(usec));
        return text + "us";
    }
    if (usec < 1000000) {
        return unitText(usec, 1e3, "ms");
    }
    if (usec < 60000000) {
        return unitText(usec, 1e6, "s");
    }
    if (usec < 3600000000LL) {
        return unitText(usec, 6e7, "m");
    }
    if (usec < 86400000000LL) {
        return unitText(usec, 3.6e9, "h");
    }
    return unitText(usec, 8.64e10, "d");
}
