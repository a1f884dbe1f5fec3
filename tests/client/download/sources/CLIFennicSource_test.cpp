// Fennic sources over real Mega ports on loopback, with fake Files, scheduler states and block
// senders. The far end is either another Fennic source or a bare Mega socket the test writes
// packets on.
#include <gtest/gtest.h>

#include <deque>
#include <list>
#include <memory>
#include <random>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "../../transport/CLIMegaTestSupport.h"
#include "../CLIDownloadTestSupport.h"
#include "../CLISourceTestSupport.h"
#include "CLIFennicPacket.h"
#include "CLIFennicSource.h"
#include "CLIFennicTestSupport.h"
#include "CLIPersistentConnectionPool.h"
#include "ICLIBlockSender.h"
#include "QBNetEventSet.h"

using namespace megatest;

namespace {

using FennicSource = CLIDownloadManager::FennicSource;
using P = CLIFennicPacket;
using namespace fennictest;
constexpr int TOKEN_A = 41;

// The generator has a fixed seed, so a given size yields the same bytes on every run and a failure
// can be repeated. A shorter content is also the beginning of a longer one. The bytes vary, so a
// block written at the wrong offset shows up in a comparison, which it would not with a constant
// fill.
std::string fennicFileContent(size_t size) {
    std::mt19937 random(11);
    std::string bytes(size, '\0');
    for (char& c : bytes) {
        c = static_cast<char>(random());
    }
    return bytes;
}

// Source A lives on the inherited port and its far end on the second port, which carries either
// source B or the bare socket raw. Tests advance everything by calling pass(), and a source that
// ends there is deleted, so a or b can become null in any pass.
class CLIFennicSourceTest : public MegaFixture {
protected:
    CLIFennicSourceTest() : other(config) {
        QBLog::channelConfig().setFilterFromString(
            "*,WARN+ ; CLI_DOWNLOAD_MANAGER_FENNIC_SOURCE,TRACE+ ; CLI_DOWNLOAD_MANAGER,TRACE+");
        other.update();
        // Both ports join one event set, so the single wait in pass() wakes for traffic on either
        // of them.
        eventSet = QBNetEventSetOpen();
        port->updateEventSet(eventSet, false);
        other.updateEventSet(eventSet, false);
        here = endpoint();
        there = loopbackEndpoint(other);
        // Each fake File's engine points at the port of its own side, so the two sources talk over
        // loopback and not within one port.
        fileA.fennicEngine.port = port.get();
        fileB.fennicEngine.port = &other;
    }
    // The sources go first, while both ports are still in working order. The ports then leave the
    // event set before it is closed, because they are destroyed only after this body has run.
    ~CLIFennicSourceTest() override {
        a.reset();
        b.reset();
        port->updateEventSet(eventSet, true);
        other.updateEventSet(eventSet, true);
        QBNetEventSetClose(eventSet);
    }

    // The descriptor names the far end as A sees it, so it is built from the second port's
    // endpoint; B's is the mirror image.
    std::string peerOfA() const { return descriptor(there, there); }
    std::string peerOfB() const { return descriptor(here, here); }
    // The default version "v1" is what the SWITCH tests mean by our version, and "m1" is the
    // master version under which the pool files a connection.
    std::shared_ptr<CLIFileAttributes> record(int64_t size, const std::string& version = "v1") {
        return client.makeRecord(R"({"size":)" + std::to_string(size) +
                                 R"(,"hashBlockSize":65536,"integrityMasterVersion":"m1","integrityVersion":")" +
                                 version + R"("})");
    }
    // Without a socket the source opens its own connection. With one it behaves as on a reused
    // connection and must agree on the version by SWITCH first; initiator then selects the side
    // that asks and waits for the accept.
    void makeA(int64_t size, bool initiator = false, CLIMegaSocket* s = nullptr) {
        a = std::make_unique<FennicSource>(&client.sharedData, &client.globalData, &fileA, &client.configuration,
                                           record(size), peerOfA(), token, s, initiator, 0);
    }
    void makeB(int64_t size, CLIMegaSocket* s = nullptr) {
        b = std::make_unique<FennicSource>(&client.sharedData, &client.globalData, &fileB, &client.configuration,
                                           record(size), peerOfB(), token, s, false, 0);
    }
    // A bare socket at the far end instead of source B.
    void makeRawPeer() { raw = other.openSocket(peerOfB(), token); }

    // One pass of both ports, then an update of each source; false once a source ended.
    void pass(bool* aEnded = nullptr, bool* bEnded = nullptr) {
        // The ports are updated before the wait and their packets processed after it, so the
        // sources see in this same pass what has just arrived. Sources are updated whether or not
        // their socket was reached, since their timeouts must run too.
        port->update();
        other.update();
        std::list<QBNetEvent> events;
        QBNetEventSetWait(eventSet, 5000, events);
        std::set<CLIMegaSocket*> reached;
        port->processPackets(reached);
        other.processPackets(reached);
        // Time moves only by this step, so timeouts are counted in passes: 100 passes are one
        // second, however fast the test runs.
        clock.advanceUsec(10 * MS);
        // A true result means the source wants to end, and its holder has to delete it. The flag
        // is only ever set, never cleared, so a caller starts it at false.
        if (a && a->update(true, true)) {
            a.reset();
            if (aEnded) *aEnded = true;
        }
        if (b && b->update(true, true)) {
            b.reset();
            if (bEnded) *bEnded = true;
        }
    }
    void passes(int n) {
        for (int i = 0; i < n; ++i) {
            pass();
        }
    }
    // The packet is only queued here and needs passes to reach A. A failed assertion leaves this
    // helper alone, not the test that called it.
    void rawSend(const std::string& payload) { ASSERT_GE(raw->queuedSend(payload.size(), payload.data()), 0); }
    // Reading empties the socket's queue, so each call returns only what came in since the
    // previous one. Tests also call it just to discard earlier packets.
    std::vector<std::string> rawReceived() {
        std::vector<std::string> out;
        std::string payload;
        uint16_t seq = 0;
        while (raw->recv(payload, seq)) {
            out.push_back(payload);
        }
        return out;
    }
    void establishWithRaw(int64_t size) {
        makeA(size);
        makeRawPeer();
        // The loop allows 50 passes, half a second of test time, for both ends to reach ESTAB. The
        // check for a null source comes before its socket is read, as pass() may have deleted it;
        // the assertions below then report that.
        for (int i = 0; i < 50 && (raw->getState() != CLIMegaSocket::ESTAB || !a ||
                                   a->getSocket()->getState() != CLIMegaSocket::ESTAB);
             ++i) {
            pass();
        }
        ASSERT_TRUE(a);
        ASSERT_EQ(a->getSocket()->getState(), CLIMegaSocket::ESTAB);
    }

    // A's connection as if taken from the pool: established with a bare socket at the far end.
    void reuseWithRaw(bool initiator) {
        // The socket is opened and established before any source exists, so nothing is read from
        // it meanwhile. Only then is it given to A, which has to start with the SWITCH handshake.
        CLIMegaSocket* sa = port->openSocket(peerOfA(), token);
        makeRawPeer();
        for (int i = 0; i < 50 && (sa->getState() != CLIMegaSocket::ESTAB || raw->getState() != CLIMegaSocket::ESTAB);
             ++i) {
            pass();
        }
        ASSERT_EQ(sa->getState(), CLIMegaSocket::ESTAB);
        makeA(6000, initiator, sa);
    }
    // Hands A's port a DATA from the far end with this sequence number, as if it had just arrived.
    void inject(uint16_t seq, const std::string& payload) {
        // This bypasses the bare socket and the network: the header carries A's own slot, so the
        // port finds A's socket, and the test is free to choose the sequence number. The packet
        // waits there until A's next update.
        std::string packet = CLIMegaPacket::buildDATA(payload.data(), payload.size());
        CLIMegaPacket::setDataHeader(packet, static_cast<uint16_t>(a->getSocket()->getOurSlot()), seq);
        std::set<CLIMegaSocket*> reached;
        port->dispatch(packet, there, reached);
    }
    // The statistics lines of the performance log, however many times they were logged.
    size_t statisticsLines() const {
        // The pattern is tied to the end of the logged text by the rule of 70 dashes, so each
        // matching log entry counts once.
        static const std::regex line(
            R"(sent=\d+ \(\d+% lost, \d+ bytes avg\)\nrecv=\d+ \(\d+% reordered, \d+ bytes avg\)\nrtt=\d+ms\n-{70}\n?$)");
        size_t n = 0;
        for (const QBLogCapture::Line& l : log.lines()) {
            n += std::regex_search(l.text, line) ? 1 : 0;
        }
        return n;
    }

    CLIDownloadTestClient client;
    CLIMegaPort other;
    QBNetEventSet* eventSet = nullptr;
    std::string here, there;
    FennicFile fileA, fileB;
    // Declared after the client, the second port and the Files, the sources are destroyed before
    // the objects they hold pointers to.
    std::unique_ptr<FennicSource> a, b;
    // The socket belongs to the second port: it is given up through closeSocket() and never
    // deleted here.
    CLIMegaSocket* raw = nullptr;
    // Both ends open their sockets with this value. It is a member and not just the constant so
    // that a test can raise it to get a fresh connection.
    int token = TOKEN_A;
};

TEST_F(CLIFennicSourceTest, DownloadsARequestedRangeByteExact) {
    const std::string content = fennicFileContent(6000);
    fileA.downloading = true;
    fileA.ranges = {BlockRange{2, 4}};  // blocks 2..5, the last one 880 bytes
    fileB.content = content;
    makeA(6000);
    makeB(6000);
    EXPECT_EQ(client.globalData.calc64(QBGlobalData::CURRENT_FENNIC_SOURCES), 2);
    // The fake File's data reaches 6000 bytes once the last block, at offset 5120, is written. The
    // blocks are sent in ascending order, so the earlier ones are expected by then.
    for (int i = 0; i < 100 && fileA.data.size() < 6000; ++i) {
        pass();
    }
    ASSERT_TRUE(a && b);
    ASSERT_EQ(fileA.data.size(), 6000u);
    // Block 2 starts at 2 * 1024 = 2048. What lies before it was never requested and is left out
    // of the comparison.
    EXPECT_EQ(fileA.data.substr(2048), content.substr(2048));
    EXPECT_EQ(fileA.numDLPeers, 1);
    EXPECT_EQ(fileB.numULPeers, 1);
    ASSERT_EQ(fileB.senders.size(), 1u);
    EXPECT_EQ(fileB.senders[0]->sent, (std::vector<uint32_t>{2, 3, 4, 5}));
    // Blocks 2, 3 and 4 are full and block 5 holds 6000 - 5120 = 880 bytes, which makes 3952.
    EXPECT_EQ(fileB.peerSent, 3 * 1024 + 880);
    // Each side told the other what it holds, once.
    EXPECT_EQ(fileA.hasCreated, 1);
    ASSERT_NE(fileA.state(), nullptr);
    EXPECT_EQ(fileA.state()->hasCalls, (std::vector<std::pair<int32_t, int32_t>>{{1024, 0}}));

    // The performance channel is switched on only now because the sources write their statistics
    // as they are destroyed. Exactly two entries are then expected, one for each source.
    QBLog::channelConfig().setFilterFromString(
        "*,WARN+ ; CLI_DOWNLOAD_MANAGER_FENNIC_SOURCE,TRACE+ ; CLI_DOWNLOAD_MANAGER,TRACE+ ; QB_PERFORMANCE,INFO+");
    a.reset();
    b.reset();
    // The downloader's and the uploader's performance lines.
    EXPECT_EQ(statisticsLines(), 2u);
    EXPECT_EQ(client.globalData.calc64(QBGlobalData::CURRENT_FENNIC_SOURCES), 0);
    EXPECT_EQ(fileA.numDLPeers, 0);
    EXPECT_EQ(fileB.numULPeers, 0);
    // Both opened their own connection, which worked.
    std::string report;
    // Both sources share one client, so their connectivity reports land in the same queue.
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(client.sharedData.dequeue("CLIOnlineManager_commandQueue", report));
        EXPECT_NE(report.find("\r\nsuccess:1\r\n"), std::string::npos) << report;
    }
    ASSERT_EQ(fileA.transfers.size(), 1u);
    EXPECT_EQ(fileA.transfers[0].status, CLIDownloadManager::Source::CLINDLMSTAT_DONE);
    EXPECT_TRUE(fileA.transfers[0].overMega);
    EXPECT_GE(fileA.transfers[0].bytesReceived, 3 * 1024 + 880);
}

TEST_F(CLIFennicSourceTest, WritesOnlyBlocksThatHoldTheirWholeSizeInTheFile) {
    establishWithRaw(6000);
    fileA.downloading = true;
    // The File hands out its scheduler state only when a pass runs with downloading set, so this
    // pass must come before the blocks are sent.
    pass();
    ASSERT_NE(fileA.state(), nullptr);
    const std::string tail(880, 't');
    // A 6000-byte file has blocks 0 to 5, and block 5 must bring exactly the remaining 880 bytes:
    // 879 are refused and 880 are written. For block 0xFFFFFFFF the byte offset, about 2 to the
    // power of 42, no longer fits in 32 bits, so the bounds check has to be done in 64.
    const struct {
        const char* name;
        std::string payload;
        bool written;
    } cases[] = {
        {"no data", P::buildBLOCK(1, ""), false},
        {"shorter than a middle block", P::buildBLOCK(1, std::string(1000, 'x')), false},
        {"shorter than the last block", P::buildBLOCK(5, std::string(879, 'x')), false},
        {"past the end of the file", P::buildBLOCK(6, std::string(1024, 'x')), false},
        {"far past the end, offset beyond 32 bits", P::buildBLOCK(0xFFFFFFFFu, std::string(1024, 'x')), false},
        {"the last block with its tail", P::buildBLOCK(5, tail), true},
    };
    for (const auto& c : cases) {
        fileA.writeCalls = 0;
        fileA.data.clear();
        rawSend(c.payload);
        passes(3);
        ASSERT_TRUE(a) << c.name;
        EXPECT_EQ(fileA.writeCalls, c.written ? 1 : 0) << c.name;
        if (c.written) {
            // The data was emptied before the case, so a size of 6000 shows that the tail went to
            // 5120 and not to the start.
            EXPECT_EQ(fileA.data.size(), 6000u);
            EXPECT_EQ(fileA.data.substr(5120), tail);
        }
    }
}

// Besides the scheduler's interval, the downloader asks again as soon as half of what its last
// REQUEST listed has arrived, so that the peer never runs out of work between two intervals
// (the interval here is an hour: every REQUEST after the first comes from the arrivals).
TEST_F(CLIFennicSourceTest, AsksAgainOnceHalfOfTheLastRequestHasArrived) {
    fileA.ranges = {BlockRange{0, 8}};
    fileA.requestLimit = int64_t{3600} * 1000000;
    establishWithRaw(16 * 1024);
    fileA.downloading = true;
    // Other packets, such as HAS, reach the bare socket too, so only those that parse as REQUEST
    // are kept. Each call drains the socket, which lets every case below count its own requests.
    const auto requestsSeen = [&] {
        std::vector<std::string> requests;
        for (const std::string& payload : rawReceived()) {
            CLIFennicPacket p;
            if (CLIFennicPacket::parse(payload, p) == CLIFennicPacket::NONE && p.type == CLISPT_REQUEST) {
                requests.push_back(payload);
            }
        }
        return requests;
    };
    // The first REQUEST goes at once and lists the 8 assigned blocks.
    passes(3);
    ListState* state = fileA.state();
    ASSERT_NE(state, nullptr);
    EXPECT_EQ(requestsSeen(), std::vector<std::string>{P::buildREQUEST({{0, 8}})});
    // The cases build on each other and must stay in this order. The first REQUEST listed 8
    // blocks, so 3 arrived are too few and 4 are enough. The new REQUEST lists the 4 that are
    // left, which becomes the new measure: with nothing further arrived there is silence, and with
    // 2 of those 4 arrived it asks again.
    const struct {
        const char* name;
        BlockRangeList left;  // what the assignment holds once blocks arrived
        bool asked;
    } cases[] = {
        {"no block arrived", {BlockRange{0, 8}}, false},
        {"three of eight arrived", {BlockRange{3, 5}}, false},
        {"four of eight arrived", {BlockRange{4, 4}}, true},
        {"no further arrival since", {BlockRange{4, 4}}, false},
        {"two of the four asked again", {BlockRange{6, 2}}, true},
    };
    for (const auto& c : cases) {
        // No block is really sent: shrinking the assignment is what makes the source believe that
        // blocks arrived.
        state->assign(c.left);
        passes(3);
        ASSERT_TRUE(a) << c.name;
        const std::vector<std::string> requests = requestsSeen();
        ASSERT_EQ(requests.size(), c.asked ? 1u : 0u) << c.name;
        if (c.asked) {
            EXPECT_EQ(requests[0], P::buildREQUEST({{static_cast<uint32_t>(c.left.front().offset),
                                                      static_cast<uint32_t>(c.left.front().length)}}))
                << c.name;
        }
    }
}

TEST_F(CLIFennicSourceTest, WantsAndRequestsStartAndStopUploads) {
    fileA.content = fennicFileContent(8192);
    establishWithRaw(8192);
    // The packets from the connection's start, such as HAS, are dropped so that the later read
    // holds only the answer to the WANTS.
    rawReceived();
    // The vector's highest bit stands for the first block: 0x60 is 01100000, so bits 1 and 2 are
    // set. In the same way 0x80 below asks for block 0.
    rawSend(P::buildWANTS(false, 0, std::string(1, static_cast<char>(0x60))));  // blocks 1 and 2
    passes(5);
    ASSERT_TRUE(a);
    ASSERT_EQ(fileA.senders.size(), 1u);
    FakeSender* sender = fileA.senders[0];
    EXPECT_EQ(fileA.numULPeers, 1);
    std::vector<std::string> got = rawReceived();
    std::vector<uint32_t> blocks;
    for (const std::string& packet : got) {
        P p;
        if (P::parse(packet, p) == P::NONE && p.type == CLISPT_BLOCK) {
            blocks.push_back(p.first);
            EXPECT_EQ(std::string(p.data), fileA.content.substr(p.first * 1024, 1024));
        }
    }
    EXPECT_EQ(blocks, (std::vector<uint32_t>{1, 2}));
    // The upload has run out of blocks but has not been stopped: the peer still counts as an
    // uploading one until it sends an empty WANTS or REQUEST.
    EXPECT_FALSE(a->isUploadActive());

    EXPECT_EQ(sender->results[QBTCPR_ACKNOWLEDGED], 2);

    // A new WANTS replaces the vector of the running upload.
    rawSend(P::buildWANTS(false, 0, std::string(1, static_cast<char>(0x80))));
    passes(3);
    // The same sender received the second vector; no new one was made for it.
    EXPECT_EQ(sender->wantVectors, 2);

    // An empty vector wants nothing and stops the upload, as the empty REQUEST does further down.
    rawSend(P::buildWANTS(false, 0, ""));
    passes(3);
    EXPECT_EQ(fileA.numULPeers, 0);
    EXPECT_FALSE(a->isUploading());

    rawSend(P::buildREQUEST({{3, 1}}));
    passes(3);
    EXPECT_TRUE(a->isUploading());
    rawSend(P::buildREQUEST({}));
    passes(3);
    EXPECT_FALSE(a->isUploading());
    EXPECT_TRUE(log.contains("Received empty REQUEST from '" + peerOfA() + "', stopping upload."));
}

TEST_F(CLIFennicSourceTest, AFileThatCannotUploadYetDropsThePeersAsks) {
    fileA.content = fennicFileContent(8192);
    fileA.noSender = true;
    establishWithRaw(8192);
    // Both ways of asking are tried. Neither may start an upload, count a peer or end the source
    // when the File gives no sender.
    rawSend(P::buildWANTS(false, 0, std::string(1, static_cast<char>(0x60))));
    rawSend(P::buildREQUEST({{3, 1}}));
    passes(5);
    ASSERT_TRUE(a);
    EXPECT_FALSE(a->isUploading());
    EXPECT_EQ(fileA.numULPeers, 0);
}

TEST_F(CLIFennicSourceTest, ABlockNotYetVerifiedEndsTheUploader) {
    fileA.content = fennicFileContent(4096);
    fileA.unverified = {2};
    establishWithRaw(4096);
    rawSend(P::buildREQUEST({{2, 1}}));
    bool ended = false;
    for (int i = 0; i < 10 && !ended; ++i) {
        pass(&ended);
    }
    ASSERT_TRUE(ended);
    ASSERT_FALSE(fileA.transfers.empty() && fileA.numULPeers != 0);
    EXPECT_EQ(fileA.numULPeers, 0);
    EXPECT_TRUE(log.contains("Fennic peer requesting block 2 but not hashed yet, closing source."));
}

TEST_F(CLIFennicSourceTest, SwitchPacketsFollowTheDecisionTable) {
    // type2 is what the peer sends: 0 a request, 1 an accept, 2 a reject; sentType uses the same
    // numbers for our answer. What matters is whether the version is the open "v1". A request for
    // another version ends the source whether it validates or not, but only a refusal is answered,
    // with a reject.
    const struct {
        const char* name;
        int type2;
        std::string version;
        bool validates;
        bool ends;
        std::string sentType;  // the SWITCH sent in answer ("" none)
        std::string message;
    } cases[] = {
        {"request of our version", 0, "v1", false, false, "1", "open already, sending accept."},
        {"request that validates", 0, "v2", true, true, "", "Switching to version 'v2'"},
        {"request refused", 0, "v2", false, true, "2", "Rejected SWITCH for Fennic source"},
        {"accept of ours", 1, "v1", false, false, "", "accepted switch to version 'v1'"},
        {"accept of another", 1, "v2", false, true, "2", "but we have version 'v1' open, pooling."},
        {"reject of another", 2, "v2", false, false, "", "open, ignoring."},
        {"reject of ours", 2, "v1", false, true, "", "rejected switch to version 'v1', pooling."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ++token;  // a fresh connection per case
        log.clear();
        fileA.fennicEngine.switchCalls.clear();
        // This is the fake engine's verdict on a request for another version.
        fileA.fennicEngine.switchAccepted = c.validates;
        establishWithRaw(6000);
        rawSend(P::buildSWITCH(c.type2, c.version));
        bool ended = false;
        for (int i = 0; i < 5 && !ended; ++i) {
            pass(&ended);
        }
        EXPECT_EQ(ended, c.ends);
        EXPECT_TRUE(log.contains(c.message));
        std::string sent;
        // The engine records other operations as well, so only the sent SWITCH packets are picked.
        // Their types are strung together, so an answer sent twice would read "11" and fail the
        // comparison.
        for (const auto& call : fileA.fennicEngine.switchCalls) {
            if (call.operation == "send SWITCH") {
                sent += std::to_string(call.type);
            }
        }
        EXPECT_EQ(sent, c.sentType);
        // The source goes before its far end is closed, and two passes let both ports settle
        // before the next case opens its connection.
        a.reset();
        other.closeSocket(raw);
        raw = nullptr;
        passes(2);
    }
}

TEST_F(CLIFennicSourceTest, FailedHasIsResentOncePerFeedbackPass) {
    // One round of HAS now consists of three packets, while hasCreated counts rounds.
    fileA.hasCopies = 3;
    establishWithRaw(6000);
    ASSERT_EQ(fileA.hasCreated, 1);
    a->getSocket()->flushSendQueue();  // the three HAS never leave: "Cleared"
    pass();
    // All three packets are reported as cleared in the same pass. The first report triggers a new
    // round and the other two are ignored; without that rule three failures would produce nine
    // packets.
    EXPECT_EQ(fileA.hasCreated, 2);
    EXPECT_EQ(log.count("' HAS seqNum #"), 3u);
    EXPECT_EQ(log.count(", resending."), 1u);
    EXPECT_EQ(log.count(", ignoring."), 2u);
    // Delivered this time: nothing more is sent.
    passes(10);
    EXPECT_EQ(fileA.hasCreated, 2);
    size_t has = 0;
    for (const std::string& packet : rawReceived()) {
        has += packet.size() == P::HAS_SIZE && packet[0] == CLISPT_HAS ? 1 : 0;
    }
    EXPECT_EQ(has, 3u);
}

TEST_F(CLIFennicSourceTest, MalformedSwitchEndsTheSourceOtherMalformedPacketsDoNot) {
    establishWithRaw(6000);
    // The lengths are given explicitly because a string built from the bare literal would stop at
    // a zero byte.
    for (const std::string& harmless : {std::string("\x01\x00", 2), std::string("\x09", 1), std::string("\x02", 1)}) {
        rawSend(harmless);
    }
    passes(3);
    ASSERT_TRUE(a);
    std::string badMagic = P::buildSWITCH(0, "v1");
    // One byte of an otherwise valid SWITCH is changed, so the ending can only come from that
    // byte.
    badMagic[4] = static_cast<char>(0x98);
    rawSend(badMagic);
    bool ended = false;
    for (int i = 0; i < 5 && !ended; ++i) {
        pass(&ended);
    }
    EXPECT_TRUE(ended);
}

TEST_F(CLIFennicSourceTest, ReusedConnectionsHandshakeBeforeAnythingElse) {
    // Two established bare sockets handed to sources as if taken from the pool.
    CLIMegaSocket* sa = port->openSocket(peerOfA(), TOKEN_A);
    CLIMegaSocket* sb = other.openSocket(peerOfB(), TOKEN_A);
    for (int i = 0; i < 50 && (sa->getState() != CLIMegaSocket::ESTAB || sb->getState() != CLIMegaSocket::ESTAB);
         ++i) {
        pass();
    }
    ASSERT_EQ(sa->getState(), CLIMegaSocket::ESTAB);
    // A packet from before the switch, already waiting on the acceptor's side.
    makeA(6000, true, sa);
    makeB(6000, sb);
    // A asks and B answers, so both sides have to run until each regards the switch as accepted.
    for (int i = 0; i < 20 && !(a->isSwitchAccepted() && b->isSwitchAccepted()); ++i) {
        pass();
    }
    ASSERT_TRUE(a && b);
    EXPECT_TRUE(a->isSwitchAccepted());
    EXPECT_TRUE(b->isSwitchAccepted());
    EXPECT_TRUE(log.contains("accepted switch to version 'v1'"));

    // Connections this client did not open are not reported to the control plane.
    a.reset();
    b.reset();
    std::string report;
    EXPECT_FALSE(client.sharedData.dequeue("CLIOnlineManager_commandQueue", report)) << report;
    // The attempt is not counted by the engine either, because these sockets were established
    // before the sources got them.
    EXPECT_TRUE(fileA.fennicEngine.counted.empty());
    EXPECT_EQ(log.count("Reused connection to '"), 2u);
}

TEST_F(CLIFennicSourceTest, PacketsFromBeforeThePeersAcceptAreIgnoredUntil500NumbersLater) {
    reuseWithRaw(true);
    const std::string accept = P::buildSWITCH(P::SWITCH_ACCEPT, "v1");
    // The sequence number given to the accept is the reference point for every number injected
    // below.
    const int acceptSeq = raw->queuedSend(accept.size(), accept.data());
    ASSERT_GE(acceptSeq, 0);
    for (int i = 0; i < 20 && a && !a->isSwitchAccepted(); ++i) {
        pass();
    }
    ASSERT_TRUE(a && a->isSwitchAccepted());
    // HAS packets, told apart by their first block, numbered relative to the peer's accept.
    const struct {
        int after;
        // Packets numbered before the accept are ignored until one arrives 500 or more after it.
        // So 499 is handled but leaves the filter on, and -3 is still dropped; 500 is handled and
        // lifts the filter, after which even -2 gets through. The order of the cases matters.
        bool handled;
    } cases[] = {{-5, false}, {499, true}, {-3, false}, {500, true}, {-2, true}};
    uint32_t k = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.after);
        log.clear();
        ++k;
        // The cast makes the number wrap around at 16 bits, as sequence numbers do. Each HAS
        // starts at a different k, and its logged offset, 524288 for k = 1, shows which packet was
        // handled.
        inject(static_cast<uint16_t>(acceptSeq + c.after), P::buildHAS(k, 65536, std::string(1, '\x80')));
        // A is updated directly and not through pass(), so that nothing else arrives and no time
        // goes by between the injection and the check.
        ASSERT_FALSE(a->update(true, true));
        EXPECT_EQ(log.contains("blockOffset: " + std::to_string(k * 65536 * 8)), c.handled);
        EXPECT_EQ(log.contains("Ignoring a packet from the time before remote peer"), !c.handled);
    }
}

TEST_F(CLIFennicSourceTest, AnUnansweredSwitchPoolsTheConnectionAfterItsTimeout) {
    CLIMegaSocket* sa = port->openSocket(peerOfA(), TOKEN_A);
    makeRawPeer();
    for (int i = 0; i < 50 && sa->getState() != CLIMegaSocket::ESTAB; ++i) {
        pass();
    }
    makeA(6000, true, sa);
    bool ended = false;
    // After 490 passes, 4.9 seconds, the source must still be waiting; the 20 passes that follow
    // take it to 5.1 seconds, by which time it must have ended.
    for (int i = 0; i < 490 && !ended; ++i) {
        pass(&ended);
        rawReceived();
        if (i % 50 == 0) {
            raw->queuedSend(1, "\x09");  // keeps the connection alive; ignored during the handshake
        }
    }
    EXPECT_FALSE(ended);
    for (int i = 0; i < 20 && !ended; ++i) {
        pass(&ended);
    }
    EXPECT_TRUE(ended);
    EXPECT_TRUE(log.contains("timed out"));
    EXPECT_TRUE(log.contains("Received and ignored a non-SWITCH message of type 9"));
    // The connection was handed to the source and not opened by it, so even a failed handshake
    // sends no connectivity report.
    EXPECT_FALSE(log.contains("CLI_CN_PEERCONNECTIVITY"));
}

TEST_F(CLIFennicSourceTest, ANeverEstablishedConnectionReportsFailureWithoutDividingByZero) {
    makeA(6000);
    // Nothing was sent or received, so the loss percentage has a total of zero to deal with and
    // must come out as 0%.
    a.reset();
    EXPECT_TRUE(log.contains("loss=0%"));
    std::string report;
    ASSERT_TRUE(client.sharedData.dequeue("CLIOnlineManager_commandQueue", report));
    EXPECT_EQ(report, "QBP/1.0 CLI_CN_PEERCONNECTIVITY\r\nfromnattype:symmetric\r\nsuccess:0\r\ntonattype:fullcone\r\n\r\n");
    ASSERT_EQ(fileA.fennicEngine.counted.size(), 1u);
    EXPECT_FALSE(fileA.fennicEngine.counted[0].second);
}

TEST_F(CLIFennicSourceTest, SilenceEndsTheSource) {
    establishWithRaw(6000);
    bool ended = false;
    other.closeSocket(raw);  // the far end goes away without a word
    raw = nullptr;
    // 700 passes give the source seven seconds to notice the silence.
    for (int i = 0; i < 700 && !ended; ++i) {
        pass(&ended);
    }
    EXPECT_TRUE(ended);
    EXPECT_TRUE(log.contains("died in state"));
}

TEST_F(CLIFennicSourceTest, ANewWantsClearsWhatWaitsToBeSent) {
    fileA.content = fennicFileContent(64 * 1024);
    establishWithRaw(64 * 1024);
    // Eight bytes of 0xff are 64 set bits, one for each 1024-byte block of the file.
    rawSend(P::buildWANTS(false, 0, std::string(8, '\xff')));  // all 64 blocks
    // The loop stops as soon as an upload exists and packets are waiting, because the test needs a
    // queue that is not empty.
    for (int i = 0; i < 10 && (fileA.senders.empty() || a->getSocket()->getSendQueueLength() == 0); ++i) {
        pass();
    }
    const size_t waiting = a->getSocket()->getSendQueueLength();
    ASSERT_GT(waiting, 0u);
    ASSERT_EQ(fileA.senders.size(), 1u);
    FakeSender* sender = fileA.senders[0];
    const int clearedBefore = sender->results[QBTCPR_CLEARED];

    // The WANTS is injected because an ordinary pass would send some of the waiting packets and
    // make the count taken above wrong.
    inject(0, P::buildWANTS(false, 0, std::string(1, '\x80')));
    ASSERT_FALSE(a->update(true, true));
    // Each packet removed from the queue must be reported back to the sender as cleared, so that
    // it knows those blocks never left.
    EXPECT_EQ(sender->results[QBTCPR_CLEARED] - clearedBefore, static_cast<int>(waiting));
    EXPECT_EQ(sender->wantVectors, 2);
    EXPECT_FALSE(log.contains("Got feedback on invalid seqNum"));
}

TEST_F(CLIFennicSourceTest, ASourceThatNeverConnectsEndsAfterTenSeconds) {
    makeA(6000);  // nobody at the far end opens a socket
    port->update();
    ASSERT_NE(a->getSocket()->getState(), CLIMegaSocket::ESTAB);
    // Heard from every half second, on the wrong token: alive, but never connected.
    const std::string synack = CLIMegaPacket::buildSYNACK(static_cast<uint16_t>(a->getSocket()->getOurSlot()),
                                                          static_cast<uint16_t>(token + 1), 0, 0, 0);
    auto halfSecondLater = [&] {
        clock.advanceUsec(500 * MS);
        std::set<CLIMegaSocket*> reached;
        port->dispatch(synack, there, reached);
        return a->update(true, true);
    };
    // Twenty half seconds make exactly 10 seconds, at which the source must still live. The next
    // step, at 10.5 seconds, is the first one past the limit.
    for (int half = 1; half <= 20; ++half) {
        ASSERT_FALSE(halfSecondLater()) << half;
    }
    EXPECT_TRUE(halfSecondLater());
    EXPECT_TRUE(log.contains("died in state 'SYN_SENT': can't connect after 10500ms."));
    EXPECT_FALSE(log.contains("inactive for"));
}

TEST_F(CLIFennicSourceTest, ASourceTheSchedulerNoLongerNeedsHandsItsConnectionToThePool) {
    // The pool is local to the test and is destroyed before the fixture, so the source has to end
    // within the test; later it would find a pointer to a pool that is gone.
    CLIPersistentConnectionPool pool(&fileA.fennicEngine, client.configuration);
    fileA.fennicEngine.pool = &pool;
    establishWithRaw(6000);
    fileA.downloading = true;
    pass();
    ASSERT_NE(fileA.state(), nullptr);
    fileA.state()->needed = false;  // from the next REQUEST on
    bool ended = false;
    for (int i = 0; i < 150 && !ended; ++i) {
        pass(&ended);
    }
    ASSERT_TRUE(ended);
    EXPECT_TRUE(log.contains("Scheduler decided that it does not need source '"));
    // The connection must have changed hands still open: it is in the pool, and no closing was
    // logged.
    EXPECT_EQ(pool.megaCount(), 1u);
    EXPECT_TRUE(log.contains("Saved Mega connection into a pool for master version 'm1' and peer '" + peerOfA()));
    EXPECT_FALSE(log.contains("Closed Mega connection"));
    EXPECT_EQ(fileA.numDLPeers, 0);
    // A connection this client opened is reported, pooled or not.
    std::string report;
    ASSERT_TRUE(client.sharedData.dequeue("CLIOnlineManager_commandQueue", report));
    EXPECT_NE(report.find("\r\nsuccess:1\r\n"), std::string::npos) << report;
}

TEST_F(CLIFennicSourceTest, AnEndingSourceSendsNoHasOnTheConnectionItHandsOn) {
    CLIPersistentConnectionPool pool(&fileA.fennicEngine, client.configuration);
    fileA.fennicEngine.pool = &pool;
    fileA.hasCopies = 3;
    establishWithRaw(6000);
    // The pointer stays valid after the source is gone because the pool keeps the connection.
    CLIMegaSocket* s = a->getSocket();
    ASSERT_GT(s->getSendQueueLength(), 0u);  // the HAS vectors, not sent yet: "Cleared" at the end
    a->setForReuse();
    a.reset();
    ASSERT_EQ(pool.megaCount(), 1u);
    // Emptying the queue reports the HAS packets as cleared, which in a running source triggers a
    // new round. Here that would put packets of the old source on a connection meant for the next
    // one, so the count must stay at 1 and the queue empty.
    EXPECT_EQ(fileA.hasCreated, 1);
    EXPECT_EQ(s->getSendQueueLength(), 0u);
}

}  // namespace
