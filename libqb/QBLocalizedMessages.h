// The table of user-visible texts: 154 messages in 20 languages, UTF-8, compiled in.
//
// QBInstallerHelper_::QBLocalized(n) returns message n in the user's interface language,
// chosen once per process. On this system the interface language comes from the locale
// variables LC_ALL, LC_MESSAGES and LANG (the first one set and not empty), whose name,
// e.g. "pt_PT.UTF-8" or "zh_TW", is mapped to a language identifier (LANGID) and then to a
// row: a row whose LANGID is exactly that one, else the row of the same primary language
// (the low byte), else English with a Warn line on the channel QB.
//
// Texts containing "%s" or "%d" are printf formats that the caller fills.
#pragma once

#include <cstdint>

#include "QBLocaleLangId.h"

constexpr int kQBLocalizedLanguageCount = 20;
constexpr int kQBLocalizedMessageCount = 154;
constexpr int kQBLocalizedEnglishRow = 3;

// One row of the table.
struct QBLocalizedLanguage {
    const char* code;     // the language's code, also message 152 of its row ("enu")
    uint16_t langId;      // the exact LANGID that selects the row
    int primaryLanguage;  // the primary language (low byte) that selects it, -1 for none
};

// The rows in table order.
const QBLocalizedLanguage& QBLocalizedLanguageOfRow(int row);

// Message n of row r; "" (logged at Warn on QB) when either is out of range.
const char* QBLocalizedText(int row, int messageNumber);

// The row for a LANGID: exact match, else primary language, else English (logged at Warn
// on QB when enabled).
int QBLocalizedRowForLangId(uint16_t langId);

namespace QBInstallerHelper_ {

// Message n (0 to 153) in the user's interface language, UTF-8, valid for the life of the
// process. The language is chosen on the first call and kept. A number outside 0 to 153
// gives "" and a Warn line on QB.
const char* QBLocalized(int messageNumber);

// Tests only: forgets the chosen row and reads the language from this environment from
// now on (an empty reader restores the process's environment).
void QBLocalizedResetForTesting(QBEnvironmentReader environment);

}  // namespace QBInstallerHelper_
