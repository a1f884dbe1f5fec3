// The service library's entry points and the run of one service start.
//
// A run: the library's folder becomes the current directory (the installation folder);
// the escape hatch starts the runtime and the log file; the configuration fetch may find a
// new library (then the service restarts at once); otherwise the client (CLIClient) is built
// and runs until its main loop ends (the process was told to terminate, or a new library
// was installed); the escape hatch stops; and a final "sc" command stops the service,
// starting it again when a restart was asked for.
#pragma once

#include <cstdint>
#include <string>

extern "C" {

// The service entry (its arguments are not used): registers the control handler, reports
// RUNNING and continues in Run on the same thread; Run's result.
__attribute__((visibility("default"))) uint8_t ServiceMain(uint32_t argc, char** argv);

// One whole run without service registration; 1 when it ended with a restart.
__attribute__((visibility("default"))) uint8_t Run();
}
