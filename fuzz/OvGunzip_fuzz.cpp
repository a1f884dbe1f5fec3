// A downloaded body that claims to be gzip-encoded, decoded by the installer's decoder; what it
// accepts must be what the service's decoder makes of the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "OvGunzip.h"
#include "QBFuzzSupport.h"
#include "QBGzip.h"

namespace {

constexpr size_t kGunzipMaxInput = 1 << 16;

char* heapCopy(const uint8_t* data, size_t size) {
    char* copy = static_cast<char*>(std::malloc(size + 1));
    if (copy != nullptr && size > 0) {
        std::memcpy(copy, data, size);
    }
    return copy;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    QBFuzz::setUp();
    if (size > kGunzipMaxInput) {
        return 0;
    }
    char* body = heapCopy(data, size);
    size_t length = size;
    const bool decoded = _ov_gunzip(&body, &length);
    QBFuzz::check(decoded || (body == nullptr && length == 0), "a failure left the body");
    if (!decoded) {
        return 0;
    }
    QBFuzz::check(body[length] == '\0', "no NUL behind the decoded bytes");
    char* reference = heapCopy(data, size);
    size_t referenceLength = size;
    if (QBNetUngzipLimited(&reference, &referenceLength, 1 << 26)) {
        QBFuzz::check(referenceLength == length && std::memcmp(reference, body, length) == 0,
                      "decoders disagree");
    }
    std::free(reference);
    std::free(body);
    return 0;
}
