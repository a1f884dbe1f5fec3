// The exports that need no request: the last error, the two text tables and the handle's life.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "OvFile.h"
#include "OvHandle.h"
#include "OvHttp.h"
#include "OvLastError.h"
#include "OvText.h"
#include "ov_api.h"

namespace {

// The text of each error code, and the form that names the detail stored with the error (the
// failing URL, path or key, or why the service did not answer).
struct ErrorText {
    // Returned as it stands, for a code that is not the thread's last error or has no detail.
    const char* plain;
    // Used as a snprintf format with the detail as its one argument, so it must hold exactly one
    // %s and no other conversion.
    const char* withDetail;
};

// The position is the error code: entry 1 is the invalid argument, 7 the disk failure, 12 the file
// in use. A new text goes at the end, since an insertion would shift the codes after it.
const ErrorText kErrorTexts[] = {
    {"Success", "Success: %s"},
    {"Invalid Argument", "Invalid Argument: %s"},
    {"Not Installed", "Not Installed: %s"},
    {"Internal Failure", "Internal Failure: %s"},
    {"Insufficient Memory", "Insufficient Memory: %s"},
    {"Network Failure", "Network Failure: %s"},
    {"client.ini Failure", "client.ini Failure: %s"},
    {"Disk I/O Failure", "Disk I/O Failure: %s"},
    {"Platform-specific Failure", "Platform-specific Failure: %s"},
    {"Error Starting Client", "Error Starting Client: %s"},
    {"Error Stopping Client", "Error Stopping Client: %s"},
    {"JSON Error", "JSON Error: %s"},
    {"File In Use", "File In Use: %s"},
    {"File Not Found", "File Not Found: %s"},
    {"A resource on your machine (TCP port 9421) required by the Marrowgate client is either blocked or in "
     "use by another application. Please check your firewall and antivirus settings",
     "A resource on your machine (TCP port 9421) required by the Marrowgate client is either blocked or in "
     "use by another application. Please check your firewall and antivirus settings (%s)"},
    {"Network Failure. Failed to download a file", "Network Failure. Failed to download %s"},
    {"Disk I/O Failure: Failed in writing contents of a file to disk",
     "Disk I/O Failure: Failed in writing contents of file %s to disk"},
    {"Client.ini Failure: a path not found", "Client.ini Failure: %s path not found"},
    {"Client.ini Failure: Error in parsing a path", "Client.ini Failure: Error in parsing path %s"},
    {"Disk I/O Failure: Unable to open a path", "Disk I/O Failure: Unable to open path %s"},
    {"Disk I/O Failure: Unable to seek in a file", "Disk I/O Failure: Unable to seek to %s"},
    {"A download failed verification", "%s failed verification"},
    {"File already downloaded", "File already downloaded: %s"},
    {"Running of periodic tasks is throttled", "Running of periodic tasks is throttled: %s"},
    {"File download was reset", "File download was reset: %s"},
    {"Error in Challenge-Response", "Error in Challenge-Response: %s"},
};

// Indexed by the state number, from 1 (Searching) to 10 (Forbidden); the null fills position 0,
// which ov_fileStatusToString never returns.
const char* const kStateTexts[] = {
    nullptr,        "Searching", "Waiting", "Downloading", "Paused", "Complete", "Insufficient Disk Space",
    "Disconnected", "Not Found", "Moving",  "Forbidden",
};

template <typename T, size_t N>
constexpr int count(T (&)[N]) {
    return static_cast<int>(N);
}

}  // namespace

extern "C" {

int ov_getLastError(void) {
    return _ov_getLastErrorTls();
}

// The result points to a constant text or to the thread's own buffer, so the caller must not free
// it.
const char* ov_errorToString(int code) {
    if (code < 0 || code >= count(kErrorTexts)) {
        return "Unknown Error";
    }
    // The calling thread's last error with a detail: the text that names it, kept per thread
    // until the thread's next call of this function.
    const char* detail = _ov_getLastErrorDetailTls();
    // The stored detail belongs to the last error alone. With 13 as the last error and the detail
    // "a.bin", code 13 gives "File Not Found: a.bin", while code 7 gives the plain "Disk I/O
    // Failure".
    if (code == _ov_getLastErrorTls() && *detail != '\0') {
        static __attribute__((tls_model("global-dynamic"))) thread_local char text[1024];
        // A longer text is cut to 1023 characters and still terminated.
        std::snprintf(text, sizeof text, kErrorTexts[code].withDetail, detail);
        return text;
    }
    return kErrorTexts[code].plain;
}

const char* ov_fileStatusToString(int state) {
    return state >= 1 && state < count(kStateTexts) ? kStateTexts[state] : "Unknown State";
}

// Checks that the service answers before it allocates anything. The caller's handle is written
// only on success, and ov_uninitialize must later release it.
int ov_initialize(const char* userAgent, ov_handle* outHandle) {
    if (userAgent == nullptr || outHandle == nullptr) {
        _ov_setLastError(kOvErrorInvalidArgument);
        return -1;
    }
    _ov_setLastError(kOvErrorInternal);
    // A true result means that the service did not answer.
    if (_ov_pingClient(userAgent)) {
        char detail[128];
        std::snprintf(detail, sizeof detail,
                      "the service does not answer on 127.0.0.1:%d (it is not running, or not installed)",
                      _ov_localPort());
        _ov_setLastErrorDetail(kOvErrorNotInstalled, detail);
        return -1;
    }
    auto* handle = new (std::nothrow) OvHandle;
    // The copy is skipped when the handle could not be allocated, so the one null check below
    // covers both failures; deleting a null handle is harmless.
    char* agent = handle != nullptr ? _ov_copyBytes(userAgent, std::strlen(userAgent)) : nullptr;
    if (agent == nullptr) {
        delete handle;
        _ov_setLastError(kOvErrorMemory);
        return -1;
    }
    handle->userAgent = agent;
    // Marks that no connection is open. Zero would not do, because it is a valid descriptor that
    // ov_uninitialize would close.
    handle->socket = -1;
    *outHandle = handle;
    _ov_setLastError(kOvErrorSuccess);
    return 0;
}

// Ends the handle's life: the connection if one is open, then the agent text, then the handle,
// which must not be used afterwards. Success leaves the thread's last error unchanged.
int ov_uninitialize(ov_handle handle, int reserved) {
    if (handle == nullptr || reserved != 0) {
        _ov_setLastError(kOvErrorInvalidArgument);
        return -1;
    }
    if (handle->socket >= 0) {
        ::close(handle->socket);
    }
    std::free(handle->userAgent);
    delete handle;
    return 0;
}

}  // extern "C"
