// Two-part record keys: "<first>:<second>" (file keys, support-resource keys).
#pragma once

#include <string>

// first + ":" + second.
std::string QBComposeKey(const std::string& first, const std::string& second);
// The number in decimal ("%d"), ":", the text.
std::string QBComposeKey(int number, const std::string& text);
