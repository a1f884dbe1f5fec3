// The escape hatch's names for the running service library: its path, the version in its
// file name, the configuration version of a client.ini text and the prefix of every log
// line, and the names of the files and folders of the installation. None of them keeps
// state; any thread may call them.
#pragma once

#include <string>

namespace CLIEscapeHatch {

// The installation's files and folders, relative to the installation folder.
inline constexpr const char* kLogFolder = "Logs";
inline constexpr const char* kLogFile = "debug.log";
inline constexpr const char* kDumpFolder = "Logs/dump";
inline constexpr const char* kConfigFile = "client.ini";
inline constexpr const char* kProductName = "Ovrane Marrowgate Interface";
inline constexpr const char* kUninstallerFile = "uninstall.exe";

// The shape of a service library's file name on this system.
inline constexpr const char* kLibraryBaseName = "marrowgate_win";
inline constexpr const char* kLibrarySuffix = ".so";

// The loaded service library: the first module of the process whose path contains the
// library suffix and, ignoring case, "marrowgate_win". With directoryWanted its folder up
// to and including the last "/", else its file name; "" when no such module is loaded or
// its path does not fit 260 UTF-16 units.
std::string getModulePath(bool directoryWanted);

// The configuration version of a client.ini text (from its ClientBinId, DeployId and
// ClientIniKey lines).
std::string getVersionString(const std::string& clientIniText);

// The part of the library's file name after its last "_", without the extension; the whole
// name when that part is empty ("marrowgate_win_1234.so" gives "1234").
std::string getBinaryVersion();
std::string getBinaryVersion(const std::string& libraryName);

// "V" + the configuration version (the built-in component version when empty) + "(" +
// binary version + ")" when there is one + ":".
std::string getLogPrefix(const std::string& version);
std::string getLogPrefix(const std::string& version, const std::string& binaryVersion);

}  // namespace CLIEscapeHatch
