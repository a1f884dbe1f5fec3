// The TCP socket handle record and the rules for socket errors that TCP sockets, listening and
// UDP ports and the waits share.
#pragma once

#include <cstdint>
#include <string>

#include "PlatformSocket.h"

struct QBNetSslConnection;

// One TCP connection. A plain record on the heap, created only by QBNetTcpSocketOpen and by the
// accept of a listening port (through _QBNetTcpSocketCreate), freed only by QBNetTcpSocketClose.
struct QBNetTcpSocket {
    enum State : int32_t { CONNECTING = 0, CONNECTED = 1, SHUTTING_DOWN = 2, DEAD = 3 };

    PlatformSocket sock = PLATFORM_INVALID_SOCKET;
    int32_t state = CONNECTING;
    // Outgoing: the "host:port" text the caller opened, unchanged. Accepted: "a.b.c.d:port".
    std::string remoteHost;
    // A readable text of the last transition; owners quote it in their logs.
    std::string status;
    // Only for a socket accepted on a blocking listening port; never switched to non-blocking.
    bool isBlocking = false;
    void* data = nullptr;                   // the owner's, never interpreted here
    uint64_t bytesSent = 0;                 // payload bytes accepted by send (before encryption)
    uint64_t bytesReceived = 0;             // payload bytes received (after decryption)
    QBNetSslConnection* sslConn = nullptr;  // when set, all payload goes through SSL
    // False when the peer's address is in 127.0.0.0/8: such traffic stays out of the
    // process-wide bandwidth counters.
    bool countedInMonitor = true;
    // Set by the owner (QBNetTcpSocketKeepAfterPeerEnd): the end of the peer's stream leaves a
    // plain connection alive for sending, and is kept in peerEnded (nothing more comes from it).
    bool keepAfterPeerEnd = false;
    bool peerEnded = false;
};

// True for every code but the benign ones (interrupted, would block, address not available,
// reset, no buffers, not connected, refused, host unreachable).
bool _QBNetIsFatalError(int code);

// Reads the thread's last socket error into *code. True only when result is -1 and the code
// is neither "would block" nor, while tolerance is 0, "not connected". The TCP socket
// operations pass their state as tolerance, so "not connected" is tolerated only while
// CONNECTING; the open paths pass 0.
bool _QBNetCallFailed(long long result, int tolerance, int* code);

// Switches a socket to non-blocking mode; true when that FAILED.
bool _QBNetSetNonBlocking(PlatformSocket s);

// " [" + the error text of the code + "]": the end of every socket failure message.
std::string _QBNetErrorText(int code);

// Makes the record of a connection that exists already (used by accept). The peer's address
// (network byte order) decides whether its traffic is counted in the bandwidth monitor.
QBNetTcpSocket* _QBNetTcpSocketCreate(PlatformSocket sock, int32_t state, const std::string& remoteHost,
                                      const std::string& status, bool isBlocking, uint32_t peerAddressNet);
