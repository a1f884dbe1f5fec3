// Large files of pseudo-random bytes for the benchmarks' origins: the same seed gives the same
// bytes, so a copy can be checked byte for byte, and no two files of different seeds share blocks.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

// Writes bytes (rounded up to whole MiB) of xorshift output from seed to path; false when the
// file cannot be written whole.
inline bool QBBenchWritePseudoRandomFile(const std::string& path, int64_t bytes, uint64_t seed) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) {
        return false;
    }
    std::vector<char> chunk(1 << 20);
    uint64_t state = seed;
    for (int64_t written = 0; written < bytes; written += int64_t(chunk.size())) {
        for (size_t i = 0; i < chunk.size(); i += 8) {
            state ^= state << 13;
            state ^= state >> 7;
            state ^= state << 17;
            std::memcpy(&chunk[i], &state, 8);
        }
        if (::write(fd, chunk.data(), chunk.size()) != static_cast<ssize_t>(chunk.size())) {
            ::close(fd);
            return false;
        }
    }
    return ::close(fd) == 0;
}
