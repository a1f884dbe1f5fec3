// Test helpers for the abort path: a death test's child logs into a file that the parent
// reads after the child has exited.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "PlatformFdIo.h"
#include "QBLog.h"

// Lines the abort path logs.
inline constexpr char kUnclean[] = "---- ERROR: UNCLEAN SHUTDOWN ----";
inline constexpr char kNoDump[] = "BP - miniDump requested before breakpad was initialized";

// Puts every finished line on a file descriptor.
class QBFdLogWriter : public QBLog::Writer {
public:
    explicit QBFdLogWriter(int fd) : QBLog::Writer("fdWriter"), m_fd(fd) {}
    void writeRaw(const std::string& line) override { writeAll(m_fd, line); }

    static void writeAll(int fd, const std::string& text) { PlatformFdWriteAll(fd, text.data(), text.size()); }

private:
    int m_fd;
};

class QBChildLog {
public:
    explicit QBChildLog(const std::string& tag)
        : m_path(testing::TempDir() + "qbchild_" + tag + "_" + std::to_string(getpid()) + ".log") {
        ::unlink(m_path.c_str());
    }
    ~QBChildLog() { ::unlink(m_path.c_str()); }
    QBChildLog(const QBChildLog&) = delete;
    QBChildLog& operator=(const QBChildLog&) = delete;

    // In the child: every log line goes to the file from now on. Returns the descriptor, for
    // hooks that write to the file themselves.
    int attach() const {
        int fd = ::open(m_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        QBLog::registerWriter(new QBFdLogWriter(fd));
        return fd;
    }

    std::string text() const {
        std::ifstream in(m_path);
        std::stringstream all;
        all << in.rdbuf();
        return all.str();
    }

    size_t count(const std::string& fragment) const {
        std::string all = text();
        size_t n = 0;
        for (size_t at = all.find(fragment); at != std::string::npos; at = all.find(fragment, at + 1)) {
            ++n;
        }
        return n;
    }

    testing::AssertionResult hasInOrder(const std::vector<std::string>& fragments) const {
        std::string all = text();
        size_t at = 0;
        for (const std::string& fragment : fragments) {
            size_t found = all.find(fragment, at);
            if (found == std::string::npos) {
                return testing::AssertionFailure() << "missing (in order) '" << fragment << "' in:\n" << all;
            }
            at = found + fragment.size();
        }
        return testing::AssertionSuccess();
    }

private:
    std::string m_path;
};
