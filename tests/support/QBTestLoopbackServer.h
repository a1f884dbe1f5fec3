// Test helper: the listening half of an in-process server on 127.0.0.1 (an ephemeral port). Its
// thread accepts one connection at a time, hands it to the owner's serve function and closes it
// afterwards. stop() (and the destructor) ends and joins the thread; an owner whose serve function
// uses its own members calls stop() first in its destructor.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>

namespace qbtest {

class LoopbackServer {
public:
    using Serve = std::function<void(int fd)>;

    LoopbackServer();
    ~LoopbackServer();
    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;

    // Starts the thread. With blockSigpipe the thread blocks SIGPIPE first (for servers whose TLS
    // library writes with write()).
    void start(Serve serve, bool blockSigpipe = false);
    void stop();

    uint16_t port() const { return m_port; }
    // "127.0.0.1:port"
    std::string endpoint() const;
    // Set once stop() was called; serve functions end their waits on it.
    const std::atomic<bool>& stopping() const { return m_stop; }
    size_t connectionCount() const { return m_connections.load(); }
    // True while a serve function runs (a connection is open on the server's side).
    bool serving() const { return m_serving.load(); }

private:
    void _run(const Serve& serve, bool blockSigpipe);

    int m_listenFd = -1;
    uint16_t m_port = 0;
    std::atomic<bool> m_stop{false};
    std::atomic<size_t> m_connections{0};
    std::atomic<bool> m_serving{false};
    std::thread m_thread;
};

}  // namespace qbtest
