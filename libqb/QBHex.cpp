/*
 * Converts between bytes and hex text and checks the form of fixed-length hex strings. Number
 * parsing rejects a character that is not a hex digit, while the byte decoder takes it with its
 * character code, so callers that need strict input must check the text first.
 */
#include "QBHex.h"

#include <string_view>

namespace {

constexpr char kDigits[] = "0123456789abcdef";

// The digit's value; any other byte counts with its own code.
int digitValue(unsigned char c) {
    const int value = QBHexDigitValue(static_cast<char>(c));
    return value >= 0 ? value : c;
}

bool isHexDigit(unsigned char c) {
    return QBHexDigitValue(static_cast<char>(c)) >= 0;
}

bool allOf(const std::string& text, size_t length, std::string_view allowed) {
    if (text.size() != length) {
        return false;
    }
    for (char c : text) {
        if (allowed.find(c) == std::string_view::npos) {
            return false;
        }
    }
    return true;
}

}  // namespace

int QBHexDigitValue(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

std::string QBToHex(const void* bytes, size_t length) {
    std::string text;
    if (bytes == nullptr) {
        return text;
    }
    const auto* p = static_cast<const unsigned char*>(bytes);
    text.reserve(2 * length);
    for (size_t i = 0; i < length; ++i) {
        text += kDigits[p[i] >> 4];
        text += kDigits[p[i] & 0x0F];
    }
    return text;
}

std::string QBToHex(const std::string& bytes) {
    return QBToHex(bytes.data(), bytes.size());
}

void QBHexToBytes(const std::string& hex, unsigned char* buffer, size_t length) {
    if (buffer == nullptr) {
        return;
    }
    // A last odd digit is ignored and bytes beyond the decoded ones stay untouched: "abc" writes
    // only 0xAB.
    for (size_t i = 0; i < hex.size() / 2 && i < length; ++i) {
        int high = digitValue(static_cast<unsigned char>(hex[2 * i]));
        int low = digitValue(static_cast<unsigned char>(hex[2 * i + 1]));
        // Characters outside hex can push the sum past a byte, so it is cut to 8 bits: "zz" gives
        // 16 * 122 + 122 = 2074, stored as 0x1A.
        buffer[i] = static_cast<unsigned char>((16 * high + low) & 0xFF);
    }
}

bool QBHexToUInt64(uint64_t& out, const std::string& text) {
    out = 0;
    // Sixteen digits fill 64 bits, so more could overflow. Empty text passes and gives 0.
    if (text.size() > 16) {
        return false;
    }
    for (char c : text) {
        auto byte = static_cast<unsigned char>(c);
        if (!isHexDigit(byte)) {
            // The digits read so far stay in out: "1g" leaves 1.
            return false;
        }
        out = out * 16 + static_cast<uint64_t>(digitValue(byte));
    }
    return true;
}

int64_t QBHexPrefixToInt64(const std::string& text) {
    uint64_t value = 0;
    // Fourteen digits are at most 56 bits, so a parsed value is never negative and -1 can only
    // mean a bad digit.
    if (!QBHexToUInt64(value, text.substr(0, 14))) {
        return -1;
    }
    return static_cast<int64_t>(value);
}

bool QBIsValidGuid(const std::string& text) {
    return allOf(text, 32, "0123456789abcdef");
}

bool QBIsValidSha1Hex(const std::string& text) {
    return allOf(text, 40, "0123456789abcdefABCDEF");
}
