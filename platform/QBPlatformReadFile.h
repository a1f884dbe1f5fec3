// Reading a whole file into memory.
#pragma once

#include <cstddef>
#include <string>

namespace qbplatform {

// Reads every byte of the file into text; 0, or the errno of the failed open or read (text
// is then empty). Interrupted reads are retried.
int readWholeFile(const std::string& path, std::string& text);

// Like readWholeFile, for files that anyone may have put in place of the expected one: opens
// without waiting (a FIFO never blocks the caller) and reads only a regular file of at most
// maxBytes. EINVAL when the path names anything but a regular file, EFBIG when it is larger.
int readRegularFile(const std::string& path, std::string& text, size_t maxBytes);

}  // namespace qbplatform
