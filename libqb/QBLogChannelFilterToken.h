// A filter token for one channel.
#pragma once

#include "QBLogFilterToken.h"

// Ties a severity rule to one channel, held by reference; channels live until the process exits,
// so the reference stays valid. Clones refer to the same channel object.
class QBLog::ChannelFilterToken : public QBLog::FilterToken {
public:
    ChannelFilterToken(const Channel& channel, const Severity* severity, bool include, SeverityMode mode,
                       int64_t expiry);

    void fillChannels(std::vector<const Channel*>& channelList) const override;
    std::string getChannelName() const override;
    bool equals(const FilterToken& other) const override;
    FilterToken* clone() const override;

    const Channel& getChannel() const { return m_channel; }

private:
    const Channel& m_channel;
};
