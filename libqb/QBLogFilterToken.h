// One element of the log filter: for a set of channels and a set of severities,
// whether they are written. Text form: ["-"]channel","severity[mode][","expiry], e.g.
// '*,WARN+', 'KEY_EVENTS,*', '-CLI_BRAIN,INFO=', 'QB_NET,INFO+,1893456000'.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "QBLog.h"

class QBLog::FilterToken {
public:
    enum SeverityMode {
        SEVERITY_ONLY = 0,       // "=": the severity alone
        SEVERITY_AND_ABOVE = 1,  // "+": the severity and every more severe one (the default)
        SEVERITY_AND_BELOW = 2,  // "-": the severity and every less severe one
    };

    FilterToken(const FilterToken&) = delete;
    FilterToken& operator=(const FilterToken&) = delete;
    virtual ~FilterToken();

    // Appends the token's channels to channelList, which must be empty on entry.
    virtual void fillChannels(std::vector<const Channel*>& channelList) const = 0;
    // The channel's or meta channel's name; "*" for every channel.
    virtual std::string getChannelName() const = 0;
    // Same kind, same channel or meta channel, same exclude flag, severity, mode and expiry.
    virtual bool equals(const FilterToken& other) const;
    // A new token equal to this one; the caller owns it.
    virtual FilterToken* clone() const = 0;

    std::string toString() const;

    // Seconds since 1970 UTC at which the token stops applying; 0 = never.
    int64_t getExpiry() const { return m_expiry; }
    bool isExclude() const { return m_exclude; }
    SeverityMode getSeverityMode() const { return m_severityMode; }
    // Null means every severity.
    const Severity* getSeverity() const { return m_severity; }
    // The severity ids the token sets, one bit each.
    unsigned severityBits(unsigned severityCount) const;
    // Whether the token has expired at nowSeconds (expiry set and now at or past it).
    bool hasExpired(int64_t nowSeconds) const { return m_expiry != 0 && nowSeconds >= m_expiry; }

    // A channel token when channel is set, else an every-channel token. Without a
    // severity the mode is SEVERITY_AND_ABOVE whatever is passed. The caller owns it.
    static FilterToken* create(const Channel* channel, const Severity* severity, bool include,
                               SeverityMode mode, int64_t expiry);

protected:
    FilterToken(const Severity* severity, bool include, SeverityMode mode, int64_t expiry);

private:
    int64_t m_expiry;
    bool m_exclude;
    SeverityMode m_severityMode;
    const Severity* m_severity;
};
