// The edge's "X-Cache" response header, read for the address of the edge server.
#include <cstddef>
#include <cstdint>
#include <string>

#include "CLIDownloadManager.h"
#include "QBFuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    QBFuzz::setUp();
    const std::string value = QBFuzz::text(data, size);
    std::string ip = "stale";
    if (CLIDownloadManager::parseIpFromXcacheResponseHeader(value, &ip)) {
        // Four octets of at most three characters each, joined by dots.
        QBFuzz::check(ip.size() <= 15, "address too long", value);
        size_t dots = 0;
        for (char c : ip) {
            dots += c == '.' ? 1 : 0;
        }
        QBFuzz::check(dots >= 3, "fewer than three dots", value);
    } else {
        QBFuzz::check(ip.empty() || ip.back() == '.', "partial address not from whole octets", value);
    }
    return 0;
}
