// Helpers for the wait tests: descriptors above 1023, a descriptor limit lowered for a while,
// connected socket pairs, UDP ports on high descriptors, and the time a call takes.
#pragma once

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <vector>

#include <gtest/gtest.h>

#include "QBNetTcpSocket.h"
#include "QBNetTestPeers.h"
#include "QBNetUdpPort.h"

namespace qbtest {

// Sets the soft limit on open descriptors for its lifetime (restored at the end).
class DescriptorLimit {
public:
    explicit DescriptorLimit(rlim_t soft) {
        m_ok = ::getrlimit(RLIMIT_NOFILE, &m_saved) == 0;
        if (!m_ok) {
            return;
        }
        rlimit wanted = m_saved;
        wanted.rlim_cur = soft;
        m_ok = soft <= m_saved.rlim_max && ::setrlimit(RLIMIT_NOFILE, &wanted) == 0;
    }
    ~DescriptorLimit() {
        if (m_ok) {
            ::setrlimit(RLIMIT_NOFILE, &m_saved);
        }
    }
    DescriptorLimit(const DescriptorLimit&) = delete;
    DescriptorLimit& operator=(const DescriptorLimit&) = delete;
    bool ok() const { return m_ok; }

private:
    rlimit m_saved{};
    bool m_ok = false;
};

// Takes every free descriptor below `above` (raising the soft limit so that `room` more can be
// opened past it) until released, so that what is opened meanwhile lands above it.
class LowDescriptorFiller {
public:
    LowDescriptorFiller(int above, int room)
        : m_limit(currentSoftAtLeast(static_cast<rlim_t>(above + room))) {
        if (!m_limit.ok()) {
            return;
        }
        for (;;) {
            int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
            if (fd < 0) {
                return;
            }
            if (fd >= above) {
                ::close(fd);
                m_ok = true;
                return;
            }
            m_fds.push_back(fd);
        }
    }
    ~LowDescriptorFiller() { release(); }
    LowDescriptorFiller(const LowDescriptorFiller&) = delete;
    LowDescriptorFiller& operator=(const LowDescriptorFiller&) = delete;

    bool ok() const { return m_ok; }
    void release() {
        for (int fd : m_fds) {
            ::close(fd);
        }
        m_fds.clear();
    }

private:
    static rlim_t currentSoftAtLeast(rlim_t wanted) {
        rlimit now{};
        ::getrlimit(RLIMIT_NOFILE, &now);
        return now.rlim_cur >= wanted ? now.rlim_cur : wanted;
    }
    DescriptorLimit m_limit;
    std::vector<int> m_fds;
    bool m_ok = false;
};

// The socket layer's end of a connection to a listener on 127.0.0.1 and the listener's end.
struct ConnectedPair {
    Listener listener;
    QBNetTcpSocket* ns = nullptr;
    int peer = -1;

    ConnectedPair() {
        ns = QBNetTcpSocketOpen(nullptr, listener.endpoint());
        if (ns == nullptr) {
            return;
        }
        for (int i = 0; i < 500 && ns->state == QBNetTcpSocket::CONNECTING; ++i) {
            waitFor(ns->sock, POLLOUT, 10);
            _QBCheckTCPConnectedState(ns);
        }
        peer = listener.accept();
    }
    ~ConnectedPair() {
        if (ns != nullptr) {
            QBNetTcpSocketClose(ns);
        }
        closePeer();
    }
    bool ready() const { return ns != nullptr && ns->state == QBNetTcpSocket::CONNECTED && peer >= 0; }
    void closePeer() {
        if (peer >= 0) {
            ::close(peer);
            peer = -1;
        }
    }
    // Ends the connection from the peer's side with a reset.
    void resetPeer() {
        linger hard{1, 0};
        ::setsockopt(peer, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
        closePeer();
    }
};

// How long fn took.
inline std::chrono::milliseconds elapsedOf(const std::function<void()>& fn) {
    auto start = std::chrono::steady_clock::now();
    fn();
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
}

// Opens count UDP ports on 127.0.0.1, each on a descriptor at `above` or higher (take the lower
// ones with a LowDescriptorFiller first), and appends them to ports. Stops with a test failure at
// the first port that cannot be opened or lands lower; the caller checks how many it got.
template <class Ports>
void openUdpPortsAbove(Ports& ports, int count, int above) {
    for (int i = 0; i < count; ++i) {
        QBNetUdpPort* p = QBNetUdpPortOpen("127.0.0.1:0", false);
        if (p == nullptr) {
            ADD_FAILURE() << "cannot open UDP port number " << i;
            return;
        }
        if (p->sock < above) {
            ADD_FAILURE() << "UDP port on descriptor " << p->sock << ", below " << above;
            QBNetUdpPortClose(p);
            return;
        }
        ports.push_back(p);
    }
}

}  // namespace qbtest
