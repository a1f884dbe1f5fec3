/*
 * Turns the active filter tokens into one byte per channel, in which bit s tells whether severity
 * s is written. Changes edit m_active and recompute the bytes under the exclusive lock. The new
 * filter is logged only after that lock is released, because logging takes the shared lock to read
 * the filter text and would otherwise block on its own thread.
 */
#include "QBLogChannelConfig.h"

#include <mutex>
#include <vector>

#include "QBLogChannel.h"
#include "QBLogFilterToken.h"
#include "QBLogSeverity.h"
#include "QBTimeClock.h"

namespace {

int64_t nowSeconds() {
    // Whole seconds, with the fraction dropped: 1999999 gives 1.
    return QBGetTimeUsec() / 1000000;
}

}  // namespace

QBLog::ChannelConfig::ChannelConfig()
    : m_ownRows(new std::atomic<unsigned char>[Channel::all().size()]),
      m_rows(m_ownRows.get()),
      m_rowCount(Channel::all().size()),
      m_severityCount(static_cast<unsigned>(Severity::all().size())) {
    // Before C++20 a new atomic array holds no defined values, so the rows are set before anything
    // loads them.
    for (size_t c = 0; c < m_rowCount; ++c) {
        m_rows[c].store(0, std::memory_order_relaxed);
    }
    setFilter(FilterTokens::defaultFilter());
}

// The rows belong to the caller here; m_ownRows stays null, so the destructor does not free them.
QBLog::ChannelConfig::ChannelConfig(ProcessWide, std::atomic<unsigned char>* rows, size_t rowCount)
    : m_rows(rows), m_rowCount(rowCount), m_severityCount(static_cast<unsigned>(Severity::all().size())) {
    setFilter(FilterTokens::defaultFilter());
}

QBLog::ChannelConfig::~ChannelConfig() = default;

bool QBLog::ChannelConfig::isChannelLogging(const Channel& channel, const Severity& severity) const {
    return isChannelLogging(channel.channelId(), severity.severityId());
}

void QBLog::ChannelConfig::_recompute() {
    // A filter left without tokens, for example after the last one expired, falls back to the
    // default instead of silencing the log.
    if (m_active.empty()) {
        m_active = FilterTokens::defaultFilter();
    }
    static_assert(QBLogSeverityCount <= 8, "one byte per row holds the severities");
    std::vector<unsigned char> rows(m_rowCount, 0);
    std::vector<const Channel*> channels;
    // Order matters, as later tokens override earlier ones: starting from 0, including bits 1100
    // and then excluding 1000 leaves 0100.
    for (size_t i = 0; i < m_active.size(); ++i) {
        const FilterToken& token = m_active.at(i);
        const unsigned bits = token.severityBits(m_severityCount);
        // fillChannels() asserts that it is given an empty list, so the reused vector is cleared
        // for each token.
        channels.clear();
        token.fillChannels(channels);
        for (const Channel* channel : channels) {
            const unsigned c = channel->getId();
            if (c >= m_rowCount) {
                continue;
            }
            if (token.isExclude()) {
                rows[c] = static_cast<unsigned char>(rows[c] & ~bits);
            } else {
                rows[c] = static_cast<unsigned char>(rows[c] | bits);
            }
        }
    }
    // Each row goes from its old value to its new one in one store: a reader never sees
    // a channel cleared half-way through.
    for (size_t c = 0; c < m_rowCount; ++c) {
        m_rows[c].store(rows[c], std::memory_order_relaxed);
    }
}

bool QBLog::ChannelConfig::setFilterFromString(const std::string& text) {
    if (text.empty()) {
        QBLOG(QB_LOGGER, WARN, "Attempt to set filter string to an empty string, setting default filter.");
        setFilter(FilterTokens::defaultFilter());
        return true;
    }
    FilterTokens tokens;
    const bool allParsed = tokens.parseString(text);
    // With no usable token the old filter stays in force; a single good one is enough to replace
    // it.
    if (tokens.empty()) {
        QBLOG(QB_LOGGER, WARN, "Could not change filter string to [", text, "]: could not parse any token!");
        return false;
    }
    if (!allParsed) {
        QBLOG(QB_LOGGER, WARN, "Changing log filter to [", text,
              "]: not all tokens were parsed successfully.");
    }
    setFilter(tokens);
    return true;
}

void QBLog::ChannelConfig::setFilter(const FilterTokens& tokens) {
    {
        std::unique_lock<std::shared_mutex> guard(m_lock);
        m_active = tokens;
        _recompute();
    }
    logLogFilter();
}

void QBLog::ChannelConfig::addFilterTokens(const FilterTokens& tokens) {
    {
        std::unique_lock<std::shared_mutex> guard(m_lock);
        for (size_t i = 0; i < tokens.size(); ++i) {
            m_active.append(tokens.at(i).clone());
        }
        _recompute();
    }
    logLogFilter();
}

void QBLog::ChannelConfig::addFilterToken(FilterToken* token) {
    // The filter receives a clone and not this object, so the caller must not keep the pointer to
    // change the token later.
    FilterTokens tokens(token);
    addFilterTokens(tokens);
}

void QBLog::ChannelConfig::removeFilterTokens(const FilterTokens& tokens) {
    {
        std::unique_lock<std::shared_mutex> guard(m_lock);
        m_active.remove(tokens);
        _recompute();
    }
    logLogFilter();
}

void QBLog::ChannelConfig::purgeExpiredTokens() {
    {
        // The shared lock is enough when nothing has expired. It cannot be upgraded, so it is
        // released before the exclusive one is taken; another thread may purge in that gap, which
        // leaves the removed list empty.
        std::shared_lock<std::shared_mutex> guard(m_lock);
        if (!m_active.hasExpiredTokens(nowSeconds())) {
            return;
        }
    }
    FilterTokens removed;
    {
        std::unique_lock<std::shared_mutex> guard(m_lock);
        m_active.extractExpiredTokens(nowSeconds(), removed);
        _recompute();
    }
    for (size_t i = 0; i < removed.size(); ++i) {
        QBLOG(QB_LOGGER, INFO, "Expired log filter token [", removed.at(i).toString(), "] removed.");
    }
    logLogFilter();
}

std::string QBLog::ChannelConfig::getFilterString() const {
    std::shared_lock<std::shared_mutex> guard(m_lock);
    return m_active.toString();
}

void QBLog::ChannelConfig::logLogFilter() const {
    // This tests the process-wide matrix even when called on another instance. The caller must not
    // hold m_lock, since getFilterString() locks it.
    if (QBLOG_ENABLED(QB_LOGGER, INFO)) {
        QBLOG_ALWAYS(QB_LOGGER, INFO, "Log filter set to [", getFilterString(), "].");
    }
}
