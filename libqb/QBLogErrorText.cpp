// The error texts of QBLog: "[" code "] " and the system's description of the code.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "QBCheck.h"
#include "QBLog.h"

namespace {

const char kNoError[] = "[0] <No error.>";
const char kNoText[] = "<FormatMessage() failed. No error string available.>";

// The longest head for a 32-bit int, "[-2147483648] ", takes 14 characters plus the terminator and
// fits the buffer.
std::string codeHead(int code) {
    char buf[24];
    std::snprintf(buf, sizeof buf, "[%d] ", code);
    return buf;
}

// The C library's text for an errno value; empty when it knows none.
std::string systemText(int code) {
    char buf[256];
    // The GNU strerror_r returns the text and may leave buf untouched, so the returned pointer is
    // the one to use.
    const char* text = strerror_r(code, buf, sizeof buf);
    if (text == nullptr || std::strncmp(text, "Unknown error", 13) == 0) {
        return std::string();
    }
    return text;
}

void formatSystemError(std::string* result, uint32_t code) {
    if (code == 0) {
        *result = kNoError;
        return;
    }
    // Codes above the int range turn negative: 0xFFFFFFFF is shown as "[-1] ".
    const int signedCode = static_cast<int>(code);
    std::string text = systemText(signedCode);
    *result = codeHead(signedCode) + (text.empty() ? std::string(kNoText) : text);
}

}  // namespace

void QBLog::errorMessageWin32(std::string* result, uint32_t code) {
    QBASSERT(QB_LOGGER, result);
    formatSystemError(result, code);
}

void QBLog::getSystemErrorMessage(std::string* result) {
    // Saved before the assertion, which could run code that changes errno.
    const int code = errno;
    QBASSERT(QB_LOGGER, result);
    formatSystemError(result, static_cast<uint32_t>(code));
}

void QBLog::netErrorMessage(std::string* result) {
    const int code = errno;
    QBASSERT(QB_LOGGER, result);
    formatSystemError(result, static_cast<uint32_t>(code));
}

void QBLog::errorMessageLibC(std::string* result) {
    const int code = errno;
    QBASSERT(QB_LOGGER, result);
    if (code == 0) {
        *result = kNoError;
        return;
    }
    // Unlike formatSystemError(), this keeps the library's wording for unknown codes, so 9999
    // gives "[9999] Unknown error 9999".
    char buf[256];
    *result = codeHead(code) + strerror_r(code, buf, sizeof buf);
}

std::string QBLog::errorMessageWin32(uint32_t code) {
    std::string result;
    errorMessageWin32(&result, code);
    return result;
}

std::string QBLog::bracketedErrorWin32(uint32_t code) {
    // The code's own brackets stay inside the outer pair: code 0 gives " [[0] <No error.>]".
    return " [" + errorMessageWin32(code) + "]";
}

std::string QBLog::getSystemErrorMessage() {
    const int code = errno;
    std::string result;
    formatSystemError(&result, static_cast<uint32_t>(code));
    return result;
}

std::string QBLog::netErrorMessage() {
    // Read before the string is constructed, and handed on as a value, so later changes to errno
    // do not matter.
    const int code = errno;
    std::string result;
    formatSystemError(&result, static_cast<uint32_t>(code));
    return result;
}

std::string QBLog::errorMessageLibC() {
    const int code = errno;
    std::string result;
    // The overload called next reads errno again, so the saved value is put back in case anything
    // changed it since.
    errno = code;
    errorMessageLibC(&result);
    return result;
}
