// Listening TCP ports that hand out accepted connections as QBNetTcpSocket handles. Ports are
// non-blocking: the owner waits (QBNetWait or an event set) and then accepts until it gets
// null. Failures are logged and give null; a null handle ends the process.
#pragma once

#include <string>

#include "QBNetSocketCommon.h"

struct QBNetSslContext;

// A listening port. A plain record on the heap, created only by QBNetTcpPortOpen and freed
// only by QBNetTcpPortClose.
struct QBNetTcpPort {
    PlatformSocket sock = PLATFORM_INVALID_SOCKET;
    // True at open; cleared by a wait that finds the port failed (the owner reopens it).
    bool alive = true;
    // The bound address "a.b.c.d:port", with the port the system actually bound.
    std::string localHost;
    // When set (by the owner, after open), accepted sockets stay in blocking mode.
    bool isBlocking = false;
    // When set (by the owner, after open), every accepted socket starts the server side of SSL.
    QBNetSslContext* sslContext = nullptr;
};

// Binds exactly the endpoint "host:port" ("0.0.0.0" for every interface, port 0 for an
// ephemeral port) and listens with a backlog of 1024. Null when the endpoint is invalid or does
// not resolve, or the address cannot be bound (nothing stays open then).
QBNetTcpPort* QBNetTcpPortOpen(const std::string& localHost);

std::string QBNetTcpPortGetLocalHost(QBNetTcpPort* p);
bool QBNetTcpPortIsAlive(QBNetTcpPort* p);

// Accepts one pending connection: a new socket in state CONNECTED, or null when nothing is
// pending or the connection could not be taken.
QBNetTcpSocket* QBNetTcpPortAccept(QBNetTcpPort* p);

// Starts the server side of SSL on a just-accepted socket. False: the socket was closed and
// freed.
bool QBNetTcpPortAcceptSslStart(QBNetTcpSocket* negoSock, QBNetTcpPort* port);

// Closes the port and frees the handle; sockets accepted on it are not touched.
void QBNetTcpPortClose(QBNetTcpPort* p);
