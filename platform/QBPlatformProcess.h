// Starting programs: fork and execve with the arguments as separate elements, never
// through a shell, optionally as another user. Stands in for CreateProcess and
// CreateProcessAsUser.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace qbplatform {

struct SpawnCredentials {
    uid_t uid = 0;
    gid_t gid = 0;
    std::vector<gid_t> groups;
};

struct SpawnRequest {
    // argv[0] names the program; a name without "/" is looked up in the PATH of the
    // environment below (or of the caller when that has none).
    std::vector<std::string> arguments;
    // "NAME=value" entries, passed as they are.
    std::vector<std::string> environment;
    // "" keeps the caller's current folder.
    std::string workingFolder;
    // Set: the program runs with these ids (groups, then group, then user are set).
    std::optional<SpawnCredentials> credentials;
    // The program gets its own session (setsid), away from the caller's terminal.
    bool newSession = true;
    // The caller keeps no record: the program is handed to init at once (double fork),
    // so it never stays behind as a zombie; pid is then 0.
    bool detached = false;
};

// Starts the program and reports whether execve succeeded. Descriptors other than 0, 1
// and 2 are not inherited; standard input is /dev/null; signal dispositions and the
// signal mask are reset. Returns 0 (pid set unless detached) or the errno value of the
// step that failed, including the child's failed execve, setuid or chdir.
int spawnProcess(const SpawnRequest& request, pid_t& pid);

// Waits without a time limit for a child started above. 0 with the waitpid status, or an
// errno value (ECHILD when it is not a child of ours or was reaped already).
int waitProcess(pid_t pid, int& status);

// Reaps the child when it has ended, without waiting. 0 with ended set (and status when
// it ended), or an errno value.
int tryReapProcess(pid_t pid, bool& ended, int& status);

// The exit code that a waitpid status stands for: the exit status, or 128 + the signal
// number for a program ended by a signal.
int exitCodeOf(int status);

// The caller's environment as "NAME=value" entries.
std::vector<std::string> currentEnvironment();

// Replaces or adds NAME in a list of "NAME=value" entries.
void setEnvironmentValue(std::vector<std::string>& environment, const std::string& name,
                         const std::string& value);

// The value of NAME in the list, or nullopt.
std::optional<std::string> environmentValue(const std::vector<std::string>& environment,
                                            const std::string& name);

}  // namespace qbplatform
