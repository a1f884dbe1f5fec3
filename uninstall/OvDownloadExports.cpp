// The exports that act on one download: start, pause and delete, each a request on the handle's
// connection whose per-URL answer member says whether the service accepted it. A refusal is
// reported with the service's own words as the detail of the last error.
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "OvAnswers.h"
#include "OvHandle.h"
#include "OvHttp.h"
#include "OvJson.h"
#include "OvLastError.h"
#include "OvRequests.h"
#include "OvText.h"
#include "ov_api.h"

namespace {

constexpr int kErrorFileInUse = 12;
constexpr int kDeleteAttempts = 5;
constexpr int kDeleteRetryMs = 1000;
constexpr int kDownloadAttempts = 2;
constexpr size_t kResetPosition = 10;  // the eleventh fragment

// Appends name and the percent-encoded value; false when the encoding failed (its error set).
bool appendEncoded(std::string& out, const char* name, const char* value) {
    const OvOwnedText encoded = _ov_own(_ov_urlEncode(value));
    if (encoded == nullptr) {
        return false;
    }
    out += name;
    out += encoded.get();
    return true;
}

// The start of every request of function for the customer, through its percent-encoded URL, in
// out; false when the encoding failed (its error set).
bool requestStart(std::string& out, const char* function, int32_t cid, const char* url) {
    out = _ov_requestStart(function, cid);
    return appendEncoded(out, "&url=", url);
}

bool isSet(const char* text) {
    return text != nullptr && *text != '\0';
}

// The seventeen option fragments of a download request, in their order; empty when not chosen.
class DownloadFragments {
public:
    // False with the failing step's error: 1 for a basic-auth text too long for its base64.
    bool build(const ov_options* options) {
        if (options == nullptr) {
            return true;
        }
        const int32_t flags = options->flags;
        if ((flags & OV_FLAG_TARGET_SPEED) != 0 && options->targetSpeed >= 0) {
            m_fragments[0] = "&targetspeed=" + std::to_string(options->targetSpeed);
        }
        if ((flags & OV_FLAG_DELAY_HTTP) != 0) {
            m_fragments[1] = "&delayhttp=" + std::to_string(options->delayHttp);
        }
        if ((flags & OV_FLAG_CHECK_CONTENT_MD5) != 0) {
            m_fragments[2] = "&checkcontentmd5";
        }
        if (options->path != nullptr && !appendEncoded(m_fragments[3], "&path=", options->path)) {
            return false;
        }
        if ((flags & OV_FLAG_BACKGROUND) != 0) {
            m_fragments[4] = "&backgroundDownload=1";  // the service reads "background"; sent as always
        }
        if (options->cookieString != nullptr &&
            !appendEncoded(m_fragments[5], "&cookiestring=", options->cookieString)) {
            return false;
        }
        if (options->queryAuth != nullptr &&
            !appendEncoded(m_fragments[6], "&queryauth=", options->queryAuth)) {
            return false;
        }
        if (options->basicAuthUser != nullptr && options->basicAuthPassword != nullptr &&
            !_appendBasicAuth(options->basicAuthUser, options->basicAuthPassword)) {
            return false;
        }
        if ((flags & OV_FLAG_WAIT) != 0) {
            m_fragments[8] = "&wait=1";
        }
        if ((flags & OV_FLAG_ORIGIN_ONLY) != 0) {
            m_fragments[9] = "&originonly";
        }
        if ((flags & OV_FLAG_RESET_DOWNLOAD) != 0) {
            m_fragments[kResetPosition] = "&resetdownload";
        }
        if ((flags & OV_FLAG_SEQUENTIAL) != 0) {
            m_fragments[11] = "&sequential";
        }
        if (isSet(options->originUrl) && !appendEncoded(m_fragments[12], "&originurl=", options->originUrl)) {
            return false;
        }
        if (isSet(options->resumeUrl) && !appendEncoded(m_fragments[13], "&resumeurl=", options->resumeUrl)) {
            return false;
        }
        if (isSet(options->resumeFileName) &&
            !appendEncoded(m_fragments[14], "&resumefilename=", options->resumeFileName)) {
            return false;
        }
        if (options->urlSetId != 0) {
            m_fragments[15] = "&urlSetId=" + std::to_string(options->urlSetId);
        }
        if (options->autoPause != 0) {
            m_fragments[16] = "&autopause=" + std::to_string(options->autoPause);
        }
        return true;
    }

    // The automatic retry of a download that the service marked for a reset.
    void markReset() { m_fragments[kResetPosition] = "&resetdownload=1"; }

    // The fragments joined; without the reset fragment for the request resent after a challenge.
    std::string joined(bool withReset) const {
        std::string out;
        for (size_t i = 0; i < kCount; ++i) {
            if (withReset || i != kResetPosition) {
                out += m_fragments[i];
            }
        }
        return out;
    }

private:
    static constexpr size_t kCount = 17;

    bool _appendBasicAuth(const char* user, const char* password) {
        const std::string credentials = std::string(user) + ":" + password;
        char base64[kOvBase64BufferSize];
        if (!_ov_base64Encode(credentials.c_str(), base64)) {
            _ov_setLastError(kOvErrorInvalidArgument);
            return false;
        }
        return appendEncoded(m_fragments[7], "&basicauth=", base64);
    }

    std::string m_fragments[kCount];
};

// The per-URL member of the answer is null: the service accepted the request.
bool accepted(const char* answer, const char* url) {
    return answer != nullptr && _ov_jsonIsNull(answer, url);
}

// What follows the service's words about a refused download with a target path: the path, and
// for a relative one that the service cannot know which folder it is relative to.
std::string pathNote(const ov_options* options) {
    if (options == nullptr || options->path == nullptr) {
        return {};
    }
    const std::string path = options->path;
    return path.rfind('/', 0) == 0 ? "(path '" + path + "')"
                                   : "(path '" + path + "' is relative: give the whole path, from /)";
}

// Copies the calling thread's error detail, when there is one, into the caller's detail buffer.
void copyDetailToOptions(const ov_options* options) {
    const char* detail = _ov_getLastErrorDetailTls();
    if (options != nullptr && options->detail != nullptr && *detail != '\0') {
        _ov_copyDetail(options->detail, detail);
    }
}

int downloadFile(OvHandle* handle, int32_t cid, const char* url, const ov_options* options) {
    DownloadFragments fragments;
    if (!fragments.build(options)) {
        return -1;
    }
    std::string start;
    if (!requestStart(start, "downloadFile", cid, url)) {
        return -1;
    }
    const bool withChallenge = options != nullptr && options->path != nullptr;
    const std::string note = pathNote(options);
    OvOwnedText answer = _ov_own(nullptr);
    for (int attempt = 1; attempt <= kDownloadAttempts; ++attempt) {
        answer = _ov_own(_ov_apiRequest(handle, (start + fragments.joined(true)).c_str()));
        if (answer == nullptr) {
            return -1;
        }
        if (withChallenge) {
            const std::string resend = start + fragments.joined(false);
            std::string failure;
            answer = _ov_own(
                _ov_answerChallenge(handle, url, resend.c_str(), answer.release(), options->path, &failure));
            if (answer == nullptr) {
                _ov_setLastErrorDetail(kOvErrorInternal, failure.c_str());
                return -1;
            }
        }
        // A refused request is reported as refused, not as the missing download it leaves behind.
        if (!accepted(answer.get(), url)) {
            return _ov_failRefused(_ov_errorFromResponse(answer.get(), url), answer.get(), url, note);
        }
        ov_fileAttributes check{};
        if (ov_getFileAttributes(handle, cid, url, &check, 0) == 0) {
            ov_cleanFileAttributes(handle, &check, 0);
            break;
        }
        const int error = _ov_getLastErrorTls();
        if (error != OV_DOWNLOAD_RESET) {
            return -1;
        }
        fragments.markReset();
        answer.reset();
    }
    if (!accepted(answer.get(), url)) {
        return _ov_failRefused(_ov_errorFromResponse(answer.get(), url), answer.get(), url, note);
    }
    _ov_setLastError(kOvErrorSuccess);
    return 0;
}

int pauseFile(OvHandle* handle, int32_t cid, const char* url) {
    std::string request;
    if (!requestStart(request, "pauseFile", cid, url)) {
        return -1;
    }
    const OvOwnedText answer = _ov_own(_ov_apiRequest(handle, request.c_str()));
    if (answer == nullptr) {
        return -1;
    }
    if (!accepted(answer.get(), url)) {
        return _ov_failRefused(_ov_errorFromResponse(answer.get(), url), answer.get(), url);
    }
    _ov_setLastError(kOvErrorSuccess);
    return 0;
}

int deleteFile(OvHandle* handle, int32_t cid, const char* url, const ov_options* options) {
    const bool keep = options != nullptr && options->keepPhysicalFile != 0;
    std::string attributesRequest;
    std::string deleteRequest;
    if (!requestStart(attributesRequest, "getFileAttributes", cid, url) ||
        !requestStart(deleteRequest, "deleteFile", cid, url)) {
        return -1;
    }
    attributesRequest += "&complete";
    deleteRequest += std::string("&keepphysicalfileondelete=") + (keep ? "true" : "false");

    OvOwnedText answer = _ov_own(_ov_apiRequest(handle, attributesRequest.c_str()));
    if (answer == nullptr) {
        return -1;
    }
    if (const OvOwnedText refusal = _ov_own(_ov_jsonGetString(answer.get(), url))) {
        return _ov_failRefused(_ov_errorFromAttributesAnswer(answer.get(), url), answer.get(), url);
    }
    const OvOwnedText path = _ov_own(_ov_jsonGetString(answer.get(), "path"));

    for (int sent = 1;; ++sent) {
        answer = _ov_own(_ov_apiRequest(handle, deleteRequest.c_str()));
        const OvOwnedText value = _ov_own(answer == nullptr ? nullptr : _ov_jsonGetString(answer.get(), url));
        if (!_ov_beginsWith(value.get(), "File is in use.")) {
            break;
        }
        if (sent == kDeleteAttempts) {
            return _ov_fail(kErrorFileInUse);
        }
        _ov_sleepMs(kDeleteRetryMs);
    }
    std::string failure;
    if (answer != nullptr && path != nullptr) {
        answer = _ov_own(
            _ov_answerChallenge(handle, url, deleteRequest.c_str(), answer.release(), path.get(), &failure));
    }
    if (answer == nullptr) {
        _ov_setLastErrorDetail(kOvErrorInternal, failure.c_str());
        return -1;
    }
    if (!accepted(answer.get(), url)) {
        return _ov_failRefused(kOvErrorInternal, answer.get(), url);
    }
    _ov_setLastError(kOvErrorSuccess);
    return 0;
}

}  // namespace

extern "C" {

int ov_downloadFile(ov_handle handle, int32_t cid, const char* url, const ov_options* options) {
    if (handle == nullptr || url == nullptr || cid < 0) {
        return _ov_fail(kOvErrorInvalidArgument);
    }
    const int result = _ov_guarded([&] { return downloadFile(handle, cid, url, options); });
    if (result != 0) {
        copyDetailToOptions(options);
    }
    return result;
}

int ov_pauseFile(ov_handle handle, int32_t cid, const char* url, int reserved) {
    if (handle == nullptr || url == nullptr || cid < 0 || reserved != 0) {
        return _ov_fail(kOvErrorInvalidArgument);
    }
    return _ov_guarded([&] { return pauseFile(handle, cid, url); });
}

int ov_deleteFile(ov_handle handle, int32_t cid, const char* url, const ov_options* options) {
    if (handle == nullptr || url == nullptr || cid < 0) {
        return _ov_fail(kOvErrorInvalidArgument);
    }
    const int result = _ov_guarded([&] { return deleteFile(handle, cid, url, options); });
    if (result != 0) {
        copyDetailToOptions(options);
    }
    return result;
}

}  // extern "C"
