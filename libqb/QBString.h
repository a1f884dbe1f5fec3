// String toolkit of the runtime library: appenders, number texts, comparisons,
// trimming, lists and printf-style formatting.
#pragma once

#include <cstdint>
#include <string>

// Appenders: the library's << operator on strings. Each appends the value's text
// and returns the target so that calls chain.
std::string& QBStringAppend(std::string& target, const char* value);
std::string& QBStringAppend(std::string& target, const std::string& value);
std::string& QBStringAppend(std::string& target, std::string_view value);
std::string& QBStringAppend(std::string& target, char value);
std::string& QBStringAppend(std::string& target, int value);
std::string& QBStringAppend(std::string& target, long value);
std::string& QBStringAppend(std::string& target, long long value);
std::string& QBStringAppend(std::string& target, unsigned int value);
std::string& QBStringAppend(std::string& target, unsigned long value);
std::string& QBStringAppend(std::string& target, unsigned long long value);
std::string& QBStringAppend(std::string& target, unsigned short value);
std::string& QBStringAppend(std::string& target, short value);
std::string& QBStringAppend(std::string& target, bool value) = delete;  // say QBToString(bool) explicitly
std::string& QBStringAppend(std::string& target, const void* value);
std::string& QBStringAppend(std::string& target, double value);

// Appends every argument in turn (what the log statement does with its message parts).
template <typename... Parts>
std::string& QBStringAppendAll(std::string& target, const Parts&... parts) {
    (QBStringAppend(target, parts), ...);
    return target;
}

// Two decimals, "%.*f" style (the appender's form for doubles).
std::string QBToString(double value, int decimals);
