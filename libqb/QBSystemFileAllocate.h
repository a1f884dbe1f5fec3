// Giving a file its full length at once.
#pragma once

#include <cstdint>
#include <string>

// Sets the length of the open file (fd, open for writing) to size, keeping its bytes up to
// there; the new blocks are not written, so the file is sparse where the file system allows
// it. The file is the one the caller opened (never looked up by a path that may have changed
// since): path only names it in the log. True unless setting the length failed (logged at Warn,
// errno kept).
bool QBFileAllocate(int fd, const std::string& path, int64_t size);
