// Byte counters of the machine's network interfaces, from the kernel's /proc/net/dev table.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct PlatformInterfaceCounters {
    std::string name;
    uint64_t bytesIn = 0;   // received
    uint64_t bytesOut = 0;  // transmitted
    bool loopback = false;  // "lo", or an interface whose flags say loopback
};

constexpr const char* PLATFORM_NET_DEV_PATH = "/proc/net/dev";

// Reads every interface row of a /proc/net/dev style table. False when the file cannot be
// read (errno in *error) or holds no table; rows that cannot be parsed are skipped.
bool PlatformReadInterfaceCounters(const std::string& path, std::vector<PlatformInterfaceCounters>& rows,
                                   int* error);

// Parses the text of such a table (the two heading lines, then one line per interface).
std::vector<PlatformInterfaceCounters> PlatformParseInterfaceCounters(const std::string& text);
