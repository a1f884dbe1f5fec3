// A filter token for the member channels of a meta channel.
#pragma once

#include "QBLogFilterToken.h"

class QBLog::MetaChannelFilterToken : public QBLog::FilterToken {
public:
    // Without a severity the mode is SEVERITY_AND_ABOVE whatever is passed.
    MetaChannelFilterToken(const MetaChannel& metaChannel, const Severity* severity, bool include,
                           SeverityMode mode, int64_t expiry);

    void fillChannels(std::vector<const Channel*>& channelList) const override;
    std::string getChannelName() const override;
    bool equals(const FilterToken& other) const override;
    FilterToken* clone() const override;

    const MetaChannel& getMetaChannel() const { return m_metaChannel; }

private:
    const MetaChannel& m_metaChannel;
};
