// Peers for the socket tests, all on 127.0.0.1: a plain listener and a TLS echo server on its own
// thread (the certificates come from QBTestCa.h).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../QBTestTempDir.h"
#include "QBTestCa.h"
#include "QBTestLoopback.h"

namespace qbtest {

inline std::string loopbackEndpoint(uint16_t port) {
    return "127.0.0.1:" + std::to_string(port);
}

// Waits (bounded) until fd shows one of the events; true when it did.
inline bool waitFor(int fd, short events, int timeoutMs = 5000) {
    pollfd p{};
    p.fd = fd;
    p.events = events;
    return ::poll(&p, 1, timeoutMs) > 0;
}

// A listening TCP socket on 127.0.0.1 with an ephemeral port.
class Listener {
public:
    Listener() { m_fd = listenLoopback(m_port); }
    ~Listener() { ::close(m_fd); }
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    uint16_t port() const { return m_port; }
    std::string endpoint() const { return loopbackEndpoint(m_port); }
    int fd() const { return m_fd; }

    // The next connection (blocking descriptor), or -1 after the timeout.
    int accept(int timeoutMs = 5000) {
        if (!waitFor(m_fd, POLLIN, timeoutMs)) {
            return -1;
        }
        return ::accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
    }

private:
    int m_fd = -1;
    uint16_t m_port = 0;
};

// A temporary directory removed (with its files) at the end.
class TempDir : public QBTestTempDir {
public:
    std::string file(const std::string& name) const { return path() + "/" + name; }
};

// What the TLS server saw of one connection.
struct TlsSession {
    std::string serverName;  // the name the client sent (SNI)
    bool handshakeOk = false;
    bool reused = false;       // the client resumed a session
    bool closeNotify = false;  // the client ended with a close alert
};

// A TLS echo server on 127.0.0.1 serving connections one after another on its own thread. In
// plain-after-first mode it drops SSL silently after the first echo and echoes raw bytes.
class TlsEchoServer {
public:
    TlsEchoServer(const Credential& identity, bool plainAfterFirst = false)
        : m_plainAfterFirst(plainAfterFirst) {
        m_ctx = SSL_CTX_new(TLS_server_method());
        SSL_CTX_use_certificate(m_ctx, identity.cert);
        SSL_CTX_use_PrivateKey(m_ctx, identity.key);
        m_thread = std::thread([this] { run(); });
    }
    ~TlsEchoServer() {
        m_stop = true;
        m_thread.join();
        SSL_CTX_free(m_ctx);
    }
    TlsEchoServer(const TlsEchoServer&) = delete;
    TlsEchoServer& operator=(const TlsEchoServer&) = delete;

    uint16_t port() const { return m_listener.port(); }

    // Waits (bounded) until n connections have ended and returns what was seen of them.
    std::vector<TlsSession> sessions(size_t n) {
        for (int i = 0; i < 500; ++i) {
            {
                std::lock_guard<std::mutex> guard(m_lock);
                if (m_sessions.size() >= n) {
                    return m_sessions;
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        std::lock_guard<std::mutex> guard(m_lock);
        return m_sessions;
    }

private:
    void run() {
        // OpenSSL writes this server's records with write(); a client that went away must not
        // end the test through SIGPIPE. Only this thread blocks it: the code under test must
        // never raise it anywhere.
        blockSigpipeOnThisThread();
        while (!m_stop) {
            int fd = m_listener.accept(50);
            if (fd < 0) {
                continue;
            }
            timeval timeout{5, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
            TlsSession session = serve(fd);
            ::close(fd);
            std::lock_guard<std::mutex> guard(m_lock);
            m_sessions.push_back(session);
        }
    }

    TlsSession serve(int fd) {
        TlsSession session;
        SSL* ssl = SSL_new(m_ctx);
        SSL_set_fd(ssl, fd);
        if (SSL_accept(ssl) == 1) {
            session.handshakeOk = true;
            session.reused = SSL_session_reused(ssl) == 1;
            const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
            session.serverName = name != nullptr ? name : "";
            char buffer[4096];
            for (;;) {
                int n = SSL_read(ssl, buffer, sizeof buffer);
                if (n <= 0) {
                    session.closeNotify = SSL_get_error(ssl, n) == SSL_ERROR_ZERO_RETURN;
                    break;
                }
                SSL_write(ssl, buffer, n);
                if (m_plainAfterFirst) {
                    echoRaw(fd);
                    break;
                }
            }
        }
        ERR_clear_error();
        SSL_set_quiet_shutdown(ssl, 1);
        SSL_free(ssl);
        return session;
    }

    static void echoRaw(int fd) {
        char buffer[4096];
        ssize_t n;
        while ((n = ::recv(fd, buffer, sizeof buffer, 0)) > 0) {
            ::send(fd, buffer, static_cast<size_t>(n), MSG_NOSIGNAL);
        }
    }

    Listener m_listener;
    SSL_CTX* m_ctx = nullptr;
    bool m_plainAfterFirst;
    std::atomic<bool> m_stop{false};
    std::mutex m_lock;
    std::vector<TlsSession> m_sessions;
    std::thread m_thread;
};

}  // namespace qbtest
