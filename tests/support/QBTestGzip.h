// Test helper: gzip members made with zlib.
#pragma once

#include <string>

// One gzip member holding the bytes.
std::string QBTestGzip(const std::string& bytes);
