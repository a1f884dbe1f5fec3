/*
 * Checks the socket wrappers and the interface-counter parser against fixed inputs and real local
 * sockets. The error classes come first because the connect test relies on them: it classifies
 * errno from a non-blocking connect, then polls and probes until the attempt settles. The send
 * test needs the default SIGPIPE action, and the address and counter tests work on constants
 * alone, without a network.
 */
#include "PlatformSocket.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

#include "PlatformInterfaceCounters.h"
#include "QBTestLoopback.h"

namespace {

TEST(PlatformSocketTest, ErrorsFallIntoTheirClasses) {
    struct Case {
        int code;
        PlatformSocketErrorClass expected;
    };
    // A reset or refused connection counts as BENIGN, but EPIPE, a send on a stream already shut,
    // is FATAL.
    const Case cases[] = {
        {EAGAIN, PlatformSocketErrorClass::WOULD_BLOCK},
        {EINPROGRESS, PlatformSocketErrorClass::WOULD_BLOCK},  // a connect under way is no failure
        {ENOTCONN, PlatformSocketErrorClass::NOT_CONNECTED},
        {EINTR, PlatformSocketErrorClass::BENIGN},
        {ECONNRESET, PlatformSocketErrorClass::BENIGN},
        {ECONNREFUSED, PlatformSocketErrorClass::BENIGN},
        {EHOSTUNREACH, PlatformSocketErrorClass::BENIGN},
        {EADDRNOTAVAIL, PlatformSocketErrorClass::BENIGN},
        {ENOBUFS, PlatformSocketErrorClass::BENIGN},
        {EPIPE, PlatformSocketErrorClass::FATAL},
        {EBADF, PlatformSocketErrorClass::FATAL},
        {EMSGSIZE, PlatformSocketErrorClass::FATAL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        EXPECT_EQ(PlatformSocketClassifyError(c.code), c.expected);
    }
}

// The process keeps the default SIGPIPE action here: a send without MSG_NOSIGNAL would end it.
TEST(PlatformSocketTest, SendToAClosedPeerFailsWithoutASignal) {
    // signal() returns the action it replaces, so this also proves that nothing had ignored
    // SIGPIPE earlier, which would hide a missing flag.
    ASSERT_EQ(std::signal(SIGPIPE, SIG_DFL), SIG_DFL);
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    ::close(pair[1]);
    // Cleared so that an EPIPE left from an earlier call cannot satisfy the check below.
    errno = 0;
    EXPECT_EQ(PlatformSocketSend(pair[0], "x", 1), -1);
    EXPECT_EQ(errno, EPIPE);
    ::close(pair[0]);
}

TEST(PlatformSocketTest, ProbeTellsAFailedConnectFromAPendingOne) {
    const uint16_t closedPort = qbtest::closedLoopbackPort();
    ASSERT_NE(closedPort, 0);

    PlatformSocket s = PlatformSocketOpenTcp();
    ASSERT_TRUE(PlatformSocketSetNonBlocking(s));
    int result = PlatformSocketConnect(s, htonl(INADDR_LOOPBACK), closedPort);
    // A non-blocking connect may return before the outcome is known; errno is read at once, before
    // another call can change it.
    if (result != 0) {
        EXPECT_EQ(PlatformSocketClassifyError(errno), PlatformSocketErrorClass::WOULD_BLOCK);
    }
    int error = 0;
    PlatformConnectState state = PlatformConnectState::PENDING;
    // At most 500 waits of 10 ms, so a connect that never settles fails the test after about 5
    // seconds instead of hanging it.
    for (int i = 0; i < 500 && state == PlatformConnectState::PENDING; ++i) {
        pollfd p{s, POLLOUT, 0};
        ::poll(&p, 1, 10);
        state = PlatformSocketProbeConnect(s, &error);
    }
    EXPECT_EQ(state, PlatformConnectState::FAILED);
    EXPECT_EQ(error, ECONNREFUSED);
    PlatformSocketClose(s);
}

TEST(PlatformSocketTest, LoopbackIsAllOf127) {
    EXPECT_TRUE(PlatformIsLoopbackAddress(htonl(0x7F000001)));  // 127.0.0.1
    EXPECT_TRUE(PlatformIsLoopbackAddress(htonl(0x7F00000A)));  // 127.0.0.10
    EXPECT_TRUE(PlatformIsLoopbackAddress(htonl(0x7FFFFFFF)));
    EXPECT_FALSE(PlatformIsLoopbackAddress(htonl(0x7EFFFFFF)));
    EXPECT_FALSE(PlatformIsLoopbackAddress(htonl(0x80000001)));
    EXPECT_FALSE(PlatformIsLoopbackAddress(htonl(0x0A000001)));
}

TEST(PlatformInterfaceCountersTest, RowsKeep64BitCountersAndMarkLoopback) {
    // The first number after the colon is bytes received, the ninth bytes sent. The eth0 row has
    // no space after its colon, and bad0 is too short and yields no row.
    std::vector<PlatformInterfaceCounters> rows = PlatformParseInterfaceCounters(
        "Inter-|   Receive                                                |  Transmit\n"
        " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets\n"
        "    lo:  100 1 0 0 0 0 0 0  200 1 0 0 0 0 0 0\n"
        "  eth0:18446744073709551615 1 0 0 0 0 0 0 4294967296 1 0 0 0 0 0 0\n"
        "  bad0: 1 2 3\n");
    // Must stop the test on a wrong count, since the rows are indexed below.
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].name, "lo");
    EXPECT_TRUE(rows[0].loopback);
    EXPECT_EQ(rows[0].bytesOut, 200u);
    EXPECT_EQ(rows[1].name, "eth0");
    EXPECT_FALSE(rows[1].loopback);
    EXPECT_EQ(rows[1].bytesIn, 18446744073709551615u);
    // 2^32, which a 32-bit counter would cut to 0.
    EXPECT_EQ(rows[1].bytesOut, 4294967296u);
}

}  // namespace
