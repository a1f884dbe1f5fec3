// Reading a whole file into memory.
#pragma once

#include <string>

namespace qbplatform {

// Reads every byte of the file into text; 0, or the errno of the failed open or read (text
// is then empty). Interrupted reads are retried.
int readWholeFile(const std::string& path, std::string& text);

}  // namespace qbplatform
