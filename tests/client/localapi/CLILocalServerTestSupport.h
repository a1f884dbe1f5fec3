// The local server on three free consecutive loopback ports (P, P+1, P+2), over the client
// objects of CLIAPIRequestFixture (the test clock stands still unless a test moves it). Either
// its thread runs (startThread: tests talk to it over sockets), or the test drives it pass by
// pass on its own thread (startManual, pass).
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <list>
#include <memory>
#include <thread>

#include "CLIAPIRequestTestSupport.h"
#include "CLICacheRequest.h"
#include "CLILocalhostManager.h"
#include "QBGuards.h"
#include "QBLogChannelConfig.h"
#include "QBNetEventSet.h"
#include "QBTestLoopback.h"
#include "ICLICacheRequest.h"

class CLILocalServerFixture : public CLIAPIRequestFixture {
protected:
    CLILocalServerFixture() {
        QBLog::channelConfig().setFilterFromString(
            "*,WARN+ ; CLI_API_REQUEST,* ; CLI_LOCALHOST_MANAGER,* ; CLI_LOCALHOST_CONNECTION,* ; QB,*");
        // Below the ephemeral range: no outgoing connection of another test takes one of them
        // before the server binds it.
        port = qbtest::freeLoopbackPorts(3);
        if (port == 0) {
            ADD_FAILURE() << "no three free ports";
        }
        client.globalData.setInt64(CLIGlobalData::PROXY_PORT, port);
        manager = std::make_unique<CLILocalhostManager>(client.sharedData, client.globalData, client.configuration,
                                                        client.files, proxyManager);
    }
    ~CLILocalServerFixture() override { stopServer(); }

    void startThread() {
        manager->start("CLILocalhostManager");
        m_running = true;
        // Generous: on a busy machine a taken port is retried after a back-off, and the thread
        // may start late; the wait ends as soon as both ports are bound.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (std::chrono::steady_clock::now() < deadline) {
            {
                QBSynchronizedLock lock(*manager);
                if (manager->isPortBound(port) && manager->isPortBound(port + 2)) {
                    return;
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        ADD_FAILURE() << "the local server did not bind its ports";
    }
    void startManual() {
        QBSynchronizedLock lock(*manager);
        manager->onThreadStartup();
        m_manual = true;
    }
    void pass() {
        QBSynchronizedLock lock(*manager);
        manager->onThreadLoop();
    }
    // Ends the thread (or runs the shutdown of a manually driven server) once.
    void stopServer() {
        if (m_running) {
            manager->stop(true);
            m_running = false;
        }
        if (m_manual) {
            QBSynchronizedLock lock(*manager);
            manager->onThreadShutdown();
            m_manual = false;
        }
    }

    int port = 0;
    std::unique_ptr<CLILocalhostManager> manager;

private:
    bool m_running = false;
    bool m_manual = false;
};

// What the download engine does with the cache requests that the local server lends it: takes
// them, streams each to its end, deletes it and gives the socket back. The request is waited
// for up to waitMs.
inline void runEngineOnce(CLILocalhostManager& manager, int waitMs = 1000) {
    std::list<ICLICacheRequest*> taken;
    for (int i = 0; i < waitMs / 2 && taken.empty(); ++i) {
        manager.takeCacheRequests(taken);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ASSERT_EQ(taken.size(), 1u);
    auto* request = dynamic_cast<CLICacheRequest*>(taken.front());
    ASSERT_NE(request, nullptr);
    QBNetTcpSocket* socket = request->getSocket();
    QBNetEventSet* events = QBNetEventSetOpen();
    QBNetEventSetEntry* entry = QBNetEventSetAddTCPSocketEntry(events, socket);
    request->setEventSetEntry(entry);
    bool finished = false;
    for (int i = 0; i < 5000 && !finished; ++i) {
        finished = request->update(true, true);
        std::list<QBNetEvent> fired;
        QBNetEventSetWait(events, 1000, fired);
        for (const QBNetEvent& event : fired) {
            finished = finished || request->update((event.flags & QBNetEventReadable) != 0,
                                                   (event.flags & QBNetEventWritable) != 0);
        }
    }
    EXPECT_TRUE(finished);
    delete request;
    QBNetEventSetRemoveEntry(entry, events);
    QBNetEventSetClose(events);
    manager.returnSocket(socket);
}
