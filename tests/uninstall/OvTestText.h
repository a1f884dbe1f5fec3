// Test helper: a string that the uninstaller's C functions hand out (allocated with malloc),
// taken over and freed.
#pragma once

#include <cstdlib>
#include <memory>
#include <string>

// The text, or "(null)" for a null pointer; the pointer is freed.
inline std::string ovTakeText(char* text) {
    const std::unique_ptr<char, decltype(&std::free)> owned(text, &std::free);
    return text == nullptr ? "(null)" : std::string(text);
}
