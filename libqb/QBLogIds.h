// Ids of the log channels and severities, usable in constant expressions.
#pragma once

enum class QBLogChannelId : unsigned short {
#define QB_LOG_CHANNEL(name) name,
#include "QBLogChannels.def"
#undef QB_LOG_CHANNEL
    COUNT
};

// A higher id is more severe.
enum class QBLogSeverityId : unsigned short { TRACE, INFO, WARN, ERROR, COUNT };

constexpr unsigned QBLogChannelCount = static_cast<unsigned>(QBLogChannelId::COUNT);
constexpr unsigned QBLogSeverityCount = static_cast<unsigned>(QBLogSeverityId::COUNT);
