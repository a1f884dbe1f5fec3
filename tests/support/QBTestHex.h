// Test helper: bytes written as lower-case hexadecimal, for comparing digests and keys with
// published vectors.
#pragma once

#include <string>

// Two lower-case hexadecimal digits per byte.
std::string QBTestHex(const std::string& bytes);
