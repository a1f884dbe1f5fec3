// Where the service is installed: the folder that holds its configuration (guid.ini,
// client.ini), the downloaded programs and the installation log. QB_INSTALL_DIR names it when it
// is set and not empty (tests, and `make run`, which sets build/install), else it is
// "/opt/Ovrane", the machine's common-files folder (/opt) with "/Ovrane" appended.
//
// Paths are UTF-8 and hold at most 259 bytes (260 with the NUL of a C text); a longer one sets
// error 4 (OvLastError.h). Stateless; any thread.
#pragma once

#include <cstddef>
#include <string>

inline constexpr size_t kOvPathLimit = 260;  // bytes of a path with its NUL
inline constexpr const char* kOvInstallDirVariable = "QB_INSTALL_DIR";
inline constexpr const char* kOvDefaultInstallDir = "/opt/Ovrane";

// The installation folder without a trailing "/"; false with error 4 when it is too long.
bool _ov_installDir(std::string& folder);

// "<installation folder>/<file name>"; false with error 1 for a null or empty name, 4 when the
// path is too long.
bool _ov_installFilePath(const char* fileName, std::string& path);
