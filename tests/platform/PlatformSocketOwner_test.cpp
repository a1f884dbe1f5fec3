#include "PlatformSocketOwner.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "PlatformFsIdentity.h"
#include "PlatformOwnSockets.h"
#include "QBTestProgram.h"
#include "QBTestTempDir.h"

namespace {

using Endpoints = PlatformSocketOwner::Endpoints;

std::array<uint8_t, 16> ownerTestAddress(const char* text) {
    std::array<uint8_t, 16> address{};
    in_addr ipv4{};
    if (::inet_pton(AF_INET, text, &ipv4) == 1) {
        address[10] = 0xff;
        address[11] = 0xff;
        std::memcpy(address.data() + 12, &ipv4, 4);
    } else {
        EXPECT_EQ(::inet_pton(AF_INET6, text, address.data()), 1) << text;
    }
    return address;
}

Endpoints ownerTestEndpoints(const char* local, uint16_t localPort, const char* remote, uint16_t remotePort) {
    Endpoints endpoints;
    endpoints.local = ownerTestAddress(local);
    endpoints.localPort = localPort;
    endpoints.remote = ownerTestAddress(remote);
    endpoints.remotePort = remotePort;
    return endpoints;
}

// A socket address of the family for a textual address and port.
socklen_t ownerTestSockaddr(int family, const char* address, uint16_t port, sockaddr_storage& out) {
    std::memset(&out, 0, sizeof out);
    if (family == AF_INET) {
        auto& in4 = reinterpret_cast<sockaddr_in&>(out);
        in4.sin_family = AF_INET;
        in4.sin_port = htons(port);
        EXPECT_EQ(::inet_pton(AF_INET, address, &in4.sin_addr), 1) << address;
        return sizeof in4;
    }
    auto& in6 = reinterpret_cast<sockaddr_in6&>(out);
    in6.sin6_family = AF_INET6;
    in6.sin6_port = htons(port);
    EXPECT_EQ(::inet_pton(AF_INET6, address, &in6.sin6_addr), 1) << address;
    return sizeof in6;
}

// How the caller reaches the listener: the families and addresses of both ends.
struct Shape {
    const char* name;
    int listenFamily;
    const char* listenAddress;
    int callerFamily;
    const char* callerConnectsTo;
};

// Who makes the caller's socket: a thread of this process that took an account's identity first
// (or none: the process's own, root's), recording it as the process's own as the socket layer
// records every socket it makes, or another process (root's: bash, connecting through its /dev/tcp,
// that waits until the connection ends).
struct Maker {
    const PlatformFsIdentity::Account* account = nullptr;
    bool otherProcess = false;
    // Made in this process but not recorded, as a library makes a socket of its own.
    bool unrecorded = false;
};

// One connection over loopback: the caller's socket, made as the maker says, and the socket this
// process accepted.
class OwnerTestConnection {
public:
    OwnerTestConnection(const Shape& shape, const Maker& maker) {
        m_listener = ::socket(shape.listenFamily, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (m_listener < 0) {
            return;
        }
        const int off = 0;
        if (shape.listenFamily == AF_INET6) {
            // A mapped address is bound only by a socket that takes IPv4 too.
            ::setsockopt(m_listener, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
        }
        sockaddr_storage address{};
        socklen_t length = ownerTestSockaddr(shape.listenFamily, shape.listenAddress, 0, address);
        if (::bind(m_listener, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(m_listener, 4) != 0 ||
            ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            m_bindError = errno;
            return;
        }
        const uint16_t port = ntohs(shape.listenFamily == AF_INET ? reinterpret_cast<sockaddr_in&>(address).sin_port
                                                                  : reinterpret_cast<sockaddr_in6&>(address).sin6_port);
        if (maker.otherProcess) {
            // The family of the socket follows the address bash is given.
            m_folder.emplace();
            m_program = qbtest::startProgram({"/bin/bash", "-c",
                                              "exec 3<>/dev/tcp/" + std::string(shape.callerConnectsTo) +
                                                  "/" + std::to_string(port) + " && read -t 30 <&3"},
                                             qbtest::currentEnvironment(), m_folder->path() + "/out",
                                             m_folder->path() + "/err");
            if (m_program > 0) {
                m_accepted = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
            }
            return;
        }
        std::thread caller([&] {
            std::optional<PlatformFsIdentity> scope;
            if (maker.account != nullptr) {
                scope.emplace(*maker.account);
                if (!scope->taken()) {
                    return;
                }
            }
            m_caller = ::socket(shape.callerFamily, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (!maker.unrecorded) {
                PlatformOwnSockets::add(m_caller);
            }
            if (shape.callerFamily == AF_INET6) {
                ::setsockopt(m_caller, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
            }
            sockaddr_storage target{};
            const socklen_t targetLength = ownerTestSockaddr(shape.callerFamily, shape.callerConnectsTo, port, target);
            if (::connect(m_caller, reinterpret_cast<sockaddr*>(&target), targetLength) != 0) {
                closeCaller();
            }
        });
        caller.join();
        if (m_caller >= 0) {
            m_accepted = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
        }
    }
    ~OwnerTestConnection() {
        if (m_caller >= 0) {
            closeCaller();
        }
        for (const int fd : {m_listener, m_accepted}) {
            if (fd >= 0) {
                ::close(fd);
            }
        }
        // The other process reads the end of the connection and ends.
        if (m_program > 0) {
            qbtest::finishProgram(m_program, std::chrono::seconds(30));
        }
    }
    OwnerTestConnection(const OwnerTestConnection&) = delete;
    OwnerTestConnection& operator=(const OwnerTestConnection&) = delete;

    bool ready() const { return m_accepted >= 0; }
    int bindError() const { return m_bindError; }
    int accepted() const { return m_accepted; }
    // The caller's socket when this process made it, else -1.
    int caller() const { return m_caller; }
    void closeCaller() {
        PlatformOwnSockets::remove(m_caller);
        ::close(m_caller);
        m_caller = -1;
    }

private:
    int m_listener = -1;
    int m_caller = -1;
    int m_accepted = -1;
    int m_bindError = 0;
    pid_t m_program = -1;
    std::optional<QBTestTempDir> m_folder;
};

// The three accounts whose sockets are looked up: nobody, daemon and root (no scope).
class PlatformSocketOwnerTest : public testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0 || PlatformFsIdentity::lookup("nobody", m_nobody) != 0 ||
            PlatformFsIdentity::lookup("daemon", m_daemon) != 0) {
            GTEST_SKIP() << "needs root and the accounts nobody and daemon";
        }
    }

    PlatformFsIdentity::Account m_nobody;
    PlatformFsIdentity::Account m_daemon;
};

class PlatformSocketOwnerShapeTest : public PlatformSocketOwnerTest, public testing::WithParamInterface<Shape> {};

// Every way of looking finds the account that made the caller's socket, whichever account it is.
TEST_P(PlatformSocketOwnerShapeTest, EveryWayFindsTheAccountThatMadeTheCallersSocket) {
    const Shape& shape = GetParam();
    const struct {
        const char* name;
        Maker maker;
        uid_t uid;
    } callers[] = {{"nobody", {&m_nobody, false}, m_nobody.uid},
                   {"daemon", {&m_daemon, false}, m_daemon.uid},
                   {"root, another process", {nullptr, true}, 0}};
    for (const auto& who : callers) {
        SCOPED_TRACE(who.name);
        OwnerTestConnection connection(shape, who.maker);
        if (connection.bindError() == EADDRNOTAVAIL || connection.bindError() == EAFNOSUPPORT) {
            GTEST_SKIP() << "no such loopback address here: " << shape.listenAddress;
        }
        ASSERT_TRUE(connection.ready());

        Endpoints caller;
        ASSERT_EQ(PlatformSocketOwner::callerEndpoints(connection.accepted(), caller), 0);
        const PlatformSocketOwner::Result byNetlink = PlatformSocketOwner::askNetlink(caller);
        const PlatformSocketOwner::Result byTables = PlatformSocketOwner::readProcTables(caller);
        const PlatformSocketOwner::Result whole = PlatformSocketOwner::ofAcceptedSocket(connection.accepted());
        PlatformSocketOwner::Result fallback;
        {
            PlatformSocketOwner::ProcTablesOnly procOnly;
            fallback = PlatformSocketOwner::ofAcceptedSocket(connection.accepted());
        }
        for (const auto& [way, result] : {std::pair{"netlink", byNetlink}, std::pair{"/proc", byTables},
                                          std::pair{"look-up", whole}, std::pair{"fallback", fallback}}) {
            EXPECT_TRUE(result.found) << way << ": error " << result.error;
            EXPECT_EQ(result.uid, who.uid) << way;
        }
    }
}

// Nothing the service does by itself is a call: a caller's socket that this process holds is no
// caller (EPERM), whichever way the whole look-up goes, though the kernel shows it as root's (the
// steps themselves still find it, with its inode). Root's socket made by another process is a
// caller (above).
TEST_P(PlatformSocketOwnerShapeTest, ASocketOfThisProcessIsNoCaller) {
    const Shape& shape = GetParam();
    OwnerTestConnection connection(shape, Maker{});
    if (connection.bindError() == EADDRNOTAVAIL || connection.bindError() == EAFNOSUPPORT) {
        GTEST_SKIP() << "no such loopback address here: " << shape.listenAddress;
    }
    ASSERT_TRUE(connection.ready());
    struct stat callerSocket {};
    ASSERT_EQ(::fstat(connection.caller(), &callerSocket), 0);
    Endpoints caller;
    ASSERT_EQ(PlatformSocketOwner::callerEndpoints(connection.accepted(), caller), 0);

    for (const auto& [way, result] : {std::pair{"netlink", PlatformSocketOwner::askNetlink(caller)},
                                      std::pair{"/proc", PlatformSocketOwner::readProcTables(caller)}}) {
        EXPECT_TRUE(result.found) << way << ": error " << result.error;
        EXPECT_EQ(result.uid, 0u) << way;
        EXPECT_EQ(result.inode, static_cast<uint64_t>(callerSocket.st_ino)) << way;
    }
    std::vector<uint64_t> own;
    ASSERT_EQ(PlatformSocketOwner::ownSocketInodes(own), 0);
    EXPECT_TRUE(std::binary_search(own.begin(), own.end(), static_cast<uint64_t>(callerSocket.st_ino)));

    // The parts of a look-up leave the check to dropOwnSockets, which one listing answers for all.
    std::vector<PlatformSocketOwner::Result> parts(1);
    EXPECT_TRUE(PlatformSocketOwner::askQuickly(caller, parts.front()));
    std::vector<PlatformSocketOwner::Result> fromTables;
    PlatformSocketOwner::readTablesFor({caller}, fromTables);
    parts.push_back(fromTables.front());
    for (const PlatformSocketOwner::Result& part : parts) {
        EXPECT_TRUE(PlatformSocketOwner::ownCheckNeeded(part));
    }
    PlatformSocketOwner::dropOwnSockets(parts);
    const PlatformSocketOwner::Result whole = PlatformSocketOwner::ofAcceptedSocket(connection.accepted());
    PlatformSocketOwner::Result fallback;
    {
        PlatformSocketOwner::ProcTablesOnly procOnly;
        PlatformSocketOwner::Result none;
        EXPECT_FALSE(PlatformSocketOwner::askQuickly(caller, none)) << "the tables only";
        fallback = PlatformSocketOwner::ofAcceptedSocket(connection.accepted());
    }
    for (const auto& [way, result] : {std::pair{"quickly", parts[0]}, std::pair{"tables", parts[1]},
                                      std::pair{"look-up", whole}, std::pair{"fallback", fallback}}) {
        EXPECT_FALSE(result.found) << way << ": taken for the user " << result.uid;
        EXPECT_EQ(result.error, EPERM) << way;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Loopback, PlatformSocketOwnerShapeTest,
    testing::Values(Shape{"Ipv4", AF_INET, "127.0.0.1", AF_INET, "127.0.0.1"},
                    Shape{"Ipv6", AF_INET6, "::1", AF_INET6, "::1"},
                    // A dual-stack listener sees the IPv4 caller at a mapped address.
                    Shape{"Ipv4CallerOfADualStackListener", AF_INET6, "::ffff:127.0.0.1", AF_INET, "127.0.0.1"},
                    // The caller's socket is an IPv6 one, in the kernel's IPv6 table.
                    Shape{"Ipv6SocketCallingAnIpv4Listener", AF_INET, "127.0.0.1", AF_INET6, "::ffff:127.0.0.1"}),
    [](const testing::TestParamInfo<Shape>& info) { return std::string(info.param.name); });

// The service's own connection is told among many descriptors (a thousand running downloads hold
// a thousand) with no look at them: the check is one of the sockets the process recorded.
TEST_F(PlatformSocketOwnerTest, TheProcesssOwnSocketIsNoCallerAmongAThousandDescriptors) {
    constexpr int kOthers = 1000;
    std::vector<int> others;
    for (int i = 0; i < kOthers; ++i) {
        int pair[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
            break;
        }
        others.insert(others.end(), {pair[0], pair[1]});
    }
    const Shape ipv4{"Ipv4", AF_INET, "127.0.0.1", AF_INET, "127.0.0.1"};
    {
        OwnerTestConnection connection(ipv4, Maker{});
        ASSERT_TRUE(connection.ready());
        EXPECT_GE(others.size(), size_t(2 * kOthers)) << "fewer descriptors than meant";
        Endpoints caller;
        ASSERT_EQ(PlatformSocketOwner::callerEndpoints(connection.accepted(), caller), 0);
        PlatformSocketOwner::Result answer = PlatformSocketOwner::askNetlink(caller);
        ASSERT_TRUE(answer.found) << answer.error;
        EXPECT_TRUE(PlatformSocketOwner::dropOwnSocketQuickly(answer)) << "told without the descriptors";
        EXPECT_EQ(answer.error, EPERM);
        EXPECT_EQ(PlatformSocketOwner::ofAcceptedSocket(connection.accepted()).error, EPERM);
    }
    for (const int fd : others) {
        ::close(fd);
    }
}

// A library that makes a socket of its own (the resolver, the account database) makes it where the
// socket layer does not see it, and holds it only while its call runs: meanwhile the descriptors
// are looked at, and such a socket is no caller either. Without a library call running, a socket
// the layer did not record is not looked for among the descriptors.
TEST_F(PlatformSocketOwnerTest, ALibrarysOwnSocketIsNoCallerWhileItsCallRuns) {
    const Shape ipv4{"Ipv4", AF_INET, "127.0.0.1", AF_INET, "127.0.0.1"};
    Maker library;
    library.unrecorded = true;
    OwnerTestConnection connection(ipv4, library);
    ASSERT_TRUE(connection.ready());
    Endpoints caller;
    ASSERT_EQ(PlatformSocketOwner::callerEndpoints(connection.accepted(), caller), 0);
    const PlatformSocketOwner::Result answer = PlatformSocketOwner::askNetlink(caller);
    ASSERT_TRUE(answer.found) << answer.error;
    {
        const PlatformOwnSockets::LibraryCall call;
        PlatformSocketOwner::Result quick = answer;
        EXPECT_FALSE(PlatformSocketOwner::dropOwnSocketQuickly(quick)) << "only the descriptors can tell";
        EXPECT_TRUE(quick.found);
        std::vector<PlatformSocketOwner::Result> answers{answer};
        PlatformSocketOwner::dropOwnSockets(answers);
        EXPECT_EQ(answers.front().error, EPERM);
        EXPECT_EQ(PlatformSocketOwner::ofAcceptedSocket(connection.accepted()).error, EPERM);
        PlatformSocketOwner::ProcTablesOnly procOnly;
        EXPECT_EQ(PlatformSocketOwner::ofAcceptedSocket(connection.accepted()).error, EPERM) << "the tables";
    }
    PlatformSocketOwner::Result quick = answer;
    EXPECT_TRUE(PlatformSocketOwner::dropOwnSocketQuickly(quick));
    EXPECT_TRUE(quick.found) << "looked for among the descriptors with no library call running";
}

// A caller that closed its socket leaves what the kernel keeps of it for a while: held by no
// process, and once only a TIME_WAIT remnant is left, showing user 0. Neither is an owner (a
// remnant must not be taken for root's). A caller that only stopped sending still holds its socket
// (though both send the same end of stream): its peer is held, a closed one's is not.
TEST_F(PlatformSocketOwnerTest, ACallerThatClosedItsSocketHasNoOwnerOneThatStoppedSendingHas) {
    const Shape ipv4{"Ipv4", AF_INET, "127.0.0.1", AF_INET, "127.0.0.1"};
    const struct {
        const char* name;
        bool close;
    } cases[] = {{"closed", true}, {"shut down for sending", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        OwnerTestConnection connection(ipv4, Maker{&m_nobody, false});
        ASSERT_TRUE(connection.ready());
        Endpoints caller;
        ASSERT_EQ(PlatformSocketOwner::callerEndpoints(connection.accepted(), caller), 0);
        if (c.close) {
            connection.closeCaller();
        } else {
            ASSERT_EQ(::shutdown(connection.caller(), SHUT_WR), 0);
        }
        char byte = 0;
        ASSERT_EQ(::recv(connection.accepted(), &byte, 1, 0), 0);  // the caller's end of stream is here
        EXPECT_EQ(PlatformSocketOwner::peerOfAccepted(connection.accepted()),
                  c.close ? PlatformSocketOwner::Peer::CLOSED : PlatformSocketOwner::Peer::HELD);

        for (const PlatformSocketOwner::Result& result :
             {PlatformSocketOwner::askNetlink(caller), PlatformSocketOwner::readProcTables(caller)}) {
            if (c.close) {
                EXPECT_FALSE(result.found) << "taken for the user " << result.uid;
                EXPECT_EQ(result.error, ENOTCONN);
            } else {
                EXPECT_TRUE(result.found) << result.error;
                EXPECT_EQ(result.uid, m_nobody.uid);
            }
        }
    }
}

TEST(PlatformSocketOwnerEndpointsTest, OnlyAnInternetSocketsCallerIsLookedFor) {
    int pair[2] = {-1, -1};
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    int pipeEnds[2] = {-1, -1};
    ASSERT_EQ(::pipe2(pipeEnds, O_CLOEXEC), 0);
    const int unconnected = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const struct {
        const char* name;
        int fd;
        int error;
    } cases[] = {{"local socket", pair[0], EAFNOSUPPORT},
                 {"pipe", pipeEnds[0], ENOTSOCK},
                 {"unconnected", unconnected, ENOTCONN},
                 {"closed", 1 << 20, EBADF}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const PlatformSocketOwner::Result result = PlatformSocketOwner::ofAcceptedSocket(c.fd);
        EXPECT_FALSE(result.found);
        EXPECT_EQ(result.error, c.error);
    }
    for (const int fd : {pair[0], pair[1], pipeEnds[0], pipeEnds[1], unconnected}) {
        ::close(fd);
    }
}

// The tables as the kernel writes them on this (little-endian) kind of machine: each 32-bit word
// of an address as a number read from its bytes.
constexpr const char* kTableHeader =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";
constexpr const char* kTable6Header =
    "  sl  local_address                         remote_address                        st tx_queue rx_queue "
    "tr tm->when retrnsmt   uid  timeout inode\n";

std::string ownerTestLine(const std::string& local, const std::string& remote, const std::string& state,
                          const std::string& uid, const std::string& inode) {
    return "   3: " + local + " " + remote + " " + state + " 00000000:00000000 00:00000000 00000000 " + uid +
           "        0 " + inode + " 1 0000000000000000 20 4 30 10 -1\n";
}

TEST(PlatformSocketOwnerTableTest, TheCallersLineGivesItsOwner) {
    if constexpr (std::endian::native != std::endian::little) {
        GTEST_SKIP() << "the texts below are those of a little-endian machine";
    }
    // The caller 127.0.0.1:50000 (C350) calling 127.0.0.1:9421 (24CD), and over IPv6 [::1].
    const Endpoints ipv4 = ownerTestEndpoints("127.0.0.1", 50000, "127.0.0.1", 9421);
    const Endpoints ipv6 = ownerTestEndpoints("::1", 50000, "::1", 9421);
    const std::string caller = "0100007F:C350";
    const std::string server = "0100007F:24CD";
    const std::string caller6 = "00000000000000000000000001000000:C350";
    const std::string server6 = "00000000000000000000000001000000:24CD";
    const std::string mappedCaller = "0000000000000000FFFF00000100007F:C350";
    const std::string mappedServer = "0000000000000000FFFF00000100007F:24CD";
    const std::string held = ownerTestLine(caller, server, "01", "65534", "4711");
    const std::string listener = ownerTestLine(server, "00000000:0000", "0A", "0", "100");
    const struct {
        const char* name;
        std::string text;
        const Endpoints* endpoints;
        int error;  // 0: found
        uid_t uid;
    } cases[] = {
        {"IPv4 line", kTableHeader + listener + held, &ipv4, 0, 65534},
        {"without the last line end", std::string(kTableHeader) + held.substr(0, held.size() - 1), &ipv4, 0, 65534},
        {"closing, still held", ownerTestLine(caller, server, "08", "2", "4711"), &ipv4, 0, 2},
        {"IPv6 line", kTable6Header + ownerTestLine(caller6, server6, "01", "1", "9"), &ipv6, 0, 1},
        {"IPv6 socket of an IPv4 caller", kTable6Header + ownerTestLine(mappedCaller, mappedServer, "01", "3", "9"),
         &ipv4, 0, 3},
        {"root's socket", ownerTestLine(caller, server, "01", "0", "12"), &ipv4, 0, 0},
        {"lower-case digits", ownerTestLine("0100007f:c350", "0100007f:24cd", "01", "7", "1"), &ipv4, 0, 7},
        // Not the caller's socket.
        {"header only", kTableHeader, &ipv4, ENOENT, 0},
        {"empty", "", &ipv4, ENOENT, 0},
        {"our own end of the connection", ownerTestLine(server, caller, "01", "0", "12"), &ipv4, ENOENT, 0},
        {"only the listener", kTableHeader + listener, &ipv4, ENOENT, 0},
        {"another port", ownerTestLine("0100007F:C351", server, "01", "65534", "4711"), &ipv4, ENOENT, 0},
        {"an IPv4 line for an IPv6 caller", held, &ipv6, ENOENT, 0},
        {"the IPv6 loopback for a mapped caller", ownerTestLine(caller6, server6, "01", "1", "9"), &ipv4, ENOENT, 0},
        // The caller closed: what is left has no owner, whatever user it shows.
        {"TIME_WAIT remnant", ownerTestLine(caller, server, "06", "0", "0"), &ipv4, ENOTCONN, 0},
        {"closing remnant", ownerTestLine(caller, server, "05", "0", "0"), &ipv4, ENOTCONN, 0},
        {"held by no process", ownerTestLine(caller, server, "01", "1000", "0"), &ipv4, ENOTCONN, 0},
        {"closed", ownerTestLine(caller, server, "07", "1000", "5"), &ipv4, ENOTCONN, 0},
        {"a listener at the caller's address", ownerTestLine(caller, server, "0A", "1000", "5"), &ipv4, ENOTCONN, 0},
        {"remnant and held line", ownerTestLine(caller, server, "06", "0", "0") + held, &ipv4, 0, 65534},
        // Lines not of the format are passed over, the lines after them still read.
        {"too few fields", "   3: " + caller + " " + server + " 01 00000000:00000000 00:00000000 00000000 1000\n" + held,
         &ipv4, 0, 65534},
        {"short address", ownerTestLine("100007F:C350", server, "01", "5", "1"), &ipv4, ENOENT, 0},
        {"signed address", ownerTestLine("+100007F:C350", server, "01", "5", "1"), &ipv4, ENOENT, 0},
        {"port too long", ownerTestLine("0100007F:0C350", server, "01", "5", "1"), &ipv4, ENOENT, 0},
        {"port not hexadecimal", ownerTestLine("0100007F:C35G", server, "01", "5", "1"), &ipv4, ENOENT, 0},
        {"no line number", ownerTestLine(caller, server, "01", "5", "1").substr(6), &ipv4, ENOENT, 0},
        {"negative user", ownerTestLine(caller, server, "01", "-1", "1"), &ipv4, ENOENT, 0},
        {"user that is no user", ownerTestLine(caller, server, "01", "4294967295", "1"), &ipv4, ENOENT, 0},
        {"user too large", ownerTestLine(caller, server, "01", "4294967296", "1"), &ipv4, ENOENT, 0},
        {"user not a number", ownerTestLine(caller, server, "01", "12a", "1"), &ipv4, ENOENT, 0},
        {"state of one digit", ownerTestLine(caller, server, "1", "5", "1"), &ipv4, ENOENT, 0},
        {"inode not a number", ownerTestLine(caller, server, "01", "5", "x"), &ipv4, ENOENT, 0},
        {"NUL in the line", ownerTestLine(caller, server, "01", std::string("5\0", 2), "1"), &ipv4, ENOENT, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const PlatformSocketOwner::Result result = PlatformSocketOwner::findInProcTable(c.text, *c.endpoints);
        EXPECT_EQ(result.found, c.error == 0) << result.error;
        EXPECT_EQ(result.error, c.error);
        if (c.error == 0) {
            EXPECT_EQ(result.uid, c.uid);
        }
    }
}

// One pass over a table answers many callers, each as the pass for it alone would: callers that
// share ports are told apart by their addresses, a closed socket's remnant yields to a held line.
TEST(PlatformSocketOwnerTableTest, OnePassAnswersEveryCaller) {
    if constexpr (std::endian::native != std::endian::little) {
        GTEST_SKIP() << "the texts below are those of a little-endian machine";
    }
    const std::vector<Endpoints> callers = {
        ownerTestEndpoints("127.0.0.1", 50000, "127.0.0.1", 9421),  // held
        ownerTestEndpoints("127.0.0.2", 50000, "127.0.0.1", 9421),  // same ports, another address
        ownerTestEndpoints("127.0.0.1", 50001, "127.0.0.1", 9421),  // closed
        ownerTestEndpoints("127.0.0.1", 50002, "127.0.0.1", 9421),  // not in the table
        ownerTestEndpoints("127.0.0.1", 50003, "127.0.0.1", 9421),  // remnant, then held
        ownerTestEndpoints("127.0.0.1", 50000, "127.0.0.1", 9421),  // asked twice
    };
    const std::string server = "0100007F:24CD";
    const std::string table = std::string(kTableHeader) +
                              ownerTestLine("0100007F:C350", server, "01", "65534", "4711") +
                              ownerTestLine("0200007F:C350", server, "01", "1", "4712") +
                              ownerTestLine("0100007F:C351", server, "06", "0", "0") +
                              ownerTestLine("0100007F:C353", server, "06", "0", "0") +
                              ownerTestLine("0100007F:C353", server, "01", "2", "4713") +
                              ownerTestLine(server, "0100007F:C350", "01", "0", "4714");
    std::vector<PlatformSocketOwner::Result> answers;
    PlatformSocketOwner::findInProcTable(table, callers, answers);
    ASSERT_EQ(answers.size(), callers.size());
    const struct {
        int error;
        uid_t uid;
        uint64_t inode;
    } expected[] = {{0, 65534, 4711}, {0, 1, 4712}, {ENOTCONN, 0, 0},
                    {ENOENT, 0, 0},   {0, 2, 4713}, {0, 65534, 4711}};
    for (size_t i = 0; i < callers.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(answers[i].error, expected[i].error);
        EXPECT_EQ(answers[i].found, expected[i].error == 0);
        EXPECT_EQ(answers[i].uid, expected[i].uid);
        EXPECT_EQ(answers[i].inode, expected[i].inode);
        const PlatformSocketOwner::Result alone = PlatformSocketOwner::findInProcTable(table, callers[i]);
        EXPECT_EQ(alone.error, answers[i].error);
        EXPECT_EQ(alone.uid, answers[i].uid);
    }
}

// The tables are read from the folder given: an IPv4 caller's socket may be in either, an IPv6
// caller's only in the IPv6 one, and a machine without IPv6 has no IPv6 table at all.
TEST(PlatformSocketOwnerTableTest, TheTablesOfTheProcFolderAreSearched) {
    if constexpr (std::endian::native != std::endian::little) {
        GTEST_SKIP() << "the texts below are those of a little-endian machine";
    }
    QBTestTempDir root;
    const Endpoints ipv4 = ownerTestEndpoints("127.0.0.1", 50000, "127.0.0.1", 9421);
    const Endpoints ipv6 = ownerTestEndpoints("::1", 50000, "::1", 9421);
    root.write("net/tcp", kTableHeader + ownerTestLine("0100007F:C350", "0100007F:24CD", "06", "0", "0"));

    PlatformSocketOwner::Result result = PlatformSocketOwner::readProcTables(ipv4, root.path());
    EXPECT_EQ(result.error, ENOTCONN);
    result = PlatformSocketOwner::readProcTables(ipv6, root.path());
    EXPECT_EQ(result.error, ENOENT);

    root.write("net/tcp6", kTable6Header +
                               ownerTestLine("0000000000000000FFFF00000100007F:C350",
                                             "0000000000000000FFFF00000100007F:24CD", "01", "42", "7") +
                               ownerTestLine("00000000000000000000000001000000:C350",
                                             "00000000000000000000000001000000:24CD", "01", "43", "8"));
    result = PlatformSocketOwner::readProcTables(ipv4, root.path());
    EXPECT_TRUE(result.found);
    EXPECT_EQ(result.uid, 42u);
    result = PlatformSocketOwner::readProcTables(ipv6, root.path());
    EXPECT_TRUE(result.found);
    EXPECT_EQ(result.uid, 43u);

    // A table that cannot be read is no answer that the socket is missing.
    root.remove("net/tcp6");
    std::filesystem::create_directory(root.path() + "/net/tcp6");
    EXPECT_EQ(PlatformSocketOwner::readProcTables(ipv6, root.path()).error, EISDIR);
    EXPECT_EQ(PlatformSocketOwner::readProcTables(ipv4, root.path()).error, ENOTCONN);
}

}  // namespace
