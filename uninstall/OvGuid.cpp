/*
 * Keeps one random id per installation in a file. _ov_generateGuid first reads the start of the
 * file and lets _ov_isValidGuid judge it; when that says no, makeGuid draws a fresh id, which is
 * written back with the comment block behind it. The caller's string is assigned just before a
 * return of true, so a failed call leaves it as it was.
 */
#include "OvGuid.h"

#include <openssl/rand.h>

#include <cstdio>
#include <new>

#include "OvFile.h"
#include "OvInstallerLog.h"
#include "OvLastError.h"
#include "OvReplaceFile.h"

namespace {

// Follows the id in guid.ini; every line after the first line feed begins with "#".
constexpr char kCommentBlock[] =
    "\n"
    "# This number identifies this installation of Ovrane Marrowgate Interface to the\n"
    "# Marrowgate servers. It is chosen at random when the program is installed, carries no\n"
    "# personal information and is not shared with anyone.\n"
    "#\n"
    "# Please do not change or delete this file: the program needs it to work.\n"
    "#\n"
    "# To remove Ovrane Marrowgate Interface, run the program \"uninstall\" in this folder, or\n"
    "# use the uninstall function of the application that installed it.\n";

// 16 random bytes as a version-4 id in the compact form: the first three fields as numbers,
// then the eight final bytes in order.
bool makeGuid(std::string& guid) {
    unsigned char bytes[16];
    if (RAND_bytes(bytes, sizeof bytes) != 1) {
        return false;
    }
    // These two lines fix the version and variant bits and leave the other 122 bits random: a byte
    // 6 of 0xAB becomes 0x4B, and a byte 8 of 0xC5 becomes 0x85.
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);
    const unsigned long data1 = (static_cast<unsigned long>(bytes[0]) << 24) |
                                (static_cast<unsigned long>(bytes[1]) << 16) |
                                (static_cast<unsigned long>(bytes[2]) << 8) | bytes[3];
    const unsigned data2 = (static_cast<unsigned>(bytes[4]) << 8) | bytes[5];
    const unsigned data3 = (static_cast<unsigned>(bytes[6]) << 8) | bytes[7];
    char text[kOvGuidLength + 1];
    // 8 + 4 + 4 digits and eight pairs make exactly 32, and the zero padding keeps that count for
    // small values; the extra byte of the buffer takes the NUL.
    std::snprintf(text, sizeof text, "%08lx%04x%04x%02x%02x%02x%02x%02x%02x%02x%02x", data1, data2, data3,
                  bytes[8], bytes[9], bytes[10], bytes[11], bytes[12], bytes[13], bytes[14], bytes[15]);
    guid.assign(text, kOvGuidLength);
    return true;
}

}  // namespace

bool _ov_isValidGuid(const std::string& text) {
    return text.size() == kOvGuidLength && text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

bool _ov_generateGuid(const char* path, std::string& guid) {
    if (path == nullptr || *path == '\0') {
        _ov_setLastError(kOvErrorInvalidArgument);
        return false;
    }
    try {
        char existing[kOvGuidLength];
        // The thread's error is put back after the read, so a successful call does not leave a
        // code behind from a file that was not there yet.
        const int savedError = _ov_getLastErrorTls();
        const size_t read = _ov_readFile(path, existing, sizeof existing);
        _ov_setLastError(savedError);  // a missing file is the usual case, not a failure
        // The buffer has no NUL, so the string is built from the byte count; a file shorter than
        // 32 bytes fails the first test.
        if (read == kOvGuidLength && _ov_isValidGuid(std::string(existing, read))) {
            guid.assign(existing, read);
            OV_LOG(kOvLogInfo, "GUID \"%s\" loaded from existing guid.ini file", guid.c_str());
            return true;
        }
        std::string fresh;
        if (!makeGuid(fresh)) {
            OV_LOG(kOvLogError, "Could not generate a GUID. Exiting");
            _ov_setLastError(kOvErrorMemory);
            return false;
        }
        const std::string content = fresh + kCommentBlock;
        if (!_ov_replaceFile(path, content.data(), content.size(), 0644)) {
            _ov_setLastError(savedError);
        }
        OV_LOG(kOvLogInfo, "Saved GUID \"%s\" to disk", fresh.c_str());
        // Moved only after the log line, which still needs the text.
        guid = std::move(fresh);
        return true;
    } catch (const std::bad_alloc&) {
        OV_LOG(kOvLogError, "Could not allocate enough memory for guid. Exiting");
        _ov_setLastError(kOvErrorMemory);
        return false;
    }
}
