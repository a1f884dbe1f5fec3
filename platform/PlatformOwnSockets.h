// The TCP sockets this process made, kept as it makes and closes them: what tells the caller
// look-up (PlatformSocketOwner) that a caller's socket is one of the service's own, at the cost of
// a map look-up and one fstat, however many descriptors the process holds (a thousand running
// downloads hold a thousand).
//
// The socket layer records every TCP socket it makes (PlatformSocketOpenTcp: each connection the
// service makes, for a download, a redirect, a peer, a proxy, the control plane, a PAC script, and
// each of its listeners) and forgets it as it closes it (PlatformSocketClose). Code that makes a
// TCP socket another way records it itself (add). A socket accepted from a listener is not
// recorded: a caller's socket is the end that connected, never an accepted one.
//
// Two libraries make sockets of their own that the socket layer never sees, and only while one of
// their calls runs: the C library's resolver behind getaddrinfo (TCP to a name server when an
// answer does not fit a datagram) and the account database's modules behind the account look-ups
// (NSS: a directory server). Each such call runs inside a LibraryCall scope; while any scope lives,
// a socket not recorded here may still be the process's own (libraryCallRunning), and the look-up
// then looks at the process's descriptors as well.
//
// An entry is a descriptor and the device and inode of the socket it held when recorded. Whether
// the process holds a socket is decided on that descriptor when asked (fstat): an entry left behind
// by a descriptor closed without forget never counts, and the next socket recorded at that number
// replaces it, so there is at most one entry per descriptor number.
//
// Static functions, any thread: one lock, held for the map operations only. No messages; never
// throws (an entry that cannot be kept for lack of memory is not kept: the look-up then treats the
// socket as another root program's).
#pragma once

#include <cstddef>
#include <cstdint>

class PlatformOwnSockets {
public:
    // Records the socket at fd, just made (nothing when fd is no socket).
    static void add(int fd);
    // Forgets the socket at fd, before fd is closed (nothing when none is recorded there).
    static void remove(int fd);
    // Whether a socket recorded here has that inode and the process still holds it at its
    // descriptor.
    static bool holds(uint64_t inode);
    // Whether a LibraryCall scope lives on some thread.
    static bool libraryCallRunning();
    // How many entries are kept (tests).
    static size_t count();

    // Around a call of a library that may make sockets of its own (getaddrinfo, the account
    // database), on the thread that makes it; nests.
    class LibraryCall {
    public:
        LibraryCall();
        ~LibraryCall();
        LibraryCall(const LibraryCall&) = delete;
        LibraryCall& operator=(const LibraryCall&) = delete;
    };
};
