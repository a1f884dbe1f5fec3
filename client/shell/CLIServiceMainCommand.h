// The end of a service run: the command that stops the service (and starts it again when a
// restart was asked for), under the service's current or its earlier name, and the way the
// command is started.
#pragma once

#include <string>

// The registry key whose presence marks an installation that still runs under the earlier
// service name.
inline constexpr const char* CLI_LEGACY_SERVICE_KEY =
    "SYSTEM\\CurrentControlSet\\Services\\QuillbraeService\\Parameters";

// "sc stop <name>", followed by " & sc start <name>" when restarting; the name is
// "quillbraeservice" for a legacy installation, else "Ovrane".
std::string CLIServiceFinalCommand(bool legacyInstallation, bool restart);

// True (after a warning) when the registry still holds the earlier service name's key.
bool CLIServiceIsLegacyInstallation();

// Where "sc" commands go: the program that QB_SC_PROGRAM names, else "qbsc" in the system's
// program folder.
std::string CLIScProgram();

// Starts an "sc" command line without waiting for it: the words of the command (split at
// blanks) become the arguments of the sc program, which runs chains joined by "&" itself.
// No shell is involved. False when the command does not start with "sc", does not fit 260
// UTF-16 units, or the program cannot be started.
bool CLIRunCommand(const std::string& command);
