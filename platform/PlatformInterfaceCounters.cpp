/*
 * Turns the text of an interface table into one row of byte totals per interface. The reader loads
 * the whole file into memory, refuses text without a '|' and hands the rest to the parser, which
 * also works alone on text from elsewhere. For a name other than "lo" the parser asks the running
 * system for the loopback flag, so that part of a row does not come from the text. No state is
 * kept between calls.
 */
#include "PlatformInterfaceCounters.h"

#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sstream>

namespace {

// True when the system knows an interface of this name and flags it as loopback.
bool flaggedLoopback(const std::string& name) {
    // ifr_name has IFNAMSIZ bytes with the closing zero among them. The check bounds the copy
    // below, and the zeroed request supplies the terminator.
    if (name.size() >= IFNAMSIZ) {
        return false;
    }
    int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) {
        return false;
    }
    ifreq request{};
    std::memcpy(request.ifr_name, name.data(), name.size());
    bool loopback = ::ioctl(s, SIOCGIFFLAGS, &request) == 0 && (request.ifr_flags & IFF_LOOPBACK) != 0;
    ::close(s);
    return loopback;
}

std::string trim(const std::string& text) {
    size_t begin = text.find_first_not_of(" \t");
    if (begin == std::string::npos) {
        return std::string();
    }
    size_t end = text.find_last_not_of(" \t");
    return text.substr(begin, end - begin + 1);
}

}  // namespace

std::vector<PlatformInterfaceCounters> PlatformParseInterfaceCounters(const std::string& text) {
    std::vector<PlatformInterfaceCounters> rows;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        size_t colon = line.find(':');
        if (colon == std::string::npos || line.find('|') != std::string::npos) {
            continue;  // a heading line
        }
        PlatformInterfaceCounters row;
        row.name = trim(line.substr(0, colon));
        if (row.name.empty()) {
            continue;
        }
        // Receive: bytes packets errs drop fifo frame compressed multicast; then transmit: bytes ...
        std::istringstream fields(line.substr(colon + 1));
        // Receive has eight columns, values[0] to values[7], so the transmit bytes are values[8].
        // A line with fewer than nine numbers gives no row, and columns after the ninth are not
        // read.
        uint64_t values[9];
        int count = 0;
        while (count < 9 && fields >> values[count]) {
            ++count;
        }
        if (count < 9) {
            continue;
        }
        row.bytesIn = values[0];
        row.bytesOut = values[8];
        row.loopback = row.name == "lo" || flaggedLoopback(row.name);
        rows.push_back(row);
    }
    return rows;
}

bool PlatformReadInterfaceCounters(const std::string& path, std::vector<PlatformInterfaceCounters>& rows,
                                   int* error) {
    rows.clear();
    *error = 0;
    FILE* file = std::fopen(path.c_str(), "re");
    if (file == nullptr) {
        *error = errno;
        return false;
    }
    std::string text;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, file)) > 0) {
        text.append(buf, n);
    }
    bool readError = std::ferror(file) != 0;
    // Kept before fclose, which may set errno itself.
    int readErrno = errno;
    std::fclose(file);
    if (readError) {
        *error = readErrno != 0 ? readErrno : EIO;
        return false;
    }
    if (text.find('|') == std::string::npos) {
        *error = EINVAL;  // not an interface table
        return false;
    }
    rows = PlatformParseInterfaceCounters(text);
    return true;
}
