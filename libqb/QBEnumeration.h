// A named constant: a static object of its own class that carries its name.
//
// Values are created once, live until the process ends, and are passed around and
// compared by address; the name is only printed or used to turn outside text into a
// value. Concrete enumerations derive from this class (or from QBEnumerationWithId /
// QBEnumerationWithLookup) and define their values as static instances.
#pragma once

#include <string>

class QBEnumeration {
public:
    explicit QBEnumeration(std::string name) : m_name(std::move(name)) {}
    QBEnumeration(const QBEnumeration&) = delete;
    QBEnumeration& operator=(const QBEnumeration&) = delete;
    virtual ~QBEnumeration();

    const std::string& toString() const { return m_name; }

private:
    const std::string m_name;
};
