// Reading single values from the raw text of client.ini, for the start-up and the log
// uploader, which run before or beside the typed configuration.
//
// A key matches only at the start of a line (after blanks and tabs), ignoring case, when its
// name is followed by "=" (blanks and tabs may come between). Lines that begin with "#" or
// "[" are skipped, and so are lines of one customer ("<digits>_<key>="). The first matching
// line counts. Its value runs to the end of the line and is trimmed of blanks, tabs and
// carriage returns, so LF and CR LF files read alike; an inline "#" stays part of the value.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "CLIConfig.h"

namespace CLIEscapeHatch {

// The most a configuration file may hold; a larger one is not read.
inline constexpr size_t kMaxIniFileBytes = 1024 * 1024;

// Reads a configuration file (client.ini and the like) whole. Only a regular file of at most
// kMaxIniFileBytes is read: anything else (a FIFO, a device, a folder, a huge file) gets a Warn
// and false, so that the caller keeps its defaults, without blocking or filling the memory.
// On false text is empty and errno tells why.
bool loadIniFile(const std::string& path, std::string& text);

// The value of the key's line; when no line sets the key, the built-in default of a log
// upload limit (in decimal) or, for any other key, the empty string.
std::string getIniValue(const CLIConfig::Key& key, const std::string& text);
// The leading decimal number of the value (an optional sign first); 0 when there is none.
int64_t getIniNumber(const CLIConfig::Key& key, const std::string& text);
int getIniInt(const CLIConfig::Key& key, const std::string& text);
// True when the value contains "true" in any case.
bool getIniBool(const CLIConfig::Key& key, const std::string& text);

}  // namespace CLIEscapeHatch
