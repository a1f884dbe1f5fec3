/*
 * Wraps the C library's formatting, stream and stat calls, turning their failures into a false,
 * null or zero result. Reading and writing both open their stream through _ov_openFile, which
 * checks the path and mode for them. Each call closes the stream it opened before it returns.
 */
#include "OvFile.h"

#include <sys/stat.h>

#include <cstdarg>
#include <cstring>
#include <string>

#include "OvLastError.h"

namespace {

constexpr size_t kDefaultFormatSize = 256;

}  // namespace

bool _ov_allocPrintf(size_t initialSize, char** out, const char* format, ...) {
    if (out == nullptr) {
        _ov_setLastError(kOvErrorInvalidArgument);
        return false;
    }
    *out = nullptr;
    if (format == nullptr) {
        _ov_setLastError(kOvErrorInvalidArgument);
        return false;
    }
    size_t size = initialSize == 0 ? kDefaultFormatSize : initialSize;
    // Usually ends by the second pass: with 256 bytes and a text of 300 characters, the first pass
    // reports 300, and the second allocates 301 and fits.
    for (;;) {
        char* buffer = static_cast<char*>(std::malloc(size));
        if (buffer == nullptr) {
            _ov_setLastError(kOvErrorMemory);
            return false;
        }
        va_list values;
        // vsnprintf uses up the argument list, so each pass must start it again.
        va_start(values, format);
        const int needed = std::vsnprintf(buffer, size, format, values);
        va_end(values);
        if (needed < 0) {
            std::free(buffer);
            _ov_setLastError(kOvErrorInvalidArgument);
            return false;
        }
        // Strictly less, because the reported length leaves out the terminator.
        if (static_cast<size_t>(needed) < size) {
            *out = buffer;
            return true;
        }
        std::free(buffer);
        size = static_cast<size_t>(needed) + 1;
    }
}

FILE* _ov_openFile(const char* path, const char* mode) {
    if (path == nullptr || mode == nullptr || *path == '\0' || *mode == '\0') {
        _ov_setLastError(kOvErrorInvalidArgument);
        return nullptr;
    }
    std::string withCloseOnExec = mode;
    if (withCloseOnExec.find('e') == std::string::npos) {
        withCloseOnExec += 'e';
    }
    FILE* file = std::fopen(path, withCloseOnExec.c_str());
    if (file == nullptr) {
        _ov_setLastError(kOvErrorDiskIo);
    }
    return file;
}

bool _ov_writeFile(const char* path, const char* mode, const void* bytes, size_t length) {
    if (bytes == nullptr && length > 0) {
        _ov_setLastError(kOvErrorInvalidArgument);
        return false;
    }
    FILE* file = _ov_openFile(path, mode);
    if (file == nullptr) {
        return false;
    }
    const bool written = std::fwrite(bytes, 1, length, file) == length;
    // fclose flushes the buffered bytes, so a full disk may show only here. It stands first in the
    // condition so that the stream is closed after a short write too.
    if (std::fclose(file) != 0 || !written) {
        _ov_setLastError(kOvErrorDiskIo);
        return false;
    }
    return true;
}

size_t _ov_readFile(const char* path, void* buffer, size_t length) {
    if (buffer == nullptr && length > 0) {
        _ov_setLastError(kOvErrorInvalidArgument);
        return 0;
    }
    FILE* file = _ov_openFile(path, "rb");
    if (file == nullptr) {
        // Replaces the error 1 that _ov_openFile sets for a null or empty path.
        _ov_setLastError(kOvErrorDiskIo);
        return 0;
    }
    // A short read is no error: the caller gets the smaller count, and 0 for an empty file.
    const size_t read = std::fread(buffer, 1, length, file);
    std::fclose(file);
    return read;
}

bool _ov_setHidden(const char* path, bool /*hidden*/) {
    struct stat status {};
    if (path == nullptr || ::stat(path, &status) != 0) {
        _ov_setLastError(kOvErrorDiskIo);
        return false;
    }
    return true;
}
