/*
 * Turns the service's JSON answers into error codes, detail texts and filled records. For a
 * refused request, one path maps the refusal to a number by comparing its text with a fixed table,
 * and another keeps the service's own words for the thread's error detail. For an attributes
 * answer, the reader copies the members into the caller's record and falls back to an error code
 * when no status is present. Temporary strings are held by OvOwnedText, while strings meant for a
 * record are stored in it directly.
 */
#include "OvAnswers.h"

#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>

#include "OvJson.h"
#include "OvLastError.h"
#include "OvRequests.h"
#include "OvText.h"

namespace {

constexpr int kErrorFileNotFound = 13;
constexpr int kErrorAlreadyDownloaded = 22;
constexpr int kErrorDownloadReset = 24;
constexpr int kErrorChallenge = 25;

// Texts are matched whole, punctuation included: the last entry has a comma after "denied" where
// the two before it have a full stop. A text that differs in one such character ends as
// kOvErrorInternal.
const struct {
    const char* text;
    int code;
} kRefusals[] = {
    {"file not found", kErrorFileNotFound},
    {"Invalid URL.", kOvErrorInvalidArgument},
    {"Target directory doesn't exist.", kOvErrorInvalidArgument},
    {"cannot pause file already completed", kErrorAlreadyDownloaded},
    {"Permission denied. Can't validate token (no file)", kErrorChallenge},
    {"Permission denied. Can't validate token (invalid file size)", kErrorChallenge},
    {"Permission denied, Can't validate token (invalid token)", kErrorChallenge},
};

// The words of the answer's "status", by state number.
const char* const kStatusWords[] = {
    nullptr,        "SEARCHING", "WAITING", "DOWNLOADING", "PAUSED", "COMPLETE", "INSUFFICIENTDISKSPACE",
    "DISCONNECTED", "NOTFOUND",  "MOVING",  "FORBIDDEN",
};

// The array index is the state number, so "paused" gives 4 and reordering kStatusWords would
// change the reported states. The search starts at 1 because slot 0 holds no word.
int32_t stateOf(const char* word) {
    for (size_t state = 1; state < std::size(kStatusWords); ++state) {
        if (_ov_equalsNoCase(word, kStatusWords[state])) {
            return static_cast<int32_t>(state);
        }
    }
    return OV_STATE_UNKNOWN;
}

}  // namespace

int _ov_errorFromResponse(const char* answer, const char* url) {
    if (answer == nullptr || url == nullptr) {
        return kOvErrorInternal;
    }
    // Only the presence of the string counts here, so it wins over an entry under url, whatever
    // either says.
    if (_ov_own(_ov_jsonGetString(answer, "error")) != nullptr) {
        return kOvErrorInvalidArgument;
    }
    const OvOwnedText refusal = _ov_own(_ov_jsonGetString(answer, url));
    for (const auto& known : kRefusals) {
        if (_ov_equalsNoCase(refusal.get(), known.text)) {
            return known.code;
        }
    }
    return kOvErrorInternal;
}

std::string _ov_refusalText(const char* answer, const char* url) {
    if (answer == nullptr || url == nullptr) {
        return {};
    }
    // An empty string under "error" still counts as found: the result is then empty and url is not
    // consulted.
    OvOwnedText text = _ov_own(_ov_jsonGetString(answer, "error"));
    if (text == nullptr) {
        text = _ov_own(_ov_jsonGetString(answer, url));
    }
    return text != nullptr ? std::string(text.get()) : std::string();
}

// The code is taken as given, not derived from the answer. With the words "file not found" and the
// note "(x)", the detail becomes "file not found (x)"; without words the note is dropped.
int _ov_failRefused(int code, const char* answer, const char* url, const std::string& note) {
    std::string words = _ov_refusalText(answer, url);
    if (words.empty()) {
        return _ov_fail(code);
    }
    if (!note.empty()) {
        words += " " + note;
    }
    _ov_setLastErrorDetail(code, words.c_str());
    return -1;
}

// This text ends in a full stop, unlike "file not found" in kRefusals, so the two lookups cannot
// stand in for each other.
int _ov_errorFromAttributesAnswer(const char* answer, const char* url) {
    const OvOwnedText refusal = _ov_own(_ov_jsonGetString(answer, url));
    return _ov_equalsNoCase(refusal.get(), "File not found.") ? kErrorFileNotFound
           : _ov_equalsNoCase(refusal.get(), "Invalid URL.")  ? kOvErrorInvalidArgument
                                                              : kOvErrorInternal;
}

int _ov_readFileAttributes(const char* answer, const char* url, int32_t cid, ov_fileAttributes* record) {
    if (answer == nullptr || url == nullptr || record == nullptr) {
        return kOvErrorInternal;
    }
    // Tested before the status, so an answer holding both gives 24 and leaves the record
    // untouched.
    if (_ov_jsonIsTrue(answer, "resetdownload")) {
        return kErrorDownloadReset;
    }
    const OvOwnedText status = _ov_own(_ov_jsonGetString(answer, "status"));
    if (status == nullptr) {
        return _ov_errorFromAttributesAnswer(answer, url);
    }
    if ((record->url = _ov_copyBytes(url, std::strlen(url))) == nullptr) {
        return kOvErrorMemory;
    }
    record->cid = cid;
    record->status = stateOf(status.get());
    // Stored without _ov_own, since the record must keep the string after this function returns.
    record->path = _ov_jsonGetString(answer, "path");
    record->size = _ov_jsonGetNumber(answer, "size");
    record->uniqueRecv = _ov_jsonGetNumber(answer, "uniquerecv");
    record->progress = _ov_jsonGetNumber(answer, "progress");
    record->downloadRate = _ov_jsonGetNumber(answer, "downloadrate");
    record->errorString = _ov_jsonGetString(answer, "errorstring");
    record->error = _ov_jsonGetNumber(answer, "error");
    record->subError = _ov_jsonGetNumber(answer, "suberror");
    record->verifiedContentMd5 = _ov_jsonGetString(answer, "verifiedcontentmd5");
    record->totalRecv = _ov_jsonGetNumber(answer, "totalrecv");
    return kOvErrorSuccess;
}

// Absent members overwrite the old values with 0 or null, so nothing from an earlier answer
// lingers; a null answer changes nothing.
void _ov_readClientAttributes(const char* answer, ov_clientAttributes* record) {
    if (answer == nullptr || record == nullptr) {
        return;
    }
    record->isOnline = _ov_jsonIsTrue(answer, "isonline") ? 1 : 0;
    record->shareRate = _ov_jsonGetNumber(answer, "sharerate");
    record->downloadRate = _ov_jsonGetNumber(answer, "downloadrate");
    record->version = static_cast<int32_t>(_ov_jsonGetNumber(answer, "version"));
    record->acceptedEula = _ov_jsonIsTrue(answer, "acceptedeula") ? 1 : 0;
    record->executableVersion = _ov_jsonGetString(answer, "executableversion");
    record->configurationVersion = _ov_jsonGetString(answer, "configurationversion");
    record->uploadsPausedUntil = _ov_jsonGetNumber(answer, "uploadspauseduntil");
}
