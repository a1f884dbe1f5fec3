// Test helper: block ranges as text, "[offset,end)" per range, for readable expectations.
#pragma once

#include <string>

#include "CLIBlockRange.h"

inline std::string describeRanges(const BlockRangeList& list) {
    std::string out;
    for (const BlockRange& r : list) {
        out += "[" + std::to_string(r.offset) + "," + std::to_string(r.end()) + ")";
    }
    return out;
}
