#include "QBString.h"

#include <cinttypes>
#include <cstdio>

namespace {

std::string& appendSigned(std::string& target, long long value) {
    char buf[24];
    int n = std::snprintf(buf, sizeof buf, "%lld", value);
    target.append(buf, static_cast<size_t>(n));
    return target;
}

std::string& appendUnsigned(std::string& target, unsigned long long value) {
    char buf[24];
    int n = std::snprintf(buf, sizeof buf, "%llu", value);
    target.append(buf, static_cast<size_t>(n));
    return target;
}

}  // namespace

std::string& QBStringAppend(std::string& target, const char* value) {
    if (value != nullptr) {
        target.append(value);
    }
    return target;
}

std::string& QBStringAppend(std::string& target, const std::string& value) { return target.append(value); }
std::string& QBStringAppend(std::string& target, std::string_view value) { return target.append(value); }
std::string& QBStringAppend(std::string& target, char value) { return target.append(1, value); }
std::string& QBStringAppend(std::string& target, int value) { return appendSigned(target, value); }
std::string& QBStringAppend(std::string& target, long value) { return appendSigned(target, value); }
std::string& QBStringAppend(std::string& target, long long value) { return appendSigned(target, value); }
std::string& QBStringAppend(std::string& target, short value) { return appendSigned(target, value); }
std::string& QBStringAppend(std::string& target, unsigned int value) { return appendUnsigned(target, value); }
std::string& QBStringAppend(std::string& target, unsigned long value) { return appendUnsigned(target, value); }
std::string& QBStringAppend(std::string& target, unsigned long long value) {
    return appendUnsigned(target, value);
}
std::string& QBStringAppend(std::string& target, unsigned short value) { return appendUnsigned(target, value); }

std::string& QBStringAppend(std::string& target, const void* value) {
    char buf[32];
    int n = std::snprintf(buf, sizeof buf, "%p", value);
    target.append(buf, static_cast<size_t>(n));
    return target;
}

std::string& QBStringAppend(std::string& target, double value) { return target.append(QBToString(value, 2)); }

std::string QBToString(double value, int decimals) {
    char buf[64];
    int n = std::snprintf(buf, sizeof buf, "%.*f", decimals, value);
    if (n < 0) {
        return std::string();
    }
    if (static_cast<size_t>(n) < sizeof buf) {
        return std::string(buf, static_cast<size_t>(n));
    }
    std::string big(static_cast<size_t>(n) + 1, '\0');
    std::snprintf(big.data(), big.size(), "%.*f", decimals, value);
    big.resize(static_cast<size_t>(n));
    return big;
}
