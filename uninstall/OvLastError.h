// The calling thread's last error of the client-API library, and the error codes that the core
// sets. Every operation of the core that fails stores its cause here before it returns; the
// exported functions report it through ov_getLastError.
//
// The slot is one int per thread (dynamic TLS model, since the library may be loaded with
// dlopen); a thread that never set an error reads 0. No lock: each thread sees only its own.
#pragma once

#include <new>

// Error codes (the numbers of the exported error table).
inline constexpr int kOvErrorSuccess = 0;
inline constexpr int kOvErrorInvalidArgument = 1;
inline constexpr int kOvErrorNotInstalled = 2;
inline constexpr int kOvErrorInternal = 3;
inline constexpr int kOvErrorMemory = 4;
inline constexpr int kOvErrorNetwork = 5;
inline constexpr int kOvErrorConfigFile = 6;
inline constexpr int kOvErrorDiskIo = 7;
inline constexpr int kOvErrorPlatform = 8;

// Stores the calling thread's error; any detail text stored with an earlier error is dropped.
void _ov_setLastError(int code);
// Stores the calling thread's error with a text naming what failed (a URL, a path, a client.ini
// key, why the service did not answer, or the service's words when it refused a request);
// ov_errorToString gives it with the error's text. A detail of more than 511 bytes is cut before
// the UTF-8 character that would not fit whole.
void _ov_setLastErrorDetail(int code, const char* detail);
// The calling thread's error; 0 when it never set one.
int _ov_getLastErrorTls();
// The detail stored with the calling thread's error; "" when none.
const char* _ov_getLastErrorDetailTls();

// Stores the calling thread's error and gives -1, the failure result of the exports.
inline int _ov_fail(int code) {
    _ov_setLastError(code);
    return -1;
}

// Runs an export's body after its argument checks, with error 3 set on entry; memory that runs
// out while a request is put together gives 4.
template <typename Body>
int _ov_guarded(Body body) {
    _ov_setLastError(kOvErrorInternal);
    try {
        return body();
    } catch (const std::bad_alloc&) {
        return _ov_fail(kOvErrorMemory);
    }
}
