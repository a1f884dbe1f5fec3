// A filter token for every channel ("*").
#pragma once

#include "QBLogFilterToken.h"

// Stands for the whole channel list in a filter; it adds no fields, so its equality is the base
// class's.
class QBLog::AllChannelsFilterToken : public QBLog::FilterToken {
public:
    AllChannelsFilterToken(const Severity* severity, bool include, SeverityMode mode, int64_t expiry);

    void fillChannels(std::vector<const Channel*>& channelList) const override;
    std::string getChannelName() const override;
    FilterToken* clone() const override;
};
