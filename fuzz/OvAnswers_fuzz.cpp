// The client-API library's readers of the service's answers: refusal codes and the two attribute
// records. The input's first line is the URL the caller gave, the rest the answer.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "OvAnswers.h"
#include "OvInstallDir.h"
#include "OvRequests.h"
#include "QBFuzzSupport.h"

namespace {

// Null passes, so a field the reader left unset is accepted; any other text must be
// NUL-terminated, because strlen walks it before the limit is compared.
void checkText(const char* text, size_t limit, const char* what) {
    QBFuzz::check(text == nullptr || std::strlen(text) <= limit, what);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    QBFuzz::setUp();
    const std::string input = QBFuzz::text(data, size);
    // Without a newline the whole input becomes the URL and the answer is empty, so the readers
    // also meet an empty answer.
    const size_t newline = input.find('\n');
    const std::string url = input.substr(0, newline);
    const std::string text = newline == std::string::npos ? std::string() : input.substr(newline + 1);
    const char* answer = text.c_str();  // up to the first NUL, as the exports see it
    // Bounds every copied text below. It can be less than text.size(): for the bytes "ab", NUL,
    // "cd" it is 2, not 5.
    const size_t length = std::strlen(answer);

    const int error = _ov_errorFromResponse(answer, url.c_str());
    QBFuzz::check(error == 1 || error == 3 || error == 13 || error == 22 || error == 25,
                  "unknown refusal code", text);

    // Zeroed first, so pointers the reader never sets stay null and can be passed to the checks
    // and to free whatever the result.
    ov_fileAttributes file{};
    const int read = _ov_readFileAttributes(answer, url.c_str(), 9, &file);
    QBFuzz::check(read == 0 || read == 1 || read == 3 || read == 13 || read == 24, "unknown read result",
                  text);
    // A result of 0 is success; any other code must leave url null, while the checks that follow
    // hold for both outcomes.
    QBFuzz::check(read == 0 || file.url == nullptr, "a failed read filled the record", text);
    QBFuzz::check(file.status >= 0 && file.status <= 10, "state out of range", text);
    checkText(file.path, length, "path longer than the answer");
    checkText(file.errorString, length, "error text longer than the answer");
    checkText(file.verifiedContentMd5, length, "md5 longer than the answer");
    std::free(file.url);
    std::free(file.path);
    std::free(file.errorString);
    std::free(file.verifiedContentMd5);

    ov_clientAttributes client{};
    _ov_readClientAttributes(answer, &client);
    QBFuzz::check(client.isOnline == 0 || client.isOnline == 1, "isOnline not 0 or 1", text);
    checkText(client.executableVersion, length, "version longer than the answer");
    checkText(client.configurationVersion, length, "configuration longer than the answer");
    std::free(client.executableVersion);
    std::free(client.configurationVersion);

    // Left uninitialised, so the copy itself must write the terminator, even for an empty answer,
    // within kOvPathLimit bytes.
    char detail[kOvPathLimit];
    _ov_copyDetail(detail, answer);
    QBFuzz::check(std::strlen(detail) <= kOvPathLimit - 1, "detail overran its buffer", text);
    return 0;
}
