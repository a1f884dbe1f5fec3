// The pieces that the client-API exports share: the API version they send, the challenge step,
// the wait between retries, the case-insensitive text comparisons of answers and the detail
// buffer of the options.
//
// Answers are the service's JSON texts, read with the flat readers of OvJson.h; the per-URL
// member is found under the URL exactly as the caller gave it. "New" results are malloc'ed and
// belong to the caller. Failures set the calling thread's error (OvLastError.h). No lock: the
// sleep function is set by tests before any thread calls the library.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

struct OvHandle;

// The "apiversion" of every request.
inline constexpr const char* kOvApiVersion = "capi_1.7.1";

// A malloc'ed text of the core, freed with its owner.
using OvOwnedText = std::unique_ptr<char, decltype(&std::free)>;
inline OvOwnedText _ov_own(char* text) {
    return OvOwnedText(text, &std::free);
}

// "api?function=<function>&cid=<cid>&apiversion=capi_1.7.1", the start of every request.
std::string _ov_requestStart(const char* function, int32_t cid);

// The challenge step. When the string under url in answer begins with "Challenge:", the rest of it
// (escapes resolved) becomes the whole content of the file at targetPath, and the answer to
// resendRequest on the handle is returned; any other answer is returned unchanged. Takes answer
// over (frees it when it is replaced). Null when the token is empty, the file cannot be written
// or the resent request gets no answer; failure, when given, then says which, in words.
char* _ov_answerChallenge(OvHandle* handle, const char* url, const char* resendRequest, char* answer,
                          const char* targetPath, std::string* failure = nullptr);

// Whether text equals / begins with expected, without regard to ASCII case; false for null text.
bool _ov_equalsNoCase(const char* text, const char* expected);
bool _ov_beginsWith(const char* text, const char* prefix);

// Waits between the retries of a request; tests replace it. Null restores the real sleep.
using OvSleepFunction = void (*)(int milliseconds);
void _ov_setSleepFunction(OvSleepFunction sleep);
void _ov_sleepMs(int milliseconds);

// Copies text into the caller's detail buffer (at least kOvPathLimit bytes): at most 259 bytes
// and a NUL, cut before a UTF-8 character that would not fit whole. Nothing for a null buffer.
void _ov_copyDetail(char* detail, const char* text);
