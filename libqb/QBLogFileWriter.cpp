#include "QBLogFileWriter.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <optional>

#include "PlatformFs.h"
#include "PlatformFsIdentity.h"
#include "QBAbort.h"
#include "QBFile.h"
#include "QBTime.h"

namespace {

const char kRotatedSuffix[] = ".upload";
// Rotations within one second that still find a free name.
constexpr int kMaxSameSecondRotations = 1000;

// Whether anything (a file, a folder, a link) already has the name.
bool nameTaken(const std::string& path) {
    struct stat st;
    return PlatformFs::current().lstat(path.c_str(), &st) == 0;
}

}  // namespace

bool QBLog::rotateLogFile(const std::string& path, const std::string& prefix) {
    if (path.empty() || !QBFileExists(path)) {
        return false;
    }
    const std::string stem = prefix + path + "." + QBTime::getCurrentTimestamp();
    std::string target = stem + kRotatedSuffix;
    for (int n = 1; nameTaken(target); ++n) {
        if (n > kMaxSameSecondRotations) {
            QBLOG(QB_LOGGER, WARN, "No free name to rotate log file '", path, "' to, last tried '", target,
                  "'.");
            return false;
        }
        target = stem + "." + std::to_string(n) + kRotatedSuffix;
    }
    return QBFileMove(path, target);
}

std::shared_ptr<QBLog::FileWriter> QBLog::getFileWriter() {
    return std::dynamic_pointer_cast<FileWriter>(getWriter(FileWriter::kName));
}

QBLog::FileWriter::FileWriter(const std::string& path) : Writer(kName), m_path(path) {
    // Lines that wait in the stream's buffer still reach the file when the process aborts.
    m_flushHookAdded = QBAddAbortFlushHook(_flushOnAbort, this);
    open();
}

QBLog::FileWriter::~FileWriter() {
    if (m_flushHookAdded) {
        QBRemoveAbortFlushHook(_flushOnAbort, this);
    }
    bool closeFailed;
    {
        std::lock_guard<std::recursive_mutex> guard(m_fileLock);
        closeFailed = _closeLocked();
    }
    if (closeFailed) {
        QBLOG(QB_LOGGER, WARN, "Could not close file ", m_path);
    }
}

bool QBLog::FileWriter::open() {
    bool opened;
    {
        std::lock_guard<std::recursive_mutex> guard(m_fileLock);
        opened = _openLocked();
    }
    if (!opened) {
        QBLOG(QB_LOGGER, WARN, "Cannot open log file '", m_path, "', going on.");
    }
    return opened;
}

bool QBLog::FileWriter::isOpen() const {
    std::lock_guard<std::recursive_mutex> guard(m_fileLock);
    return m_stream != nullptr;
}

void QBLog::FileWriter::setMaxFileSize(int64_t bytes) {
    std::lock_guard<std::recursive_mutex> guard(m_fileLock);
    m_maxFileSize = bytes > 0 ? bytes : 0;
    m_rotateAt = m_maxFileSize;
}

void QBLog::FileWriter::writeRaw(const std::string& line) {
    std::optional<ReopenResult> rotation;
    {
        std::lock_guard<std::recursive_mutex> guard(m_fileLock);
        if (m_stream == nullptr) {
            return;
        }
        // Errors of writing and flushing have nowhere to be reported.
        if (std::fputs(line.c_str(), m_stream) >= 0) {
            m_fileSize += static_cast<int64_t>(std::strlen(line.c_str()));
        }
        if (flags().flushEachLine) {
            std::fflush(m_stream);
        }
        if (m_maxFileSize > 0 && m_fileSize >= m_rotateAt) {
            rotation = _reopenLocked();
        }
    }
    if (rotation) {
        _report(*rotation);
    }
}

bool QBLog::FileWriter::reopen() {
    ReopenResult result;
    {
        std::lock_guard<std::recursive_mutex> guard(m_fileLock);
        result = _reopenLocked();
    }
    return _report(result);
}

bool QBLog::FileWriter::_openLocked() {
    if (m_stream != nullptr) {
        return true;
    }
    const PlatformFsIdentity::ProcessOwn own;
    // The log names what callers asked for, with the query secrets of their URLs: readable by
    // this process's user only, from its first byte (and a file from before is made so).
    m_stream = QBFileOpen(m_path, "ab+p");
    if (m_stream == nullptr) {
        return false;
    }
    // Programs that the service starts do not keep the log file open.
    fcntl(fileno(m_stream), F_SETFD, FD_CLOEXEC);
    struct stat st;
    const bool known = fstat(fileno(m_stream), &st) == 0;
    m_fileSize = known ? static_cast<int64_t>(st.st_size) : 0;
    if (known && S_ISREG(st.st_mode) && st.st_uid == geteuid() && (st.st_mode & 077) != 0) {
        fchmod(fileno(m_stream), 0600);
    }
    return true;
}

bool QBLog::FileWriter::_closeLocked() {
    if (m_stream == nullptr) {
        return false;
    }
    bool failed = std::fclose(m_stream) != 0;
    m_stream = nullptr;
    return failed;
}

QBLog::FileWriter::ReopenResult QBLog::FileWriter::_reopenLocked() {
    // The log is the process's own file, whichever user's identity the logging thread took for
    // an act on that user's file.
    const PlatformFsIdentity::ProcessOwn own;
    ReopenResult result;
    result.closeFailed = _closeLocked();
    result.rotated = QBLog::rotateLogFile(m_path, "");
    // Also after a failed rotation: the log goes on in the file at the path (a new one when
    // it was deleted from outside) rather than stopping until the next rotation.
    result.opened = _openLocked();
    if (result.opened) {
        m_rotateAt = m_fileSize + m_maxFileSize;
    }
    return result;
}

bool QBLog::FileWriter::_report(const ReopenResult& result) {
    if (result.closeFailed) {
        QBLOG(QB_LOGGER, WARN, "Could not close log file '", m_path, "'!");
    }
    if (!result.rotated) {
        QBLOG(QB_LOGGER, WARN, "Cannot rename log file ", m_path);
    }
    if (!result.opened) {
        QBLOG(QB_LOGGER, WARN, "Could not reopen file ", m_path);
    }
    return result.rotated && result.opened;
}

void QBLog::FileWriter::_flushOnAbort(void* writer) {
    auto* self = static_cast<FileWriter*>(writer);
    // A thread that stopped while holding the lock must not stop the abort as well.
    if (self->m_fileLock.try_lock()) {
        if (self->m_stream != nullptr) {
            std::fflush(self->m_stream);
        }
        self->m_fileLock.unlock();
    }
}
