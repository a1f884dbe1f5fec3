/*
 * Converts text to and from a backslash-escaped form and builds comma-separated lists on top of
 * it. Composing escapes each item before joining; splitting finds the bare commas first and
 * unescapes each piece afterwards, so a comma inside an item is not taken for a separator. Both
 * split overloads share one template and differ only in how they store a piece. The log form is
 * one-way: the unescaper does not decode its hexadecimal sequences.
 */
#include "QBEscape.h"

#include <string_view>

#include "QBString.h"

namespace {

constexpr std::string_view kListSeparator = ", ";
// Composing and splitting both read element 0 of the separator, so it must exist.
static_assert(!kListSeparator.empty());

template <typename Add>
void splitEscapedList(const std::string& text, Add add) {
    size_t pos = 0;
    while (pos < text.size()) {
        size_t comma = QBFindUnescaped(text, kListSeparator[0], pos);
        size_t end = comma == std::string::npos ? text.size() : comma;
        // Unescaping has to follow the cut; the trim then drops the space after each comma, so
        // "a,b" and "a, b" give the same pieces.
        std::string piece = QBUnescapeString(text.substr(pos, end - pos));
        QBTrim(piece);
        if (!piece.empty()) {
            add(std::move(piece));
        }
        if (comma == std::string::npos) {
            break;
        }
        pos = comma + 1;
    }
}

}  // namespace

std::string QBEscapeString(const std::string& text, const std::string& special) {
    std::string result;
    result.reserve(text.size());
    for (char c : text) {
        // A backslash is escaped even when special omits it; otherwise the unescaper would take it
        // for the start of an escape.
        if (c != '\\' && special.find(c) == std::string::npos) {
            result += c;
            continue;
        }
        result += '\\';
        switch (c) {
            case '\t':
                result += 't';
                break;
            case '\n':
                result += 'n';
                break;
            case '\r':
                result += 'r';
                break;
            default:
                result += c;
                break;
        }
    }
    return result;
}

std::string QBEscapeForLog(const std::string& bytes) {
    static const char kDigits[] = "0123456789abcdef";
    std::string result;
    result.reserve(bytes.size());
    for (const char c : bytes) {
        // Where char is signed, bytes from 0x80 up are negative and would pass the test below 0x20
        // without this cast.
        const auto byte = static_cast<unsigned char>(c);
        if (c == '\\') {
            result += "\\\\";
        } else if (c == '\t') {
            result += "\\t";
        } else if (c == '\n') {
            result += "\\n";
        } else if (c == '\r') {
            result += "\\r";
        } else if (byte < 0x20 || byte == 0x7F) {
            result += "\\x";
            result += kDigits[byte >> 4];
            result += kDigits[byte & 0x0F];
        } else {
            result += c;
        }
    }
    return result;
}

std::string QBUnescapeString(const std::string& text) {
    std::string result;
    result.reserve(text.size());
    bool escaped = false;
    for (char c : text) {
        if (!escaped) {
            if (c == '\\') {
                escaped = true;
            } else {
                result += c;
            }
            continue;
        }
        switch (c) {
            case 'n':
                result += '\n';
                break;
            case 'r':
                result += '\r';
                break;
            case 't':
                result += '\t';
                break;
            default:
                result += c;
                break;
        }
        escaped = false;
    }
    if (escaped) {
        result += '\\';
    }
    return result;
}

size_t QBFindUnescaped(const std::string& text, char byte, size_t start) {
    bool escaped = false;
    for (size_t i = start; i < text.size(); ++i) {
        // The byte after a backslash is skipped whatever it is: in a\,b,c a search for the comma
        // from 0 passes index 2 and returns 4.
        if (escaped) {
            escaped = false;
        } else if (text[i] == byte) {
            return i;
        } else if (text[i] == '\\') {
            escaped = true;
        }
    }
    return std::string::npos;
}

std::string QBComposeEscapedList(const std::vector<std::string>& items) {
    const std::string special(1, kListSeparator[0]);
    std::vector<std::string> escaped;
    escaped.reserve(items.size());
    for (const std::string& item : items) {
        escaped.push_back(QBEscapeString(item, special));
    }
    return QBComposeList(escaped, std::string(kListSeparator));
}

void QBSplitEscapedList(const std::string& text, std::vector<std::string>& items) {
    // Clearing comes before reading, so text must not be an element of items.
    items.clear();
    splitEscapedList(text, [&](std::string piece) { items.push_back(std::move(piece)); });
}

void QBSplitEscapedList(const std::string& text, std::unordered_set<std::string>& items) {
    items.clear();
    // Repeated pieces collapse into one, and their order is lost.
    splitEscapedList(text, [&](std::string piece) { items.insert(std::move(piece)); });
}
