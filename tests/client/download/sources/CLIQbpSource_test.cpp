// The QBP source against a raw far end (the test writes the peer's messages and reads what the
// source sends) and against another QBP source over 127.0.0.1: the handshake, ranges moved
// byte-exact, refusals received and sent, the reversal from both ends, SWITCH in both
// directions, the hand-over at destruction and the timers.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "../../../libqb/net/QBNetWaitTestPeers.h"
#include "../CLIDownloadTestSupport.h"
#include "../CLISourceTestSupport.h"
#include "CLIPersistentConnectionPool.h"
#include "CLIProtocol.h"
#include "CLIQBPSource.h"
#include "QBFileState.h"
#include "QBLogCapture.h"
#include "QBNetTcpPort.h"
#include "QBNetTcpSocket.h"
#include "QBTestLoopback.h"
#include "QBTimeTestClock.h"

namespace {

using QBPSource = CLIDownloadManager::QBPSource;
using Source = CLIDownloadManager::Source;
using namespace CLIProtocol::QbpSource;

// The GUID the far end goes by. It is the first part of the peer strings built with CLIMakePeer
// and comes back as the kind of a recorded transfer.
const std::string PEER_GUID = "0123456789abcdef0123456789abcdef";
const std::string QBP_OWN_GUID = "fedcba9876543210fedcba9876543210";

// The fixed seed gives the same bytes on each run, and a shorter content is a prefix of a longer
// one. The bytes vary, so a range written at the wrong offset shows up in a comparison, which a
// constant fill would hide.
std::string qbpFileContent(size_t size) {
    std::mt19937 random(7);
    std::string bytes(size, '\0');
    for (char& c : bytes) {
        c = static_cast<char>(random());
    }
    return bytes;
}

std::string getData(int64_t offset, int64_t length, int64_t shareable) {
    return CliCliGetData::make(offset, length, shareable);
}

// One QBP source with its fake File; the test owns the far end of its connection.
class Side {
public:
    // Construction only parses the record. There is no source until accept(), open() or make()
    // runs, so a test can still set up the fake File and its engine, for example ranges or failing
    // blocks, before the source's constructor uses them.
    Side(CLIDownloadTestClient& client, const std::string& recordJson) : m_client(client) {
        record = client.makeRecord(recordJson);
    }
    // Goes through end() and not just member destruction, so that sockets the source leaves for
    // shutdown in the fake engine are flushed while file still exists.
    ~Side() { end(); }

    // A source on the near end of a fresh loopback connection (accepted or pooled).
    void accept(bool upload, bool switching) {
        // An ASSERT in a void helper returns from the helper alone. The test carries on with
        // source still null, so a later use of source would be the next thing to fail.
        ASSERT_TRUE(pair.ready());
        make(CLIMakePeer(PEER_GUID, "127.0.0.1:1"), pair.ns, upload, switching);
        // The source is now responsible for the near socket: it closes it or hands it on. The pair
        // has to forget the pointer, or two owners would hold one socket.
        pair.ns = nullptr;
    }
    // A source that opens its own connection to the listener.
    void open(bool help) {
        // The null socket is what makes the source connect by itself. make() finds far still at -1
        // and sets it to the unused pair's end, which the accepted descriptor then replaces on the
        // next line.
        make(CLIMakePeer(PEER_GUID, listener.endpoint()), nullptr, help, false);
        far = listener.accept();
        ASSERT_GE(far, 0);
    }
    // Common path of accept() and open(), also called directly with a peer string that cannot be
    // used. The source gets raw pointers to file and to the client's data and configuration, so
    // these must outlive it.
    void make(const std::string& peer, QBNetTcpSocket* s, bool upload, bool switching) {
        source = std::make_unique<QBPSource>(&m_client.globalData, &file, &m_client.configuration, 0, record, peer,
                                             s, upload, switching);
        if (far < 0) {
            far = pair.peer;
        }
    }
    // Updates until the source ends or passes run out; true when it ended (it is destroyed).
    bool pump(int passes = 20) {
        // Each pass is one update() followed by a real sleep of 1 ms, which lets loopback bytes
        // arrive even when a test clock stands still. With no source left the loop is skipped and
        // the result is false, so a second pump() after the end does not report the end again.
        for (int i = 0; i < passes && source; ++i) {
            // An update() that returns true means the source is finished and its owner must
            // destroy it. Doing so here runs the destructor's work at once: the last status, the
            // hand-over or the closing message.
            if (source->update(true, true)) {
                end();
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return false;
    }
    void end() {
        // The destructor comes first because it is what gives the engine sockets to shut down;
        // flushing before it would leave them open and the far end would see no close. Calling
        // end() again finds a null source and does no harm.
        source.reset();
        file.engine.flushShutdownSockets();
    }
    void write(const std::string& bytes) const { ASSERT_TRUE(qbtest::writeAll(far, bytes)); }
    // What arrived within waitMs (stops at a close).
    std::string read(int waitMs = 200) const {
        std::string received;
        char buffer[65536];
        // The first wait lasts waitMs; after some bytes have arrived, 50 ms of silence ends the
        // read. An empty result can mean silence or a close, so tests that care about the
        // difference also call farClosed().
        while (qbtest::waitFor(far, POLLIN, waitMs)) {
            const ssize_t n = ::recv(far, buffer, sizeof buffer, 0);
            if (n <= 0) {
                break;
            }
            received.append(buffer, static_cast<size_t>(n));
            waitMs = 50;
        }
        return received;
    }
    bool farClosed() const {
        char c;
        // A recv() of 0 is an orderly close. The peek takes nothing from the stream, but bytes
        // still unread make the result false, so whatever the source sent must be read first.
        return qbtest::waitFor(far, POLLIN, 2000) && ::recv(far, &c, 1, MSG_PEEK) == 0;
    }
    // The -1 stands for no transfer recorded so far, which differs from a recorded status;
    // otherwise the newest entry counts.
    int32_t lastStatus() const { return file.transfers.empty() ? -1 : file.transfers.back().status; }

    CLIFakeSourceFile file;
    std::shared_ptr<CLIFileAttributes> record;
    qbtest::Listener listener;
    qbtest::ConnectedPair pair;
    int far = -1;
    // Declared after file, record and the connections, so that it would be destroyed before them
    // even without the explicit end().
    std::unique_ptr<QBPSource> source;

private:
    CLIDownloadTestClient& m_client;
};

class CLIQbpSourceTest : public ::testing::Test {
protected:
    // Set before a test body can build a source, since the opening messages compared below carry
    // this GUID.
    CLIQbpSourceTest() { client.globalData.setString(CLIGlobalData::GUID, QBP_OWN_GUID); }

    // Counts the live sources of both directions that share client.globalData. Back at 0 after a
    // test's sources are gone, it shows that construction and destruction balance.
    int64_t liveSources() { return client.globalData.calc64(QBGlobalData::CURRENT_QBP_SOURCES); }

    CLIVerboseChannels verbose{"CLI_DOWNLOAD_MANAGER_QBP QB_CONNECTION_POOL"};
    QBLogCapture log;
    CLIDownloadTestClient client;
};

// A complete file of ten hash blocks of 100 bytes, so a range inside 0 to 1000 can be served
// unless one of its blocks fails verification.
const char* const SERVING = R"({"size":1000,"progress":1000,"hashBlockSize":100,"cid":7,
    "integrityMasterVersion":"m1","hash":"h1","status":"COMPLETE"})";
// Half of the same file: blocks 0 to 4 are there, so requests ending at or before 500 can be
// served, and the source's own GETDATA announces 500 as its shareable size.
const char* const FETCHING = R"({"size":1000,"progress":500,"hashBlockSize":100,"cid":7,
    "integrityMasterVersion":"m1","hash":"h1","status":"DOWNLOADING"})";

// ---- Two sources over 127.0.0.1 ----

TEST_F(CLIQbpSourceTest, TwoSourcesMoveRangesByteExact) {
    const int64_t size = 300000;
    const std::string content = qbpFileContent(size);
    // Left open after "progress": so that each side appends its own value: 0} for the downloader
    // and 300000} for the uploader.
    const std::string json = R"({"size":300000,"hashBlockSize":65536,"cid":7,"integrityMasterVersion":"m1",
        "newDownloadMechanism":true,"integrityVersion":"v1","status":"DOWNLOADING","progress":)";
    CLIFakeSourceFile downFile;
    CLIFakeSourceFile upFile;
    upFile.content = content;
    // The three ranges join without a gap (120000 + 120000 + 60000 = 300000) but do not line up
    // with the 65536-byte hash blocks: the first one ends inside block 1, which runs from 65536 to
    // 131072. Requests therefore share blocks at their edges.
    downFile.ranges = {{0, 120000}, {120000, 120000}, {240000, 60000}};
    // Port 0 lets the system choose a free port; the downloader's peer string takes the real one
    // from the open port.
    QBNetTcpPort* port = QBNetTcpPortOpen("127.0.0.1:0");
    ASSERT_NE(port, nullptr);
    auto downloader = std::make_unique<QBPSource>(
        &client.globalData, &downFile, &client.configuration, 0, client.makeRecord(json + "0}"),
        CLIMakePeer(PEER_GUID, QBNetTcpPortGetLocalHost(port)), nullptr, false, false);
    EXPECT_EQ(downloader->getState(), QBPSource::CLINDLM_OPENINGCONNECT);

    // The engine's part: accept and read the CONNECT, then give the socket to an uploader.
    QBNetTcpSocket* accepted = nullptr;
    std::string connect;
    // The downloader has to be updated within the loop, as its connection and its CONNECT make
    // progress there. Accept and receive may have nothing yet, so a null socket or n <= 0 just
    // means another pass, up to about two seconds.
    for (int i = 0; i < 2000 && connect.find("\r\n\r\n") == std::string::npos; ++i) {
        downloader->update(true, true);
        if (accepted == nullptr) {
            accepted = QBNetTcpPortAccept(port);
        }
        if (accepted != nullptr) {
            char buffer[4096];
            const int n = QBNetTcpSocketRecv(accepted, buffer, sizeof buffer);
            if (n > 0) {
                connect.append(buffer, static_cast<size_t>(n));
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_NE(accepted, nullptr);
    // Comparing the whole text also proves that nothing followed the CONNECT. Bytes read here
    // never reach the uploader, so a GETDATA sent too early would have been lost.
    EXPECT_EQ(connect, CliCliConnect::make(QBP_OWN_GUID, 7, downFile.getUrl(), true, "v1", size));
    auto uploader = std::make_unique<QBPSource>(
        &client.globalData, &upFile, &client.configuration, 0, client.makeRecord(json + "300000}"),
        CLIMakePeer(QBP_OWN_GUID, "127.0.0.1:1"), accepted, true, false);
    EXPECT_EQ(liveSources(), 2);
    EXPECT_EQ(upFile.numULPeers, 1);

    bool sawDownloading = false;
    // Both sources run in turn on this thread, so each update() must return without waiting for
    // the other. An end of either one before the last byte has arrived fails the test.
    for (int i = 0; i < 5000 && downFile.data.size() < content.size(); ++i) {
        ASSERT_FALSE(downloader->update(true, true));
        ASSERT_FALSE(uploader->update(true, true));
        if (!sawDownloading && downloader->isDownloading()) {
            sawDownloading = true;
            // The first requests step asks for two ranges, not more.
            EXPECT_EQ(downFile.ranges.size(), 1u);
            EXPECT_EQ(downFile.numDLPeers, 1);
            EXPECT_EQ(downFile.reschedules, 1);
            // With the endgame, so that near the end the peer takes the tail of a slower
            // source's work; the scheduler sizes the ranges itself.
            ASSERT_FALSE(downFile.openStates.empty());
            EXPECT_TRUE(downFile.openStates.back()->askedWithEndgame);
            EXPECT_EQ(downFile.openStates.back()->askedRequestSize, 0);
        }
    }
    EXPECT_TRUE(sawDownloading);
    // Compared with == inside EXPECT_TRUE so that a mismatch does not print two strings of 300000
    // bytes.
    EXPECT_TRUE(downFile.data == content) << "the ranges arrived altered";
    EXPECT_EQ(downFile.transfers.size(), 0u);

    // No transfer is recorded while the downloader lives, as checked just above. Its destructor
    // writes the single DONE entry and lowers the peer count.
    downloader.reset();
    uploader.reset();
    EXPECT_EQ(liveSources(), 0);
    EXPECT_EQ(downFile.numDLPeers, 0);
    EXPECT_EQ(upFile.numULPeers, 0);
    ASSERT_EQ(downFile.transfers.size(), 1u);
    EXPECT_EQ(downFile.transfers[0].status, Source::CLINDLMSTAT_DONE);
    EXPECT_EQ(downFile.transfers[0].kind, PEER_GUID);
    downFile.engine.flushShutdownSockets();
    upFile.engine.flushShutdownSockets();
    QBNetTcpPortClose(port);
}

// ---- Against a raw far end ----

TEST_F(CLIQbpSourceTest, ConstructionSendsTheOpeningMessageOfEachCase) {
    struct Case {
        const char* name;
        bool accepted, upload, switching;
        int state;
        std::string firstBytes;
    };
    const std::string authorized =
        AuthStatus::makeAuthorizedReply(QBP_OWN_GUID, 7, "http://127.0.0.1/file.bin", false, "h1");
    // No update() runs in this test, so the state and the bytes seen at the far end come from the
    // constructor alone. The three flags select the case; an accepted HELPCONNECT stays silent
    // because its first GETDATA waits for an update.
    const std::vector<Case> cases = {
        {"outgoing HELPCONNECT", false, true, false, QBPSource::CLINDLM_OPENINGHELPCONNECT, authorized},
        {"accepted CONNECT", true, true, false, QBPSource::CLINDLM_UPLOADING, authorized},
        {"accepted SWITCH", true, true, true, QBPSource::CLINDLM_UPLOADING, authorized},
        {"accepted HELPCONNECT", true, false, false, QBPSource::CLINDLM_DOWNLOADING, ""},
        {"pooled SWITCH", true, false, true, QBPSource::CLINDLM_SWITCHING, CliCliSwitch::make("v2")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The integrityVersion "v2" is what the pooled SWITCH must name in its first message.
        Side side(client, R"({"size":1000,"progress":1000,"cid":7,"hash":"h1","integrityVersion":"v2"})");
        if (c.accepted) {
            side.accept(c.upload, c.switching);
        } else {
            side.open(c.upload);
        }
        EXPECT_EQ(side.source->getState(), c.state);
        EXPECT_EQ(side.read(100), c.firstBytes);
        // A source counts as a peer by its current state, not by its purpose: the outgoing
        // HELPCONNECT is meant to upload but is not counted while it is still opening.
        EXPECT_EQ(side.file.numULPeers, c.state == QBPSource::CLINDLM_UPLOADING ? 1 : 0);
        EXPECT_EQ(side.file.numDLPeers, c.state == QBPSource::CLINDLM_DOWNLOADING ? 1 : 0);
    }
    EXPECT_EQ(liveSources(), 0);
}

TEST_F(CLIQbpSourceTest, AnswerToConnectDecidesTheTransferStatus) {
    struct Case {
        const char* name;
        std::string reply;
        int32_t status;  // -1: the source goes on downloading
    };
    const auto status = [](const std::string& text) { return AuthStatus::makeReply(text); };
    // The reply text is searched for known phrases, and their order matters: a text with both
    // "neck and neck" and a failed hash gives 15, not 4. The value 12 is the fallback for an
    // unknown text and also for an Authorized reply whose WrappedData is missing, 0 or false.
    const std::vector<Case> cases = {
        {"authorized", "QBP/1.0 AUTH_STATUS\r\nStatus:Authorized\r\nWrappedData:1\r\n\r\n", -1},
        {"authorized in any case", "QBP/1.0 AUTH_STATUS\r\nStatus:aUTHORIZED\r\nWrappedData:true\r\n\r\n", -1},
        {"wrapped data 0", "QBP/1.0 AUTH_STATUS\r\nStatus:Authorized\r\nWrappedData:0\r\n\r\n", 12},
        {"wrapped data false", "QBP/1.0 AUTH_STATUS\r\nStatus:Authorized\r\nWrappedData:false\r\n\r\n", 12},
        {"wrapped data missing", "QBP/1.0 AUTH_STATUS\r\nStatus:Authorized\r\n\r\n", 12},
        {"max shares", status("13 have max number of active shares already"), 13},
        {"hash before neck and neck", status("neck and neck and failed hash verify"), 15},
        {"no QBMD file", status(Reason::noQbmdFile()), 14},
        {"neck and neck", status(Reason::neckAndNeck(600, 500)), 4},
        {"incomplete block", status(Reason::incompleteHashBlock(520, 550, 600)), 16},
        {"reverse declined", status(Reason::reverseDeclined(600, 500, "PAUSED")), 3},
        {"anything else", status("no thanks"), 12},
        {"disconnect", CliCliDisconnect::make("bye"), 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Side side(client, FETCHING);
        side.open(false);
        side.write(c.reply);
        const bool ended = side.pump();
        EXPECT_EQ(ended, c.status != -1);
        if (!ended) {
            EXPECT_EQ(side.source->getState(), QBPSource::CLINDLM_DOWNLOADING);
            EXPECT_EQ(side.file.reschedules, 1);
            // A source that goes on has recorded nothing yet. Ending it here adds its DONE entry,
            // so that the check for exactly one transfer holds for both outcomes.
            side.end();
        }
        ASSERT_EQ(side.file.transfers.size(), 1u);
        EXPECT_EQ(side.lastStatus(), c.status == -1 ? Source::CLINDLMSTAT_DONE : c.status);
    }
}

TEST_F(CLIQbpSourceTest, RefusalsReachThePeerBeforeTheClose) {
    struct Case {
        const char* name;
        const char* record;
        std::vector<int64_t> failingBlocks;
        bool downloader;  // an accepted HELPCONNECT with two requests out, else an uploader
        std::string message;
        std::string reason;
    };
    // Blocks 0 to 4 are complete and block 5 has 50 of its 100 bytes. Being PAUSED, the file
    // cannot turn round and download from a peer that is ahead.
    const char* partial = R"({"size":1000,"progress":550,"hashBlockSize":100,"status":"PAUSED"})";
    const char* noBlocks = R"({"size":1000,"progress":1000,"status":"COMPLETE"})";
    // With progress 550, a request up to 600 from a peer at 600 is neck and neck, as the lead of
    // 50 is less than a block; a peer at 900 leads by 350, which would call for a reversal. A
    // request up to 520 lies within the 550 bytes, yet is refused because block 5 is complete only
    // at 600. The range 150 to 450 touches blocks 1 to 4, and both failing ones are named in a
    // single reply.
    const std::vector<Case> cases = {
        {"offset at the end", SERVING, {}, false, getData(1000, 1, 0), Reason::invalidRange(1000, 1)},
        {"negative length", SERVING, {}, false, getData(10, -1, 0), Reason::invalidRange(10, -1)},
        {"length that would wrap", SERVING, {}, false, getData(10, INT64_MAX, 0), Reason::invalidRange(10, INT64_MAX)},
        {"neck and neck", partial, {}, false, getData(500, 100, 600), Reason::neckAndNeck(600, 550)},
        {"reverse declined", partial, {}, false, getData(500, 100, 900), Reason::reverseDeclined(600, 550, "PAUSED")},
        {"incomplete hash block", partial, {}, false, getData(0, 520, 0), Reason::incompleteHashBlock(520, 550, 600)},
        {"no hash block size", noBlocks, {}, false, getData(0, 100, 0), Reason::noQbmdFile()},
        {"failing hash blocks", SERVING, {2, 3}, false, getData(150, 300, 0),
         Reason::hashBlockFailed(2) + Reason::hashBlockFailed(3)},
        {"DATA for the second request", FETCHING, {}, true, CliCliData::make(600, 100),
         Reason::unexpectedRange(600, 100)},
        {"DATA out of the file", FETCHING, {}, true, CliCliData::make(-1, 100), Reason::invalidRange(-1, 100)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Side side(client, c.record);
        side.file.failingBlocks = c.failingBlocks;
        side.file.ranges = {{500, 100}, {600, 100}};
        side.accept(!c.downloader, false);
        // Gives an accepted downloader the passes it needs to send its two requests. DATA must
        // answer them in order, so DATA for 600 is unexpected while 500 is still first in line.
        EXPECT_FALSE(side.pump(2));
        // Takes the opening bytes off the stream, so that the later read holds the refusal and
        // nothing else.
        const std::string opening = side.read(50);
        side.write(c.message);
        EXPECT_TRUE(side.pump());
        EXPECT_EQ(side.read(), AuthStatus::makeReply(c.reason));
        EXPECT_TRUE(side.farClosed());
        EXPECT_TRUE(log.contains("Refusing '"));
        if (c.downloader) {
            EXPECT_EQ(opening, getData(500, 100, 500) + getData(600, 100, 500));
            EXPECT_EQ(side.lastStatus(), Source::CLINDLMSTAT_REJECTED);
        }
    }
}

TEST_F(CLIQbpSourceTest, UploaderServesOneRequestAtATimeWithinItsBudget) {
    // With a test clock the upload budget grows only through advanceUsec(), which makes the byte
    // counts below exact however slowly the test runs.
    QBTimeTestClock clock(1000000000);
    Side side(client, SERVING);
    side.file.content = qbpFileContent(1000);
    side.accept(true, false);
    side.read(50);
    // Both requests arrive in one write. The second must stay buffered until the first is served,
    // or the two replies would mix.
    side.write(getData(0, 300, 0) + getData(300, 200, 0));
    side.pump(10);
    EXPECT_EQ(side.read(), CliCliData::make(0, 300) + side.file.content.substr(0, 300) + CliCliData::make(300, 200) +
                               side.file.content.substr(300, 200));
    // Bytes 0 to 299 need blocks 0 to 2 and bytes 300 to 499 need blocks 3 and 4, so each block is
    // verified once and in order.
    EXPECT_EQ(side.file.verifiedBlocks, (std::vector<int64_t>{0, 1, 2, 3, 4}));

    // 1000 B/s for the one uploader: 300 ms give 299 bytes (the unlimited budget was -1), the
    // next 300 ms the rest; the head always leaves whole and first.
    side.file.targetUploadSpeed = 1000;
    clock.advanceUsec(300000);
    side.write(getData(600, 400, 0));
    side.pump(10);
    EXPECT_EQ(side.read(), CliCliData::make(600, 400) + side.file.content.substr(600, 299));
    clock.advanceUsec(300000);
    side.pump(10);
    // The first 299 bytes end at offset 899. The remaining 101 fit into the next 300 ms worth of
    // budget.
    EXPECT_EQ(side.read(), side.file.content.substr(899, 101));
    EXPECT_TRUE(side.source->isUploading());
}

TEST_F(CLIQbpSourceTest, ReversalFromBothEnds) {
    // An uploader behind by more than a hash block on a downloading file starts downloading.
    {
        Side side(client, FETCHING);
        side.file.ranges = {{500, 100}};
        side.accept(true, false);
        side.read(50);
        // The request ends at 800, beyond our 500 bytes, and the peer's 900 leads by 400, four
        // hash blocks. The source sends no refusal: the next thing the peer reads is a GETDATA for
        // what we lack.
        side.write(getData(700, 100, 900));
        EXPECT_FALSE(side.pump(5));
        EXPECT_EQ(side.source->getState(), QBPSource::CLINDLM_DOWNLOADING);
        EXPECT_EQ(side.read(), getData(500, 100, 500));
        EXPECT_EQ(side.file.numDLPeers, 1);
        EXPECT_EQ(side.file.numULPeers, 0);
    }
    // A downloader that can serve the GETDATA cancels its requests, records 2 and uploads.
    {
        Side side(client, FETCHING);
        side.file.content = qbpFileContent(1000);
        side.file.ranges = {{500, 100}, {600, 100}};
        side.accept(false, false);
        side.pump(2);
        side.read(50);
        // Bytes 0 to 99 lie within the 500 we have, so the peer's request wins over our two
        // outstanding ones. Both must be cancelled, or their ranges would stay reserved for a
        // source that no longer downloads.
        side.write(getData(0, 100, 0));
        EXPECT_FALSE(side.pump(5));
        EXPECT_TRUE(side.source->isUploading());
        EXPECT_EQ(side.read(), CliCliData::make(0, 100) + side.file.content.substr(0, 100));
        ASSERT_EQ(side.file.openStates.size(), 1u);
        EXPECT_EQ(side.file.openStates[0]->cancelled.size(), 2u);
        // The status is recorded at the turn itself, while the source is still alive, and not by
        // its destructor.
        EXPECT_EQ(side.lastStatus(), Source::CLINDLMSTAT_SWITCHEDTOUPLOAD);
        EXPECT_EQ(side.file.numDLPeers, 0);
        EXPECT_EQ(side.file.numULPeers, 1);
    }
    // One it cannot serve is ignored; its own requests go on.
    {
        Side side(client, FETCHING);
        side.file.ranges = {{500, 100}, {600, 100}};
        side.accept(false, false);
        side.pump(2);
        side.read(50);
        // The range ends at 550, past our 500 bytes, so turning round would not help the peer.
        side.write(getData(450, 100, 0));
        EXPECT_FALSE(side.pump(5));
        EXPECT_TRUE(side.source->isDownloading());
        EXPECT_TRUE(side.file.openStates[0]->cancelled.empty());
        EXPECT_TRUE(log.contains("Received reversable request from '"));
    }
}

TEST_F(CLIQbpSourceTest, ReceivedSwitch) {
    // Valid: the destructor hands the socket to the new source.
    {
        Side side(client, SERVING);
        side.accept(true, false);
        side.read(50);
        side.write(CliCliSwitch::make("v2"));
        EXPECT_TRUE(side.pump());
        using Call = CLIFakeSourceEngine::SwitchCall;
        const std::string peer = CLIMakePeer(PEER_GUID, "127.0.0.1:1");
        // The order matters: the version is validated while the source still runs, and the socket
        // is given away only by the destructor. The second call also carries the peer, which the
        // new source needs.
        EXPECT_EQ(side.file.engine.switchCalls,
                  (std::vector<Call>{{"validate QBP", "v2", "m1", "", -1}, {"switch QBP", "v2", "m1", peer, -1}}));
        EXPECT_EQ(side.file.engine.switchedQbpSockets.size(), 1u);
        EXPECT_TRUE(side.file.engine.shutdownSockets.empty());
        EXPECT_TRUE(log.contains("Switched QBP connection to a file version 'v2'"));
    }
    // Not valid: "Declined", then the pool (disabled here), then the close with the reset message.
    {
        Side side(client, SERVING);
        side.file.engine.switchAccepted = false;
        side.accept(true, false);
        side.read(50);
        side.write(CliCliSwitch::make("v2"));
        EXPECT_TRUE(side.pump());
        // The far end reads both messages in one go: the Declined reply goes out first, and the
        // disconnect follows when the destructor finds no pool to take the connection.
        EXPECT_EQ(side.read(), AuthStatus::makeDeclinedReply() + CliCliDisconnect::make(Reason::reset("UPLOADING")));
        EXPECT_TRUE(log.contains("Did not reuse QBP connection for master version 'm1'"));
    }
    // An empty FileId is ignored.
    {
        Side side(client, SERVING);
        side.accept(true, false);
        // Written out by hand to fix the exact head with nothing after the colon. The opening
        // reply is left unread because no output is compared here.
        side.write("QBP/1.0 CLI_CLI_SWITCH\r\nFileId:\r\n\r\n");
        EXPECT_FALSE(side.pump(5));
        EXPECT_TRUE(side.file.engine.switchCalls.empty());
    }
}

TEST_F(CLIQbpSourceTest, SentSwitch) {
    struct Case {
        const char* name;
        std::string reply;  // "" for none
        bool ended;
        // Checked only for a source that goes on; the 0 of the other cases is a filler.
        int state;
    };
    const std::vector<Case> cases = {
        {"authorized", AuthStatus::makeReply("authorized"), false, QBPSource::CLINDLM_DOWNLOADING},
        {"declined", AuthStatus::makeDeclinedReply(), true, 0},
        {"other", AuthStatus::makeReply("maybe"), true, 0},
        {"GETDATA meanwhile", getData(0, 10, 0), false, QBPSource::CLINDLM_SWITCHING},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Side side(client, FETCHING);
        side.accept(false, true);
        // The record has no integrityVersion, so the SWITCH carries an empty id.
        EXPECT_EQ(side.read(50), CliCliSwitch::make(""));
        side.write(c.reply);
        EXPECT_EQ(side.pump(5), c.ended);
        if (!c.ended) {
            EXPECT_EQ(side.source->getState(), c.state);
        }
    }
    // No answer within QbpSwitchTimeoutMS: closed.
    QBTimeTestClock clock(1000000000);
    Side side(client, FETCHING);
    side.accept(false, true);
    EXPECT_FALSE(side.pump(1));
    // The limit is met exactly: at 4999 ms the source still waits, and 1 ms later, at 5000 ms, it
    // ends.
    clock.advanceUsec(4999000);
    EXPECT_FALSE(side.pump(1));
    clock.advanceUsec(1000);
    EXPECT_TRUE(side.pump(1));
    EXPECT_TRUE(log.contains("timed out"));
    EXPECT_EQ(side.file.engine.switchCalls.size(), 0u);
}

// The hand-over that nobody takes closes the connection like any other end.
TEST_F(CLIQbpSourceTest, RefusedHandOverClosesWithTheResetMessage) {
    struct Case {
        const char* name;
        bool reuse;
        bool switchTaken;
    };
    for (const Case& c : {Case{"pool disabled", true, true}, Case{"switch refused", false, false}}) {
        SCOPED_TRACE(c.name);
        // Set before the pool is built from this configuration. It applies to both cases, so a
        // refused switch cannot end up in the pool either.
        client.configuration.setBool(CLIConfig::DisableQbpPconnPool.toString(), true);
        Side side(client, SERVING);
        CLIPersistentConnectionPool pool(&side.file.engine, client.configuration);
        side.file.engine.pool = &pool;
        side.file.engine.switchTaken = c.switchTaken;
        side.accept(true, false);
        side.pump(1);
        side.read(50);
        if (c.reuse) {
            // This call and setForSwitch() only mark what should happen to the connection. The
            // attempt, and the close when it fails, take place in the destructor run by end().
            side.source->setForReuse();
        } else {
            side.source->setForSwitch("v2");
        }
        side.end();
        EXPECT_EQ(side.read(), CliCliDisconnect::make(Reason::reset("UPLOADING")));
        EXPECT_TRUE(side.farClosed());
        EXPECT_TRUE(log.contains(c.reuse ? "Did not reuse QBP connection" : "Did not switch QBP connection"));
           ;
    }
}

// Reuse with an idle connection: the pool takes it, nothing is written and it stays open; with
// bytes still buffered it is closed instead.
TEST_F(CLIQbpSourceTest, ReuseHandsOnlyAnIdleConnectionToThePool) {
    for (const bool idle : {true, false}) {
        SCOPED_TRACE(idle ? "idle" : "bytes buffered");
        Side side(client, SERVING);
        {
            CLIPersistentConnectionPool pool(&side.file.engine, client.configuration);
            side.file.engine.pool = &pool;
            side.accept(true, false);
            side.pump(1);
            side.read(50);
            if (!idle) {
                // Ten bytes are an incomplete head, so the source keeps them and waits for more.
                // The next user of the connection would miss them, which is why it must not be
                // pooled.
                side.write(getData(0, 100, 0).substr(0, 10));
                side.pump(3);
            }
            side.source->setForReuse();
            side.end();
            if (idle) {
                EXPECT_TRUE(log.contains("Saved QBP connection into a pool for master version 'm1'"));
            }
            // Read while the pool still exists, so that its destruction has no part in what the
            // far end sees.
            EXPECT_EQ(side.read(100), idle ? "" : CliCliDisconnect::make(Reason::reset("UPLOADING")));
            // The pool goes away at the end of this block, before the Side. The engine must not
            // keep a pointer to it when the Side's destructor runs.
            side.file.engine.pool = nullptr;
        }
    }
}

TEST_F(CLIQbpSourceTest, InactivityEndsEachStateButAnIdleDownloader) {
    struct Case {
        const char* name;
        bool open;  // an outgoing CONNECT, else accepted
        bool upload;
        bool ranges;
        int32_t status;  // -1: never ends; 0: ends without a status of its own
    };
    const std::vector<Case> cases = {
        {"opening CONNECT", true, false, false, Source::CLINDLMSTAT_CONNECTTIMEOUT},
        {"downloading with requests", false, false, true, Source::CLINDLMSTAT_DATATIMEOUT},
        {"uploading", false, true, false, 0},
        {"downloading without requests", false, false, false, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QBTimeTestClock clock(1000000000);
        Side side(client, FETCHING);
        if (c.ranges) {
            side.file.ranges = {{500, 100}};
        }
        if (c.open) {
            side.open(false);
        } else {
            side.accept(c.upload, false);
        }
        EXPECT_FALSE(side.pump(1));
        // Four steps of 5 s give 20 s of silence. One large jump would not do, because a gap
        // longer than the period counts as a thread that did not run and skips the timer.
        for (int i = 0; i < 4; ++i) {
            clock.advanceUsec(5000000);
            if (side.pump(1)) {
                break;
            }
        }
        EXPECT_EQ(side.source == nullptr, c.status != -1);
        if (c.status > 0) {
            EXPECT_EQ(side.lastStatus(), c.status);
        }
    }
    // A thread that did not run for more than the period skips the timer once.
    QBTimeTestClock clock(1000000000);
    Side side(client, SERVING);
    side.accept(true, false);
    clock.advanceUsec(11000000);
    EXPECT_FALSE(side.pump(1));
    EXPECT_TRUE(log.contains("not updated in 11s, ignoring timeout timer."));
    // The skip does not restart the inactivity count: after 11 s without traffic, 1 ms more is
    // enough to end the source.
    clock.advanceUsec(1000);
    EXPECT_TRUE(side.pump(1));
}

// A connection that cannot be opened or taken ends the source on its first update, never the
// process; an accepted socket is closed.
TEST_F(CLIQbpSourceTest, SourceWithoutAConnectionEndsOnItsFirstUpdate) {
    {
        Side side(client, FETCHING);
        // The constructor cannot return a failure, so it logs it and records NODATA at once. The
        // object stays valid, and its first update() reports the end to the owner.
        side.make("no address", nullptr, false, false);
        EXPECT_TRUE(log.contains("Unable CONNECT to 'no address' to download"));
        EXPECT_EQ(side.lastStatus(), Source::CLINDLMSTAT_NODATA);
        EXPECT_TRUE(side.pump(1));
    }
    {
        Side side(client, SERVING);
        // Calls make() directly to combine a good socket with an unusable peer string. The far end
        // sees the close before any update, so the constructor does not leave the socket behind.
        side.make("no address", side.pair.ns, true, false);
        side.pair.ns = nullptr;
        EXPECT_TRUE(side.farClosed());
        EXPECT_TRUE(side.pump(1));
        EXPECT_EQ(side.file.numULPeers, 0);
    }
    EXPECT_EQ(liveSources(), 0);
}

TEST_F(CLIQbpSourceTest, OverLongHeadEndsTheSource) {
    Side side(client, SERVING);
    side.accept(true, false);
    // The blank line that would end the head never comes. Without a limit the source would go on
    // buffering; more passes than usual are allowed since the bytes may arrive in several pieces.
    side.write("QBP/1.0 CLI_CLI_GETDATA\r\n" + std::string(20000, 'x'));
    EXPECT_TRUE(side.pump(50));
}

}  // namespace
