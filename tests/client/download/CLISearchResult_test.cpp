// What a download File does with search results and with the connect requests of peers and of
// the control plane: which peers it would add, what it refuses, and what becomes of a socket it
// is handed.
#include <gtest/gtest.h>

#include <poll.h>

#include <memory>
#include <string>
#include <vector>

#include "../../libqb/net/QBNetTestDrive.h"
#include "CLIDownloadFileTestFile.h"
#include "CLIAccountKey.h"
#include "CLIAccountLoad.h"
#include "CLIConfig.h"
#include "CLIDownloadManager.h"
#include "CLIFileCollection.h"
#include "CLIFileAttributes.h"
#include "CLIGlobalData.h"
#include "CLIProtocol.h"
#include "CLIQBPSource.h"
#include "QBData.h"
#include "QBFileState.h"
#include "QBNetTcpPort.h"
#include "QBNetTcpSocket.h"
#include "QBTestLoopback.h"

namespace {

using Record = CLIFileAttributes;

// A File that records the peers it is asked to add (and, like the File, hands a socket it gets
// to the engine's shutdown list).
class CLIPeerRecordingFile : public CLITestDownloadFile {
public:
    using CLITestDownloadFile::CLITestDownloadFile;

    struct QbpCall {
        std::string peer;
        bool socket;
        bool upload;
        bool switching;
    };
    bool _addPeerQBPSource(const std::string& peer, QBNetTcpSocket* s, bool upload, bool switching) override {
        qbp.push_back({peer, s != nullptr, upload, switching});
        return File::_addPeerQBPSource(peer, s, upload, switching);
    }
    bool _addPeerFennicSource(const std::string& address, int32_t token, bool reuse) override {
        fennic.push_back(address + "#" + std::to_string(token) + (reuse ? " reuse" : ""));
        return false;
    }
    void readyForPeers() {
        m_hashBlockSize = 262144;
        makeContigutron();
    }
    void setSimpleMode() { _simpleMode = true; }
    size_t qbpSourceCount() const { return _qbpSourceList.size(); }
    // A QBP source of the test's making becomes one of the File's (which deletes it at the end).
    void adoptQbpSource(CLIDownloadManager::QBPSource* source) {
        _qbpSourceList.push_back(source);
        _allSourcesList.push_back(source);
    }

    std::vector<QbpCall> qbp;
    std::vector<std::string> fennic;
};

// A connected loopback pair: the near end goes to the File, the far end stays with the test.
class SocketPair {
public:
    SocketPair() : m_port(QBNetTcpPortOpen("127.0.0.1:0")) {
        nearEnd = QBNetTcpSocketOpen(nullptr, m_port->localHost);
        EXPECT_TRUE(qbtest::driveOpen(nearEnd));
        EXPECT_TRUE(qbtest::waitFor(m_port->sock, POLLIN));
        farEnd = QBNetTcpPortAccept(m_port);
    }
    ~SocketPair() {
        QBNetTcpSocketClose(farEnd);
        QBNetTcpPortClose(m_port);
    }
    // What the far end receives until the near end is closed (empty when it is still open).
    std::string receivedUntilClosed() {
        std::string bytes;
        for (int i = 0; i < 100; ++i) {
            if (!qbtest::waitFor(farEnd->sock, POLLIN, 50)) {
                return std::string();
            }
            char buffer[512];
            const int n = QBNetTcpSocketRecv(farEnd, buffer, sizeof buffer);
            if (n <= 0) {
                return bytes.empty() ? "<closed>" : bytes;
            }
            bytes.append(buffer, static_cast<size_t>(n));
        }
        return bytes;
    }

    QBNetTcpSocket* nearEnd = nullptr;
    QBNetTcpSocket* farEnd = nullptr;

private:
    QBNetTcpPort* m_port;
};

class CLISearchResultTest : public testing::Test, public CLIDownloadFileFixture {
protected:
    std::unique_ptr<CLIPeerRecordingFile> newFile(const std::string& members = "") {
        return std::make_unique<CLIPeerRecordingFile>(
            client.configuration, client.sharedData, client.globalData, engine,
            makeRecord(R"("newDownloadMechanism": true, "size": 4096)" +
                       (members.empty() ? "" : ", " + members)));
    }
    static QBData result(const std::string& addresses, const std::string& tokens, bool mega) {
        QBData message("QBP/1.0 CN_CLI_SEARCHRESULT2");
        message.setValue("AddressList", addresses);
        message.setValue("TokenList", tokens);
        if (mega) {
            message.setValue("Mega", "true");
        }
        return message;
    }
};

// ---- New-style results ----

TEST_F(CLISearchResultTest, AddressesAndTokensArePairedInSortedOrder) {
    struct Case {
        const char* name;
        std::string addresses;
        std::string tokens;
        bool mega;
        bool megaPort;
        std::vector<std::string> qbp;
        std::vector<std::string> fennic;
        std::string logged;
    };
    const Case cases[] = {
        {"more addresses than tokens",
         "a(lan:udp:127.0.0.1:1), b(lan:udp:127.0.0.1:2), c(lan:udp:127.0.0.1:3)",
         "1, 2",
         true,
         true,
         {},
         {},
         "Address list size '3' != token list size '2'."},
        {"equal addresses collapse",
         "a(lan:udp:127.0.0.1:1), a(lan:udp:127.0.0.1:1)",
         "1, 2",
         true,
         true,
         {},
         {},
         "Address list size '1' != token list size '2'."},
        // Each list is sorted as text: "10" comes before "9".
        {"sorted pairing",
         "b(lan:udp:127.0.0.1:2), a(lan:udp:127.0.0.1:1)",
         "9, 10",
         true,
         true,
         {},
         {"a(lan:udp:127.0.0.1:1)#10 reuse", "b(lan:udp:127.0.0.1:2)#9 reuse"},
         ""},
        {"token range",
         "a(lan:udp:127.0.0.1:1), b(lan:udp:127.0.0.1:2), c(lan:udp:127.0.0.1:3)",
         "0, 65535, 65536",
         true,
         true,
         {},
         {"a(lan:udp:127.0.0.1:1)#0 reuse", "b(lan:udp:127.0.0.1:2)#65535 reuse"},
         "Received Fennic address 'c(lan:udp:127.0.0.1:3)' but ignoring becuase not ready."},
        {"no Mega port",
         "a(lan:udp:127.0.0.1:1)",
         "1",
         true,
         false,
         {},
         {},
         "Received Fennic address 'a(lan:udp:127.0.0.1:1)' but ignoring becuase not ready."},
        {"not a Mega result",
         "a(lan:udp:127.0.0.1:1)",
         "1",
         false,
         true,
         {},
         {},
         "but ignoring becuase not ready."},
        {"QBP peer",
         "ABC1(lan:qbp:127.0.0.1:4000)",
         "1",
         false,
         false,
         {"abc1(TCP4:127.0.0.1:4000)"},
         {},
         ""},
        {"invalid address", "garbage", "1", true, true, {}, {}, "Ignoring invalid mega address 'garbage'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        engine.assumeMegaPortForTest(c.megaPort);
        auto file = newFile();
        file->readyForPeers();
        log.clear();
        file->processSearchResultV2(result(c.addresses, c.tokens, c.mega), true);
        std::vector<std::string> qbp;
        for (const auto& call : file->qbp) {
            EXPECT_FALSE(call.socket || call.upload || call.switching);
            qbp.push_back(call.peer);
        }
        EXPECT_EQ(qbp, c.qbp);
        EXPECT_EQ(file->fennic, c.fennic);
        if (!c.logged.empty()) {
            EXPECT_TRUE(log.contains(c.logged));
        }
        EXPECT_EQ(file->getSearchCount(), 1);
        EXPECT_FALSE(file->isLastSearchEmpty());
    }
}

TEST_F(CLISearchResultTest, ResultsThatBringNoPeerCountAsEmptySearches) {
    // A failed integrity check counts, adds nothing and leaves the network empty.
    auto file = newFile();
    file->readyForPeers();
    QBData failed = result("a(lan:qbp:127.0.0.1:1)", "1", false);
    failed.setValue("IntegrityCheckFailed", "true");
    file->processSearchResultV2(failed, false);
    EXPECT_EQ(file->getSearchCount(), 1);
    EXPECT_TRUE(file->isLastSearchEmpty());
    EXPECT_TRUE(file->emptyNetwork());
    EXPECT_TRUE(file->qbp.empty());
    EXPECT_TRUE(log.contains("Signature integrity check failed for URL"));

    // Peers before the File has a scheduler are dropped, but the result still counts.
    auto early = newFile();
    early->processSearchResultV2(result("a(lan:qbp:127.0.0.1:1)", "1", false), false);
    EXPECT_EQ(early->getSearchCount(), 1);
    EXPECT_TRUE(early->qbp.empty());
    EXPECT_TRUE(log.contains("Received non-empty search result but have no scheduler"));

    // Wrong mechanism and simple mode: not even counted.
    auto old = std::make_unique<CLIPeerRecordingFile>(
        client.configuration, client.sharedData, client.globalData, engine, makeRecord(R"("size": 4096)"));
    old->processSearchResultV2(result("a(lan:qbp:127.0.0.1:1)", "1", false), false);
    auto simple = newFile();
    simple->setSimpleMode();
    simple->processSearchResultV2(result("a(lan:qbp:127.0.0.1:1)", "1", false), false);
    EXPECT_EQ(old->getSearchCount() + simple->getSearchCount(), 0);
    EXPECT_TRUE(log.contains("Got new-style search result for old download mechanism"));
    EXPECT_TRUE(log.contains("is being downloaded in simple mode, dropping search result."));
}

// ---- Old-style results ----

TEST_F(CLISearchResultTest, OldStyleResultNeverOverwritesMetadata) {
    start();
    client.dir.write("file.bin.part", "");
    auto record = makeRecord(R"("cid": 7, "hash": "h1", "contenttype": "")", "WAITING");
    record->setInt64(Record::CID, 7);
    client.files.add(record->getKey(), record);
    // A text longer than any real one is not kept; one at its bound is.
    post(
        "QBP/1.0 SEARCHRESULT\r\nCustomerID: 7\r\nUrl: http://127.0.0.1:1/file.bin\r\nHash: h2\r\n"
        "ContentType: video/mp4\r\nContentDisposition: " +
        std::string(1024, 'c') + "\r\nLastModified: " + std::string(129, 'd') + "\r\n\r\n");
    pass();
    EXPECT_EQ(record->getString(Record::HASH), "h1");
    EXPECT_EQ(record->getString(Record::CONTENT_TYPE), "video/mp4");
    EXPECT_TRUE(log.contains("Warning, Hash has changed from h1 to h2. Not overwriting."));
    EXPECT_EQ(record->getString(Record::CONTENT_DISPOSITION), std::string(1024, 'c'));
    EXPECT_EQ(record->getString(Record::LAST_MODIFIED), "");
    EXPECT_TRUE(
        log.contains("Not keeping the LastModified of 'http://127.0.0.1:1/file.bin': 129 bytes, longer "
                     "than any real one (at most 128)."));
}

// A download of the old mechanism learns its size from the search result, and with it holds its
// integrity data (hash blocks of 256 KiB): the room is asked for before the record holds the size.
// Where its account has none, the record is marked for a single GET first; its account's figure
// never goes beyond its bound.
TEST_F(CLISearchResultTest, ASizeFromTheSearchResultAsksForTheIntegrityDataFirst) {
    const int64_t size = int64_t{1} << 30;  // 4,096 hash blocks, some 88 KB of integrity data
    const struct {
        const char* name;
        int64_t room;
        bool single;
    } cases[] = {{"with room", 200000, false}, {"without room", 10000, true}};
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto record = makeRecord(R"("owner": "daemon", "ownerUid": 1)", "WAITING",
                                 "http://127.0.0.1:1/old" + std::to_string(++n) + ".bin");
        record->setInt64(Record::CID, 7);
        client.files.add(record->getKey(), record);
        const CLIAccountKey owner = CLIAccountKey::ofOwner(*record);
        CLIAccountLoad& load = client.files.accountLoad();
        const int64_t bound = load.of(owner).bytes + c.room;
        client.configuration.setInt64(CLIConfig::MaxStateBytesPerAccount.toString(), bound);
        auto old = makeFile(record);
        QBData found("QBP/1.0 SEARCHRESULT");
        found.setValue("FileSize", size);
        old->onSEARCHRESULT(found);
        EXPECT_EQ(record->calc64(Record::SIZE), size);
        EXPECT_EQ(record->test(Record::SIMPLE_DOWNLOAD_MECHANISM), c.single);
        EXPECT_EQ(log.contains("Excessive hash blocks for the account's room: 4096 of 262144 bytes for '" +
                               record->getString(Record::URL) + "'"),
                  c.single);
        EXPECT_LE(load.of(owner).bytes, bound);
    }
}

TEST_F(CLISearchResultTest, AuthFailureEndsTheDownloadForbiddenOnlyAfterTwentySearches) {
    for (const int searches : {19, 20}) {
        SCOPED_TRACE(searches);
        client.dir.write("file.bin.part", "");
        auto record = makeRecord(R"("cid": 7, "authToken": "tok")", "DOWNLOADING");
        auto file = makeFile(record);
        ASSERT_TRUE(file->init());
        file->setSearchCounters(searches, false);
        sentToOnlineManager();
        log.clear();
        QBData message("QBP/1.0 SEARCHRESULT");
        message.setValue("AuthFailure", "true");
        const bool deleteFile = file->onSEARCHRESULT(message);
        const bool forbidden = searches >= 20;
        EXPECT_EQ(&record->getState() == &QBFileState::S_FORBIDDEN, forbidden);
        EXPECT_EQ(log.contains("going to FORBIDDEN state because we got AuthFailure"), forbidden);
        if (forbidden) {
            EXPECT_TRUE(deleteFile);
            EXPECT_EQ(record->calc64(Record::SUB_ERROR), 3);
            EXPECT_NE(record->getString(Record::ERROR_STRING).find("Authentication failure"),
                      std::string::npos);
            // The token is questioned at once.
            bool checked = false;
            for (const QBData& sent : sentToOnlineManager()) {
                checked = checked || sent.getMethod() == "QBP/1.0 CLI_CN_CHECKMODIFIED";
            }
            EXPECT_TRUE(checked);
        }
    }
}

// ---- Peer commands ----

TEST_F(CLISearchResultTest, ConnectIsAnsweredInSimpleModeAndOtherwiseHandedToAnUploadingPeer) {
    start();
    client.globalData.setInt64(CLIGlobalData::QBP_PORT, 4321);
    SocketPair simplePair;
    auto simple = newFile();
    simple->setSimpleMode();
    simple->onShare(simplePair.nearEnd, "00ff");
    EXPECT_TRUE(simple->qbp.empty());
    pass();
    EXPECT_EQ(simplePair.receivedUntilClosed(), CLIProtocol::QbpSource::AuthStatus::makeSimpleModeReply());

    SocketPair pair;
    auto file = newFile();
    file->onShare(pair.nearEnd, "00ff");
    ASSERT_EQ(file->qbp.size(), 1u);
    EXPECT_EQ(file->qbp[0].peer, "00ff(TCP4:127.0.0.1:4321)");
    EXPECT_TRUE(file->qbp[0].socket && file->qbp[0].upload);
    EXPECT_EQ(file->qbpSourceCount(), 1u);  // the uploading source owns the socket now
    pass();
    EXPECT_EQ(pair.receivedUntilClosed(), "");  // kept open for the peer's requests
}

// A peer already connected as a QBP source is not taken again, whichever way it comes.
TEST_F(CLISearchResultTest, AnAlreadyConnectedPeerIsRefused) {
    start();
    auto file = newFile();
    file->readyForPeers();
    const std::string address = "127.0.0.1:" + std::to_string(qbtest::closedLoopbackPort());
    auto record = client.makeRecord(R"({"url": "http://127.0.0.1:1/file.bin"})");
    file->adoptQbpSource(
        new CLIDownloadManager::QBPSource(&client.globalData, file.get(), &client.configuration, 0, record,
                                          "00ff(TCP4:" + address + ")", nullptr, false, false));

    SocketPair share;
    file->onShare(share.nearEnd, "00FF");
    pass();
    EXPECT_EQ(share.receivedUntilClosed(), CLIProtocol::QbpSource::AuthStatus::makeAlreadyConnectedReply());

    SocketPair help;
    file->onHELPCONNECT("00ff(TCP4:127.0.0.1:4000)", help.nearEnd, false);
    EXPECT_EQ(help.receivedUntilClosed(), "<closed>");  // at once
    EXPECT_TRUE(log.contains("Received HELPCONNECT from '00ff' but already connected, closing socket."));

    file->processSearchResultV2(result("00ff(lan:qbp:" + address + ")", "1", false), false);
    EXPECT_TRUE(log.contains("Skipping QBP peer '00ff(TCP4:" + address + ")'"));
    EXPECT_TRUE(file->qbp.empty());
}

TEST_F(CLISearchResultTest, HelpConnectWithoutASchedulerClosesTheSocketAtTheNextPass) {
    start();
    SocketPair pair;
    auto file = newFile();
    file->onHELPCONNECT("00ff(TCP4:127.0.0.1:4000)", pair.nearEnd, false);
    EXPECT_TRUE(file->qbp.empty());
    EXPECT_TRUE(log.contains("but we have no zipper so are refusing."));
    EXPECT_EQ(pair.receivedUntilClosed(), "");  // still open
    pass();
    EXPECT_EQ(pair.receivedUntilClosed(), "<closed>");

    // Asked to help: an uploading peer that connects out, with the replacement flag.
    file->onHELPCONNECT("00ff(TCP4:127.0.0.1:4000)", nullptr, true);
    ASSERT_EQ(file->qbp.size(), 1u);
    EXPECT_TRUE(file->qbp[0].upload && file->qbp[0].switching && !file->qbp[0].socket);
    // A switch without a socket would end the process on its check: it opens a new connection.
    EXPECT_TRUE(log.contains("asked to switch without a socket; opening a new connection instead."));
    EXPECT_TRUE(log.contains("Creating QBP source '00ff(TCP4:127.0.0.1:4000)'"));
}

TEST_F(CLISearchResultTest, MegaHelpConnectChecksItsAddressAndToken) {
    struct Case {
        std::string address;
        int32_t token;
        bool added;
        std::string logged;
    };
    const Case cases[] = {
        {"a(lan:udp:127.0.0.1:1)", 0, true, ""},
        {"a(lan:udp:127.0.0.1:1)", 65535, true, ""},
        {"a(lan:udp:127.0.0.1:1)", 65536, false, "because invalid token #65536"},
        {"a(lan:udp:127.0.0.1:1)", -1, false, "because invalid token #-1"},
        {"garbage", 1, false, "Ignoring MEGAHELPCONNECT to 'garbage' because address is invalid"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.address + " #" + std::to_string(c.token));
        auto file = newFile();
        log.clear();
        file->onMEGAHELPCONNECT(c.address, c.token);
        EXPECT_EQ(file->fennic.size(), c.added ? 1u : 0u);
        if (!c.logged.empty()) {
            EXPECT_TRUE(log.contains(c.logged));
        }
    }
}

}  // namespace
