// Base64 (RFC 4648 standard alphabet, "=" padding, no line breaks).
#pragma once

#include <cstddef>
#include <string>

// A null buffer with a non-zero length is a fatal assertion; a length of 0 gives "".
std::string QBToBase64(const void* buffer, size_t length);
std::string QBToBase64(const std::string& bytes);

// Decodes the text (one line, no line breaks) into at most `size` bytes of the buffer and
// returns the number of bytes written: positive for good input, 0 or negative when nothing
// could be decoded. A buffer of the text's length is always large enough.
int QBFromBase64(const std::string& text, void* buffer, size_t size);
