#include "QBPacKeepTime.h"

#include <string>
#include <vector>

#include "QBData.h"
#include "QBString.h"
#include "QBTime.h"

namespace {

// A count of seconds as a header gives it (digits only); false for anything else. Bounded: a
// larger count is MAX_SECONDS and more.
bool keepSecondsOf(const std::string& text, int64_t& out) {
    if (text.empty()) {
        return false;
    }
    int64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') {
            return false;
        }
        if (value <= QBPacKeepTime::MAX_SECONDS) {
            value = value * 10 + (c - '0');
        }
    }
    out = value;
    return true;
}

int64_t boundedKeep(int64_t seconds) {
    return seconds < 0 ? 0 : seconds > QBPacKeepTime::MAX_SECONDS ? QBPacKeepTime::MAX_SECONDS : seconds;
}

}  // namespace

int64_t QBPacKeepTime::seconds(const QBData& headers, int64_t nowSeconds) {
    bool hasMaxAge = false;
    int64_t maxAge = 0;
    for (const std::string& line : headers.getValues("cache-control")) {
        std::vector<std::string> directives;
        QBSplitList(line, ",", directives, false, true);
        for (std::string directive : directives) {
            QBTrim(directive);
            const std::string lower = QBToLower(directive);
            if (lower == "no-store" || lower == "no-cache") {
                return 0;
            }
            const size_t equals = lower.find('=');
            if (equals == std::string::npos) {
                continue;
            }
            std::string name = lower.substr(0, equals);
            std::string value = lower.substr(equals + 1);
            QBTrim(name);
            QBTrim(value);
            if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
                value = value.substr(1, value.size() - 2);
            }
            int64_t seconds = 0;
            if (name == "max-age") {
                // A max-age that is no number keeps nothing; of several, the smallest counts.
                const bool number = keepSecondsOf(value, seconds);
                maxAge = !number ? 0 : hasMaxAge && maxAge < seconds ? maxAge : seconds;
                hasMaxAge = true;
            }
        }
    }
    if (hasMaxAge) {
        int64_t age = 0;
        if (!keepSecondsOf(headers.getValue("age"), age)) {
            age = 0;
        }
        return boundedKeep(maxAge - age);
    }
    if (headers.hasKey("expires")) {
        // (A number such as "0" or "-1", as many hosts send, means it has passed: no date to read.)
        const std::string& text = headers.getValue("expires");
        int64_t expires = 0;
        if (text.find_first_not_of("-0123456789 ") == std::string::npos ||
            !QBTime::getEpochTimeSecFromHttpDate(text, expires)) {
            return 0;
        }
        int64_t date = nowSeconds;
        if (headers.hasKey("date") && !QBTime::getEpochTimeSecFromHttpDate(headers.getValue("date"), date)) {
            date = nowSeconds;
        }
        return boundedKeep(expires - date);
    }
    return DEFAULT_SECONDS;
}
