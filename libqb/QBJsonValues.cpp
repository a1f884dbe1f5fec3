/*
 * Writes and compares the scalar JSON values. Each writer puts the indentation first and leaves
 * number and string formatting to the QBJsonText functions.
 */
#include "QBJsonValues.h"

#include "QBJsonText.h"

void QBJsonNull::serializeTo(std::string& out, int indent) const {
    QBJsonAppendLead(out, indent);
    out.append("null", 4);
}

void QBJsonBool::serializeTo(std::string& out, int indent) const {
    QBJsonAppendLead(out, indent);
    if (m_value) {
        out.append("true", 4);
    } else {
        out.append("false", 5);
    }
}

bool QBJsonBool::equals(const QBJsonData* other) const {
    // The order matters: the null and type tests must pass before the static_cast, which checks
    // nothing at run time.
    return other != nullptr && other->isBool() && static_cast<const QBJsonBool*>(other)->m_value == m_value;
}

void QBJsonNumber::serializeTo(std::string& out, int indent) const {
    QBJsonAppendLead(out, indent);
    QBJsonAppendNumber(out, m_value);
}

bool QBJsonNumber::equals(const QBJsonData* other) const {
    // Under double comparison 0 equals -0, although the two are written differently.
    return other != nullptr && other->isNumber() &&
           static_cast<const QBJsonNumber*>(other)->m_value == m_value;
}

void QBJsonString::serializeTo(std::string& out, int indent) const {
    QBJsonAppendLead(out, indent);
    QBJsonAppendQuoted(out, m_value);
}

bool QBJsonString::equals(const QBJsonData* other) const {
    return other != nullptr && other->isString() &&
           static_cast<const QBJsonString*>(other)->m_value == m_value;
}
