// The engine's side of local cache requests: taking them over from the local server's list,
// handing them to the File of their record, ending them and giving their sockets back.
#include <unistd.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <list>
#include <memory>
#include <string>

#include "CLICaller.h"
#include "../../libqb/net/QBNetWaitTestPeers.h"
#include "CLICacheRequest.h"
#include "CLIFileCollection.h"
#include "CLILocalhostConnection.h"
#include "CLIDownloadManagerTestSupport.h"
#include "CLIGlobalData.h"
#include "CLITestCacheRequest.h"
#include "QBLogCapture.h"
#include "QBLogChannelConfig.h"
#include "QBNetEventSet.h"
#include "QBFileState.h"
#include "QBNetTcpSocket.h"
#include "QBTestHttpServer.h"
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

// A local player streams a file that is still downloading from a slow origin: the local
// server's request is taken over by the engine, served by the File as its bytes arrive, and
// finishes with the whole file.
TEST_F(CLICacheRequestHandOverTest, APlayerStreamsAFileWhileItDownloadsFromASlowOrigin) {
    engine.setWaiter(QBNetEventSetWait);
    goOnline();
    std::string bytes(400000, '\0');
    for (size_t i = 0; i < bytes.size(); ++i) {
        bytes[i] = static_cast<char>((i * 7919) >> 3);
    }
    QBTestHttpServer origin;
    // The body leaves in pieces of 16 KiB, 20 ms apart.
    origin.setHandler([&bytes](const std::string& request) {
        QBTestHttpServer::Reply reply = QBTestHttpServer::fileReply(request, bytes);
        std::string all;
        for (const std::string& piece : reply.pieces) {
            all += piece;
        }
        reply.pieces.clear();
        for (size_t at = 0; at < all.size(); at += 16384) {
            reply.pieces.push_back(all.substr(at, 16384));
        }
        reply.pauseMs = 20;
        return reply;
    });
    const std::string url = origin.url("/movie.bin");
    ASSERT_TRUE(client.files.addFile(url, 7, -1, false, false, "", -1));
    std::shared_ptr<CLIFileAttributes> record = client.files.getFileAttributes(QBFileAttributes::makeFileKey(7, url));
    ASSERT_TRUE(record);
    record->setBool(CLIFileAttributes::STREAMED, true);
    record->setBool(CLIFileAttributes::NEW_DOWNLOAD_MECHANISM, true);
    post("DOWNLOAD\r\nCustomerID: 7\r\nURL: " + url + "\r\n\r\n");
    pass();
    ASSERT_EQ(&record->getState(), &QBFileState::S_DOWNLOADING);

    pairs.push_back(std::make_unique<ConnectedPair>());
    ConnectedPair& player = *pairs.back();
    ASSERT_TRUE(player.ready());
    QBData head;
    ASSERT_GT(CLILocalhostConnection::parseHead("GET /movie.bin HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", head), 0u);
    auto* request =
        new CLICacheRequest(player.ns, false, client.globalData, client.configuration, record, head, std::string());
    request->setCaller(CLICaller::ofUser(::geteuid()));
    localServer.queue(request);

    std::string received;
    bool servedWhileDownloading = false;
    bool ended = false;
    for (int i = 0; i < 2000 && !ended; ++i) {
        pass();
        char buffer[65536];
        ssize_t got = 0;
        while ((got = ::recv(player.peer, buffer, sizeof buffer, MSG_DONTWAIT)) > 0) {
            received.append(buffer, static_cast<size_t>(got));
        }
        const size_t body = received.find("\r\n\r\n");
        if (body != std::string::npos && received.size() > body + 4 &&
            &record->getState() == &QBFileState::S_DOWNLOADING) {
            servedWhileDownloading = true;
        }
        ended = localServer.returned.size() == 1;
    }
    ASSERT_TRUE(ended);
    EXPECT_TRUE(log.contains("Transferred 1 cache request(s)."));
    EXPECT_TRUE(servedWhileDownloading);
    EXPECT_EQ(&record->getState(), &QBFileState::S_COMPLETE);
    const size_t body = received.find("\r\n\r\n");
    ASSERT_NE(body, std::string::npos);
    EXPECT_EQ(received.substr(0, 15), "HTTP/1.1 200 OK");
    EXPECT_TRUE(received.substr(body + 4) == bytes) << received.size() - body - 4 << " body bytes";
}

}  // namespace
