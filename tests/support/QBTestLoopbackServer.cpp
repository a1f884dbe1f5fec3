/*
 * Runs an accept loop on one thread and serves connections strictly one after another, so a
 * further client waits in the backlog until serve returns. The atomics let other threads watch the
 * loop, and the stop flag ends it.
 */
#include "QBTestLoopbackServer.h"

#include <sys/socket.h>
#include <unistd.h>

#include "QBTestLoopback.h"

namespace qbtest {

namespace {
constexpr int kLoopbackSliceMs = 50;
}

LoopbackServer::LoopbackServer() {
    m_listenFd = listenLoopback(m_port);
}

LoopbackServer::~LoopbackServer() {
    stop();
}

void LoopbackServer::start(Serve serve, bool blockSigpipe) {
    m_thread = std::thread([this, serve = std::move(serve), blockSigpipe] { _run(serve, blockSigpipe); });
}

void LoopbackServer::stop() {
    // The flag has to be set before the join, or the loop would not end. A serve function still
    // running delays the join until it returns.
    m_stop = true;
    // Not joinable covers a server that was never started and a second stop.
    if (m_thread.joinable()) {
        m_thread.join();
    }
    if (m_listenFd >= 0) {
        ::close(m_listenFd);
        m_listenFd = -1;
    }
}

std::string LoopbackServer::endpoint() const {
    return "127.0.0.1:" + std::to_string(m_port);
}

void LoopbackServer::_run(const Serve& serve, bool blockSigpipe) {
    if (blockSigpipe) {
        blockSigpipeOnThisThread();
    }
    while (!m_stop) {
        if (!waitReadable(m_listenFd, kLoopbackSliceMs, m_stop)) {
            continue;
        }
        const int fd = ::accept4(m_listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            continue;
        }
        ++m_connections;
        m_serving = true;
        serve(fd);
        ::close(fd);
        m_serving = false;
    }
}

}  // namespace qbtest
