/*
 * Lets a filter token stand for all members of a meta channel, to which it keeps a reference;
 * severity, mode and expiry are handled by the base class.
 */
#include "QBLogMetaChannelFilterToken.h"

#include "QBCheck.h"
#include "QBLogMetaChannel.h"

QBLog::MetaChannelFilterToken::MetaChannelFilterToken(const MetaChannel& metaChannel,
                                                      const Severity* severity, bool include,
                                                      SeverityMode mode, int64_t expiry)
    : FilterToken(severity, include, mode, expiry), m_metaChannel(metaChannel) {}

void QBLog::MetaChannelFilterToken::fillChannels(std::vector<const Channel*>& channelList) const {
    QBASSERT(QB_LOGGER, channelList.empty());
    channelList = m_metaChannel.getMembers();
}

std::string QBLog::MetaChannelFilterToken::getChannelName() const {
    return m_metaChannel.toString();
}

bool QBLog::MetaChannelFilterToken::equals(const FilterToken& other) const {
    // The base check must come first: it proves the class is the same, which the cast relies on.
    // Meta channels are compared by address.
    return FilterToken::equals(other) &&
           &static_cast<const MetaChannelFilterToken&>(other).m_metaChannel == &m_metaChannel;
}

QBLog::FilterToken* QBLog::MetaChannelFilterToken::clone() const {
    // The constructor takes an include flag, hence the negated exclude flag.
    return new MetaChannelFilterToken(m_metaChannel, getSeverity(), !isExclude(), getSeverityMode(),
                                      getExpiry());
}
