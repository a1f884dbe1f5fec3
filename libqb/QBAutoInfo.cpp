#include "QBAutoInfo.h"

#include <time.h>

#include "QBLog.h"

namespace {

// Microseconds since 1970 UTC, the service's clock.
int64_t nowUsec() {
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

// "999us", "1.50ms", "2.00s", "1.50m", "3.00h", "1.00d".
std::string durationText(int64_t d) {
    struct Unit {
        int64_t limit;
        double size;
        const char* name;
    };
    static const Unit units[] = {{1000000LL, 1e3, "ms"},
                                 {60000000LL, 1e6, "s"},
                                 {3600000000LL, 6e7, "m"},
                                 {86400000000LL, 3.6e9, "h"}};
    if (d < 1000) {
        std::string text;
        QBStringAppend(text, static_cast<long long>(d));
        return text + "us";
    }
    for (const Unit& unit : units) {
        if (d < unit.limit) {
            return QBToString(static_cast<double>(d) / unit.size, 2) + unit.name;
        }
    }
    return QBToString(static_cast<double>(d) / 8.64e10, 2) + "d";
}

}  // namespace

QBAutoInfo::QBAutoInfo(std::string label) : m_label(std::move(label)), m_start(nowUsec()) {
    QBLOG(QB, INFO, "Starting [", m_label, "].");
}

QBAutoInfo::~QBAutoInfo() {
    QBLOG(QB, INFO, "Finished [", m_label, "] (", durationText(nowUsec() - m_start), ").");
}
