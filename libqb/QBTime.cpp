#include "QBTime.h"

#include <boost/date_time/posix_time/posix_time.hpp>
#include <cstdio>
#include <ctime>
#include <locale>
#include <sstream>
#include <vector>

#include "QBLog.h"

namespace {

const char* const kRfc1123Format = "%a, %d %b %Y %H:%M:%S GMT";
const char* const kRfc850Format = "%A, %d-%b-%y %H:%M:%S GMT";
const char* const kAsctimeFormat = "%a %b %d %H:%M:%S %Y";

const char* const kDayNames[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char* const kMonthNames[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

bool utcNow(struct tm* out, int64_t* seconds) {
    QBTimeVal now;
    QBGetTimeOfDay(&now);
    *seconds = now.seconds;
    time_t t = static_cast<time_t>(now.seconds);
    return gmtime_r(&t, out) != nullptr;
}

bool parseWithFormat(const std::string& text, const char* format, boost::posix_time::ptime& out) {
    std::istringstream in(text);
    in.imbue(std::locale(std::locale::classic(), new boost::posix_time::time_input_facet(format)));
    boost::posix_time::ptime parsed(boost::posix_time::not_a_date_time);
    in >> parsed;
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
    struct tm now;
    int64_t seconds;
    if (!utcNow(&now, &seconds)) {
        return parsed;
    }
    int currentYear = now.tm_year + 1900;
    boost::gregorian::date day = parsed.date();
    if (static_cast<int>(day.year()) <= currentYear + 50) {
        return parsed;
    }
    try {
        boost::gregorian::date earlier(static_cast<unsigned short>(day.year() - 100), day.month(), day.day());
        return boost::posix_time::ptime(earlier, parsed.time_of_day());
    } catch (const std::exception&) {
        return parsed;
    }
}

// Pieces of the text between single spaces, each trimmed, empty pieces kept.
std::vector<std::string> splitAtSpaces(const std::string& text) {
    static const char kWhitespace[] = " \n\r\t";
    std::vector<std::string> pieces;
    size_t pos = 0;
    while (true) {
        size_t end = text.find(' ', pos);
        std::string piece = text.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
        size_t first = piece.find_first_not_of(kWhitespace);
        if (first == std::string::npos) {
            piece.clear();
        } else {
            piece = piece.substr(first, piece.find_last_not_of(kWhitespace) - first + 1);
        }
        pieces.push_back(piece);
        if (end == std::string::npos) {
            break;
        }
        pos = end + 1;
    }
    return pieces;
}

std::string joinWithSpaces(const std::vector<std::string>& pieces) {
    std::string text;
    for (size_t i = 0; i < pieces.size(); ++i) {
        if (i > 0) {
            text += ' ';
        }
        text += pieces[i];
    }
    return text;
}

std::string unitText(int64_t usec, double divisor, const char* unit) {
    return QBToString(static_cast<double>(usec) / divisor, 2) + unit;
}

}  // namespace

std::string QBTime::getCurrentTimestamp() {
    struct tm utc = {};
    int64_t seconds;
    utcNow(&utc, &seconds);
    char buf[32];
    std::snprintf(buf, sizeof buf, "%02d%02d%02d_%02d%02d%02d", (utc.tm_year + 1900) % 100, utc.tm_mon + 1,
                  utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec);
    return buf;
}

bool QBTime::getCurrentFormattedDate(std::string& out) {
    struct tm utc = {};
    int64_t seconds;
    if (!utcNow(&utc, &seconds) || utc.tm_wday < 0 || utc.tm_wday > 6 || utc.tm_mon < 0 || utc.tm_mon > 11) {
        QBLOG(QB_TIME, WARN, "Could not convert current time '", static_cast<long long>(seconds), "'");
        return false;
    }
    char buf[64];
    std::snprintf(buf, sizeof buf, "%s, %02d %s %04lld %02d:%02d:%02d GMT", kDayNames[utc.tm_wday],
                  utc.tm_mday, kMonthNames[utc.tm_mon], static_cast<long long>(utc.tm_year) + 1900,
                  utc.tm_hour, utc.tm_min, utc.tm_sec);
    out = buf;
    return true;
}

bool QBTime::getPosixTimeFromHttpDate(const std::string& date, boost::posix_time::ptime& out) {
    if (parseWithFormat(date, kRfc1123Format, out)) {
        return true;
    }
    QBLOG(QB_TIME, INFO, "Could not parse date '", date, "' using RFC 1123 specification");
    boost::posix_time::ptime rfc850;
    if (parseWithFormat(date, kRfc850Format, rfc850)) {
        out = withPlausibleCentury(rfc850);
        return true;
    }
    QBLOG(QB_TIME, INFO, "Could not parse date '", date, "' using RFC 850 specification");

    // asctime pads a one-digit day with a second space, which the parser does not take.
    std::string asctime = date;
    std::vector<std::string> pieces = splitAtSpaces(date);
    if (pieces.size() == 6 && pieces[2].empty() && pieces[3].size() == 1 && pieces[3][0] >= '0' &&
        pieces[3][0] <= '9') {
        pieces[3].insert(0, "0");
        pieces.erase(pieces.begin() + 2);
        asctime = joinWithSpaces(pieces);
        QBLOG(QB_TIME, TRACE, "Converted HTTP date header from ", date, " to ", asctime,
              " in order to check ANSI-C specification due to single-digit day");
    }
    if (parseWithFormat(asctime, kAsctimeFormat, out)) {
        return true;
    }
    QBLOG(QB_TIME, INFO, "Could not parse date '", date, "' using ANSI-C specification");
    return false;
}

bool QBTime::getEpochTimeSecFromHttpDate(const std::string& date, int64_t& out) {
    boost::posix_time::ptime parsed;
    if (!getPosixTimeFromHttpDate(date, parsed)) {
        QBLOG(QB_TIME, WARN, "Could not parse date '", date,
              "' with an accepted HTTP header date specification");
        return false;
    }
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
