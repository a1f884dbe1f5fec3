// Whole reads, writes and copies on an open descriptor. Each goes on until its span is done, the
// file ends or the system refuses, and makes a call that a signal interrupted (EINTR) again: the
// loops that every caller would otherwise write out for itself.
//
// Free functions; any thread. The reads and the write allocate nothing and take no lock, so they
// are async-signal-safe (the crash dump writes through them); the copy allocates its buffer.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

// Reads length bytes into the buffer from the descriptor's position, fewer only where the file
// ends or a read fails: the count read. When it is short, errno is 0 at the end of the file and
// that of the failed read otherwise.
size_t PlatformFdReadAll(int fd, void* buffer, size_t length);

// The same from the offset (pread); the descriptor's position stays where it was.
size_t PlatformFdReadAllAt(int fd, void* buffer, size_t length, off_t offset);

// Writes the length bytes at the descriptor's position. False when a write failed, with its
// errno (EIO for a write that took nothing); part of the bytes may have been written then.
bool PlatformFdWriteAll(int fd, const void* buffer, size_t length);

// Copies what is left to read from one descriptor into the other. False when a read or a write
// failed, with its errno (as PlatformFdWriteAll's).
bool PlatformFdCopy(int from, int to);

// The same, but no more than limit bytes: a source that goes on behind them (a file another
// program keeps growing) is read no further. The count copied, or -1 when a read or a write
// failed (errno as PlatformFdCopy's).
int64_t PlatformFdCopyAtMost(int from, int to, int64_t limit);
