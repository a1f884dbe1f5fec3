// The clean-up steps of the escape hatch's start-up: logs that older versions left in the
// installation folder, service libraries of earlier versions, and the Add/Remove Programs
// entry. None of them stops the start-up; failures are logged or ignored.
#pragma once

#include <string>

namespace CLIEscapeHatch {

// Moves every "*.upload" file of the installation folder into "Logs", and rotates a
// "debug.log" found there into "Logs" as an ".upload" file; then makes every "*.upload" file in
// "Logs" 0600 where it was open to other accounts (an earlier version wrote logs 0644).
void migrateOldLogs();

// Deletes, in the library's folder, the files that begin with "qbwin_" or
// "marrowgate_win_" and end with the library suffix (both ignoring case), except the
// running library. Nothing happens when no library is loaded.
void deleteOldClientLibraries();
// The same in the given folder ("" or a name without folder: "./") with the given running
// library's file name; nothing happens when running is empty.
void deleteOldClientLibraries(const std::string& directory, const std::string& running);

// Writes the Add/Remove Programs entry (HKLM ...\Uninstall\Ovrane: DisplayName,
// InstallLocation, UninstallString) unless all three values exist already.
void addEntryToSystemControlPanel();
// The same for a library in the given folder (with its trailing "/").
void addEntryToSystemControlPanel(const std::string& libraryFolder);

}  // namespace CLIEscapeHatch
