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

// Hands back to the system the whole pages that the process's allocator holds free (glibc keeps
// them mapped, and the resident size counts them as if they were still used). Does nothing where
// the allocator offers no way.
void QBReleaseFreedMemory();

// Makes every thread that allocates from now on share the allocator's one heap (glibc gives each
// thread that allocates a heap of its own, up to 8 per processor, and each keeps its own free
// pages and unused top). For a process whose threads mostly wait, one heap holds less; called
// before the threads start.
void QBShareOneHeap();

// User plus system time of the own process in microseconds (from /proc/self/stat); 0 when unknown.
int64_t QBGetProcessCpuTimes();

// A new random GUID (version 4) as 32 lower-case hexadecimal digits without braces or
// dashes: Data1 in 8 digits, Data2 and Data3 in 4 each, then the 8 bytes of Data4.
void QBGenerateGUID(std::string& text);
