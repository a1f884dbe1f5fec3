// A signature text from client.ini (the first line) and the downloaded body it is checked
// against (the rest): the installer's check must agree with the service's on every pair.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "OvSignature.h"
#include "QBFuzzSupport.h"
#include "QBUpdateKey.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    QBFuzz::setUp();
    // The check logs its failures; a folder that cannot exist keeps the log away from the machine.
    static const bool quiet = ::setenv("QB_INSTALL_DIR", "/dev/null/fuzz", 1) == 0;
    (void)quiet;
    const std::string input = QBFuzz::text(data, size);
    const size_t newline = input.find('\n');
    const std::string signature = input.substr(0, newline);
    const std::string body = newline == std::string::npos ? "" : input.substr(newline + 1);

    unsigned char bytes[512];
    size_t length = sizeof bytes;
    const bool converted = _ov_hexToBytes(signature.c_str(), bytes, &length);
    QBFuzz::check(length <= sizeof bytes && length <= signature.size() / 2, "more bytes than pairs",
                  signature);

    const bool accepted = _ov_checkAgainstSignature(body.data(), body.size(), "u", signature.c_str());
    const std::string pairs = signature.substr(0, signature.size() / 2 * 2);
    const bool service = converted && length == pairs.size() / 2 && !body.empty() &&
                         QBUpdateKey::verify(pairs, body, QBUpdateKey::publicKeyDer(false));
    QBFuzz::check(accepted == service, "the checks disagree", signature);
    return 0;
}
