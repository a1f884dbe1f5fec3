// The account behind a local TCP connection: for a connection the service accepted, the user that
// owns the socket at the other end, the caller's own. The kernel records for every socket the
// file-system user of the thread that made it; that record, not anything the caller says, tells
// the local API whom it serves. A socket handed to another process keeps its maker as owner.
//
// The caller's socket is the one whose own address and port are our peer's and whose peer is our
// own address and port (getsockname and getpeername of the accepted socket). It is found in one
// of two ways:
//   - the socket-diagnostics netlink interface (NETLINK_SOCK_DIAG): one request for exactly that
//     socket, one answer holding its owner. The answer is taken only from the kernel (a local
//     process may send to our netlink socket too) and only when it names the same connection;
//   - when netlink does not work here (no diagnostics module, refused, no answer in time), the
//     kernel's tables /proc/net/tcp and /proc/net/tcp6, read whole and searched for the line.
// What the kernel keeps of a socket that its process closed (a TIME_WAIT remnant, or a socket no
// process holds any more) shows user 0 or nobody; it never counts as an owner (ENOTCONN), so a
// caller that closes at once is not taken for root.
//
// Addresses are kept as IPv6 addresses, an IPv4 one in its mapped form (::ffff:a.b.c.d), so a
// dual-stack listener's view and an IPv4 one compare alike.
//
// Static functions, any thread; the process keeps one netlink socket (close-on-exec), used by one
// look-up at a time. A look-up never blocks longer than the netlink wait (200 ms) and reads /proc
// only when netlink failed. Never throws; no messages (the caller reports a failure).
#pragma once

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

class PlatformSocketOwner {
public:
    // The caller's socket, seen from its own side: its address and port, then ours. Ports in
    // host order; addresses as 16 bytes in network order, IPv4 in the mapped form.
    struct Endpoints {
        std::array<uint8_t, 16> local{};
        uint16_t localPort = 0;
        std::array<uint8_t, 16> remote{};
        uint16_t remotePort = 0;

        // Both addresses IPv4 (mapped): the connection is an IPv4 one.
        bool isIpv4() const;
    };

    struct Result {
        bool found = false;
        uid_t uid = 0;   // when found: the user that made the caller's socket
        int error = 0;   // when not found: ENOENT (no such socket), ENOTCONN (the caller closed
                         // its socket, no owner left), or the failure of the look-up itself
    };

    // The owner of the socket at the other end of acceptedFd, a TCP connection this process
    // accepted. netlink first, /proc when netlink failed.
    static Result ofAcceptedSocket(int acceptedFd);

    // The steps of the look-up, for tests.
    // The caller's socket's endpoints from our accepted one: 0, or an errno value (EAFNOSUPPORT
    // for a socket other than IPv4 or IPv6).
    static int callerEndpoints(int acceptedFd, Endpoints& out);
    // One netlink request. Besides the answers above: ETIMEDOUT, EPROTO (an answer that is not
    // one), or the errno of the netlink socket's calls.
    static Result askNetlink(const Endpoints& caller);
    // The owner from the kernel's tables below procRoot ("net/tcp", and "net/tcp6" when the
    // connection is IPv6 or the socket was not in the first table).
    static Result readProcTables(const Endpoints& caller, const std::string& procRoot = "/proc");
    // The owner from the text of one such table (either family; the header line and lines that
    // are not of the format are passed over). ENOENT when no line is the caller's socket.
    static Result findInProcTable(std::string_view tableText, const Endpoints& caller);

    // While an object lives, ofAcceptedSocket skips netlink and reads /proc below procRoot, as
    // when netlink failed (tests; not for use while other threads look up).
    class ProcTablesOnly {
    public:
        explicit ProcTablesOnly(std::string procRoot = "/proc");
        ~ProcTablesOnly();
        ProcTablesOnly(const ProcTablesOnly&) = delete;
        ProcTablesOnly& operator=(const ProcTablesOnly&) = delete;
    };

private:
    // askNetlink's request and answer, on the process's netlink socket (its lock held).
    static Result _netlinkRequest(const Endpoints& caller);
};
