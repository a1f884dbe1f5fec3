// Test helpers for in-process peers on 127.0.0.1: listening and connecting sockets, whole writes,
// bounded waits that give up when the peer is told to stop, and the head of an HTTP request.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace qbtest {

// A socket (TCP unless type says otherwise) bound to an ephemeral port on 127.0.0.1 (not
// listening); -1 on failure.
int bindLoopback(uint16_t& port, int type = SOCK_STREAM);

// A listening TCP socket on 127.0.0.1 with an ephemeral port; -1 on failure.
int listenLoopback(uint16_t& port, int backlog = 16);

// A port on 127.0.0.1 where nobody listens.
uint16_t closedLoopbackPort();

// A port P such that P to P + count - 1 are free for TCP on 127.0.0.1 now, chosen at random
// below the ephemeral range (so that no outgoing connection takes one meanwhile); 0 when none
// was found.
uint16_t freeLoopbackPorts(int count);

// A blocking connection to address:port (address in host order); -1 on failure.
int connectLoopback(uint16_t port, in_addr_t address = INADDR_LOOPBACK);

// Sends all bytes (without SIGPIPE); false when the peer went away.
bool writeAll(int fd, const char* bytes, size_t size);
inline bool writeAll(int fd, const std::string& bytes) {
    return writeAll(fd, bytes.data(), bytes.size());
}

// Waits up to timeoutMs, in slices, until fd is readable; false on timeout or once stop is set.
bool waitReadable(int fd, int timeoutMs, const std::atomic<bool>& stop, int sliceMs = 50);

// Sleeps ms in slices; false when stop was set meanwhile.
bool pauseUnlessStopped(int ms, const std::atomic<bool>& stop, int sliceMs = 50);

// Keeps the connection fd as it is for ms, in slices, without reading from it; false as soon as
// the peer has closed its end (or the connection failed) or stop was set, true when the time passed.
bool holdUnlessClosed(int fd, int ms, const std::atomic<bool>& stop, int sliceMs = 50);

// Blocks SIGPIPE on the calling thread (a server thread whose TLS library writes with write()).
void blockSigpipeOnThisThread();

// The Content-Length of an HTTP head (lines ending in CRLF), 0 when it has none.
size_t httpContentLength(const std::string& head);

// The value of the first header line of an HTTP head with this name (any case), without the
// blanks around it; empty when there is none. The first line (request or status line) is skipped.
std::string httpHeader(const std::string& head, const std::string& name);

// An HTTP/1.1 response with a Content-Length and the given extra header lines.
std::string httpResponse(int status, const std::string& reason, const std::vector<std::string>& headers,
                         const std::string& body);

// The length of the complete HTTP request (head and the body its Content-Length announces) at
// the start of bytes; 0 while it is not all there.
size_t httpRequestLength(const std::string& bytes);

// Waits (bounded, see waitReadable) for more bytes of a peer and appends them to pending. False
// when pending already holds more than maxBytes, on timeout, stop, end of stream or error.
bool receiveMore(int fd, std::string& pending, size_t maxBytes, int timeoutMs, const std::atomic<bool>& stop);

}  // namespace qbtest
