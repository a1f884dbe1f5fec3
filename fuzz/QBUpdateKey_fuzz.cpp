// Signature texts and keys as a configuration server hands them out: the first line is the
// signature's hexadecimal text, the rest the key (PEM) and the content checked against it.
#include <cstddef>
#include <cstdint>
#include <string>

#include "QBFuzzSupport.h"
#include "QBUpdateKey.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    QBFuzz::setUp();
    const std::string input = QBFuzz::text(data, size);
    const size_t newline = input.find('\n');
    const std::string signature = input.substr(0, newline);
    const std::string rest = newline == std::string::npos ? "" : input.substr(newline + 1);
    std::string bytes;
    if (QBUpdateKey::hexToBytes(signature, bytes)) {
        QBFuzz::check(bytes.size() * 2 == signature.size(), "wrong byte count", signature);
    }
    const std::string pemKey = QBUpdateKey::derFromPem(rest);
    QBUpdateKey::verify(signature, rest, pemKey);
    std::string builtIn;
    QBUpdateKey::hexToBytes(QBUpdateKey::PRODUCTION_KEY_HEX, builtIn);
    QBFuzz::check(!QBUpdateKey::verify(signature, rest, builtIn) || !signature.empty(), "empty signature accepted",
                  signature);
    return 0;
}
