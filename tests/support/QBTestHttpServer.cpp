/*
 * Answers HTTP requests on the loopback server's thread, which hands each accepted connection to
 * _serve. There a loop reads one whole request, logs its head, picks a reply and writes it piece
 * by piece, until a reply, a failed read or write, or the stop ends the connection. The test's
 * thread meanwhile adds replies and reads the logs; the heads are shared under m_lock. The static
 * builders only put together bytes or Reply values and touch no server state.
 */
#include "QBTestHttpServer.h"

#include "QBTestLoopback.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <strings.h>

namespace {

constexpr int kServerSliceMs = 50;
// Passed to each receiveMore call, so it is not one limit for a whole connection.
constexpr int kServerRequestTimeoutMs = 5000;
// Room for a request body of several MiB (log uploads); still a bound on what a test keeps.
constexpr size_t kMaxServerRequestBytes = 16 << 20;

}  // namespace

// Read by the leak checker of sanitizer builds. Tests that serve PAC scripts evaluate them with
// libpacparser, whose release leaks its copy of each URL it evaluates.
extern "C" __attribute__((visibility("default"), used)) const char* __lsan_default_suppressions() {
    // Matches leaks with this function in their allocation stack; other leaks are still reported.
    return "leak:pacparser_find_proxy\n";
}

QBTestHttpServer::QBTestHttpServer() {
    m_server.start([this](int fd) { _serve(fd); });
}

QBTestHttpServer::~QBTestHttpServer() {
    // Must come first: m_server is declared before the script and the logs, so by itself it would
    // be destroyed after them, while its thread could still be using them.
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

std::string QBTestHttpServer::rawResponse(const std::string& statusLine, const std::vector<std::string>& headers,
                                          const std::string& body) {
    std::string out = statusLine + "\r\n";
    for (const std::string& line : headers) {
        out += line + "\r\n";
    }
    return out + "\r\n" + body;
}

// With no pieces _writePieces succeeds at once, and _serve goes straight to the hold.
QBTestHttpServer::Reply QBTestHttpServer::silent(int holdMs) {
    Reply reply;
    reply.holdMs = holdMs;
    return reply;
}

// Replays the order in which _writePieces would write, repeats included, and stops once enough is
// gathered. Pieces "ab" and "c" with two repeats give "abccc", so bytes = 4 keeps "abcc". The
// reply's own pauses, cut and reset are not carried over.
QBTestHttpServer::Reply QBTestHttpServer::stalled(const Reply& reply, size_t bytes, int holdMs) {
    std::string written;
    const size_t writes = reply.pieces.size() + (reply.pieces.empty() ? 0 : reply.repeatLastPiece);
    for (size_t i = 0; i < writes && written.size() < bytes; ++i) {
        written += reply.pieces[std::min(i, reply.pieces.size() - 1)];
    }
    Reply out;
    out.pieces = {written.substr(0, bytes)};
    out.holdMs = holdMs;
    return out;
}

QBTestHttpServer::Reply QBTestHttpServer::dripping(int pauseMs, int count) {
    Reply reply;
    reply.pieces = {"HTTP/1.1 200 OK\r\n", "X"};
    reply.pauseMs = pauseMs;
    // The "X" in pieces is the first of the count, the repeats are the rest: a count of 5 gives 4
    // repeats.
    reply.repeatLastPiece = count - 1;
    return reply;
}

QBTestHttpServer::Reply QBTestHttpServer::endlessHead(size_t totalBytes) {
    constexpr size_t kLine = 32768;
    Reply reply;
    // "X-Filler: " takes 10 bytes and CR LF 2, so with kLine - 12 fillers the line is exactly
    // 32768 bytes.
    reply.pieces = {"HTTP/1.1 200 OK\r\n", "X-Filler: " + std::string(kLine - 12, 'f') + "\r\n"};
    reply.repeatLastPiece = static_cast<int>(totalBytes / kLine);
    return reply;
}

// pending outlives the call: bytes that arrived beyond this request stay in it and start the next
// one.
bool QBTestHttpServer::_readRequest(int fd, std::string& pending, std::string& request) {
    for (;;) {
        const size_t total = qbtest::httpRequestLength(pending);
        if (total > 0) {
            request = pending.substr(0, total);
            pending.erase(0, total);
            return true;
        }
        if (!qbtest::receiveMore(fd, pending, kMaxServerRequestBytes, kServerRequestTimeoutMs,
                                 m_server.stopping())) {
            return false;
        }
    }
}

QBTestHttpServer::Reply QBTestHttpServer::_nextReply(const std::string& request) {
    if (std::optional<Reply> scripted = m_script.nextQueued(request)) {
        return std::move(*scripted);
    }
    // The shared pointer keeps the bytes alive while the answer is built, even if the test
    // replaces the path meanwhile.
    if (const std::shared_ptr<const ServedFile> file = _servedFile(request)) {
        return fileReply(request, file->bytes, file->headers);
    }
    if (std::optional<Reply> handled = m_script.handle(request)) {
        return std::move(*handled);
    }
    return _notFound(request);
}

void QBTestHttpServer::_serve(int fd) {
    const size_t connection = _beginConnection();
    std::string pending;
    std::string request;
    while (!m_server.stopping() && _readRequest(fd, pending, request)) {
        _logHead(connection, request);
        const Reply reply = _nextReply(request);
        // The order matters: a cut or failed write skips the hold, and a reply that closes is
        // still held first.
        const bool more = _writePieces(fd, reply) &&
                          qbtest::holdUnlessClosed(fd, reply.holdMs, m_server.stopping()) &&
                          !reply.closeAfter;
        if (!more) {
            if (reply.reset) {
                // A zero linger time makes the close that follows send a reset.
                const linger abort{1, 0};
                ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
            }
            return;
        }
    }
}

// Pauses, calls the hook, then writes, for each piece. The limit runs down across the pieces, and
// the piece that exceeds it is written in part.
bool QBTestHttpServer::_writePieces(int fd, const Reply& reply) {
    size_t allowed = reply.cutAfter;
    const size_t writes = reply.pieces.size() + (reply.pieces.empty() ? 0 : reply.repeatLastPiece);
    for (size_t i = 0; i < writes; ++i) {
        const std::string& piece = reply.pieces[std::min(i, reply.pieces.size() - 1)];
        const size_t size = std::min(piece.size(), allowed);
        if (!qbtest::pauseUnlessStopped(reply.pauseMs, m_server.stopping())) {
            return false;
        }
        if (m_pieceHook) {
            m_pieceHook(i, writes);
        }
        if (!qbtest::writeAll(fd, piece.data(), size)) {
            return false;
        }
        allowed -= size;
        if (size < piece.size()) {
            return false;
        }
    }
    // A cut at or beyond the reply's full length writes everything, yet still ends the connection.
    return reply.cutAfter == SIZE_MAX;
}

size_t QBTestHttpServer::_beginConnection() {
    std::lock_guard<std::mutex> guard(m_lock);
    m_heads.emplace_back();
    return m_heads.size() - 1;
}

void QBTestHttpServer::_logHead(size_t connection, const std::string& request) {
    const size_t headEnd = request.find("\r\n\r\n");
    std::lock_guard<std::mutex> guard(m_lock);
    // The 4 added bytes are the blank line's CR LF CR LF, so the logged head includes it and the
    // body is left out.
    m_heads[connection].push_back(request.substr(0, headEnd == std::string::npos ? request.size() : headEnd + 4));
}

std::vector<std::vector<std::string>> QBTestHttpServer::connectionHeads() const {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_heads;
}
