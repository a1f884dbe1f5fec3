// The peer sources of a File over real loopback connections: QBP sources that connect or take a
// given socket, Fennic sources on a real Mega port, pooled connections taken as sources (Mega
// first) and given back on a close for reuse, the search for the room left, and the reschedule
// step that starts a Fennic source's download.
#include <gtest/gtest.h>
#include <unistd.h>

#include <list>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "../../libqb/net/QBNetWaitTestPeers.h"
#include "sources/CLIFennicTestSupport.h"
#include "../transport/CLIMegaTestSupport.h"
#include "CLIDownloadFileTestFile.h"
#include "CLIFennicSource.h"
#include "CLIGlobalData.h"
#include "CLIPersistentConnectionPool.h"
#include "CLIQBPSource.h"
#include "../../libqb/net/QBNetTestPeers.h"
#include "QBUrl.h"

namespace {

using qbtest::ConnectedPair;
using QBP = CLIDownloadManager::QBPSource;

const std::string PEERS_MASTER = "m4ster";
const std::string PEER = "0123456789abcdef(TCP4:127.0.0.1:9)";

std::string megaPeer(int n) {
    const std::string address = "127.0.0.1:" + std::to_string(40000 + n);
    return megatest::descriptor(address, address);
}

// A File whose sources reach a test engine that owns a real Mega port; it closes its peer sources
// itself while that engine is still the one they talk to.
class PeerFile : public CLIDownloadManager::File {
public:
    PeerFile(CLIDownloadTestClient& client, CLIDownloadManager& engine,
             std::shared_ptr<CLIFileAttributes> record, ICLISourceEngine& peerEngine)
        : File(client.configuration, client.sharedData, client.globalData, engine, std::move(record)),
          m_peerEngine(peerEngine) {}
    using File::_addFennicSource;
    using File::_addQBPSource;
    using File::_reschedule;
    using File::_searchForMorePeers;
    ~PeerFile() override {
        while (!_qbpSourceList.empty()) {
            File::closeSource(false, _qbpSourceList.front());
        }
        while (!_fennicSourceList.empty()) {
            File::closeSource(false, _fennicSourceList.front());
        }
    }
    ICLISourceEngine& getDownloadManager() override { return m_peerEngine; }
    void makeContigutron() {
        m_hashBlockSize = 1024;
        _contigutronScheduler = std::make_unique<CLIContigutron>(
            this, m_fileAttr->calc64(CLIFileAttributes::SIZE), m_hashBlockSize, 0, std::vector<uint8_t>(), 0,
            false, false, 10, false, _url);
    }
    size_t allSourceCount() const { return _allSourcesList.size(); }

private:
    ICLISourceEngine& m_peerEngine;
};

// Constructed before the engine fixture and destroyed after it: the pool may still hold one of
// its Mega connections when the engine shuts down.
struct MegaPortHolder {
    MegaPortHolder() {
        CLIConfig::setDefaults(megaConfig);
        port = std::make_unique<CLIMegaPort>(megaConfig);
        port->update();
    }
    QBJsonLockingData megaConfig;
    std::unique_ptr<CLIMegaPort> port;
};

class CLIDownloadFilePeersTest : public testing::Test, public MegaPortHolder, public CLIDownloadFileFixture {
protected:
    CLIDownloadFilePeersTest() {
        QBLog::channelConfig().setFilterFromString(
            "*,WARN+ ; CLI_DOWNLOAD_MANAGER_FILE,* ; CLI_DOWNLOAD_MANAGER_QBP,* ; "
            "CLI_DOWNLOAD_MANAGER_FENNIC_SOURCE,*");
        CLIConfig::setDefaults(client.configuration);
        goOnline();
        client.globalData.setString(CLIGlobalData::GUID, "0123456789abcdef0123456789abcdef");
        start();
        peerEngine.port = port.get();
        peerEngine.pool = engine.getPool();
    }

    PeerFile& open(const std::string& members = "") {
        file = std::make_unique<PeerFile>(
            client, engine,
            makeRecord(R"("size": 1048576, "integrityVersion": "v1", "integrityMasterVersion": ")" +
                       PEERS_MASTER + "\"" + (members.empty() ? "" : ", " + members)),
            peerEngine);
        return *file;
    }
    // Moves the socket of a fresh connection into the engine's pool.
    void poolQbp(ConnectedPair& pair, int32_t speed) {
        ASSERT_TRUE(pair.ready());
        QBSynchronizedLock lock(engine);
        ASSERT_TRUE(engine.getPool()->saveQbp(PEER, PEERS_MASTER, pair.ns, speed));
        pair.ns = nullptr;
    }

    fennictest::FennicEngine peerEngine;
    std::unique_ptr<PeerFile> file;
};

TEST_F(CLIDownloadFilePeersTest, QbpSourcesConnectOrTakeTheirSocket) {
    PeerFile& f = open();
    QBSynchronizedLock lock(engine);

    // Nothing to connect to: no source.
    EXPECT_FALSE(f._addQBPSource("0123456789abcdef(TCP4:127.0.0.1)", nullptr, false, false, 0));
    EXPECT_TRUE(log.contains("Called with no socket and no port to connect to for address: 127.0.0.1"));
    EXPECT_TRUE(f.getQbpSources().empty());

    // A port: the source connects and sends its CONNECT.
    qbtest::Listener listener;
    const std::string peer = "0123456789abcdef(TCP4:" + listener.endpoint() + ")";
    EXPECT_TRUE(f._addQBPSource(peer, nullptr, false, false, 0));
    ASSERT_EQ(f.getQbpSources().size(), 1u);
    EXPECT_EQ(f.getQbpSources().front()->getState(), QBP::CLINDLM_OPENINGCONNECT);
    EXPECT_TRUE(
        log.contains("Creating QBP source '" + peer + "' for '" + f.getUrl() + "' will open new socket."));
    const int accepted = listener.accept();
    EXPECT_GE(accepted, 0);
    if (accepted >= 0) {
        ::close(accepted);
    }

    // A connection the engine moved here: the source serves the peer on it.
    ConnectedPair pair;
    ASSERT_TRUE(pair.ready());
    QBNetTcpSocket* moved = pair.ns;
    pair.ns = nullptr;
    EXPECT_TRUE(f.switchQbpSource(moved, PEER));
    ASSERT_EQ(f.getQbpSources().size(), 2u);
    QBP* switched = f.getQbpSources().back();
    EXPECT_EQ(switched->getState(), QBP::CLINDLM_UPLOADING);
    EXPECT_TRUE(log.contains("Switching QBP source '" + PEER + "' for '" + f.getUrl() +
                             "' with pre-supplied socket."));
    EXPECT_TRUE(log.contains("Switched QBP source with TCP connection to '" + PEER + "'"));
    EXPECT_EQ(f.allSourceCount(), 2u);

    // Closed for reuse, its idle connection goes back to the pool of the master version.
    f.closeSource(true, switched);
    EXPECT_EQ(f.getQbpSources().size(), 1u);
    EXPECT_EQ(f.allSourceCount(), 1u);
    QBNetTcpSocket* s = nullptr;
    int32_t speed = 0;
    EXPECT_EQ(engine.lookupPooledQbp(PEERS_MASTER, s, speed), PEER);
    EXPECT_EQ(s, moved);
    if (s != nullptr) {
        QBNetTcpSocketClose(s);
    }
}

TEST_F(CLIDownloadFilePeersTest, PooledConnectionsBecomeSourcesMegaFirst) {
    PeerFile& f = open();
    ConnectedPair first;
    ConnectedPair second;
    poolQbp(first, 4096);
    poolQbp(second, 8192);
    QBSynchronizedLock lock(engine);
    CLIMegaSocket* mega = port->openSocket(megaPeer(1), 17);
    ASSERT_TRUE(engine.getPool()->saveMega(PEERS_MASTER, mega, 2048));

    EXPECT_EQ(f.reusePooledConnections("", 3), 0u);
    EXPECT_EQ(f.reusePooledConnections(PEERS_MASTER, 0), 0u);
    EXPECT_TRUE(f.getFennicSources().empty());

    EXPECT_EQ(f.reusePooledConnections(PEERS_MASTER, 2), 2u);
    ASSERT_EQ(f.getFennicSources().size(), 1u);
    EXPECT_EQ(f.getFennicSources().front()->getSocket(), mega);
    EXPECT_TRUE(log.contains("Created Fennic source from a reused Mega connection to '" + megaPeer(1) +
                             "' for master version '" + PEERS_MASTER + "' with speed '" +
                             QBBytesToString(2048) + "ps'"));
    ASSERT_EQ(f.getQbpSources().size(), 1u);
    EXPECT_EQ(f.getQbpSources().front()->getState(), QBP::CLINDLM_SWITCHING);
    EXPECT_EQ(f.getQbpSources().front()->getInitialSpeed(), 4096);
    EXPECT_TRUE(log.contains("Created QBP source from a reused QBP connection to '" + PEER +
                             "' for master version '" + PEERS_MASTER + "'"));

    // Only one is left.
    EXPECT_EQ(f.reusePooledConnections(PEERS_MASTER, 5), 1u);
    EXPECT_EQ(f.getQbpSources().size(), 2u);
    EXPECT_EQ(f.getQbpSources().back()->getInitialSpeed(), 8192);
    EXPECT_EQ(f.reusePooledConnections(PEERS_MASTER, 5), 0u);

    // The Fennic source closed for reuse gives its connection back.
    f.closeSource(true, f.getFennicSources().front());
    EXPECT_TRUE(f.getFennicSources().empty());
    int32_t speed = 0;
    EXPECT_EQ(engine.getPool()->lookupMega(PEERS_MASTER, speed), mega);
    port->closeSocket(mega);
}

TEST_F(CLIDownloadFilePeersTest, SearchAsksForTheRoomLeftAfterTakingPooledConnections) {
    client.globalData.setInt64(CLIGlobalData::MAX_SOURCES, 10);
    struct Case {
        const char* name;
        int pooled;
        std::vector<std::string> lines;
    };
    const Case cases[] = {
        {"empty pool", 0, {"Searching for 5 sources (have 2, 0 ready, target is 10)"}},
        {"two pooled",
         2,
         {"Reused 2 connections for '", "Searching for 3 sources (have 2, 0 ready, target is 10)"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PeerFile& f = open();
        std::vector<std::unique_ptr<ConnectedPair>> pooled;
        for (int i = 0; i < c.pooled; ++i) {
            pooled.push_back(std::make_unique<ConnectedPair>());
            poolQbp(*pooled.back(), 1000);
        }
        QBSynchronizedLock lock(engine);
        std::vector<std::unique_ptr<ConnectedPair>> taken;
        for (int i = 0; i < 3; ++i) {
            taken.push_back(std::make_unique<ConnectedPair>());
            ASSERT_TRUE(taken.back()->ready());
            EXPECT_TRUE(f.switchQbpSource(taken.back()->ns, PEER));
            taken.back()->ns = nullptr;
        }
        for (int i = 0; i < 2; ++i) {
            EXPECT_TRUE(f.switchFennicSource(port->openSocket(megaPeer(i), 20 + i)));
        }
        ASSERT_EQ(f.getQbpSources().size(), 3u);
        ASSERT_EQ(f.getFennicSources().size(), 2u);
        log.clear();
        f._searchForMorePeers();
        for (const std::string& line : c.lines) {
            EXPECT_TRUE(log.contains(line)) << line;
        }
        EXPECT_EQ(f.getQbpSources().size(), 3u + c.pooled);
        file.reset();
    }
}

TEST_F(CLIDownloadFilePeersTest, FennicSourcesNeedTheEnginesMegaPort) {
    PeerFile& f = open();
    peerEngine.port = nullptr;
    QBSynchronizedLock lock(engine);
    EXPECT_FALSE(f._addFennicSource(megaPeer(3), 5, nullptr, false, 0));
    EXPECT_TRUE(f.getFennicSources().empty());
    EXPECT_TRUE(log.contains("Not creating Fennic source"));
    peerEngine.port = port.get();
    EXPECT_TRUE(f._addFennicSource(megaPeer(3), 5, nullptr, false, 0));
    EXPECT_TRUE(log.contains("Creating Fennic source '" + megaPeer(3) + "' for '" + f.getUrl() + "'."));
    EXPECT_EQ(f.getFennicSources().size(), 1u);
    EXPECT_EQ(f.allSourceCount(), 1u);
}

// An established Mega connection between the test's port and a second one: the File's source
// talks on a, the peer's side is b.
TEST_F(CLIDownloadFilePeersTest, RescheduleStartsTheFennicDownloadAndEndsABrokenPeer) {
    CLIMegaPort other(megaConfig);
    other.update();
    const std::string here = megatest::loopbackEndpoint(*port);
    const std::string there = megatest::loopbackEndpoint(other);
    CLIMegaSocket* a = port->openSocket(megatest::descriptor(here, there), 31);
    CLIMegaSocket* b = other.openSocket(megatest::descriptor(there, here), 31);
    QBNetEventSet* events = QBNetEventSetOpen();
    port->updateEventSet(events, false);
    other.updateEventSet(events, false);
    auto megaPass = [&] {
        port->update();
        other.update();
        std::list<QBNetEvent> fired;
        QBNetEventSetWait(events, 20000, fired);
        std::set<CLIMegaSocket*> reached;
        port->processPackets(reached);
        other.processPackets(reached);
    };
    for (int i = 0;
         i < 200 && (a->getState() != CLIMegaSocket::ESTAB || b->getState() != CLIMegaSocket::ESTAB); ++i) {
        megaPass();
    }
    ASSERT_EQ(a->getState(), CLIMegaSocket::ESTAB);
    ASSERT_EQ(b->getState(), CLIMegaSocket::ESTAB);

    PeerFile& f = open();
    {
        QBSynchronizedLock lock(engine);
        // Taken before the File can schedule: the source answers the switch and waits.
        EXPECT_TRUE(f.switchFennicSource(a));
        ASSERT_EQ(f.getFennicSources().size(), 1u);
        EXPECT_TRUE(f.getFennicSources().front()->isSwitchAccepted());
        EXPECT_EQ(f.getNumDLPeers(), 0);
        f.makeContigutron();
        f._reschedule();
        EXPECT_EQ(f.getNumDLPeers(), 1);
        EXPECT_TRUE(log.contains("Starting to download '" + f.getUrl() + "' from '"));
        // A second reschedule does not start it again.
        f._reschedule();
        EXPECT_EQ(f.getNumDLPeers(), 1);
    }

    // The peer sends a SWITCH with a bad magic number. The reschedule reads it; the source asks
    // to go at its next update, for that fault (and not because the scheduler let it go).
    const std::string broken = std::string(1, static_cast<char>(CLISPT_IGNORE)) + std::string(15, 'Z');
    ASSERT_GE(b->queuedSend(broken.size(), broken.data()), 0);
    for (int i = 0; i < 5; ++i) {
        megaPass();
    }
    {
        QBSynchronizedLock lock(engine);
        f._reschedule();
        EXPECT_TRUE(log.contains("invalid magic number"));
        EXPECT_TRUE(f.getFennicSources().front()->update(true, true));
        EXPECT_FALSE(log.contains("does not need source"));
    }
    {
        QBSynchronizedLock lock(engine);
        f.closeSource(false, f.getFennicSources().front());
        EXPECT_EQ(f.getNumDLPeers(), 0);
    }
    file.reset();
    port->updateEventSet(events, true);
    other.updateEventSet(events, true);
    QBNetEventSetClose(events);
}

}  // namespace
