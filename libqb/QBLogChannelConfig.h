// The log filter: the active filter tokens and the enable matrix computed from them
// (one row per channel, one bit per severity). The process-wide instance is
// QBLog::channelConfig(); the enable test of every log statement reads its matrix
// without a lock. Changes take the filter's exclusive lock, recompute the matrix and
// log the new filter after the lock is released. Other instances (with a matrix of
// their own) serve tests.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string>

#include "QBLog.h"
#include "QBLogFilterTokens.h"

class QBLog::ChannelConfig {
public:
    // A configuration with its own matrix and the default filter.
    ChannelConfig();
    ~ChannelConfig();
    ChannelConfig(const ChannelConfig&) = delete;
    ChannelConfig& operator=(const ChannelConfig&) = delete;

    bool isChannelLogging(QBLogChannelId channel, QBLogSeverityId severity) const {
        unsigned c = static_cast<unsigned>(channel);
        unsigned s = static_cast<unsigned>(severity);
        if (c >= m_rowCount || s >= m_severityCount) {
            return false;
        }
        return (m_rows[c].load(std::memory_order_relaxed) >> s) & 1u;
    }
    bool isChannelLogging(const Channel& channel, const Severity& severity) const;

    // Replaces the filter by one parsed from text. An empty text installs the default
    // filter (true); a text that gives no token changes nothing (false); malformed parts
    // are skipped with a warning.
    bool setFilterFromString(const std::string& text);
    // Replaces the filter by a copy of tokens.
    void setFilter(const FilterTokens& tokens);
    // Appends copies of the tokens to the filter.
    void addFilterTokens(const FilterTokens& tokens);
    // Appends the token to the filter, taking ownership of it.
    void addFilterToken(FilterToken* token);
    // Removes the first token equal to each given token.
    void removeFilterTokens(const FilterTokens& tokens);
    // Removes the tokens whose expiry has passed.
    void purgeExpiredTokens();
    // The active filter's text.
    std::string getFilterString() const;
    // Logs the active filter at INFO on QB_LOGGER.
    void logLogFilter() const;

private:
    friend class QBLog;
    struct ProcessWide {};
    ChannelConfig(ProcessWide, std::atomic<unsigned char>* rows, size_t rowCount);

    // Recomputes the matrix from the active filter; caller holds the exclusive lock.
    void _recompute();

    mutable std::shared_mutex m_lock;
    std::unique_ptr<std::atomic<unsigned char>[]> m_ownRows;
    std::atomic<unsigned char>* m_rows;
    size_t m_rowCount;
    unsigned m_severityCount;
    FilterTokens m_active;
};
