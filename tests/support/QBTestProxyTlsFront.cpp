/*
 * Decrypts what a client sends, passes it to a plain loopback connection and encrypts what comes
 * back. The constructor loads the identity into one SSL_CTX before the server thread starts;
 * _serve waits out a hold, makes an SSL object from that context and connects upstream only after
 * the handshake. The handshake count and the hold flag are atomic because the test and the server
 * thread share them.
 */
#include "QBTestProxyTlsFront.h"

#include "QBTestLoopback.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

namespace {

constexpr int kTlsFrontSliceMs = 50;
constexpr int kIdleMs = 10000;

int connectUpstream(const std::string& endpoint) {
    const size_t colon = endpoint.rfind(':');
    return qbtest::connectLoopback(static_cast<uint16_t>(std::atoi(endpoint.c_str() + colon + 1)));
}

}  // namespace

QBTestProxyTlsFront::QBTestProxyTlsFront(const std::string& identityPem, const std::string& upstream)
    : m_upstream(upstream) {
    m_ctx = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate_chain_file(m_ctx, identityPem.c_str());
    SSL_CTX_use_PrivateKey_file(m_ctx, identityPem.c_str(), SSL_FILETYPE_PEM);
    // A client that went away must not end the test through SIGPIPE from OpenSSL's writes.
    m_server.start([this](int fd) { _serve(fd); }, true);
}

QBTestProxyTlsFront::~QBTestProxyTlsFront() {
    // The thread makes SSL objects from the context, so it must end before the context is freed.
    m_server.stop();
    SSL_CTX_free(m_ctx);
}

std::string QBTestProxyTlsFront::endpoint() const {
    return m_server.endpoint();
}

void QBTestProxyTlsFront::_serve(int fd) {
    // Bounds each blocking read in SSL_accept and SSL_read to 5 seconds, so a silent client cannot
    // keep the thread.
    timeval timeout{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    while (m_hold && !m_server.stopping()) {
        ::poll(nullptr, 0, 5);
    }
    SSL* ssl = SSL_new(m_ctx);
    SSL_set_fd(ssl, fd);
    // After a failed handshake upstream stays -1, and the upstream server sees no connection.
    const int upstream = SSL_accept(ssl) == 1 ? connectUpstream(m_upstream) : -1;
    if (upstream >= 0) {
        ++m_handshakes;
        char buffer[16384];
        int idleMs = 0;
        bool open = true;
        while (open && !m_server.stopping() && idleMs < kIdleMs) {
            pollfd entries[2] = {};
            entries[0].fd = fd;
            entries[0].events = POLLIN;
            entries[1].fd = upstream;
            entries[1].events = POLLIN;
            // OpenSSL may hold decrypted bytes of a record it has already taken off the socket,
            // which poll would not report. The poll is then skipped and revents stays 0, so
            // upstream waits for a later turn.
            if (SSL_pending(ssl) == 0 && ::poll(entries, 2, kTlsFrontSliceMs) <= 0) {
                idleMs += kTlsFrontSliceMs;
                continue;
            }
            idleMs = 0;
            if (SSL_pending(ssl) > 0 || (entries[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
                const int n = SSL_read(ssl, buffer, sizeof buffer);
                if (n > 0) {
                    open = ::send(upstream, buffer, static_cast<size_t>(n), MSG_NOSIGNAL) == n;
                } else {
                    // WANT_READ means no application data yet, as when the receive timeout runs
                    // out in mid-record; anything else ends the relay.
                    open = SSL_get_error(ssl, n) == SSL_ERROR_WANT_READ;
                }
            }
            if (open && (entries[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
                const ssize_t n = ::recv(upstream, buffer, sizeof buffer, 0);
                open = n > 0 && SSL_write(ssl, buffer, static_cast<int>(n)) == n;
            }
        }
        ::close(upstream);
    }
    // The error queue belongs to the thread, which serves further connections; entries left in it
    // could mislead a later SSL_get_error.
    ERR_clear_error();
    SSL_set_quiet_shutdown(ssl, 1);
    SSL_free(ssl);
}
