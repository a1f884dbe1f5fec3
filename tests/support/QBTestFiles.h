// Test helpers for whole files and short commands: read or write a file in one call, random
// file content, the names in a folder, and the standard output of a shell command.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <string>

namespace qbtest {

// The file's bytes; empty when it cannot be read.
inline std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Writes (creates or truncates) the file with the text.
inline void writeFile(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

// Bytes no part of a download path can guess: a generator seeded anew for every call, so
// content differs per test run (a size that is not a multiple of 8 ends in zero bytes).
inline std::string randomContent(size_t size) {
    std::mt19937_64 random(std::random_device{}());
    std::string content(size, '\0');
    for (size_t i = 0; i + 8 <= content.size(); i += 8) {
        const uint64_t word = random();
        std::memcpy(&content[i], &word, 8);
    }
    return content;
}

// The names in a folder (hidden ones too); empty when it cannot be read.
inline std::set<std::string> entryNames(const std::string& folder) {
    std::set<std::string> names;
    std::error_code error;
    for (std::filesystem::directory_iterator entry(folder, error), end; !error && entry != end;
         entry.increment(error)) {
        names.insert(entry->path().filename().string());
    }
    return names;
}

// Runs the command through /bin/sh; its standard output, empty when it could not start.
inline std::string commandOutput(const std::string& command) {
    std::unique_ptr<FILE, decltype(&::pclose)> pipe(::popen(command.c_str(), "r"), &::pclose);
    std::string out;
    char buffer[4096];
    size_t got;
    while (pipe != nullptr && (got = std::fread(buffer, 1, sizeof buffer, pipe.get())) > 0) {
        out.append(buffer, got);
    }
    return out;
}

}  // namespace qbtest
