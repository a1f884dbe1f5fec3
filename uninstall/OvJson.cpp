/*
 * Looks up members in JSON held as flat text and turns their values into C results. The lookup
 * behind the typed readers is _ov_jsonFindValue: it searches for the quoted key, checks the
 * characters on both sides and hands back a pointer into the caller's text. The typed readers then
 * interpret the bytes at that pointer, so they share its idea of what a member is. String values
 * take a second step through unescape before they are copied for the caller. Allocation failures
 * are caught inside the exported functions and become a thread error.
 */
#include "OvJson.h"

#include <locale.h>
#include <stdlib.h>

#include <cmath>
#include <cstring>
#include <new>
#include <string>
#include <string_view>

#include "OvLastError.h"
#include "OvText.h"
#include "QBHex.h"
#include "QBJsonText.h"
#include "QBString.h"

namespace {

// A fixed set that does not depend on the locale. NUL is not in it, so loops that skip blanks stop
// at the end of the text.
bool isBlank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// The four hexadecimal digits at text[at], or -1.
long hex4(std::string_view text, size_t at) {
    // All four digits must lie inside the view; at may equal text.size() when the "u" was the last
    // character.
    if (at + 4 > text.size()) {
        return -1;
    }
    long value = 0;
    for (size_t i = at; i < at + 4; ++i) {
        const int digit = QBHexDigitValue(text[i]);
        if (digit < 0) {
            return -1;
        }
        value = value * 16 + digit;
    }
    return value;
}

// Resolves the "\u" escape whose "u" stands at text[at]: appends the character and answers the
// number of bytes used after the backslash, or 0 when it is no usable escape (NUL, a lone
// surrogate, too few digits).
size_t appendUnicodeEscape(std::string& out, std::string_view text, size_t at) {
    const long cp = hex4(text, at + 1);
    if (cp <= 0) {
        return 0;
    }
    if (cp >= 0xDC00 && cp <= 0xDFFF) {
        return 0;
    }
    if (cp >= 0xD800 && cp <= 0xDBFF) {
        if (at + 6 < text.size() && text[at + 5] == '\\' && text[at + 6] == 'u') {
            const long low = hex4(text, at + 7);
            if (low >= 0xDC00 && low <= 0xDFFF) {
                QBUtf8Append(static_cast<char32_t>(0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00)), out);
                return 11;
            }
        }
        return 0;
    }
    QBUtf8Append(static_cast<char32_t>(cp), out);
    return 5;
}

std::string unescape(std::string_view text) {
    std::string out;
    // Enough for the whole result: every escape is longer than the UTF-8 bytes it gives.
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\') {
            out += text[i];
            continue;
        }
        if (i + 1 == text.size()) {
            break;  // a backslash at the very end is dropped
        }
        const char next = text[++i];
        switch (next) {
            case 'b':
                out += '\b';
                break;
            case 'f':
                out += '\f';
                break;
            case 'n':
                out += '\n';
                break;
            case 'r':
                out += '\r';
                break;
            case 't':
                out += '\t';
                break;
            case 'u':
                if (const size_t used = appendUnicodeEscape(out, text, i)) {
                    // i stands on the "u" and the loop adds one more, so only used - 1 is added
                    // here.
                    i += used - 1;
                    break;
                }
                out += next;
                break;
            default:
                out += next;
                break;
        }
    }
    return out;
}

// Whether the quote at json[at] opens a member name: "{" or "," before it, white space skipped.
bool opensMember(const char* json, const char* at) {
    while (at > json && isBlank(at[-1])) {
        --at;
    }
    // A "," also precedes array elements; the test for ":" in _ov_jsonFindValue rules those out.
    return at > json && (at[-1] == '{' || at[-1] == ',');
}

const char* skipBlanks(const char* p) {
    while (isBlank(*p)) {
        ++p;
    }
    return p;
}

const char* cLocaleStrtodEnd(const char* text, double& value) {
    // strtod follows the process locale, where a decimal comma would make 1.5 read as 1. The "C"
    // locale object is created once and kept for the life of the process.
    static const locale_t cLocale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    char* end = nullptr;
    value =
        cLocale != static_cast<locale_t>(nullptr) ? strtod_l(text, &end, cLocale) : std::strtod(text, &end);
    return end;
}

}  // namespace

char* _ov_jsonUnescape(const char* text) {
    if (text == nullptr || *text == '\0') {
        _ov_setLastError(kOvErrorInvalidArgument);
        return nullptr;
    }
    try {
        const std::string out = unescape(text);
        return _ov_copyBytes(out.data(), out.size());
    } catch (const std::bad_alloc&) {
        _ov_setLastError(kOvErrorMemory);
        return nullptr;
    }
}

const char* _ov_jsonFindValue(const char* json, const char* key) {
    if (json == nullptr || key == nullptr) {
        return nullptr;
    }
    try {
        std::string quoted;
        QBJsonAppendQuoted(quoted, key);
        // Nesting is not tracked, so the first member of that name at any depth wins: "id" in
        // {"a":{"id":1},"id":2} finds 1.
        for (const char* at = std::strstr(json, quoted.c_str()); at != nullptr;
             at = std::strstr(at + 1, quoted.c_str())) {
            const char* after = skipBlanks(at + quoted.size());
            if (opensMember(json, at) && *after == ':') {
                while (isBlank(*after) || *after == ':') {
                    ++after;
                }
                return after;
            }
        }
    } catch (const std::bad_alloc&) {
        _ov_setLastError(kOvErrorMemory);
    }
    return nullptr;
}

bool _ov_jsonIsNull(const char* json, const char* key) {
    const char* value = _ov_jsonFindValue(json, key);
    // A string value "null" does not match, because its value starts with the quote.
    return value != nullptr && std::strncmp(value, "null", 4) == 0;
}

bool _ov_jsonIsTrue(const char* json, const char* key) {
    const char* value = _ov_jsonFindValue(json, key);
    return value != nullptr && std::strncmp(value, "true", 4) == 0;
}

int64_t _ov_jsonGetNumber(const char* json, const char* key) {
    const char* value = _ov_jsonFindValue(json, key);
    if (value == nullptr) {
        return 0;
    }
    double number = 0;
    // An end equal to the start means that no number was read, as for null or a quoted number. NaN
    // has no integer value to convert to.
    if (cLocaleStrtodEnd(value, number) == value || std::isnan(number)) {
        return 0;
    }
    // Clamped before the cast, since converting a double outside the range is undefined. 2^63 is
    // exact as a double, INT64_MAX is not. Integers beyond 2^53 may already be rounded by the
    // double.
    constexpr double kLimit = 9223372036854775808.0;  // 2^63
    if (number >= kLimit) {
        return INT64_MAX;
    }
    if (number <= -kLimit) {
        return INT64_MIN;
    }
    return static_cast<int64_t>(number);
}

char* _ov_jsonGetString(const char* json, const char* key) {
    const char* value = _ov_jsonFindValue(json, key);
    if (value == nullptr || *value != '"') {
        return nullptr;
    }
    const char* end = value + 1;
    while (*end != '"') {
        if (*end == '\0') {
            return nullptr;  // no closing quote
        }
        // Steps over the escaped character, so \" does not end the string; the check for NUL keeps
        // the scan from passing the end of the text.
        if (*end == '\\' && end[1] != '\0') {
            ++end;
        }
        ++end;
    }
    try {
        const std::string out = unescape(std::string_view(value + 1, static_cast<size_t>(end - value - 1)));
        return _ov_copyBytes(out.data(), out.size());
    } catch (const std::bad_alloc&) {
        _ov_setLastError(kOvErrorMemory);
        return nullptr;
    }
}
