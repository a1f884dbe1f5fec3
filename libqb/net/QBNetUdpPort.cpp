/*
 * Opens, uses and closes IPv4 UDP sockets whose failures end up in a flag on the handle, not in
 * return codes. QBNetUdpPortOpen hands out a handle only after the socket is bound and its real
 * address is known. Single and batched calls follow the same rules: a fatal system error clears
 * alive and leaves the socket open, while an error that is not fatal costs at most the datagram at
 * hand. Receiving checks alive before touching the socket. QBNetUdpPortClose releases both socket
 * and handle, so it must be the last call made with that pointer.
 */
#include "QBNetUdpPort.h"

#include <netinet/in.h>

#include <algorithm>
#include <vector>

#include "PlatformSocketPort.h"
#include "QBCheck.h"
#include "QBDelete.h"
#include "QBNetAddress.h"

namespace {

// Logs why an open failed and releases the socket, which has no handle yet that could own it. The
// error code comes in as a value, so neither the logging nor the close can change it before it is
// turned into text.
void failOpen(PlatformSocket sock, const char* what, const std::string& address, const char* rest, int code) {
    QBLOG(QB_NET, WARN, what, address, rest, _QBNetErrorText(code));
    PlatformSocketClose(sock);
}

}  // namespace

// The steps run as resolve, create, configure, bind, read back the address. The handle is
// allocated last, so a failure at any earlier step has at most the socket to release.
QBNetUdpPort* QBNetUdpPortOpen(const std::string& host, bool broadcast) {
    QBLOG(QB_NET, TRACE, "Opening port to host '", host, "'");

    // Starts as INADDR_NONE because that value is the test for a failed lookup below. Port 0 is
    // accepted here, unlike for a destination: it lets the system pick a port.
    uint32_t address = INADDR_NONE;
    uint16_t port = 0;
    _QBNetDnsResolveHostToIpPort(host, address, port);
    if (address == INADDR_NONE) {
        QBLOG(QB_NET, WARN, "WARNING Could not resolve host '", host, "', ignoring.",
              _QBNetErrorText(PlatformSocketLastError()));
        return nullptr;
    }
    std::string addressText = QBNetHostPortString(address, port);

    PlatformSocket sock = PlatformSocketOpenUdp();
    if (sock == PLATFORM_INVALID_SOCKET) {
        QBLOG(QB_NET, WARN, "WARNING Could not open port on ", addressText, ", ignoring.",
              _QBNetErrorText(PlatformSocketLastError()));
        return nullptr;
    }
    // No SO_REUSEADDR: on this system it would let a second socket bind the same UDP address
    // and take a share of its datagrams.
    if (broadcast && PlatformSocketSetBroadcast(sock) != 0) {
        failOpen(sock, "WARNING Could not set BROADCAST on port ", addressText, ", closing.",
                 PlatformSocketLastError());
        return nullptr;
    }
    // True means that the mode could not be set. A port left blocking would make a receive with
    // nothing waiting hang its caller.
    if (_QBNetSetNonBlocking(sock)) {
        failOpen(sock, "WARNING Could not set port ", addressText, " to be non-blocking, closing.",
                 PlatformSocketLastError());
        return nullptr;
    }
    // Every bind failure counts, the "benign" address-not-available included: an unbound port
    // would receive nothing and send from a port nobody asked for.
    if (PlatformSocketBind(sock, address, port) != 0) {
        failOpen(sock, "WARNING Could not bind port ", addressText, ", closing.", PlatformSocketLastError());
        return nullptr;
    }
    uint32_t boundAddress = 0;
    uint16_t boundPort = 0;
    if (PlatformSocketLocalAddress(sock, &boundAddress, &boundPort) != 0) {
        failOpen(sock, "WARNING Could not 'getsockname' on port ", addressText, ", closing.",
                 PlatformSocketLastError());
        return nullptr;
    }

    QBNetUdpPort* p = new QBNetUdpPort;
    p->sock = sock;
    p->alive = true;
    p->localHost = QBNetHostPortString(boundAddress, boundPort);
    return p;
}

std::string QBNetUdpPortGetLocalHost(QBNetUdpPort* port) {
    QBASSERT(QB_NET, port);
    return port->localHost;
}

bool QBNetUdpPortIsAlive(QBNetUdpPort* port) {
    QBASSERT(QB_NET, port);
    return port->alive;
}

bool QBNetUdpPortRecv(std::string& datagram, QBNetUdpPort* port, std::string& sender) {
    QBASSERT(QB_NET, port);
    datagram.clear();
    sender.clear();
    if (!port->alive) {
        return false;
    }
    // Makes room for the largest accepted datagram; the string is cut to the real length once that
    // is known.
    datagram.resize(QBNetUdpReceiveSize);
    uint32_t senderAddress = 0;
    uint16_t senderPort = 0;
    ssize_t n =
        PlatformSocketRecvFrom(port->sock, datagram.data(), datagram.size(), &senderAddress, &senderPort);
    if (n > QBNetUdpReceiveSize) {
        // Longer than a datagram of this system may be: the tail was cut off, so the datagram
        // is dropped whole. One such datagram from anyone must not end the port.
        datagram.clear();
        QBLOG(QB_NET, INFO, "Dropped a datagram of ", static_cast<int64_t>(n), " bytes from '",
              QBNetHostPortString(senderAddress, senderPort), "' on port '", port->localHost,
              "': longer than ", QBNetUdpReceiveSize, " bytes.");
        return false;
    }
    if (n > 0) {
        datagram.resize(static_cast<size_t>(n));
        sender = QBNetHostPortString(senderAddress, senderPort);
        return true;
    }
    // The string still holds its 5888 bytes of room here, and false promises an empty datagram. An
    // empty datagram (n is 0) ends here too, with the port untouched.
    datagram.clear();
    if (n < 0) {
        int code = PlatformSocketLastError();
        // Only a fatal code ends the port. Any other gives a plain false, which callers read as
        // nothing to fetch now.
        if (_QBNetIsFatalError(code)) {
            QBLOG(QB_NET, WARN, "WARNING Error when receiving via port '", port->localHost, ", closing.",
                  _QBNetErrorText(code));
            port->alive = false;
        }
    }
    return false;
}

void QBNetUdpPortSend(const std::string& destination, QBNetUdpPort* port, const char* buffer,
                      int32_t length) {
    QBASSERT(QB_NET, port && buffer);
    if (length <= 0) {
        QBLOG(QB_NET, WARN, "Expected condition false. (length > 0)");
        if (length < 0) {
            return;  // nothing to send; the system would refuse it as a fault of the port
        }
    }
    uint32_t address = INADDR_NONE;
    uint16_t port16 = 0;
    _QBNetDnsResolveHostToIpPort(destination, address, port16);
    // A destination needs a real port number, so port 0 counts as unresolved. The datagram is
    // dropped and the port stays alive.
    if (address == INADDR_NONE || port16 == 0) {
        QBLOG(QB_NET, WARN, "Could not resolve host '", destination, "', ignoring.");
        return;
    }
    ssize_t sent = PlatformSocketSendTo(port->sock, buffer, static_cast<size_t>(length), address, port16);
    if (sent == 0) {
        QBLOG(QB_NET, WARN, "Unable to send ", length, " UDP bytes to '", destination, "', ignoring.");
        return;
    }
    // Fetches the error code before anything else can replace it. A fatal one only clears the
    // flag; the socket stays open until QBNetUdpPortClose.
    if (sent < 0) {
        int code = PlatformSocketLastError();
        if (_QBNetIsFatalError(code)) {
            QBLOG(QB_NET, WARN, "WARNING Error when sending to '", destination, "' via port '",
                  port->localHost, ", closing.", _QBNetErrorText(code));
            port->alive = false;
        }
        return;
    }
    if (sent < length) {
        QBLOG(QB_NET, WARN, "WARNING Send buffer overflow; ", static_cast<int64_t>(sent), " of ", length,
              " bytes sent, ignoring.", _QBNetErrorText(PlatformSocketLastError()));
    }
}

// Gives each datagram a fixed slot in one shared buffer, lets the system fill the slots, then
// copies the acceptable ones to the front of batch. Entries from the returned count on keep their
// old contents, so callers must go by the count and not by batch.size().
size_t QBNetUdpPortRecvMany(QBNetUdpPort* port, std::vector<QBNetUdpDatagram>& batch, size_t& handed) {
    QBASSERT(QB_NET, port);
    handed = 0;
    // Bounds the slot buffer: 1024 slots of 5888 bytes are 6029312 bytes. An empty batch returns
    // before any system call.
    const size_t max = std::min<size_t>(batch.size(), 1024);
    if (!port->alive || max == 0) {
        return 0;
    }
    // The buffer lives in the port, so repeated calls with the same batch size need no new
    // allocation for it. The slot pointers are taken after this resize because it may move the
    // memory.
    port->batchBuffer.resize(max * QBNetUdpReceiveSize);
    std::vector<char*> buffers(max);
    // Goes in as the room of each slot and comes back as the length of each datagram, which may
    // exceed that room.
    std::vector<size_t> lengths(max, QBNetUdpReceiveSize);
    std::vector<uint32_t> addresses(max);
    std::vector<uint16_t> ports(max);
    for (size_t i = 0; i < max; ++i) {
        buffers[i] = port->batchBuffer.data() + i * QBNetUdpReceiveSize;
    }
    const int n = PlatformSocketRecvMany(port->sock, buffers.data(), lengths.data(), addresses.data(), ports.data(),
                                         static_cast<int>(max));
    if (n < 0) {
        const int code = PlatformSocketLastError();
        if (_QBNetIsFatalError(code)) {
            QBLOG(QB_NET, WARN, "WARNING Error when receiving via port '", port->localHost, ", closing.",
                  _QBNetErrorText(code));
            port->alive = false;
        }
        return 0;
    }
    handed = static_cast<size_t>(n);
    size_t kept = 0;
    for (size_t i = 0; i < handed; ++i) {
        // Must come before the copy: a slot holds 5888 bytes, and assigning a larger reported
        // length would read into the next slot or past the buffer.
        if (lengths[i] > static_cast<size_t>(QBNetUdpReceiveSize)) {
            QBLOG(QB_NET, INFO, "Dropped a datagram of ", static_cast<int64_t>(lengths[i]), " bytes from '",
                  QBNetHostPortString(addresses[i], ports[i]), "' on port '", port->localHost, "': longer than ",
                  QBNetUdpReceiveSize, " bytes.");
            continue;
        }
        if (lengths[i] == 0) {
            continue;
        }
        // Closes the gaps left by dropped datagrams. Lengths 100, 0, 6000 and 200 give handed 4
        // and kept 2, with the 100 bytes in batch[0] and the 200 in batch[1].
        batch[kept].bytes.assign(buffers[i], lengths[i]);
        batch[kept].peer = QBNetHostPortString(addresses[i], ports[i]);
        ++kept;
    }
    return kept;
}

// Works in two stages per round: collect up to 64 sendable datagrams into parallel arrays, then
// send until each of them has gone out or failed. The arrays point into the caller's strings
// without copying, so datagrams must stay unchanged during the call.
void QBNetUdpPortSendMany(QBNetUdpPort* port, const std::vector<QBNetUdpDatagram>& datagrams, size_t total) {
    QBASSERT(QB_NET, port);
    total = std::min(total, datagrams.size());
    constexpr size_t CHUNK = 64;
    const char* buffers[CHUNK];
    size_t lengths[CHUNK];
    uint32_t addresses[CHUNK];
    uint16_t ports[CHUNK];
    // Most datagrams of a batch go to one peer: its text is resolved once.
    std::string resolvedPeer;
    uint32_t resolvedAddress = INADDR_NONE;
    uint16_t resolvedPort = 0;
    size_t next = 0;
    while (next < total && port->alive) {
        int count = 0;
        size_t taken = next;
        // Skipped entries advance taken but not count, so a round may pass over more than 64
        // entries. With 150 good datagrams the rounds hold 64, 64 and 22.
        for (; taken < total && static_cast<size_t>(count) < CHUNK; ++taken) {
            const QBNetUdpDatagram& d = datagrams[taken];
            if (d.bytes.empty()) {
                QBLOG(QB_NET, WARN, "Expected condition false. (length > 0)");
                continue;
            }
            // A failed lookup is remembered as well, so a run of datagrams to one bad peer costs a
            // single lookup. An empty peer equals the initial text and falls straight into the
            // unresolved case below.
            if (d.peer != resolvedPeer) {
                resolvedPeer = d.peer;
                resolvedAddress = INADDR_NONE;
                resolvedPort = 0;
                _QBNetDnsResolveHostToIpPort(d.peer, resolvedAddress, resolvedPort);
            }
            if (resolvedAddress == INADDR_NONE || resolvedPort == 0) {
                QBLOG(QB_NET, WARN, "Could not resolve host '", d.peer, "', ignoring.");
                continue;
            }
            buffers[count] = d.bytes.data();
            lengths[count] = d.bytes.size();
            addresses[count] = resolvedAddress;
            ports[count] = resolvedPort;
            ++count;
        }
        next = taken;
        int sent = 0;
        // The system may take only part of the chunk. If 10 of 64 are taken, the next call starts
        // at index 10; if that one fails without a fatal error, sending resumes at 11.
        while (sent < count) {
            const int n = PlatformSocketSendMany(port->sock, buffers + sent, lengths + sent, addresses + sent,
                                                 ports + sent, count - sent);
            if (n > 0) {
                sent += n;
                continue;
            }
            // The datagram at sent failed: as QBNetUdpPortSend, a fatal error ends the port and
            // any other loses this datagram only.
            const int code = PlatformSocketLastError();
            if (_QBNetIsFatalError(code)) {
                QBLOG(QB_NET, WARN, "WARNING Error when sending to '", QBNetHostPortString(addresses[sent], ports[sent]),
                      "' via port '", port->localHost, ", closing.", _QBNetErrorText(code));
                port->alive = false;
                return;
            }
            ++sent;
        }
    }
}

// The owner's data pointer is only warned about, not freed. The socket is closed before the handle
// that stores it is deleted.
void QBNetUdpPortClose(QBNetUdpPort* port) {
    QBASSERT(QB_NET, port);
    QBLOG(QB_NET, TRACE, "Closing port bound to '", port->localHost, "'");
    if (port->data != nullptr) {
        QBLOG(QB_NET, WARN, "Data association remaining on port close, ignoring.");
    }
    PlatformSocketClose(port->sock);
    QBDeleteOrDie(port);
}
