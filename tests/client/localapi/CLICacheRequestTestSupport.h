// A cache request over a real loopback connection, driven as the download engine's pass drives
// it: one update per pass, one per event of its own event-set entry, waits of a few milliseconds.
// The player end is a plain socket whose bytes the pass collects. Single-threaded: the test, the
// request and the player all run on the test's thread.
#pragma once

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <list>
#include <memory>
#include <string>
#include <thread>

#include "CLICaller.h"
#include "CLICacheRequest.h"
#include "CLILocalhostConnection.h"
#include "QBData.h"
#include "QBNetEventSet.h"
#include "QBNetTcpPort.h"
#include "QBNetTcpSocket.h"
#include "QBString.h"
#include "QBTestLoopback.h"

// One served request: the accepted socket lent to the request, the player's socket, what the
// player received.
class CLITestServedRequest {
public:
    // The request text (request line and headers, ending in an empty line) is parsed as the
    // local connection parses it.
    CLITestServedRequest(const std::string& requestText, std::shared_ptr<CLIFileAttributes> record,
                         CLIGlobalData& globalData, QBJsonLockingData& config, bool headOnly = false) {
        m_port = QBNetTcpPortOpen("127.0.0.1:0");
        EXPECT_NE(m_port, nullptr);
        const std::string local = QBNetTcpPortGetLocalHost(m_port);
        const uint16_t number = static_cast<uint16_t>(QBStringToInt(local.substr(local.rfind(':') + 1)));
        player = qbtest::connectLoopback(number);
        EXPECT_GE(player, 0);
        for (int i = 0; i < 2000 && server == nullptr; ++i) {
            server = QBNetTcpPortAccept(m_port);
            if (server == nullptr) {
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
        }
        EXPECT_NE(server, nullptr);
        QBData head;
        EXPECT_GT(CLILocalhostConnection::parseHead(requestText, head), 0u) << requestText;
        request = std::make_unique<CLICacheRequest>(server, headOnly, globalData, config, std::move(record), head,
                                                    std::string());
        request->setCaller(CLICaller::ofUser(::geteuid()));  // the test's own account plays
        m_events = QBNetEventSetOpen();
        entry = QBNetEventSetAddTCPSocketEntry(m_events, server);
        request->setEventSetEntry(entry);
    }
    ~CLITestServedRequest() {
        request.reset();
        QBNetEventSetRemoveEntry(entry, m_events);
        QBNetEventSetClose(m_events);
        QBNetTcpSocketClose(server);
        QBNetTcpPortClose(m_port);
        if (player >= 0) {
            ::close(player);
        }
    }
    CLITestServedRequest(const CLITestServedRequest&) = delete;
    CLITestServedRequest& operator=(const CLITestServedRequest&) = delete;

    // One pass of the engine: an update, a wait of at most waitMs for the socket, an update per
    // event; then the player takes what arrived (unless it is told not to read).
    void pass(int waitMs = 1) {
        if (!finished) {
            finished = request->update(true, true);
        }
        std::list<QBNetEvent> fired;
        QBNetEventSetWait(m_events, static_cast<int64_t>(waitMs) * 1000, fired);
        for (const QBNetEvent& event : fired) {
            if (!finished) {
                finished = request->update((event.flags & QBNetEventReadable) != 0,
                                           (event.flags & QBNetEventWritable) != 0);
            }
        }
        if (playerReads) {
            receive();
        }
    }
    // Passes until the request finished (or the limit).
    void run(int passes = 2000) {
        for (int i = 0; i < passes && !finished; ++i) {
            pass();
        }
        receive();
    }
    // What the player's socket holds now; notes the end of the stream.
    void receive() {
        char buffer[65536];
        while (true) {
            const ssize_t got = ::recv(player, buffer, sizeof buffer, MSG_DONTWAIT);
            if (got > 0) {
                received.append(buffer, static_cast<size_t>(got));
                continue;
            }
            if (got == 0) {
                ended = true;
            }
            return;
        }
    }
    // True when the player sees the end of the stream within the time (nothing else arriving).
    bool playerSeesEnd(int timeoutMs = 500) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (!ended && std::chrono::steady_clock::now() < deadline) {
            pollfd p{player, POLLIN, 0};
            ::poll(&p, 1, 10);
            receive();
        }
        return ended;
    }

    std::string head() const {
        const size_t end = received.find("\r\n\r\n");
        return end == std::string::npos ? received : received.substr(0, end + 4);
    }
    std::string body() const {
        const size_t end = received.find("\r\n\r\n");
        return end == std::string::npos ? std::string() : received.substr(end + 4);
    }

    std::unique_ptr<CLICacheRequest> request;
    QBNetTcpSocket* server = nullptr;
    QBNetEventSetEntry* entry = nullptr;
    int player = -1;
    bool playerReads = true;
    bool finished = false;
    bool ended = false;
    std::string received;

private:
    QBNetTcpPort* m_port = nullptr;
    QBNetEventSet* m_events = nullptr;
};
