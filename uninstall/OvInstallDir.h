// Where the service is installed: the folder that holds its configuration (guid.ini,
// client.ini), the downloaded programs and the installation log. QB_INSTALL_DIR names it when it
// is set and not empty (tests; "$PWD/build/install" is `make run`'s), else it is "/opt/Ovrane",
// the machine's common-files folder (/opt) with "/Ovrane" appended.
//
// The uninstaller removes only a folder that is an installation: one named by its whole path
// (from "/", never relative to wherever the uninstaller was started) that exists, holds its
// guid.ini or installer.txt and is none of the folders whose loss would wreck the machine or a
// user's files ("/", a folder directly below it or named by a link there, a home folder of an
// account).
//
// Paths are UTF-8 and hold at most 259 bytes (260 with the NUL of a C text); a longer one sets
// error 4 (OvLastError.h) with a detail that names the limit. Stateless; any thread.
#pragma once

#include <cstddef>
#include <string>

inline constexpr size_t kOvPathLimit = 260;  // bytes of a path with its NUL
inline constexpr const char* kOvInstallDirVariable = "QB_INSTALL_DIR";
inline constexpr const char* kOvDefaultInstallDir = "/opt/Ovrane";

// The installation folder without a trailing "/"; false with error 4 when it is too long. An
// empty QB_INSTALL_DIR counts as unset: the default folder.
bool _ov_installDir(std::string& folder);

// "<installation folder>/<file name>"; false with error 1 for a null or empty name, 4 when the
// path is too long.
bool _ov_installFilePath(const char* fileName, std::string& path);

// Why the folder may not be removed as an installation: "" when it may, else a sentence for the
// user (a relative path and a folder that does not exist are refused too: nothing is installed
// there). folderFd, when not -1, is the folder already opened (O_DIRECTORY | O_NOFOLLOW) and is
// what is checked, so that the answer holds for exactly the folder that is then emptied.
std::string _ov_installDirRemovalRefusal(const std::string& folder, int folderFd = -1);
