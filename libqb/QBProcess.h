// Starting a program on the logged-on user's desktop and waiting for it.
//
// The program runs as the logged-on user (QBProcessToken.h) with the service's environment
// plus the user's HOME, USER, LOGNAME, SHELL, runtime folder, session bus and display, in
// a session of its own. Its arguments are passed to execve as separate elements, never
// through a shell, so a name with blanks or quotes arrives as it was given.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

// A started program. Destroying the record (QBCloseProcess) without waiting leaves the
// program running; it is reaped by a later call once it has ended.
struct QBProcess {
    std::string path;  // the command line as logged
    pid_t pid = 0;     // 0: no process
    bool ended = false;
    int status = 0;  // the waitpid status once ended

    QBProcess() = default;
    QBProcess(const QBProcess&) = delete;
    QBProcess& operator=(const QBProcess&) = delete;
    ~QBProcess();
};

// Starts arguments[0] with the arguments as the logged-on user. With out, the record of the
// started program is handed over; without it the program is detached at once. False
// (logged at Warn) when there is no logged-on user or the program could not be started.
bool QBCreateProcess(const std::vector<std::string>& arguments, std::unique_ptr<QBProcess>* out);
// The same with further "NAME=value" entries set over the program's environment.
bool QBCreateProcess(const std::vector<std::string>& arguments, const std::vector<std::string>& environment,
                     std::unique_ptr<QBProcess>* out);

// Whether the program has ended, without waiting: an ended program is reaped and its status
// kept in the record, so that a later QBWaitForProcessToExit returns at once. False for a
// record without a process.
bool QBHasProcessEnded(QBProcess* process);

// Waits without a time limit and logs the exit code; a program ended by a signal reports
// 128 + the signal number. False at once for a record without a process; false when
// the wait fails.
bool QBWaitForProcessToExit(QBProcess* process);

// Releases the record (null is allowed).
void QBCloseProcess(std::unique_ptr<QBProcess>& process);

// The arguments as one line for messages: each argument that holds a blank, a quote or a
// backslash, or is empty, in double quotes with " and \ escaped by a backslash.
std::string QBCommandLineText(const std::vector<std::string>& arguments);
