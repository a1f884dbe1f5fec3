// Readers of the /proc texts that stand in for the Windows counters, process times,
// memory figures and token queries. Files are read below qbplatform::procRoot(), so
// tests feed fake texts; the parsers take the text itself.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qbplatform {

// Reads a file below the proc root, e.g. "stat", "self/stat", "net/snmp". 0 or an errno value.
int readProcFile(const std::string& relativePath, std::string& text);
// The same below another root folder.
int readProcFile(const std::string& root, const std::string& relativePath, std::string& text);

// The numeric entries of the proc root, ascending. 0 or an errno value.
int listProcessIds(std::vector<pid_t>& pids);

// The "cpu " line of /proc/stat: all time (user to steal) and idle time (idle + iowait), in ticks.
struct CpuTimes {
    uint64_t total = 0;
    uint64_t idle = 0;
};
bool parseCpuTimes(std::string_view statText, CpuTimes& times);

// /proc/diskstats summed over whole physical disks: partitions and virtual devices
// (loop, ram, zram, dm-, md, nbd, sr, fd) are left out.
struct DiskTimes {
    uint64_t readMs = 0;
    uint64_t writeMs = 0;
    unsigned disks = 0;
};
bool parsePhysicalDiskTimes(std::string_view diskstatsText, DiskTimes& times);

// One "name value" line of /proc/vmstat.
bool findVmstatValue(std::string_view vmstatText, std::string_view name, int64_t& value);

// One field of /proc/net/snmp, where each protocol has a line of names and a line of values,
// both beginning with "<protocol>:".
bool findSnmpValue(std::string_view snmpText, std::string_view protocol, std::string_view field,
                   int64_t& value);

// utime and stime (fields 14 and 15) of /proc/<pid>/stat, in clock ticks. The command name
// in parentheses may hold blanks and parentheses; fields are counted after the last ")".
struct ProcessTimes {
    uint64_t userTicks = 0;
    uint64_t systemTicks = 0;
};
bool parseProcessStatTimes(std::string_view statText, ProcessTimes& times);

// The resident set (second field) of /proc/<pid>/statm, in pages.
bool parseStatmResidentPages(std::string_view statmText, uint64_t& pages);

// The identity lines of /proc/<pid>/status: "Name", "Uid", "Gid" and "Groups".
struct ProcessCredentials {
    std::string name;
    uid_t realUid = 0;
    uid_t effectiveUid = 0;
    gid_t realGid = 0;
    gid_t effectiveGid = 0;
    std::vector<gid_t> groups;
};
bool parseProcessStatus(std::string_view statusText, ProcessCredentials& credentials);

// The effective capability mask ("CapEff", hexadecimal) of /proc/<pid>/status.
bool parseEffectiveCapabilities(std::string_view statusText, uint64_t& mask);

}  // namespace qbplatform
