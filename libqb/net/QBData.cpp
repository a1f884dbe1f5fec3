/*
 * Stores a message as a method and a multimap of headers, and converts it to and from its wire
 * text. Names are lower-cased on the way in and on lookup, so access ignores case; the typed
 * getters and setters convert to and from the stored strings. List values are one header whose
 * text is split, changed and composed again. serialize trims and then escapes each part, while
 * deserialize finds the separators first and unescapes afterwards, so that escaped separators
 * remain data.
 */
#include "QBData.h"

#include <string_view>

#include "QBCheck.h"
#include "QBEscape.h"
#include "QBString.h"

namespace {

const std::string kMethodSpecials = "\r\n\t";
// Names also escape the colon, since the first unescaped one ends the name. Values need not:
// "host:a:b" reads back as the value "a:b".
const std::string kNameSpecials = "\r\n:\t";
const std::string kValueSpecials = "\r\n\t";
constexpr std::string_view kLineEnd = "\r\n";
// The CR LF of the last line followed by that of the empty line.
constexpr std::string_view kHeadEnd = "\r\n\r\n";

std::string trimmed(std::string text) {
    QBTrim(text);
    return text;
}

std::string unescapedAndTrimmed(std::string_view text) {
    return trimmed(QBUnescapeString(std::string(text)));
}

// The position of the first colon that is not escaped by a backslash, or npos.
size_t findSeparatorColon(std::string_view line) {
    // In "a\:b:c" the backslash at index 1 makes the loop skip the colon at 2, and the result is
    // 4. A backslash at the very end just ends the loop.
    for (size_t i = 0; i < line.size(); ++i) {
        if (line[i] == '\\') {
            ++i;  // the next byte is literal
        } else if (line[i] == ':') {
            return i;
        }
    }
    return std::string_view::npos;
}

}  // namespace

QBData::QBData(std::string method) : m_method(std::move(method)) {}

const std::string& QBData::getValue(const std::string& name) const {
    // The result is a reference, so a missing name needs an object that outlives the call. A
    // reference to a stored value is valid only until its entry is erased, as setValue,
    // removeValue and deserialize do.
    static const std::string kEmpty;
    auto it = m_headers.find(QBToLower(name));
    return it == m_headers.end() ? kEmpty : it->second;
}

std::vector<std::string> QBData::getValues(const std::string& name) const {
    std::vector<std::string> values;
    auto range = m_headers.equal_range(QBToLower(name));
    for (auto it = range.first; it != range.second; ++it) {
        values.push_back(it->second);
    }
    return values;
}

void QBData::setValue(const std::string& name, const std::string& value) {
    std::string key = QBToLower(name);
    m_headers.erase(key);
    m_headers.emplace(std::move(key), value);
}

void QBData::setValue(const std::string& name, const char* value) {
    // Null is stored as an empty value: hasKey then says true and hasValue false.
    setValue(name, std::string(value != nullptr ? value : ""));
}

void QBData::setValue(const std::string& name, int value) {
    setValue(name, QBToString(value));
}

void QBData::setValue(const std::string& name, int64_t value) {
    setValue(name, QBToString(value));
}

void QBData::addValue(const std::string& name, const std::string& value) {
    // A multimap inserts equal keys at the end of their range: arrival order is kept.
    m_headers.emplace(QBToLower(name), value);
}

void QBData::removeValue(const std::string& name) {
    m_headers.erase(QBToLower(name));
}

bool QBData::hasKey(const std::string& name) const {
    return m_headers.count(QBToLower(name)) != 0;
}

bool QBData::hasValue(const std::string& name) const {
    return !getValue(name).empty();
}

bool QBData::getBool(const std::string& name) const {
    const std::string& value = getValue(name);
    return QBEqualsI(value, "true") || QBStringToInt(value) != 0;
}

int QBData::getInt(const std::string& name) const {
    return QBStringToInt(getValue(name));
}

int64_t QBData::getInt64(const std::string& name) const {
    return QBStringToInt64(getValue(name));
}

bool QBData::getListValue(const std::string& name, std::vector<std::string>& list) const {
    QBSplitEscapedList(getValue(name), list);
    return !list.empty();
}

void QBData::setListValue(const std::string& name, const std::vector<std::string>& list) {
    setValue(name, QBComposeEscapedList(list));
}

bool QBData::addListValue(const std::string& name, const std::string& item) {
    // The list drops empty items and trims the others when it is read back: compare and
    // store the item in that form, so that "true" means the item really is in the list.
    std::string entry = trimmed(item);
    if (entry.empty()) {
        return false;
    }
    std::vector<std::string> list;
    // The return value is not needed, because the list is cleared and filled either way. With "a,
    // b" stored, adding " b " compares "b", finds it and changes nothing.
    getListValue(name, list);
    for (const std::string& present : list) {
        if (present == entry) {
            return false;
        }
    }
    list.push_back(std::move(entry));
    setListValue(name, list);
    return true;
}

std::string QBData::serialize() const {
    // Escaping CR and LF keeps a method, name or value from starting a line of its own or ending
    // the head early.
    std::string text = QBEscapeString(trimmed(m_method), kMethodSpecials);
    text += kLineEnd;
    for (const auto& [name, value] : m_headers) {
        text += QBEscapeString(trimmed(name), kNameSpecials);
        text += ':';
        text += QBEscapeString(trimmed(value), kValueSpecials);
        text += kLineEnd;
    }
    // This empty line is written even without headers, since deserialize takes a head as complete
    // only when it finds it.
    text += kLineEnd;
    return text;
}

size_t QBData::deserialize(const std::string& buffer, bool addMode) {
    // Cleared before the search, so an incomplete head leaves an empty message and not the
    // previous one.
    m_method.clear();
    m_headers.clear();
    const size_t headEnd = buffer.find(kHeadEnd);
    if (headEnd == std::string::npos) {
        return 0;
    }
    // The views in lines point into buffer, which must stay unchanged until the loop below has
    // copied the parts out.
    const std::string_view head(buffer.data(), headEnd);
    std::vector<std::string_view> lines;
    size_t pos = 0;
    while (true) {
        size_t end = head.find(kLineEnd, pos);
        if (end == std::string_view::npos) {
            // The rest after the last CR LF is added even when empty, so there is always a first
            // line for the method.
            lines.push_back(head.substr(pos));
            break;
        }
        lines.push_back(head.substr(pos, end - pos));
        pos = end + kLineEnd.size();
    }
    QBASSERT(QB_DATA, lines.size() >= 1);

    m_method = unescapedAndTrimmed(lines[0]);
    for (size_t i = 1; i < lines.size(); ++i) {
        const std::string_view line = lines[i];
        // The colon is looked for in the raw line; after unescaping, one that belongs to the name
        // could not be told from the separator.
        const size_t colon = findSeparatorColon(line);
        if (colon == std::string_view::npos) {
            continue;  // not a header line
        }
        std::string name = unescapedAndTrimmed(line.substr(0, colon));
        std::string value = unescapedAndTrimmed(line.substr(colon + 1));
        if (addMode) {
            addValue(name, value);
        } else {
            setValue(name, value);
        }
    }
    // For a head of "GET" and "host:x", headEnd is 3 + 2 + 6 = 11 and the result 15, the offset of
    // the first byte after the head.
    return headEnd + kHeadEnd.size();
}
