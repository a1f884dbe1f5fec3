// Test helper: a temporary machine for running the real service through the service host: a
// registry store, a run folder and an installation folder holding a copy of the service library,
// and the environment that points the host and the "sc" stand-in at them (the test's own
// environment without its QB_ settings). The host runs from the build (build/platform/), where
// the service finds the proxy script evaluator beside it. No configuration server is set. Owned by one test, on
// its thread; the folder goes with it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "QBTestTempDir.h"

namespace qbtest {

class ServiceMachine {
public:
    // The library is installed under libraryName (the development build's name unless given);
    // none when it is empty (an installer installs it).
    // build: the folder of another build of this checkout's programs whose service library and
    // host this machine runs (a benchmark compares two versions); empty for this build's.
    // parent: the folder the machine's own folder is made in (TMPDIR unless given).
    explicit ServiceMachine(std::string libraryName = "marrowgate_win.so", const std::string& build = "",
                            const std::string& parent = "");

    // The programs of this build.
    static std::string hostProgram();
    static std::string scProgram();
    static std::string serviceLibrary();
    // The host this machine runs: this build's, or that of the build it was given.
    const std::string& host() const { return m_host; }

    std::string install() const { return m_dir.path() + "/install"; }
    std::string library() const { return install() + "/" + m_libraryName; }
    std::string registryRoot() const { return m_dir.path() + "/registry"; }
    std::string debugLog() const { return install() + "/Logs/debug.log"; }
    // The service's state file (the downloads' records and the change records after them).
    std::string stateFile() const { return install() + "/qze_state.json"; }
    std::string pidFile() const { return m_dir.path() + "/run/ovrane.pid"; }
    const QBTestTempDir& dir() const { return m_dir; }
    // The local API's port (it also takes the two above).
    uint16_t apiPort() const { return m_apiPort; }
    // Picks other free API ports (for programs started from now on). Ports are chosen when they
    // are free, but bound only when the service starts, so another service of this or another
    // test program may have taken them in between; no two machines of one process get the same.
    void chooseApiPort();
    // Whether the process pid holds the listening socket on the API port (a program that answers
    // there may be another test's service).
    bool apiPortHeldBy(pid_t pid) const;

    // Writes the account's Internet settings (the proxy) into the registry store as the README
    // shows: the values file of HKCU\Software\Microsoft\Windows\CurrentVersion\Internet Settings,
    // replaced whole, one line per value without its end ("sz\tAutoConfigURL\thttp://...",
    // "dword\tProxyEnable\t1"; text with "%" or control bytes written as %XX by the caller).
    void setInternetSettings(const std::string& account, const std::vector<std::string>& valueLines) const;

    // The environment that programs started from it get ("NAME=value" entries).
    const std::vector<std::string>& environment() const { return m_environment; }
    // Sets (or replaces) a variable of the environment that programs started from now on get.
    void setEnvironment(const std::string& name, const std::string& value);

    // Starts the program with this machine's environment, its output to files; the pid.
    pid_t start(const std::vector<std::string>& arguments, const std::string& outFile,
                const std::string& errFile) const;
    // The programs started from now on are refused the kernel's socket-diagnostics interface
    // (startProgramWithoutSocketDiagnostics): what they ask of it is found in the kernel's tables.
    void refuseSocketDiagnostics() { m_socketDiagnosticsRefused = true; }

    // Waits (bounded) for a child started above; its exit status, or -1 when it did not end.
    static int finish(pid_t pid, std::chrono::milliseconds limit = std::chrono::seconds(60));

    struct Result {
        int status;
        std::string out;
        std::string err;
    };
    // Runs the sc stand-in to its end.
    Result sc(const std::vector<std::string>& arguments) const;

    // The pid the service host wrote, 0 when there is none.
    pid_t servicePid() const;

private:
    QBTestTempDir m_dir;
    std::string m_libraryName;
    std::string m_host;
    std::vector<std::string> m_environment;
    bool m_socketDiagnosticsRefused = false;
    uint16_t m_apiPort = 0;
};

}  // namespace qbtest
