// Running a command of the installer (the service commands of "qbsc", ...) and waiting for it.
// The program runs as the caller's own user, not the desktop user's: the installer needs its
// own rights for the commands it runs. Stateless; any thread.
#pragma once

#include <string>
#include <vector>

// The service-control program: QB_SC_PROGRAM when set and not empty, else "/usr/bin/qbsc".
std::string _ov_scProgram();

// Starts arguments[0] with the arguments as separate elements (no command-line text, no shell),
// in a session of its own, with the system folder (/usr/bin) as working folder, standard input
// from /dev/null and only descriptors 0-2 inherited; waits without a limit until it ends. True
// when it started (its exit code is not read); false with error 1 for no arguments, 8 when it
// could not be started.
bool _ov_runHidden(const std::vector<std::string>& arguments);
