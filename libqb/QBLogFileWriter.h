// The log file: the writer "fileWriter" appends every line to one file (the service's
// Logs/debug.log) and flushes it at once. Rotation moves the file to
// "<path>.<yymmdd_hhmmss>.upload" (UTC), where the log uploader collects it, and starts a
// new file at the same path; a second rotation within the same second gets
// "<path>.<yymmdd_hhmmss>.1.upload" and so on, so no rotated file is overwritten. The file is
// its process's user's alone (0600, a file found open to others is made so): lines name what
// callers asked for, URLs with their query secrets among them.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>

#include "QBLog.h"

class QBLog::FileWriter : public QBLog::Writer {
public:
    static constexpr const char* kName = "fileWriter";

    // Builds the writer and opens the file; a file that cannot be opened is reported and
    // every line is dropped until a reopen succeeds.
    explicit FileWriter(const std::string& path);
    ~FileWriter() override;

    // Opens the file for appending (creating it when missing); true when it is open. An
    // already open file stays as it is.
    bool open();

    // Writes the line up to its first zero byte; flushes when the flush flag is set.
    void writeRaw(const std::string& line) override;

    // Closes the file, rotates it and opens a new one. False when closing, rotating or
    // opening failed (each is logged). Whatever happened, the writer ends with the file at
    // its path open for appending when it can be opened, so a failed rotation or a file
    // deleted from outside does not silence the log.
    bool reopen();

    // Rotates the file as reopen does whenever a line takes it to this many bytes or more;
    // 0 (the default) rotates only on request. After a rotation that failed, the next try
    // waits until the file has grown by as much again.
    void setMaxFileSize(int64_t bytes);

    const std::string& getPath() const { return m_path; }
    bool isOpen() const;

private:
    struct ReopenResult {
        bool closeFailed = false;
        bool rotated = false;
        bool opened = false;
    };

    // Callers hold m_fileLock.
    bool _openLocked();
    bool _closeLocked();
    ReopenResult _reopenLocked();
    // Logs the warnings of a reopen (after the file lock is released); returns its result.
    bool _report(const ReopenResult& result);

    static void _flushOnAbort(void* writer);

    const std::string m_path;
    FILE* m_stream = nullptr;
    mutable std::recursive_mutex m_fileLock;
    int64_t m_maxFileSize = 0;
    // The open file's size as far as this writer knows it (its size at opening and the
    // bytes written since), and the size at which a line starts a size rotation.
    int64_t m_fileSize = 0;
    int64_t m_rotateAt = 0;
    bool m_flushHookAdded = false;
};
