// Test helper: a TLS front on 127.0.0.1 (an ephemeral port) that ends TLS with a given identity
// and relays the plain bytes both ways to an upstream endpoint on 127.0.0.1 (for instance a
// QBTestHttpServer), one connection at a time, on its own thread. Every wait is bounded, and the
// destructor stops and joins the thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "QBTestLoopbackServer.h"

typedef struct ssl_ctx_st SSL_CTX;

class QBTestProxyTlsFront {
public:
    // identityPem: a PEM file holding the certificate (chain) and its private key.
    QBTestProxyTlsFront(const std::string& identityPem, const std::string& upstream);
    ~QBTestProxyTlsFront();
    QBTestProxyTlsFront(const QBTestProxyTlsFront&) = delete;
    QBTestProxyTlsFront& operator=(const QBTestProxyTlsFront&) = delete;

    uint16_t port() const { return m_server.port(); }
    // "127.0.0.1:port"
    std::string endpoint() const;
    // Connections whose handshake succeeded.
    size_t handshakeCount() const { return m_handshakes.load(); }
    // While held, a new connection's handshake does not start: its client waits for the server's
    // first answer for as long as the test wants, on a machine of any speed.
    void holdHandshakes(bool hold) { m_hold = hold; }

private:
    void _serve(int fd);

    SSL_CTX* m_ctx = nullptr;
    std::string m_upstream;
    std::atomic<size_t> m_handshakes{0};
    std::atomic<bool> m_hold{false};
    qbtest::LoopbackServer m_server;
};
