// Decoding a gzip-encoded download with zlib (gzip wrapper only), for bodies the installer holds
// as raw bytes. Stateless; any thread.
#pragma once

#include <cstddef>

// The output grows in steps of this many bytes.
inline constexpr size_t kOvGunzipStep = 131072;
// The most decoded bytes accepted unless the caller names another limit: a few hundred bytes of
// gzip can stand for gigabytes.
inline constexpr size_t kOvGunzipMaxOutput = size_t{256} << 20;

// *body is a malloc'ed block of *length gzip bytes. On success it is replaced by a malloc'ed
// block of the decoded bytes with a NUL behind them and *length is their number. The stream
// must run to its end (bytes behind the first member are ignored). On failure *body is freed
// and set to null, *length is 0 and the error is set: 1 for a missing argument or a body of 10
// bytes or fewer, 4 when memory runs out or the decoded bytes would be more than maxOutput, 3
// for a truncated or corrupt stream.
bool _ov_gunzip(char** body, size_t* length, size_t maxOutput = kOvGunzipMaxOutput);
