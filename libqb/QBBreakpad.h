// Crash dumps. Once installed, every abort (a failed check, a fatal signal, a runtime failure)
// leaves a dump file "<id>.dmp" in the folder "Logs/dump" of the installation, where the log
// uploader collects it. Until installation (and again after shutdown) a dump request is
// refused with a log line and the abort goes on without a dump.
//
// The dump itself is written by the platform layer (PlatformDump.h) without allocating, from
// inside the fatal-signal handler when there is one; the log lines around it are written
// afterwards, like the other lines of the abort path.
#pragma once

#include <string>

struct QBAbortSignalContext;

class QBBreakpad {
public:
    // The dump folder below the installation folder, the separator in front of it, and the
    // suffix by which the log uploader recognizes dump files.
    static constexpr const char* kDumpFolder = "Logs/dump";
    static constexpr const char* kSeparator = "/";
    static constexpr const char* kDumpSuffix = ".dmp";

    // Sets the dump folder to the module directory + "/" + "Logs/dump" and, when no handler
    // exists, installs one on it (on "./Logs/dump" when that path cannot be used). Logs
    // "BP - breakpad initialized!" on every call. Always true.
    static bool breakpadInit();

    // Removes the handler when there is one; later dump requests are refused until the next
    // breakpadInit.
    static void breakpadShutdown();

    // Writes a dump of the calling thread now; false (with a Warn line) before installation.
    static bool writeMiniDump();

    // Asked before a dump of a fatal signal is written: logs "BP - Exception" and says yes.
    static bool filterCallback(void* context, const QBAbortSignalContext* signalContext);

    // Told the outcome of every dump: logs where it went (or that it failed) and returns
    // succeeded.
    static bool minidumpCallback(const char* folder, const char* id, bool succeeded);

    // The folder that the last breakpadInit computed; empty before the first one.
    static std::string getDumpFolder();
};
