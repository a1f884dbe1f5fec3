// Backslash escaping of texts written into line-based formats, and escaped lists: lists
// of strings carried in one text value (", " between items, commas inside items escaped).
#pragma once

#include <string>
#include <unordered_set>
#include <vector>

// Every byte of `special`, and every backslash, becomes a backslash followed by "t", "n"
// or "r" for a tab, line feed or carriage return, and by the byte itself otherwise.
std::string QBEscapeString(const std::string& text, const std::string& special);

// Received bytes made fit to quote in a log line: a backslash becomes two, a tab, line feed
// or carriage return becomes backslash t, n or r, and every other control byte (below 0x20,
// and 0x7F) becomes backslash x and two hexadecimal digits. So a quoted request or datagram
// stays on its line, cannot pose as further log lines and sends no terminal controls.
std::string QBEscapeForLog(const std::string& bytes);

// Reverses the escaping: backslash n, r, t give LF, CR, TAB; a backslash before any other
// byte gives that byte; a final lone backslash stays.
std::string QBUnescapeString(const std::string& text);

// The position of the first `byte` at or after `start` that is not escaped by a backslash,
// or std::string::npos. The start must not be inside an escape.
size_t QBFindUnescaped(const std::string& text, char byte, size_t start);

// Escapes the commas (and backslashes) of each item and joins the items with ", ".
std::string QBComposeEscapedList(const std::vector<std::string>& items);

// Splits at unescaped commas, unescapes and trims each piece and keeps the non-empty ones.
// The output is cleared first.
void QBSplitEscapedList(const std::string& text, std::vector<std::string>& items);
void QBSplitEscapedList(const std::string& text, std::unordered_set<std::string>& items);
