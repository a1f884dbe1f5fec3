/*
 * Wraps POSIX datagram and listening sockets in free functions that keep no state between calls;
 * the caller owns each descriptor and passes it back in. A listening port goes through bind,
 * listen and then accept, while a UDP port is opened, bound and then read or written one datagram
 * at a time or in batches. Addresses cross the interface as plain integers and are turned into
 * socket structures here. Calls that transfer data or accept a connection are repeated when a
 * signal interrupts them; other failures go straight back with errno set.
 */
#include "PlatformSocketPort.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <vector>

namespace {

// The address is stored as given because it is already in network order; only the port is
// converted. Port 80 (0x0050) is thus laid out as the bytes 00 50.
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
    // Setting close-on-exec within the creating call leaves no moment in which another thread's
    // fork and exec could inherit the descriptor.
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
        // The kernel overwrites length with the size of the address it wrote, so each attempt must
        // start again from the full size.
        length = sizeof addr;
        accepted = ::accept4(s, reinterpret_cast<sockaddr*>(&addr), &length, SOCK_CLOEXEC);
    } while (accepted < 0 && errno == EINTR);
    // On failure the caller's address and port keep their former values.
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
        // A sender that is absent or not IPv4 is reported as address 0 and port 0.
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

int PlatformSocketRecvMany(PlatformSocket s, char* const* buffers, size_t* lengths, uint32_t* senderAddressNet,
                           uint16_t* senderPort, int count) {
    // Checked before the casts below, where a negative count would become an enormous size.
    if (count <= 0) {
        return 0;
    }
    // The message headers point into the other two arrays, so all three get their full size first
    // and must live until the call returns.
    std::vector<mmsghdr> messages(static_cast<size_t>(count));
    std::vector<iovec> parts(static_cast<size_t>(count));
    std::vector<sockaddr_in> senders(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) {
        parts[i] = iovec{buffers[i], lengths[i]};
        messages[i] = mmsghdr{};
        messages[i].msg_hdr.msg_iov = &parts[i];
        messages[i].msg_hdr.msg_iovlen = 1;
        messages[i].msg_hdr.msg_name = &senders[i];
        messages[i].msg_hdr.msg_namelen = sizeof(sockaddr_in);
    }
    int n;
    do {
        // MSG_TRUNC: each length is the datagram's whole length even when it did not fit.
        n = ::recvmmsg(s, messages.data(), static_cast<unsigned>(count), MSG_TRUNC, nullptr);
    } while (n < 0 && errno == EINTR);
    for (int i = 0; i < n; ++i) {
        const bool ipv4 =
            messages[i].msg_hdr.msg_namelen == sizeof(sockaddr_in) && senders[i].sin_family == AF_INET;
        // This replaces the buffer's capacity: 1500 going in becomes 60 after a 60-byte datagram,
        // so the caller must restore it before reusing the array. Entries from n on stay
        // untouched.
        lengths[i] = messages[i].msg_len;
        senderAddressNet[i] = ipv4 ? senders[i].sin_addr.s_addr : 0;
        senderPort[i] = ipv4 ? ntohs(senders[i].sin_port) : 0;
    }
    return n;
}

int PlatformSocketSendMany(PlatformSocket s, const char* const* buffers, const size_t* lengths,
                           const uint32_t* addressNet, const uint16_t* port, int count) {
    if (count <= 0) {
        return 0;
    }
    std::vector<mmsghdr> messages(static_cast<size_t>(count));
    std::vector<iovec> parts(static_cast<size_t>(count));
    std::vector<sockaddr_in> targets(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) {
        targets[i] = ipv4Address(addressNet[i], port[i]);
        // The cast is needed only because iovec has a non-const pointer; sending just reads the
        // buffer.
        parts[i] = iovec{const_cast<char*>(buffers[i]), lengths[i]};
        messages[i] = mmsghdr{};
        messages[i].msg_hdr.msg_iov = &parts[i];
        messages[i].msg_hdr.msg_iovlen = 1;
        messages[i].msg_hdr.msg_name = &targets[i];
        messages[i].msg_hdr.msg_namelen = sizeof(sockaddr_in);
    }
    int n;
    do {
        n = ::sendmmsg(s, messages.data(), static_cast<unsigned>(count), MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    // With count 5 and a result of 3, entries 3 and 4 were not sent, so a caller resumes at index
    // 3.
    return n;
}
