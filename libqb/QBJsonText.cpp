#include "QBJsonText.h"

#include <charconv>
#include <cmath>
#include <cstdint>

namespace {

// For each byte: 0 when written as it is, else the letter behind the backslash ('u' for \u00xx).
struct EscapeTable {
    char letter[256] = {};
    constexpr EscapeTable() {
        for (int c = 0; c < 0x20; ++c) {
            letter[c] = 'u';
        }
        letter[static_cast<unsigned char>('\b')] = 'b';
        letter[static_cast<unsigned char>('\t')] = 't';
        letter[static_cast<unsigned char>('\n')] = 'n';
        letter[static_cast<unsigned char>('\f')] = 'f';
        letter[static_cast<unsigned char>('\r')] = 'r';
        letter[static_cast<unsigned char>('"')] = '"';
        letter[static_cast<unsigned char>('\\')] = '\\';
    }
};

constexpr EscapeTable kEscapes;

// 2^53: below it every integral double is an exact integer.
constexpr double kExactIntegerLimit = 9007199254740992.0;

}  // namespace

void QBJsonAppendLead(std::string& out, int n) {
    if (n > 0) {
        out.append(static_cast<size_t>(n) * 2, ' ');
    }
}

void QBJsonAppendNumber(std::string& out, double value) {
    if (!std::isfinite(value)) {
        out.append("null", 4);  // JSON has no NaN or infinity
        return;
    }
    char buf[64];
    std::to_chars_result result;
    if (std::fabs(value) < kExactIntegerLimit && value == std::trunc(value)) {
        if (value == 0 && std::signbit(value)) {
            out.append("-0", 2);
            return;
        }
        result = std::to_chars(buf, buf + sizeof buf, static_cast<int64_t>(value));
    } else {
        // The fewest digits that read back as this very double, in the fixed or the exponent
        // form ("1e+300", "1.5e-07"), whichever is shorter.
        result = std::to_chars(buf, buf + sizeof buf, value);
    }
    out.append(buf, result.ptr);
}

void QBJsonAppendQuoted(std::string& out, std::string_view text) {
    out.push_back('"');
    const char* run = text.data();
    const char* const end = run + text.size();
    for (const char* p = run; p != end; ++p) {
        const char letter = kEscapes.letter[static_cast<unsigned char>(*p)];
        if (letter == 0) {
            continue;
        }
        out.append(run, p);
        if (letter == 'u') {
            static const char kHex[] = "0123456789abcdef";
            const auto c = static_cast<unsigned char>(*p);
            const char escape[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
            out.append(escape, 6);
        } else {
            const char escape[2] = {'\\', letter};
            out.append(escape, 2);
        }
        run = p + 1;
    }
    out.append(run, end);
    out.push_back('"');
}
