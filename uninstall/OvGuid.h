// The machine id of an installation: the 32 lower-case hexadecimal digits at the very start of
// guid.ini in the installation folder, which the service reads as well. The installer keeps an
// existing id and makes a new one only when the file does not start with a valid id.
// Stateless; any thread.
#pragma once

#include <string>

inline constexpr const char* kOvGuidFileName = "guid.ini";
inline constexpr size_t kOvGuidLength = 32;

// Whether text is exactly 32 lower-case hexadecimal digits: the only id the service accepts.
bool _ov_isValidGuid(const std::string& text);

// The id of the guid.ini at path: its first 32 bytes when they are a valid id; otherwise a new
// random id, written to path (mode 0644) followed by a comment block for whoever opens the
// file. A failed write is only logged: the id is returned all the same. False with error 4 when
// no id can be made.
bool _ov_generateGuid(const char* path, std::string& guid);
