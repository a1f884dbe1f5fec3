// Readers of the service's JSON answers as flat text, without a parser: a member is found by its
// quoted key and its value read where it starts.
//
// A key counts only as an object member: the opening quote of its (escaped) name must follow "{"
// or "," and the closing one be followed by ":" (white space skipped both ways). Text inside
// string values can therefore never be taken for a member, since its quotes are written \".
// The answer is searched as received; escapes are resolved only in the string value read.
//
// Texts are NUL-terminated UTF-8; "new" results are malloc'ed and belong to the caller (free).
// Stateless; any thread. Failures set the calling thread's error (OvLastError.h); a missing key
// is not an error and reads as null, false or 0.
#pragma once

#include <cstdint>

// New copy of a JSON string's content with its escapes resolved: \" \\ \/ and \b \f \n \r \t
// give their characters, \u and four hexadecimal digits the character in UTF-8 (a surrogate pair
// one character), a backslash before any other character that character alone; a backslash at
// the very end is dropped. Null with error 1 for a null or empty text, 4 when memory runs out.
char* _ov_jsonUnescape(const char* text);

// Where the value of the member named key starts in json (after its ":" and white space; the end
// of the text when nothing follows), or null when there is no such member.
const char* _ov_jsonFindValue(const char* json, const char* key);

// Whether the member's value is null / true.
bool _ov_jsonIsNull(const char* json, const char* key);
bool _ov_jsonIsTrue(const char* json, const char* key);

// The member's value read as a decimal floating-point number and truncated toward zero, clamped
// to the 64-bit range; 0 when the key is missing or no number stands there.
int64_t _ov_jsonGetNumber(const char* json, const char* key);

// New copy of the member's string value with its escapes resolved; null when the key is missing,
// the value is not a string or its closing quote is missing (4 when memory runs out).
char* _ov_jsonGetString(const char* json, const char* key);
