/*
 * Wraps the POSIX calls for IPv4 TCP sockets and sorts their errno values into classes a caller
 * can act on. A descriptor opened here is recorded in PlatformOwnSockets and taken out again on
 * close, so the two calls belong together. For a connect that does not block, the caller opens,
 * sets non-blocking mode, connects, then probes until the state is no longer PENDING.
 */
#include "PlatformSocket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "PlatformOwnSockets.h"

PlatformSocketErrorClass PlatformSocketClassifyError(int code) {
    switch (code) {
        case EAGAIN:
#if EWOULDBLOCK != EAGAIN
        // Has its own label only where the values differ, because two equal case labels do not
        // compile.
        case EWOULDBLOCK:
#endif
        case EINPROGRESS:
        case EALREADY:
            return PlatformSocketErrorClass::WOULD_BLOCK;
        case ENOTCONN:
            return PlatformSocketErrorClass::NOT_CONNECTED;
        case EINTR:
        case EADDRNOTAVAIL:
        case ECONNRESET:
        case ENOBUFS:
        case ECONNREFUSED:
        case EHOSTUNREACH:
            return PlatformSocketErrorClass::BENIGN;
        default:
            return PlatformSocketErrorClass::FATAL;
    }
}

int PlatformSocketLastError() {
    return errno;
}

PlatformSocket PlatformSocketOpenTcp() {
    const PlatformSocket s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (s != PLATFORM_INVALID_SOCKET) {
        PlatformOwnSockets::add(s);
    }
    return s;
}

bool PlatformSocketSetNonBlocking(PlatformSocket s) {
    int flags = ::fcntl(s, F_GETFL, 0);
    if (flags < 0) {
        return false;
    }
    // F_SETFL replaces the status flags as a whole, so the ones just read are passed back along
    // with O_NONBLOCK.
    return ::fcntl(s, F_SETFL, flags | O_NONBLOCK) == 0;
}

int PlatformSocketConnect(PlatformSocket s, uint32_t addressNet, uint16_t port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = addressNet;
    return ::connect(s, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
}

ssize_t PlatformSocketSend(PlatformSocket s, const void* buffer, size_t length) {
    ssize_t n;
    // EINTR is reported only when no byte was taken, so repeating the call sends nothing twice; a
    // short count is returned as it is.
    do {
        n = ::send(s, buffer, length, MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    return n;
}

ssize_t PlatformSocketRecv(PlatformSocket s, void* buffer, size_t length) {
    ssize_t n;
    do {
        n = ::recv(s, buffer, length, 0);
    } while (n < 0 && errno == EINTR);
    return n;
}

int PlatformSocketShutdown(PlatformSocket s, int how) {
    // Any value other than PLATFORM_SHUT_BOTH closes just the sending side.
    return ::shutdown(s, how == PLATFORM_SHUT_BOTH ? SHUT_RDWR : SHUT_WR);
}

int PlatformSocketClose(PlatformSocket s) {
    // Done while s still names this socket: after close, another thread may be given the same
    // number for a new one.
    PlatformOwnSockets::remove(s);
    return ::close(s);
}

int PlatformSocketPendingError(PlatformSocket s) {
    int error = 0;
    socklen_t length = sizeof error;
    if (::getsockopt(s, SOL_SOCKET, SO_ERROR, &error, &length) != 0) {
        return -1;
    }
    return error;
}

PlatformConnectState PlatformSocketProbeConnect(PlatformSocket s, int* error) {
    *error = 0;
    pollfd p{};
    p.fd = s;
    p.events = POLLOUT;
    int n = ::poll(&p, 1, 0);
    if (n < 0) {
        *error = errno;
        return PlatformConnectState::POLL_ERROR;
    }
    // No events within the zero timeout means the handshake is still under way.
    if (n == 0 || (p.revents & (POLLOUT | POLLERR | POLLHUP)) == 0) {
        return PlatformConnectState::PENDING;
    }
    // This read clears the error, so a failure's code is delivered once and the caller must keep
    // it.
    int pending = PlatformSocketPendingError(s);
    if (pending < 0) {
        *error = errno;
        return PlatformConnectState::FAILED;
    }
    if (pending != 0) {
        *error = pending;
        return PlatformConnectState::FAILED;
    }
    if ((p.revents & POLLOUT) == 0) {
        // In error or hung up without a recorded error: the connect never completed.
        *error = ECONNREFUSED;
        return PlatformConnectState::FAILED;
    }
    return PlatformConnectState::CONNECTED;
}

namespace {

// Shared by both address queries, which differ just in the system call passed in; the outputs stay
// untouched on failure.
int addressOf(int (*query)(int, sockaddr*, socklen_t*), PlatformSocket s, uint32_t* addressNet,
              uint16_t* port) {
    sockaddr_in addr{};
    socklen_t length = sizeof addr;
    if (query(s, reinterpret_cast<sockaddr*>(&addr), &length) != 0) {
        return PLATFORM_SOCKET_ERROR;
    }
    if (addr.sin_family != AF_INET) {
        // The query itself succeeded, so errno has to be set by hand for the caller.
        errno = EAFNOSUPPORT;
        return PLATFORM_SOCKET_ERROR;
    }
    *addressNet = addr.sin_addr.s_addr;
    *port = ntohs(addr.sin_port);
    return 0;
}

}  // namespace

int PlatformSocketLocalAddress(PlatformSocket s, uint32_t* addressNet, uint16_t* port) {
    return addressOf(::getsockname, s, addressNet, port);
}

int PlatformSocketPeerAddress(PlatformSocket s, uint32_t* addressNet, uint16_t* port) {
    return addressOf(::getpeername, s, addressNet, port);
}

int PlatformSocketSetNoDelay(PlatformSocket s) {
    int one = 1;
    return ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

int PlatformSocketPendingBytes(PlatformSocket s) {
    int n = 0;
    if (::ioctl(s, FIONREAD, &n) != 0) {
        return -1;
    }
    return n;
}

bool PlatformIsLoopbackAddress(uint32_t addressNet) {
    return (ntohl(addressNet) >> 24) == 127;
}
