// The connection pool over real loopback connections (HTTP and QBP) and a scripted Mega
// connection: which saves are refused, eviction and pruning by idle age on a test clock, lookups
// that hand the connection on untouched, and how pooled connections answer the other side.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "../../libqb/net/QBNetWaitTestPeers.h"
#include "../download/CLISourceTestSupport.h"
#include "CLIConfig.h"
#include "CLIPconnHttpPeer.h"
#include "CLIPersistentConnectionPool.h"
#include "ICLIMegaSocket.h"
#include "QBJsonLockingData.h"
#include "QBLogCapture.h"
#include "QBNetSsl.h"
#include "QBNetTcpSocket.h"
#include "QBProxyConnector.h"
#include "QBTimeTestClock.h"

namespace {

using qbtest::ConnectedPair;

// A Mega connection whose packets and state the test sets.
class FakeMegaSocket : public ICLIMegaSocket {
public:
    // Hands out queued packets in the order pushed. An empty queue returns false and leaves the
    // argument untouched, so a pooled connection with nothing to read sees no packet.
    bool recv(std::string& packet) override {
        if (packets.empty()) {
            return false;
        }
        packet = packets.front();
        packets.pop_front();
        return true;
    }
    // The same flag serves two moments: set before a save it makes the pool refuse the connection
    // as broken, set after a save it makes the next update drop the connection.
    bool isPastEstab() const override { return pastEstab; }
    void takeEvents() override { ++eventsTaken; }
    // Storing the raw pointer gives the tests two things: a way to call update() on the pooled
    // peer directly, and proof of who holds the socket, since the pool sets it on a save and
    // resets it to null when the connection leaves.
    void setOwner(CLIDownloadManager::Peer* peer) override { owner = peer; }

    std::deque<std::string> packets;
    bool pastEstab = false;
    int eventsTaken = 0;
    CLIDownloadManager::Peer* owner = nullptr;
};

// Builds a SWITCH packet as five marker bytes, one type byte, one length byte and the version
// text. Type 0 with "v2" gives 5 + 1 + 1 + 2 = 9 bytes. The version length has to fit in that
// single byte.
std::string switchPacket(int type, const std::string& version) {
    std::string packet = "\xff\x99\x99\x99\x99";
    // Appended as a char and not as part of a literal, because type 0 is a zero byte and would end
    // a C string early.
    packet += static_cast<char>(type);
    packet += static_cast<char>(version.size());
    return packet + version;
}

// True when the peer end sees the connection closed (end of stream) within a few seconds.
bool peerSeesClose(int fd) {
    if (!qbtest::waitFor(fd, POLLIN, 5000)) {
        return false;
    }
    char byte = 0;
    // Zero is an orderly end of stream and a negative result covers a reset, so both count as
    // closed. A single unread byte makes this false, so the pool must have sent nothing before
    // closing.
    return ::recv(fd, &byte, 1, 0) <= 0;
}

// True when nothing arrives at the peer end within a short while.
bool peerHearsNothing(int fd) {
    // An end of stream also makes a descriptor readable, so a true result shows that the
    // connection is still open as well as silent.
    return !qbtest::waitFor(fd, POLLIN, 200);
}

class CLIPersistentConnectionPoolTest : public ::testing::Test {
protected:
    // The defaults go in before the pool is built on the same config object. Tests change settings
    // afterwards and expect the existing pool to follow them, so the settings have to be read at
    // save time.
    CLIPersistentConnectionPoolTest() {
        CLIConfig::setDefaults(config);
        pool = std::make_unique<CLIPersistentConnectionPool>(&engine, config);
    }

    // A connection to a loopback listener whose socket the test hands to the pool; the pair
    // forgets the socket when the pool took it.
    ConnectedPair& connect() {
        // The pairs are held by pointer, so a reference returned earlier stays valid when a later
        // connect() makes the vector grow. Tests that keep two pairs at once depend on this.
        pairs.push_back(std::make_unique<ConnectedPair>());
        EXPECT_TRUE(pairs.back()->ready());
        return *pairs.back();
    }
    // The final argument marks the connector as connected, without which the pool refuses it. The
    // caller owns the raw pointer until a save succeeds, and the pool owns it from then on.
    static QBProxyConnector* connectedConnector(const ConnectedPair& pair) {
        return new QBProxyConnector(pair.listener.endpoint(), nullptr, "", nullptr, false, true);
    }
    // Saves a fresh HTTP connection under key; true when the pool took it.
    bool saveHttp(const std::string& key, int32_t speed = 0) {
        ConnectedPair& pair = connect();
        QBProxyConnector* connector = connectedConnector(pair);
        // A refused save leaves the connector with the caller, so it is deleted here, and the
        // socket stays in the pair, which still has to close it.
        if (!pool->saveHttp(pair.ns, key, connector, speed)) {
            delete connector;
            return false;
        }
        // The pool owns the socket now. Leaving the pointer in place would let the pair close it a
        // second time.
        pair.ns = nullptr;
        return true;
    }
    // Works like saveHttp() without a connector: the pair gives up its socket on success and keeps
    // it on a refusal.
    bool saveQbp(ConnectedPair& pair, const std::string& peer, const std::string& master, int32_t speed = 0) {
        if (!pool->saveQbp(peer, master, pair.ns, speed)) {
            return false;
        }
        pair.ns = nullptr;
        return true;
    }
    // Delivers the event set's events (as the engine does) until done() or about five seconds.
    bool dispatchUntil(const std::function<bool()>& done) {
        // The condition is tested before each dispatch and once more after the loop, so an event
        // delivered in the last round still counts. The condition may be called many times and has
        // to tolerate that.
        for (int i = 0; i < 100 && !done(); ++i) {
            engine.dispatch(50000);
        }
        return done();
    }
    // Every pooled peer, as the engine's pass updates it (both flags).
    void passOver() {
        // Iterates over a copy because an update can take a peer out of the pool and so out of
        // engine.owners, which would invalidate an iterator into the live map. The copy holds
        // pointers and does not keep the peers alive.
        for (auto& entry : std::map<QBNetEventSetEntry*, CLIDownloadManager::Peer*>(engine.owners)) {
            entry.second->update(true, true);
        }
    }

    // Makes the pool's own channel verbose, since many checks match the text of its routine
    // messages in the captured log.
    CLIVerboseChannels verbose{"CLI_PERSISTENT_CONNECTION_POOL"};
    QBLogCapture log;
    QBJsonLockingData config;
    CLIFakeSourceEngine engine;
    std::vector<std::unique_ptr<ConnectedPair>> pairs;
    // Declared last so that it is destroyed first: its destructor closes pooled connections
    // through the engine and writes log lines, so the engine, config and log must still exist.
    std::unique_ptr<CLIPersistentConnectionPool> pool;
};

TEST_F(CLIPersistentConnectionPoolTest, SaveHttpRefusesUnusableConnectionsAndLeavesThemWithTheCaller) {
    QBNetSslInit();
    QBNetSslContext* sslContext = QBNetSslCreateContext("", "", QBNetSslFlagFullCheck, "");
    ASSERT_NE(sslContext, nullptr);
    // Each row starts from a usable connection and spoils one condition, so the expected log line
    // can be tied to that condition alone.
    struct Case {
        const char* name;
        bool disabled, connector, connected, socket, dead, ssl;
        const char* line;
    };
    const Case cases[] = {
        {"disabled", true, true, true, true, false, false,
         "Persistent HTTP connection pool is disabled via the 'DisableHttpPconnPool' parameter."},
        {"no connector", false, false, true, true, false, false, "No connector for 'h:80', not saving."},
        {"not connected", false, true, false, true, false, false, "Connector not connected for 'h:80', not saving."},
        {"no socket", false, true, true, false, false, false, "No socket for 'h:80', not saving."},
        {"dead socket", false, true, true, true, true, false, "Dead socket for 'h:80', not saving."},
        {"SSL", false, true, true, true, false, true, "Socket for 'h:80' is using SSL, not saving."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        log.clear();
        // Written on every pass, so the first row's disabled pool is enabled again for the rows
        // after it.
        config.setBool(CLIConfig::DisableHttpPconnPool.toString(), c.disabled);
        ConnectedPair& pair = connect();
        if (c.dead) {
            pair.resetPeer();
            std::string ignored;
            // The reset takes a moment to arrive and the socket learns of it by reading, so this
            // waits and reads until the socket counts as dead, for 100 rounds of 50 ms at most,
            // about five seconds.
            for (int i = 0; i < 100 && QBNetTcpSocketIsAlive(pair.ns); ++i) {
                qbtest::waitFor(pair.ns->sock, POLLIN, 50);
                QBNetTcpSocketRecvAppend(pair.ns, ignored, 100);
            }
            ASSERT_FALSE(QBNetTcpSocketIsAlive(pair.ns));
        }
        if (c.ssl) {
            ASSERT_NE(QBNetTcpSocketSetSsl(sslContext, pair.ns, "127.0.0.1"), nullptr);
        }
        std::unique_ptr<QBProxyConnector> connector;
        if (c.connector) {
            connector = std::make_unique<QBProxyConnector>(pair.listener.endpoint(), nullptr, "", nullptr, false,
                                                           c.connected);
        }
        // The connector is passed with get(), so the unique_ptr keeps ownership, in line with a
        // refusal that must leave it with the caller.
        EXPECT_FALSE(pool->saveHttp(c.socket ? pair.ns : nullptr, "h:80", connector.get(), 10));
        EXPECT_TRUE(log.contains(c.line));
        EXPECT_EQ(pool->httpCount(), 0u);
        EXPECT_TRUE(engine.owners.empty());
        // The caller still owns both: the socket is untouched and closes with the pair.
        EXPECT_EQ(QBNetTcpSocketGetData(pair.ns), nullptr);
    }
    // The pairs go first so that the socket given SSL above is gone before its context is
    // destroyed.
    pairs.clear();
    QBNetSslDestroyContext(sslContext);
}

TEST_F(CLIPersistentConnectionPoolTest, LookupHttpHandsOverAnOpenUnregisteredSocketWithConnectorAndSpeed) {
    ConnectedPair& pair = connect();
    // Keeps the address, because pair.ns is cleared once the pool owns the socket and the lookup
    // has to return this very socket.
    QBNetTcpSocket* saved = pair.ns;
    QBProxyConnector* connector = connectedConnector(pair);
    ASSERT_TRUE(pool->saveHttp(saved, "origin:8080", connector, 4321));
    pair.ns = nullptr;
    // While pooled, the connection is registered with the engine and the socket carries user data.
    // The lookup below has to undo both, or events would still go to the pool's peer after the
    // hand-over.
    EXPECT_EQ(engine.owners.size(), 1u);
    EXPECT_NE(QBNetTcpSocketGetData(saved), nullptr);
    EXPECT_TRUE(log.contains("Saving persistent HTTP connection for 'origin:8080'"));

    QBNetTcpSocket* s = nullptr;
    int32_t speed = 0;
    EXPECT_EQ(pool->lookupHttp("other:80", s, speed), nullptr);
    EXPECT_TRUE(log.contains("No persistent HTTP connection found for 'other:80'"));

    // The lookup passes the connector back to the caller, so a unique_ptr takes it here and frees
    // it at the end of the test.
    std::unique_ptr<QBProxyConnector> taken(pool->lookupHttp("origin:8080", s, speed));
    EXPECT_EQ(taken.get(), connector);
    EXPECT_EQ(s, saved);
    EXPECT_EQ(speed, 4321);
    EXPECT_TRUE(log.contains("Returning persistent HTTP connection for 'origin:8080'"));
    EXPECT_EQ(pool->httpCount(), 0u);
    EXPECT_TRUE(engine.owners.empty());
    EXPECT_EQ(QBNetTcpSocketGetData(s), nullptr);
    // Still open: the server's bytes reach the new owner.
    ASSERT_TRUE(qbtest::writeAll(pair.peer, "HTTP/1.1"));
    std::string received;
    // TCP may deliver the eight bytes of "HTTP/1.1" in pieces, so reading goes on until all have
    // come or the rounds run out.
    for (int i = 0; i < 100 && received.size() < 8; ++i) {
        qbtest::waitFor(s->sock, POLLIN, 50);
        QBNetTcpSocketRecvAppend(s, received, 100);
    }
    EXPECT_EQ(received, "HTTP/1.1");
    // Returns the socket to its pair, which closes it at the end. The lookup that follows misses
    // because the first one removed the entry.
    pair.ns = s;
    EXPECT_EQ(pool->lookupHttp("origin:8080", s, speed), nullptr);
}

TEST_F(CLIPersistentConnectionPoolTest, PooledHttpConnectionEndsWhenTheServerClosesOrSends) {
    for (const bool serverSends : {false, true}) {
        SCOPED_TRACE(serverSends ? "server sends" : "server closes");
        log.clear();
        ConnectedPair& pair = connect();
        ASSERT_TRUE(pool->saveHttp(pair.ns, "edge:80", connectedConnector(pair), 0));
        pair.ns = nullptr;
        // Routine passes over an idle connection keep it.
        passOver();
        EXPECT_EQ(pool->httpCount(), 1u);
        if (serverSends) {
            // One byte is enough: an idle HTTP connection has no request outstanding, so whatever
            // the server sends makes it unfit for reuse and the pool drops it.
            ASSERT_TRUE(qbtest::writeAll(pair.peer, "X"));
        } else {
            pair.closePeer();
        }
        EXPECT_TRUE(dispatchUntil([&] { return pool->httpCount() == 0; }));
        EXPECT_TRUE(log.contains("Removing HTTP persistent connection for 'edge:80'"));
        EXPECT_TRUE(engine.owners.empty());
        QBNetTcpSocket* s = nullptr;
        int32_t speed = 0;
        EXPECT_EQ(pool->lookupHttp("edge:80", s, speed), nullptr);
        // In the other case the test has already closed its own end, so there is no descriptor
        // left to watch.
        if (serverSends) {
            EXPECT_TRUE(peerSeesClose(pair.peer));
        }
    }
}

TEST_F(CLIPersistentConnectionPoolTest, HttpEvictionRemovesTheOldestAtTheLimit) {
    struct Case {
        int64_t limit;  // 0: the default, twice HttpLimit
        int saves, kept;
        const char* limitLine;
    };
    // The limit is checked before the new entry goes in. With the default of 30, the save of h30
    // finds 30 >= 30, removes h0 and leaves 30 entries. With a limit of 5, the save of h5 removes
    // h0 in the same way.
    const Case cases[] = {
        {0, 31, 30, "Persistent HTTP connection pool limit hit, 30 >= 30, removing least-recently used pconn."},
        {5, 6, 5, "Persistent HTTP connection pool limit hit, 5 >= 5, removing least-recently used pconn."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.limit);
        // The order matters: replacing the pool closes what the last row left in it, then the
        // pairs go, and the log is cleared last so that those removal lines are not taken for this
        // row's.
        pool = std::make_unique<CLIPersistentConnectionPool>(&engine, config);
        pairs.clear();
        log.clear();
        config.setDouble(CLIConfig::HttpPconnPoolLimit.toString(), static_cast<double>(c.limit));
        for (int i = 0; i < c.saves; ++i) {
            ASSERT_TRUE(saveHttp("h" + std::to_string(i) + ":80"));
        }
        EXPECT_EQ(pool->httpCount(), static_cast<size_t>(c.kept));
        EXPECT_EQ(log.count("limit hit"), 1u);
        EXPECT_TRUE(log.contains(c.limitLine));
        EXPECT_EQ(log.contains("No 'HttpPconnPoolLimit' parameter specified, using default of '30'"), c.limit == 0);
        EXPECT_TRUE(log.contains("Removing HTTP persistent connection for 'h0:80'"));
        EXPECT_TRUE(peerSeesClose(pairs.front()->peer));
        QBNetTcpSocket* s = nullptr;
        int32_t speed = 0;
        EXPECT_EQ(pool->lookupHttp("h0:80", s, speed), nullptr);
        // h1 was the next oldest, so finding it shows that one eviction took one entry.
        std::unique_ptr<QBProxyConnector> second(pool->lookupHttp("h1:80", s, speed));
        ASSERT_NE(second, nullptr);
        // The pair gave up this socket when it was saved, so after the lookup the test has to
        // close it itself.
        QBNetTcpSocketClose(s);
    }
}

TEST_F(CLIPersistentConnectionPoolTest, PruneRemovesConnectionsIdleForTheMaximumAgeInWholeSeconds) {
    // Times are in microseconds. From a start of 1000 s, "old" is saved at 0 s, "young" at 1.5 s
    // and the Mega connection at 105 s, so that the first and the last reach their limits of 120 s
    // and 15 s at the same instant.
    QBTimeTestClock clock(1000000000);
    ASSERT_TRUE(saveHttp("old:80"));
    clock.advanceUsec(1500000);
    ASSERT_TRUE(saveHttp("young:80"));
    clock.setUsec(1000000000 + 105000000);
    FakeMegaSocket mega;
    ASSERT_TRUE(pool->saveMega("master", &mega, 0));

    // One microsecond short of the limit, the ages are 119.999999 s and 14.999999 s. Rounding them
    // up would prune too early, so nothing may go yet.
    clock.setUsec(1000000000 + 119999999);
    EXPECT_EQ(pool->pruneExpired(), 0);
    EXPECT_EQ(pool->httpCount(), 2u);
    EXPECT_FALSE(log.contains("Pruned "));

    // Now "old" is exactly 120 s idle and the Mega connection exactly 15 s, which shows that
    // reaching the limit is enough. "young" is 118.5 s idle and stays.
    clock.setUsec(1000000000 + 120000000);
    EXPECT_EQ(pool->pruneExpired(), 2);
    EXPECT_TRUE(log.contains("Pruning expired HTTP pconn for 'old:80', idle age: 120s, max idle age: 120s"));
    EXPECT_TRUE(log.contains("Pruning expired Mega pconn for 'master', idle age: 15s, max idle age: 15s"));
    EXPECT_TRUE(log.contains("Pruned 1 Mega, 1 HTTP, and 0 QBP idle persistent connections."));
    EXPECT_TRUE(log.contains("PconnPeer 'old:80' destroyed after 120 seconds"));
    EXPECT_EQ(pool->httpCount(), 1u);
    EXPECT_EQ(engine.closedMegaSockets, std::vector<ICLIMegaSocket*>{&mega});
    EXPECT_TRUE(peerSeesClose(pairs[0]->peer));
    EXPECT_TRUE(peerHearsNothing(pairs[1]->peer));
}

TEST_F(CLIPersistentConnectionPoolTest, PeerKindsWithAZeroLimitSaveNothing) {
    // For Mega and QBP, zero and negative limits both mean that nothing is saved, unlike the HTTP
    // limit, where zero selects the default.
    for (const int64_t limit : {0, -3}) {
        SCOPED_TRACE(limit);
        log.clear();
        config.setDouble(CLIConfig::MegaPconnPoolLimit.toString(), static_cast<double>(limit));
        config.setDouble(CLIConfig::QbpPconnPoolLimit.toString(), static_cast<double>(limit));
        FakeMegaSocket mega;
        EXPECT_FALSE(pool->saveMega("m", &mega, 0));
        EXPECT_EQ(mega.owner, nullptr);
        ConnectedPair& pair = connect();
        EXPECT_FALSE(saveQbp(pair, "peer", "m"));
        EXPECT_EQ(pool->megaCount() + pool->qbpCount(), 0u);
        EXPECT_TRUE(log.contains("'MegaPconnPoolLimit' is " + std::to_string(limit)));
        EXPECT_TRUE(log.contains("'QbpPconnPoolLimit' is " + std::to_string(limit)));
        // A refused Mega connection still belongs to the caller, so the pool must not have asked
        // the engine to close it.
        EXPECT_TRUE(engine.closedMegaSockets.empty());
    }
}

TEST_F(CLIPersistentConnectionPoolTest, SavePeerRefusals) {
    FakeMegaSocket broken;
    broken.pastEstab = true;
    EXPECT_FALSE(pool->saveMega("m", &broken, 0));
    EXPECT_TRUE(log.contains("Connection for 'm' broken, not saving."));
    EXPECT_FALSE(pool->saveMega("m", nullptr, 0));
    EXPECT_TRUE(log.contains("No socket for 'm', not saving."));
    EXPECT_FALSE(pool->saveQbp("peer", "m", nullptr, 0));
    // Disabled only after the refusals above, whose log lines name a broken or absent socket and
    // so need the pool still enabled.
    config.setBool(CLIConfig::DisableMegaPconnPool.toString(), true);
    config.setBool(CLIConfig::DisableQbpPconnPool.toString(), true);
    FakeMegaSocket mega;
    EXPECT_FALSE(pool->saveMega("m", &mega, 0));
    EXPECT_TRUE(log.contains("Persistent Mega connection pool is disabled via the 'DisableMegaPconnPool' parameter."));
    ConnectedPair& pair = connect();
    EXPECT_FALSE(saveQbp(pair, "peer", "m"));
    EXPECT_TRUE(log.contains("Persistent QBP connection pool is disabled via the 'DisableQbpPconnPool' parameter."));
    EXPECT_EQ(pool->megaCount() + pool->qbpCount(), 0u);
}

TEST_F(CLIPersistentConnectionPoolTest, PooledQbpConnectionAnswersSwitchAndData) {
    const std::string switchMessage = "QBP/1.0 CLI_CLI_SWITCH\r\nfileid:v2\r\n\r\n";
    // "accepted" and "taken" script the fake engine's answers to the version check and to the
    // switch itself. The remaining flags and the line are what the pool should then do.
    struct Case {
        const char* name;
        std::string sent;
        bool accepted, taken;
        bool staysPooled, handedOver, closed;
        const char* line;
    };
    const Case cases[] = {
        {"switch accepted", switchMessage, true, true, false, true, false,
         "Switching pooled QBP connection to version 'v2' (master version 'm1')"},
        {"switch refused", switchMessage, false, true, true, false, false, "Received msg while pooled QBP"},
        {"switch fails at the engine", switchMessage, true, false, false, false, true,
         "Switching pooled QBP connection to version 'v2' (master version 'm1')"},
        {"data", "QBP/1.0 CLI_CLI_DATA\r\nlength:3\r\noffset:0\r\n\r\nabc", true, true, false, false, true,
         "Peer 'guid(TCP4:127.0.0.1:5)' is sending us data while the QBP connection for master version 'm1' is "
         "in the pool, closing connection."},
        {"other message", "QBP/1.0 CLI_CLI_GETDATA\r\nlength:1\r\n\r\n", true, true, true, false, false,
         "Received msg while pooled QBP"},
        {"peer closes", "", true, true, false, false, true, "Removing QBP persistent connection for 'm1'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Replacing the pool drops a connection left by the last row and logs its removal.
        // Clearing the log afterwards matters because the "peer closes" row waits for just such a
        // removal line.
        pool = std::make_unique<CLIPersistentConnectionPool>(&engine, config);
        log.clear();
        engine.switchCalls.clear();
        engine.switchAccepted = c.accepted;
        engine.switchTaken = c.taken;
        ConnectedPair& pair = connect();
        QBNetTcpSocket* s = pair.ns;
        ASSERT_TRUE(saveQbp(pair, "guid(TCP4:127.0.0.1:5)", "m1", 700));
        // An empty message stands for the peer closing its end.
        if (c.sent.empty()) {
            pair.closePeer();
        } else {
            ASSERT_TRUE(qbtest::writeAll(pair.peer, c.sent));
        }
        EXPECT_TRUE(dispatchUntil([&] { return log.contains(c.line); }));
        EXPECT_EQ(pool->qbpCount(), c.staysPooled ? 1u : 0u);
        EXPECT_EQ(engine.owners.empty(), !c.staysPooled);
        const bool asked = c.sent == switchMessage && c.accepted;
        // A SWITCH always costs one validation call, and an accepted one adds the switch call, so
        // the counts are 1 when refused and 2 when accepted. Other messages must not reach the
        // engine this way.
        EXPECT_EQ(engine.switchCalls.size(), c.sent == switchMessage ? (c.accepted ? 2u : 1u) : 0u);
        if (asked) {
            EXPECT_EQ(engine.switchCalls[1],
                      (CLIFakeSourceEngine::SwitchCall{"switch QBP", "v2", "m1", "guid(TCP4:127.0.0.1:5)", -1}));
        }
        // This list is not cleared between rows, so its last entry is compared with the socket of
        // this row.
        EXPECT_EQ(!engine.switchedQbpSockets.empty() && engine.switchedQbpSockets.back() == s, c.handedOver);
        if (c.handedOver) {
            EXPECT_EQ(QBNetTcpSocketGetData(s), nullptr);
            // After a hand-over the new owner answers the peer. The pool must neither reply nor
            // close the connection.
            EXPECT_TRUE(peerHearsNothing(pair.peer));
        }
        if (c.closed && !c.sent.empty()) {
            EXPECT_TRUE(peerSeesClose(pair.peer));
        }
        if (c.staysPooled) {
            // A refused SWITCH gets no answer at all.
            EXPECT_TRUE(peerHearsNothing(pair.peer));
        }
    }
}

TEST_F(CLIPersistentConnectionPoolTest, LookupQbpTakesOnlyTheFirstEntryAndLeavesABusyOnePooled) {
    ConnectedPair& first = connect();
    ConnectedPair& second = connect();
    QBNetTcpSocket* firstSocket = first.ns;
    ASSERT_TRUE(saveQbp(first, "peerA", "m", 100));
    ASSERT_TRUE(saveQbp(second, "peerB", "m", 200));
    // Half a message from the first peer.
    ASSERT_TRUE(qbtest::writeAll(first.peer, "QBP/1.0 CLI_CLI_SWI"));
    // A dispatch without waiting that returns false had no event left to deliver, so by then the
    // half message has been read and the first connection is in the middle of a message.
    ASSERT_TRUE(dispatchUntil([&] { return engine.dispatch(0) == false; }));
    QBNetTcpSocket* s = nullptr;
    int32_t speed = 0;
    // The lookup looks no further than the first entry: peerB is idle under the same key, yet the
    // result is empty, the socket stays null and both connections remain pooled.
    EXPECT_EQ(pool->lookupQbp("m", s, speed), "");
    EXPECT_EQ(s, nullptr);
    EXPECT_TRUE(log.contains("Persistent QBP connection for 'm' is busy now and can't be reused."));
    EXPECT_EQ(pool->qbpCount(), 2u);

    // The message completes (an unknown one, ignored): the first is free again.
    ASSERT_TRUE(qbtest::writeAll(first.peer, "TCH_LATER\r\n\r\n"));
    // The two halves join to "CLI_CLI_SWITCH_LATER", which must not be mistaken for a SWITCH
    // because it begins like one.
    ASSERT_TRUE(dispatchUntil([&] { return log.contains("Received msg while pooled QBP"); }));
    // Entries under one key come out in the order saved, each with its own speed. An empty string
    // means that none was found.
    EXPECT_EQ(pool->lookupQbp("m", s, speed), "peerA");
    EXPECT_EQ(s, firstSocket);
    EXPECT_EQ(speed, 100);
    EXPECT_EQ(pool->lookupQbp("m", s, speed), "peerB");
    EXPECT_EQ(speed, 200);
    second.ns = s;
    EXPECT_EQ(pool->lookupQbp("m", s, speed), "");
    EXPECT_TRUE(log.contains("No persistent QBP connection found for 'm'"));
    EXPECT_TRUE(engine.owners.empty());
    // The first socket was never given back to its pair, so it is closed here, while the second
    // closes with its pair.
    QBNetTcpSocketClose(firstSocket);
}

TEST_F(CLIPersistentConnectionPoolTest, PooledQbpConnectionClosesOnAnEndlessHead) {
    ConnectedPair& pair = connect();
    ASSERT_TRUE(saveQbp(pair, "peer", "m"));
    // There is no blank line in these 40000 bytes, so the head never ends. The pool has to give up
    // at some size rather than buffer without bound.
    const std::string junk(40000, 'x');
    ASSERT_TRUE(qbtest::writeAll(pair.peer, junk));
    EXPECT_TRUE(dispatchUntil([&] { return pool->qbpCount() == 0; }));
    EXPECT_TRUE(log.contains("without a complete message"));
    EXPECT_TRUE(peerSeesClose(pair.peer));
}

TEST_F(CLIPersistentConnectionPoolTest, PooledMegaConnectionAnswersSwitchPackets) {
    using Call = CLIFakeSourceEngine::SwitchCall;
    // The length byte says 2 but three bytes follow. The length has to match the rest of the
    // packet exactly, so this one is ignored.
    std::string longer = switchPacket(0, "v2") + "!";
    struct Case {
        const char* name;
        std::string packet;
        bool accepted, taken, pastEstab;
        bool staysPooled;
        std::vector<Call> calls;
        bool closed;
    };
    // A refused request (type 0) is answered with type 2, and so is an accept (type 1), since a
    // pooled connection has asked for no switch. A reject (type 2) gets no answer, nor do the
    // malformed packets, and in all these rows the connection stays pooled.
    const Case cases[] = {
        {"request accepted", switchPacket(0, "v2"), true, true, false, false,
         {{"validate Fennic", "v2", "m", "", -1}, {"switch Fennic", "v2", "m", "", -1}}, false},
        {"request accepted, switch fails", switchPacket(0, "v2"), true, false, false, false,
         {{"validate Fennic", "v2", "m", "", -1}, {"switch Fennic", "v2", "m", "", -1}}, true},
        {"request refused", switchPacket(0, "v2"), false, true, false, true,
         {{"validate Fennic", "v2", "m", "", -1}, {"send SWITCH", "v2", "", "", 2}}, false},
        {"accept", switchPacket(1, "v2"), true, true, false, true, {{"send SWITCH", "v2", "", "", 2}}, false},
        {"reject", switchPacket(2, "v2"), true, true, false, true, {}, false},
        {"six bytes", "\xff\x99\x99\x99\x99\x00", true, true, false, true, {}, false},
        {"one byte too long", longer, true, true, false, true, {}, false},
        {"empty version", switchPacket(0, ""), true, true, false, true, {}, false},
        {"wrong marker", "\xfe" + switchPacket(0, "v2").substr(1), true, true, false, true, {}, false},
        {"broken", "", true, true, true, false, {}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        pool = std::make_unique<CLIPersistentConnectionPool>(&engine, config);
        engine.switchCalls.clear();
        engine.closedMegaSockets.clear();
        engine.switchedMegaSockets.clear();
        engine.switchAccepted = c.accepted;
        engine.switchTaken = c.taken;
        FakeMegaSocket mega;
        ASSERT_TRUE(pool->saveMega("m", &mega, 50));
        ASSERT_NE(mega.owner, nullptr);
        if (!c.packet.empty()) {
            mega.packets.push_back(c.packet);
        }
        // Set after the save, because saveMega() refuses a connection that is already past this
        // state.
        mega.pastEstab = c.pastEstab;
        // The peer is driven directly through the owner pointer that the save stored. A true
        // result means that the connection has left the pool, by a hand-over or by a close.
        EXPECT_EQ(mega.owner->update(true, false), !c.staysPooled);
        EXPECT_EQ(engine.switchCalls, c.calls);
        EXPECT_EQ(pool->megaCount(), c.staysPooled ? 1u : 0u);
        EXPECT_EQ(engine.closedMegaSockets.size(), c.closed ? 1u : 0u);
        if (c.staysPooled) {
            EXPECT_EQ(mega.eventsTaken, 1);
            EXPECT_NE(mega.owner, nullptr);
            int32_t speed = 0;
            // Besides checking the entry and its speed, this takes the socket out of the pool
            // before the local object goes out of scope, so the next row's replacement of the pool
            // does not touch a dead object.
            EXPECT_EQ(pool->lookupMega("m", speed), &mega);
            EXPECT_EQ(speed, 50);
        } else if (!c.closed) {
            // After a successful switch the engine has the socket, so it must appear as switched
            // and not as closed.
            EXPECT_EQ(engine.switchedMegaSockets, std::vector<ICLIMegaSocket*>{&mega});
        }
        // Holds for every row: whether looked up, switched or closed, the socket no longer points
        // at a pool peer.
        EXPECT_EQ(mega.owner, nullptr);
    }
}

TEST_F(CLIPersistentConnectionPoolTest, DestructorClosesEveryKindHttpFirst) {
    ASSERT_TRUE(saveHttp("h:80"));
    FakeMegaSocket mega;
    ASSERT_TRUE(pool->saveMega("mm", &mega, 0));
    ConnectedPair& qbp = connect();
    ASSERT_TRUE(saveQbp(qbp, "peer", "qm"));
    pool.reset();
    EXPECT_TRUE(peerSeesClose(pairs[0]->peer));
    EXPECT_TRUE(peerSeesClose(qbp.peer));
    EXPECT_EQ(engine.closedMegaSockets, std::vector<ICLIMegaSocket*>{&mega});
    EXPECT_TRUE(engine.owners.empty());
    std::vector<std::string> removals;
    for (const QBLogCapture::Line& line : log.lines()) {
        const size_t at = line.text.find("Removing ");
        if (at != std::string::npos) {
            // Cuts the message from "Removing " to the end of its line, dropping any prefix.
            // Without a newline, find() returns npos and substr() simply takes the rest.
            removals.push_back(line.text.substr(at, line.text.find('\n') - at));
        }
    }
    // The exact list fixes both the order of the kinds and that each connection is removed once.
    EXPECT_EQ(removals, (std::vector<std::string>{"Removing HTTP persistent connection for 'h:80'",
                                                  "Removing Mega persistent connection for 'mm'",
                                                  "Removing QBP persistent connection for 'qm'"}));
}

}  // namespace
