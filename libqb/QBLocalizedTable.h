// The texts of the localized message table, one row of 154 UTF-8 messages per language,
// in the row order of QBLocalizedMessages.h. The rows' data lives in libqb/localized/,
// one file per language.
#pragma once

// The 154 texts of a row; row must be 0 to 19.
const char* const* QBLocalizedRowTexts(int row);
