// Hexadecimal text of bytes and numbers (two lower-case digits per byte, high half first),
// and the validators of hexadecimal identifiers. Readers accept upper-case digits too.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// The value of one hexadecimal digit of either case; -1 for any other byte.
int QBHexDigitValue(char c);

std::string QBToHex(const void* bytes, size_t length);
std::string QBToHex(const std::string& bytes);

// Converts pairs of digits into the buffer, at most `length` bytes; a trailing odd digit
// is ignored and the rest of the buffer is left as it was. The text is not validated: pass
// text that was validated or produced by QBToHex.
void QBHexToBytes(const std::string& hex, unsigned char* buffer, size_t length);

// Reads up to 16 hexadecimal digits. False for a longer text or for any byte that is not a
// digit (out then holds the value of the digits before it). An empty text gives 0 and true.
bool QBHexToUInt64(uint64_t& out, const std::string& text);

// The value of the text's first 14 digits (at most 56 bits), or -1 when they are not hexadecimal.
int64_t QBHexPrefixToInt64(const std::string& text);

// Exactly 32 lower-case hexadecimal digits.
bool QBIsValidGuid(const std::string& text);
// Exactly 40 hexadecimal digits of either case.
bool QBIsValidSha1Hex(const std::string& text);
