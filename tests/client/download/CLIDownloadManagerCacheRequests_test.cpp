// The engine's side of local cache requests: taking them over from the local server's list,
// handing them to the File of their record, ending them and giving their sockets back.
#include <gtest/gtest.h>

#include <list>
#include <memory>
#include <string>

#include "../../libqb/net/QBNetWaitTestPeers.h"
#include "CLIDownloadManagerTestSupport.h"
#include "CLIGlobalData.h"
#include "CLITestCacheRequest.h"
#include "QBLogCapture.h"
#include "QBLogChannelConfig.h"
#include "QBNetEventSet.h"
#include "QBNetTcpSocket.h"
#include "QBTestUdpPeer.h"

namespace {

using qbtest::ConnectedPair;

// What outlives the engine: its shutdown still gives sockets back to the local server.
struct CLIHandOverParts {
    CLITestLocalServer localServer;
    QBTestUdpPeer localhostSignal;
    std::list<std::unique_ptr<ConnectedPair>> pairs;
};

class CLICacheRequestHandOverTest : public testing::Test, public CLIHandOverParts, public CLIEngineFixture {
protected:
    CLICacheRequestHandOverTest() {
        QBLog::channelConfig().setFilterFromString("*,WARN+ ; CLI_DOWNLOAD_MANAGER,* ; CLI_DOWNLOAD_MANAGER_FILE,*");
        engine.setLocalServer(&localServer);
        // The local server's wake-up address.
        client.globalData.setString(CLIGlobalData::LOCALHOST_MANAGER_SIGNAL_HOST, localhostSignal.endpoint());
        start();
    }
    ~CLICacheRequestHandOverTest() override { QBLog::channelConfig().setFilterFromString(""); }

    // A request over a fresh loopback connection (the player's end stays open) for the record.
    CLITestCacheRequest* newRequest(const std::shared_ptr<CLIFileAttributes>& record, bool* destroyed) {
        pairs.push_back(std::make_unique<ConnectedPair>());
        EXPECT_TRUE(pairs.back()->ready());
        auto* request = new CLITestCacheRequest(record, pairs.back()->ns);
        request->destroyed = destroyed;
        return request;
    }
    // Whether the local server was woken (one datagram) within a short wait.
    bool localServerWoken() {
        std::string datagram;
        return localhostSignal.receive(datagram, 1000);
    }
    std::shared_ptr<CLIFileAttributes> streamedRecord(const std::string& name) {
        return addRecord("{\"cid\": 7, \"url\": \"http://127.0.0.1:1/" + name +
                         "\", \"status\": \"WAITING\", \"streamed\": true}");
    }

    QBLogCapture log;
};

TEST_F(CLICacheRequestHandOverTest, ARequestThatEndsOnItsFirstUpdateGivesItsSocketBackInTheSamePass) {
    auto record = streamedRecord("a.bin");
    bool destroyed = false;
    CLITestCacheRequest* request = newRequest(record, &destroyed);
    QBNetTcpSocket* socket = request->getSocket();
    request->endOnUpdate = true;
    localServer.queue(request);

    pass();
    EXPECT_TRUE(destroyed);
    EXPECT_TRUE(localServer.queued.empty());
    EXPECT_EQ(localServer.returned, std::list<QBNetTcpSocket*>{socket});
    EXPECT_EQ(QBNetTcpSocketGetData(socket), nullptr);
    EXPECT_TRUE(engine.getCacheRequests().empty());
    EXPECT_TRUE(localServerWoken());
    EXPECT_TRUE(log.contains("Cache request requested destruction when updating for 'http://127.0.0.1:1/a.bin', closing."));
    EXPECT_TRUE(log.contains("Transferred 1 cache request(s)."));
}

TEST_F(CLICacheRequestHandOverTest, AWaitingRequestIsAttachedWhenTheFileOfItsStreamedRecordOpens) {
    auto record = streamedRecord("b.bin");
    auto other = streamedRecord("c.bin");
    bool destroyed = false;
    CLITestCacheRequest* request = newRequest(record, &destroyed);
    bool otherDestroyed = false;
    CLITestCacheRequest* otherRequest = newRequest(other, &otherDestroyed);
    localServer.queue(request);
    localServer.queue(otherRequest);
    pass();
    EXPECT_TRUE(log.contains("Transferred 2 cache request(s)."));
    // No File is open: the engine holds them, its wait watches their sockets, and the top-down
    // update reaches them.
    EXPECT_EQ(engine.getCacheRequests(), (std::list<ICLICacheRequest*>{request, otherRequest}));
    EXPECT_NE(request->entry, nullptr);
    EXPECT_EQ(QBNetTcpSocketGetData(request->getSocket()), static_cast<CLIDownloadManager::Peer*>(request));
    EXPECT_EQ(request->updates, 2);  // the hand-over's and the first top-down update's

    CLIDownloadManager::File* file = nullptr;
    {
        QBSynchronizedLock lock(engine);
        file = engine._openFile(record);
    }
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(request->file, file);
    EXPECT_NE(request->handle, nullptr);
    EXPECT_EQ(file->getCacheRequestCount(), 1u);
    EXPECT_EQ(engine.getCacheRequests(), std::list<ICLICacheRequest*>{otherRequest});
    EXPECT_EQ(otherRequest->file, nullptr);

    // Closing a request that a File holds takes it from the File first.
    {
        QBSynchronizedLock lock(engine);
        engine.closeCacheRequest(request);
    }
    EXPECT_TRUE(destroyed);
    EXPECT_EQ(file->getCacheRequestCount(), 0u);
    EXPECT_EQ(localServer.returned.size(), 1u);
    EXPECT_TRUE(localServerWoken());
    EXPECT_FALSE(otherDestroyed);
}

TEST_F(CLICacheRequestHandOverTest, ARequestGoesWithItsSocketsEventsAndBackToTheEngineWithItsFile) {
    engine.setWaiter(QBNetEventSetWait);
    auto record = streamedRecord("d.bin");
    CLIDownloadManager::File* file = nullptr;
    {
        QBSynchronizedLock lock(engine);
        file = engine._openFile(record);
    }
    ASSERT_NE(file, nullptr);
    bool destroyed = false;
    CLITestCacheRequest* request = newRequest(record, &destroyed);
    CLIDownloadManager::File* servedBy = nullptr;
    request->onUpdate = [&servedBy](CLITestCacheRequest& r) {
        if (r.updates == 1) {
            servedBy = r.file;
        }
    };
    localServer.queue(request);
    // The record's File is open: the request goes to it before its first update. The File then
    // ends in the same pass (the client is offline) and gives the request back to the engine.
    pass();
    EXPECT_EQ(servedBy, file);
    EXPECT_TRUE(log.contains("requested destruction when updating top-down, closing."));
    EXPECT_EQ(engine.getFileCount(), 0u);
    EXPECT_FALSE(destroyed);
    EXPECT_EQ(request->file, nullptr);
    EXPECT_EQ(request->handle, nullptr);
    EXPECT_EQ(engine.getCacheRequests(), std::list<ICLICacheRequest*>{request});

    // The player's bytes wake the request through the engine's wait; it asks to end and goes.
    request->endOnUpdate = true;
    ASSERT_EQ(::send(pairs.back()->peer, "x", 1, 0), 1);
    for (int i = 0; i < 20 && !destroyed; ++i) {
        pass();
    }
    EXPECT_TRUE(destroyed);
    EXPECT_EQ(localServer.returned.size(), 1u);
    EXPECT_TRUE(log.contains("Cache request requested destruction when updating for 'http://127.0.0.1:1/d.bin', closing."));
}

TEST_F(CLICacheRequestHandOverTest, ShutdownEndsEveryRequestAndGivesItsSocketBack) {
    auto record = streamedRecord("e.bin");
    CLIDownloadManager::File* file = nullptr;
    {
        QBSynchronizedLock lock(engine);
        file = engine._openFile(record);
    }
    ASSERT_NE(file, nullptr);
    bool heldDestroyed = false;
    bool waitingDestroyed = false;
    localServer.queue(newRequest(record, &heldDestroyed));
    localServer.queue(newRequest(streamedRecord("f.bin"), &waitingDestroyed));
    {
        QBSynchronizedLock lock(engine);
        engine.transferCacheRequests();
    }
    ASSERT_EQ(engine.getFileCount(), 1u);
    EXPECT_EQ(file->getCacheRequestCount(), 1u);
    EXPECT_EQ(engine.getCacheRequests().size(), 1u);
    {
        QBSynchronizedLock lock(engine);
        engine.onThreadShutdown();
        engine.onThreadStartup();  // the fixture shuts the engine down again
    }
    EXPECT_TRUE(heldDestroyed);
    EXPECT_TRUE(waitingDestroyed);
    EXPECT_EQ(localServer.returned.size(), 2u);
    EXPECT_TRUE(engine.getCacheRequests().empty());
}

}  // namespace
