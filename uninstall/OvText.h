// Text helpers of the client-API library: percent-encoding and base64 of request values, and the
// reader of "key=value" and "Name: value" lines (client.ini, HTTP heads).
//
// Texts are NUL-terminated UTF-8. Results marked "new" are allocated with malloc and belong to
// the caller, who releases them with free. Stateless; any thread. Failures set the calling
// thread's error (OvLastError.h).
#pragma once

#include <cstddef>

// The size of the output buffer of _ov_base64Encode, its NUL included.
inline constexpr size_t kOvBase64BufferSize = 256;

// New copy of the text with ASCII letters, digits, "-", "." and "_" kept and every other byte
// written "%" and two lower-case hexadecimal digits; null with error 1 for a null text, 4 when
// memory runs out.
char* _ov_urlEncode(const char* text);

// Writes the standard base64 of the text ("=" padded) with its NUL into out (256 bytes) and
// answers true; false when the encoding needs 256 characters or more (a text over 189 bytes) or
// the text is null, out then holding nothing meaningful.
bool _ov_base64Encode(const char* text, char* out);

// New copy of the value after the last occurrence of key (a plain, case-sensitive substring
// search; the key includes its "=" or ": "), up to the nearer line feed or carriage return.
// Null when the key is missing or no line break follows the value; with error 1 for a null
// argument, 4 when memory runs out.
char* _ov_lineValue(const char* text, const char* key);

// New copy of size bytes with a NUL behind them; null with error 4 when memory runs out.
char* _ov_copyBytes(const char* bytes, size_t size);
