// The account behind a local TCP connection: for a connection the service accepted, the user that
// owns the socket at the other end, the caller's own. The kernel records for every socket the
// file-system user of the thread that made it; that record, not anything the caller says, tells
// the local API whom it serves. A socket handed to another process keeps its maker as owner.
//
// The caller's socket is the one whose own address and port are our peer's and whose peer is our
// own address and port (getsockname and getpeername of the accepted socket). It is found in one
// of two ways:
//   - the socket-diagnostics netlink interface (NETLINK_SOCK_DIAG): one request for exactly that
//     socket, one answer holding its owner and inode. The answer is taken only from the kernel (a
//     local process may send to our netlink socket too) and only when it names the same
//     connection. A few microseconds: askQuickly, on the thread that needs the answer;
//   - when netlink does not work here (no diagnostics module, refused, no answer in time), the
//     kernel's tables /proc/net/tcp and /proc/net/tcp6, read whole and searched for the line. A
//     read costs milliseconds and grows with the table (any local account can grow it), so one
//     read answers every look-up given to it at once (readTablesFor), best made off the thread
//     that serves callers. Once netlink failed (other than with "no such socket"), askQuickly no
//     longer asks it; readTablesFor asks it again at most every NETLINK_RETRY_MS.
// What the kernel keeps of a socket that its process closed (a TIME_WAIT remnant, or a socket no
// process holds any more) shows user 0 or nobody; it never counts as an owner (ENOTCONN), so a
// caller that closes at once is not taken for root.
//
// Nothing the service does by itself is a call: a caller's socket that is one of this process's
// own (a download, a redirect or a peer of the service's that reached its own local API) is no
// caller (EPERM), whatever road led there. Its inode (from either way) is looked up among the TCP
// sockets this process made (PlatformOwnSockets, kept by the socket layer as it makes and closes
// them): a map look-up and one fstat, whatever the number of descriptors the process holds. While
// a call of a library that makes sockets of its own runs (the C library's resolver, the account
// database: PlatformOwnSockets::libraryCallRunning), the inode is also compared against the
// sockets of this process's descriptors (listed in /proc/self/fd). Only a socket owned by the
// process's own effective user is looked up: the process's threads make their sockets with that
// file-system user (a thread takes another account's identity, PlatformFsIdentity, only around a
// file act), so a socket owned by another account is not the process's own, and a caller of
// another account pays no look at all. When the descriptors must be listed and cannot be, a
// socket of the process's own user counts as the process's own.
//
// Addresses are kept as IPv6 addresses, an IPv4 one in its mapped form (::ffff:a.b.c.d), so a
// dual-stack listener's view and an IPv4 one compare alike.
//
// Static functions, any thread; the process keeps one netlink socket (close-on-exec), used by one
// look-up at a time. A netlink request never waits longer than 200 ms. Never throws; no messages
// (the caller reports a failure).
#pragma once

#include <sys/types.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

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
        uid_t uid = 0;       // when found: the user that made the caller's socket
        uint64_t inode = 0;  // when found: the caller's socket's inode
        int error = 0;       // when not found: ENOENT (no such socket), ENOTCONN (the caller closed
                             // its socket, no owner left), EPERM (the socket is this process's
                             // own), or the failure of the look-up itself
    };

    // How long after a failure netlink is asked again (by readTablesFor).
    static constexpr int64_t NETLINK_RETRY_MS = 10000;

    // The owner of the socket at the other end of acceptedFd, a TCP connection this process
    // accepted, on the calling thread: askQuickly, else readTablesFor, then the check against this
    // process's own sockets (dropOwnSockets) when ownCheckNeeded.
    static Result ofAcceptedSocket(int acceptedFd);

    // Whether a process still holds the socket at the other end of acceptedFd, a TCP connection
    // this process accepted from a program on this host, asked the quick way only (netlink; no
    // table is read): HELD while it is connected, and while it is closing with its process
    // keeping it open (a caller that shut its sending side down and reads on); CLOSED once no
    // process holds it any more (its process closed it; a remnant, or no such socket at all for a
    // connection between loopback addresses); UNKNOWN when netlink cannot tell here.
    enum class Peer { HELD, CLOSED, UNKNOWN };
    static Peer peerOfAccepted(int acceptedFd);

    // The steps of a look-up made in parts (by CLICallerLookups, which makes the slow ones on a
    // thread of its own). Neither way checks its answers against this process's own sockets:
    // every answer for which ownCheckNeeded holds must go through dropOwnSockets before it counts.
    // The quick way: netlink. False when it cannot tell (netlink failed here, now or earlier, or
    // ProcTablesOnly lives): the caller is then to be found with readTablesFor.
    static bool askQuickly(const Endpoints& caller, Result& out);
    // The slow way for many callers at once: each table read once for all of them (from the folder
    // of ProcTablesOnly while one lives). Asks netlink for the first caller again when
    // NETLINK_RETRY_MS passed since it failed, so that askQuickly uses it again once it answers.
    // out gets one answer per caller, in order.
    static void readTablesFor(const std::vector<Endpoints>& callers, std::vector<Result>& out);
    // The answer names a socket of the process's own effective user: it may be one of the
    // process's own, which only the check tells (dropOwnSockets).
    static bool ownCheckNeeded(const Result& answer);
    // Each answer for which ownCheckNeeded holds becomes EPERM when its socket is one of this
    // process's: one the process made and holds, or, while a library call that makes sockets of
    // its own runs, one of its descriptors (listed once for all of the answers; every such answer
    // becomes EPERM when they cannot be listed).
    static void dropOwnSockets(std::vector<Result>& answers);
    // The same for one answer without a look at the descriptors, on the calling thread: false
    // (the answer unchanged) when only that look can tell, while a library call that makes sockets
    // of its own runs; the answer then goes through dropOwnSockets.
    static bool dropOwnSocketQuickly(Result& answer);

    // The steps of the look-up, for tests.
    // The caller's socket's endpoints from our accepted one: 0, or an errno value (EAFNOSUPPORT
    // for a socket other than IPv4 or IPv6).
    static int callerEndpoints(int acceptedFd, Endpoints& out);
    // One netlink request. Besides the answers above: ETIMEDOUT, EPROTO (an answer that is not
    // one), or the errno of the netlink socket's calls.
    static Result askNetlink(const Endpoints& caller);
    // The owner from the kernel's tables below procRoot ("net/tcp", and "net/tcp6" when the
    // connection is IPv6 or the socket was not in the first table). The batch form reads each
    // table once for all the callers and gives out one answer per caller, in order.
    static Result readProcTables(const Endpoints& caller, const std::string& procRoot = "/proc");
    static void readProcTables(const std::vector<Endpoints>& callers, std::vector<Result>& out,
                               const std::string& procRoot = "/proc");
    // The owner from the text of one such table (either family; the header line and lines that
    // are not of the format are passed over). ENOENT when no line is the caller's socket. The
    // batch form answers every caller from one pass over the text (out: one answer per caller).
    static Result findInProcTable(std::string_view tableText, const Endpoints& caller);
    static void findInProcTable(std::string_view tableText, const std::vector<Endpoints>& callers,
                                std::vector<Result>& out);
    // The inodes of the sockets this process holds (every descriptor's), in ascending order: 0, or
    // the errno of listing the descriptors.
    static int ownSocketInodes(std::vector<uint64_t>& out);

    // While an object lives, askQuickly answers nothing and readTablesFor (so ofAcceptedSocket
    // too) reads the tables below procRoot, as when netlink failed (tests and benchmarks; not for
    // use while other threads look up).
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
