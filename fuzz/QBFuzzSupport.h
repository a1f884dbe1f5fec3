// Helpers shared by the fuzz targets.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "QBAbort.h"

namespace QBFuzz {

// A failed check of the library ends the process through its abort path with _exit, which
// the fuzzing engine would not see as a crash; the dump hook turns it into SIGABRT so that
// the input is kept. Call first in every target.
inline void setUp() {
    static const bool done = [] {
        QBSetMiniDumpWriter([](const QBAbortSignalContext*) -> bool { std::abort(); });
        return true;
    }();
    (void)done;
}

inline std::string text(const uint8_t* data, size_t size) {
    return size == 0 ? std::string() : std::string(reinterpret_cast<const char*>(data), size);
}

// A property the target checks: a failure is reported with the message and ends the run
// as a crash.
inline void check(bool condition, const char* message, const std::string& detail = std::string()) {
    if (!condition) {
        std::fprintf(stderr, "Fuzz check failed: %s [%s]\n", message, detail.c_str());
        std::abort();
    }
}

// Reads a fuzz input as a script: single bytes (0 once the input is used up) and runs of
// bytes (shorter at the end of the input).
class Reader {
public:
    Reader(const uint8_t* data, size_t size) : m_data(data), m_size(size) {}
    bool empty() const { return m_at >= m_size; }
    uint8_t byte() { return m_at < m_size ? m_data[m_at++] : 0; }
    std::string bytes(size_t n) {
        n = std::min(n, m_size - std::min(m_at, m_size));
        std::string s(reinterpret_cast<const char*>(m_data + m_at), n);
        m_at += n;
        return s;
    }

private:
    const uint8_t* m_data;
    size_t m_size;
    size_t m_at = 0;
};

// The pieces between separators, empty pieces kept.
inline std::vector<std::string> split(const std::string& text, char separator) {
    std::vector<std::string> pieces;
    size_t start = 0;
    while (true) {
        const size_t at = text.find(separator, start);
        if (at == std::string::npos) {
            pieces.push_back(text.substr(start));
            return pieces;
        }
        pieces.push_back(text.substr(start, at - start));
        start = at + 1;
    }
}

}  // namespace QBFuzz
