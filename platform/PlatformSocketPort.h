// The socket calls behind listening TCP ports and UDP ports, on POSIX sockets (IPv4 only).
//
// Addresses are in network byte order, ports in host order. Results are those of the system
// calls (0 or -1, or a byte count); the error code is errno, read with PlatformSocketLastError.
// Every descriptor made here is close-on-exec.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "PlatformSocket.h"

// A new UDP socket, or PLATFORM_INVALID_SOCKET.
PlatformSocket PlatformSocketOpenUdp();

// SO_REUSEADDR (for listening TCP sockets: rebinding while old connections linger) and
// SO_BROADCAST.
int PlatformSocketSetReuseAddress(PlatformSocket s);
int PlatformSocketSetBroadcast(PlatformSocket s);

int PlatformSocketBind(PlatformSocket s, uint32_t addressNet, uint16_t port);
int PlatformSocketListen(PlatformSocket s, int backlog);

// The next pending connection, or PLATFORM_INVALID_SOCKET; the peer's address on success.
// Retries on EINTR.
PlatformSocket PlatformSocketAccept(PlatformSocket s, uint32_t* peerAddressNet, uint16_t* peerPort);

// One datagram. Returns the datagram's real length, which is more than length when it did not
// fit (the part that did not fit is discarded), or -1. The sender is set when the result is
// not -1. Retries on EINTR.
ssize_t PlatformSocketRecvFrom(PlatformSocket s, void* buffer, size_t length, uint32_t* senderAddressNet,
                               uint16_t* senderPort);

// One datagram to the address; retries on EINTR.
ssize_t PlatformSocketSendTo(PlatformSocket s, const void* buffer, size_t length, uint32_t addressNet,
                             uint16_t port);

// Up to count waiting datagrams in one call (recvmmsg): datagram i goes to buffers[i], which
// holds lengths[i] bytes; on return lengths[i] is its real length (more than the buffer when it
// did not fit; the rest is discarded) and the sender is set. Returns how many arrived (at least
// 1), or -1 (EAGAIN when none waits). Retries on EINTR.
int PlatformSocketRecvMany(PlatformSocket s, char* const* buffers, size_t* lengths, uint32_t* senderAddressNet,
                           uint16_t* senderPort, int count);

// Up to count datagrams in one call (sendmmsg), datagram i to addressNet[i]:port[i]. Returns
// how many the system took, in order (when fewer than count, the next one failed with the
// error code left for PlatformSocketLastError), or -1 when it took none. Retries on EINTR.
int PlatformSocketSendMany(PlatformSocket s, const char* const* buffers, const size_t* lengths,
                           const uint32_t* addressNet, const uint16_t* port, int count);
