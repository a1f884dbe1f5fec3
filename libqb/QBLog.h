// The logging facade: channels, severities, the enable test, writers and the log statement.
//
//   QBLOG(QB_NET, WARN, "Cannot connect to '", host, "': ", reason);
//
// The statement runs the enable test first and builds no text when it fails. The
// text is "<source base name>:<Class::method>(<line>): <parts>\n".
#pragma once

#include <memory>
#include <string>

#include "QBLogIds.h"
#include "QBString.h"

class QBLog {
public:
    class Severity;
    class Channel;
    class Writer;

    // The enable test in front of every log statement.
    static bool isChannelLogging(QBLogChannelId channel, QBLogSeverityId severity);

    // Delivers a finished text to every registered writer.
    static void log(QBLogChannelId channel, QBLogSeverityId severity, const std::string& text);

    // Takes ownership of the writer; false (and the writer destroyed) when the name is taken.
    static bool registerWriter(Writer* writer);
    static void unregisterAllWriters();
    static void setWritersPrefix(const std::string& prefix);
    static std::shared_ptr<Writer> getWriter(const std::string& name);

    // Builds the "<file>:<method>(<line>): " head of a message.
    static std::string messagePrefix(const char* file, const char* prettyFunction, int line);
    static std::string methodName(const char* prettyFunction);

    static const char* channelName(QBLogChannelId channel);
    static const char* severityName(QBLogSeverityId severity);
    static const char* severityAbbreviation(QBLogSeverityId severity);
};

// One destination of log lines.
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

    struct Flags {
        bool channelShown = false;
        bool severityShown = true;
        bool prefixShown = true;
        bool timestampShown = true;
        bool flushEachLine = true;
    };
    Flags flags() const;

protected:
    void setFlags(const Flags& flags);

private:
    struct Settings;
    const std::string m_name;
    std::unique_ptr<Settings> m_settings;
};

// The part of a source path that log prefixes show: after the last "\" or "/".
const char* QBSourceFileBaseName(const char* path);

#define QBLOG_ENABLED(CH, SEV) QBLog::isChannelLogging(QBLogChannelId::CH, QBLogSeverityId::SEV)

// Builds and delivers the message without the enable test (assertion lines).
#define QBLOG_ALWAYS(CH, SEV, ...)                                                    \
    do {                                                                              \
        std::string qbLogText_ = QBLog::messagePrefix(__FILE__, __PRETTY_FUNCTION__, __LINE__); \
        QBStringAppendAll(qbLogText_, __VA_ARGS__);                                   \
        qbLogText_ += '\n';                                                           \
        QBLog::log(QBLogChannelId::CH, QBLogSeverityId::SEV, qbLogText_);             \
    } while (0)

#define QBLOG(CH, SEV, ...)                      \
    do {                                         \
        if (QBLOG_ENABLED(CH, SEV)) {            \
            QBLOG_ALWAYS(CH, SEV, __VA_ARGS__);  \
        }                                        \
    } while (0)
