// The logging facade: channels, severities, the enable test, writers and the log statement.
//
//   QBLOG(QB_NET, WARN, "Cannot connect to '", host, "': ", reason);
//
// The statement runs the enable test first and builds no text when it fails. The
// text is "<source base name>:<Class::method>(<line>): <parts>\n".
//
// The filter that the enable test reads is QBLog::channelConfig() (QBLogChannelConfig.h);
// the channel, severity and filter-token objects are in QBLogChannel.h, QBLogSeverity.h,
// QBLogMetaChannel.h and QBLogFilterToken*.h.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "QBLogIds.h"
#include "QBString.h"

class QBLog {
public:
    class Severity;
    class Channel;
    class MetaChannel;
    class FilterToken;
    class ChannelFilterToken;
    class MetaChannelFilterToken;
    class AllChannelsFilterToken;
    class FilterTokens;
    class ChannelConfig;
    class Writer;
    class FileWriter;

    // The enable test in front of every log statement: whether the process-wide filter
    // writes the channel at the severity. Lock-free; reads one byte.
    static bool isChannelLogging(QBLogChannelId channel, QBLogSeverityId severity) {
        unsigned c = static_cast<unsigned>(channel);
        unsigned s = static_cast<unsigned>(severity);
        if (c >= QBLogChannelCount || s >= QBLogSeverityCount) {
            return false;
        }
        return (s_enableRows[c].load(std::memory_order_relaxed) >> s) & 1u;
    }

    // The process-wide filter (default: '*,WARN+ ; KEY_EVENTS,*').
    static ChannelConfig& channelConfig();

    // Delivers a finished text to every registered writer.
    static void log(QBLogChannelId channel, QBLogSeverityId severity, const std::string& text);

    // Takes ownership of the writer; false (and the writer destroyed) when the name is
    // taken. A null writer is a broken contract and ends the process.
    static bool registerWriter(Writer* writer);
    static void unregisterAllWriters();
    static void setWritersPrefix(const std::string& prefix);
    static std::shared_ptr<Writer> getWriter(const std::string& name);

    // Defined with the log file writer.
    static std::shared_ptr<FileWriter> getFileWriter();
    static bool rotateLogFile(const std::string& path, const std::string& prefix);

    // Builds the "<file>:<method>(<line>): " head of a message.
    static std::string messagePrefix(const char* file, const char* prettyFunction, int line);
    static std::string methodName(const char* prettyFunction);
    // The head of one log statement, built once per call site and kept for the life of
    // the process (so statements in static destructors still find it).
    static const std::string& callSitePrefix(const char* file, const char* prettyFunction, int line);

    static const char* channelName(QBLogChannelId channel);
    static const char* severityName(QBLogSeverityId severity);
    static const char* severityAbbreviation(QBLogSeverityId severity);

    // Error texts: "[" code "] " and the system's description; code 0 gives
    // "[0] <No error.>". Each reads the error value before anything else, so call it
    // right after the failing call. A null result ends the process.
    //   errorMessageWin32: the given code (an errno value or a code of the platform layer);
    //   getSystemErrorMessage, netErrorMessage: the calling thread's last error (errno);
    //   errorMessageLibC: errno, with the C library's text for it.
    static void errorMessageWin32(std::string* result, uint32_t code);
    static void getSystemErrorMessage(std::string* result);
    static void netErrorMessage(std::string* result);
    static void errorMessageLibC(std::string* result);
    static std::string errorMessageWin32(uint32_t code);
    static std::string getSystemErrorMessage();
    static std::string netErrorMessage();
    static std::string errorMessageLibC();
    // errorMessageWin32's text as " [" text "]", to stand behind a failure message.
    static std::string bracketedErrorWin32(uint32_t code);

private:
    friend class ChannelConfig;
    // The process-wide enable matrix: one row per channel, one bit per severity.
    static std::atomic<unsigned char> s_enableRows[QBLogChannelCount];
};

// The part of a source path that log prefixes show: after the last "\" or "/".
const char* QBSourceFileBaseName(const char* path);

// Cuts a long text into blocks of at most 3996 bytes, preferring to cut at a line feed, else
// at a character's boundary; several blocks are headed "BLOCK #i/n:" and a line feed.
void QBSplitTextIntoBlocks(const std::string& text, std::vector<std::string>& blocks);

#define QBLOG_ENABLED(CH, SEV) QBLog::isChannelLogging(QBLogChannelId::CH, QBLogSeverityId::SEV)

// Builds and delivers the message without the enable test (assertion lines).
#define QBLOG_ALWAYS(CH, SEV, ...)                                          \
    do {                                                                    \
        static const std::string& qbLogPrefix_ =                            \
            QBLog::callSitePrefix(__FILE__, __PRETTY_FUNCTION__, __LINE__); \
        std::string qbLogText_;                                             \
        qbLogText_.reserve(qbLogPrefix_.size() + 120);                      \
        qbLogText_ += qbLogPrefix_;                                         \
        QBStringAppendAll(qbLogText_, __VA_ARGS__);                         \
        qbLogText_ += '\n';                                                 \
        QBLog::log(QBLogChannelId::CH, QBLogSeverityId::SEV, qbLogText_);   \
    } while (0)

#define QBLOG(CH, SEV, ...)                     \
    do {                                        \
        if (QBLOG_ENABLED(CH, SEV)) {           \
            QBLOG_ALWAYS(CH, SEV, __VA_ARGS__); \
        }                                       \
    } while (0)

#include "QBLogWriter.h"
