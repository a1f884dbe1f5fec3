// The exports that read state into caller-owned records, and the two that give the records'
// strings back.
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "OvAnswers.h"
#include "OvFile.h"
#include "OvHandle.h"
#include "OvHttp.h"
#include "OvInstallDir.h"
#include "OvLastError.h"
#include "OvRequests.h"
#include "OvText.h"
#include "ov_api.h"

namespace {

constexpr size_t kMachineIdLength = 32;

int getFileAttributes(OvHandle* handle, int32_t cid, const char* url, ov_fileAttributes* record) {
    const OvOwnedText encoded = _ov_own(_ov_urlEncode(url));
    if (encoded == nullptr) {
        return -1;
    }
    const std::string request =
        _ov_requestStart("getFileAttributes", cid) + "&url=" + encoded.get() + "&complete";
    const OvOwnedText answer = _ov_own(_ov_apiRequest(handle, request.c_str()));
    if (answer == nullptr) {
        return -1;
    }
    // The answer to this request can itself be a refusal, so the parser's code decides between
    // success and failure, unlike in getAttributes below.
    const int error = _ov_readFileAttributes(answer.get(), url, cid, record);
    if (error != kOvErrorSuccess) {
        return _ov_failRefused(error, answer.get(), url);  // with the service's words, when it gave some
    }
    _ov_setLastError(kOvErrorSuccess);
    return 0;
}

// The first 32 bytes of guid.ini in the installation folder; null when it gives none.
char* machineId() {
    std::string path;
    if (!_ov_installFilePath("guid.ini", path)) {
        return nullptr;
    }
    char bytes[kMachineIdLength];
    // The buffer gets no terminator, so the count read travels with it: a guid.ini of 20 bytes
    // gives an id of 20 bytes, a longer file gives its first 32, and an empty one gives null.
    const size_t read = _ov_readFile(path.c_str(), bytes, sizeof bytes);
    return read > 0 ? _ov_copyBytes(bytes, read) : nullptr;
}

int getAttributes(OvHandle* handle, int32_t cid, ov_clientAttributes* record) {
    const std::string request = _ov_requestStart("getClientAttributes", cid) + "&complete";
    const OvOwnedText answer = _ov_own(_ov_apiRequest(handle, request.c_str()));
    if (answer == nullptr) {
        return -1;
    }
    // Frees the strings of an earlier call before new ones are stored. It runs only once an answer
    // has arrived, so a failed request leaves the caller's record as it was.
    ov_cleanAttributes(handle, record, 0);
    _ov_readClientAttributes(answer.get(), record);  // not examined for an error text
    // A missing guid.ini leaves this field null without failing the call; the error that the
    // lookup may have set is replaced by success on the next line.
    record->machineId = machineId();
    _ov_setLastError(kOvErrorSuccess);
    return 0;
}

}  // namespace

extern "C" {

int ov_getFileAttributes(ov_handle handle, int32_t cid, const char* url, ov_fileAttributes* attributes,
                         int reserved) {
    if (handle == nullptr || url == nullptr || attributes == nullptr || cid < 0 || reserved != 0) {
        return _ov_fail(kOvErrorInvalidArgument);
    }
    return _ov_guarded([&] {
        // The record's pointers are freed here, so the caller must pass it zeroed or as an earlier
        // call left it; uninitialized memory would reach free(). Cleaning comes before the
        // request, so a call that fails on the way to the service leaves a zeroed record, not
        // stale values.
        ov_cleanFileAttributes(handle, attributes, 0);
        return getFileAttributes(handle, cid, url, attributes);
    });
}

int ov_getAttributes(ov_handle handle, int32_t cid, ov_clientAttributes* attributes, int reserved) {
    if (handle == nullptr || attributes == nullptr || cid < 0 || reserved != 0) {
        return _ov_fail(kOvErrorInvalidArgument);
    }
    return _ov_guarded([&] { return getAttributes(handle, cid, attributes); });
}

// Releases just the three strings; the record's other fields keep their values. Each pointer
// becomes null, so a second call on the same record does nothing more.
int ov_cleanAttributes(ov_handle handle, ov_clientAttributes* attributes, int reserved) {
    if (handle == nullptr || attributes == nullptr || reserved != 0) {
        return _ov_fail(kOvErrorInvalidArgument);
    }
    _ov_freeAndNull(&attributes->executableVersion);
    _ov_freeAndNull(&attributes->configurationVersion);
    _ov_freeAndNull(&attributes->machineId);
    return 0;
}

int ov_cleanFileAttributes(ov_handle handle, ov_fileAttributes* attributes, int reserved) {
    if (handle == nullptr || attributes == nullptr || reserved != 0) {
        return _ov_fail(kOvErrorInvalidArgument);
    }
    std::free(attributes->url);
    std::free(attributes->path);
    std::free(attributes->errorString);
    std::free(attributes->verifiedContentMd5);
    // Clears the numbers along with the freed pointers, so the record can be cleaned again or
    // reused for another ov_getFileAttributes.
    std::memset(attributes, 0, sizeof *attributes);
    return 0;
}

}  // extern "C"
