/*
 * Speaks just enough HTTP to fetch a body over a blocking socket. Both the one-shot fetch and the
 * client-API request go through Exchange, which sends the request, collects the head, and then
 * reads the body either by its announced length or up to the peer's close. The two differ in who
 * keeps the connection: fetch opens one for each URL and redirect and closes it unless the caller
 * asks for it, while _ov_apiRequest leaves it in the handle for the next call. The one state
 * shared between threads is the atomic time limit, read anew for each connect and each exchange.
 */
#include "OvHttp.h"

#include <errno.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "OvHandle.h"
#include "OvLastError.h"
#include "OvText.h"
#include "PlatformSocket.h"

namespace {

constexpr int kDefaultPort = 9421;
constexpr long kMaxOverridePort = 65533;  // the service listens on the port and the two above it
constexpr int kDefaultTimeLimitMs = 30000;
constexpr size_t kHeadLimit = 4096;
constexpr size_t kStatusLineStart = 9;  // "HTTP/1.0 "
constexpr size_t kMaxContentLength = 10485760;
constexpr size_t kBodyStep = 1048576;
constexpr int kMaxRedirects = 10;
constexpr int kHttpPort = 80;

std::atomic<int> g_timeLimitMs{kDefaultTimeLimitMs};

// A decimal number of digits only, no greater than max; -1 otherwise.
long parseNumber(const char* text, long max) {
    if (text == nullptr || *text == '\0') {
        return -1;
    }
    long value = 0;
    for (const char* p = text; *p != '\0'; ++p) {
        if (*p < '0' || *p > '9') {
            return -1;
        }
        value = value * 10 + (*p - '0');
        // Checking after each digit keeps the value from overflowing however long the text is.
        // With a maximum of 65535, "65536" gives -1, as do "+80" and " 80", while "0" gives 0.
        if (value > max) {
            return -1;
        }
    }
    return value;
}

void applyTimeLimit(int fd) {
    const int ms = g_timeLimitMs.load();
    timeval limit{};
    // 1500 ms becomes 1 s and 500000 microseconds; tv_usec must stay below one million.
    limit.tv_sec = ms / 1000;
    limit.tv_usec = (ms % 1000) * 1000;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
}

// Finishes a connect that a signal interrupted: waits for the socket to become writable.
bool finishInterruptedConnect(int fd) {
    pollfd entry{fd, POLLOUT, 0};
    int ready;
    do {
        ready = ::poll(&entry, 1, g_timeLimitMs.load());
    } while (ready < 0 && errno == EINTR);
    // poll also wakes up for a connect that failed, so SO_ERROR has the last word. The connect
    // itself goes on after the signal and must not simply be started again.
    int error = 0;
    socklen_t length = sizeof error;
    return ready > 0 && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
}

// Returns false so that a step can set the error and give up in a single return statement.
bool fail(int code) {
    _ov_setLastError(code);
    return false;
}

// One GET exchange, in the order of its steps. The connection is "ended" when the body ran to the
// peer's close, so it cannot carry another request.
class Exchange {
public:
    // The descriptor is borrowed: the caller closes it. An object serves one exchange only, since
    // the counters below are not reset.
    explicit Exchange(int fd) : m_fd(fd) {}
    ~Exchange() { std::free(m_body); }

    char* run(const char* path, const char* host, const char* userAgent, char** outHead,
              size_t* outBodyLength, bool* ended) {
        if (path == nullptr || host == nullptr || userAgent == nullptr) {
            fail(kOvErrorInvalidArgument);
            return nullptr;
        }
        // Applied here as well as on connecting, so a changed limit also reaches a kept-alive
        // connection.
        applyTimeLimit(m_fd);
        if (!_sendRequest(path, host, userAgent) || !_receiveHead()) {
            return nullptr;
        }
        // Three cases: 0 means a refused length with the error already set, a negative value means
        // no length line, and a positive value is the exact size to read.
        const long contentLength = _contentLength();
        if (contentLength == 0 || !(contentLength < 0 ? _readToClose() : _readSizedBody(contentLength))) {
            return nullptr;
        }
        // The head copy is the last step that can fail, so the length and the ended flag are
        // written only for a successful exchange.
        if (outHead != nullptr && (*outHead = _ov_copyBytes(m_head, m_headLength)) == nullptr) {
            return nullptr;
        }
        if (outBodyLength != nullptr) {
            *outBodyLength = m_bodyLength;
        }
        if (ended != nullptr) {
            *ended = m_ended;
        }
        char* body = m_body;
        // Ownership passes to the caller here; without this the destructor would free the block
        // being returned.
        m_body = nullptr;
        return body;
    }

private:
    bool _sendRequest(const char* path, const char* host, const char* userAgent) {
        std::string request;
        try {
            // Asking as HTTP/1.0 matters: a server must not answer such a request with a chunked
            // body, and nothing here could decode one.
            request = std::string("GET /") + path + " HTTP/1.0\r\nHost: " + host +
                      "\r\nUser-Agent: " + userAgent + "\r\nConnection: keep-alive\r\n\r\n";
        } catch (const std::bad_alloc&) {
            return fail(kOvErrorMemory);
        }
        // A send may take only part of the request, so the loop carries on from the first unsent
        // byte.
        for (size_t done = 0; done < request.size();) {
            const ssize_t sent = PlatformSocketSend(m_fd, request.data() + done, request.size() - done);
            if (sent <= 0) {
                return fail(kOvErrorNetwork);
            }
            done += static_cast<size_t>(sent);
        }
        return true;
    }

    bool _receiveHead() {
        for (size_t searched = 0;;) {
            // If 100 bytes end in "\r\n\r" and the next read brings "\n", the search resumes at 97
            // and finds the blank line there.
            const size_t from = searched > 3 ? searched - 3 : 0;  // the blank line may straddle two reads
            searched = m_received;
            if (const void* blank = ::memmem(m_head + from, m_received - from, "\r\n\r\n", 4)) {
                m_headLength = static_cast<size_t>(static_cast<const char*>(blank) - m_head) + 4;
                return m_received >= kStatusLineStart || fail(kOvErrorNetwork);
            }
            // Also keeps the receive below from being asked for 0 bytes, whose result of 0 would
            // look like a closed connection.
            if (m_received == kHeadLimit) {
                return fail(kOvErrorNetwork);
            }
            // The read may run past the blank line; those extra bytes stay in m_head, and both
            // body readers copy them out first.
            const ssize_t got = PlatformSocketRecv(m_fd, m_head + m_received, kHeadLimit - m_received);
            if (got <= 0) {
                return fail(kOvErrorNetwork);
            }
            m_received += static_cast<size_t>(got);
        }
    }

    // The value of "Content-Length: " (case-sensitive) when the head holds one and it lies in
    // 1..10485760; 0 with error 4 when it does not; -1 when the head has none.
    long _contentLength() {
        static const char kName[] = "Content-Length: ";
        const void* found = ::memmem(m_head, m_headLength, kName, sizeof kName - 1);
        if (found == nullptr) {
            return -1;
        }
        long value = 0;
        // The scan stays inside the head, because the blank line that ends it is not a digit.
        for (const char* p = static_cast<const char*>(found) + sizeof kName - 1; *p >= '0' && *p <= '9';
             ++p) {
            value = value * 10 + (*p - '0');
            // Leaving at the first value over the limit prevents overflow, and the test below then
            // refuses it.
            if (value > static_cast<long>(kMaxContentLength)) {
                break;
            }
        }
        if (value < 1 || value > static_cast<long>(kMaxContentLength)) {
            fail(kOvErrorMemory);
            return 0;
        }
        return value;
    }

    bool _readSizedBody(long contentLength) {
        const size_t length = static_cast<size_t>(contentLength);
        // The part of the body that came with the head: 700 bytes received with a head of 200 give
        // 500, so a length of 1000 leaves 500 to read.
        const size_t start = m_received - m_headLength;
        // More bytes than announced do not belong to this body, so the answer is refused.
        if (start > length) {
            return fail(kOvErrorNetwork);
        }
        if ((m_body = static_cast<char*>(std::malloc(length + 1))) == nullptr) {
            return fail(kOvErrorMemory);
        }
        std::memcpy(m_body, m_head + m_headLength, start);
        for (m_bodyLength = start; m_bodyLength < length;) {
            // Asks only for what is missing, so nothing behind this answer is taken off the
            // connection.
            const ssize_t got = PlatformSocketRecv(m_fd, m_body + m_bodyLength, length - m_bodyLength);
            if (got <= 0) {
                return fail(kOvErrorNetwork);
            }
            m_bodyLength += static_cast<size_t>(got);
        }
        m_body[length] = '\0';
        return true;
    }

    bool _readToClose() {
        // Room for what has already arrived plus 1 MiB: 500 early bytes give 1049076, and the
        // buffer doubles once 1049075 are in use.
        size_t capacity = m_received - m_headLength + kBodyStep;
        if ((m_body = static_cast<char*>(std::calloc(capacity, 1))) == nullptr) {
            return fail(kOvErrorMemory);
        }
        m_bodyLength = m_received - m_headLength;
        std::memcpy(m_body, m_head + m_headLength, m_bodyLength);
        for (;;) {
            if (m_bodyLength + 1 == capacity) {  // full: one byte stays for the NUL
                // Held apart from m_body, because a failed realloc leaves the old block alive for
                // the destructor to free.
                char* grown = static_cast<char*>(std::realloc(m_body, capacity * 2));
                if (grown == nullptr) {
                    return fail(kOvErrorMemory);
                }
                std::memset(grown + capacity, 0, capacity);
                m_body = grown;
                capacity *= 2;
            }
            // The growth step above ensures that at least one byte is asked for, so a result of 0
            // can only mean that the peer closed.
            const ssize_t got = PlatformSocketRecv(m_fd, m_body + m_bodyLength, capacity - 1 - m_bodyLength);
            if (got == 0) {
                break;
            }
            if (got < 0) {
                return fail(kOvErrorNetwork);  // a reset or the time limit: the body may be cut
            }
            m_bodyLength += static_cast<size_t>(got);
        }
        m_body[m_bodyLength] = '\0';
        // Tells _ov_apiRequest that this connection is used up.
        m_ended = true;
        return true;
    }

    int m_fd;
    // Only the first m_received bytes are set; m_headLength marks where the head stops and early
    // body bytes begin.
    char m_head[kHeadLimit];
    size_t m_received = 0;
    size_t m_headLength = 0;
    char* m_body = nullptr;
    size_t m_bodyLength = 0;
    bool m_ended = false;
};

char* fetch(const char* userAgent, const char* url, int* outSocket, size_t* outBodyLength,
            int redirectsLeft) {
    static const char kScheme[] = "http://";
    if (url == nullptr || userAgent == nullptr || std::strncmp(url, kScheme, sizeof kScheme - 1) != 0 ||
        std::strchr(url + sizeof kScheme - 1, '/') == nullptr) {
        fail(kOvErrorInvalidArgument);
        return nullptr;
    }
    char* host = nullptr;
    char* path = nullptr;
    // Stays 80 unless the URL names a port.
    int port = kHttpPort;
    if (!_ov_parseUrl(url, &host, &path, &port)) {
        return nullptr;
    }
    const int fd = _ov_connect(host, port);
    char* head = nullptr;
    char* body = fd < 0 ? nullptr : _ov_httpGet(path, host, userAgent, fd, &head, outBodyLength);
    std::free(host);
    std::free(path);
    // No body also means no head to free, because the exchange hands out the head copy only
    // together with a body.
    if (body == nullptr) {
        if (fd >= 0) {
            ::close(fd);
        }
        return nullptr;
    }
    // In "HTTP/1.1 302 Found" the number starts at offset 9, which gives 302.
    const long status = std::strtol(head + kStatusLineStart, nullptr, 10);
    // Has to be taken before the head is freed on the next line.
    char* location = status >= 300 && status < 400 ? _ov_lineValue(head, "Location: ") : nullptr;
    std::free(head);
    if (status == 200) {
        if (outSocket != nullptr) {
            *outSocket = fd;
        } else {
            ::close(fd);
        }
        return body;
    }
    ::close(fd);
    std::free(body);
    // Reached by any status other than 200 that offers no target, for instance a 404 or a 301
    // without the line.
    if (location == nullptr) {
        fail(kOvErrorNetwork);
        return nullptr;
    }
    if (redirectsLeft == 0) {
        std::free(location);
        fail(kOvErrorNetwork);
        return nullptr;
    }
    // The old connection and body are already gone, so a chain of redirects holds one socket at a
    // time. Starting from 10, up to eleven requests can be made; a redirect in the eleventh answer
    // is an error.
    body = fetch(userAgent, location, outSocket, outBodyLength, redirectsLeft - 1);
    std::free(location);
    return body;
}

}  // namespace

int _ov_localPort() {
    // An unset variable, "0", "70000" and "94x" all lead to the default port. The environment is
    // read on every call.
    const long port = parseNumber(std::getenv("QZE_OVERRIDE_PROXY_PORT"), kMaxOverridePort);
    return port >= 1 ? static_cast<int>(port) : kDefaultPort;
}

void _ov_setNetworkTimeLimitMs(int milliseconds) {
    g_timeLimitMs = milliseconds >= 1 ? milliseconds : kDefaultTimeLimitMs;
}

int _ov_networkTimeLimitMs() {
    return g_timeLimitMs.load();
}

int _ov_connect(const char* host, int port) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (host == nullptr || port < 1 || port > 65535 || ::getaddrinfo(host, nullptr, &hints, &found) != 0 ||
        found == nullptr) {
        _ov_setLastError(kOvErrorInvalidArgument);
        return -1;
    }
    // Only the first address is tried. It is copied out so that the list can be freed, and the
    // port is filled in by hand because the lookup was given no service.
    sockaddr_in address{};
    std::memcpy(&address, found->ai_addr, sizeof address);
    ::freeaddrinfo(found);
    address.sin_port = htons(static_cast<uint16_t>(port));

    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        _ov_setLastError(kOvErrorNetwork);
        return -1;
    }
    applyTimeLimit(fd);  // bounds the blocking connect too
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 &&
        !(errno == EINTR && finishInterruptedConnect(fd))) {
        ::close(fd);
        _ov_setLastError(kOvErrorNetwork);
        return -1;
    }
    return fd;
}

char* _ov_httpGet(const char* path, const char* host, const char* userAgent, int socket, char** outHead,
                  size_t* outBodyLength) {
    // Cleared first, so the caller can free it after any failure.
    if (outHead != nullptr) {
        *outHead = nullptr;
    }
    Exchange exchange(socket);
    return exchange.run(path, host, userAgent, outHead, outBodyLength, nullptr);
}

bool _ov_parseUrl(const char* url, char** outHost, char** outPath, int* port) {
    if (url == nullptr || outHost == nullptr || outPath == nullptr || port == nullptr) {
        return fail(kOvErrorInvalidArgument);
    }
    const char* separator = std::strstr(url, "://");
    if (separator == nullptr) {
        return fail(kOvErrorInvalidArgument);
    }
    const char* hostStart = separator + 3;
    const char* slash = std::strchr(hostStart, '/');
    const size_t hostPart =
        slash != nullptr ? static_cast<size_t>(slash - hostStart) : std::strlen(hostStart);
    const char* colon = static_cast<const char*>(std::memchr(hostStart, ':', hostPart));
    const size_t hostLength = colon != nullptr ? static_cast<size_t>(colon - hostStart) : hostPart;
    if (hostLength == 0) {
        return fail(kOvErrorInvalidArgument);
    }
    long parsedPort = -1;
    if (colon != nullptr) {
        char digits[8] = {};
        const size_t count = hostPart - hostLength - 1;
        // At most 7 characters fit, which leaves the zeroed last byte as terminator; "host:" with
        // nothing behind the colon fails in parseNumber.
        if (count >= sizeof digits) {
            return fail(kOvErrorInvalidArgument);
        }
        std::memcpy(digits, colon + 1, count);
        if ((parsedPort = parseNumber(digits, 65535)) < 1) {
            return fail(kOvErrorInvalidArgument);
        }
    }
    char* host = _ov_copyBytes(hostStart, hostLength);
    char* path = host == nullptr ? nullptr
                                 : _ov_copyBytes(slash != nullptr ? slash + 1 : "",
                                                 slash != nullptr ? std::strlen(slash + 1) : 0);
    // Both copies must exist before either output is written, so a failure leaves the caller's
    // variables alone.
    if (path == nullptr) {
        std::free(host);
        return false;
    }
    *outHost = host;
    *outPath = path;
    if (parsedPort > 0) {
        *port = static_cast<int>(parsedPort);
    }
    return true;
}

char* _ov_fetchUrl(const char* userAgent, const char* url, int* outSocket, size_t* outBodyLength) {
    return fetch(userAgent, url, outSocket, outBodyLength, kMaxRedirects);
}

char* _ov_apiRequest(OvHandle* handle, const char* path) {
    if (handle == nullptr || path == nullptr) {
        fail(kOvErrorInvalidArgument);
        return nullptr;
    }
    if (handle->socket < 0) {
        handle->socket = _ov_connect("127.0.0.1", _ov_localPort());
        if (handle->socket < 0) {
            // Replaces the code set by _ov_connect, so callers see "service not reachable"
            // whatever the cause.
            fail(kOvErrorNotInstalled);
            return nullptr;
        }
    }
    bool ended = false;
    Exchange exchange(handle->socket);
    char* body = exchange.run(path, "localhost", handle->userAgent != nullptr ? handle->userAgent : "",
                              nullptr, nullptr, &ended);
    // After a failure the rest of an answer may still be on its way and would be read as the start
    // of the next one, so the connection is dropped. The request is not repeated here.
    if (body == nullptr || ended) {
        ::close(handle->socket);
        handle->socket = -1;
    }
    return body;
}

bool _ov_pingClient(const char* userAgent) {
    char url[80];
    // With a five-digit port the URL has 57 characters, well within the buffer.
    std::snprintf(url, sizeof url, "http://127.0.0.1:%d/api?function=ping&installcpcode=-1", _ov_localPort());
    // Any 200 answer with a body counts as success; unlike _ov_checkClient, this does not look for
    // "pong".
    char* body = _ov_fetchUrl(userAgent, url, nullptr, nullptr);
    std::free(body);
    return body == nullptr;
}
