// The uninstaller's HTTP client reading an answer: the input is everything the peer sends before
// it closes the connection.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "OvHttp.h"
#include "QBFuzzSupport.h"

namespace {

constexpr size_t kHttpMaxInput = 65536;  // stays inside the socket buffers, so no writer thread is needed

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    QBFuzz::setUp();
    if (size > kHttpMaxInput) {
        return 0;
    }
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
        return 0;
    }
    int sendBuffer = 1 << 20;
    ::setsockopt(pair[1], SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof sendBuffer);
    const bool written = size == 0 || ::send(pair[1], data, size, MSG_NOSIGNAL) == static_cast<ssize_t>(size);
    ::shutdown(pair[1], SHUT_WR);
    if (written) {
        _ov_setNetworkTimeLimitMs(1000);
        char* head = nullptr;
        size_t length = 0;
        char* body = _ov_httpGet("p", "h", "a", pair[0], &head, &length);
        if (body != nullptr) {
            // The head runs through the first blank line (it may hold NUL bytes); the body is
            // everything behind it.
            const void* blank = ::memmem(data, size, "\r\n\r\n", 4);
            QBFuzz::check(blank != nullptr, "an answer without a blank line");
            const size_t headLength = static_cast<size_t>(static_cast<const uint8_t*>(blank) - data) + 4;
            QBFuzz::check(headLength <= 4096 && headLength + length == size,
                          "body and head are not the answer");
            QBFuzz::check(std::memcmp(head, data, headLength) == 0 && head[headLength] == '\0',
                          "head is not the start of the answer");
            QBFuzz::check(std::memcmp(body, data + headLength, length) == 0 && body[length] == '\0',
                          "body is not the rest of the answer");
        }
        std::free(head);
        std::free(body);
    }
    ::close(pair[0]);
    ::close(pair[1]);
    return 0;
}
