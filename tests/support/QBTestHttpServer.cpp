#include "QBTestHttpServer.h"

#include "QBTestLoopback.h"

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

}  // namespace

// Read by the leak checker of sanitizer builds. Tests that serve PAC scripts evaluate them with
// libpacparser, whose release leaks its copy of each URL it evaluates.
extern "C" __attribute__((visibility("default"), used)) const char* __lsan_default_suppressions() {
    return "leak:pacparser_find_proxy\n";
}

QBTestHttpServer::QBTestHttpServer() {
    m_server.start([this](int fd) { _serve(fd); });
}

QBTestHttpServer::~QBTestHttpServer() {
    m_server.stop();
}

std::string QBTestHttpServer::endpoint() const {
    return m_server.endpoint();
}

std::string QBTestHttpServer::url(const std::string& path) const {
    return "http://" + endpoint() + path;
}

void QBTestHttpServer::addReply(Reply reply) {
    m_script.add(std::move(reply));
}

void QBTestHttpServer::addReply(const std::string& bytes) {
    Reply reply;
    reply.pieces.push_back(bytes);
    addReply(std::move(reply));
}

void QBTestHttpServer::setHandler(Handler handler) {
    m_script.setHandler(std::move(handler));
}

std::vector<std::string> QBTestHttpServer::requests() const {
    return m_script.requests();
}

std::string QBTestHttpServer::response(int status, const std::string& reason, const std::string& body,
                                       const std::vector<std::string>& headers) {
    return qbtest::httpResponse(status, reason, headers, body);
}

QBTestHttpServer::Reply QBTestHttpServer::silent(int holdMs) {
    Reply reply;
    reply.holdMs = holdMs;
    return reply;
}

bool QBTestHttpServer::_readRequest(int fd, std::string& pending, std::string& request) {
    for (;;) {
        const size_t total = qbtest::httpRequestLength(pending);
        if (total > 0) {
            request = pending.substr(0, total);
            pending.erase(0, total);
            return true;
        }
        if (!qbtest::receiveMore(fd, pending, kMaxRequestBytes, kRequestTimeoutMs, m_server.stopping())) {
            return false;
        }
    }
}

QBTestHttpServer::Reply QBTestHttpServer::_nextReply(const std::string& request) {
    if (std::optional<Reply> scripted = m_script.next(request)) {
        return std::move(*scripted);
    }
    Reply reply;
    reply.pieces.push_back(response(404, "Not Found", std::string()));
    return reply;
}

void QBTestHttpServer::_serve(int fd) {
    std::string pending;
    std::string request;
    while (!m_server.stopping() && _readRequest(fd, pending, request)) {
        const Reply reply = _nextReply(request);
        const size_t writes = reply.pieces.size() + (reply.pieces.empty() ? 0 : reply.repeatLastPiece);
        for (size_t i = 0; i < writes; ++i) {
            const std::string& piece = reply.pieces[i < reply.pieces.size() ? i : reply.pieces.size() - 1];
            if (!qbtest::pauseUnlessStopped(reply.pauseMs, m_server.stopping()) ||
                !qbtest::writeAll(fd, piece)) {
                return;
            }
        }
        if (!qbtest::pauseUnlessStopped(reply.holdMs, m_server.stopping()) || reply.closeAfter) {
            return;
        }
    }
}
