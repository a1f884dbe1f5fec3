/*
 * Implements the token for a single channel: it supplies that channel when the matrix is computed
 * and the channel's name when the filter is written as text.
 */
#include "QBLogChannelFilterToken.h"

#include "QBCheck.h"
#include "QBLogChannel.h"

QBLog::ChannelFilterToken::ChannelFilterToken(const Channel& channel, const Severity* severity, bool include,
                                              SeverityMode mode, int64_t expiry)
    : FilterToken(severity, include, mode, expiry), m_channel(channel) {}

void QBLog::ChannelFilterToken::fillChannels(std::vector<const Channel*>& channelList) const {
    QBASSERT(QB_LOGGER, channelList.empty());
    channelList.push_back(&m_channel);
}

std::string QBLog::ChannelFilterToken::getChannelName() const {
    return m_channel.toString();
}

bool QBLog::ChannelFilterToken::equals(const FilterToken& other) const {
    // The base comparison has to come first, since the cast is valid only for another
    // ChannelFilterToken. Channels are compared by address, as each name has one object.
    return FilterToken::equals(other) &&
           &static_cast<const ChannelFilterToken&>(other).m_channel == &m_channel;
}

QBLog::FilterToken* QBLog::ChannelFilterToken::clone() const {
    return new ChannelFilterToken(m_channel, getSeverity(), !isExclude(), getSeverityMode(), getExpiry());
}
