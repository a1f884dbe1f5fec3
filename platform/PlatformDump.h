// Crash dumps: a text file named "<id>.dmp" that holds the signal, the faulting address and
// instruction, the ids of all the process's threads, a backtrace of the failing thread and a
// copy of /proc/self/maps, ended by the line "end".
//
// Writing a dump is async-signal-safe: it allocates nothing, takes no lock and uses only
// system calls on buffers that live on the stack or were filled at set-up, so the fatal-signal
// handler may call it on a corrupted heap.
#pragma once

#include <signal.h>

#include <cstddef>

// A dump id is a random GUID text ("xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx") and its terminator.
constexpr size_t kPlatformDumpIdSize = 37;
// The longest dump folder (in bytes, the terminator included).
constexpr size_t kPlatformDumpFolderSize = 1024;

class PlatformDumpWriter {
public:
    // Copies the folder; isValid() is false when it is empty or too long. Loads the unwinder
    // now, so that the first backtrace inside a signal handler does not need to.
    explicit PlatformDumpWriter(const char* folder);
    PlatformDumpWriter(const PlatformDumpWriter&) = delete;
    PlatformDumpWriter& operator=(const PlatformDumpWriter&) = delete;

    bool isValid() const { return m_folder[0] != '\0'; }
    const char* folder() const { return m_folder; }

    // Writes "<folder>/<id>.dmp" (the folder and its parents are created when missing) and
    // returns whether the whole dump reached the file. signal 0 with null info and context is
    // a dump requested by the program itself. The id is stored in idOut even when writing
    // fails. Async-signal-safe.
    bool write(int signal, const siginfo_t* info, const void* ucontext, char* idOut) const;

private:
    char m_folder[kPlatformDumpFolderSize];
};

// Async-signal-safe name of a signal ("SIGSEGV"), "(unknown)" when it has none here.
const char* PlatformDumpSignalName(int signal);
