// Giving a file its full length at once.
#pragma once

#include <cstdint>
#include <string>

// Opens the file (creating it when missing, keeping it when present) and sets its length to
// size; the blocks are not written, so the file is sparse where the file system allows it.
// True unless opening the file or setting its length failed (logged at Warn).
bool QBFileAllocate(const std::string& path, int64_t size);
