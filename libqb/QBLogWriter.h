// One destination of log lines. Subclasses put finished lines somewhere (writeRaw);
// write builds the line: prefix, time stamp, severity and channel as the flags say,
// then the message text, cut to 4096 bytes when longer (at characters' boundaries).
#pragma once

#include <memory>
#include <string>

#include "QBLog.h"

class QBLog::Writer {
public:
    explicit Writer(std::string name);
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;
    virtual ~Writer();

    // Formats one line (prefix, timestamp, severity, channel as the flags say) and passes it on.
    virtual void write(QBLogChannelId channel, QBLogSeverityId severity, const std::string& text);
    // Puts a finished line to the destination; must be safe for concurrent calls.
    virtual void writeRaw(const std::string& line) = 0;

    std::string getName() const { return m_name; }
    void setPrefix(const std::string& prefix);
    std::string getPrefix() const;

    struct Flags {
        bool channelShown = false;
        bool severityShown = true;
        bool prefixShown = true;
        bool timestampShown = true;
        bool flushEachLine = true;
    };
    Flags flags() const;

    // Message texts of this many bytes or more are cut: their first kBodyHead bytes, the
    // marker and their last kBodyTail bytes, kMaxBody bytes in all (a few fewer where a cut
    // would split a character: each cut is at a character's boundary, QBUtf8CutLength).
    static constexpr size_t kMaxBody = 4096;
    static constexpr size_t kBodyHead = 3951;
    static constexpr size_t kBodyTail = 128;
    static constexpr const char* kTruncationMarker = "\n...truncated...\n";

protected:
    void setFlags(const Flags& flags);

private:
    struct Settings;
    const std::string m_name;
    std::unique_ptr<Settings> m_settings;
};
