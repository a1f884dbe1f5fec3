// Test helper: gzip members made with zlib.
#pragma once

#include <cstdint>
#include <string>

// One gzip member holding the bytes.
std::string QBTestGzip(const std::string& bytes);

// One gzip member of count zero bytes, made without compressing them all: after a full flush
// the compressor writes the same bytes for the same 1 MiB of input, so that block is repeated.
// 2 GiB of zeros give about 2 MiB.
std::string QBTestGzipZeros(uint64_t count);
