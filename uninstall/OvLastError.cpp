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
    const size_t length = detail == nullptr ? 0 : std::min(std::strlen(detail), sizeof t_lastErrorDetail - 1);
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
