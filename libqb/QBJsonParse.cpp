/*
 * Turns JSON text into a tree of owned values by recursive descent with a single cursor that moves
 * forward. Each parse method starts at its token and, on success, leaves the cursor just past it.
 * On failure a message is appended to the caller's error text and null travels up, with the
 * containers on the way deleting what they had built. The two entry functions make a fresh Parser
 * for one value and report where it ended, so text after the value is left to the caller.
 */
#include "QBJsonParse.h"

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "QBHex.h"
#include "QBJsonArray.h"
#include "QBJsonObject.h"
#include "QBJsonValues.h"

namespace {

bool isBlank(char c) {
    return c == ' ' || c == '\n' || c == '\r' || c == '\t';
}
bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

// Reads the four characters of a \u escape the way strtoul in base 16 does, requiring it to
// consume all four; -1 when they are no such number or the number is beyond FFFF.
long decodeUnicodeEscape(const char* four) {
    int a = QBHexDigitValue(four[0]), b = QBHexDigitValue(four[1]), c = QBHexDigitValue(four[2]),
        d = QBHexDigitValue(four[3]);
    // A negative digit value keeps its sign through the or, so one test covers all four. For 00e9
    // the digits 0, 0, 14 and 9 give 14 * 16 + 9 = 233.
    if ((a | b | c | d) >= 0) {
        return (a << 12) | (b << 8) | (c << 4) | d;
    }
    // The copy ends after four characters, otherwise strtoul would read on into hex digits that
    // follow the escape. This path accepts forms such as 0x41, which gives 65.
    char copy[5] = {four[0], four[1], four[2], four[3], '\0'};
    char* stop = nullptr;
    errno = 0;
    unsigned long value = std::strtoul(copy, &stop, 16);
    // The stop test refuses 12g4, where only two digits are read. The range test refuses -001,
    // which strtoul wraps to a huge unsigned number.
    if (stop != copy + 4 || errno != 0 || value > 0xFFFF) {
        return -1;
    }
    return static_cast<long>(value);
}

// Expects a code of at most FFFF, which fits three bytes. Code E9 takes the middle branch: its top
// bits give C3 and its low six bits A9.
void appendUtf8(std::string& out, unsigned long code) {
    if (code <= 0x7F) {
        out.push_back(static_cast<char>(code));
    } else if (code <= 0x7FF) {
        out.push_back(static_cast<char>(0xC0 | (code >> 6)));
        out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xE0 | (code >> 12)));
        out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    }
}

// Borrows the text and the error string, so both must outlive the parser. The buffer comes from
// c_str, whose terminating zero stops strtod at the end of the text. A null error string drops the
// messages.
class Parser {
public:
    Parser(const std::string& text, std::string* errors, size_t start = 0)
        : m_text(text.c_str()), m_size(text.size()), m_errors(errors), m_pos(start) {}

    // A null pointer means failure and nothing else, since a JSON null comes back as a QBJsonNull
    // object.
    QBJsonData* parseValue() {
        // Kept from before the blanks, so that a text of two blanks reports offset 0, where the
        // search began.
        const size_t start = m_pos;
        skip();
        if (atEnd()) {
            return fail("Reached end of string looking for token at offset ", start);
        }
        switch (m_text[m_pos]) {
            case 'n':
                return parseNull();
            case '"':
                return parseString();
            case 't':
            case 'f':
                return parseBool();
            case '[':
                return parseArray();
            case '{':
                return parseObject();
            default:
                // A number must begin with a digit or a minus here, so -.5 is read while .5 and +5
                // are refused.
                if (isDigit(m_text[m_pos]) || m_text[m_pos] == '-') {
                    return parseNumber();
                }
                return fail("Couldn't decide data type at offset ", m_pos);
        }
    }

    // Meaningful after a successful parse: just past the value, with any blanks after it still
    // unread.
    size_t offset() const { return m_pos; }

private:
    // Keeps the nesting count right on every way out of a container.
    class Nesting {
    public:
        explicit Nesting(int& depth) : m_depth(depth) { ++m_depth; }
        ~Nesting() { --m_depth; }
        Nesting(const Nesting&) = delete;
        Nesting& operator=(const Nesting&) = delete;

    private:
        int& m_depth;
    };

    bool atEnd() const { return m_pos >= m_size; }
    size_t remaining() const { return m_size - m_pos; }

    void skip() {
        while (m_pos < m_size && isBlank(m_text[m_pos])) {
            ++m_pos;
        }
    }

    // Returns a null pointer so that callers can report and leave in one statement. Containers add
    // no message of their own when an inner value fails, so one parse appends at most one.
    std::nullptr_t fail(const char* message, size_t offset) {
        if (m_errors != nullptr) {
            m_errors->append(message);
            char buf[24];
            auto result = std::to_chars(buf, buf + sizeof buf, offset);
            // to_chars writes no terminating zero, so the digits are appended by range. The buffer
            // has room for the 20 digits of the largest 64-bit offset.
            m_errors->append(buf, result.ptr);
        }
        return nullptr;
    }

    std::nullptr_t failWithoutOffset(const char* message) {
        if (m_errors != nullptr) {
            m_errors->append(message);
        }
        return nullptr;
    }

    QBJsonData* parseNull() {
        // The length is checked first so that the comparison stays inside the text. What follows
        // the word is not examined here; after nullx the cursor stands on the x.
        if (remaining() < 4 || std::memcmp(m_text + m_pos, "null", 4) != 0) {
            return fail("Malformed S_JSON_NULL at offset ", m_pos);
        }
        m_pos += 4;
        return new QBJsonNull();
    }

    QBJsonData* parseBool() {
        if (remaining() >= 4 && std::memcmp(m_text + m_pos, "true", 4) == 0) {
            m_pos += 4;
            return new QBJsonBool(true);
        }
        if (remaining() >= 5 && std::memcmp(m_text + m_pos, "false", 5) == 0) {
            m_pos += 5;
            return new QBJsonBool(false);
        }
        return fail("Malformed boolean value at offset ", m_pos);
    }

    // Accepts what strtod accepts from here: plain decimals are converted without it, other
    // forms (hexadecimal, infinity, nan) go to strtod itself, which stops at the terminating
    // zero byte of the text at the latest.
    QBJsonData* parseNumber() {
        const size_t start = m_pos;
        const char* const begin = m_text + start;
        const char* const end = m_text + m_size;
        const char* p = begin;
        const bool negative = *p == '-';
        if (negative) {
            ++p;
        }
        const char* digits = p;
        uint64_t integer = 0;
        while (p != end && isDigit(*p)) {
            // Long digit runs may wrap around, which is defined for unsigned numbers and harmless,
            // as the sum is used for at most 18 digits.
            integer = integer * 10 + static_cast<uint64_t>(*p - '0');
            ++p;
        }
        const size_t integerDigits = static_cast<size_t>(p - digits);
        size_t mantissaDigits = integerDigits;
        bool plainInteger = true;
        if (p != end && *p == '.') {
            plainInteger = false;
            ++p;
            while (p != end && isDigit(*p)) {
                ++p;
                ++mantissaDigits;
            }
        }
        // For 0x1F the digit loop stops at the x after a single 0. Without this test the result
        // would be 0 with the cursor on the x, where strtod reads 31.
        const bool hexPrefix =
            integerDigits == 1 && digits[0] == '0' && p == digits + 1 && p != end && (*p == 'x' || *p == 'X');
        // No digits at all covers a lone minus and forms such as -inf; strtod decides whether they
        // are numbers.
        if (mantissaDigits == 0 || hexPrefix) {
            return parseNumberWithStrtod(start);
        }
        if (p != end && (*p == 'e' || *p == 'E')) {
            const char* q = p + 1;
            if (q != end && (*q == '+' || *q == '-')) {
                ++q;
            }
            // An exponent counts only with at least one digit. In 5e+ the number is 5 and the
            // cursor stays on the e, as with strtod.
            if (q != end && isDigit(*q)) {
                while (q != end && isDigit(*q)) {
                    ++q;
                }
                p = q;
                plainInteger = false;
            }
        }
        double value;
        // Eighteen digits stay below 10^18 and so fit in 64 bits, which leaves the conversion to
        // double as the only rounding.
        if (plainInteger && integerDigits <= 18) {
            value = static_cast<double>(integer);  // exact integer, correctly rounded to double
            if (negative) {
                // The sign is applied after the conversion, so -0 becomes negative zero, which an
                // integer could not hold.
                value = -value;
            }
        } else {
            // Reads from the sign up to p, the end found above, so 1.5e3 gives 1500 regardless of
            // the locale.
            auto result = std::from_chars(begin, p, value, std::chars_format::general);
            if (result.ec != std::errc() || result.ptr != p) {
                return parseNumberWithStrtod(start);  // overflow and underflow as strtod has them
            }
        }
        m_pos = static_cast<size_t>(p - m_text);
        return new QBJsonNumber(value);
    }

    QBJsonData* parseNumberWithStrtod(size_t start) {
        const char* begin = m_text + start;
        char* stop = nullptr;
        const double value = std::strtod(begin, &stop);
        // Nothing was converted, as for -x. The cursor has not moved, and the message names the
        // start of the number.
        if (stop == begin) {
            return fail("strtod failed trying to parse number at offset ", start);
        }
        m_pos = start + static_cast<size_t>(stop - begin);
        return new QBJsonNumber(value);
    }

    // Reads a quoted text into out; false on failure (the message already given).
    bool parseText(std::string& out) {
        const size_t start = m_pos;
        // Needed for member names: parseObject does not skip the blanks between a comma and the
        // next name.
        skip();
        if (atEnd()) {
            fail("Reached end of string looking for S_DELIMITER at offset ", start);
            return false;
        }
        if (m_text[m_pos] != '"') {
            fail("String didn't start with S_DELIMITER at offset ", m_pos);
            return false;
        }
        ++m_pos;
        const char* const end = m_text + m_size;
        const char* p = m_text + m_pos;
        // Start of the plain characters not yet copied. They are appended in one piece when a
        // quote or a backslash is met, so a\nb is stored as a, a line feed, then b.
        const char* run = p;
        while (true) {
            // The end is found by length, not by a zero byte, so a zero byte inside the text is
            // taken as an ordinary character.
            while (p != end && *p != '"' && *p != '\\') {
                ++p;
            }
            if (p == end) {
                fail("Unterminated string at offset ", m_size);
                return false;
            }
            out.append(run, p);
            if (*p == '"') {
                m_pos = static_cast<size_t>(p + 1 - m_text);
                return true;
            }
            // A backslash and its escape character.
            ++p;
            if (p == end) {
                fail("Unterminated string at offset ", m_size);
                return false;
            }
            switch (*p) {
                case '"':
                    out.push_back('"');
                    break;
                case '/':
                    out.push_back('/');
                    break;
                case '\\':
                    out.push_back('\\');
                    break;
                case 'b':
                    out.push_back('\b');
                    break;
                case 'f':
                    out.push_back('\f');
                    break;
                case 'n':
                    out.push_back('\n');
                    break;
                case 'r':
                    out.push_back('\r');
                    break;
                case 't':
                    out.push_back('\t');
                    break;
                case 'u': {
                    // p stands on the u, so more than four characters must remain for the u and
                    // its four digits. With exactly four left one digit is missing, and the escape
                    // is refused without reading past the text.
                    long code = end - p > 4 ? decodeUnicodeEscape(p + 1) : -1;
                    if (code < 0) {
                        failWithoutOffset(
                            "Couldn't decode unicode escape string in json string, this value is probably "
                            "corrupt.");
                        return false;
                    }
                    appendUtf8(out, static_cast<unsigned long>(code));
                    // Moves to the last hex digit; the common step after the switch then passes
                    // it.
                    p += 4;
                    break;
                }
                default:
                    // An unknown escape is kept as written: \q stays a backslash and a q.
                    out.push_back('\\');
                    out.push_back(*p);
                    break;
            }
            ++p;
            run = p;
        }
    }

    QBJsonData* parseString() {
        std::string text;
        if (!parseText(text)) {
            return nullptr;
        }
        return new QBJsonString(std::move(text));
    }

    QBJsonData* parseArray() {
        // Containers parse their contents recursively, so this limit bounds the use of the call
        // stack. Arrays and objects share the count, and the check comes before the new level is
        // counted.
        if (m_depth >= QB_JSON_MAX_DEPTH) {
            return fail("Nesting deeper than 512 levels at offset ", m_pos);
        }
        Nesting nesting(m_depth);
        ++m_pos;  // the dispatch has seen "["
        auto* array = new QBJsonArray();
        skip();
        // A text that ends right after the opening bracket gives an empty array.
        if (atEnd()) {
            return array;
        }
        if (m_text[m_pos] == ']') {
            ++m_pos;
            return array;
        }
        while (true) {
            QBJsonData* value = parseValue();
            // The half-built array is dropped, so the caller gets a complete value or null.
            if (value == nullptr) {
                delete array;
                return nullptr;
            }
            array->append(value);
            const size_t after = m_pos;
            skip();
            if (atEnd()) {
                delete array;
                return fail("Reached end of string immediately following array value at offset ", after);
            }
            const char c = m_text[m_pos];
            if (c == ']') {
                ++m_pos;
                return array;
            }
            if (c != ',') {
                delete array;
                return fail("Malformed array, value followed by neither S_SEPARATOR nor S_END at offset ",
                            m_pos);
            }
            ++m_pos;
            // A text that ends directly after a comma is accepted, so [1, gives an array of one
            // value. If anything follows the comma, a value must come: [1,] fails in parseValue.
            if (atEnd()) {
                return array;
            }
        }
    }

    QBJsonData* parseObject() {
        if (m_depth >= QB_JSON_MAX_DEPTH) {
            return fail("Nesting deeper than 512 levels at offset ", m_pos);
        }
        Nesting nesting(m_depth);
        ++m_pos;  // the dispatch has seen "{"
        auto* object = new QBJsonObject();
        skip();
        if (atEnd()) {
            return object;
        }
        if (m_text[m_pos] == '}') {
            ++m_pos;
            return object;
        }
        std::string name;
        while (true) {
            // parseText appends to its argument, and the move into the table below leaves the
            // string in an unspecified state, so it is emptied before each name.
            name.clear();
            if (!parseText(name)) {
                delete object;
                return nullptr;
            }
            // Remembers the end of the name, so that the message points there and not past the
            // blanks.
            size_t after = m_pos;
            skip();
            if (atEnd()) {
                delete object;
                return fail("Reached end of string looking for OBJ_KV_SEPARATOR at offset ", after);
            }
            if (m_text[m_pos] != ':') {
                delete object;
                return fail("Object key not followed by S_KV_SEPARATOR at offset ", m_pos);
            }
            ++m_pos;
            after = m_pos;
            // parseValue skips blanks itself; doing it here lets a missing member value have its
            // own message.
            skip();
            if (atEnd()) {
                delete object;
                return fail("Reached end of string looking for object value at offset ", after);
            }
            QBJsonData* value = parseValue();
            if (value == nullptr) {
                delete object;
                return nullptr;
            }
            // From here the object owns the value, so the failure paths below delete just the
            // object. For a repeated name, set destroys the earlier value.
            object->set(std::move(name), value);  // a repeated name keeps the later value
            after = m_pos;
            skip();
            if (atEnd()) {
                delete object;
                return fail("Reached end of string immediately following object value at offset ", after);
            }
            const char c = m_text[m_pos];
            if (c == '}') {
                ++m_pos;
                return object;
            }
            if (c != ',') {
                delete object;
                return fail(
                    "Malformed object: value followed by neither S_OBJ_SEPARATOR nor S_END at offset ",
                    m_pos);
            }
            ++m_pos;
            // As in arrays, a text ending directly after the comma is accepted, but {"a":1,} fails
            // because parseText wants a quote.
            if (atEnd()) {
                return object;
            }
        }
    }

    const char* m_text;
    size_t m_size;
    std::string* m_errors;
    // Stays within 0 to m_size, which keeps the unsigned subtraction in remaining from wrapping.
    size_t m_pos;
    int m_depth = 0;
};

}  // namespace

// Parses the first value of the text and gives it to the caller, who must delete it. The end
// offset is written on success alone, so after a failure the caller's variable keeps its old
// content.
QBJsonData* QBJsonParse(const std::string& text, std::string* errors, size_t* end) {
    Parser parser(text, errors);
    QBJsonData* value = parser.parseValue();
    if (value != nullptr && errors != nullptr && !errors->empty()) {
        delete value;  // errors carried in from the caller also make the result null
        return nullptr;
    }
    if (value != nullptr && end != nullptr) {
        *end = parser.offset();
    }
    return value;
}

QBJsonData* QBJsonParseAt(const std::string& text, size_t start, std::string* errors, size_t* end) {
    // A start beyond the text is treated as its end: with 10 characters and start 15 the parse
    // fails with an end-of-string message at offset 10.
    if (start > text.size()) {
        start = text.size();
    }
    // Offsets count from the beginning of the whole text, not from start, so the reported end can
    // serve as the start of the next call.
    Parser parser(text, errors, start);
    QBJsonData* value = parser.parseValue();
    // A successful parse appends nothing, so any message here is older. A caller that reads
    // several values with one error string must empty it after a failure, or later calls return
    // null too.
    if (value != nullptr && errors != nullptr && !errors->empty()) {
        delete value;
        return nullptr;
    }
    if (value != nullptr && end != nullptr) {
        *end = parser.offset();
    }
    return value;
}
