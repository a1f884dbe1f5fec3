// The local API of the real service (through the service host) against callers that hold its
// connections: the API stays reachable whatever other local programs or pages keep open.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "CLILocalhostManager.h"
#include "QBTestLoopback.h"
#include "QBTestService.h"

namespace {

using namespace std::chrono_literals;

// More callers than the service keeps connections open at a time, none sending a byte: the
// connections that waited longest make room, and a ping still gets its answer.
TEST(CLILocalApiEndToEndTest, IdleConnectionsBeyondTheLimitDoNotLockTheApiOut) {
    qbtest::Service service;
    ASSERT_TRUE(service.start()) << service.hostErrors();
    const uint16_t port = service.machine().apiPort();
    constexpr size_t kIdle = 300;
    static_assert(kIdle > CLILocalhostManager::MAX_CONNECTIONS);
    std::vector<int> idle;
    for (size_t i = 0; i < kIdle; ++i) {
        const int fd = qbtest::connectLoopback(port);
        ASSERT_GE(fd, 0) << i;
        idle.push_back(fd);
    }
    // Connections still in the listener's queue are accepted one after the other; the ping
    // waits behind them. The bound only guards against a lock-out.
    std::string answer;
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    while (answer.empty() && std::chrono::steady_clock::now() < deadline) {
        answer = service.api("function=ping", 30000);
    }
    EXPECT_EQ(answer, R"({"pong":true})") << service.log().substr(0, 4000);
    EXPECT_TRUE(service.waitForLog("localhost connections; closing the one that waited longest for a request.", 30s));
    for (int fd : idle) {
        ::close(fd);
    }
    EXPECT_EQ(service.stop(), 0);
}

}  // namespace
