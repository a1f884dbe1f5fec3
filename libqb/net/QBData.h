// The header-framed text message: a method line, header lines of name ":" value, and an
// empty line, each ended by CR LF. Names are folded to lower case and kept sorted (plain
// byte order; repeated names keep their order of insertion). CR, LF, TAB and the backslash
// (and ":" in names) are escaped with a backslash on the wire. The message carries no body:
// a sender that has one puts its length in "Content-Length" and appends the bytes after
// the head.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

class QBData {
public:
    explicit QBData(std::string method = std::string());

    const std::string& getMethod() const { return m_method; }
    // Replaces the first line; the headers stay.
    void setMethod(std::string method) { m_method = std::move(method); }

    // All operations below fold the name to lower case first.
    // The value of the first-inserted entry with that name, or an empty string.
    const std::string& getValue(const std::string& name) const;
    // The values of every entry with that name, in order of insertion; empty when none.
    std::vector<std::string> getValues(const std::string& name) const;
    // Removes every entry with that name, then inserts one.
    void setValue(const std::string& name, const std::string& value);
    void setValue(const std::string& name, const char* value);
    void setValue(const std::string& name, int value);
    void setValue(const std::string& name, int64_t value);
    // Inserts one more entry; earlier entries with that name stay in front of it.
    void addValue(const std::string& name, const std::string& value);
    void removeValue(const std::string& name);
    bool hasKey(const std::string& name) const;
    bool hasValue(const std::string& name) const;
    // True for "true" in any case, or a value whose number is not 0.
    bool getBool(const std::string& name) const;
    int getInt(const std::string& name) const;
    int64_t getInt64(const std::string& name) const;
    bool isEmpty() const { return m_method.empty() && m_headers.empty(); }

    // List values: items separated by ", " with their commas escaped.
    // Fills the list (cleared first); true when it is not empty.
    bool getListValue(const std::string& name, std::vector<std::string>& list) const;
    void setListValue(const std::string& name, const std::vector<std::string>& list);
    // Adds the trimmed item unless it is empty or an equal item is present; true when added.
    bool addListValue(const std::string& name, const std::string& item);

    // The wire text of the head.
    std::string serialize() const;
    // Replaces this message by the head at the start of the buffer. Returns the number of
    // bytes the head occupies (up to and including its empty line), or 0 when the buffer
    // does not hold a complete head yet (the message is then empty). Bytes after the head
    // are not looked at. In add mode repeated header lines all remain (HTTP heads); in set
    // mode the last line with a name wins. searchFrom: where the search for the head's end
    // starts, for a caller that has looked at the bytes before it already.
    size_t deserialize(const std::string& buffer, bool addMode, size_t searchFrom = 0);
    // Where the empty line that ends a head begins, searching from searchFrom; npos when the
    // buffer holds none yet.
    static size_t findHeadEnd(const std::string& buffer, size_t searchFrom);

    bool operator==(const QBData& other) const = default;

private:
    using Headers = std::multimap<std::string, std::string>;

    std::string m_method;
    Headers m_headers;
};
