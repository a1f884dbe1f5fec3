/*
 * Implements the "*" token: it yields the whole registered channel list, so its severities reach
 * the row of every channel when the filter is computed.
 */
#include "QBLogAllChannelsFilterToken.h"

#include "QBCheck.h"
#include "QBLogChannel.h"

QBLog::AllChannelsFilterToken::AllChannelsFilterToken(const Severity* severity, bool include,
                                                      SeverityMode mode, int64_t expiry)
    : FilterToken(severity, include, mode, expiry) {}

void QBLog::AllChannelsFilterToken::fillChannels(std::vector<const Channel*>& channelList) const {
    // The list must arrive empty, because the assignment below replaces its contents instead of
    // adding to them.
    QBASSERT(QB_LOGGER, channelList.empty());
    channelList = Channel::all();
}

std::string QBLog::AllChannelsFilterToken::getChannelName() const {
    return "*";
}

QBLog::FilterToken* QBLog::AllChannelsFilterToken::clone() const {
    return new AllChannelsFilterToken(getSeverity(), !isExclude(), getSeverityMode(), getExpiry());
}
