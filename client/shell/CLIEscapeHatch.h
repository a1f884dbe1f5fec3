// The escape hatch: the code that runs before the client exists and after it is gone, so
// that a broken client can always be replaced. Its start brings up the runtime library and
// the log file and cleans up after older installations; its stop logs the end of the run,
// rotates the log, uploads the waiting logs before a restart and shuts the runtime down.
// Both run on the service thread with the installation folder as the current directory.
//
// The other escape-hatch functions: CLIEscapeHatchModule.h (library path, versions, log
// prefix, the installation's file and folder names), CLIEscapeHatchCleanup.h (start-up
// clean-up), CLIConfigFetch.h (configuration fetch at start-up), CLIConfigServer.h (the
// configuration server and the requests to it), CLIEscapeHatchUpdate.h (signed replacement of
// the library and the user-interface program) and CLIIniReader.h (raw client.ini values). The
// server requests and the replacement sit in online/, because the online manager's refresh of
// client.ini uses them too; the names sit in core/.
#pragma once

#include "CLIEscapeHatchModule.h"

namespace CLIEscapeHatch {

// Starts the runtime (counted) and SSL, opens Logs/debug.log with the prefix and the filter
// that client.ini asks for, logs the start line on KEY_EVENTS, then migrates old logs,
// deletes old service libraries and writes the Add/Remove Programs entry.
void start();

// Logs the stop line on KEY_EVENTS, removes the crash handler, rotates debug.log into an
// ".upload" file and, when a restart follows, uploads the waiting logs and dumps on this thread
// (without a proxy); a stop without restart leaves them for the next start. Then removes every
// log writer and stops the runtime (counted). Nothing may log to a file afterwards.
void stop(bool willRestart);

}  // namespace CLIEscapeHatch
