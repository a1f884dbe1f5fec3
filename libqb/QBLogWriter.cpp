/*
 * Builds a log line from the writer's settings and hands it to the subclass's writeRaw. The prefix
 * and flags sit in one Settings object behind a shared lock. Concurrent writes read both under one
 * hold, while a setter waits for exclusive access.
 */
#include "QBLogWriter.h"

#include <cstring>
#include <mutex>
#include <shared_mutex>

#include "QBString.h"
#include "QBTime.h"

struct QBLog::Writer::Settings {
    mutable std::shared_mutex lock;
    Flags flags;
    std::string prefix;
};

QBLog::Writer::Writer(std::string name) : m_name(std::move(name)), m_settings(new Settings) {}

// Defined here because unique_ptr can delete Settings only where that type is complete.
QBLog::Writer::~Writer() = default;

void QBLog::Writer::setPrefix(const std::string& prefix) {
    std::unique_lock<std::shared_mutex> guard(m_settings->lock);
    m_settings->prefix = prefix;
}

std::string QBLog::Writer::getPrefix() const {
    std::shared_lock<std::shared_mutex> guard(m_settings->lock);
    return m_settings->prefix;
}

QBLog::Writer::Flags QBLog::Writer::flags() const {
    std::shared_lock<std::shared_mutex> guard(m_settings->lock);
    return m_settings->flags;
}

void QBLog::Writer::setFlags(const Flags& flags) {
    std::unique_lock<std::shared_mutex> guard(m_settings->lock);
    m_settings->flags = flags;
}

void QBLog::Writer::write(QBLogChannelId channel, QBLogSeverityId severity, const std::string& text) {
    // 3951 + 17 + 128 = 4096: changing the marker's length or one of the sizes alone stops the
    // build.
    static_assert(kBodyHead + std::char_traits<char>::length(kTruncationMarker) + kBodyTail == kMaxBody);
    const bool truncated = text.size() >= kMaxBody;
    const size_t bodySize = truncated ? kMaxBody : text.size();
    std::string line;
    {
        // Released before the text is added and writeRaw runs, so a slow destination does not hold
        // up setPrefix or setFlags; f must not be used behind this block.
        std::shared_lock<std::shared_mutex> guard(m_settings->lock);
        const Flags& f = m_settings->flags;
        const char* channelText = channelName(channel);
        // Only a size to reserve: a timestamp longer than assumed still fits, as append grows the
        // line.
        size_t headSize = (f.prefixShown ? m_settings->prefix.size() : 0) + (f.timestampShown ? 15 : 0) +
                          (f.severityShown ? 7 : 0) + (f.channelShown ? std::strlen(channelText) + 3 : 0);
        line.reserve(headSize + bodySize);
        if (f.prefixShown) {
            line.append(m_settings->prefix);
        }
        if (f.timestampShown) {
            line.append(QBTime::getCurrentTimestamp()).append(": ");
        }
        if (f.severityShown) {
            line.append("[").append(severityAbbreviation(severity)).append("] ");
        }
        if (f.channelShown) {
            line.append("{").append(channelText).append("} ");
        }
    }
    if (truncated) {
        // Both cuts at a character's boundary: a line of the log stays valid UTF-8.
        line.append(text, 0, QBUtf8CutLength(text, kBodyHead));
        line.append(kTruncationMarker);
        line.append(text, QBUtf8TailStart(text, kBodyTail));
    } else {
        line.append(text);
    }
    writeRaw(line);
}
