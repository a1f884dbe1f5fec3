/*
 * Provides the byte-string toolkit: texts from values, number parsing, case-blind comparison, list
 * splitting, printf-style formatting, Unicode conversion and random numbers. Many functions are
 * thin overloads over one worker: integers go through appendSigned or appendUnsigned, case-blind
 * tests through QBCompareCharsI, conversions through decodeAll or QBUtf8Append. Sizes of
 * std::string texts count bytes, and case folding touches ASCII letters alone, which leaves
 * multi-byte characters intact. The one state kept between calls is the random generator, which
 * each thread has for itself.
 */
#include "QBString.h"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <memory>
#include <optional>
#include <random>
#include <thread>

#include "PlatformUtf8.h"
#include "QBCheck.h"

namespace {

// 24 bytes hold the longest result: -9223372036854775808 has 20 characters, plus the terminator.
// So n is the true length and nothing is cut.
std::string& appendSigned(std::string& target, long long value) {
    char buf[24];
    int n = std::snprintf(buf, sizeof buf, "%lld", value);
    target.append(buf, static_cast<size_t>(n));
    return target;
}

// The largest value, 18446744073709551615, has 20 digits and fits with its terminator.
std::string& appendUnsigned(std::string& target, unsigned long long value) {
    char buf[24];
    int n = std::snprintf(buf, sizeof buf, "%llu", value);
    target.append(buf, static_cast<size_t>(n));
    return target;
}

// Independent of the locale, unlike tolower. Bytes of multi-byte UTF-8 characters are 0x80 or
// above and pass unchanged; 'A' (65) becomes 'a' (97).
inline unsigned char foldByte(unsigned char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c + 32) : c;
}

// Makes a null C string act as an empty one, so that strlen and string_view may be applied to the
// result.
inline const char* orEmpty(const char* text) {
    return text != nullptr ? text : "";
}

// Largest wide formatting buffer tried before giving up (characters).
constexpr size_t kMaxWideBuffer = size_t{1} << 26;

}  // namespace

// ---- Appenders ----

std::string& QBStringAppend(std::string& target, const char* value) {
    // std::string::append must not be given null; here null adds nothing.
    if (value != nullptr) {
        target.append(value);
    }
    return target;
}

std::string& QBStringAppend(std::string& target, const std::string& value) {
    return target.append(value);
}
std::string& QBStringAppend(std::string& target, std::string_view value) {
    return target.append(value);
}
// Appends the byte itself, not its number: 'A' adds one letter, while the int 65 adds "65".
std::string& QBStringAppend(std::string& target, char value) {
    return target.append(1, value);
}
// Signed types widen to long long without loss, so one worker serves them; the unsigned ones do
// the same through appendUnsigned.
std::string& QBStringAppend(std::string& target, int value) {
    return appendSigned(target, value);
}
std::string& QBStringAppend(std::string& target, long value) {
    return appendSigned(target, value);
}
std::string& QBStringAppend(std::string& target, long long value) {
    return appendSigned(target, value);
}
std::string& QBStringAppend(std::string& target, short value) {
    return appendSigned(target, value);
}
std::string& QBStringAppend(std::string& target, unsigned int value) {
    return appendUnsigned(target, value);
}
std::string& QBStringAppend(std::string& target, unsigned long value) {
    return appendUnsigned(target, value);
}
std::string& QBStringAppend(std::string& target, unsigned long long value) {
    return appendUnsigned(target, value);
}
std::string& QBStringAppend(std::string& target, unsigned short value) {
    return appendUnsigned(target, value);
}

// Prints the address, not what it points at. Text pointers select the const char* overload
// instead.
std::string& QBStringAppend(std::string& target, const void* value) {
    char buf[32];
    int n = std::snprintf(buf, sizeof buf, "%p", value);
    target.append(buf, static_cast<size_t>(n));
    return target;
}

// Fixed at two decimals: 3.14159 adds "3.14". Use QBToString for another precision.
std::string& QBStringAppend(std::string& target, double value) {
    return target.append(QBToString(value, 2));
}

// ---- Number and truth texts ----

std::string QBToString(int value) {
    std::string text;
    return appendSigned(text, value);
}
std::string QBToString(unsigned int value) {
    std::string text;
    return appendUnsigned(text, value);
}
std::string QBToString(unsigned short value) {
    std::string text;
    return appendUnsigned(text, value);
}
std::string QBToString(long value) {
    std::string text;
    return appendSigned(text, value);
}
std::string QBToString(unsigned long value) {
    std::string text;
    return appendUnsigned(text, value);
}
std::string QBToString(long long value) {
    std::string text;
    return appendSigned(text, value);
}
std::string QBToString(unsigned long long value) {
    std::string text;
    return appendUnsigned(text, value);
}
std::string QBToString(const void* value) {
    std::string text;
    return QBStringAppend(text, value);
}
std::string QBToString(bool value) {
    return value ? "true" : "false";
}
std::string QBBoolToYesNo(bool value) {
    return value ? "yes" : "no";
}

// snprintf returns the full length even when the text did not fit, so short results come from buf
// and long ones are formatted again at the exact size. 5e70 with 2 decimals needs 74 characters:
// 71 digits, the point and two more digits.
std::string QBToString(double value, int decimals) {
    char buf[64];
    int n = std::snprintf(buf, sizeof buf, "%01.*f", decimals, value);
    if (n < 0) {
        return std::string();
    }
    if (static_cast<size_t>(n) < sizeof buf) {
        return std::string(buf, static_cast<size_t>(n));
    }
    // One byte more than n for the terminator that snprintf writes; the resize drops it again.
    std::string big(static_cast<size_t>(n) + 1, '\0');
    std::snprintf(big.data(), big.size(), "%01.*f", decimals, value);
    big.resize(static_cast<size_t>(n));
    return big;
}

// width is a minimum, filled with zeros, and does not shorten: at width 4, 255 gives "00ff" and
// 0x12345 gives "12345".
std::string QBFormatHex(uint64_t value, int width) {
    char buf[96];
    // The clamp keeps the text inside buf: at most 64 characters of padding, and a 64-bit value
    // has at most 16 digits. A negative width would be taken as left alignment.
    int n = std::snprintf(buf, sizeof buf, "%0*llx", std::clamp(width, 0, 64),
                          static_cast<unsigned long long>(value));
    return std::string(buf, static_cast<size_t>(std::max(n, 0)));
}

// ---- Text to numbers ----

int64_t QBStringToInt64(const std::string& text) {
    // strtoll saturates at the 64-bit limits and gives 0 when there are no digits.
    return std::strtoll(text.c_str(), nullptr, 10);
}

// Numbers out of range stop at the nearest limit instead of wrapping: "3000000000" gives
// 2147483647.
int QBStringToInt(const std::string& text) {
    int64_t value = QBStringToInt64(text);
    return static_cast<int>(std::clamp<int64_t>(value, INT_MIN, INT_MAX));
}

// Strict parsing: one or more digits, with no sign, blanks or trailing text. value is written on
// success alone.
bool QBParseDecimal(const std::string& text, uint64_t& value) {
    if (text.empty()) {
        return false;
    }
    uint64_t result = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') {
            return false;
        }
        const auto digit = static_cast<uint64_t>(c - '0');
        // Tests for overflow before multiplying, since the product would wrap silently. With
        // result at 1844674407370955161, the digit 5 still gives UINT64_MAX, while for 6 the bound
        // drops to 1844674407370955160 and the text is refused.
        if (result > (UINT64_MAX - digit) / 10) {
            return false;
        }
        result = result * 10 + digit;
    }
    value = result;
    return true;
}

// Lenient parsing: leading blanks and one sign are accepted, and text after the digits is ignored,
// so "12ab" gives 12. Null gives 0.
unsigned int QBStringToUInt(const char* text) {
    if (text == nullptr) {
        return 0;
    }
    const char* p = text;
    // The test for NUL is needed because strchr also finds the terminator of the set; without it
    // the loop would run past the end of the text.
    while (*p != '\0' && std::strchr(" \t\n\v\f\r", *p) != nullptr) {
        ++p;
    }
    bool negative = false;
    if (*p == '+' || *p == '-') {
        negative = *p == '-';
        ++p;
    }
    // strtoull would itself skip blanks and take a sign, so without this check "+ 5" and "--5"
    // would be read as numbers.
    if (*p < '0' || *p > '9') {
        return 0;  // no digits right after the sign
    }
    unsigned long long magnitude = std::strtoull(p, nullptr, 10);
    // Covers strtoull's own overflow result, ULLONG_MAX, as well. The sign is not considered here,
    // so "-4294967296" also gives UINT_MAX.
    if (magnitude > UINT_MAX) {
        return UINT_MAX;
    }
    auto value = static_cast<unsigned int>(magnitude);
    // Unsigned arithmetic wraps a negative number: "-1" gives 4294967295.
    return negative ? 0u - value : value;
}

// ---- Comparisons ----

bool QBCompareCharsI(const char* a, const char* b, size_t n) {
    // Does not stop at NUL and knows no lengths, so both ranges must hold n bytes; the callers
    // compare sizes first. n of 0 counts as equal.
    for (size_t i = 0; i < n; ++i) {
        if (foldByte(static_cast<unsigned char>(a[i])) != foldByte(static_cast<unsigned char>(b[i]))) {
            return false;
        }
    }
    return true;
}

bool QBEqualsI(const std::string& a, const char* b) {
    b = orEmpty(b);
    size_t length = std::strlen(b);
    // The size test keeps the comparison within both texts and also refuses a string that merely
    // continues after an embedded NUL.
    return a.size() == length && QBCompareCharsI(a.data(), b, length);
}

bool QBEqualsI(const std::string& a, const std::string& b) {
    return a.size() == b.size() && QBCompareCharsI(a.data(), b.data(), a.size());
}

// A null or empty prefix matches any text.
bool QBStartsWithI(const std::string& text, const char* prefix) {
    prefix = orEmpty(prefix);
    size_t length = std::strlen(prefix);
    return text.size() >= length && QBCompareCharsI(text.data(), prefix, length);
}

bool QBStartsWithI(const std::string& text, const std::string& prefix) {
    return text.size() >= prefix.size() && QBCompareCharsI(text.data(), prefix.data(), prefix.size());
}

bool QBEndsWithI(const std::string& text, const char* suffix, size_t suffixLength) {
    if (text.size() < suffixLength) {
        return false;
    }
    // Length 0 is answered before suffix is used, so it may be null in that case.
    return suffixLength == 0 ||
           QBCompareCharsI(text.data() + text.size() - suffixLength, suffix, suffixLength);
}

bool QBEndsWithI(const std::string& text, const char* suffix) {
    suffix = orEmpty(suffix);
    return QBEndsWithI(text, suffix, std::strlen(suffix));
}

bool QBEndsWithI(const std::string& text, const std::string& suffix) {
    return QBEndsWithI(text, suffix.data(), suffix.size());
}

// The case-sensitive variant, comparing raw bytes; a null or empty suffix matches.
bool QBEndsWith(const std::string& text, const char* suffix) {
    suffix = orEmpty(suffix);
    size_t length = std::strlen(suffix);
    return text.size() >= length && std::memcmp(text.data() + text.size() - length, suffix, length) == 0;
}

bool QBContainsI(const std::string& text, const char* needle, size_t needleLength) {
    if (text.size() < needleLength) {
        return false;
    }
    if (needleLength == 0) {
        return true;
    }
    // Tries each start at which the needle still fits: for 5 bytes and a needle of 3 these are 0,
    // 1 and 2. The cost can grow with the product of both lengths.
    for (size_t start = 0; start + needleLength <= text.size(); ++start) {
        if (QBCompareCharsI(text.data() + start, needle, needleLength)) {
            return true;
        }
    }
    return false;
}

bool QBContainsI(const std::string& text, const std::string& needle) {
    return QBContainsI(text, needle.data(), needle.size());
}

// Looks at the scheme alone, in either case; nothing after it is examined.
bool QBIsHttpUrl(const std::string& text) {
    return QBStartsWithI(text, "http://") || QBStartsWithI(text, "https://");
}

// ---- Editing ----

void QBToLowerInPlace(std::string& text) {
    for (char& c : text) {
        c = static_cast<char>(foldByte(static_cast<unsigned char>(c)));
    }
}

std::string QBToLower(const std::string& text) {
    std::string copy(text);
    QBToLowerInPlace(copy);
    return copy;
}

// Changes ASCII letters alone, so accented characters stay as they are.
std::string QBToUpper(const std::string& text) {
    std::string upper(text);
    for (char& c : upper) {
        if (c >= 'a' && c <= 'z') {
            c = static_cast<char>(c - 'a' + 'A');
        }
    }
    return upper;
}

void QBTrim(std::string& text) {
    size_t first = text.find_first_not_of(QB_WHITESPACE);
    // Empty or nothing but whitespace: there is no position to cut at.
    if (first == std::string::npos) {
        text.clear();
        return;
    }
    size_t last = text.find_last_not_of(QB_WHITESPACE);
    // The tail goes first, because removing the front would shift last. For "  ab ", first is 2
    // and last is 3: erasing from 4 leaves "  ab", then dropping 2 bytes gives "ab".
    text.erase(last + 1);
    text.erase(0, first);
}

void QBReplaceAll(std::string& text, char from, char to) {
    std::replace(text.begin(), text.end(), from, to);
}

std::string QBReplaceAll(const std::string& text, char from, char to) {
    std::string copy(text);
    QBReplaceAll(copy, from, to);
    return copy;
}

void QBRemoveChars(std::string& text, const char* set) {
    // The set ends at its first NUL, so it cannot name the NUL byte itself. A null set removes
    // nothing.
    std::string_view chars(orEmpty(set));
    text.erase(std::remove_if(text.begin(), text.end(),
                              [&](char c) { return chars.find(c) != std::string_view::npos; }),
               text.end());
}

// "a/b/c" with "/" gives "c". A missing separator and one at the very end both give "", so the
// result does not tell them apart.
std::string QBSubstringAfterLast(const std::string& text, const char* separator, size_t separatorLength) {
    if (separator == nullptr) {
        return std::string();
    }
    size_t pos = text.rfind(separator, std::string::npos, separatorLength);
    if (pos == std::string::npos) {
        return std::string();
    }
    return text.substr(pos + separatorLength);
}

std::string QBSubstringAfterLast(const std::string& text, const std::string& separator) {
    return QBSubstringAfterLast(text, separator.data(), separator.size());
}

// ---- Lists ----

void QBSplitList(const std::string& text, const std::string& separators, std::vector<std::string>& list,
                 bool keepEmpty, bool trim, bool separatorIsString, size_t limit) {
    // The loop depends on this: an empty separator string would match at pos with length 0, and
    // pos would stop advancing.
    QBASSERT(QB, !separators.empty());
    std::string_view part(text);
    // The limit counts bytes of the input, not pieces; what lies beyond it is ignored.
    if (limit < part.size()) {
        part = part.substr(0, limit);
    }
    // part still views text after this clear, so text must not be an element of list.
    list.clear();
    // In byte mode each byte of separators splits by itself; otherwise the whole string is one
    // separator. With "::", "a::b" gives three pieces in byte mode, the middle one empty, and two
    // as a string.
    const bool byteMode = separators.size() == 1 || !separatorIsString;
    const size_t separatorLength = byteMode ? 1 : separators.size();
    size_t pos = 0;
    while (pos < part.size()) {
        size_t stop = byteMode ? part.find_first_of(separators, pos) : part.find(separators, pos);
        if (stop == std::string_view::npos) {
            stop = part.size();
        }
        std::string piece(part.substr(pos, stop - pos));
        if (trim) {
            QBTrim(piece);
        }
        // Emptiness is judged after trimming, so a piece of blanks is dropped too when trim is set
        // and keepEmpty is not.
        if (keepEmpty || !piece.empty()) {
            list.push_back(std::move(piece));
        }
        // The piece reached the end without a separator behind it, so no empty last entry may
        // follow.
        if (stop == part.size()) {
            return;
        }
        pos = stop + separatorLength;
    }
    // The split part was empty or ended with a separator.
    if (keepEmpty) {
        // With keepEmpty, "a," gives "a" and "", and an empty text gives a single "".
        list.emplace_back();
    }
}

void QBSplitList(const std::string& text, const char* separators, std::vector<std::string>& list,
                 bool keepEmpty, bool trim) {
    // Splits in byte mode without a limit. Null separators become an empty string, which the main
    // overload's assertion rules out.
    QBSplitList(text, std::string(orEmpty(separators)), list, keepEmpty, trim, false, std::string::npos);
}

// Pieces are trimmed, empty ones dropped and duplicates merged: "a, b,,a" split at "," gives a and
// b. The pieces are copied before the set is cleared, so text may be one of its elements.
void QBSplitList(std::unordered_set<std::string>& set, const std::string& text, const char* separators) {
    std::vector<std::string> pieces;
    QBSplitList(text, separators, pieces, false, true);
    set.clear();
    set.insert(pieces.begin(), pieces.end());
}

namespace {

// Joins in the collection's own iteration order: sorted for std::set, unspecified for
// std::unordered_set.
template <typename Collection>
std::string composeList(const Collection& items, const std::string& separator) {
    std::string result;
    bool first = true;
    for (const std::string& item : items) {
        // A flag rather than a test for an empty result, because a leading empty item still needs
        // its separator: "" and "a" joined with "," give ",a".
        if (!first) {
            result += separator;
        }
        first = false;
        result += item;
    }
    return result;
}

}  // namespace

std::string QBComposeList(const std::vector<std::string>& items, const std::string& separator) {
    return composeList(items, separator);
}
std::string QBComposeList(const std::unordered_set<std::string>& items, const std::string& separator) {
    return composeList(items, separator);
}
std::string QBComposeList(const std::set<std::string>& items, const std::string& separator) {
    return composeList(items, separator);
}

// ---- printf-style formatting ----

int QBStringPrintfTryBufferSize(const char* format, std::string& target, size_t* bufSize, va_list args) {
    // One attempt of a retry protocol: -1 asks the caller to call again with the enlarged
    // *bufSize, other results are final. target grows on success alone. 0 stands for an empty text
    // as well as for a failure.
    QBASSERT(QB, bufSize);
    QBASSERT(QB, format);
    if (*bufSize == 0) {
        *bufSize = 32;
    }
    std::unique_ptr<char[]> buffer(new char[*bufSize]);
    va_list attempt;
    // vsnprintf uses up its va_list, and the caller passes the same args again after -1, so each
    // attempt works on a copy.
    va_copy(attempt, args);
    errno = 0;
    int n = std::vsnprintf(buffer.get(), *bufSize, format, attempt);
    // Saved at once, before later calls can change errno.
    int error = errno;
    va_end(attempt);
    if (n < 0) {
        // Not a truncation (vsnprintf reports those with the needed length): an encoding
        // error in a wide argument or a result beyond INT_MAX.
        QBLOG(QB, WARN, "Cannot format '", format, "' (error ", error, ").");
        return 0;
    }
    // n leaves out the terminator, so n equal to the size does not fit either. A text of 40
    // characters fails at 32, sets the size to 41 and fits on the next call.
    if (static_cast<size_t>(n) >= *bufSize) {
        *bufSize = static_cast<size_t>(n) + 1;
        return -1;
    }
    target.append(buffer.get(), static_cast<size_t>(n));
    return n;
}

int QBStringPrintfTryBufferSize(const wchar_t* format, std::wstring& target, size_t* bufSize, va_list args) {
    QBASSERT(QB, bufSize);
    QBASSERT(QB, format);
    if (*bufSize == 0) {
        *bufSize = 32;
    }
    std::unique_ptr<wchar_t[]> buffer(new wchar_t[*bufSize]);
    va_list attempt;
    va_copy(attempt, args);
    errno = 0;
    int n = std::vswprintf(buffer.get(), *bufSize, format, attempt);
    int error = errno;
    va_end(attempt);
    // Unlike the narrow version, a failed attempt does not tell the needed length, so the size is
    // doubled: 100 characters fail at 32 and 64 and fit at 128.
    if (n >= 0 && static_cast<size_t>(n) < *bufSize) {
        target.append(buffer.get(), static_cast<size_t>(n));
        return n;
    }
    // vswprintf gives -1 both for a text that did not fit and for an encoding error; only
    // the first is worth a larger buffer.
    if (error == EILSEQ || *bufSize >= kMaxWideBuffer) {
        // The size limit ends the doubling: starting from 32, the last buffer tried has 2^26
        // characters.
        QBLOG(QB, WARN, "Cannot format a wide text (error ", error, ").");
        return 0;
    }
    *bufSize *= 2;
    return -1;
}

int QBStringPrintf(std::string& target, const char* format, ...) {
    va_list args;
    va_start(args, format);
    size_t bufSize = 0;
    int result;
    // Starts at size 0, which the attempt raises to 32. The first failure supplies the exact size,
    // so a second round suffices; format errors return 0 and end the loop too.
    while ((result = QBStringPrintfTryBufferSize(format, target, &bufSize, args)) == -1) {
    }
    va_end(args);
    return result;
}

int QBStringPrintf(std::wstring& target, const wchar_t* format, ...) {
    va_list args;
    va_start(args, format);
    size_t bufSize = 0;
    int result;
    // May take several rounds, as the buffer doubles each time; target is appended to in the last
    // one alone.
    while ((result = QBStringPrintfTryBufferSize(format, target, &bufSize, args)) == -1) {
    }
    va_end(args);
    return result;
}

// ---- UTF-8 ----

namespace {

// 0xD800 to 0xDFFF are surrogates, halves of UTF-16 pairs and not characters themselves.
bool isValidCodePoint(char32_t cp) {
    return cp < 0x110000 && (cp < 0xD800 || cp > 0xDFFF);
}

// The code points of a UTF-8 text, or false.
bool decodeAll(std::string_view text, std::u32string& out) {
    out.clear();
    // A code point takes at least one byte, so this is enough room for all of them.
    out.reserve(text.size());
    size_t pos = 0;
    char32_t cp;
    while (pos < text.size()) {
        // Success moves pos past the decoded sequence, which drives the loop. After a failure out
        // holds the points decoded so far.
        if (!PlatformUtf8Decode(text, pos, cp)) {
            return false;
        }
        out.push_back(cp);
    }
    return true;
}

}  // namespace

// Picks the shortest form by range and does not check cp, so callers must pass a valid code point.
// U+20AC takes the three-byte branch: 0xE0|2, 0x80|0x02 and 0x80|0x2C give E2 82 AC.
void QBUtf8Append(char32_t cp, std::string& out) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        // The four-byte form, with 3 bits in the lead byte and 6 in each following one: U+1F600
        // gives F0 9F 98 80.
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

namespace {

// The whole character (valid UTF-8 sequence) that holds the byte at `at` and began before it:
// its start and end; none when the byte begins a character, or belongs to no whole one.
// (0 < at < text.size().)
std::optional<std::pair<size_t, size_t>> characterSplitAt(std::string_view text, size_t at) {
    constexpr size_t kLongestSequence = 4;
    // A continuation byte has the top bits 10. Anything else starts a character or is invalid, so
    // a cut here splits nothing.
    if ((static_cast<unsigned char>(text[at]) & 0xC0) != 0x80) {
        return std::nullopt;
    }
    // Its first byte is the nearest byte before that is no continuation byte, at most three back.
    for (size_t back = 1; back < kLongestSequence && back <= at; ++back) {
        const size_t start = at - back;
        if ((static_cast<unsigned char>(text[start]) & 0xC0) != 0x80) {
            size_t end = start;
            char32_t cp;
            // The decoded sequence must reach beyond at. In C3 A9 A9 with at 2, the character ends
            // at 2 and the last byte is a stray one, so nothing is split.
            if (PlatformUtf8Decode(text, end, cp) && end > at) {
                return std::make_pair(start, end);
            }
            return std::nullopt;
        }
    }
    return std::nullopt;
}

}  // namespace

// Gives the longest length within bound that splits no character. For 61 C3 A9 and bound 2, the
// byte at 2 continues the character begun at 1, so the result is 1. Where the text is invalid at
// that place, it is cut at bound exactly.
size_t QBUtf8CutLength(std::string_view text, size_t bound) {
    if (text.size() <= bound) {
        return text.size();
    }
    if (bound == 0) {
        return 0;
    }
    // Needs bound strictly inside the text, which the two returns above ensure.
    const auto split = characterSplitAt(text, bound);
    return split ? split->first : bound;
}

std::string QBUtf8Cut(std::string_view text, size_t bound) {
    return std::string(text.substr(0, QBUtf8CutLength(text, bound)));
}

// The counterpart for the end of a text: a split character is left out, so the tail can be shorter
// than bytes but not longer. For C3 A9 61 and 2 bytes, from is 1, inside the first character, and
// the result is 2.
size_t QBUtf8TailStart(std::string_view text, size_t bytes) {
    if (text.size() <= bytes) {
        return 0;
    }
    if (bytes == 0) {
        return text.size();
    }
    const size_t from = text.size() - bytes;
    const auto split = characterSplitAt(text, from);
    return split ? split->second : from;
}

// Decodes without keeping the result and stops at the first bad sequence; an empty text is valid.
bool QBIsValidUtf8(std::string_view text) {
    size_t pos = 0;
    char32_t cp;
    while (pos < text.size()) {
        if (!PlatformUtf8Decode(text, pos, cp)) {
            return false;
        }
    }
    return true;
}

// Stores one wchar_t per code point, without surrogate pairs. bufferChars includes the terminator,
// so 3 characters need 4. The buffer is left untouched on failure.
bool QBUtf8ToWide(const char* utf8, wchar_t* buffer, size_t bufferChars) {
    if (utf8 == nullptr || buffer == nullptr) {
        return false;
    }
    std::u32string points;
    if (!decodeAll(utf8, points) || points.size() + 1 > bufferChars) {
        return false;
    }
    std::copy(points.begin(), points.end(), buffer);
    buffer[points.size()] = L'\0';
    return true;
}

// Allocates the result, which the caller must release with delete[]. *out is null after each
// failure, provided out itself is not null.
bool QBUtf8ToWide(const char* utf8, wchar_t** out) {
    if (out == nullptr) {
        return false;
    }
    *out = nullptr;
    if (utf8 == nullptr) {
        return false;
    }
    std::u32string points;
    if (!decodeAll(utf8, points)) {
        return false;
    }
    auto* wide = new wchar_t[points.size() + 1];
    std::copy(points.begin(), points.end(), wide);
    wide[points.size()] = L'\0';
    *out = wide;
    return true;
}

// Builds the whole text first, so a bad character or a buffer that is too small leaves buffer
// untouched. bufferBytes includes the terminator.
bool QBWideToUtf8(const wchar_t* wide, char* buffer, size_t bufferBytes) {
    if (wide == nullptr || buffer == nullptr) {
        return false;
    }
    std::string text;
    for (const wchar_t* p = wide; *p != L'\0'; ++p) {
        auto cp = static_cast<char32_t>(*p);
        // wchar_t can be signed, hence the test for negative values beside the range check.
        if (*p < 0 || !isValidCodePoint(cp)) {
            return false;
        }
        QBUtf8Append(cp, text);
    }
    if (text.size() + 1 > bufferBytes) {
        return false;
    }
    std::memcpy(buffer, text.c_str(), text.size() + 1);
    return true;
}

// On failure out is empty, because units are added after the whole text has been decoded.
bool QBUtf8ToUtf16(std::string_view utf8, std::u16string& out) {
    out.clear();
    std::u32string points;
    if (!decodeAll(utf8, points)) {
        return false;
    }
    out.reserve(points.size());
    for (char32_t cp : points) {
        if (cp < 0x10000) {
            out += static_cast<char16_t>(cp);
        } else {
            // Splits the 20 bits left after subtracting 0x10000 into two halves of 10. U+1F600
            // leaves 0xF600: the upper part 0x3D gives D83D, the lower part 0x200 gives DE00.
            cp -= 0x10000;
            out += static_cast<char16_t>(0xD800 + (cp >> 10));
            out += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
        }
    }
    return true;
}

// Unpaired surrogates have no UTF-8 form, so they fail the conversion and out is emptied of what
// was already written.
bool QBUtf16ToUtf8(std::u16string_view utf16, std::string& out) {
    out.clear();
    for (size_t i = 0; i < utf16.size(); ++i) {
        char32_t unit = utf16[i];
        if (unit >= 0xD800 && unit <= 0xDBFF) {
            // A high surrogate must be followed by a low one; the length test keeps the look-ahead
            // inside the text.
            if (i + 1 >= utf16.size() || utf16[i + 1] < 0xDC00 || utf16[i + 1] > 0xDFFF) {
                out.clear();
                return false;
            }
            // Reverses the split of QBUtf8ToUtf16: D83D DE00 gives 0x10000 + 0xF400 + 0x200 =
            // 0x1F600. The extra ++i skips the low half just used.
            unit = 0x10000 + ((unit - 0xD800) << 10) + (utf16[i + 1] - 0xDC00);
            ++i;
        } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
            out.clear();
            return false;
        }
        QBUtf8Append(unit, out);
    }
    return true;
}

// ---- Random numbers ----

namespace {

// seeded tells a generator with a chosen seed from a fresh one, which draw15 must seed before its
// first number.
struct ThreadGenerator {
    std::mt19937 engine;
    bool seeded = false;
};

// Held on the heap: a dlopen'ed service library must keep its thread-local block small.
thread_local std::unique_ptr<ThreadGenerator> t_generatorHolder;

// Created on the thread's first use and freed when the thread ends.
ThreadGenerator& threadGenerator() {
    if (!t_generatorHolder) {
        t_generatorHolder = std::make_unique<ThreadGenerator>();
    }
    return *t_generatorHolder;
}

// Gives 15 bits, 0 to 32767. A thread that has not called QBRandomSeed is seeded here once, on its
// first draw.
uint32_t draw15() {
    ThreadGenerator& generator = threadGenerator();
    if (!generator.seeded) {
        uint32_t seed;
        try {
            seed = std::random_device()();
        } catch (...) {
            // std::random_device may throw when no entropy source is available; the hashed thread
            // id then still gives threads different seeds as a rule.
            seed = static_cast<uint32_t>(std::hash<std::thread::id>()(std::this_thread::get_id()));
        }
        generator.engine.seed(seed);
        generator.seeded = true;
    }
    return static_cast<uint32_t>(generator.engine()) & 0x7FFF;
}

}  // namespace

int QBRandom() {
    // Two separate statements fix the order of the draws, so a given seed yields the same numbers.
    // The first becomes the high 15 bits: draws of 1 and 2 give 32770. The result lies between 0
    // and 2^30 - 1.
    uint32_t first = draw15();
    uint32_t second = draw15();
    return static_cast<int>((first << 15) | second);
}

// Affects the calling thread alone and restarts its sequence. Setting seeded stops draw15 from
// replacing this seed with a random one.
void QBRandomSeed(uint32_t seed) {
    ThreadGenerator& generator = threadGenerator();
    generator.engine.seed(seed);
    generator.seeded = true;
}
