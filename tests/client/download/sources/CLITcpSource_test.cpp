// The TCP source's connection mechanics against raw loopback servers: reading heads and bodies
// within the budget, garbage and over-long heads, reset, shutdown, uploads, and the retry through
// the next connection address when a proxy refuses the tunnel.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "../CLIDownloadTestSupport.h"
#include "../CLISourceTestSupport.h"
#include "CLITCPSource.h"
#include "QBLogCapture.h"
#include "QBNetTcpSocket.h"
#include "QBProxyConnectorStates.h"
#include "QBTestLoopback.h"
#include "QBTestLoopbackServer.h"
#include "QBTestProxy.h"
#include "QBTimeClock.h"
#include "QBTimeTestClock.h"

namespace {

using HeadResult = CLIDownloadManager::TCPSource::HeadResult;

// A loopback server that writes its pieces on every connection (pausing before each), then keeps
// the connection until the client closes it or, with closeAfter, closes it at once.
class RawOrigin {
public:
    struct Piece {
        std::string bytes;
        // The pause comes before the bytes, so an empty piece with a pause works as a plain delay,
        // for example before the close.
        int pauseMs = 0;
    };

    // The handler keeps its own copy of the pieces because it runs after the constructor's
    // argument is gone. It starts from the first piece on every connection, so a client that
    // reconnects gets the same bytes again. It also captures this, so the object must stay where
    // it was built.
    explicit RawOrigin(std::vector<Piece> pieces, bool closeAfter = false) {
        m_server.start([this, pieces, closeAfter](int fd) {
            for (const Piece& piece : pieces) {
                if (!qbtest::pauseUnlessStopped(piece.pauseMs, m_server.stopping()) ||
                    !qbtest::writeAll(fd, piece.bytes)) {
                    return;
                }
                // Counted after the whole piece was written, and summed over all connections.
                // Tests use it to know that bytes are on their way before they check that the
                // source left them unread.
                ++m_piecesWritten;
            }
            if (!closeAfter) {
                _holdUntilClosed(fd);
            }
        });
    }

    // A server that writes header lines without end, as fast as the client takes them.
    static std::function<void(int)> streamHeaders(qbtest::LoopbackServer& server) {
        // The handler refers to the server it will run on, so that server has to outlive it.
        return [&server](int fd) {
            if (!qbtest::writeAll(fd, "HTTP/1.1 200 OK\r\n")) {
                return;
            }
            // Each line is 1012 bytes long and no blank line ever follows, so the head never ends
            // and passes 16KB with the 17th line.
            const std::string line = "X-Stream: " + std::string(1000, 'h') + "\r\n";
            // The work is done in the condition: the loop ends when the server stops or when a
            // write fails because the client closed.
            while (!server.stopping() && qbtest::writeAll(fd, line)) {
            }
        };
    }

    std::string endpoint() const { return m_server.endpoint(); }
    size_t connectionCount() const { return m_server.connectionCount(); }
    int piecesWritten() const { return m_piecesWritten.load(); }

private:
    // Waits in steps of 50 ms so that a stop is noticed soon. Bytes from the client are read and
    // dropped, since leaving them in the socket would hide the end of the stream behind them.
    void _holdUntilClosed(int fd) {
        char buffer[4096];
        while (!m_server.stopping()) {
            if (qbtest::waitReadable(fd, 50, m_server.stopping()) &&
                ::recv(fd, buffer, sizeof buffer, 0) <= 0) {
                return;
            }
        }
    }

    // Declared before the server, so the counter exists before a handler can run and is destroyed
    // after the server.
    std::atomic<int> m_piecesWritten{0};
    qbtest::LoopbackServer m_server;
};

// A source with a minimal protocol: it pushes its send buffer, reads a head for the oldest
// request and then its body, and keeps its event-set flags current.
class TestTcpSource : public CLIDownloadManager::TCPSource {
public:
    // The URL in the record appears in log messages, while the address really connected to is the
    // key given to openSocket. The proxy matters only for a connector that isn't direct.
    TestTcpSource(CLIDownloadTestClient& client, CLIFakeSourceFile& file, std::string proxy = std::string())
        : TCPSource(&client.globalData, &file, &client.configuration, 0,
                    client.makeRecord(R"({"url":"http://127.0.0.1/file.bin","size":1048576})")),
          m_proxy(std::move(proxy)) {}
    // The reset has to run here, while the overrides of this class can still be called: it logs
    // getDescription(), and virtual calls no longer reach this class once its destructor has
    // finished.
    ~TestTcpSource() override { _reset(false); }

    // Sends first, then reads a head, then the body, so a head and the body bytes that came with
    // it are handled in one update. The socket is checked again before each later step because the
    // previous one may have reset the source or opened another connection.
    bool update(bool, bool) override {
        if (_s == nullptr || passive) {
            return false;
        }
        // An unusable connector needs _send even with nothing to send, since that is how the
        // negotiation moves on without any request queued.
        if (!_sendBuffer.empty() || !m_connector->isUsable()) {
            _send();
        }
        // A head is read only while no response is in hand. Otherwise body bytes would be taken
        // for the next head.
        if (_s != nullptr && !_requestList.empty() && _response.isEmpty() && !tooLong) {
            const HeadResult result = _gotResponse();
            // Once set this stays set, and update stops asking for heads on this source.
            tooLong = result == HeadResult::TOO_LONG;
            if (result == HeadResult::RECEIVED) {
                heads.push_back(_response.getMethod());
            }
        }
        if (_s != nullptr && !_requestList.empty() && !_response.isEmpty()) {
            _writeFileData(true);
        }
        // Measured after reading, so it shows the largest amount left in the buffer by any active
        // update.
        maxBuffered = std::max(maxBuffered, _recvBuffer.size());
        if (_s != nullptr) {
            // Writable is wanted only while bytes remain to be sent; a connected socket is
            // writable nearly all the time and would wake the loop without need.
            _updateEventSet(true, !_sendBuffer.empty());
        }
        return false;
    }
    std::string getDescription() override { return "tcp-test"; }
    bool isUploading() override { return true; }
    bool isDownloading() override { return true; }
    bool isPeer() override { return false; }
    void stopDownloading() override {}

    bool openSocket(const std::string& key, bool direct = true) { return _openSocket(key, direct); }
    HeadResult gotResponse() { return _gotResponse(); }
    void writeFileData() { _writeFileData(true); }
    void reset() { _reset(false); }
    void shutdownSocket(const std::string& reason) { _shutdownSocket(reason); }
    void updateEventSet(bool read, bool write) { _updateEventSet(read, write); }
    int64_t sendFileData(int64_t offset, int64_t length) { return _sendFileData(offset, length, _file); }
    // The owner decides what a reset does with the request: one that belongs to another file is
    // dropped without being given back to this source's scheduler state.
    void addRequest(int64_t offset, int64_t length, ICLISourceFile* owner) {
        _requestList.push_back(Request{{offset, length}, QBGetTimeUsec(), owner});
    }
    // Fixes the budgets until the next computation is due (250 ms of the service clock).
    void holdBudgets(int32_t recv, int32_t send) {
        _recvBudget = recv;
        _sendBudget = send;
        _lastBudgetTime = QBGetTimeUsec();
    }
    CLIFakeSourceState* openState() {
        _sourceState = _file->openSchedulerSourceState(this);
        return static_cast<CLIFakeSourceState*>(_sourceState);
    }

    QBNetTcpSocket* socket() const { return _s; }
    QBNetEventSetEntry* entry() const { return _eventSetEntry; }
    QBProxyConnector* connector() const { return m_connector; }
    const std::string& buffered() const { return _recvBuffer; }
    size_t requestCount() const { return _requestList.size(); }
    bool hasResponse() const { return !_response.isEmpty(); }
    int64_t pendingUploadBytes() const { return _pendingUploadBytes; }

    // Tells a reconnect with a new connector from a retry in which the old connector moves to its
    // next address.
    int connectorsMade = 0;
    bool passive = false;  // update does nothing: the test calls the operations itself
    bool tooLong = false;
    size_t maxBuffered = 0;
    std::vector<std::string> heads;

protected:
    // Reads _key, so the base has to have set the key before it asks for a connector. The base
    // holds the returned object in m_connector, and a reset clears it.
    QBProxyConnector* _createConnector(bool direct) override {
        ++connectorsMade;
        return new QBProxyConnector(_key, nullptr, direct ? std::string() : m_proxy, nullptr, false, false);
    }

private:
    std::string m_proxy;
};

class CLITcpSourceTest : public testing::Test {
protected:
    // Delivers socket events and general updates until done() holds; false after timeoutMs.
    bool pump(TestTcpSource& source, const std::function<bool()>& done, int timeoutMs = 3000) {
        // The deadline uses the real clock: the test clock stands still, so a deadline on it would
        // never pass.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline) {
                return false;
            }
            file.engine.dispatch(10000);
            // Called on every pass, even when no socket event arrived, so that steps which wait
            // for no event still happen.
            source.update(true, true);
        }
        return true;
    }
    // Runs the source for ms regardless.
    void settle(TestTcpSource& source, int ms) {
        // The condition never holds, so pump runs for its full time, and its false result is
        // expected.
        pump(
            source, [] { return false; }, ms);
    }

    // Pads a valid head to an exact size. For 300 bytes the start takes 37 and the closing line
    // ends 4, leaving 259 letters. The length must be at least 41, because the subtraction is
    // unsigned.
    static std::string headOfLength(size_t length) {
        const std::string start = "HTTP/1.1 206 Partial Content\r\nX-Pad: ";
        return start + std::string(length - start.size() - 4, 'p') + "\r\n\r\n";
    }

    // Budgets are recomputed only when a test moves the clock.
    QBTimeTestClock clock{1000 * 1000000LL};
    QBLogCapture log;
    CLIVerboseChannels verbose{"CLI_DOWNLOAD_MANAGER_TCP_SOURCE QB_PROXY_CONNECTOR"};
    CLIDownloadTestClient client;
    CLIFakeSourceFile file;
};

TEST_F(CLITcpSourceTest, HeadsAndBodiesFollowEachOtherInTheStream) {
    const std::string headA = "HTTP/1.1 206 A\r\nContent-Length: 5\r\n\r\n";
    const std::string headB = "HTTP/1.1 206 B\r\nContent-Length: 3\r\n\r\n";
    struct Case {
        const char* name;
        std::vector<RawOrigin::Piece> pieces;
    };
    // The same two responses are cut at different places. Bytes read past the end of one body have
    // to stay buffered as the start of the next head, whether they came with the first head or in
    // a later read from the socket.
    const Case cases[] = {
        {"everything in one segment", {{headA + "01234" + headB + "abc"}}},
        {"the first body read from the socket carries the next head",
         {{headA}, {"01234" + headB + "abc", 100}}},
        {"every part on its own", {{headA}, {"012", 50}, {"34", 50}, {headB, 50}, {"abc", 50}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        log.clear();
        // The file is shared by the cases, so data from the case before would satisfy the check
        // below.
        file.data.clear();
        RawOrigin origin(c.pieces);
        TestTcpSource source(client, file);
        source.addRequest(100, 5, &file);
        source.addRequest(105, 3, &file);
        ASSERT_TRUE(source.openSocket(origin.endpoint()));
        ASSERT_TRUE(pump(source, [&] { return source.requestCount() == 0; }));
        // Bodies are stored at their request's offset: 01234 at 100 and abc at 105. What precedes
        // offset 100 was never requested.
        EXPECT_EQ(file.data.substr(100), "01234abc");
        EXPECT_EQ(source.heads, (std::vector<std::string>{"HTTP/1.1 206 A", "HTTP/1.1 206 B"}));
        EXPECT_FALSE(source.hasResponse());
        EXPECT_TRUE(source.buffered().empty());
        EXPECT_TRUE(log.contains("Source 'tcp-test' starting request: (100, 5)"));
        EXPECT_TRUE(log.contains("Source 'tcp-test' finished request: (100, 5)."));
        EXPECT_TRUE(log.contains("Source 'tcp-test' finished request: (105, 3)."));
    }
}

TEST_F(CLITcpSourceTest, ZeroBudgetReadsNeitherHeadNorBody) {
    RawOrigin origin({{"HTTP/1.1 206 A\r\n\r\n"}, {"0123456789", 1000}});
    TestTcpSource source(client, file);
    source.addRequest(0, 10, &file);
    ASSERT_TRUE(source.openSocket(origin.endpoint()));

    source.holdBudgets(0, -1);
    // Waits until the server has written the head, so that an empty buffer afterwards is due to
    // the budget and not to a slow server.
    ASSERT_TRUE(pump(source, [&] { return origin.piecesWritten() == 1; }));
    settle(source, 100);
    EXPECT_TRUE(source.buffered().empty());
    EXPECT_TRUE(source.heads.empty());

    // The head alone (the body comes a second later), then no budget for the body.
    source.passive = true;
    source.holdBudgets(-1, -1);
    ASSERT_TRUE(pump(source, [&] { return source.gotResponse() == HeadResult::RECEIVED; }));
    source.passive = false;
    source.holdBudgets(0, -1);
    ASSERT_TRUE(pump(source, [&] { return origin.piecesWritten() == 2; }));
    settle(source, 100);
    EXPECT_EQ(file.writeCalls, 0);
    EXPECT_EQ(source.requestCount(), 1u);

    // The body stayed in the socket while the budget was 0, so lifting the limit is enough to
    // complete the request.
    source.holdBudgets(-1, -1);
    ASSERT_TRUE(pump(source, [&] { return source.requestCount() == 0; }));
    EXPECT_EQ(file.data, "0123456789");
}

TEST_F(CLITcpSourceTest, HeadBytesAreGivenBackToTheBudget) {
    const std::string head = headOfLength(300);
    RawOrigin origin({{head + std::string(2000, 'b')}});
    TestTcpSource source(client, file);
    source.addRequest(0, 2000, &file);
    ASSERT_TRUE(source.openSocket(origin.endpoint()));
    source.passive = true;
    source.holdBudgets(1000, -1);
    HeadResult result = HeadResult::NONE;
    // Stops at any result other than NONE, so a wrong one fails the next check at once and not by
    // timeout.
    ASSERT_TRUE(pump(source, [&] { return (result = source.gotResponse()) != HeadResult::NONE; }));
    EXPECT_EQ(result, HeadResult::RECEIVED);
    // The read first takes the whole 1000 from the budget, and the 300 bytes of head are then
    // returned. The 700 body bytes in the buffer stay charged.
    EXPECT_EQ(source.getRecvBudget(), 300) << "1000 read, 300 of them head";
    EXPECT_EQ(source.buffered().size(), 700u);

    source.writeFileData();  // the buffered 700, then one read of at most 300
    EXPECT_EQ(file.data.size(), 1000u);
    // Only the 300 bytes newly read from the socket are charged. Charging the buffered 700 again
    // would have left less room, and fewer than 1000 bytes would have been written.
    EXPECT_EQ(source.getRecvBudget(), 0);
    EXPECT_TRUE(log.contains("Received 1000 response bytes from 'tcp-test'"));
    EXPECT_TRUE(log.contains("Received 300 data bytes from 'tcp-test'"));
}

TEST_F(CLITcpSourceTest, GarbageOver1KBReconnects) {
    struct Case {
        const char* name;
        std::string bytes;
        size_t connections;
    };
    // Judgement starts above 1024 bytes. The two cases with a version hold 1107 and 1104 bytes, so
    // they are judged and kept because of the name found at position 1000.
    const Case cases[] = {
        {"1024 bytes are not judged", std::string(1024, 'x'), 1},
        {"1025 bytes reconnect", std::string(1025, 'x'), 2},
        {"an HTTP version anywhere, in any case", std::string(1000, 'x') + "http/1." + std::string(100, 'x'),
         1},
        {"a QBP version anywhere, in any case", std::string(1000, 'x') + "qbp/" + std::string(100, 'x'), 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        log.clear();
        RawOrigin origin({{c.bytes}});
        TestTcpSource source(client, file);
        source.addRequest(0, 10, &file);
        ASSERT_TRUE(source.openSocket(origin.endpoint()));
        // The result isn't checked here, because which of the two conditions ends the wait depends
        // on the case. The expectations below decide.
        pump(source,
             [&] { return origin.connectionCount() == 2 || source.buffered().size() == c.bytes.size(); });
        // Gives an unwanted reconnect time to show. After a wanted one the server sends the same
        // garbage again, but the request list is empty, so update reads no head and the source
        // doesn't reconnect a second time.
        settle(source, 100);
        EXPECT_EQ(origin.connectionCount(), c.connections);
        const bool reconnected = c.connections == 2;
        EXPECT_EQ(
            log.contains("Response isn't HTTP or QBP, retrying. First 1KB was: " + std::string(1024, 'x')),
            reconnected);
        EXPECT_EQ(source.buffered().size(), reconnected ? 0u : c.bytes.size());
        EXPECT_EQ(source.requestCount(), reconnected ? 0u : 1u);
        EXPECT_EQ(source.connectorsMade, reconnected ? 2 : 1) << "the retry makes a new connector";
        EXPECT_NE(source.socket(), nullptr);
    }
}

TEST_F(CLITcpSourceTest, EndlessHeadIsCutOffAfter16KB) {
    qbtest::LoopbackServer server;
    server.start(RawOrigin::streamHeaders(server));
    TestTcpSource source(client, file);
    source.addRequest(0, 10, &file);
    ASSERT_TRUE(source.openSocket(server.endpoint()));
    ASSERT_TRUE(pump(source, [&] { return source.tooLong; }));
    // One byte over 16KB is enough to know that the limit was passed, so reading stops at 16384 +
    // 1 although the server has more to send.
    EXPECT_EQ(source.buffered().size(), 16385u);
    // Asked again, the source reads nothing more and warns only once.
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(source.gotResponse(), HeadResult::TOO_LONG);
    }
    EXPECT_EQ(source.maxBuffered, 16385u);
    EXPECT_EQ(source.buffered().size(), 16385u);
    // The warning was logged during pump; the five repeated calls must not add to it.
    EXPECT_EQ(
        log.count("Got over 16KB of headers. Parsing problem? First 1KB: HTTP/1.1 200 OK\r\nX-Stream: hhh"),
        1u);
}

TEST_F(CLITcpSourceTest, ResetGivesOutstandingRequestsBack) {
    RawOrigin origin({});
    CLIFakeSourceFile otherFile;
    TestTcpSource source(client, file);
    ASSERT_TRUE(source.openSocket(origin.endpoint()));
    // The state is read after the reset has closed it, which relies on the fake file keeping
    // closed states alive.
    CLIFakeSourceState* state = source.openState();
    source.addRequest(0, 1024, &file);
    source.addRequest(1024, 1024, &otherFile);
    source.addRequest(4096, -1, &file);
    source.addRequest(8192, 10, &file);
    // Values other than -1, so that the return to -1 after the reset is visible.
    source.holdBudgets(500, 600);

    source.reset();
    EXPECT_TRUE(
        log.contains("Resetting source 'tcp-test' for 'http://127.0.0.1/file.bin', cancelling 4 requests."));
    // The log counts all four requests as cancelled, but only the three of this source's own file
    // reach the scheduler state, in the order in which they were added.
    ASSERT_EQ(state->cancelled.size(), 3u) << "the request of another File is not given back";
    EXPECT_EQ(state->cancelled[0].offset, 0);
    EXPECT_EQ(state->cancelled[1].length, -1);
    EXPECT_EQ(state->cancelled[2].offset, 8192);
    EXPECT_EQ(file.closedStates, std::vector<CLIScheduler::SourceState*>{state});
    EXPECT_EQ(source.getSourceState(), nullptr);
    EXPECT_EQ(source.socket(), nullptr);
    EXPECT_EQ(source.entry(), nullptr);
    EXPECT_EQ(source.connector(), nullptr);
    EXPECT_TRUE(file.engine.owners.empty());
    EXPECT_EQ(source.requestCount(), 0u);
    EXPECT_EQ(source.getRecvBudget(), -1);
    EXPECT_EQ(source.getSendBudget(), -1);
}

TEST_F(CLITcpSourceTest, ShutdownHandsTheSocketToTheDownloadManager) {
    RawOrigin origin({});
    TestTcpSource source(client, file);
    ASSERT_TRUE(source.openSocket(origin.endpoint()));
    QBNetTcpSocket* socket = source.socket();
    // Converted to the base first, because that is the pointer registered with the socket and the
    // event set.
    CLIDownloadManager::Peer* peer = &source;
    ASSERT_EQ(file.engine.owners.size(), 1u);
    EXPECT_EQ(file.engine.owners.begin()->second, peer) << "socket events reach the source";
    EXPECT_EQ(QBNetTcpSocketGetData(socket), peer);
    source.shutdownSocket("QBP/1.0 CLI_CLI_DISCONNECT\r\n\r\n");
    // The engine receives the last message together with the socket, and the source lets go of
    // both the socket and its event-set entry.
    ASSERT_EQ(file.engine.shutdownSockets.size(), 1u);
    EXPECT_EQ(file.engine.shutdownSockets[0].first, "QBP/1.0 CLI_CLI_DISCONNECT\r\n\r\n");
    EXPECT_EQ(file.engine.shutdownSockets[0].second, socket);
    EXPECT_TRUE(file.engine.owners.empty());
    EXPECT_EQ(source.socket(), nullptr);
    EXPECT_NE(source.connector(), nullptr) << "the connector stays";
}

TEST_F(CLITcpSourceTest, EmptyReadReachesTheFileOnlyOnceTheSocketDied) {
    // The empty second piece keeps the connection open for a second after the data, long enough to
    // observe the open socket without data before the server closes.
    RawOrigin origin({{"HTTP/1.1 206 A\r\n\r\n012"}, {"", 1000}}, true);
    TestTcpSource source(client, file);
    source.addRequest(0, 10, &file);
    ASSERT_TRUE(source.openSocket(origin.endpoint()));
    ASSERT_TRUE(pump(source, [&] { return file.data == "012"; }));
    EXPECT_EQ(file.emptyWrites, 0) << "an open socket with nothing to read writes nothing";
    ASSERT_TRUE(pump(source, [&] { return !QBNetTcpSocketIsAlive(source.socket()); }));
    // pump stops as soon as the socket is dead, possibly before an update has seen it that way, so
    // one more update performs the empty read.
    source.update(true, true);
    EXPECT_GE(file.emptyWrites, 1);
    // 3 of 10 bytes arrived, so the request stays outstanding.
    EXPECT_EQ(source.requestCount(), 1u);
}

TEST_F(CLITcpSourceTest, UploadsStayWithinTheSendBudget) {
    // Declared before the server whose handler uses them, so they outlive it.
    std::mutex lock;
    std::string received;
    qbtest::LoopbackServer peer;
    peer.start([&](int fd) {
        char buffer[4096];
        while (qbtest::waitReadable(fd, 2000, peer.stopping())) {
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0) {
                return;
            }
            std::lock_guard<std::mutex> guard(lock);
            received.append(buffer, static_cast<size_t>(n));
        }
    });
    auto receivedSize = [&] {
        std::lock_guard<std::mutex> guard(lock);
        return received.size();
    };
    file.content = std::string(10000, 'u');
    const int64_t before = client.globalData.calc64(QBGlobalData::LIFETIME_UPLOAD_BYTES);
    {
        // The inner scope ends the source's life, which is when its pending upload bytes reach the
        // lifetime counter.
        TestTcpSource source(client, file);
        ASSERT_TRUE(source.openSocket(peer.endpoint()));
        ASSERT_TRUE(pump(source, [&] { return source.connector()->isUsable(); }));
        source.holdBudgets(-1, 4000);
        // The budget cuts the send from 10000 to 4000, and the return value tells the caller where
        // to go on. The next call starts at 4000 and gets 0, which means no budget and not an
        // error.
        EXPECT_EQ(source.sendFileData(0, 10000), 4000);
        EXPECT_EQ(source.getSendBudget(), 0);
        EXPECT_EQ(source.sendFileData(4000, 6000), 0) << "budget spent";
        EXPECT_EQ(source.pendingUploadBytes(), 4000);
        pump(source, [&] { return receivedSize() >= 4000; });
        // Gives bytes sent beyond the budget time to arrive and spoil the comparison at the end.
        settle(source, 50);
    }
    EXPECT_EQ(client.globalData.calc64(QBGlobalData::LIFETIME_UPLOAD_BYTES), before + 4000);
    // After the stop no handler appends any more, so the string can be read without the lock.
    peer.stop();
    EXPECT_EQ(received, std::string(4000, 'u'));
}

TEST_F(CLITcpSourceTest, RefusedProxyTunnelMovesToTheNextAddress) {
    RawOrigin origin({{"HTTP/1.1 206 Direct\r\n\r\n0123456789"}});
    QBTestProxy proxy;
    proxy.addAction(QBTestProxy::httpReply(403, "Forbidden"));
    TestTcpSource source(client, file, proxy.endpoint());
    source.addRequest(0, 10, &file);
    // Not direct, so the connector starts with the proxy and has a further address to fall back to
    // after the 403.
    ASSERT_TRUE(source.openSocket(origin.endpoint(), false));
    ASSERT_TRUE(pump(source, [&] { return origin.connectionCount() > 0; }));
    EXPECT_EQ(source.requestCount(), 0u) << "the reset gave the request back";
    EXPECT_EQ(source.connectorsMade, 1) << "the connector is kept and tries its next address";
    EXPECT_FALSE(source.connector()->isProxied());
    ASSERT_EQ(proxy.requests().size(), 1u);
    EXPECT_EQ(proxy.requests()[0].destination, origin.endpoint());

    // The reset during the retry emptied the request list, so the request has to be queued again
    // before the source reads a response.
    source.addRequest(0, 10, &file);
    ASSERT_TRUE(pump(source, [&] { return source.requestCount() == 0; }));
    EXPECT_EQ(source.heads, std::vector<std::string>{"HTTP/1.1 206 Direct"});
    EXPECT_EQ(file.data, "0123456789");
}

TEST_F(CLITcpSourceTest, EventSetFlagsFollowTheNegotiation) {
    QBTestProxy proxy;
    // The proxy keeps its reply back, which holds the connector in the receiving state long enough
    // to look at its flags.
    proxy.addAction({{}, 0, QBTestProxy::Action::HOLD, 3000});
    RawOrigin origin({});
    TestTcpSource source(client, file, proxy.endpoint());
    ASSERT_TRUE(source.openSocket(origin.endpoint(), false));
    // States are single shared instances, so comparing addresses identifies the state.
    ASSERT_EQ(&source.connector()->getState(), &QBProxyConnector::ConnectingState::INSTANCE);
    // The caller asks for neither event, yet the flags are set: until the connector is usable its
    // negotiation decides what to wait for.
    source.updateEventSet(false, false);
    EXPECT_EQ(source.entry()->wantedFlags, QBNetEventReadable | QBNetEventWritable) << "connecting";

    ASSERT_TRUE(pump(source, [&] {
        return &source.connector()->getState() == &QBProxyConnector::GenericProxyTunnelReceiveState::INSTANCE;
    }));
    source.updateEventSet(false, false);
    EXPECT_EQ(source.entry()->wantedFlags, QBNetEventReadable) << "waiting for the proxy's reply";

    RawOrigin direct({});
    TestTcpSource plain(client, file);
    ASSERT_TRUE(plain.openSocket(direct.endpoint()));
    ASSERT_TRUE(pump(plain, [&] { return plain.connector()->isUsable(); }));
    // With a usable connector the flags follow the caller exactly: 1 for readable, 2 for writable
    // and 3 for both.
    const struct {
        bool read, write;
        int32_t flags;
    } usable[] = {{false, false, 0}, {true, false, 1}, {false, true, 2}, {true, true, 3}};
    for (const auto& c : usable) {
        plain.updateEventSet(c.read, c.write);
        EXPECT_EQ(plain.entry()->wantedFlags, c.flags) << c.read << c.write;
    }
}

TEST_F(CLITcpSourceTest, OpenSocketNeedsAHost) {
    TestTcpSource source(client, file);
    // Refused before a connector is made, so the failure leaves nothing to undo.
    EXPECT_FALSE(source.openSocket(""));
    EXPECT_TRUE(log.contains("Host is empty for URL 'http://127.0.0.1/file.bin'"));
    EXPECT_EQ(source.connectorsMade, 0);
}

// An address without a colon gives an empty host and not the whole text, so callers have to pass
// host and port together.
TEST(CLIGetHostTest, HostIsTheTextBeforeTheFirstColon) {
    const struct {
        const char* address;
        const char* host;
    } cases[] = {{"10.0.0.1:80", "10.0.0.1"}, {"example.com", ""}, {":80", ""}, {"a:b:c", "a"}, {"", ""}};
    for (const auto& c : cases) {
        EXPECT_EQ(QBGetHost(c.address), c.host) << c.address;
    }
}

}  // namespace
