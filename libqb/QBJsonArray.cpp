/*
 * Implements the array node of the JSON tree, which holds raw pointers to elements it alone owns.
 * Copying clones each element and destruction goes through clear(), so two arrays never share a
 * node. Serializing and comparing walk the elements in order and call the same virtual method on
 * each, which carries the work down through nested containers.
 */
#include "QBJsonArray.h"

#include "QBJsonText.h"
#include "QBJsonValues.h"

QBJsonArray::QBJsonArray(const QBJsonArray& other) : QBJsonData(other) {
    m_elements.reserve(other.m_elements.size());
    for (const QBJsonData* element : other.m_elements) {
        m_elements.push_back(element->clone());
    }
}

QBJsonArray& QBJsonArray::operator=(const QBJsonArray& other) {
    // Without this check, assigning an array to itself would delete the elements in clear() before
    // they could be cloned.
    if (this != &other) {
        clear();
        m_elements.reserve(other.m_elements.size());
        for (const QBJsonData* element : other.m_elements) {
            m_elements.push_back(element->clone());
        }
    }
    return *this;
}

QBJsonArray::~QBJsonArray() {
    clear();
}

void QBJsonArray::append(QBJsonData* value) {
    // A null becomes a real JSON null node, so the loops that call through the elements need no
    // null check.
    m_elements.push_back(value != nullptr ? value : new QBJsonNull());
}

bool QBJsonArray::containsEqual(const QBJsonData* value) const {
    for (const QBJsonData* element : m_elements) {
        if (element->equals(value)) {
            return true;
        }
    }
    return false;
}

void QBJsonArray::clear() {
    for (QBJsonData* element : m_elements) {
        delete element;
    }
    m_elements.clear();
}

void QBJsonArray::serializeTo(std::string& out, int indent) const {
    QBJsonAppendLead(out, indent);
    if (m_elements.empty()) {
        out.append("[]", 2);
        return;
    }
    if (indent < 0) {
        out.push_back('[');
        for (const QBJsonData* element : m_elements) {
            element->serializeTo(out, -1);
            out.push_back(',');
        }
        // The last comma is overwritten by the bracket: for 1 and 2 the text goes from [1,2, to
        // [1,2]. The empty case returned earlier, so there is a comma to replace.
        out.back() = ']';
        return;
    }
    out.append("[\n", 2);
    for (const QBJsonData* element : m_elements) {
        element->serializeTo(out, indent + 1);
        out.append(",\n", 2);
    }
    // Drops the comma and newline after the last element, then puts back the newline alone so the
    // closing bracket stands on its own line at this array's depth.
    out.resize(out.size() - 2);
    out.push_back('\n');
    QBJsonAppendLead(out, indent);
    out.push_back(']');
}

bool QBJsonArray::equals(const QBJsonData* other) const {
    if (other == nullptr || !other->isArray()) {
        return false;
    }
    const auto& theirs = static_cast<const QBJsonArray*>(other)->m_elements;
    if (theirs.size() != m_elements.size()) {
        return false;
    }
    // Order counts: [1,2] and [2,1] differ. The size check above keeps theirs[i] in range.
    for (size_t i = 0; i < m_elements.size(); ++i) {
        if (!m_elements[i]->equals(theirs[i])) {
            return false;
        }
    }
    return true;
}
