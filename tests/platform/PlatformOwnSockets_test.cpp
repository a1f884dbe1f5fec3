#include "PlatformOwnSockets.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "PlatformSocketPort.h"

namespace {

uint64_t ownSocketsTestInode(int fd) {
    struct stat status {};
    EXPECT_EQ(::fstat(fd, &status), 0);
    return static_cast<uint64_t>(status.st_ino);
}

// The socket layer's sockets: each is the process's own from its making until its close, however
// many others the process holds (a thousand running downloads hold a thousand).
TEST(PlatformOwnSocketsTest, ASocketTheLayerMadeIsOwnUntilItClosesItAmongAThousandOthers) {
    constexpr size_t kOthers = 1000;
    rlimit limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
    if (limit.rlim_cur < kOthers + 100) {
        limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, kOthers + 100);
        ::setrlimit(RLIMIT_NOFILE, &limit);
        if (limit.rlim_cur < kOthers + 100) {
            GTEST_SKIP() << "this process may not hold " << kOthers << " descriptors";
        }
    }
    const size_t before = PlatformOwnSockets::count();
    std::vector<int> others;
    for (size_t i = 0; i < kOthers; ++i) {
        others.push_back(PlatformSocketOpenTcp());
        ASSERT_GE(others.back(), 0);
    }
    const int socket = PlatformSocketOpenTcp();
    ASSERT_GE(socket, 0);
    const uint64_t inode = ownSocketsTestInode(socket);
    EXPECT_TRUE(PlatformOwnSockets::holds(inode));
    EXPECT_EQ(PlatformOwnSockets::count(), before + kOthers + 1);
    for (const int other : others) {
        EXPECT_TRUE(PlatformOwnSockets::holds(ownSocketsTestInode(other)));
    }

    EXPECT_EQ(PlatformSocketClose(socket), 0);
    EXPECT_FALSE(PlatformOwnSockets::holds(inode)) << "a socket the layer closed";
    for (const int other : others) {
        PlatformSocketClose(other);
    }
    EXPECT_EQ(PlatformOwnSockets::count(), before);

    // A UDP socket and a file are no TCP sockets of the layer's; closing them through it forgets
    // nothing.
    const int datagrams = PlatformSocketOpenUdp();
    ASSERT_GE(datagrams, 0);
    PlatformOwnSockets::add(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    EXPECT_EQ(PlatformOwnSockets::count(), before) << "a file was recorded as a socket";
    EXPECT_EQ(PlatformSocketClose(datagrams), 0);
}

// A descriptor closed without the layer (by a library, or a raw close) leaves its entry behind;
// that entry never counts, and its number holds one entry at most, whatever comes there next.
TEST(PlatformOwnSocketsTest, AnEntryLeftBehindByADescriptorClosedElsewhereNeverCounts) {
    const struct {
        const char* name;
        bool socketComesThere;  // a socket of the layer's takes the number, else a file does
    } cases[] = {{"a file at its number", false}, {"another socket of the layer's at its number", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const size_t before = PlatformOwnSockets::count();
        const int socket = PlatformSocketOpenTcp();
        ASSERT_GE(socket, 0);
        const uint64_t inode = ownSocketsTestInode(socket);
        ASSERT_EQ(::close(socket), 0);
        EXPECT_FALSE(PlatformOwnSockets::holds(inode)) << "a closed descriptor";

        const int next =
            c.socketComesThere ? PlatformSocketOpenTcp() : ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        ASSERT_EQ(next, socket) << "the lowest free number is given out next";
        EXPECT_FALSE(PlatformOwnSockets::holds(inode));
        if (c.socketComesThere) {
            EXPECT_TRUE(PlatformOwnSockets::holds(ownSocketsTestInode(next)));
            EXPECT_EQ(PlatformOwnSockets::count(), before + 1) << "two entries at one number";
            EXPECT_EQ(PlatformSocketClose(next), 0);
        } else {
            ::close(next);
            PlatformOwnSockets::remove(next);
        }
        EXPECT_EQ(PlatformOwnSockets::count(), before);
    }
}

}  // namespace
