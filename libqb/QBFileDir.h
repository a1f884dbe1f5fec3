// Directories: existence, creation, listings, the module and system directories, and the
// directory part of a path. Same path rules and logging as QBFile.h.
#pragma once

#include <map>
#include <string>

// A listing: entry name (or path relative to the listed root) -> true for a directory.
using QBDirListing = std::map<std::string, bool>;

// True when a directory exists there; trailing "/" and "\" are ignored and a bare drive
// such as "C:" means its root.
bool QBDirExists(const std::string& pathIn);

// Creates one directory (mode 0755); true when it exists afterwards.
bool QBDirCreate(const std::string& path);

// Creates every missing directory along the path; true when each one could be created.
// Empty pieces ("a//b") are skipped but keep their separator in the text.
bool QBDirCreateRecursive(const std::string& path);

// Adds the directory's entries whose names end with the suffix (ignoring case; an empty
// suffix takes all) to out. Names beginning with "." are left out. The map is not cleared.
bool QBDirList(const std::string& directory, QBDirListing& out, const std::string& suffix);

// Adds every file below root + "/" + relative to out, named by its path relative to root.
// True once the top directory could be listed; failures further down are not reported.
bool _QBDirListRecurse(const std::string& path, const std::string& relative, QBDirListing& out);
bool QBDirListRecursive(const std::string& path, QBDirListing& out);

// The process's current directory (the installation folder at run time); "" on failure.
std::string QBGetModuleDirectory();
// The directory of the system's programs; "" on failure.
std::string QBGetSystemDirectory();

// The path up to and including its last "/"; a path without "/" comes back unchanged.
std::string QBDirTrimLast(const std::string& path);
