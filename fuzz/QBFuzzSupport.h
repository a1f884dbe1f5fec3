// Helpers shared by the fuzz targets.
#pragma once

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
