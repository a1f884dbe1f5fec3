// The service host: the stand-in for svchost and the control dispatcher of the service
// control manager. It loads one service library, runs its ServiceMain on a service thread
// and turns signals into controls for the handler that the service registered:
//   SIGTERM, SIGINT  STOP; the service is also asked to end its run (the termination
//                    request that SIGTERM raises inside the library's runtime), so that a
//                    stop never leaves the service reported stopped while its work goes on
//   SIGUSR1          SESSIONCHANGE with a user logon
//   SIGUSR2          INTERROGATE
// The host ends once ServiceMain has returned and the service has reported itself stopped
// (or, when it never registered a handler, once a stop was asked for). Messages go to the
// standard error, one line each, headed "qbsvchost[<pid>]: ".
#pragma once

#include <cstdint>
#include <string>

namespace qbsvchost {

struct Options {
    std::string serviceName = "Ovrane";
    // Empty: the service's ServiceDll value in the registry store (a string or an expandable
    // string, whose "%NAME%" references to set environment variables are expanded).
    std::string libraryPath;
    // "--check LIBRARY": only test-load the library (see checkLibrary).
    bool check = false;
};

// Parses "[-k NAME] [LIBRARY]" or "--check LIBRARY"; false (with a message in error) for
// anything else.
bool parseOptions(int argc, char** argv, Options& options, std::string& error);

// Loads the library (dlopen, every symbol bound at once) and looks up ServiceMain and Run, so
// that a new service library is tried in a process of its own before the service is switched
// to it; the library goes with the process. 0 when it loads and exports both, else 1 with a
// message.
int checkLibrary(const std::string& libraryPath);

// "%NAME%" references in text replaced by the environment's values; a reference to a variable
// that is not set stays as it is.
std::string expandEnvironmentStrings(const std::string& text);

// Runs the service to its end; the process's exit status: 0 after a clean stop, 1 when the
// service could not be started.
int runHost(const Options& options);

}  // namespace qbsvchost
