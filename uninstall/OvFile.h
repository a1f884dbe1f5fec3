// Small file and text helpers of the installer and the uninstall engine. Paths are UTF-8 and go
// to the POSIX calls as they are. Streams are opened close-on-exec, since the core runs inside
// other applications that may start programs.
//
// Failures set the calling thread's error (OvLastError.h): 1 bad argument, 4 memory, 7 a file
// that cannot be opened or written. Stateless; any thread.
#pragma once

#include <cstddef>
#include <cstdio>
#include <cstdlib>

// Formats into a new malloc'ed text (*out; the caller frees it), starting with a buffer of
// initialSize bytes (0 means 256) and growing it to the size the formatting reports. False with
// error 4 when memory runs out, 1 for a null out or format; *out is then null. The format is
// always a literal of the program, never outside input.
bool _ov_allocPrintf(size_t initialSize, char** out, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

// Frees the pointed-to heap block and sets the pointer to null; a null block is fine.
template <typename T>
void _ov_freeAndNull(T** pointer) {
    if (pointer != nullptr) {
        std::free(*pointer);
        *pointer = nullptr;
    }
}

// fopen with any standard mode ("r", "ab", "w+", ...), close-on-exec; null with error 1 for a
// null argument, 7 when the file does not open.
FILE* _ov_openFile(const char* path, const char* mode);

// Opens the file with the mode, writes the bytes and closes it; true when all were written
// (and the close succeeded), else error 7.
bool _ov_writeFile(const char* path, const char* mode, const void* bytes, size_t length);

// Reads up to length bytes from the start of the file into buffer: the number read, 0 with
// error 7 when the file does not open.
size_t _ov_readFile(const char* path, void* buffer, size_t length);

// Sets or clears the hidden attribute. Files have no such attribute here (a dot name hides
// them), so nothing changes; true when the entry exists, else error 7.
bool _ov_setHidden(const char* path, bool hidden);
