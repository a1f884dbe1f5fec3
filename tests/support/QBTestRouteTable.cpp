/*
 * SetUp only makes an empty file with a unique name; look-ups are pointed at it by writeTable, and
 * TearDown replaces that path before it removes the file.
 */
#include "QBTestRouteTable.h"

#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "PlatformNet.h"

void QBTestRouteTable::SetUp() {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp != nullptr ? tmp : "/tmp") + "/qbroute-XXXXXX";
    int fd = ::mkstemp(pattern.data());
    ASSERT_GE(fd, 0);
    ::close(fd);
    // mkstemp has replaced the XXXXXX in place, so only now does pattern hold the real name.
    path = pattern;
}

void QBTestRouteTable::TearDown() {
    PlatformNetSetRouteTablePath("");
    ::unlink(path.c_str());
}

void QBTestRouteTable::writeTable(const std::vector<std::string>& routes) {
    std::ofstream out(path);
    out << "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n";
    for (const std::string& route : routes) {
        out << route << "\n";
    }
    PlatformNetSetRouteTablePath(path);
}
