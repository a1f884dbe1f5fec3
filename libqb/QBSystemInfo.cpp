/*
 * Answers questions about the kernel and the own process from uname, sysconf and the proc files,
 * adjusts glibc's allocator and makes random GUIDs. The functions keep no state between calls, and
 * the numeric queries return 0 when their source cannot be read or parsed.
 */
#include "QBSystemInfo.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif
#include <sys/random.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>

#include "QBCheck.h"
#include "QBPlatformProcFs.h"

namespace {

// Major and minor of a kernel release such as "6.1.0-18-amd64".
void releaseNumbers(const char* release, int& major, int& minor) {
    major = 0;
    minor = 0;
    const char* end = release + std::strlen(release);
    auto first = std::from_chars(release, end, major);
    if (first.ec != std::errc()) {
        major = 0;
        return;
    }
    if (first.ptr < end && *first.ptr == '.') {
        if (std::from_chars(first.ptr + 1, end, minor).ec != std::errc()) {
            minor = 0;
        }
    }
}

// Loops because getrandom may deliver fewer bytes than asked for; each round continues behind
// those already filled. An interrupted call is simply repeated, and another error trips the
// assertion.
void fillRandom(unsigned char* bytes, size_t length) {
    size_t done = 0;
    while (done < length) {
        ssize_t n = ::getrandom(bytes + done, length - done, 0);
        if (n < 0) {
            QBASSERT(QB_WIN32, errno == EINTR);
            continue;
        }
        done += static_cast<size_t>(n);
    }
}

}  // namespace

void QBGetOSInfo(std::string& osName, std::string& version, bool& wow64) {
    struct utsname names;
    std::memset(&names, 0, sizeof names);
    const bool known = ::uname(&names) == 0;
    QBEXPECT(QB_WIN32, known);
    int major = 0;
    int minor = 0;
    if (known) {
        releaseNumbers(names.release, major, minor);
    }
    osName = known && names.sysname[0] != '\0' ? names.sysname : "Unknown";
    // When uname fails this gives "0.0 ()", and the name above is "Unknown".
    version = std::to_string(major) + "." + std::to_string(minor) + " (" + (known ? names.release : "") + ")";
    // A 32-bit build on a 64-bit kernel is what WOW64 is on Windows.
    wow64 = sizeof(void*) == 4 && known &&
            (std::strcmp(names.machine, "x86_64") == 0 || std::strcmp(names.machine, "aarch64") == 0);
}

int QBGetOSMajorVersion() {
    struct utsname names;
    if (::uname(&names) != 0) {
        return 0;
    }
    int major = 0;
    int minor = 0;
    releaseNumbers(names.release, major, minor);
    return major;
}

int64_t QBGetProcessMemoryUse() {
    std::string text;
    uint64_t pages = 0;
    if (qbplatform::readProcFile("self/statm", text) != 0 ||
        !qbplatform::parseStatmResidentPages(text, pages)) {
        return 0;
    }
    long pageSize = ::sysconf(_SC_PAGESIZE);
    // statm counts pages, not bytes: 2560 pages of 4096 bytes make 10485760.
    return pageSize > 0 ? static_cast<int64_t>(pages) * pageSize : 0;
}

void QBReleaseFreedMemory() {
#if defined(__GLIBC__)
    ::malloc_trim(0);
#endif
}

// Caps glibc at one arena; with another C library the body is empty.
void QBShareOneHeap() {
#if defined(__GLIBC__)
    ::mallopt(M_ARENA_MAX, 1);
#endif
}

int64_t QBGetProcessCpuTimes() {
    std::string text;
    qbplatform::ProcessTimes times;
    if (qbplatform::readProcFile("self/stat", text) != 0 || !qbplatform::parseProcessStatTimes(text, times)) {
        return 0;
    }
    long ticksPerSecond = ::sysconf(_SC_CLK_TCK);
    if (ticksPerSecond <= 0) {
        return 0;
    }
    const uint64_t ticks = times.userTicks + times.systemTicks;
    // Whole seconds and the remaining ticks are converted apart, so the full tick count is never
    // multiplied by 1000000, which could overflow. At 100 ticks per second, 12345 ticks give
    // 123000000 + 450000 = 123450000.
    return static_cast<int64_t>(ticks / static_cast<uint64_t>(ticksPerSecond) * 1000000 +
                                ticks % static_cast<uint64_t>(ticksPerSecond) * 1000000 /
                                    static_cast<uint64_t>(ticksPerSecond));
}

void QBGenerateGUID(std::string& text) {
    unsigned char bytes[16];
    fillRandom(bytes, sizeof bytes);
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);  // version 4
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
    // The bytes are joined with the first as the highest, so the text shows them in array order on
    // any processor: 12, 34, 56, 78 (hexadecimal) print as "12345678".
    const unsigned data1 =
        (unsigned{bytes[0]} << 24) | (unsigned{bytes[1]} << 16) | (unsigned{bytes[2]} << 8) | bytes[3];
    const unsigned data2 = (unsigned{bytes[4]} << 8) | bytes[5];
    const unsigned data3 = (unsigned{bytes[6]} << 8) | bytes[7];
    // The format yields 8 + 4 + 4 + 8 * 2 = 32 digits, plus one place for the terminating null.
    char buffer[S_QB_GUID_SIZE + 1];
    std::snprintf(buffer, sizeof buffer, "%08x%04x%04x%02x%02x%02x%02x%02x%02x%02x%02x", data1, data2, data3,
                  bytes[8], bytes[9], bytes[10], bytes[11], bytes[12], bytes[13], bytes[14], bytes[15]);
    std::string qbGUID = buffer;
    QBASSERT(QB_WIN32, qbGUID.size() == S_QB_GUID_SIZE);
    text = qbGUID;
}
