// Non-blocking TCP connections (IPv4): open without blocking, notice when the connection is made,
// receive and send without blocking, count bytes, half-close, SSL on top, close.
//
// Operations never throw and return no error codes: a real failure marks the socket DEAD,
// keeps the reason in its status text and returns 0 or null. Owners test
// QBNetTcpSocketIsAlive on each pass and close dead sockets. A null handle ends the process.
#pragma once

#include <cstdint>
#include <string>

#include "QBNetRefusedPorts.h"
#include "QBNetSocketCommon.h"

struct QBNetSslContext;

namespace QBNet {
// maxRecv of QBNetTcpSocketRecvAppend: read until the socket would block, closes or fails.
constexpr int S_RECEIVE_UNLIMITED = -1;
}  // namespace QBNet

// What a socket waits for, as QBNetTcpSocketOpenContinue reports it.
constexpr int QBNetWantNothing = 0;
constexpr int QBNetWantRead = 1;
constexpr int QBNetWantWrite = 2;

// Starts a connection to "host:port" (the host may be a name; resolving it may block). With an
// SSL context the client side of SSL is prepared too. Null when the endpoint is invalid or
// does not resolve, or the socket cannot be made; nothing stays open then.
QBNetTcpSocket* QBNetTcpSocketOpen(QBNetSslContext* sslContext, const std::string& remoteHost);
// The same, but a connection whose resolved address and port refused names (a port of this machine
// that no connection of the caller may reach) is never attempted: null, with wasRefused set (and
// logged). The address decided on is the one connected to.
QBNetTcpSocket* QBNetTcpSocketOpen(QBNetSslContext* sslContext, const std::string& remoteHost,
                                   const QBNetRefusedPorts& refused, bool& wasRefused);

// Steps an outgoing connection (and its SSL handshake) until usable. *wantedFlags (may be
// null): 0 usable, 1 wait until readable, 2 wait until writable. False: give up the connection.
bool QBNetTcpSocketOpenContinue(QBNetTcpSocket* negoSock, int* wantedFlags);

// Bytes received; 0 when nothing is there now, or when the socket failed (then it is DEAD).
int QBNetTcpSocketRecv(QBNetTcpSocket* ns, char* buffer, int length);

// Appends what arrives, in chunks of 16384 bytes, up to maxRecv bytes (>= 0) or until the
// socket would block (QBNet::S_RECEIVE_UNLIMITED). Returns the number of bytes appended.
int QBNetTcpSocketRecvAppend(QBNetTcpSocket* ns, std::string& target, int maxRecv);

// Bytes sent (perhaps fewer than asked, when the socket would block or failed part-way).
int QBNetTcpSocketSend(QBNetTcpSocket* ns, const char* buffer, int length);

// Sends the string and erases what was sent from its front.
int QBNetTcpSocketSendString(QBNetTcpSocket* ns, std::string& text);

// Half-close: no more sending; receiving goes on until the peer closes.
void QBNetTcpSocketShutdown(QBNetTcpSocket* ns);

// For a server that answers what it was asked before the peer's end of stream (a peer may shut
// its sending side down once it has asked, and read on): from now on that end leaves a plain
// (not SSL) connection alive for sending, where it would be DEAD. Receiving answers 0 from then
// on without asking the system, and QBNetTcpSocketPeerEnded tells. A peer that closed altogether
// looks the same here: a send to it fails (DEAD) once the system knows.
void QBNetTcpSocketKeepAfterPeerEnd(QBNetTcpSocket* ns);
// Whether the peer's end of stream was received on such a socket.
bool QBNetTcpSocketPeerEnded(QBNetTcpSocket* ns);

bool QBNetTcpSocketIsAlive(QBNetTcpSocket* ns);
bool QBNetTcpSocketIsSsl(QBNetTcpSocket* ns);

// Starts SSL on an established connection (through a proxy tunnel); host is checked against
// the peer's certificate. The handshake is then driven by QBNetTcpSocketOpenContinue.
QBNetSslConnection* QBNetTcpSocketSetSsl(QBNetSslContext* sslContext, QBNetTcpSocket* ns,
                                         const std::string& host);

// Drops SSL without telling the peer; the connection goes on in plain text.
void QBNetTcpSocketShutdownSsl(QBNetTcpSocket* ns);

// Ends SSL (with a close alert), shuts the connection down, closes it and frees the handle.
void QBNetTcpSocketClose(QBNetTcpSocket* ns);

void QBNetTcpSocketSetData(QBNetTcpSocket* ns, void* data);
void* QBNetTcpSocketGetData(QBNetTcpSocket* ns);
std::string QBNetTcpSocketGetStatus(QBNetTcpSocket* ns);
void QBNetTcpSocketGetStats(QBNetTcpSocket* ns, uint64_t* bytesSent, uint64_t* bytesReceived);
void QBNetTcpSocketClearStats(QBNetTcpSocket* ns);

// Local "a.b.c.d:port", or an empty text.
std::string QBNetTcpSocketGetLocalHost(QBNetTcpSocket* ns);
// Local "a.b.c.d", or "0.0.0.0" (also for a null handle).
std::string QBNetTcpSocketGetLocalIpAddress(QBNetTcpSocket* ns);
// Peer "a.b.c.d:port", "(shutdown)", or an empty text (also while the connect is pending).
std::string QBNetTcpSocketGetRemoteHost(QBNetTcpSocket* ns);
// Peer "a.b.c.d", "(shutdown)", or an empty text.
std::string QBNetTcpSocketGetRemoteIpAddress(QBNetTcpSocket* ns);

void QBNetTcpSocketDisableNagle(QBNetTcpSocket* ns);

// The connection check: while CONNECTING, looks (without waiting) whether the connect has
// completed (CONNECTED) or failed (DEAD, "Error or failed to connect to '...'").
void _QBCheckTCPConnectedState(QBNetTcpSocket* ns);
