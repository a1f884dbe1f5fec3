// The text of the schedulers' performance tables: labelled lines of byte counts with their
// share of the file size and their rate since a start time, between rules. Internal to the
// scheduler base and its source state; builds text only, logs nothing.
#pragma once

#include <cstdint>
#include <string>

class CLISchedulerPerformanceTable {
public:
    // elapsedUsec must not be 0, fileSize must not be 0.
    CLISchedulerPerformanceTable(int64_t fileSize, int64_t elapsedUsec);

    // A rule of 70 "-" on a line of its own (text may follow it on the same line).
    void rule(const std::string& after = "");
    // "<label>=" padded on the left to 23 characters, then the value.
    void line(const std::string& label, int64_t value);
    // The same with " (<percent of the file>%), <rate>ps".
    void lineWithShare(const std::string& label, int64_t value);

    // The whole table; it begins with a line break and ends with the last line's text.
    const std::string& text() const { return m_text; }

private:
    void _label(const std::string& label);

    int64_t m_fileSize;
    int64_t m_elapsedUsec;
    std::string m_text;
};
