// HTTP date headers (Date, Last-Modified, Expires) as servers and proxies send them.
#include <cstddef>
#include <cstdint>
#include <string>

#include "QBFuzzSupport.h"
#include "QBTime.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    QBFuzz::setUp();
    const std::string date = QBFuzz::text(data, size);
    int64_t seconds = 12345;
    if (QBTime::getEpochTimeSecFromHttpDate(date, seconds)) {
        // The calendar reaches from the year 1400 to 9999, a day's slack for odd clock fields.
        QBFuzz::check(seconds >= -17987443200LL - 86400 && seconds <= 253402300799LL + 86400,
                      "date outside the calendar", date);
    } else {
        QBFuzz::check(seconds == 12345, "output changed on failure", date);
    }
    return 0;
}
