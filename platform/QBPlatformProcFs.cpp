/*
 * Turns /proc texts into numbers in two separate steps: the read functions fetch a whole file
 * below a root folder, and the parse and find functions work on text alone. They cut the text into
 * blank-separated fields and accept a field only when all of it is a number. The pieces are views
 * into the caller's text, and no state is kept between calls.
 */
#include "QBPlatformProcFs.h"
#include "QBPlatformReadFile.h"
#include "QBPlatformSystemRoots.h"

#include <dirent.h>

#include <algorithm>
#include <cerrno>
#include <charconv>

namespace qbplatform {
namespace {

// Splits at blanks and tabs, dropping empty pieces.
std::vector<std::string_view> fields(std::string_view line) {
    // The pieces are views into line, so nothing is copied and they are valid only while the
    // underlying text lives.
    std::vector<std::string_view> out;
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) {
            ++i;
        }
        size_t start = i;
        while (i < line.size() && line[i] != ' ' && line[i] != '\t') {
            ++i;
        }
        if (i > start) {
            out.push_back(line.substr(start, i - start));
        }
    }
    return out;
}

// Calls visit(line) for every line until it returns true.
template <typename Visit>
bool forEachLine(std::string_view text, Visit visit) {
    // A last line without a newline is still visited, and a newline at the very end adds no empty
    // line: "a\nb" and "a\nb\n" both give two visits.
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string_view::npos) {
            end = text.size();
        }
        if (visit(text.substr(start, end - start))) {
            return true;
        }
        start = end + 1;
    }
    return false;
}

// The whole text must be the number: "12" passes, while "12kB", "+12" and a value too large for T
// fail. After "12kB" value already holds 12, so use it only when the result is true.
template <typename T>
bool toNumber(std::string_view text, T& value, int base = 10) {
    if (text.empty()) {
        return false;
    }
    auto result = std::from_chars(text.data(), text.data() + text.size(), value, base);
    return result.ec == std::errc() && result.ptr == text.data() + text.size();
}

bool isVirtualDevice(std::string_view name) {
    static const std::string_view kPrefixes[] = {"loop", "ram", "zram", "dm-", "md", "nbd", "sr", "fd"};
    for (std::string_view prefix : kPrefixes) {
        if (name.substr(0, prefix.size()) == prefix) {
            return true;
        }
    }
    return false;
}

bool allDigits(std::string_view text) {
    return !text.empty() &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// "sda1" of "sda", "nvme0n1p2" of "nvme0n1", "mmcblk0p1" of "mmcblk0".
bool isPartitionOf(std::string_view name, std::string_view disk) {
    // The name must be longer than the disk's, so a disk is never its own partition and rest[0]
    // below exists. For "nvme0n1p2" and "nvme0n1" the rest is "p2", then "2"; "sdaa" beside "sda"
    // leaves "a" and is refused.
    if (name.size() <= disk.size() || name.substr(0, disk.size()) != disk) {
        return false;
    }
    std::string_view rest = name.substr(disk.size());
    if (rest[0] == 'p') {
        rest.remove_prefix(1);
    }
    return allDigits(rest);
}

}  // namespace

int readProcFile(const std::string& relativePath, std::string& text) {
    return readProcFile(procRoot(), relativePath, text);
}

int readProcFile(const std::string& root, const std::string& relativePath, std::string& text) {
    return readWholeFile(root + "/" + relativePath, text);
}

int listProcessIds(std::vector<pid_t>& pids) {
    pids.clear();
    DIR* dir = ::opendir(procRoot().c_str());
    if (dir == nullptr) {
        return errno;
    }
    while (struct dirent* entry = ::readdir(dir)) {
        pid_t pid = 0;
        // Names such as "self" or "net" fail the conversion and drop out here.
        if (toNumber(std::string_view(entry->d_name), pid) && pid > 0) {
            pids.push_back(pid);
        }
    }
    ::closedir(dir);
    std::sort(pids.begin(), pids.end());
    return 0;
}

bool parseCpuTimes(std::string_view statText, CpuTimes& times) {
    return forEachLine(statText, [&](std::string_view line) {
        std::vector<std::string_view> f = fields(line);
        // The exact match passes over the per-processor lines "cpu0", "cpu1" and takes only their
        // sum.
        if (f.empty() || f[0] != "cpu") {
            return false;
        }
        // user nice system idle iowait irq softirq steal (guest time is already in user)
        uint64_t values[8] = {};
        // Missing columns stay 0, but four are required because idle is the fourth. For "cpu 10 0
        // 5 80 5" count is 5, total becomes 100 and idle 85.
        size_t count = std::min<size_t>(f.size() - 1, 8);
        if (count < 4) {
            return false;
        }
        for (size_t k = 0; k < count; ++k) {
            if (!toNumber(f[k + 1], values[k])) {
                return false;
            }
        }
        times.total = 0;
        for (uint64_t v : values) {
            times.total += v;
        }
        times.idle = values[3] + values[4];
        return true;
    });
}

bool parsePhysicalDiskTimes(std::string_view diskstatsText, DiskTimes& times) {
    struct Device {
        std::string_view name;
        uint64_t readMs;
        uint64_t writeMs;
    };
    // Devices are collected before summing because a partition is recognized only by comparing its
    // name with the other devices.
    std::vector<Device> devices;
    forEachLine(diskstatsText, [&](std::string_view line) {
        // major minor name reads merged sectors ms-reading writes merged sectors ms-writing ...
        std::vector<std::string_view> f = fields(line);
        Device device{};
        if (f.size() >= 11 && !isVirtualDevice(f[2]) && toNumber(f[6], device.readMs) &&
            toNumber(f[10], device.writeMs)) {
            device.name = f[2];
            devices.push_back(device);
        }
        return false;
    });
    times = DiskTimes{};
    bool any = false;
    for (const Device& device : devices) {
        // With sda and sda1 listed only sda is summed, as adding sda1 would count the same
        // transfers twice.
        bool partition = std::any_of(devices.begin(), devices.end(), [&](const Device& other) {
            return isPartitionOf(device.name, other.name);
        });
        if (!partition) {
            times.readMs += device.readMs;
            times.writeMs += device.writeMs;
            ++times.disks;
            any = true;
        }
    }
    return any;
}

bool findVmstatValue(std::string_view vmstatText, std::string_view name, int64_t& value) {
    return forEachLine(vmstatText, [&](std::string_view line) {
        std::vector<std::string_view> f = fields(line);
        return f.size() == 2 && f[0] == name && toNumber(f[1], value);
    });
}

bool findSnmpValue(std::string_view snmpText, std::string_view protocol, std::string_view field,
                   int64_t& value) {
    // The colon is part of the comparison, so "Udp" does not match the "UdpLite:" lines.
    std::string prefix(protocol);
    prefix += ':';
    std::vector<std::string_view> names;
    return forEachLine(snmpText, [&](std::string_view line) {
        std::vector<std::string_view> f = fields(line);
        if (f.empty() || f[0] != prefix) {
            return false;
        }
        // The first matching line supplies the names, the next one the values at the same
        // positions. With "Tcp: A B" above "Tcp: 7 9", field "B" is names[2] and yields 9.
        if (names.empty()) {
            names = f;
            return false;
        }
        // the line of values under the line of names
        for (size_t k = 1; k < names.size() && k < f.size(); ++k) {
            if (names[k] == field) {
                return toNumber(f[k], value);
            }
        }
        // The field was not in this pair, so the next matching line is taken as names again.
        names.clear();
        return false;
    });
}

bool parseProcessStatTimes(std::string_view statText, ProcessTimes& times) {
    size_t close = statText.rfind(')');
    if (close == std::string_view::npos) {
        return false;
    }
    // after ")": state(3) ppid(4) ... utime(14) stime(15)
    std::vector<std::string_view> f = fields(statText.substr(close + 1));
    // f[0] is field 3, the state, so a field number minus 3 is its index: 11 for utime and 12 for
    // stime, which needs at least 13 fields.
    constexpr size_t kUtime = 14 - 3;
    constexpr size_t kStime = 15 - 3;
    return f.size() > kStime && toNumber(f[kUtime], times.userTicks) &&
           toNumber(f[kStime], times.systemTicks);
}

bool parseStatmResidentPages(std::string_view statmText, uint64_t& pages) {
    std::vector<std::string_view> f = fields(statmText.substr(0, statmText.find('\n')));
    return f.size() >= 2 && toNumber(f[1], pages);
}

bool parseProcessStatus(std::string_view statusText, ProcessCredentials& credentials) {
    bool haveUid = false;
    bool haveGid = false;
    // The reset keeps groups of an earlier call from piling up. After a false result the struct
    // may be partly filled.
    credentials = ProcessCredentials{};
    forEachLine(statusText, [&](std::string_view line) {
        size_t colon = line.find(':');
        if (colon == std::string_view::npos) {
            return false;
        }
        std::string_view key = line.substr(0, colon);
        std::vector<std::string_view> f = fields(line.substr(colon + 1));
        if (key == "Name") {
            // The name is cut from the line and not taken from f, because it may hold blanks at
            // which fields would split it.
            size_t start = line.find_first_not_of(" \t", colon + 1);
            credentials.name = start == std::string_view::npos ? "" : std::string(line.substr(start));
        } else if (key == "Uid" && f.size() >= 2) {
            haveUid = toNumber(f[0], credentials.realUid) && toNumber(f[1], credentials.effectiveUid);
        } else if (key == "Gid" && f.size() >= 2) {
            haveGid = toNumber(f[0], credentials.realGid) && toNumber(f[1], credentials.effectiveGid);
        } else if (key == "Groups") {
            for (std::string_view g : f) {
                gid_t gid = 0;
                if (toNumber(g, gid)) {
                    credentials.groups.push_back(gid);
                }
            }
        }
        return false;
    });
    // Without both id lines the result is false, so that zeros left by the reset are not taken for
    // root's ids.
    return haveUid && haveGid;
}

bool parseEffectiveCapabilities(std::string_view statusText, uint64_t& mask) {
    return forEachLine(statusText, [&](std::string_view line) {
        if (line.substr(0, 7) != "CapEff:") {
            return false;
        }
        std::vector<std::string_view> f = fields(line.substr(7));
        // Base 16 conversion takes the digits without a "0x" prefix; "0000000000000003" gives 3.
        return f.size() == 1 && toNumber(f[0], mask, 16);
    });
}

}  // namespace qbplatform
