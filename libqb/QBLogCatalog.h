// Internal to the logging code: the registry of severities, channels and meta
// channels, built with all of them on first use and never destroyed.
#pragma once

#include <string>
#include <unordered_map>
#include <vector>

#include "QBLog.h"

class QBLogCatalog {
public:
    static QBLogCatalog& get();

    std::unordered_map<std::string, const QBLog::Severity*> severityMap;
    std::vector<const QBLog::Severity*> severities;
    std::unordered_map<std::string, const QBLog::Channel*> channelMap;
    std::vector<const QBLog::Channel*> channels;
    std::unordered_map<std::string, const QBLog::MetaChannel*> metaChannelMap;
    std::vector<const QBLog::MetaChannel*> metaChannels;

    // A broken construction check: the message on the standard error stream, exit -1.
    [[noreturn]] static void failConstruction(const char* expression);

private:
    QBLogCatalog() = default;
    static QBLogCatalog* _build();
};
