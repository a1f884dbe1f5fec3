#include "OvLastError.h"

namespace {

// The library may be loaded with dlopen after the program started, so the slot must not use the
// static TLS block.
__attribute__((tls_model("global-dynamic"))) thread_local int t_lastError = 0;

}  // namespace

void _ov_setLastError(int code) {
    t_lastError = code;
}

int _ov_getLastErrorTls() {
    return t_lastError;
}
