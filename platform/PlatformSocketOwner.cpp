#include "PlatformSocketOwner.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <iterator>
#include <mutex>
#include <type_traits>

#include "PlatformOwnSockets.h"
#include "QBPlatformReadFile.h"

namespace {

// How long one netlink request may wait for its answer. The kernel answers while it takes the
// request, so the answer is normally there at once; the bound keeps a stuck interface from
// stalling the thread that accepts connections.
constexpr int kSocketOwnerNetlinkWaitMs = 200;

// The TCP states of the kernel's tables (include/net/tcp_states.h).
enum SocketOwnerTcpState : unsigned {
    kTcpEstablished = 1,
    kTcpFinWait1 = 4,
    kTcpFinWait2 = 5,
    kTcpCloseWait = 8,
    kTcpLastAck = 9,
    kTcpClosing = 11,
};

// A socket of a connection that a process still holds: connected, or closing while its process
// keeps it open. A TIME_WAIT remnant, a listener, a request socket or a closed one has no owner
// of its own (the kernel shows user 0 for a remnant), and neither has a socket no process holds
// any more (inode 0).
bool socketOwnerIsHeld(unsigned state, unsigned long inode) {
    switch (state) {
        case kTcpEstablished:
        case kTcpFinWait1:
        case kTcpFinWait2:
        case kTcpCloseWait:
        case kTcpLastAck:
        case kTcpClosing:
            return inode != 0;
        default:
            return false;
    }
}

PlatformSocketOwner::Result socketOwnerFound(uid_t uid, uint64_t inode) {
    PlatformSocketOwner::Result result;
    result.found = true;
    result.uid = uid;
    result.inode = inode;
    return result;
}

PlatformSocketOwner::Result socketOwnerFailed(int error) {
    PlatformSocketOwner::Result result;
    result.error = error;
    return result;
}

std::array<uint8_t, 16> socketOwnerMapped(const void* ipv4) {
    std::array<uint8_t, 16> address{};
    address[10] = 0xff;
    address[11] = 0xff;
    std::memcpy(address.data() + 12, ipv4, 4);
    return address;
}

int socketOwnerSplit(const sockaddr_storage& storage, std::array<uint8_t, 16>& address, uint16_t& port) {
    if (storage.ss_family == AF_INET) {
        const auto& in4 = reinterpret_cast<const sockaddr_in&>(storage);
        address = socketOwnerMapped(&in4.sin_addr);
        port = ntohs(in4.sin_port);
        return 0;
    }
    if (storage.ss_family == AF_INET6) {
        const auto& in6 = reinterpret_cast<const sockaddr_in6&>(storage);
        std::memcpy(address.data(), &in6.sin6_addr, 16);
        port = ntohs(in6.sin6_port);
        return 0;
    }
    return EAFNOSUPPORT;
}

// --- netlink ---

// Set once netlink has answered a request with a socket: from then on its "no such socket" is
// believed. Before that, the same answer may mean that the kernel has no diagnostics module for
// TCP (it says ENOENT for both), and /proc is read instead.
std::atomic<bool> g_socketOwnerNetlinkAnswered{false};
std::atomic<uint32_t> g_socketOwnerSequence{1};
// Set when a request failed (other than with "no such socket"): askQuickly no longer asks, and
// readTablesFor asks again from g_socketOwnerNetlinkRetryMs on (steady clock, milliseconds).
std::atomic<bool> g_socketOwnerNetlinkFailing{false};
std::atomic<int64_t> g_socketOwnerNetlinkRetryMs{0};

int64_t socketOwnerNowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// An answer of netlink that stands: the socket, a closed one, or "no such socket" once netlink has
// shown that it knows TCP sockets here.
bool socketOwnerNetlinkTells(const PlatformSocketOwner::Result& answer) {
    return answer.found || answer.error == ENOTCONN ||
           (answer.error == ENOENT && g_socketOwnerNetlinkAnswered.load(std::memory_order_relaxed));
}

struct SocketOwnerDiagRequest {
    nlmsghdr header;
    inet_diag_req_v2 request;
};

void socketOwnerPutAddress(const std::array<uint8_t, 16>& address, bool ipv4, __be32 out[4]) {
    std::memset(out, 0, 16);
    if (ipv4) {
        std::memcpy(&out[0], address.data() + 12, 4);
    } else {
        std::memcpy(out, address.data(), 16);
    }
}

std::array<uint8_t, 16> socketOwnerTakeAddress(uint8_t family, const __be32 in[4]) {
    if (family == AF_INET) {
        return socketOwnerMapped(&in[0]);
    }
    std::array<uint8_t, 16> address{};
    std::memcpy(address.data(), in, 16);
    return address;
}

// The process's netlink socket: made at the first look-up and kept, so a look-up costs one request
// and one answer; one look-up at a time uses it (a lock). Not one per thread: the library that holds
// this code may be loaded into a program with dlopen, where every byte of thread-local storage
// counts against the little static room the loader keeps. A request that went wrong drops it; the next one
// starts on a new socket, with no late answer of the earlier request waiting in it.
class SocketOwnerNetlinkSocket {
public:
    SocketOwnerNetlinkSocket() = default;
    ~SocketOwnerNetlinkSocket() { drop(); }
    SocketOwnerNetlinkSocket(const SocketOwnerNetlinkSocket&) = delete;
    SocketOwnerNetlinkSocket& operator=(const SocketOwnerNetlinkSocket&) = delete;

    // The socket, or -1 with errno.
    int get() {
        if (m_fd < 0) {
            m_fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
        }
        return m_fd;
    }
    void drop() {
        if (m_fd >= 0) {
            const int code = errno;
            ::close(m_fd);
            errno = code;
            m_fd = -1;
        }
    }

private:
    int m_fd = -1;
};

struct SocketOwnerNetlink {
    std::mutex lock;  // held for a whole request and its answer
    SocketOwnerNetlinkSocket socket;
};

SocketOwnerNetlink& socketOwnerNetlink() {
    // Never destroyed: a look-up may still run on another thread while the process exits.
    static SocketOwnerNetlink* netlink = new SocketOwnerNetlink;
    return *netlink;
}

// What one message from the kernel says about our request: nothing (not ours, keep reading), or
// the result.
bool socketOwnerReadMessage(const nlmsghdr* message, uint32_t sequence,
                            const PlatformSocketOwner::Endpoints& caller, PlatformSocketOwner::Result& out) {
    if (message->nlmsg_seq != sequence) {
        return false;  // an answer to an earlier request
    }
    if (message->nlmsg_type == NLMSG_ERROR) {
        if (message->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) {
            out = socketOwnerFailed(EPROTO);
            return true;
        }
        const auto* error = static_cast<const nlmsgerr*>(NLMSG_DATA(message));
        out = socketOwnerFailed(error->error < 0 ? -error->error : EPROTO);
        return true;
    }
    if (message->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
        message->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
        out = socketOwnerFailed(EPROTO);
        return true;
    }
    g_socketOwnerNetlinkAnswered.store(true, std::memory_order_relaxed);
    const auto* diag = static_cast<const inet_diag_msg*>(NLMSG_DATA(message));
    if ((diag->idiag_family != AF_INET && diag->idiag_family != AF_INET6) ||
        ntohs(diag->id.idiag_sport) != caller.localPort || ntohs(diag->id.idiag_dport) != caller.remotePort ||
        socketOwnerTakeAddress(diag->idiag_family, diag->id.idiag_src) != caller.local ||
        socketOwnerTakeAddress(diag->idiag_family, diag->id.idiag_dst) != caller.remote) {
        // The kernel's look-up may fall back to a listener on the address; that is not the
        // caller's socket.
        out = socketOwnerFailed(ENOENT);
        return true;
    }
    out = socketOwnerIsHeld(diag->idiag_state, diag->idiag_inode)
              ? socketOwnerFound(diag->idiag_uid, diag->idiag_inode)
              : socketOwnerFailed(ENOTCONN);
    return true;
}

// --- /proc/net/tcp ---

// Splits a line at blanks, up to the fields the look-up needs.
size_t socketOwnerFields(std::string_view line, std::string_view* out, size_t most) {
    size_t count = 0;
    size_t at = 0;
    while (count < most) {
        while (at < line.size() && (line[at] == ' ' || line[at] == '\t')) {
            ++at;
        }
        if (at >= line.size()) {
            break;
        }
        const size_t start = at;
        while (at < line.size() && line[at] != ' ' && line[at] != '\t') {
            ++at;
        }
        out[count++] = line.substr(start, at - start);
    }
    return count;
}

// An unsigned number, digits only (from_chars takes no sign, blank or prefix for one).
template <typename Number>
bool socketOwnerNumber(std::string_view text, int base, Number& value) {
    static_assert(std::is_unsigned_v<Number>);
    const auto result = std::from_chars(text.data(), text.data() + text.size(), value, base);
    return result.ec == std::errc() && result.ptr == text.data() + text.size();
}

// "0100007F:1F90" (IPv4) or 32 hexadecimal digits, a colon and the port (IPv6). The kernel
// prints each 32-bit word of the address as the number the machine reads from its bytes, so
// the same reading gives the bytes back.
bool socketOwnerAddress(std::string_view text, std::array<uint8_t, 16>& address, uint16_t& port) {
    const size_t colon = text.find(':');
    if ((colon != 8 && colon != 32) || text.size() != colon + 5 ||
        !socketOwnerNumber(text.substr(colon + 1), 16, port)) {
        return false;
    }
    uint32_t words[4] = {};
    for (size_t i = 0; i < colon / 8; ++i) {
        if (!socketOwnerNumber(text.substr(i * 8, 8), 16, words[i])) {
            return false;
        }
    }
    if (colon == 8) {
        address = socketOwnerMapped(&words[0]);
    } else {
        std::memcpy(address.data(), words, 16);
    }
    return true;
}

// Whether the address (IPv6, IPv4 mapped) is a loopback one: 127.0.0.0/8 or ::1.
bool socketOwnerLoopback(const std::array<uint8_t, 16>& address) {
    static constexpr uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    static constexpr uint8_t kIpv6Loopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    return (std::memcmp(address.data(), kMappedPrefix, 12) == 0 && address[12] == 127) ||
           std::memcmp(address.data(), kIpv6Loopback, 16) == 0;
}

// The process-wide switch of ProcTablesOnly.
std::mutex g_socketOwnerProcLock;
std::atomic<bool> g_socketOwnerProcOnly{false};
std::string g_socketOwnerProcRoot = "/proc";

}  // namespace

bool PlatformSocketOwner::Endpoints::isIpv4() const {
    static constexpr uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    return std::memcmp(local.data(), kMappedPrefix, 12) == 0 && std::memcmp(remote.data(), kMappedPrefix, 12) == 0;
}

int PlatformSocketOwner::callerEndpoints(int acceptedFd, Endpoints& out) {
    sockaddr_storage ours{};
    sockaddr_storage theirs{};
    socklen_t oursLength = sizeof ours;
    socklen_t theirsLength = sizeof theirs;
    if (::getsockname(acceptedFd, reinterpret_cast<sockaddr*>(&ours), &oursLength) != 0 ||
        ::getpeername(acceptedFd, reinterpret_cast<sockaddr*>(&theirs), &theirsLength) != 0) {
        return errno;
    }
    // The caller's socket is the mirror of ours.
    if (const int error = socketOwnerSplit(theirs, out.local, out.localPort); error != 0) {
        return error;
    }
    return socketOwnerSplit(ours, out.remote, out.remotePort);
}

PlatformSocketOwner::Result PlatformSocketOwner::askNetlink(const Endpoints& caller) {
    SocketOwnerNetlink& netlink = socketOwnerNetlink();
    const std::lock_guard<std::mutex> guard(netlink.lock);
    const Result result = _netlinkRequest(caller);
    if (!result.found && result.error != ENOENT && result.error != ENOTCONN) {
        netlink.socket.drop();
    }
    return result;
}

PlatformSocketOwner::Result PlatformSocketOwner::_netlinkRequest(const Endpoints& caller) {
    const int netlink = socketOwnerNetlink().socket.get();
    if (netlink < 0) {
        return socketOwnerFailed(errno);
    }
    const uint32_t sequence = g_socketOwnerSequence.fetch_add(1, std::memory_order_relaxed);
    const bool ipv4 = caller.isIpv4();

    SocketOwnerDiagRequest message{};
    message.header.nlmsg_len = sizeof message;
    message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    message.header.nlmsg_flags = NLM_F_REQUEST;
    message.header.nlmsg_seq = sequence;
    message.request.sdiag_family = ipv4 ? AF_INET : AF_INET6;
    message.request.sdiag_protocol = IPPROTO_TCP;
    message.request.idiag_states = ~0u;
    message.request.id.idiag_sport = htons(caller.localPort);
    message.request.id.idiag_dport = htons(caller.remotePort);
    socketOwnerPutAddress(caller.local, ipv4, message.request.id.idiag_src);
    socketOwnerPutAddress(caller.remote, ipv4, message.request.id.idiag_dst);
    message.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    message.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    ssize_t sent;
    do {
        sent = ::sendto(netlink, &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel);
    } while (sent < 0 && errno == EINTR);
    if (sent < 0) {
        return socketOwnerFailed(errno);
    }

    // Enough for the answer and the attributes the kernel adds to it unasked.
    alignas(nlmsghdr) char buffer[8192];
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kSocketOwnerNetlinkWaitMs);
    for (;;) {
        sockaddr_nl from{};
        iovec part{buffer, sizeof buffer};
        msghdr header{};
        header.msg_name = &from;
        header.msg_namelen = sizeof from;
        header.msg_iov = &part;
        header.msg_iovlen = 1;
        // The kernel answers while it takes the request: the answer is normally there already.
        const ssize_t got = ::recvmsg(netlink, &header, MSG_DONTWAIT);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            if (errno != EAGAIN && errno != EWOULDBLOCK) {
                return socketOwnerFailed(errno);
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                return socketOwnerFailed(ETIMEDOUT);
            }
            pollfd wait{netlink, POLLIN, 0};
            if (::poll(&wait, 1, static_cast<int>(left.count()) + 1) < 0 && errno != EINTR) {
                return socketOwnerFailed(errno);
            }
            continue;
        }
        // Another process may send to this socket too; only the kernel (port 0) answers.
        if (header.msg_namelen < sizeof from || from.nl_pid != 0) {
            continue;
        }
        if ((header.msg_flags & MSG_TRUNC) != 0) {
            return socketOwnerFailed(EPROTO);  // more than an answer to one request holds
        }
        // The messages of the datagram, each whole (what NLMSG_OK and NLMSG_NEXT walk).
        const size_t length = static_cast<size_t>(got);
        for (size_t at = 0; length - at >= sizeof(nlmsghdr);) {
            const auto* answer = reinterpret_cast<const nlmsghdr*>(buffer + at);
            if (answer->nlmsg_len < sizeof(nlmsghdr) || answer->nlmsg_len > length - at) {
                break;
            }
            Result result;
            if (socketOwnerReadMessage(answer, sequence, caller, result)) {
                return result;
            }
            at += NLMSG_ALIGN(answer->nlmsg_len);
            if (at > length) {
                break;
            }
        }
    }
}

PlatformSocketOwner::Result PlatformSocketOwner::findInProcTable(std::string_view tableText,
                                                                 const Endpoints& caller) {
    std::vector<Result> out;
    findInProcTable(tableText, std::vector<Endpoints>{caller}, out);
    return out.front();
}

void PlatformSocketOwner::findInProcTable(std::string_view tableText, const std::vector<Endpoints>& callers,
                                          std::vector<Result>& out) {
    out.assign(callers.size(), socketOwnerFailed(ENOENT));
    // The callers by their ports, so that a line is compared with the few callers of its ports.
    std::vector<std::pair<uint32_t, size_t>> byPorts;
    byPorts.reserve(callers.size());
    for (size_t i = 0; i < callers.size(); ++i) {
        byPorts.emplace_back(uint32_t(callers[i].localPort) << 16 | callers[i].remotePort, i);
    }
    std::sort(byPorts.begin(), byPorts.end());
    // sl, local_address, rem_address, st, tx_queue:rx_queue, tr:tm->when, retrnsmt, uid,
    // timeout, inode, ...
    constexpr size_t kFieldsNeeded = 10;
    size_t start = 0;
    while (start < tableText.size()) {
        size_t end = tableText.find('\n', start);
        if (end == std::string_view::npos) {
            end = tableText.size();
        }
        const std::string_view line = tableText.substr(start, end - start);
        start = end + 1;

        std::string_view fields[kFieldsNeeded];
        if (socketOwnerFields(line, fields, kFieldsNeeded) != kFieldsNeeded || fields[0].size() < 2 ||
            fields[0].back() != ':') {
            continue;  // the header line, or not a line of the table
        }
        std::array<uint8_t, 16> local{};
        std::array<uint8_t, 16> remote{};
        uint16_t localPort = 0;
        uint16_t remotePort = 0;
        if (!socketOwnerAddress(fields[1], local, localPort) ||
            !socketOwnerAddress(fields[2], remote, remotePort)) {
            continue;
        }
        const uint32_t ports = uint32_t(localPort) << 16 | remotePort;
        auto match = std::lower_bound(byPorts.begin(), byPorts.end(), std::pair<uint32_t, size_t>(ports, 0));
        if (match == byPorts.end() || match->first != ports) {
            continue;  // no caller's socket: the rest of the line is not read
        }
        unsigned state = 0;
        uint32_t uid = 0;
        unsigned long inode = 0;
        if (fields[3].size() != 2 || !socketOwnerNumber(fields[3], 16, state) ||
            !socketOwnerNumber(fields[7], 10, uid) || uid == static_cast<uint32_t>(-1) ||
            !socketOwnerNumber(fields[9], 10, inode)) {
            continue;
        }
        for (; match != byPorts.end() && match->first == ports; ++match) {
            const Endpoints& caller = callers[match->second];
            Result& result = out[match->second];
            if (result.found || local != caller.local || remote != caller.remote) {
                continue;
            }
            if (socketOwnerIsHeld(state, inode)) {
                result = socketOwnerFound(static_cast<uid_t>(uid), inode);
            } else {
                // What is left of a closed socket. The table is not read in one piece, so the
                // socket may show twice while it closes; a line of it still held counts.
                result = socketOwnerFailed(ENOTCONN);
            }
        }
    }
}

PlatformSocketOwner::Result PlatformSocketOwner::readProcTables(const Endpoints& caller,
                                                                const std::string& procRoot) {
    std::vector<Result> out;
    readProcTables(std::vector<Endpoints>{caller}, out, procRoot);
    return out.front();
}

void PlatformSocketOwner::readProcTables(const std::vector<Endpoints>& callers, std::vector<Result>& out,
                                         const std::string& procRoot) {
    // An IPv4 connection's socket is in the IPv4 table, or in the IPv6 one when an IPv6 socket
    // made it (a mapped address); an IPv6 connection's only in the IPv6 one. Each caller's best
    // answer so far: found, then a closed socket, then a table that could not be read, then no
    // such socket.
    out.assign(callers.size(), socketOwnerFailed(ENOENT));
    static const char* const kTables[] = {"/net/tcp", "/net/tcp6"};
    for (const char* table : kTables) {
        const bool ipv4Table = table == kTables[0];
        // The callers still to be looked for in this table.
        std::vector<size_t> asked;
        std::vector<Endpoints> askedCallers;
        for (size_t i = 0; i < callers.size(); ++i) {
            if (!out[i].found && (!ipv4Table || callers[i].isIpv4())) {
                asked.push_back(i);
                askedCallers.push_back(callers[i]);
            }
        }
        if (asked.empty()) {
            continue;
        }
        std::string text;
        const int error = qbplatform::readWholeFile(procRoot + table, text);
        if (error == ENOENT) {
            continue;  // no such table (no IPv6 here): no such socket either
        }
        if (error != 0) {
            for (const size_t i : asked) {
                if (out[i].error == ENOENT) {
                    out[i] = socketOwnerFailed(error);
                }
            }
            continue;
        }
        std::vector<Result> here;
        findInProcTable(text, askedCallers, here);
        for (size_t k = 0; k < asked.size(); ++k) {
            if (here[k].found || here[k].error == ENOTCONN) {
                out[asked[k]] = here[k];
            }
        }
    }
}

int PlatformSocketOwner::ownSocketInodes(std::vector<uint64_t>& out) {
    out.clear();
    const int folder = ::open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0) {
        return errno;
    }
    // The entries as the kernel gives them (getdents64): no allocation by the C library's reader.
    alignas(8) char buffer[16384];
    int error = 0;
    for (;;) {
        const long got = ::syscall(SYS_getdents64, folder, buffer, sizeof buffer);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            error = errno;
            break;
        }
        if (got == 0) {
            break;
        }
        for (long at = 0; at < got;) {
            const auto* entry = reinterpret_cast<const dirent64*>(buffer + at);
            at += entry->d_reclen;
            int fd = -1;
            const std::string_view name(entry->d_name);
            const auto parsed = std::from_chars(name.data(), name.data() + name.size(), fd);
            if (parsed.ec != std::errc() || parsed.ptr != name.data() + name.size() || fd == folder) {
                continue;  // "." and ".."
            }
            // The descriptor itself: a socket's inode is that of its socket (as "socket:[N]" names it).
            struct stat st;
            if (::fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode)) {
                out.push_back(static_cast<uint64_t>(st.st_ino));
            }
        }
    }
    ::close(folder);
    std::sort(out.begin(), out.end());
    return error;
}

bool PlatformSocketOwner::ownCheckNeeded(const Result& answer) {
    return answer.found && answer.uid == ::geteuid();
}

void PlatformSocketOwner::dropOwnSockets(std::vector<Result>& answers) {
    std::vector<uint64_t> inodes;
    bool listed = false;
    int error = 0;
    for (Result& answer : answers) {
        if (!ownCheckNeeded(answer) || dropOwnSocketQuickly(answer)) {
            continue;
        }
        if (!listed) {
            error = ownSocketInodes(inodes);
            listed = true;
        }
        if (error != 0) {
            answer = socketOwnerFailed(EPERM);  // not known not to be the process's own
        } else if (std::binary_search(inodes.begin(), inodes.end(), answer.inode)) {
            answer = socketOwnerFailed(EPERM);
        }
    }
}

bool PlatformSocketOwner::dropOwnSocketQuickly(Result& answer) {
    if (!ownCheckNeeded(answer)) {
        return true;
    }
    if (PlatformOwnSockets::holds(answer.inode)) {
        answer = socketOwnerFailed(EPERM);
        return true;
    }
    // A library's socket lives only while its call runs: one that ended before this look closed
    // its sockets, which the descriptors would not show either.
    return !PlatformOwnSockets::libraryCallRunning();
}

bool PlatformSocketOwner::askQuickly(const Endpoints& caller, Result& out) {
    if (g_socketOwnerProcOnly.load(std::memory_order_relaxed) ||
        g_socketOwnerNetlinkFailing.load(std::memory_order_relaxed)) {
        return false;
    }
    const Result answer = askNetlink(caller);
    if (!socketOwnerNetlinkTells(answer)) {
        // "No such socket" before netlink ever answered with one: maybe no diagnostics module for
        // TCP (ENOENT as well), which costs a quick request each time. Any other failure may cost
        // the whole wait: netlink is left alone until readTablesFor finds it answering again.
        if (answer.error != ENOENT) {
            g_socketOwnerNetlinkRetryMs.store(socketOwnerNowMs() + NETLINK_RETRY_MS,
                                              std::memory_order_relaxed);
            g_socketOwnerNetlinkFailing.store(true, std::memory_order_relaxed);
        }
        return false;
    }
    out = answer;
    return true;
}

void PlatformSocketOwner::readTablesFor(const std::vector<Endpoints>& callers, std::vector<Result>& out) {
    std::string root;
    {
        const std::lock_guard<std::mutex> guard(g_socketOwnerProcLock);
        root = g_socketOwnerProcRoot;
    }
    const bool procOnly = g_socketOwnerProcOnly.load(std::memory_order_relaxed);
    if (!procOnly && !callers.empty() && g_socketOwnerNetlinkFailing.load(std::memory_order_relaxed) &&
        socketOwnerNowMs() >= g_socketOwnerNetlinkRetryMs.load(std::memory_order_relaxed)) {
        if (socketOwnerNetlinkTells(askNetlink(callers.front()))) {
            g_socketOwnerNetlinkFailing.store(false, std::memory_order_relaxed);
        } else {
            g_socketOwnerNetlinkRetryMs.store(socketOwnerNowMs() + NETLINK_RETRY_MS,
                                              std::memory_order_relaxed);
        }
    }
    readProcTables(callers, out, root);
}

PlatformSocketOwner::Result PlatformSocketOwner::ofAcceptedSocket(int acceptedFd) {
    Endpoints caller;
    if (const int error = callerEndpoints(acceptedFd, caller); error != 0) {
        return socketOwnerFailed(error);
    }
    std::vector<Result> answers(1);
    if (!askQuickly(caller, answers.front())) {
        readTablesFor({caller}, answers);
    }
    dropOwnSockets(answers);
    return answers.front();
}

PlatformSocketOwner::Peer PlatformSocketOwner::peerOfAccepted(int acceptedFd) {
    Endpoints caller;
    Result answer;
    if (callerEndpoints(acceptedFd, caller) != 0 || !askQuickly(caller, answer)) {
        return Peer::UNKNOWN;
    }
    if (answer.found) {
        return Peer::HELD;
    }
    if (answer.error == ENOTCONN) {
        return Peer::CLOSED;
    }
    // No such socket: gone from this host, where a loopback connection's other end lies; any
    // other connection's may lie elsewhere.
    return answer.error == ENOENT && socketOwnerLoopback(caller.local) && socketOwnerLoopback(caller.remote)
               ? Peer::CLOSED
               : Peer::UNKNOWN;
}

PlatformSocketOwner::ProcTablesOnly::ProcTablesOnly(std::string procRoot) {
    const std::lock_guard<std::mutex> guard(g_socketOwnerProcLock);
    g_socketOwnerProcRoot = std::move(procRoot);
    g_socketOwnerProcOnly.store(true);
}

PlatformSocketOwner::ProcTablesOnly::~ProcTablesOnly() {
    const std::lock_guard<std::mutex> guard(g_socketOwnerProcLock);
    g_socketOwnerProcRoot = "/proc";
    g_socketOwnerProcOnly.store(false);
}
