/*
 * Holds one client connection to a loopback port and cuts what arrives into HTTP responses.
 * _receive() is the one method that takes bytes off the socket, and it appends them to m_pending.
 * The reading methods take their share from there, so bytes beyond one response stay for the next
 * call. Once m_closed is set, nothing more is received.
 */
#include "QBTestHttpConnection.h"

#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>

#include "PlatformSocket.h"
#include "QBTestAsUser.h"
#include "QBTestLoopback.h"

namespace qbtest {

namespace {

// Checked before each receive, so m_pending can pass it by at most one 64 KiB buffer.
constexpr size_t kMaxResponseBytes = size_t(1) << 31;

}  // namespace

std::string HttpConnection::Response::header(const std::string& name) const {
    return httpHeader(head, name);
}

HttpConnection::HttpConnection(uint16_t port) : m_fd(connectLoopback(port)) {}

HttpConnection::HttpConnection(uint16_t port, const std::string& account) {
    if (account.empty()) {
        m_fd = connectLoopback(port);
        return;
    }
    runAsUser(account, [&] {
        m_fd = connectLoopback(port);
        return m_fd >= 0;
    });
}

HttpConnection::HttpConnection(uint16_t port, uid_t user, gid_t group) {
    runAsIds(user, group, {group}, [&] {
        m_fd = connectLoopback(port);
        return m_fd >= 0;
    });
}

// m_processOwn makes the destructor close the socket through the same platform functions that
// opened it. After a failed connect m_fd returns to -1, so it is not closed twice.
HttpConnection::HttpConnection(uint16_t port, ProcessOwn) : m_processOwn(true) {
    m_fd = PlatformSocketOpenTcp();
    if (m_fd >= 0 && PlatformSocketConnect(m_fd, htonl(INADDR_LOOPBACK), port) != 0) {
        PlatformSocketClose(m_fd);
        m_fd = -1;
    }
}

HttpConnection::~HttpConnection() {
    if (m_fd >= 0) {
        if (m_processOwn) {
            PlatformSocketClose(m_fd);
        } else {
            ::close(m_fd);
        }
    }
}

bool HttpConnection::send(const std::string& bytes) {
    return connected() && writeAll(m_fd, bytes);
}

bool HttpConnection::shutdownSending() {
    return connected() && ::shutdown(m_fd, SHUT_WR) == 0;
}

HttpConnection::Response HttpConnection::exchange(const std::string& request, int timeoutMs) {
    if (!send(request)) {
        return Response();
    }
    // The request decides this, because an answer to HEAD may carry a Content-Length with no body
    // behind it.
    return read(request.rfind("HEAD ", 0) == 0, timeoutMs);
}

HttpConnection::Response HttpConnection::read(bool answersHead, int timeoutMs) {
    Response response;
    size_t headEnd;
    while ((headEnd = m_pending.find("\r\n\r\n")) == std::string::npos) {
        if (!_receive(timeoutMs)) {
            return response;
        }
    }
    // The head keeps the line end of its last header, while all four bytes of the separator leave
    // m_pending.
    response.head = m_pending.substr(0, headEnd + 2);
    m_pending.erase(0, headEnd + 4);
    const size_t blank = response.head.find(' ');
    if (blank != std::string::npos) {
        // atoi stops at the first character that is no digit, so "HTTP/1.1 404 Not Found" gives
        // 404.
        response.status = std::atoi(response.head.c_str() + blank + 1);
    }
    const std::string length = response.header("Content-Length");
    // These answers have no body whatever their headers say, and waiting for one would run into
    // the timeout.
    if (answersHead || response.status == 204 || response.status == 304) {
        response.complete = true;
    } else if (!length.empty()) {
        const size_t size = static_cast<size_t>(std::strtoull(length.c_str(), nullptr, 10));
        while (m_pending.size() < size && _receive(timeoutMs)) {
        }
        // If the connection ends or the wait runs out early, the body holds what came and complete
        // stays false. Bytes beyond size belong to the next response.
        response.complete = m_pending.size() >= size;
        response.body = m_pending.substr(0, size);
        m_pending.erase(0, response.body.size());
    } else {
        // Without a length the body runs until the connection ends, so a mere timeout leaves the
        // response incomplete.
        while (_receive(timeoutMs)) {
        }
        response.body = std::move(m_pending);
        m_pending.clear();
        response.complete = m_closed;
    }
    return response;
}

bool HttpConnection::closedByServer(int timeoutMs) {
    // One receive is enough: it brings bytes, notes the end, or times out. Unread bytes make the
    // result false even when the server has closed.
    if (m_pending.empty() && !m_closed) {
        _receive(timeoutMs);
    }
    return m_pending.empty() && m_closed;
}

std::string HttpConnection::readUntilClosed(int timeoutMs) {
    while (_receive(timeoutMs)) {
    }
    std::string bytes;
    bytes.swap(m_pending);
    return bytes;
}

std::string HttpConnection::readAvailable() {
    pollfd entry{};
    entry.fd = m_fd;
    entry.events = POLLIN;
    // (_receive's wait returns at once for a socket found readable.)
    while (connected() && ::poll(&entry, 1, 0) > 0 && _receive(1)) {
    }
    std::string bytes;
    bytes.swap(m_pending);
    return bytes;
}

HttpConnection::Heard HttpConnection::heard(int timeoutMs) {
    // Bytes already taken off the socket are reported before an end that followed them.
    if (!m_pending.empty()) {
        return Heard::Bytes;
    }
    if (!connected() || m_closed) {
        return Heard::End;
    }
    pollfd entry{};
    entry.fd = m_fd;
    entry.events = POLLIN;
    if (::poll(&entry, 1, timeoutMs) <= 0) {
        return Heard::Nothing;
    }
    char byte;
    // Peeking leaves the byte in the socket for a later read, and MSG_DONTWAIT keeps the call from
    // blocking if the poll result no longer holds.
    const ssize_t n = ::recv(m_fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n > 0) {
        return Heard::Bytes;
    }
    // These errors mean there is no news yet. Other errors and an orderly close count as the end.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
        return Heard::Nothing;
    }
    return Heard::End;
}

bool HttpConnection::_receive(int timeoutMs) {
    const std::atomic<bool> never{false};
    if (!connected() || m_closed || m_pending.size() > kMaxResponseBytes || !waitReadable(m_fd, timeoutMs, never)) {
        return false;
    }
    char buffer[65536];
    const ssize_t n = ::recv(m_fd, buffer, sizeof buffer, 0);
    if (n <= 0) {
        // A reset counts as closed too. After another error m_closed stays false, so a later call
        // may try again.
        m_reset = n < 0 && errno == ECONNRESET;
        m_closed = n == 0 || m_reset;
        return false;
    }
    m_pending.append(buffer, static_cast<size_t>(n));
    return true;
}

}  // namespace qbtest
