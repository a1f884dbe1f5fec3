/*
 * Helpers shared by the requests to the client API: they build the start of a request, compare
 * answer texts, answer a write challenge, wait between retries and fill a caller's detail buffer.
 * The challenge step takes the string under a URL from an answer, stores its token in a file and
 * repeats the request on the same handle. The waits go through one atomic function pointer, loaded
 * at each call.
 */
#include "OvRequests.h"

#include <strings.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "OvFile.h"
#include "OvHttp.h"
#include "OvInstallDir.h"
#include "OvJson.h"
#include "OvLastError.h"

namespace {

constexpr const char* kChallengePrefix = "Challenge:";

void realSleep(int milliseconds) {
    timespec left{milliseconds / 1000, (milliseconds % 1000) * 1000000L};
    // A signal ends nanosleep early and leaves the rest in left, so the loop waits out the
    // remainder instead of starting again. For 1500 ms, left begins as 1 second and 500000000
    // nanoseconds.
    while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

std::atomic<OvSleepFunction> g_sleep{&realSleep};

// Writes the token as the whole content of the file, the hidden attribute cleared meanwhile.
bool writeToken(const char* path, const char* token) {
    _ov_setHidden(path, false);  // a missing file has none to clear
    const bool written = _ov_writeFile(path, "w", token, std::strlen(token));
    if (written) {
        _ov_setHidden(path, true);
    }
    return written;
}

}  // namespace

std::string _ov_requestStart(const char* function, int32_t cid) {
    return std::string("api?function=") + function + "&cid=" + std::to_string(cid) +
           "&apiversion=" + kOvApiVersion;
}

bool _ov_equalsNoCase(const char* text, const char* expected) {
    return text != nullptr && expected != nullptr && ::strcasecmp(text, expected) == 0;
}

bool _ov_beginsWith(const char* text, const char* prefix) {
    return text != nullptr && prefix != nullptr && ::strncasecmp(text, prefix, std::strlen(prefix)) == 0;
}

char* _ov_answerChallenge(OvHandle* handle, const char* url, const char* resendRequest, char* answer,
                          const char* targetPath, std::string* failure) {
    char* value = _ov_jsonGetString(answer, url);
    if (value == nullptr || std::strncmp(value, kChallengePrefix, std::strlen(kChallengePrefix)) != 0) {
        std::free(value);
        return answer;
    }
    std::free(answer);
    const char* token = value + std::strlen(kChallengePrefix);
    const bool hasToken = *token != '\0';
    // Cleared so that an old errno is not reported as the reason for a failed write.
    errno = 0;
    const bool written = hasToken && targetPath != nullptr && writeToken(targetPath, token);
    // Saved at once, since the calls that follow may change errno.
    const int writeErrno = errno;
    // The token points into value, so value can go only after the write.
    std::free(value);
    char* resent = written ? _ov_apiRequest(handle, resendRequest) : nullptr;
    if (resent == nullptr && failure != nullptr) {
        if (!hasToken) {
            *failure = "the service asked for a write-permission challenge without a token";
        } else if (!written) {
            *failure = "the write-permission challenge's token cannot be written to '" +
                       std::string(targetPath != nullptr ? targetPath : "") + "'" +
                       (writeErrno != 0 ? std::string(" (") + std::strerror(writeErrno) + ")" : std::string());
        } else {
            *failure = "the request repeated after the write-permission challenge got no answer";
        }
    }
    return resent;
}

void _ov_setSleepFunction(OvSleepFunction sleep) {
    g_sleep = sleep != nullptr ? sleep : &realSleep;
}

void _ov_sleepMs(int milliseconds) {
    g_sleep.load()(milliseconds);
}

void _ov_copyDetail(char* detail, const char* text) {
    if (detail == nullptr) {
        return;
    }
    size_t length = text != nullptr ? std::strlen(text) : 0;
    // The byte at text[length] is the first one left out. With a limit of 260 and a three-byte
    // character at offsets 258 to 260, length goes from 259 to 258 and the whole character is
    // dropped.
    if (length > kOvPathLimit - 1) {
        length = kOvPathLimit - 1;
        // Step back over continuation bytes to the start of the character that was cut.
        while (length > 0 && (static_cast<unsigned char>(text[length]) & 0xC0) == 0x80) {
            --length;
        }
    }
    if (length > 0) {
        std::memcpy(detail, text, length);
    }
    detail[length] = '\0';
}
