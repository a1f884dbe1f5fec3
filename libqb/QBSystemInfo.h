// Small facts about the system and the service's own process.
#pragma once

#include <cstdint>
#include <string>

constexpr size_t S_QB_GUID_SIZE = 32;

// The operating system's name ("Linux"), its version as major "." minor " (" release ")",
// e.g. "6.1 (6.1.0-18-amd64)", and whether this is a 32-bit process on a 64-bit kernel.
void QBGetOSInfo(std::string& osName, std::string& version, bool& wow64);

// The kernel's major version number (0 when unknown).
int QBGetOSMajorVersion();

// The resident set of the own process in bytes (from /proc/self/statm); 0 when unknown.
int64_t QBGetProcessMemoryUse();

// User plus system time of the own process in microseconds (from /proc/self/stat); 0 when unknown.
int64_t QBGetProcessCpuTimes();

// A new random GUID (version 4) as 32 lower-case hexadecimal digits without braces or
// dashes: Data1 in 8 digits, Data2 and Data3 in 4 each, then the 8 bytes of Data4.
void QBGenerateGUID(std::string& text);
