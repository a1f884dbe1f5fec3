// The uninstaller's flat readers of outside text: JSON values found by key, escapes, "key=value"
// lines and URL splitting. The input's first line is the key, the rest the text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "OvHttp.h"
#include "OvJson.h"
#include "OvText.h"
#include "QBFuzzSupport.h"

namespace {

size_t takeLength(char* text) {
    const size_t length = text == nullptr ? 0 : std::strlen(text);
    std::free(text);
    return length;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    QBFuzz::setUp();
    const std::string input = QBFuzz::text(data, size);
    const size_t newline = input.find('\n');
    const std::string key = input.substr(0, newline);
    const std::string text = newline == std::string::npos ? std::string() : input.substr(newline + 1);
    const char* json = text.c_str();  // up to the first NUL, as the callers see it
    const size_t length = std::strlen(json);

    const char* value = _ov_jsonFindValue(json, key.c_str());
    QBFuzz::check(value == nullptr || (value > json && value <= json + length), "value outside the text",
                  text);
    QBFuzz::check(takeLength(_ov_jsonGetString(json, key.c_str())) <= length, "string longer than the text");
    (void)_ov_jsonGetNumber(json, key.c_str());
    (void)_ov_jsonIsNull(json, key.c_str());
    (void)_ov_jsonIsTrue(json, key.c_str());
    QBFuzz::check(takeLength(_ov_jsonUnescape(json)) <= length, "unescaping made the text longer");
    QBFuzz::check(takeLength(_ov_lineValue(json, key.c_str())) <= length, "line value longer than the text");

    char* host = nullptr;
    char* path = nullptr;
    int port = 80;
    if (_ov_parseUrl(key.c_str(), &host, &path, &port)) {
        QBFuzz::check(port >= 1 && port <= 65535, "port out of range", key);
        QBFuzz::check(std::strlen(host) + std::strlen(path) < key.size(), "pieces longer than the URL", key);
        std::free(host);
        std::free(path);
    }
    char out[kOvBase64BufferSize];
    (void)_ov_base64Encode(key.c_str(), out);
    std::free(_ov_urlEncode(key.c_str()));
    return 0;
}
