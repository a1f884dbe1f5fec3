// Naming of downloaded files: a safe file name, the name taken from a URL, and a path in a
// folder that does not overwrite anything there.
#pragma once

#include <cstddef>
#include <string>

// Drops control bytes, the bytes 0xFC to 0xFF and \ / : * ? " < > |, then leading and
// trailing dots and spaces; a reserved device name (CON, PRN, AUX, NUL, COM1-9, LPT1-9,
// CLOCK$, alone or before a ".") gets a leading "_". The result may be empty. UTF-8
// letters stay.
std::string QBSanitizeFileName(const std::string& name);

// The safe form of the URL's last path segment (query cut, not percent-decoded), or
// "Unnamed" and four digits when that gives nothing. Only for http and https URLs.
std::string QBFileNameFromUrl(const std::string& url);

// directory + "/" + the file name (the given name made safe, else the name from the URL),
// numbered "name(2).ext", "name(3).ext" ... until nothing exists at that path yet. A name that
// the folder cannot take (longer than a folder entry may be, or making the path too long, with
// suffixRoom bytes kept for a suffix the caller adds) is shortened, keeping its extension.
std::string QBFilePathFromNameAndDirAndUrl(const std::string& name, const std::string& directory,
                                           const std::string& url, size_t suffixRoom = 0);
