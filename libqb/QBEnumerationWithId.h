// A named constant with a numeric id chosen by its enumeration class.
#pragma once

#include <string>

#include "QBEnumeration.h"

template <typename T>
class QBEnumerationWithId : public QBEnumeration {
public:
    QBEnumerationWithId(std::string name, T id) : QBEnumeration(std::move(name)), m_id(id) {}

    T getId() const { return m_id; }

private:
    const T m_id;
};
