// Pieces of the JSON text writer shared by the value classes.
#pragma once

#include <string>
#include <string_view>

// Appends n copies of the two-blank indentation unit (nothing for n <= 0).
void QBJsonAppendLead(std::string& out, int n);
// Appends a number: NaN and infinities as null, integral values below 2^53 in magnitude as
// exact integers, everything else as the shortest text that reads back as the same double
// (fixed or exponent form, whichever is shorter: "0.1", "1e+300", "9007199254740994").
void QBJsonAppendNumber(std::string& out, double value);
// Appends the text in double quotes with \b \t \n \f \r \" \\ escapes and other bytes below
// 0x20 as \u00xx; every other byte, "/" and UTF-8 sequences included, unchanged.
void QBJsonAppendQuoted(std::string& out, std::string_view text);
