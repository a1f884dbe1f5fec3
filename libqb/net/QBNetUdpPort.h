// UDP ports that send and receive single datagrams without blocking. The owner waits
// (QBNetWait or an event set) and then receives until it gets false. A fatal send or receive
// error marks the port dead (not closed); the owner closes and reopens it. A null handle ends
// the process.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "QBNetSocketCommon.h"

// The largest datagram a port hands on. A longer one is dropped whole; the port goes on.
constexpr int QBNetUdpReceiveSize = 5888;

// A UDP port. A plain record on the heap, created only by QBNetUdpPortOpen and freed only by
// QBNetUdpPortClose.
struct QBNetUdpPort {
    PlatformSocket sock = PLATFORM_INVALID_SOCKET;
    // True at open; cleared by a fatal receive or send error, or by a wait that finds the port
    // failed.
    bool alive = true;
    // The bound address "a.b.c.d:port" as the system reports it ("0.0.0.0" stays so).
    std::string localHost;
    // The owner's pointer, never interpreted here; should be cleared before closing.
    void* data = nullptr;
    // Room for the datagrams of one QBNetUdpPortRecvMany call.
    std::vector<char> batchBuffer;
};

// Binds "host:port" ("0.0.0.0" for every interface, port 0 for an ephemeral port); broadcast
// permits sending to broadcast addresses. The address is not shared: binding one that another
// socket holds fails. Null on failure (nothing stays open then).
QBNetUdpPort* QBNetUdpPortOpen(const std::string& host, bool broadcast);

std::string QBNetUdpPortGetLocalHost(QBNetUdpPort* port);
bool QBNetUdpPortIsAlive(QBNetUdpPort* port);

// Reads one datagram into datagram and its source "a.b.c.d:port" into sender. False (both
// empty) when nothing was waiting, the port is dead, the datagram was empty, or it was longer
// than QBNetUdpReceiveSize (it is dropped; the port stays alive).
bool QBNetUdpPortRecv(std::string& datagram, QBNetUdpPort* port, std::string& sender);

// Sends length bytes in one datagram to destination "host:port" (resolved on every call). A
// datagram that the system cannot take now is lost; a fatal error marks the port dead.
void QBNetUdpPortSend(const std::string& destination, QBNetUdpPort* port, const char* buffer, int32_t length);

// One datagram of a batch: its bytes and the other end, "a.b.c.d:port" (its sender when
// received, its destination when sent).
struct QBNetUdpDatagram {
    std::string bytes;
    std::string peer;
};

// The waiting datagrams, up to batch.size(), in one system call (recvmmsg): the first entries of
// batch are overwritten with them and their count returned. handed is how many the system gave,
// those dropped as QBNetUdpPortRecv drops them (empty, or longer than QBNetUdpReceiveSize)
// included; fewer than batch.size() means nothing more was waiting (or the port failed, as
// QBNetUdpPortRecv would report it).
size_t QBNetUdpPortRecvMany(QBNetUdpPort* port, std::vector<QBNetUdpDatagram>& batch, size_t& handed);

// Sends the first count datagrams in order, each to its peer ("host:port"), in as few system
// calls as the system allows (sendmmsg); each one fares as with QBNetUdpPortSend.
void QBNetUdpPortSendMany(QBNetUdpPort* port, const std::vector<QBNetUdpDatagram>& datagrams, size_t count);

// Closes the port and frees the handle.
void QBNetUdpPortClose(QBNetUdpPort* port);
