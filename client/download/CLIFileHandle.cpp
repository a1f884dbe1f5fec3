/*
 * Moves a download's bytes between its callers and one open data file, splitting each range at the
 * memory buffer's length: the part below it stays in memory, the rest goes through the descriptor.
 * openForDownload has to succeed before write or readForDownload moves anything, and a non-null
 * _downloadFp is the sign of an open file. Closing resets the stream and descriptor but leaves the
 * buffer and the path in place.
 */
#include "CLIFileHandle.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "PlatformDirHandle.h"
#include "PlatformFdIo.h"
#include "PlatformFileId.h"
#include "PlatformFs.h"
#include "QBFile.h"
#include "QBLog.h"
#include "QBSystemFileAllocate.h"
#include "QBUrl.h"

CLIFileHandle::CLIFileHandle() = default;

CLIFileHandle::~CLIFileHandle() {
    QBLOG(CLI_FILE_HANDLE, TRACE, "Destroying file handle for '", _downloadPath, "'");
    if (_downloadFp != nullptr) {
        QBLOG(CLI_FILE_HANDLE, WARN, "File still open for downloading for '", _downloadPath, "'");
        closeForDownload();
    }
}

bool CLIFileHandle::openForDownload(const std::string& path, const std::string& mode, bool create,
                                    const Accept& accept) {
    if (_downloadFp != nullptr) {
        QBLOG(CLI_FILE_HANDLE, WARN, "File handle already open for '", path, "'");
        return false;
    }
    bool created = false;
    _downloadFp = _open(path, mode, create, accept, created);
    _madeByLastOpen = created;
    if (_downloadFp == nullptr) {
        return false;
    }
    QBLOG(CLI_FILE_HANDLE, INFO, "Successfully opened '", path, "' mode '", mode, "'");
    _downloadPath = path;
    _downloadFd = ::fileno(_downloadFp);
    if (_downloadFd < 0) {
        // Every byte goes through the descriptor: a stream without one is of no use.
        std::fclose(_downloadFp);
        _downloadFp = nullptr;
        // Set after fclose, which may change errno itself.
        errno = EBADF;
        return false;
    }
    return true;
}

// A missing file is made for "wb+" always and for "rb+" only with create; "rb" has no plus, so it
// never makes one, whatever create says.
FILE* CLIFileHandle::_open(const std::string& path, const std::string& mode, bool create,
                           const Accept& accept, bool& created) {
    created = false;
    const bool writes = mode.find('+') != std::string::npos;
    const bool empties = !mode.empty() && mode[0] == 'w';
    // "n": through the folder, never through a link a user could have placed, and only a regular
    // file (a FIFO would block this thread) of one name: a second name could be a hard link to a
    // file of root's, whose bytes would be written, or read and uploaded to peers.
    // An existing file first: a new one is made only when none stands at the name.
    FILE* fp = QBFileOpen(path, writes ? "rb+n" : "rbn");
    if (fp == nullptr && errno == ENOENT && writes && (empties || create)) {
        // The "x" makes creation exclusive: a file that appeared since the first try gives EEXIST.
        // It is then opened with created still false, so it goes through the accept check and the
        // emptying below like any existing file.
        fp = QBFileOpen(path, "wb+xn");
        created = fp != nullptr;
        if (fp == nullptr && errno == EEXIST) {
            fp = QBFileOpen(path, "rb+n");  // made by someone else meanwhile
        }
    }
    if (fp != nullptr && !created && accept) {
        PlatformFileId file;
        if (PlatformFileId::ofDescriptor(::fileno(fp), file) != 0 || !accept(file)) {
            std::fclose(fp);
            errno = EEXIST;  // another file holds the name
            return nullptr;
        }
    }
    // Three cases end here: a failed open with its errno, a mode that keeps the content, and a new
    // file, which is empty already.
    if (fp == nullptr || !empties || created) {
        return fp;
    }
    // "wb+" on an existing file: it is emptied only now that it is known to be one of its own,
    // through the descriptor of this open.
    if (::ftruncate(::fileno(fp), 0) == 0) {
        return fp;
    }
    // Saved because fclose may overwrite the reason ftruncate failed.
    const int error = errno;
    std::fclose(fp);
    errno = error;
    return nullptr;
}

bool CLIFileHandle::status(PlatformFileId& out) const {
    return _downloadFp != nullptr && PlatformFileId::ofDescriptor(_downloadFd, out) == 0;
}

// Measures the data file alone: bytes that write put in the memory buffer do not lengthen it.
int64_t CLIFileHandle::getLength() {
    if (_downloadFp == nullptr) {
        return -1;
    }
    struct stat st;
    return ::fstat(_downloadFd, &st) == 0 ? static_cast<int64_t>(st.st_size) : -1;
}

bool CLIFileHandle::setLength(int64_t length) {
    if (_downloadFp == nullptr) {
        QBLOG(CLI_FILE_HANDLE, WARN, "No file open.");
        errno = EBADF;
        return false;
    }
    return QBFileAllocate(_downloadFd, _downloadPath, length);
}

bool CLIFileHandle::isAtItsPath() const {
    if (_downloadFp == nullptr) {
        errno = EBADF;
        return false;
    }
    PlatformDirHandle folder;
    struct stat atPath;
    if (folder.openParentOf(_downloadPath) != 0 || folder.statEntry(folder.name(), &atPath) != 0) {
        return false;
    }
    struct stat open;
    if (::fstat(_downloadFd, &open) != 0) {
        return false;
    }
    // Device and inode are compared together because an inode number is unique only within its
    // file system.
    if (!S_ISREG(atPath.st_mode) || atPath.st_dev != open.st_dev || atPath.st_ino != open.st_ino) {
        errno = EEXIST;  // another entry holds the name
        return false;
    }
    return true;
}

// Bytes up to the new length survive a resize. Growing the buffer over a range already on disk
// hides that range behind zeros, and shrinking it drops the bytes cut off, so the length should be
// settled before the first transfer.
void CLIFileHandle::setMemBufLen(int32_t length) {
    length = std::max(length, 0);
    QBLOG(CLI_FILE_HANDLE, INFO, "Setting memory buffer length to '", QBBytesToString(length), "'");
    _memBuf.resize(static_cast<size_t>(length), '\0');
    _memBufLen = length;
}

// With a buffer of 1000 bytes, offset 900 and length 300 give min(300, 100) = 100; offset 1000
// gives 0. The result never exceeds length, so the narrowing cast loses nothing.
int32_t CLIFileHandle::_memoryPart(int64_t offset, int32_t length) const {
    if (offset < 0 || length <= 0 || offset >= _memBufLen) {
        return 0;
    }
    return static_cast<int32_t>(std::min<int64_t>(length, _memBufLen - offset));
}

bool CLIFileHandle::_canTransfer(int64_t offset, int32_t length) const {
    if (_downloadFp == nullptr) {
        QBLOG(CLI_FILE_HANDLE, WARN, "No file open.");
        return false;
    }
    return offset >= 0 && length > 0;
}

// With a 1000-byte buffer, 300 bytes at offset 900 put 100 in memory, then 200 on disk at offset
// 1000, taken from buffer + 100. Memory comes first, so the count returned is an unbroken run from
// the start of the range, and a short one means the disk part stopped early.
int32_t CLIFileHandle::write(int64_t offset, const char* buffer, int32_t length) {
    if (!_canTransfer(offset, length)) {
        return 0;
    }
    const int32_t inMemory = _memoryPart(offset, length);
    if (inMemory > 0) {
        std::memcpy(_memBuf.data() + offset, buffer, static_cast<size_t>(inMemory));
        QBLOG(CLI_FILE_HANDLE, TRACE, "Writing '", inMemory, "' bytes to memory buffer for '", _downloadPath,
              "'");
        offset += inMemory;
    }
    const int32_t rest = length - inMemory;
    if (rest == 0) {
        return inMemory;
    }
    QBLOG(CLI_FILE_HANDLE, TRACE, "Writing '", rest, "' bytes to disk at offset '", offset, "' for '",
          _downloadPath, "'");
    return inMemory + _writeAt(offset, buffer + inMemory, rest);
}

// One call may take only part of the bytes, so the loop goes on from done, moving the buffer and
// the file offset together.
int32_t CLIFileHandle::_writeAt(int64_t offset, const char* buffer, int32_t length) {
    int32_t done = 0;
    while (done < length) {
        const ssize_t put = PlatformFs::current().writeAt(_downloadFd, buffer + done,
                                                          static_cast<size_t>(length - done),
                                                          static_cast<off_t>(offset + done));
        if (put > 0) {
            done += static_cast<int32_t>(put);
            continue;
        }
        if (put < 0 && errno == EINTR) {
            // A signal interrupted the call before anything was written, so the same range is
            // tried again.
            continue;
        }
        // The system took no more (a full disk, an I/O error): what it took counts, and the caller
        // sees the error number of the write that failed.
        const int error = put < 0 ? errno : EIO;
        QBLOG(CLI_FILE_HANDLE, WARN, "Unable to flush '", length - done, "' bytes at offset '", offset + done,
              "' to '", _downloadPath, "'");
        // Put back after the logging, which may change errno. A write that took 0 bytes sets no
        // error of its own and is reported as EIO, which also keeps the loop from spinning.
        errno = error;
        break;
    }
    return done;
}

// Splits the range just as write does. The memory part is always copied whole, so a short count
// comes from the disk part.
int32_t CLIFileHandle::readForDownload(int64_t offset, char* buffer, int32_t length) {
    if (!_canTransfer(offset, length)) {
        return 0;
    }
    const int32_t inMemory = readMemBuf(offset, buffer, length);
    if (inMemory > 0) {
        QBLOG(CLI_FILE_HANDLE, TRACE, "Reading '", inMemory, "' bytes from memory buffer for '",
              _downloadPath, "'");
        offset += inMemory;
    }
    const int32_t rest = length - inMemory;
    if (rest == 0) {
        return inMemory;
    }
    QBLOG(CLI_FILE_HANDLE, TRACE, "Reading '", rest, "' bytes from disk at offset '", offset, "' for '",
          _downloadPath, "'");
    return inMemory + _readAt(offset, buffer + inMemory, rest);
}

int32_t CLIFileHandle::_readAt(int64_t offset, char* buffer, int32_t length) {
    if (length <= 0) {
        return 0;
    }
    // Short at the end of the file or an error: the bytes read so far.
    return static_cast<int32_t>(
        PlatformFdReadAllAt(_downloadFd, buffer, static_cast<size_t>(length), static_cast<off_t>(offset)));
}

// Needs no open file: the buffer outlives closeForDownload, so its bytes can still be copied
// afterwards.
int32_t CLIFileHandle::readMemBuf(int64_t offset, char* buffer, int32_t length) const {
    const int32_t inMemory = _memoryPart(offset, length);
    if (inMemory > 0) {
        std::memcpy(buffer, _memBuf.data() + offset, static_cast<size_t>(inMemory));
    }
    return inMemory;
}

// Empties only the stream's stdio buffer, which the transfers here bypass; it does not force the
// system's cached data onto the device.
void CLIFileHandle::flushToDisk() {
    if (_downloadFp == nullptr) {
        QBLOG(CLI_FILE_HANDLE, WARN, "No file open.");
        return;
    }
    QBLOG(CLI_FILE_HANDLE, INFO, "Flushing to disk '", _downloadPath, "'");
    std::fflush(_downloadFp);
}

void CLIFileHandle::closeForDownload() {
    if (_downloadFp == nullptr) {
        QBLOG(CLI_FILE_HANDLE, WARN, "No file open.");
        return;
    }
    QBLOG(CLI_FILE_HANDLE, INFO, "Closing '", _downloadPath, "'");
    // Closes the descriptor along with the stream, so _downloadFd is only reset and must not be
    // closed separately.
    std::fclose(_downloadFp);
    _downloadFp = nullptr;
    _downloadFd = -1;
}

// If data fills 0 to 4095, a hole 4096 to 8191 and data follows, a start at 4096 gives 8192, while
// a start at 100 gives 100 itself.
int64_t CLIFileHandle::findData(int64_t from) const {
    if (_downloadFp == nullptr || from < 0) {
        return -1;
    }
    const off_t data = ::lseek(_downloadFd, static_cast<off_t>(from), SEEK_DATA);
    return data < 0 ? -1 : static_cast<int64_t>(data);
}

// In the same layout a start at 0 gives 4096, so alternating the two calls walks the stored
// ranges. A prefix held only in the memory buffer was not written to the file and can show up as a
// hole.
int64_t CLIFileHandle::findHole(int64_t from) const {
    if (_downloadFp == nullptr || from < 0) {
        return -1;
    }
    const off_t hole = ::lseek(_downloadFd, static_cast<off_t>(from), SEEK_HOLE);
    return hole < 0 ? -1 : static_cast<int64_t>(hole);
}
