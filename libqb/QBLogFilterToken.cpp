/*
 * Holds what every kind of filter token shares: severity, mode, include flag and expiry;
 * subclasses supply the channels. The same fields serve comparison, the text form and a bit mask
 * of severity ids.
 */
#include "QBLogFilterToken.h"

#include <typeinfo>

#include "QBLogAllChannelsFilterToken.h"
#include "QBLogChannelFilterToken.h"
#include "QBLogSeverity.h"

// A null severity or a mode outside the enum becomes SEVERITY_AND_ABOVE, so toString can index its
// suffix table by mode.
QBLog::FilterToken::FilterToken(const Severity* severity, bool include, SeverityMode mode, int64_t expiry)
    : m_expiry(expiry),
      m_exclude(!include),
      m_severityMode(severity == nullptr || mode < SEVERITY_ONLY || mode > SEVERITY_AND_BELOW
                         ? SEVERITY_AND_ABOVE
                         : mode),
      m_severity(severity) {}

QBLog::FilterToken::~FilterToken() = default;

bool QBLog::FilterToken::equals(const FilterToken& other) const {
    // Comparing typeid here lets an override cast other to its own class once this has returned
    // true.
    return typeid(*this) == typeid(other) && m_exclude == other.m_exclude && m_severity == other.m_severity &&
           m_severityMode == other.m_severityMode && m_expiry == other.m_expiry;
}

std::string QBLog::FilterToken::toString() const {
    std::string text;
    if (m_exclude) {
        text += '-';
    }
    text += getChannelName();
    text += ',';
    if (m_severity == nullptr) {
        text += '*';
    } else {
        // Indexed by SeverityMode, so the order must follow the enum values 0, 1, 2.
        static const char kModeSuffix[] = {'=', '+', '-'};
        text += m_severity->toString();
        text += kModeSuffix[m_severityMode];
    }
    if (m_expiry > 0) {
        text += ',';
        QBStringAppend(text, static_cast<long long>(m_expiry));
    }
    return text;
}

// severityCount must be below the bit width of unsigned. With 4 severities and WARN (id 2), all is
// 15: "=" gives 4, "+" gives 15 & ~3 = 12, "-" gives 15 & 7 = 7.
unsigned QBLog::FilterToken::severityBits(unsigned severityCount) const {
    const unsigned all = (1u << severityCount) - 1;
    if (m_severity == nullptr) {
        return all;
    }
    const unsigned id = m_severity->getId();
    switch (m_severityMode) {
        case SEVERITY_ONLY:
            return (1u << id) & all;
        case SEVERITY_AND_ABOVE:
            return all & ~((1u << id) - 1);
        case SEVERITY_AND_BELOW:
            return all & ((2u << id) - 1);
    }
    return 0;
}

QBLog::FilterToken* QBLog::FilterToken::create(const Channel* channel, const Severity* severity, bool include,
                                               SeverityMode mode, int64_t expiry) {
    if (channel != nullptr) {
        return new ChannelFilterToken(*channel, severity, include, mode, expiry);
    }
    return new AllChannelsFilterToken(severity, include, mode, expiry);
}
