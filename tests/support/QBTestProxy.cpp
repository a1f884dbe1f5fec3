/*
 * The server thread runs _serve for a connection: _readRequest collects bytes until one whole
 * request is there, the script records it and yields an action, and the action's pieces are
 * written before _serve returns, holds the connection or hands it to _relay. A handler set by the
 * test is called from _serve, so it runs on the server's thread. The waits get the server's
 * stopping flag or are cut into short slices, so that stopping does not have to sit out a long
 * hold or relay.
 */
#include "QBTestProxy.h"

#include "QBTestLoopback.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>

namespace {

constexpr int kProxySliceMs = 50;
constexpr int kProxyRequestTimeoutMs = 5000;
// Counted in slices: 10000 / 50 = 200 polls in a row without an event end a relay.
constexpr int kRelayIdleMs = 10000;
constexpr size_t kMaxProxyRequestBytes = 1 << 20;

// A connection to 127.0.0.0/8 only; -1 for any other address or on failure.
int connectLoopback(const std::string& destination) {
    const size_t colon = destination.rfind(':');
    if (colon == std::string::npos) {
        return -1;
    }
    in_addr address{};
    if (::inet_pton(AF_INET, destination.substr(0, colon).c_str(), &address) != 1 ||
        (ntohl(address.s_addr) >> 24) != 127) {
        return -1;
    }
    return qbtest::connectLoopback(static_cast<uint16_t>(std::atoi(destination.c_str() + colon + 1)),
                                   ntohl(address.s_addr));
}

}  // namespace

QBTestProxy::QBTestProxy() {
    // Started in the body, when m_script, which is declared after m_server and used by the thread,
    // has been constructed.
    m_server.start([this](int fd) { _serve(fd); });
}

QBTestProxy::~QBTestProxy() {
    // m_script is destroyed before m_server, so the thread has to end here, while the script it
    // uses still exists.
    m_server.stop();
}

std::string QBTestProxy::endpoint() const {
    return m_server.endpoint();
}

void QBTestProxy::addAction(Action action) {
    m_script.add(std::move(action));
}

void QBTestProxy::setHandler(Handler handler) {
    m_script.setHandler(std::move(handler));
}

std::vector<QBTestProxy::Request> QBTestProxy::requests() const {
    return m_script.requests();
}

QBTestProxy::Action QBTestProxy::connectEstablished(const std::string& headers, const std::string& extra) {
    Action action;
    // Each line in headers must bring its own "\r\n", since only the blank line that ends the head
    // is added. The extra bytes share the head's piece, so a client may receive them in the same
    // read.
    action.pieces.push_back("HTTP/1.1 200 Connection established\r\n" + headers + "\r\n" + extra);
    action.then = Action::TUNNEL;
    return action;
}

QBTestProxy::Action QBTestProxy::httpReply(int status, const std::string& reason,
                                           const std::vector<std::string>& headers, const std::string& body) {
    Action action;
    action.pieces.push_back(qbtest::httpResponse(status, reason, headers, body));
    return action;
}

QBTestProxy::Action QBTestProxy::socksReply(bool granted) {
    Action action;
    // The explicit length 1 keeps the NUL byte, which a plain C string would lose; 1 + 1 + 6 makes
    // the 8 bytes.
    action.pieces.push_back(std::string("\x00", 1) + static_cast<char>(granted ? 90 : 91) +
                            std::string(6, '\0'));
    action.then = granted ? Action::TUNNEL : Action::CLOSE;
    return action;
}

bool QBTestProxy::_readRequest(int fd, Request& request) {
    std::string pending;
    for (;;) {
        // The first byte tells the protocols apart: 4 is the SOCKS version and cannot begin an
        // HTTP method.
        if (!pending.empty() && pending[0] == 4) {
            // SOCKS 4: version, command, port (2), address (4), user id ending in NUL.
            if (pending.size() > 8 && pending.find('\0', 8) != std::string::npos) {
                // The search for the NUL began at offset 8 because the port and address before it
                // may hold zero bytes themselves.
                request.socks = true;
                request.bytes = pending;
                char address[INET_ADDRSTRLEN] = {};
                ::inet_ntop(AF_INET, pending.data() + 4, address, sizeof address);
                // The port is big-endian: bytes 0x1F 0x90 give (31 << 8) | 144 = 8080. Without the
                // casts a byte of 0x80 or more could be sign-extended.
                const unsigned port =
                    (static_cast<unsigned char>(pending[2]) << 8) | static_cast<unsigned char>(pending[3]);
                request.destination = std::string(address) + ":" + std::to_string(port);
                return true;
            }
        } else {
            const size_t total = qbtest::httpRequestLength(pending);
            if (total > 0) {
                request.bytes = pending.substr(0, total);
                if (pending.compare(0, 8, "CONNECT ") == 0) {
                    const size_t end = pending.find(' ', 8);
                    request.destination = pending.substr(8, end - 8);
                }
                return true;
            }
        }
        if (!qbtest::receiveMore(fd, pending, kMaxProxyRequestBytes, kProxyRequestTimeoutMs,
                                 m_server.stopping())) {
            // The request is incomplete, so _serve returns without recording it or using up an
            // action.
            return false;
        }
    }
}

QBTestProxy::Action QBTestProxy::_nextAction(const Request& request) {
    // A default Action has no pieces and CLOSE, so an unscripted connection ends without a byte
    // written.
    return m_script.next(request).value_or(Action());
}

void QBTestProxy::_serve(int fd) {
    Request request;
    if (!_readRequest(fd, request)) {
        return;
    }
    const Action action = _nextAction(request);
    for (const std::string& piece : action.pieces) {
        // The pause comes before the first piece too: two pieces with a pauseMs of 100 take about
        // 200 ms.
        if (!qbtest::pauseUnlessStopped(action.pauseMs, m_server.stopping()) ||
            !qbtest::writeAll(fd, piece)) {
            return;
        }
    }
    if (action.then == Action::TUNNEL) {
        _relay(fd, action.relayTo.empty() ? request.destination : action.relayTo);
    } else if (action.then == Action::HOLD) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(action.holdMs);
        char buffer[4096];
        while (!m_server.stopping() && std::chrono::steady_clock::now() < end) {
            // Bytes that arrive during the hold are read and dropped, so that a recv of 0 or less
            // shows the client has gone and ends the hold early.
            if (qbtest::waitReadable(fd, kProxySliceMs, m_server.stopping()) &&
                ::recv(fd, buffer, sizeof buffer, 0) <= 0) {
                return;
            }
        }
    }
}

void QBTestProxy::_relay(int client, const std::string& destination) {
    const int upstream = connectLoopback(destination);
    // The scripted reply has already been written, so the client sees that answer and then the end
    // of the connection.
    if (upstream < 0) {
        return;
    }
    char buffer[16384];
    int idleMs = 0;
    while (!m_server.stopping() && idleMs < kRelayIdleMs) {
        pollfd entries[2] = {};
        entries[0].fd = client;
        entries[0].events = POLLIN;
        entries[1].fd = upstream;
        entries[1].events = POLLIN;
        if (::poll(entries, 2, kProxySliceMs) <= 0) {
            idleMs += kProxySliceMs;
            continue;
        }
        idleMs = 0;
        bool open = true;
        for (int i = 0; i < 2 && open; ++i) {
            // A hang-up or error counts as readable: recv then gives the remaining bytes, or 0 or
            // -1, which ends the relay.
            if ((entries[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) {
                continue;
            }
            const ssize_t n = ::recv(entries[i].fd, buffer, sizeof buffer, 0);
            // An end or failure on one side ends both directions; a half-closed connection is not
            // kept going.
            open = n > 0 && qbtest::writeAll(i == 0 ? upstream : client, buffer, static_cast<size_t>(n));
        }
        if (!open) {
            break;
        }
    }
    ::close(upstream);
}
