// The uninstall engine: unregisters an application from appregistry.dat and, when no other
// application is left, tells the service that it is being removed, stops and deletes it, clears
// its registry traces and removes the installation folder. Used by the export ov_uninstall and
// by the program "uninstall".
//
// Blocking, on the caller's thread. Failures set the calling thread's error (OvLastError.h):
// 2 the folder is no installation (OvInstallDir.h: also a relative path or a folder that does
// not exist; nothing is changed then), 3 no installation folder (a path over the length limit,
// named in the error's detail), 7 the registration list cannot be rewritten, 10 the
// service-control program cannot be started. No state of its own apart from the test hooks,
// which a test sets before it runs the engine and clears afterwards.
#pragma once

#include <cstdio>
#include <functional>
#include <string>

inline constexpr int kOvErrorStoppingClient = 10;
inline constexpr int kOvDefaultUninstallTimeoutSec = 10;
inline constexpr const char* kOvAppRegistryFile = "appregistry.dat";
inline constexpr const char* kOvUserInterfaceProgram = "qbwinui";

// What tests replace: the sleeps, the health check of the service, and creating the new
// registration list (null: it cannot be created).
struct OvUninstallHooks {
    std::function<void(int seconds)> sleepSeconds;
    std::function<bool()> isClientRunning;
    std::function<FILE*(const std::string& path)> createListFile;
};
// Replaces the hooks; members left empty keep the real behaviour. Empty hooks restore it all.
void _ov_setUninstallHooks(OvUninstallHooks hooks);

// Removes the application (null: none, a forced removal) and, when no registration is left,
// the service and the installation folder; keep spares installer.txt and guid.ini at its top.
bool _ov_uninstallClient(const char* appId, bool keep);

// The seconds given to the service to report its removal: the number after the first
// "UninstallTimeOutSec=" of the folder's client.ini; 10 when the key, the file or a positive
// value is missing; 0 for an unusable folder path.
int _ov_uninstallTimeout(const std::string& folder);

// Deletes the folder's entries, recursively, and then the folder; with keep the folder stays
// with its top-level "installer.txt" and "guid.ini". A symbolic link is removed itself, never
// followed. Failures to delete are not reported. A folder that is no installation
// (_ov_installDirRemovalRefusal) or is itself a link is left alone: false with error 2. A
// folder that does not exist: true.
bool _ov_removeDirectory(const std::string& folder, bool keep);

// Rewrites the registration list in the folder without the lines equal to appId, through a new
// file renamed over the old one, and answers in keptLines the lines that stay. No list: 0 lines
// kept. False with error 7 when the list cannot be read or the new one written; the old list is
// then unchanged.
bool _ov_removeAppRegistration(const std::string& folder, const std::string& appId, int& keptLines);

// Sends SIGTERM to every process (other than this one) whose executable is the file at path.
// Only the installation's own copy of a program is ended: an unrelated program of the same name
// elsewhere on the machine (another installation, a test's stand-in) is left running.
void _ov_terminateProcessesAt(const std::string& path);
