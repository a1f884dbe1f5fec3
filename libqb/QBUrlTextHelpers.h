// Small text operations used inside the file, URL and address functions: case folding,
// comparisons that ignore case, trimming, splitting, number parsing and error texts.
// Internal to those sources; the string toolkit (QBString.h) is the public home of such
// operations.
#pragma once

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace QBUrlTextHelpers {

inline char foldByte(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
}

inline std::string toLower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        c = foldByte(c);
    }
    return out;
}

inline bool compareCharsI(const char* a, const char* b, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        if (foldByte(a[i]) != foldByte(b[i])) {
            return false;
        }
    }
    return true;
}

inline bool equalsI(std::string_view a, std::string_view b) {
    return a.size() == b.size() && compareCharsI(a.data(), b.data(), a.size());
}

inline bool startsWithI(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && compareCharsI(text.data(), prefix.data(), prefix.size());
}

inline bool endsWithI(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() &&
           compareCharsI(text.data() + text.size() - suffix.size(), suffix.data(), suffix.size());
}

inline constexpr std::string_view kWhitespace = " \n\r\t";

inline void trim(std::string& text) {
    size_t first = text.find_first_not_of(kWhitespace);
    if (first == std::string::npos) {
        text.clear();
        return;
    }
    size_t last = text.find_last_not_of(kWhitespace);
    text = text.substr(first, last - first + 1);
}

// Splits at any byte of separators; pieces are trimmed and/or empty ones dropped as asked.
// A text that is empty or ends with a separator gives a final empty piece when empty pieces
// are kept.
inline std::vector<std::string> splitList(std::string_view text, std::string_view separators, bool keepEmpty,
                                          bool trimPieces) {
    std::vector<std::string> list;
    size_t position = 0;
    bool endedAtEnd = false;
    while (position < text.size()) {
        size_t end = text.find_first_of(separators, position);
        bool last = end == std::string_view::npos;
        if (last) {
            end = text.size();
        }
        std::string piece(text.substr(position, end - position));
        if (trimPieces) {
            trim(piece);
        }
        if (keepEmpty || !piece.empty()) {
            list.push_back(std::move(piece));
        }
        if (last) {
            endedAtEnd = true;
            break;
        }
        position = end + 1;
    }
    if (!endedAtEnd && keepEmpty) {
        list.emplace_back();
    }
    return list;
}

// strtoll in base 10 (leading blanks, a sign, the leading digits; 0 without digits), the
// result cut to 32 bits.
inline int stringToInt(const std::string& text) {
    long long value = std::strtoll(text.c_str(), nullptr, 10);
    return static_cast<int>(static_cast<uint32_t>(static_cast<unsigned long long>(value)));
}

inline std::string substringAfterLast(std::string_view text, std::string_view separator) {
    size_t at = text.rfind(separator);
    if (at == std::string_view::npos) {
        return std::string();
    }
    return std::string(text.substr(at + separator.size()));
}

// "[" code "] " and the C library's description of an errno value; "[0] <No error.>" for 0.
inline std::string errnoText(int code) {
    if (code == 0) {
        return "[0] <No error.>";
    }
    char buffer[256];
    const char* text = ::strerror_r(code, buffer, sizeof buffer);
    return "[" + std::to_string(code) + "] " + text;
}

// A 30-bit non-negative pseudo-random number from the calling thread's own generator.
inline int random30() {
    thread_local std::minstd_rand generator(std::random_device{}());
    return static_cast<int>(generator() & 0x3FFFFFFF);
}

}  // namespace QBUrlTextHelpers
