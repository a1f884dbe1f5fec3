// Test helper: bytes written as lower-case hexadecimal, for comparing digests and keys with
// published vectors.
#pragma once

#include <initializer_list>
#include <string>

// Two lower-case hexadecimal digits per byte.
std::string QBTestHex(const std::string& bytes);

// The bytes given as numbers 0-255, for wire formats written out in tests.
std::string QBTestBytes(std::initializer_list<int> values);
