// Incoming peer connections over real loopback connections, with the engine's decisions faked:
// what each kind of first message leads to (down to the bytes the other side receives before the
// close), the reachability probe and its report, and the limits on size, time and dead sockets.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "../../../libqb/net/QBNetWaitTestPeers.h"
#include "../CLISourceTestSupport.h"
#include "CLIGlobalData.h"
#include "CLISharedData.h"
#include "CLIUnauthenticatedPeer.h"
#include "QBJsonLockingData.h"
#include "QBLogCapture.h"
#include "QBNetTcpSocket.h"
#include "QBTestTempDir.h"
#include "QBTimeTestClock.h"

namespace {

using qbtest::ConnectedPair;

// The identity of the accepting side. A probe has to name it, in either letter case, before the
// peer reports anything.
const std::string ACCEPTING_OWN_GUID = "0123456789abcdef0123456789abcdef";
// Appears as Port4 in the report of a successful probe.
constexpr int64_t QBP_PORT = 9876;

// One incoming connection: the engine's fake, a loopback pair whose far end the test writes to
// and reads from, and the peer made on the near end as the engine's accept makes it.
class Incoming {
public:
    Incoming(CLISharedData& shared, CLIGlobalData& global) : m_shared(shared), m_global(global) {}
    // Destroying the peer can hand its socket to the engine, so it has to happen while the engine
    // still exists.
    ~Incoming() { peer.reset(); }

    // What the engine does with an accepted connection: Nagle off, a new peer, one update.
    void accept() {
        ASSERT_TRUE(pair.ready());
        QBNetTcpSocketDisableNagle(pair.ns);
        socket = pair.ns;
        // The peer has the socket from here on, so the pair must not keep a pointer to it.
        pair.ns = nullptr;
        peer = std::make_unique<CLIDownloadManager::UnauthenticatedPeer>(&m_shared, &m_global, &engine, socket);
        // Bytes sent before accept may already be handled in this first update, so the peer can be
        // finished when accept returns.
        finished = peer->update(true, true);
    }
    void send(const std::string& bytes) { ASSERT_TRUE(qbtest::writeAll(pair.peer, bytes)); }
    // Updates (when the socket has news, or every 50 ms) until the peer is finished or done()
    // holds; gives up after about five seconds.
    template <typename Done>
    void updateUntil(Done done) {
        // 100 rounds of 50 ms make the five seconds. Checking finished first keeps the loop away
        // from the socket once the peer has given it up.
        for (int i = 0; i < 100 && !finished && !done(); ++i) {
            // The result is ignored on purpose: a timeout is noticed by update itself, which
            // therefore has to run without news too.
            qbtest::waitFor(socket->sock, POLLIN, 50);
            finished = peer->update(true, false);
        }
    }
    void updateUntilFinished() {
        updateUntil([] { return false; });
    }
    // Deletes the peer and lets the engine write the last messages and close.
    void dispose() {
        peer.reset();
        engine.flushShutdownSockets();
    }
    // Everything the far end receives until the connection closes.
    std::string receivedUntilClose() {
        std::string received;
        char buffer[4096];
        while (qbtest::waitFor(pair.peer, POLLIN, 5000)) {
            const ssize_t n = ::recv(pair.peer, buffer, sizeof buffer, 0);
            if (n <= 0) {
                return received;
            }
            received.append(buffer, static_cast<size_t>(n));
        }
        ADD_FAILURE() << "the connection stayed open";
        return received;
    }

    CLIFakeSourceEngine engine;
    ConnectedPair pair;
    // Kept apart from the peer so that tests can still look at the socket after the peer has let
    // go of it.
    QBNetTcpSocket* socket = nullptr;
    // Declared after the engine and the pair, so it is also destroyed before them.
    std::unique_ptr<CLIDownloadManager::UnauthenticatedPeer> peer;
    bool finished = false;

private:
    CLISharedData& m_shared;
    CLIGlobalData& m_global;
};

class CLIUnauthenticatedPeerTest : public ::testing::Test {
protected:
    CLIUnauthenticatedPeerTest() {
        global.setString(CLIGlobalData::GUID, ACCEPTING_OWN_GUID);
        global.setInt64(CLIGlobalData::QBP_PORT, QBP_PORT);
    }

    // A new engine comes with each connection, so its recorded calls start from empty.
    std::unique_ptr<Incoming> incoming() { return std::make_unique<Incoming>(shared, global); }

    CLIVerboseChannels verbose{"CLI_DOWNLOAD_MANAGER_UNAUTHENTICATED"};
    QBLogCapture log;
    QBTestTempDir dir;
    // Must precede the global and shared data, which are constructed with a reference to it.
    QBJsonLockingData config;
    CLIGlobalData global{config};
    CLISharedData shared{dir.path(), "data.dat", config};
};

TEST_F(CLIUnauthenticatedPeerTest, FirstMessageDecidesTheConnection) {
    struct Case {
        const char* name;
        std::string firstBytes;
        bool engineAccepts;
        std::string engineCall;  // the accept operation asked, or "" for none
        std::string received;    // what the far end gets before the close (refusals only)
        const char* logged;
    };
    const std::string connect =
        "QBP/1.0 CLI_CLI_CONNECT\r\nUser:" + ACCEPTING_OWN_GUID + "\r\nCustomerId:1\r\n\r\n";
    const std::string helpConnect = "QBP/1.0 AUTH_STATUS\r\nStatus:Authorized\r\nUser:abc\r\n\r\n";
    // A message name counts in any letter case and after other text, but it has to end the first
    // line: "CLI_CLI_CONNECT please" is unrecognized. The User header isn't judged here, as the
    // case with user:x still reaches the engine. A refused CONNECT and an unrecognized request are
    // answered with AUTH_STATUS and a status, a refused help-connect with CLI_CLI_DISCONNECT and a
    // reason.
    const std::vector<Case> cases = {
        {"connect accepted", connect, true, "CONNECT", "", "Received CONNECT request from '127.0.0.1:"},
        {"connect refused", connect, false, "CONNECT", "QBP/1.0 AUTH_STATUS\r\nstatus:refused by the test\r\n\r\n",
         "Refusing incoming CONNECT from '127.0.0.1:"},
        {"bytes behind the head are dropped", connect + "QBP/1.0 CLI_CLI_GETDATA\r\n\r\n", true, "CONNECT", "",
         "Received CONNECT request"},
        {"help-connect accepted", helpConnect, true, "HELPCONNECT", "", "Received HELPCONNECT request from '"},
        {"help-connect refused", helpConnect, false, "HELPCONNECT",
         "QBP/1.0 CLI_CLI_DISCONNECT\r\nreason:refused by the test\r\n\r\n",
         "Refusing incoming HELPCONNECT from '127.0.0.1:"},
        {"name in lower case after other text", "hello there cli_cli_connect\r\nuser:x\r\n\r\n", true, "CONNECT",
         "", "Received CONNECT request"},
        {"disconnect first", "QBP/1.0 CLI_CLI_DISCONNECT\r\nReason:going away\r\n\r\n", true, "",
         "QBP/1.0 AUTH_STATUS\r\nstatus:premature disconnect (going away)\r\n\r\n",
         "because 'premature disconnect (going away)'"},
        {"unknown message", "QBP/1.0 CLI_CLI_GETDATA\r\nOffset:0\r\nLength:10\r\n\r\n", true, "",
         "QBP/1.0 AUTH_STATUS\r\nstatus:unrecognized request (QBP/1.0 CLI_CLI_GETDATA)\r\n\r\n",
         "Refusing incoming connection from '127.0.0.1:"},
        {"name only in the middle of the line", "QBP/1.0 CLI_CLI_CONNECT please\r\n\r\n", true, "",
         "QBP/1.0 AUTH_STATUS\r\nstatus:unrecognized request (QBP/1.0 CLI_CLI_CONNECT please)\r\n\r\n",
         "unrecognized request"},
        {"HTTP request", "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", true, "",
         "QBP/1.0 AUTH_STATUS\r\nstatus:unrecognized request (GET / HTTP/1.1)\r\n\r\n", "unrecognized request"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        log.clear();
        std::unique_ptr<Incoming> in = incoming();
        in->engine.acceptIncoming = c.engineAccepts;

        // Sent before the accept, so the head may be waiting when the peer is first updated.
        in->send(c.firstBytes);
        in->accept();
        in->updateUntilFinished();
        ASSERT_TRUE(in->finished);
        EXPECT_FALSE(in->peer->hasSocket());
        EXPECT_TRUE(in->engine.owners.empty()) << "the event-set entry stays";
        EXPECT_TRUE(log.contains(c.logged)) << c.logged;
        // Whoever takes the socket next must not find a pointer to a peer that is about to be
        // deleted.
        EXPECT_EQ(QBNetTcpSocketGetData(in->socket), nullptr) << "the socket still points to the peer";

        if (c.engineCall.empty()) {
            EXPECT_TRUE(in->engine.incomingCalls.empty());
        } else {
            ASSERT_EQ(in->engine.incomingCalls.size(), 1u);
            EXPECT_EQ(in->engine.incomingCalls[0].operation, c.engineCall);
            EXPECT_EQ(in->engine.incomingCalls[0].socket, in->socket);
        }
        in->dispose();
        if (c.engineAccepts && !c.engineCall.empty()) {
            // The socket belongs to the new source: nothing written, nothing shut down.
            EXPECT_TRUE(in->engine.shutdownSockets.empty());
            // A close would also make the far end readable, so silence shows both that nothing was
            // written and that the connection is still open.
            EXPECT_FALSE(qbtest::waitFor(in->pair.peer, POLLIN, 100)) << "the accepted peer heard something";
        } else {
            ASSERT_EQ(in->engine.shutdownSockets.size(), 1u);
            EXPECT_EQ(in->receivedUntilClose(), c.received);
        }
    }
}

TEST_F(CLIUnauthenticatedPeerTest, ReachabilityProbe) {
    struct Case {
        const char* name;
        std::string probe;
        // Three states are needed because an absent value differs from a stored false: only the
        // stored false makes an accepted probe a change of connectivity.
        int wasOpen;  // -1: qbpWasOpen absent
        bool reported;
        std::string logged;
    };
    std::string upperGuid = ACCEPTING_OWN_GUID;
    for (char& ch : upperGuid) {
        // toupper takes an int in the range of unsigned char, so the cast keeps a negative char
        // from being passed.
        ch = static_cast<char>(toupper(static_cast<unsigned char>(ch)));
    }
    const std::vector<Case> cases = {
        {"own GUID in upper case", "QBP/1.0 STUN_CLI_FIREWALLPING\r\nguid:" + upperGuid + "\r\n\r\n", -1,
         true, "Received STUN_CLI_FIREWALLPING on our QBP port, notifying the CN."},
        {"own GUID, closed before",
         "qbp/1.0 stun_cli_firewallping\r\nGUID:" + ACCEPTING_OWN_GUID + "\r\n\r\n", 0, true,
         "Connectivity changed from non-accessable to accessable."},
        {"own GUID, open before", "QBP/1.0 STUN_CLI_FIREWALLPING\r\nguid:" + ACCEPTING_OWN_GUID + "\r\n\r\n",
         1, true, "notifying the CN"},
        {"another GUID", "QBP/1.0 STUN_CLI_FIREWALLPING\r\nguid:ffff\r\n\r\n", 0, false,
         "GUIDs differ; mine is '" + ACCEPTING_OWN_GUID +
             "', but PING message was, ignoring: 'QBP/1.0 STUN_CLI_FIREWALLPING\r\nguid:ffff\r\n\r\n'."},
        {"no GUID", "QBP/1.0 STUN_CLI_FIREWALLPING\r\n\r\n", -1, false, "but no GUID specified, ignoring."},
        {"empty GUID", "QBP/1.0 STUN_CLI_FIREWALLPING\r\nguid:\r\n\r\n", 0, false, "no GUID specified"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        log.clear();
        // The queue and the global values outlive a case, so what the case before left behind is
        // removed first.
        shared.clearQueue(CLISharedData::ONLINE_MANAGER_QUEUE);
        global.erase(CLIGlobalData::QBP_OPEN);
        global.erase(CLIGlobalData::QBP_WAS_OPEN);
        if (c.wasOpen >= 0) {
            global.setBool(CLIGlobalData::QBP_WAS_OPEN, c.wasOpen == 1);
        }
        // Set beforehand so that an accepted probe, which clears it, can be told from an ignored
        // one, which leaves it alone.
        global.setBool(CLIGlobalData::UPNP_FINISHED, true);
        std::unique_ptr<Incoming> in = incoming();

        in->send(c.probe);
        in->accept();
        in->updateUntilFinished();
        ASSERT_TRUE(in->finished);
        EXPECT_TRUE(log.contains(c.logged)) << c.logged;
        EXPECT_EQ(log.contains("Connectivity changed"), c.wasOpen == 0 && c.reported);

        std::string entry;
        if (c.reported) {
            ASSERT_TRUE(shared.dequeue(CLISharedData::ONLINE_MANAGER_QUEUE, entry));
            EXPECT_EQ(entry, "QBP/1.0 CLI_CN_FIREWALLSTATUS\r\nPort4:9876\r\nFW4:false\r\n\r\n");
            EXPECT_TRUE(global.test(CLIGlobalData::QBP_OPEN));
            EXPECT_TRUE(global.test(CLIGlobalData::QBP_WAS_OPEN));
            EXPECT_FALSE(global.test(CLIGlobalData::UPNP_FINISHED));
            EXPECT_EQ(in->engine.clearAddedCalls, 1);
        } else {
            EXPECT_FALSE(global.test(CLIGlobalData::QBP_OPEN));
            EXPECT_TRUE(global.test(CLIGlobalData::UPNP_FINISHED));
            EXPECT_EQ(in->engine.clearAddedCalls, 0);
        }
        // After the one report has been taken out the queue must be empty; for an ignored probe it
        // must have been empty all along.
        EXPECT_FALSE(shared.dequeue(CLISharedData::ONLINE_MANAGER_QUEUE, entry)) << entry;
        EXPECT_TRUE(in->engine.incomingCalls.empty());
        // Closed without a message, whoever the probe was for.
        in->dispose();
        ASSERT_EQ(in->engine.shutdownSockets.size(), 1u);
        // An empty message means that the engine closes without writing anything, so the far end
        // can't tell an accepted probe from an ignored one.
        EXPECT_EQ(in->engine.shutdownSockets[0].first, "");
        EXPECT_EQ(in->receivedUntilClose(), "");
    }
}

TEST_F(CLIUnauthenticatedPeerTest, HeadLimit) {
    std::unique_ptr<Incoming> in = incoming();
    in->accept();
    ASSERT_FALSE(in->finished);
    in->send(std::string(CLIDownloadManager::UnauthenticatedPeer::HEAD_LIMIT, 'x'));
    // Waits until the full limit has been buffered, since the bytes may arrive in several reads.
    in->updateUntil([&] { return in->peer->getBufferedBytes() == CLIDownloadManager::UnauthenticatedPeer::HEAD_LIMIT; });
    ASSERT_FALSE(in->finished) << "65536 bytes without a head must still wait";
    EXPECT_EQ(in->peer->getBufferedBytes(), CLIDownloadManager::UnauthenticatedPeer::HEAD_LIMIT);
    // Another update with a full buffer and no new bytes must not close: the limit itself is
    // allowed, and the next byte makes 65537.
    EXPECT_FALSE(in->peer->update(true, true));
    EXPECT_TRUE(in->engine.shutdownSockets.empty());

    in->send("x");
    in->updateUntilFinished();
    ASSERT_TRUE(in->finished);
    EXPECT_TRUE(log.contains("Receive buffer is too big and we haven't parsed a message, bufsz: 65537, closing."));
    in->dispose();
    // The reason gives the peer's state at its end: bytes had been received, the socket was alive
    // and the timer hadn't run out.
    EXPECT_EQ(in->receivedUntilClose(),
              "QBP/1.0 CLI_CLI_DISCONNECT\r\n"
              "reason:live on destruction (emptyrecv=no, sockAlive=yes, timeoutringing=no)\r\n\r\n");
}

TEST_F(CLIUnauthenticatedPeerTest, SilenceEndsTheConnectionAndReceivedBytesRestartTheTimer) {
    QBTimeTestClock clock(1000000000000LL);
    {
        // A head in three pieces, each arriving 6 s after the one before: 18 s in all, never
        // 10 s of silence.
        std::unique_ptr<Incoming> in = incoming();
        in->accept();
        ASSERT_FALSE(in->finished);
        const std::string head = "QBP/1.0 CLI_CLI_CONNECT\r\nUser:" + ACCEPTING_OWN_GUID + "\r\n\r\n";
        // Consecutive entries bound a piece: bytes 0 to 9, 10 to 29 and the rest, so the end of
        // the head comes with the last piece.
        const size_t cuts[] = {0, 10, 30, head.size()};
        for (int piece = 0; piece < 3; ++piece) {
            clock.advanceSeconds(6);
            in->send(head.substr(cuts[piece], cuts[piece + 1] - cuts[piece]));
            // Each piece has to be buffered before the clock moves again. Otherwise two steps of 6
            // s would add up to 12 s of silence and end the connection. After the last piece the
            // loop ends through finished.
            in->updateUntil([&] { return in->peer->getBufferedBytes() == cuts[piece + 1]; });
        }
        ASSERT_TRUE(in->finished);
        EXPECT_EQ(in->engine.incomingCalls.size(), 1u);
        EXPECT_FALSE(log.contains("timed out"));
    }

    // A connection that stays silent.
    std::unique_ptr<Incoming> in = incoming();
    in->accept();
    clock.advanceSeconds(10);
    EXPECT_FALSE(in->peer->update(true, true)) << "exactly 10 s is not yet too long";
    // The limit is exclusive, so one microsecond past 10 s is enough.
    clock.advanceUsec(1);
    ASSERT_TRUE(in->peer->update(true, true));
    EXPECT_TRUE(log.contains("' timed out after 10s, closing."));
    in->dispose();
    EXPECT_EQ(in->receivedUntilClose(),
              "QBP/1.0 CLI_CLI_DISCONNECT\r\n"
              "reason:live on destruction (emptyrecv=yes, sockAlive=yes, timeoutringing=yes)\r\n\r\n");
}

TEST_F(CLIUnauthenticatedPeerTest, PeerThatGoesAwayOrIsDeletedWhileWaiting) {
    {
        // The far end sends half a head and closes.
        std::unique_ptr<Incoming> in = incoming();
        in->accept();
        in->send("QBP/1.0 CLI_CLI_CONN");
        // Half a head must be in the buffer before the far end closes, so that the final reason
        // reports emptyrecv=no.
        in->updateUntil([&] { return in->peer->getBufferedBytes() > 0; });
        in->pair.closePeer();
        in->updateUntilFinished();
        ASSERT_TRUE(in->finished);
        EXPECT_TRUE(log.contains("Unauthenticated peer connection from '127.0.0.1:")) << "the address of a dead socket";
        EXPECT_TRUE(log.contains("' died prematurely, closing."));
        in->dispose();
        // The far end is gone and can't receive anything, so the check looks at the message handed
        // to the engine.
        ASSERT_EQ(in->engine.shutdownSockets.size(), 1u);
        EXPECT_EQ(in->engine.shutdownSockets[0].first,
                  "QBP/1.0 CLI_CLI_DISCONNECT\r\n"
                  "reason:live on destruction (emptyrecv=no, sockAlive=no, timeoutringing=no)\r\n\r\n");
    }

    // The engine deletes a peer that is still waiting (the service stops).
    std::unique_ptr<Incoming> in = incoming();
    in->accept();
    in->send("QBP/1.0");
    in->updateUntil([&] { return in->peer->getBufferedBytes() > 0; });
    ASSERT_FALSE(in->finished);
    // The peer is deleted without having finished, so its destructor has to remove the event-set
    // entry and hand over the socket with the closing message.
    in->dispose();
    EXPECT_TRUE(in->engine.owners.empty());
    EXPECT_EQ(in->receivedUntilClose(),
              "QBP/1.0 CLI_CLI_DISCONNECT\r\n"
              "reason:live on destruction (emptyrecv=no, sockAlive=yes, timeoutringing=no)\r\n\r\n");
}

}  // namespace
