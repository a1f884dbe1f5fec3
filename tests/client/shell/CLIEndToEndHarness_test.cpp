// The whole-service harness itself: a service only counts as started when the local API that
// answers on its ports is its own, since the ports are chosen free but bound only later.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "QBTestService.h"

namespace {

// A listener of this test program on 127.0.0.1:port; -1 when the port could not be taken.
int listenOn(uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd, 16) != 0) {
        if (fd >= 0) {
            ::close(fd);
        }
        return -1;
    }
    return fd;
}

TEST(CLIEndToEndHarnessTest, AServiceWhosePortsSomebodyElseTookStartsAgainOnOthers) {
    qbtest::Service first;
    qbtest::Service second;
    // Two machines of one program never share a port window.
    const int apart = static_cast<int>(first.machine().apiPort()) - static_cast<int>(second.machine().apiPort());
    EXPECT_TRUE(apart > 2 || apart < -2) << first.machine().apiPort() << " " << second.machine().apiPort();

    // Somebody else answers on the second one's API port before it starts.
    const uint16_t taken = second.machine().apiPort();
    const int squatter = listenOn(taken);
    ASSERT_GE(squatter, 0);

    ASSERT_TRUE(first.start()) << first.hostErrors();
    EXPECT_TRUE(first.machine().apiPortHeldBy(first.hostPid()));
    EXPECT_FALSE(first.machine().apiPortHeldBy(::getpid()));

    ASSERT_TRUE(second.start()) << second.hostErrors();
    EXPECT_NE(second.machine().apiPort(), taken);
    EXPECT_TRUE(second.machine().apiPortHeldBy(second.hostPid()));
    EXPECT_NE(second.api("function=ping").find("pong"), std::string::npos) << second.api("function=ping");
    ::close(squatter);
}

}  // namespace
