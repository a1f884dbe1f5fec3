/*
 * Wraps one bound UDP socket whose descriptor doubles as the state: -1 means unbound, and then
 * receiving and sending return false at once. Both binding and sending pass through the same
 * loopback check, so test traffic stays on the machine.
 */
#include "QBTestUdpPeer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

bool loopbackAddress(const std::string& address, uint16_t port, sockaddr_in& out) {
    out = {};
    out.sin_family = AF_INET;
    out.sin_port = htons(port);
    return ::inet_pton(AF_INET, address.c_str(), &out.sin_addr) == 1 && (ntohl(out.sin_addr.s_addr) >> 24) == 127;
}

}  // namespace

QBTestUdpPeer::QBTestUdpPeer(const std::string& address, uint16_t port) : m_address(address) {
    sockaddr_in local;
    if (!loopbackAddress(address, port, local)) {
        return;  // never bound off loopback
    }
    m_fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (m_fd < 0) {
        return;
    }
    socklen_t length = sizeof local;
    // Reading the address back is what turns a requested port 0 into the number the kernel picked.
    if (::bind(m_fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0 ||
        ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&local), &length) != 0) {
        ::close(m_fd);
        // Resetting the descriptor makes bound() false and keeps the destructor from closing the
        // same number twice.
        m_fd = -1;
        return;
    }
    m_port = ntohs(local.sin_port);
}

QBTestUdpPeer::~QBTestUdpPeer() {
    if (m_fd >= 0) {
        ::close(m_fd);
    }
}

std::string QBTestUdpPeer::endpoint() const {
    return m_address + ":" + std::to_string(m_port);
}

bool QBTestUdpPeer::receive(std::string& datagram, std::string& sender, uint16_t& senderPort, int timeoutMs) {
    datagram.clear();
    sender.clear();
    senderPort = 0;
    if (m_fd < 0) {
        return false;
    }
    pollfd entry{m_fd, POLLIN, 0};
    // A timeout returns 0 and an interrupted wait -1; both count as nothing received. A negative
    // timeoutMs would wait without limit.
    if (::poll(&entry, 1, timeoutMs) != 1) {
        return false;
    }
    // Larger than the biggest UDP payload over IPv4 (65507 bytes), so no datagram is cut short.
    char buffer[65536];
    sockaddr_in from{};
    socklen_t length = sizeof from;
    const ssize_t got =
        ::recvfrom(m_fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &length);
    // Zero is not a failure: an empty datagram is valid and returns true with empty text, so
    // callers must look at the result, not at the text.
    if (got < 0) {
        return false;
    }
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
    senderPort = ntohs(from.sin_port);
    sender = std::string(text) + ":" + std::to_string(senderPort);
    datagram.assign(buffer, static_cast<size_t>(got));
    return true;
}

bool QBTestUdpPeer::receive(std::string& datagram, int timeoutMs) {
    std::string sender;
    uint16_t senderPort = 0;
    return receive(datagram, sender, senderPort, timeoutMs);
}

// Sends from the bound socket, so the receiver sees endpoint() as the source and can reply to it.
bool QBTestUdpPeer::sendTo(uint16_t port, const std::string& datagram, const std::string& address) {
    sockaddr_in to;
    if (m_fd < 0 || !loopbackAddress(address, port, to)) {
        return false;
    }
    return ::sendto(m_fd, datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) ==
           static_cast<ssize_t>(datagram.size());
}
