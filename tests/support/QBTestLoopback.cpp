/*
 * Provides the socket and HTTP text primitives for loopback peers. Listeners are built on
 * bindLoopback, and receiveMore waits through waitReadable before it appends to the caller's
 * buffer, which httpRequestLength then measures for a complete request. Waits are cut into slices
 * so that a stop flag set by another thread is noticed soon. The functions keep no state between
 * calls; the caller owns each descriptor returned and closes it.
 */
#include "QBTestLoopback.h"

#include <arpa/inet.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <random>
#include <thread>

namespace qbtest {

// The address is left with port 0, which makes the kernel pick a free one; getsockname then reads
// the choice back. On failure port is left untouched.
int bindLoopback(uint16_t& port, int type) {
    const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return -1;
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof addr;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length) != 0) {
        ::close(fd);
        return -1;
    }
    port = ntohs(addr.sin_port);
    return fd;
}

namespace {

// Tests by binding and closing at once, so the answer holds only for that moment and reserves
// nothing.
bool tcpPortFree(uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return false;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return free;
}

}  // namespace

uint16_t freeLoopbackPorts(int count) {
    std::random_device random;
    for (int attempt = 0; attempt < 200; ++attempt) {
        // Yields 20000 to 31999, below 32768 where Linux starts its ephemeral ports by default.
        // The whole run is then probed, and one taken port discards it for a new random start.
        const uint16_t port = static_cast<uint16_t>(20000 + random() % 12000);
        bool free = true;
        for (int offset = 0; offset < count && free; ++offset) {
            free = tcpPortFree(static_cast<uint16_t>(port + offset));
        }
        if (free) {
            return port;
        }
    }
    return 0;
}

int listenLoopback(uint16_t& port, int backlog) {
    const int fd = bindLoopback(port);
    if (fd >= 0 && ::listen(fd, backlog) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// The kernel hands out an unused port and the socket is closed again without listening, so
// connections to it are refused. The result is 0 when no socket could be bound.
uint16_t closedLoopbackPort() {
    uint16_t port = 0;
    const int fd = bindLoopback(port);
    if (fd >= 0) {
        ::close(fd);
    }
    return port;
}

int connectLoopback(uint16_t port, in_addr_t address) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(address);
    addr.sin_port = htons(port);
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool writeAll(int fd, const char* bytes, size_t size) {
    size_t sent = 0;
    // A send may take only part of the bytes, so the loop goes on from where the last one ended.
    while (sent < size) {
        const ssize_t n = ::send(fd, bytes + sent, size - sent, MSG_NOSIGNAL);
        if (n <= 0) {
            return false;
        }
        sent += static_cast<size_t>(n);
    }
    return true;
}

bool waitReadable(int fd, int timeoutMs, const std::atomic<bool>& stop, int sliceMs) {
    // Time is counted in whole slices: 120 ms in slices of 50 makes up to three polls, about 150
    // ms. A failed poll also uses up a slice.
    for (int waited = 0; waited < timeoutMs && !stop; waited += sliceMs) {
        pollfd entry{};
        entry.fd = fd;
        entry.events = POLLIN;
        if (::poll(&entry, 1, sliceMs) > 0) {
            return true;
        }
    }
    return false;
}

bool pauseUnlessStopped(int ms, const std::atomic<bool>& stop, int sliceMs) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
        if (stop) {
            return false;
        }
        // A pause shorter than a slice sleeps just its own length; a longer one may overrun by up
        // to a slice.
        std::this_thread::sleep_for(std::chrono::milliseconds(ms < sliceMs ? ms : sliceMs));
    }
    return true;
}

bool holdUnlessClosed(int fd, int ms, const std::atomic<bool>& stop, int sliceMs) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
        if (stop) {
            return false;
        }
        // Only the peer's end of the stream wakes the wait: bytes it sends stay unread.
        pollfd entry{};
        entry.fd = fd;
        entry.events = POLLRDHUP;
        // The wait is cut to ms when that is shorter than a slice. POLLHUP, POLLERR and POLLNVAL
        // are reported without being asked for, so a broken connection ends the hold too.
        if (::poll(&entry, 1, ms < sliceMs ? ms : sliceMs) > 0 &&
            (entry.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0) {
            return false;
        }
    }
    return true;
}

void blockSigpipeOnThisThread() {
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
}

size_t httpContentLength(const std::string& head) {
    size_t pos = 0;
    // Each round moves to the line after the next CRLF, which also skips the request or status
    // line. The 15 is the length of "content-length:", and strtoull skips the blanks after it.
    while ((pos = head.find("\r\n", pos)) != std::string::npos) {
        pos += 2;
        if (strncasecmp(head.c_str() + pos, "content-length:", 15) == 0) {
            return static_cast<size_t>(std::strtoull(head.c_str() + pos + 15, nullptr, 10));
        }
    }
    return 0;
}

std::string httpHeader(const std::string& head, const std::string& name) {
    const size_t headEnd = head.find("\r\n\r\n");
    // Keeps the CRLF that ends the last header line, because the loop accepts a line only when it
    // finds its end; the body is left out.
    const std::string lines = head.substr(0, headEnd == std::string::npos ? head.size() : headEnd + 2);
    size_t pos = lines.find("\r\n");
    while (pos != std::string::npos) {
        pos += 2;
        const size_t end = lines.find("\r\n", pos);
        if (end == std::string::npos) {
            break;
        }
        // The length check keeps the colon lookup inside this line, and the colon right after the
        // name stops "Range" from matching "Range-Unit: x".
        if (end - pos > name.size() && lines[pos + name.size()] == ':' &&
            strncasecmp(lines.c_str() + pos, name.c_str(), name.size()) == 0) {
            size_t first = pos + name.size() + 1;
            size_t last = end;
            while (first < last && (lines[first] == ' ' || lines[first] == '\t')) {
                ++first;
            }
            while (last > first && (lines[last - 1] == ' ' || lines[last - 1] == '\t')) {
                --last;
            }
            return lines.substr(first, last - first);
        }
        pos = end;
    }
    return std::string();
}

std::string httpResponse(int status, const std::string& reason, const std::vector<std::string>& headers,
                         const std::string& body) {
    std::string out = "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\n";
    out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    for (const std::string& line : headers) {
        out += line + "\r\n";
    }
    return out + "\r\n" + body;
}

size_t httpRequestLength(const std::string& bytes) {
    const size_t headEnd = bytes.find("\r\n\r\n");
    if (headEnd == std::string::npos) {
        return 0;
    }
    // The 4 is the blank line's CRLFCRLF: with headEnd at 40 and a Content-Length of 10 the
    // request is 54 bytes long. Bytes beyond that belong to the next request and are not counted.
    const size_t total = headEnd + 4 + httpContentLength(bytes.substr(0, headEnd + 2));
    return bytes.size() >= total ? total : 0;
}

bool receiveMore(int fd, std::string& pending, size_t maxBytes, int timeoutMs,
                 const std::atomic<bool>& stop) {
    // The limit is checked before reading, so pending may end up to 16384 bytes above maxBytes
    // before the next call refuses.
    if (pending.size() > maxBytes || !waitReadable(fd, timeoutMs, stop)) {
        return false;
    }
    char buffer[16384];
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) {
        return false;
    }
    pending.append(buffer, static_cast<size_t>(n));
    return true;
}

}  // namespace qbtest
