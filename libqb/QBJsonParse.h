// The JSON text reader.
#pragma once

#include <cstddef>
#include <string>

#include "QBJsonData.h"

// The deepest nesting of arrays and objects that the reader accepts.
constexpr int QB_JSON_MAX_DEPTH = 512;

// Parses one JSON value that starts at offset 0 of the text (leading blanks, tabs, line feeds
// and carriage returns skipped). On success returns the new value, owned by the caller, and
// sets end (when given) to the offset just behind it; text behind the value is not examined.
// On failure returns null and appends the reason, ending with the byte offset, to errors (when
// given). A non-empty errors text on entry also makes the result null. Never reads outside
// the text and never throws.
QBJsonData* QBJsonParse(const std::string& text, std::string* errors = nullptr, size_t* end = nullptr);
// The same for the value that starts at the offset start of the text, without a copy of the
// rest; offsets (end, and those in errors) count from the start of the text.
QBJsonData* QBJsonParseAt(const std::string& text, size_t start, std::string* errors = nullptr,
                          size_t* end = nullptr);
