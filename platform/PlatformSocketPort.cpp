#include "PlatformSocketPort.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>

namespace {

sockaddr_in ipv4Address(uint32_t addressNet, uint16_t port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = addressNet;
    return addr;
}

int setFlag(PlatformSocket s, int option) {
    int one = 1;
    return ::setsockopt(s, SOL_SOCKET, option, &one, sizeof one);
}

}  // namespace

PlatformSocket PlatformSocketOpenUdp() {
    return ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
}

int PlatformSocketSetReuseAddress(PlatformSocket s) {
    return setFlag(s, SO_REUSEADDR);
}

int PlatformSocketSetBroadcast(PlatformSocket s) {
    return setFlag(s, SO_BROADCAST);
}

int PlatformSocketBind(PlatformSocket s, uint32_t addressNet, uint16_t port) {
    sockaddr_in addr = ipv4Address(addressNet, port);
    return ::bind(s, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
}

int PlatformSocketListen(PlatformSocket s, int backlog) {
    return ::listen(s, backlog);
}

PlatformSocket PlatformSocketAccept(PlatformSocket s, uint32_t* peerAddressNet, uint16_t* peerPort) {
    sockaddr_in addr{};
    socklen_t length = sizeof addr;
    PlatformSocket accepted;
    do {
        length = sizeof addr;
        accepted = ::accept4(s, reinterpret_cast<sockaddr*>(&addr), &length, SOCK_CLOEXEC);
    } while (accepted < 0 && errno == EINTR);
    if (accepted >= 0) {
        *peerAddressNet = addr.sin_addr.s_addr;
        *peerPort = ntohs(addr.sin_port);
    }
    return accepted;
}

ssize_t PlatformSocketRecvFrom(PlatformSocket s, void* buffer, size_t length, uint32_t* senderAddressNet,
                               uint16_t* senderPort) {
    sockaddr_in addr{};
    socklen_t addressLength = sizeof addr;
    ssize_t n;
    do {
        addressLength = sizeof addr;
        // MSG_TRUNC: the result is the datagram's whole length even when it did not fit.
        n = ::recvfrom(s, buffer, length, MSG_TRUNC, reinterpret_cast<sockaddr*>(&addr), &addressLength);
    } while (n < 0 && errno == EINTR);
    if (n >= 0) {
        bool ipv4 = addressLength == sizeof addr && addr.sin_family == AF_INET;
        *senderAddressNet = ipv4 ? addr.sin_addr.s_addr : 0;
        *senderPort = ipv4 ? ntohs(addr.sin_port) : 0;
    }
    return n;
}

ssize_t PlatformSocketSendTo(PlatformSocket s, const void* buffer, size_t length, uint32_t addressNet,
                             uint16_t port) {
    sockaddr_in addr = ipv4Address(addressNet, port);
    ssize_t n;
    do {
        n = ::sendto(s, buffer, length, MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
    } while (n < 0 && errno == EINTR);
    return n;
}
