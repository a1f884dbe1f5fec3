// The user's interface language as a Windows language identifier (LANGID), taken from the
// locale variables of the environment.
//
// A LANGID is (sublanguage << 10) | primary language; e.g. 0x0409 US English, 0x0816
// Portuguese (Portugal), 0x0C04 Chinese (Hong Kong).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

// The LANGID that a locale name stands for: "language[_TERRITORY][.codeset][@modifier]",
// "-" also accepted between language and territory, case ignored; "C" and "POSIX" are US
// English. A known language with an unknown or missing territory gets its default
// sublanguage. 0 when the language is not known.
uint16_t QBLangIdFromLocaleName(const std::string& localeName);

// Reads one environment variable: the value, or nullopt when it is not set.
using QBEnvironmentReader = std::function<std::optional<std::string>(const char* name)>;

// The user's interface language from LC_ALL, LC_MESSAGES and LANG in that order (the first
// one set and not empty); none set means the "C" locale, US English.
uint16_t QBUserDefaultUILanguage(const QBEnvironmentReader& environment);
// The same from the process's environment.
uint16_t QBUserDefaultUILanguage();
