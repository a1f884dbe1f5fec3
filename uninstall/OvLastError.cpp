#include "OvLastError.h"

#include <algorithm>
#include <cstring>

namespace {

// The library may be loaded with dlopen after the program started, so the slot must not use the
// static TLS block.
__attribute__((tls_model("global-dynamic"))) thread_local int t_lastError = 0;
// A fixed buffer, so that storing a detail can neither fail nor allocate.
__attribute__((tls_model("global-dynamic"))) thread_local char t_lastErrorDetail[512] = "";

}  // namespace

void _ov_setLastError(int code) {
    t_lastError = code;
    t_lastErrorDetail[0] = '\0';
}

void _ov_setLastErrorDetail(int code, const char* detail) {
    t_lastError = code;
    const size_t whole = detail == nullptr ? 0 : std::strlen(detail);
    size_t length = std::min(whole, sizeof t_lastErrorDetail - 1);
    // A text that is cut ends before the character that would not fit whole (UTF-8).
    while (length < whole && length > 0 && (static_cast<unsigned char>(detail[length]) & 0xC0) == 0x80) {
        --length;
    }
    if (length > 0) {
        std::memcpy(t_lastErrorDetail, detail, length);
    }
    t_lastErrorDetail[length] = '\0';
}

const char* _ov_getLastErrorDetailTls() {
    return t_lastErrorDetail;
}

int _ov_getLastErrorTls() {
    return t_lastError;
}
