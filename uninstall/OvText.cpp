/*
 * Encodes request values and reads single values out of line-based text. The functions that return
 * new text allocate it through one copying helper, which sets the memory error itself; the
 * encoders also turn a thrown bad_alloc into that error, so it does not reach the caller.
 */
#include "OvText.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "OvLastError.h"
#include "QBBase64.h"
#include "QBUrl.h"

namespace {

// 189 bytes are 63 groups of three and give 252 characters, which leaves room for the NUL in a
// buffer of 256.
constexpr size_t kBase64MaxInput = 189;  // 190 bytes take 256 characters

}  // namespace

char* _ov_copyBytes(const char* bytes, size_t size) {
    char* copy = static_cast<char*>(std::malloc(size + 1));
    if (copy == nullptr) {
        _ov_setLastError(kOvErrorMemory);
        return nullptr;
    }
    if (size > 0) {
        std::memcpy(copy, bytes, size);
    }
    // The extra byte makes even an empty copy a valid string.
    copy[size] = '\0';
    return copy;
}

char* _ov_urlEncode(const char* text) {
    if (text == nullptr) {
        _ov_setLastError(kOvErrorInvalidArgument);
        return nullptr;
    }
    try {
        const std::string encoded = QBUrlEncode(text);
        return _ov_copyBytes(encoded.data(), encoded.size());
    } catch (const std::bad_alloc&) {
        _ov_setLastError(kOvErrorMemory);
        return nullptr;
    }
}

bool _ov_base64Encode(const char* text, char* out) {
    if (text == nullptr || out == nullptr) {
        return false;
    }
    const size_t length = std::strlen(text);
    if (length > kBase64MaxInput) {
        return false;
    }
    try {
        const std::string encoded = QBToBase64(text, length);
        std::memcpy(out, encoded.c_str(), encoded.size() + 1);
        return true;
    } catch (const std::bad_alloc&) {
        _ov_setLastError(kOvErrorMemory);
        return false;
    }
}

char* _ov_lineValue(const char* text, const char* key) {
    if (text == nullptr || key == nullptr) {
        _ov_setLastError(kOvErrorInvalidArgument);
        return nullptr;
    }
    const size_t keyLength = std::strlen(key);
    const char* last = nullptr;
    // The search resumes one byte after each match and remembers the latest: for "a=1\na=2\n" and
    // the key "a=" the result is "2".
    for (const char* at = std::strstr(text, key); at != nullptr; at = std::strstr(at + 1, key)) {
        last = at;
        // Going on from here would start the next search behind the terminator.
        if (*at == '\0') {
            break;  // an empty key matches at the end only once
        }
    }
    if (last == nullptr) {
        return nullptr;
    }
    const char* value = last + keyLength;
    const size_t length = std::strcspn(value, "\r\n");
    // Only the last occurrence counts: when its line is unfinished the result is null, even if an
    // earlier one was complete.
    if (value[length] == '\0') {
        return nullptr;  // the value ends the text without a line break
    }
    return _ov_copyBytes(value, length);
}
