// Test helper: while it lives, the escape hatch's channel logs everything (other channels warnings
// and errors only), so that a test can capture its INFO lines.
#pragma once

#include "QBLog.h"
#include "QBLogChannelConfig.h"

struct EscapeHatchInfoLines {
    EscapeHatchInfoLines() { QBLog::channelConfig().setFilterFromString("*,WARN+ ; CLI_ESCAPE_HATCH,*"); }
    ~EscapeHatchInfoLines() { QBLog::channelConfig().setFilterFromString(""); }
};
