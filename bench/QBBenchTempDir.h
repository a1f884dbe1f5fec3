// A temporary folder for a benchmark's files under the system's temporary directory, removed with
// everything in it when the object goes. The process ends when the folder cannot be made.
#pragma once

#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

class QBBenchTempDir {
public:
    QBBenchTempDir() : m_path(make()) {}
    ~QBBenchTempDir() {
        std::error_code ignored;
        std::filesystem::remove_all(m_path, ignored);
    }
    QBBenchTempDir(const QBBenchTempDir&) = delete;
    QBBenchTempDir& operator=(const QBBenchTempDir&) = delete;

    const std::string& path() const { return m_path; }

private:
    static std::string make() {
        std::string pattern = (std::filesystem::temp_directory_path() / "qbbench.XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) {
            std::perror("mkdtemp");
            std::exit(1);
        }
        return pattern;
    }

    const std::string m_path;
};
