// The readers of the service's answers to the client-API requests: the error code of a refused
// answer and the two attribute records.
//
// Answers are JSON texts read with the flat readers of OvJson.h; the per-URL member is found
// under the URL exactly as the caller gave it. Strings put into records are malloc'ed copies that
// the record owns. Stateless; any thread.
#pragma once

#include <cstdint>
#include <string>

#include "ov_api.h"

// The error code of a failed answer: 1 when it has a string under "error" (the whole request was
// refused); else by the string under url, compared without case: "file not found" 13,
// "Invalid URL." 1, "Target directory doesn't exist." 1 (the path names no folder of the
// machine), "cannot pause file already completed" 22, the three texts of a failed challenge 25;
// anything else (another text, a value that is no string, no member, no answer) 3.
int _ov_errorFromResponse(const char* answer, const char* url);

// The service's own words in a failed answer: the string under "error" (the whole request was
// refused), else the string under url; "" when the answer holds neither.
std::string _ov_refusalText(const char* answer, const char* url);

// Stores code as the calling thread's error with the service's words (_ov_refusalText) as its
// detail, followed by note when the answer had words; gives -1, the failure result of the exports.
int _ov_failRefused(int code, const char* answer, const char* url, const std::string& note = std::string());

// The error code of a getFileAttributes answer that names no download: "File not found." 13,
// "Invalid URL." 1 (without case) under url, else 3.
int _ov_errorFromAttributesAnswer(const char* answer, const char* url);

// Fills the zeroed record from a getFileAttributes answer: 0 when it has a "status" string, whose
// word (without case) gives the state (0 for an unknown word); 24 when "resetdownload" is true;
// 4 when memory runs out; else _ov_errorFromAttributesAnswer. Numbers are read as decimal floating
// point truncated toward zero; a missing number is 0, a missing string null.
int _ov_readFileAttributes(const char* answer, const char* url, int32_t cid, ov_fileAttributes* record);

// Fills the record's answered fields from a getClientAttributes answer (machineId and the
// reserved fields are left alone); the record's strings must have been released.
void _ov_readClientAttributes(const char* answer, ov_clientAttributes* record);
