// The socket calls of the networking library, on POSIX sockets (IPv4 only).
//
// Error codes are errno values. Every send passes MSG_NOSIGNAL, so a peer that went away
// never raises SIGPIPE. A non-blocking connect that answers EINPROGRESS is under way, not
// failed; its outcome shows later as a writable socket with or without SO_ERROR set.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

using PlatformSocket = int;
constexpr PlatformSocket PLATFORM_INVALID_SOCKET = -1;
constexpr int PLATFORM_SOCKET_ERROR = -1;

// How a failed socket call is to be judged.
enum class PlatformSocketErrorClass {
    WOULD_BLOCK,    // try again later (EAGAIN, EWOULDBLOCK, EINPROGRESS, EALREADY)
    NOT_CONNECTED,  // ENOTCONN
    BENIGN,         // EINTR, EADDRNOTAVAIL, ECONNRESET, ENOBUFS, ECONNREFUSED, EHOSTUNREACH
    FATAL,          // everything else
};
PlatformSocketErrorClass PlatformSocketClassifyError(int code);

// The calling thread's last socket error (errno).
int PlatformSocketLastError();

// A new TCP socket (close-on-exec), or PLATFORM_INVALID_SOCKET with errno set. It is recorded as
// one of the process's own (PlatformOwnSockets) until PlatformSocketClose closes it.
PlatformSocket PlatformSocketOpenTcp();

// True on success.
bool PlatformSocketSetNonBlocking(PlatformSocket s);

// connect() to an IPv4 address (network byte order) and port (host order): 0 or -1.
int PlatformSocketConnect(PlatformSocket s, uint32_t addressNet, uint16_t port);

// send() with MSG_NOSIGNAL and recv(); both retry on EINTR. Result as the system call's.
ssize_t PlatformSocketSend(PlatformSocket s, const void* buffer, size_t length);
ssize_t PlatformSocketRecv(PlatformSocket s, void* buffer, size_t length);

constexpr int PLATFORM_SHUT_SEND = 1;  // SHUT_WR
constexpr int PLATFORM_SHUT_BOTH = 2;  // SHUT_RDWR
int PlatformSocketShutdown(PlatformSocket s, int how);
// Closes any socket (a TCP one made here is forgotten as the process's own first).
int PlatformSocketClose(PlatformSocket s);

// Where an outgoing connect stands, looked at without waiting.
enum class PlatformConnectState {
    PENDING,    // not writable yet
    CONNECTED,  // writable, no pending error
    FAILED,     // writable (or in error) with SO_ERROR set; the code is in *error
    POLL_ERROR  // poll() itself failed; the code is in *error
};
PlatformConnectState PlatformSocketProbeConnect(PlatformSocket s, int* error);

// The pending error of a socket (SO_ERROR, which reading clears); -1 when it cannot be read.
int PlatformSocketPendingError(PlatformSocket s);

// getsockname / getpeername as an IPv4 address (network byte order) and port (host order).
int PlatformSocketLocalAddress(PlatformSocket s, uint32_t* addressNet, uint16_t* port);
int PlatformSocketPeerAddress(PlatformSocket s, uint32_t* addressNet, uint16_t* port);

int PlatformSocketSetNoDelay(PlatformSocket s);

// Bytes waiting to be read (FIONREAD), or -1.
int PlatformSocketPendingBytes(PlatformSocket s);

// True for an address in 127.0.0.0/8 (network byte order).
bool PlatformIsLoopbackAddress(uint32_t addressNet);
