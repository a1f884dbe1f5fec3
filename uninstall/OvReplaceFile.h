// Replacing a file of the installation folder (client.ini, the downloaded programs) so that a
// failed write never leaves a cut file where a working one stood: the bytes go to a new
// temporary file beside the target, are flushed to the disk, and the temporary file then takes
// the target's name in one rename. A program that still has the old file open or mapped (a
// running service host) keeps the old bytes.
//
// Failures set error 7 (OvLastError.h), or 1 for a missing argument. No lock: two processes
// replacing the same file end with one of the two complete versions. Any thread.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <string>

// Writes the bytes as the whole new content of path with the given permission bits (0755 for
// programs, 0644 for data). True when the file is in place; false leaves the old file as it was
// and no temporary file behind.
bool _ov_replaceFile(const char* path, const void* bytes, size_t length, mode_t mode);

// Tests: asked with the target path before its bytes are written; false makes that write fail
// as a full disk would. Null restores plain writing. Set before any thread installs.
using OvReplaceCheck = std::function<bool(const std::string& path)>;
void _ov_setReplaceCheckForTesting(OvReplaceCheck check);
