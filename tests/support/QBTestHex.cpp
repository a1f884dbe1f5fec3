/*
 * Turns bytes into hexadecimal text and lists of numbers into bytes.
 */
#include "QBTestHex.h"

std::string QBTestHex(const std::string& bytes) {
    static const char kDigits[] = "0123456789abcdef";
    std::string text;
    // Unsigned, so that bytes from 0x80 up give a valid index: 0xAF becomes "af".
    for (unsigned char c : bytes) {
        text += kDigits[c >> 4];
        text += kDigits[c & 0x0F];
    }
    return text;
}

std::string QBTestBytes(std::initializer_list<int> values) {
    std::string out;
    for (int value : values) {
        out += static_cast<char>(value);
    }
    return out;
}
