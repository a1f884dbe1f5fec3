#include "QBTestHttpServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <strings.h>

namespace {

constexpr int kSliceMs = 50;
constexpr int kRequestTimeoutMs = 5000;
constexpr size_t kMaxRequestBytes = 1 << 20;

// The Content-Length of a request head, 0 when it has none.
size_t contentLength(const std::string& head) {
    size_t pos = 0;
    while ((pos = head.find("\r\n", pos)) != std::string::npos) {
        pos += 2;
        if (strncasecmp(head.c_str() + pos, "content-length:", 15) == 0) {
            return static_cast<size_t>(std::strtoull(head.c_str() + pos + 15, nullptr, 10));
        }
    }
    return 0;
}

bool writeAll(int fd, const std::string& bytes) {
    size_t sent = 0;
    while (sent < bytes.size()) {
        const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) {
            return false;
        }
        sent += static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

// Read by the leak checker of sanitizer builds. Tests that serve PAC scripts evaluate them with
// libpacparser, whose release leaks its copy of each URL it evaluates.
extern "C" __attribute__((visibility("default"), used)) const char* __lsan_default_suppressions() {
    return "leak:pacparser_find_proxy\n";
}

QBTestHttpServer::QBTestHttpServer() {
    m_listenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(m_listenFd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(m_listenFd, 16);
    socklen_t length = sizeof addr;
    ::getsockname(m_listenFd, reinterpret_cast<sockaddr*>(&addr), &length);
    m_port = ntohs(addr.sin_port);
    m_thread = std::thread([this] { _run(); });
}

QBTestHttpServer::~QBTestHttpServer() {
    m_stop = true;
    m_thread.join();
    ::close(m_listenFd);
}

std::string QBTestHttpServer::endpoint() const {
    return "127.0.0.1:" + std::to_string(m_port);
}

std::string QBTestHttpServer::url(const std::string& path) const {
    return "http://" + endpoint() + path;
}

void QBTestHttpServer::addReply(Reply reply) {
    std::lock_guard<std::mutex> guard(m_lock);
    m_replies.push_back(std::move(reply));
}

void QBTestHttpServer::addReply(const std::string& bytes) {
    Reply reply;
    reply.pieces.push_back(bytes);
    addReply(std::move(reply));
}

void QBTestHttpServer::setHandler(Handler handler) {
    std::lock_guard<std::mutex> guard(m_lock);
    m_handler = std::move(handler);
}

std::vector<std::string> QBTestHttpServer::requests() const {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_requests;
}

std::string QBTestHttpServer::response(int status, const std::string& reason, const std::string& body,
                                       const std::vector<std::string>& headers) {
    std::string out = "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\n";
    out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    for (const std::string& line : headers) {
        out += line + "\r\n";
    }
    return out + "\r\n" + body;
}

QBTestHttpServer::Reply QBTestHttpServer::silent(int holdMs) {
    Reply reply;
    reply.holdMs = holdMs;
    return reply;
}

bool QBTestHttpServer::_waitReadable(int fd, int timeoutMs) const {
    for (int waited = 0; waited < timeoutMs && !m_stop; waited += kSliceMs) {
        pollfd entry{};
        entry.fd = fd;
        entry.events = POLLIN;
        if (::poll(&entry, 1, kSliceMs) > 0) {
            return true;
        }
    }
    return false;
}

bool QBTestHttpServer::_pause(int ms) const {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
        if (m_stop) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(ms < kSliceMs ? ms : kSliceMs));
    }
    return true;
}

void QBTestHttpServer::_run() {
    while (!m_stop) {
        if (!_waitReadable(m_listenFd, kSliceMs)) {
            continue;
        }
        const int fd = ::accept4(m_listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            continue;
        }
        ++m_connections;
        _serve(fd);
        ::close(fd);
    }
}

bool QBTestHttpServer::_readRequest(int fd, std::string& pending, std::string& request) {
    for (;;) {
        const size_t headEnd = pending.find("\r\n\r\n");
        if (headEnd != std::string::npos) {
            const size_t total = headEnd + 4 + contentLength(pending.substr(0, headEnd + 2));
            if (pending.size() >= total) {
                request = pending.substr(0, total);
                pending.erase(0, total);
                return true;
            }
        }
        if (pending.size() > kMaxRequestBytes || !_waitReadable(fd, kRequestTimeoutMs)) {
            return false;
        }
        char buffer[16384];
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) {
            return false;
        }
        pending.append(buffer, static_cast<size_t>(n));
    }
}

QBTestHttpServer::Reply QBTestHttpServer::_nextReply(const std::string& request) {
    Handler handler;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_requests.push_back(request);
        if (!m_replies.empty()) {
            Reply reply = std::move(m_replies.front());
            m_replies.pop_front();
            return reply;
        }
        handler = m_handler;
    }
    if (handler) {
        return handler(request);
    }
    Reply reply;
    reply.pieces.push_back(response(404, "Not Found", std::string()));
    return reply;
}

void QBTestHttpServer::_serve(int fd) {
    std::string pending;
    std::string request;
    while (!m_stop && _readRequest(fd, pending, request)) {
        const Reply reply = _nextReply(request);
        for (const std::string& piece : reply.pieces) {
            if (!_pause(reply.pauseMs) || !writeAll(fd, piece)) {
                return;
            }
        }
        if (!_pause(reply.holdMs) || reply.closeAfter) {
            return;
        }
    }
}
