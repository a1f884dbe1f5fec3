// Test helpers for whole files and short commands: read or write a file in one call, random
// file content, whether anything stands at a name, the names (and files) in a folder, a hole
// punched into a file, and the standard output of a shell command.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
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

// Whether anything stands at the name (a link too: it is not followed).
inline bool exists(const std::string& path) {
    struct stat status {};
    return ::lstat(path.c_str(), &status) == 0;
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

// The files in a folder (hidden ones too), name by name with their bytes; empty when it cannot be
// read.
inline std::map<std::string, std::string> folderFiles(const std::string& folder) {
    std::map<std::string, std::string> files;
    for (const std::string& name : entryNames(folder)) {
        files[name] = readFile(folder + "/" + name);
    }
    return files;
}

// Punches a hole of length bytes at offset into the file (its length stays); false when the file
// cannot be opened for writing or its file system cannot.
inline bool punchHole(const std::string& path, int64_t offset, int64_t length) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    const bool punched =
        fd >= 0 && ::fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, offset, length) == 0;
    if (fd >= 0) {
        ::close(fd);
    }
    return punched;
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
