// String toolkit of the runtime library: appenders, number texts, comparisons,
// trimming, lists, printf-style formatting, UTF-8 conversions and a few small helpers.
//
// Text is a byte string holding UTF-8; every operation counts, indexes and compares
// bytes. Case folding is ASCII only ("A" to "Z"); every other byte stays as it is.
#pragma once

#include <algorithm>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

// Appenders: the library's << operator on strings. Each appends the value's text
// and returns the target so that calls chain.
std::string& QBStringAppend(std::string& target, const char* value);
std::string& QBStringAppend(std::string& target, const std::string& value);
std::string& QBStringAppend(std::string& target, std::string_view value);
std::string& QBStringAppend(std::string& target, char value);
std::string& QBStringAppend(std::string& target, int value);
std::string& QBStringAppend(std::string& target, long value);
std::string& QBStringAppend(std::string& target, long long value);
std::string& QBStringAppend(std::string& target, unsigned int value);
std::string& QBStringAppend(std::string& target, unsigned long value);
std::string& QBStringAppend(std::string& target, unsigned long long value);
std::string& QBStringAppend(std::string& target, unsigned short value);
std::string& QBStringAppend(std::string& target, short value);
std::string& QBStringAppend(std::string& target, bool value) = delete;  // say QBToString(bool) explicitly
std::string& QBStringAppend(std::string& target, const void* value);
std::string& QBStringAppend(std::string& target, double value);

// Appends every argument in turn (what the log statement does with its message parts).
template <typename... Parts>
std::string& QBStringAppendAll(std::string& target, const Parts&... parts) {
    (QBStringAppend(target, parts), ...);
    return target;
}

// The whitespace set of trimming: space, line feed, carriage return, tab.
inline constexpr std::string_view QB_WHITESPACE = " \n\r\t";

// ---- Numbers and truth values to text ----
std::string QBToString(int value);                 // "%d"
std::string QBToString(unsigned int value);        // "%u"
std::string QBToString(unsigned short value);      // "%hu"
std::string QBToString(long value);                // "%lld"
std::string QBToString(unsigned long value);       // "%llu"
std::string QBToString(long long value);           // "%lld"
std::string QBToString(unsigned long long value);  // "%llu"
std::string QBToString(const void* value);         // "%p"
std::string QBToString(bool value);                // "true" / "false"
// Exactly `decimals` decimals and at least one digit before the point ("%01.0<decimals>f").
std::string QBToString(double value, int decimals);
std::string QBBoolToYesNo(bool value);  // "yes" / "no"
// Lower-case hexadecimal, zero-padded to at least `width` digits ("%0*x").
std::string QBFormatHex(uint64_t value, int width);

// ---- Text to numbers: never fail; text without digits gives 0 ----
// Optional leading whitespace and sign, then decimal digits up to the first non-digit.
// A value beyond the range gives the nearest limit.
int64_t QBStringToInt64(const std::string& text);
// The same conversion, limited to the 32-bit range (out-of-range values give the nearest limit).
int QBStringToInt(const std::string& text);
// Decimal unsigned conversion in 32 bits ("-n" wraps as unsigned does); null gives 0;
// a value beyond 32 bits gives 4294967295.
unsigned int QBStringToUInt(const char* text);
// The strict form for values that come from outside: true only for a text of decimal digits
// alone (no blanks, no sign, not empty) whose value fits 64 bits; value is set only then.
bool QBParseDecimal(const std::string& text, uint64_t& value);

// ---- Comparisons; the "I" forms ignore ASCII case. Null texts count as empty. ----
bool QBCompareCharsI(const char* a, const char* b, size_t n);
bool QBEqualsI(const std::string& a, const char* b);
bool QBEqualsI(const std::string& a, const std::string& b);
bool QBStartsWithI(const std::string& text, const char* prefix);
bool QBStartsWithI(const std::string& text, const std::string& prefix);
bool QBEndsWithI(const std::string& text, const char* suffix, size_t suffixLength);
bool QBEndsWithI(const std::string& text, const char* suffix);
bool QBEndsWithI(const std::string& text, const std::string& suffix);
bool QBEndsWith(const std::string& text, const char* suffix);
// An empty needle is always found (also in an empty text).
bool QBContainsI(const std::string& text, const char* needle, size_t needleLength);
bool QBContainsI(const std::string& text, const std::string& needle);
// Starts with "http://" or "https://", ignoring case.
bool QBIsHttpUrl(const std::string& text);

// ---- Editing ----
void QBToLowerInPlace(std::string& text);
std::string QBToLower(const std::string& text);
// ASCII letters a to z become A to Z; every other byte stays.
std::string QBToUpper(const std::string& text);
// Removes leading and trailing bytes of QB_WHITESPACE in place.
void QBTrim(std::string& text);
// Replaces every `from` byte by `to`: in place, or in a returned copy for a const argument.
void QBReplaceAll(std::string& text, char from, char to);
[[nodiscard]] std::string QBReplaceAll(const std::string& text, char from, char to);
// Removes in place every byte that occurs in `set`, keeping the order of the others.
void QBRemoveChars(std::string& text, const char* set);
// The part after the last occurrence of the separator; empty when it does not occur.
std::string QBSubstringAfterLast(const std::string& text, const char* separator, size_t separatorLength);
std::string QBSubstringAfterLast(const std::string& text, const std::string& separator);

// ---- Lists ----
// The texts of a container in its order, with the separator between them ("a, b, c").
template <typename Texts>
std::string QBJoin(const Texts& texts, std::string_view separator = ", ") {
    std::string out;
    bool first = true;
    for (const std::string& text : texts) {
        if (!first) {
            out += separator;
        }
        out += text;
        first = false;
    }
    return out;
}

// Splits the first `limit` bytes of `text` (all of it for npos) into `list` (cleared first).
// A piece ends at any byte of `separators`, or - when separatorIsString is set and the
// separator is longer than one byte - at the first complete occurrence of the whole
// separator. Pieces are trimmed when `trim` is set; empty pieces are kept only with
// keepEmpty (then a text that is empty or ends with a separator gives a last empty piece).
// The separators must not be empty (fatal assertion).
void QBSplitList(const std::string& text, const std::string& separators, std::vector<std::string>& list,
                 bool keepEmpty, bool trim, bool separatorIsString = false, size_t limit = std::string::npos);
void QBSplitList(const std::string& text, const char* separators, std::vector<std::string>& list,
                 bool keepEmpty, bool trim);
// Clears the set, splits at any of the separator bytes and adds each trimmed non-empty piece.
void QBSplitList(std::unordered_set<std::string>& set, const std::string& text, const char* separators);

// The items in the collection's order with the separator between neighbours.
std::string QBComposeList(const std::vector<std::string>& items, const std::string& separator);
std::string QBComposeList(const std::unordered_set<std::string>& items, const std::string& separator);
std::string QBComposeList(const std::set<std::string>& items, const std::string& separator);

// ---- printf-style formatting ----
// Formats like printf and appends the result to the target; returns the number of bytes
// appended. A formatting error (an encoding error in a wide argument) appends nothing,
// logs a warning and returns 0.
int QBStringPrintf(std::string& target, const char* format, ...) __attribute__((format(printf, 2, 3)));
int QBStringPrintf(std::wstring& target, const wchar_t* format, ...);
// One formatting attempt with a buffer of *bufSize characters (0 means 32). Returns -1 and
// updates *bufSize when the text did not fit; otherwise appends and returns the growth.
// The argument list is copied for the attempt, so the caller may pass it again.
int QBStringPrintfTryBufferSize(const char* format, std::string& target, size_t* bufSize, va_list args)
    __attribute__((format(printf, 1, 0)));
int QBStringPrintfTryBufferSize(const wchar_t* format, std::wstring& target, size_t* bufSize, va_list args);

// ---- UTF-8 and wide text at operating-system calls ----
// The wide type on Linux is wchar_t holding code points (UTF-32). Invalid UTF-8 (bad
// sequences, overlong forms, surrogates, values above U+10FFFF) and invalid code points
// are refused: the conversion returns false and the caller logs it.
// Converts including the terminating zero; false when the buffer (in characters) is too small.
bool QBUtf8ToWide(const char* utf8, wchar_t* buffer, size_t bufferChars);
// Allocates the wide text with new[] (the caller releases it with delete[]); *out stays null on failure.
bool QBUtf8ToWide(const char* utf8, wchar_t** out);
// Converts including the terminating zero; false when the buffer (in bytes) is too small.
bool QBWideToUtf8(const wchar_t* wide, char* buffer, size_t bufferBytes);
// UTF-16 forms, for the length rules that count UTF-16 units (a character above U+FFFF
// takes two). Unpaired surrogates are refused.
bool QBUtf8ToUtf16(std::string_view utf8, std::u16string& out);
bool QBUtf16ToUtf8(std::u16string_view utf16, std::string& out);
bool QBIsValidUtf8(std::string_view text);
// Appends the code point (below 0x110000) in UTF-8.
void QBUtf8Append(char32_t cp, std::string& out);

// ---- Cutting a text to a bound at a character's boundary ----
// A text kept within a bound of bytes is cut where no whole character (a valid UTF-8 sequence)
// would be split, so that a valid text stays valid and is never longer than its bound. Bytes
// that are no whole character (a text not valid UTF-8 to begin with) are cut at the bound as
// they stand: such a cut makes the text no worse than it was.
// How many bytes of the text a cut to at most `bound` bytes keeps: the whole text within its
// bound, else `bound`, less the bytes of a whole character that the bound would split.
size_t QBUtf8CutLength(std::string_view text, size_t bound);
// The text cut so (its first QBUtf8CutLength bytes).
std::string QBUtf8Cut(std::string_view text, size_t bound);
// Where the last at most `bytes` bytes of the text begin when its tail is kept: 0 for a text of
// no more bytes, else text.size() - bytes, moved on past the rest of a whole character that
// began before it.
size_t QBUtf8TailStart(std::string_view text, size_t bytes);

// ---- Small helpers ----
// A 30-bit non-negative pseudo-random number: two 15-bit draws of the calling thread's
// generator, (first << 15) | second.
int QBRandom();
// Seeds the calling thread's generator (the thread set-up does this; tests use it for
// repeatable draws). A thread that was never seeded starts from a random seed.
void QBRandomSeed(uint32_t seed);
// Puts the items into a random order drawn from the calling thread's generator (QBRandom),
// so a seeded thread shuffles the same way every time.
template <typename T>
void QBRandomShuffle(std::vector<T>& items) {
    for (size_t i = items.size(); i > 1; --i) {
        const size_t j = static_cast<size_t>(QBRandom()) % i;
        std::swap(items[i - 1], items[j]);
    }
}

template <typename T>
bool QBInRange(T min, T value, T max) {
    return min <= value && value <= max;
}

// Unsigned division rounded up. Does not overflow for values near the 64-bit limit.
inline uint64_t QBDivRoundUp(uint64_t a, uint64_t b) {
    return a / b + (a % b != 0 ? 1 : 0);
}

template <typename Container, typename Key>
bool QBAssocContains(const Container& container, const Key& key) {
    return container.find(key) != container.end();
}

// Whether the sequence (list, vector, deque) holds the value; a linear search.
template <typename Container, typename Value>
bool QBSequenceContains(const Container& container, const Value& value) {
    return std::find(container.begin(), container.end(), value) != container.end();
}

// QBComputeAssocContainerDifference is in QBAssocDifference.h.
