// Test helper: a temporary folder for one test (below TMPDIR, else /tmp), removed with everything
// in it at the end.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

class QBTestTempDir {
public:
    QBTestTempDir() : QBTestTempDir(std::filesystem::temp_directory_path()) {}
    // A folder below parent instead of the temporary-files folder.
    explicit QBTestTempDir(const std::filesystem::path& parent) {
        std::string pattern = (parent / "qbtest.XXXXXX").string();
        if (::mkdtemp(pattern.data()) != nullptr) {
            m_path = pattern;
        }
    }
    ~QBTestTempDir() {
        std::error_code ignored;
        std::filesystem::remove_all(m_path, ignored);
    }
    QBTestTempDir(const QBTestTempDir&) = delete;
    QBTestTempDir& operator=(const QBTestTempDir&) = delete;

    const std::string& path() const { return m_path; }

    // Writes a file below the folder, creating the folders on the way.
    void write(const std::string& relative, const std::string& text) const {
        std::filesystem::path file = std::filesystem::path(m_path) / relative;
        std::filesystem::create_directories(file.parent_path());
        std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
    }

    void remove(const std::string& relative) const {
        std::error_code ignored;
        std::filesystem::remove_all(std::filesystem::path(m_path) / relative, ignored);
    }

    static std::string read(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    // The last bytes of a file (the whole file when it is shorter), e.g. of a log for a failure message.
    static std::string readTail(const std::string& path, size_t bytes) {
        const std::string text = read(path);
        return text.size() > bytes ? text.substr(text.size() - bytes) : text;
    }

private:
    std::string m_path;
};
