// The service library's entry points and the run of one service start.
//
// A run: the library's folder becomes the current directory (the installation folder);
// the escape hatch starts the runtime and the log file; the configuration fetch may find a
// new library (then the service restarts at once); the client runs until the process is
// told to terminate; the escape hatch stops; and a final "sc" command stops the service,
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

// The client's run, until the client object graph exists: reads client.ini of the folder
// into the configuration (writing client.ini.json beside it), then waits, one pass every
// 250 ms, until the process is told to terminate. The restart flag: false.
bool CLIServiceRunClient(const std::string& directory, int64_t upgradeDelay);
