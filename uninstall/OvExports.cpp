// The exports that need no request: the last error, the two text tables and the handle's life.
#include <unistd.h>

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

const char* const kErrorTexts[] = {
    "Success",
    "Invalid Argument",
    "Not Installed",
    "Internal Failure",
    "Insufficient Memory",
    "Network Failure",
    "client.ini Failure",
    "Disk I/O Failure",
    "Platform-specific Failure",
    "Error Starting Client",
    "Error Stopping Client",
    "JSON Error",
    "File In Use",
    "File Not Found",
    "A resource on your machine (TCP port 9421) required by the Marrowgate client is either blocked or in "
    "use by another application. Please check your firewall and antivirus settings",
    "Network Failure. Failed to download %s",
    "Disk I/O Failure: Failed in writing contents of file %s to disk",
    "Client.ini Failure: %s path not found",
    "Client.ini Failure: Error in parsing path %s",
    "Disk I/O Failure: Unable to open path %s",
    "Disk I/O Failure: Unable to seek to %s",
    "%s failed verification",
    "File already downloaded",
    "Running of periodic tasks is throttled",
    "File download was reset",
    "Error in Challenge-Response",
};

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

const char* ov_errorToString(int code) {
    return code >= 0 && code < count(kErrorTexts) ? kErrorTexts[code] : "Unknown Error";
}

const char* ov_fileStatusToString(int state) {
    return state >= 1 && state < count(kStateTexts) ? kStateTexts[state] : "Unknown State";
}

int ov_initialize(const char* userAgent, ov_handle* outHandle) {
    if (userAgent == nullptr || outHandle == nullptr) {
        _ov_setLastError(kOvErrorInvalidArgument);
        return -1;
    }
    _ov_setLastError(kOvErrorInternal);
    if (_ov_pingClient(userAgent)) {
        _ov_setLastError(kOvErrorNotInstalled);
        return -1;
    }
    auto* handle = new (std::nothrow) OvHandle;
    char* agent = handle != nullptr ? _ov_copyBytes(userAgent, std::strlen(userAgent)) : nullptr;
    if (agent == nullptr) {
        delete handle;
        _ov_setLastError(kOvErrorMemory);
        return -1;
    }
    handle->userAgent = agent;
    handle->socket = -1;
    *outHandle = handle;
    _ov_setLastError(kOvErrorSuccess);
    return 0;
}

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
