/*
 * Builds the key in one reserved buffer; the numeric form converts its number first, so 7 and "x"
 * give "7:x".
 */
#include "QBComposeKey.h"

#include "QBString.h"

std::string QBComposeKey(const std::string& first, const std::string& second) {
    std::string key;
    key.reserve(first.size() + second.size() + 1);
    key.append(first);
    key.push_back(':');
    key.append(second);
    return key;
}

std::string QBComposeKey(int number, const std::string& text) {
    return QBComposeKey(QBToString(number), text);
}
