// Test helpers for programs a test runs as child processes (the service host, nginx's start
// script): start with a given environment and the output in files, bounded waits.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace qbtest {

// Polls condition every 20 ms until it holds (true) or limit has passed (false).
bool waitUntil(const std::function<bool()>& condition,
               std::chrono::milliseconds limit = std::chrono::seconds(30));

// Starts arguments[0] (a path) with the remaining arguments and the given environment
// ("NAME=value" entries), its standard output and error written to the files (created or
// truncated). The child gets no other descriptor of the test and an empty signal mask. The
// pid, or -1.
pid_t startProgram(const std::vector<std::string>& arguments, const std::vector<std::string>& environment,
                   const std::string& outFile, const std::string& errFile);

// As startProgram, with the child running as the account uid/gid (no supplementary groups);
// the output files are created before the child gives up its rights. Needs root.
pid_t startProgramAs(const std::vector<std::string>& arguments, const std::vector<std::string>& environment,
                     const std::string& outFile, const std::string& errFile, uid_t uid, gid_t gid);

// As startProgram, with the child refused the kernel's socket-diagnostics interface (a netlink
// socket of NETLINK_SOCK_DIAG cannot be made: EPERM, as under a sandbox that forbids it), so that
// what the child asks of it must be found otherwise. Through a seccomp filter the child and what
// it starts inherit (it gains no rights from set-user-id programs either); -1 where none could be
// set (the child ends with 124).
pid_t startProgramWithoutSocketDiagnostics(const std::vector<std::string>& arguments,
                                           const std::vector<std::string>& environment, const std::string& outFile,
                                           const std::string& errFile);

// The environment of this process, as startProgram takes it.
std::vector<std::string> currentEnvironment();
// The same without the entries that begin with one of the prefixes ("DISPLAY=", "LC_").
std::vector<std::string> currentEnvironmentWithout(const std::vector<std::string>& prefixes);

// Waits (bounded) for a child started above: its exit status, 128 + the signal that ended it,
// or -1 when it did not end in time (it is then killed and reaped).
int finishProgram(pid_t pid, std::chrono::milliseconds limit = std::chrono::seconds(60));

// The process id of a process that has ended (a child that ended at once and was reaped), as the
// files a killed process left name it; -1 when no child could be made.
pid_t endedProcessId();

// A process that runs (a child that waits for its end) while the object lives: one that is not
// the test's own and has not ended. Killed and reaped when the object goes.
class RunningProcess {
public:
    RunningProcess();
    ~RunningProcess();
    RunningProcess(const RunningProcess&) = delete;
    RunningProcess& operator=(const RunningProcess&) = delete;

    // -1 when no child could be made.
    pid_t pid() const { return m_pid; }

private:
    pid_t m_pid = -1;
};

}  // namespace qbtest
