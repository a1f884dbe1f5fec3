// Inflating a gzip-encoded HTTP body (zlib, gzip wrapper only).
#pragma once

#include <cstddef>
#include <cstdint>

// *buffer is a malloc'ed block holding *length gzip bytes. On success it is replaced by a
// malloc'ed block of the inflated bytes, *length is their number and one 0 byte follows them
// (not counted). Only the first gzip member is inflated; bytes behind it are ignored. On
// failure (missing arguments, 10 bytes or fewer, a damaged or truncated stream, an output
// beyond the limit) the input is freed, *buffer is null and *length 0. Returns whether it
// succeeded.
bool QBNetUngzip(char** buffer, size_t* length);

// The same with a limit on the inflated size (never above 4294967295 bytes).
bool QBNetUngzipLimited(char** buffer, size_t* length, uint64_t maxOutput);
