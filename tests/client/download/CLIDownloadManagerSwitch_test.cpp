// Moving pooled peer connections to another fragment of a stream, and the SWITCH packet.
#include <gtest/gtest.h>

#include <list>
#include <memory>
#include <set>
#include <string>

#include "../../libqb/net/QBNetWaitTestPeers.h"
#include "../transport/CLIMegaTestSupport.h"
#include "CLIConfig.h"
#include "CLIDownloadManagerTestSupport.h"
#include "CLIFennicPacket.h"
#include "CLIPersistentConnectionPool.h"
#include "QBLogCapture.h"
#include "QBLogChannelConfig.h"
#include "QBNetTcpSocket.h"

namespace {

using qbtest::ConnectedPair;

// The expected log lines spell this text out as 'm4ster', so a change here has to be made there
// too. Requests that carry "other" are the mismatching ones.
const std::string SWITCH_MASTER = "m4ster";

// The File of a fragment: it takes every switched connection and remembers it.
class SwitchFile : public CLIEngineFakeFile {
public:
    using CLIEngineFakeFile::CLIEngineFakeFile;
    // Keeps the bare pointer and takes no ownership, so the test's ConnectedPair still has the
    // socket afterwards. Returning true reports the switch as accepted.
    bool switchQbpSource(QBNetTcpSocket* s, const std::string& peer) override {
        qbpSocket = s;
        qbpPeer = peer;
        return true;
    }
    bool switchFennicSource(ICLIMegaSocket* s) override {
        megaSocket = s;
        return true;
    }
    // Null until a switch reaches this File. A pointer that is still null after a refused switch
    // shows that the engine stopped it before handing anything over.
    QBNetTcpSocket* qbpSocket = nullptr;
    std::string qbpPeer;
    ICLIMegaSocket* megaSocket = nullptr;
};

class CLISourceSwitchTest : public testing::Test, public CLIEngineFixture {
protected:
    // The refusals are checked through Info and Trace lines, so these two channels have to pass
    // the filter in full while the others give warnings and above.
    CLISourceSwitchTest() {
        QBLog::channelConfig().setFilterFromString("*,WARN+ ; CLI_DOWNLOAD_MANAGER,* ; CLI_DOWNLOAD_MANAGER_FENNIC_SOURCE,*");
        CLIConfig::setDefaults(client.configuration);
    }
    // The log filter outlives the fixture, so the one set by the constructor is replaced here
    // before another test runs.
    ~CLISourceSwitchTest() override { QBLog::channelConfig().setFilterFromString(""); }

    // A fragment record of the stream; its File open in the engine when open is set.
    SwitchFile* addFragment(const std::string& version, const std::string& master, bool open = true,
                            const std::string& extra = "") {
        auto record = addRecord("{\"url\": \"http://127.0.0.1/" + version + "\", \"cid\": 7, \"integrityVersion\": \"" +
                                version + "\", \"integrityMasterVersion\": \"" + master + "\"" + extra + "}");
        // The record is already in the collection at this point, so the engine can still find the
        // version although no File is open for it.
        if (!open) {
            return nullptr;
        }
        auto file = std::make_unique<SwitchFile>(client, engine, record);
        // Taken before the move, because the engine owns the File afterwards. The pointer is good
        // for as long as the engine keeps that File.
        SwitchFile* raw = file.get();
        EXPECT_TRUE(engine.addFile(record->getKey(), std::move(file)));
        return raw;
    }
    bool validate(const std::string& version, bool fennic, const std::string& master) {
        // Takes the engine's lock for this one call. Tests that call the engine directly hold the
        // lock themselves.
        QBSynchronizedLock lock(engine);
        return engine.validateSourceSwitch(version, fennic, master);
    }

    // Matches a part of the text together with the exact severity, so a refusal logged at the
    // wrong level does not count.
    bool logged(QBLogSeverityId severity, const std::string& text) const {
        for (const QBLogCapture::Line& line : log.lines()) {
            if (line.severity == severity && line.text.find(text) != std::string::npos) {
                return true;
            }
        }
        return false;
    }

    // Collects for the whole life of the fixture, so a test that checks several cases in turn has
    // to clear it between them.
    QBLogCapture log;
};

// The first two rows also disable the switch they ask for, yet expect the line about invalid
// hashes: the check for empty versions comes before the check of the settings. The engine is not
// started, as validation works from the records and the configuration.
TEST_F(CLISourceSwitchTest, ValidationRefusesInItsOrder) {
    addFragment("v1", SWITCH_MASTER);
    addFragment("simple", SWITCH_MASTER, true, ", \"simpleDownloadMechanism\": true");
    // An empty line stands for a case that has to pass without any message about a source switch.
    struct Case {
        const char* name;
        std::string version;
        bool fennic;
        std::string master;
        bool disableFennic;
        bool disableQbp;
        bool accepted;
        QBLogSeverityId severity;
        std::string line;
    };
    // The fennic flag picks the word that opens the message. In the mismatch line the record's
    // master version comes first and the requested one second, which gives 'm4ster', 'other'; it
    // is the one refusal here that is a warning.
    const Case cases[] = {
        {"empty version", "", true, SWITCH_MASTER, true, true, false, QBLogSeverityId::INFO,
         "Fennic source switch rejected due to invalid hashes '', 'm4ster'"},
        // Refused before any lookup, even with switching disabled.
        {"empty master version", "v1", false, "", true, true, false, QBLogSeverityId::INFO,
         "QBP source switch rejected due to invalid hashes 'v1', ''"},
        {"Fennic disabled", "v1", true, SWITCH_MASTER, true, false, false, QBLogSeverityId::INFO,
         "Fennic source switch is disabled."},
        {"QBP disabled", "v1", false, SWITCH_MASTER, false, true, false, QBLogSeverityId::INFO,
         "QBP source switch is disabled."},
        {"QBP allowed while Fennic is disabled", "v1", false, SWITCH_MASTER, true, false, true,
         QBLogSeverityId::INFO, ""},
        {"no record", "v9", true, SWITCH_MASTER, false, false, false, QBLogSeverityId::INFO,
         "Fennic source switch rejected because no file found for version 'v9'."},
        {"simple mode", "simple", false, SWITCH_MASTER, false, false, false, QBLogSeverityId::INFO,
         "QBP source switch rejected because file 'simple' is using simple download mechanism"},
        {"other master version", "v1", true, "other", false, false, false, QBLogSeverityId::WARN,
         "Fennic source switch rejected because master version hashes do NOT match for file version 'v1', "
         "master versions 'm4ster', 'other'"},
        {"matching", "v1", true, SWITCH_MASTER, false, false, true, QBLogSeverityId::INFO, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Both settings are written for each row, so nothing carries over from the row before.
        client.configuration.setBool(CLIConfig::DisableFennicSourceSwitch.toString(), c.disableFennic);
        client.configuration.setBool(CLIConfig::DisableQbpSourceSwitch.toString(), c.disableQbp);
        // Without this, a line from an earlier row could satisfy the check of a later one.
        log.clear();
        EXPECT_EQ(validate(c.version, c.fennic, c.master), c.accepted);
        if (!c.line.empty()) {
            EXPECT_TRUE(logged(c.severity, c.line)) << c.line;
        } else {
            EXPECT_EQ(log.count("source switch"), 0u);
        }
    }
}

TEST_F(CLISourceSwitchTest, QbpSwitchHandsALiveSocketToTheFragmentsFile) {
    start();
    SwitchFile* file = addFragment("v2", SWITCH_MASTER);
    ConnectedPair live;
    ASSERT_TRUE(live.ready());
    ConnectedPair dead;
    ASSERT_TRUE(dead.ready());
    dead.resetPeer();
    std::string ignored;
    // A reset by the far end shows up here once the socket is read, so the loop waits for it to
    // become readable and reads until it counts as dead. The limit of 100 rounds keeps a failure
    // from hanging the test.
    for (int i = 0; i < 100 && QBNetTcpSocketIsAlive(dead.ns); ++i) {
        qbtest::waitFor(dead.ns->sock, POLLIN, 50);
        QBNetTcpSocketRecvAppend(dead.ns, ignored, 100);
    }
    ASSERT_FALSE(QBNetTcpSocketIsAlive(dead.ns));

    // Taken after the set-up, because start() takes the same lock itself, and then held for the
    // direct calls into the engine.
    QBSynchronizedLock lock(engine);
    // Version and master version both match here, so the refusal can come from nothing but the
    // broken connection.
    EXPECT_FALSE(engine.switchQbpSource("v2", SWITCH_MASTER, "peer", dead.ns));
    EXPECT_TRUE(logged(QBLogSeverityId::INFO, "Not switching QBP source due to a broken TCP connection."));
    EXPECT_EQ(file->qbpSocket, nullptr);
    // The reverse case: the socket is alive and the master version is wrong. The File must again
    // see nothing.
    EXPECT_FALSE(engine.switchQbpSource("v2", "other", "peer", live.ns));
    EXPECT_EQ(file->qbpSocket, nullptr);

    EXPECT_TRUE(engine.switchQbpSource("v2", SWITCH_MASTER, "abc(TCP4:127.0.0.1:1)", live.ns));
    EXPECT_EQ(file->qbpSocket, live.ns);
    EXPECT_EQ(file->qbpPeer, "abc(TCP4:127.0.0.1:1)");
}

TEST_F(CLISourceSwitchTest, ASwitchOpensTheFragmentsFileWhenNoneIsOpen) {
    start();
    addFragment("v3", SWITCH_MASTER, false);
    ConnectedPair live;
    ASSERT_TRUE(live.ready());
    QBSynchronizedLock lock(engine);
    // The real File of the fragment opens and a new QBP source of it takes the connection.
    const std::string peer = "abc(TCP4:127.0.0.1:1)";
    EXPECT_TRUE(engine.switchQbpSource("v3", SWITCH_MASTER, peer, live.ns));
    // The source holds the socket now; clearing the pointer keeps the pair from closing it a
    // second time.
    live.ns = nullptr;
    EXPECT_TRUE(log.contains("Opened file for 'http://127.0.0.1/v3'."));
    ASSERT_EQ(engine.getFileCount(), 1u);
    // The key has to be made from the same cid and URL that addFragment wrote into the record.
    CLIDownloadManager::File* file = engine.findFileByKey(QBFileAttributes::makeFileKey(7, "http://127.0.0.1/v3"));
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(file->getQbpSources().size(), 1u);
}

TEST_F(CLISourceSwitchTest, APooledQbpConnectionIsTakenOnceForItsMasterVersion) {
    QBNetTcpSocket* s = nullptr;
    // Starts at a value the pool is not given, so the 4096 read later must have been written by
    // the lookup.
    int32_t speed = -1;
    {
        QBSynchronizedLock lock(engine);
        EXPECT_EQ(engine.lookupPooledQbp(SWITCH_MASTER, s, speed), "");  // no pool before the thread starts
    }
    EXPECT_EQ(s, nullptr);
    start();
    ConnectedPair pair;
    ASSERT_TRUE(pair.ready());
    QBSynchronizedLock lock(engine);
    ASSERT_TRUE(engine.getPool()->saveQbp("abc(TCP4:127.0.0.1:9)", SWITCH_MASTER, pair.ns, 4096));
    QBNetTcpSocket* pooled = pair.ns;
    pair.ns = nullptr;  // the pool holds it now
    // A lookup for another master version leaves the output socket null and the connection in the
    // pool, as the next lookup still finds it.
    EXPECT_EQ(engine.lookupPooledQbp("other", s, speed), "");
    EXPECT_EQ(s, nullptr);
    EXPECT_EQ(engine.lookupPooledQbp(SWITCH_MASTER, s, speed), "abc(TCP4:127.0.0.1:9)");
    EXPECT_EQ(s, pooled);
    EXPECT_EQ(speed, 4096);
    // The successful lookup took the connection out of the pool, so asking again gives the empty
    // text.
    EXPECT_EQ(engine.lookupPooledQbp(SWITCH_MASTER, s, speed), "");
    // After the lookup the socket belongs to the caller, which has to close it.
    QBNetTcpSocketClose(pooled);
}

// Two Mega ports on loopback with one connection between them.
class CLISourceSwitchMegaTest : public megatest::MegaFixture {
protected:
    CLISourceSwitchMegaTest() {
        QBLog::channelConfig().setFilterFromString(
            "*,WARN+ ; CLI_DOWNLOAD_MANAGER,* ; CLI_DOWNLOAD_MANAGER_FENNIC_SOURCE,*");
        CLIConfig::setDefaults(engineFixture.client.configuration);
        other = std::make_unique<CLIMegaPort>(config);
        other->update();
        const std::string here = endpoint();
        const std::string there = megatest::loopbackEndpoint(*other);
        // The two descriptors mirror each other: what is local for one socket is remote for the
        // other, so that packets of one port find the socket of the other.
        a = port->openSocket(megatest::descriptor(here, there), 31);
        b = other->openSocket(megatest::descriptor(there, here), 31);
        events = QBNetEventSetOpen();
        port->updateEventSet(events, false);
        other->updateEventSet(events, false);
    }
    // Both ports leave the event set before it is closed, so neither refers to a set that is gone.
    ~CLISourceSwitchMegaTest() override {
        port->updateEventSet(events, true);
        other->updateEventSet(events, true);
        QBNetEventSetClose(events);
    }
    // One round of traffic: both ports update, the wait gives real loopback packets up to 20 ms to
    // arrive, and both ports then process what came, whichever of them the events named. The test
    // clock moves on by itself, so timed steps need no sleeping.
    void pass() {
        port->update();
        other->update();
        std::list<QBNetEvent> fired;
        QBNetEventSetWait(events, 20000, fired);
        std::set<CLIMegaSocket*> reached;
        port->processPackets(reached);
        other->processPackets(reached);
        clock.advanceUsec(10 * megatest::MS);
    }
    // Gives up after 50 passes and returns false, so a handshake that fails ends the test instead
    // of hanging it.
    bool establish() {
        for (int i = 0; i < 50 && (a->getState() != CLIMegaSocket::ESTAB || b->getState() != CLIMegaSocket::ESTAB);
             ++i) {
            pass();
        }
        return a->getState() == CLIMegaSocket::ESTAB && b->getState() == CLIMegaSocket::ESTAB;
    }
    // The payloads b received within a few passes.
    std::vector<std::string> receivedByB() {
        std::vector<std::string> out;
        for (int i = 0; i < 10; ++i) {
            pass();
            std::string payload;
            uint16_t seq = 0;
            // Drained in a loop because a single pass can bring more than one payload.
            while (b->recv(payload, seq)) {
                out.push_back(payload);
            }
        }
        return out;
    }
    // Gives the sequence number of the packet, or -1 when nothing was sent.
    int sendSwitch(const std::string& version, int type) {
        QBSynchronizedLock lock(engineFixture.engine);
        return engineFixture.engine.sendFennicSWITCH(version, a, type);
    }

    CLIEngineFixture engineFixture;
    std::unique_ptr<CLIMegaPort> other;
    CLIMegaSocket* a = nullptr;
    CLIMegaSocket* b = nullptr;
    QBNetEventSet* events = nullptr;
};

TEST_F(CLISourceSwitchMegaTest, SwitchPacketBytes) {
    struct Case {
        size_t length;
        bool sent;
    };
    // The length travels in one byte, so 255 is the longest version that fits. 256 and the empty
    // version give an empty packet.
    const Case cases[] = {{1, true}, {255, true}, {256, false}, {0, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.length);
        const std::string version(c.length, 'v');
        const std::string packet = CLIDownloadManager::buildSWITCH(version, 2);
        if (!c.sent) {
            EXPECT_EQ(packet, "");
            continue;
        }
        // Five fixed bytes, the type (2 here), the length byte, then the version: 7 + length in
        // all, so a version of 255 bytes makes a packet of 262.
        const std::string expected =
            std::string("\xff\x99\x99\x99\x99\x02", 6) + static_cast<char>(c.length) + version;
        EXPECT_EQ(packet, expected);
        EXPECT_EQ(packet.size(), 7 + c.length);
    }
}

TEST_F(CLISourceSwitchMegaTest, SwitchIsSentOnlyOnAnEstablishedConnection) {
    log.clear();
    EXPECT_EQ(sendSwitch("v1", 2), -1);
    EXPECT_TRUE(logged(QBLogSeverityId::TRACE, "Not sending a SWITCH to '"));
    ASSERT_TRUE(establish());
    // The refused SWITCH was not kept for later: nothing reaches the other side once the
    // connection is up.
    EXPECT_TRUE(receivedByB().empty());

    const std::string longest(255, 'x');
    const int seq = sendSwitch(longest, 1);
    EXPECT_GE(seq, 0);
    EXPECT_TRUE(logged(QBLogSeverityId::TRACE, "Sent SWITCH (type 1) seqNum #" + std::to_string(seq)));
    EXPECT_EQ(sendSwitch(std::string(256, 'x'), 1), -1);
    EXPECT_TRUE(logged(QBLogSeverityId::WARN, "Version hash too long '"));
    EXPECT_EQ(sendSwitch("", 1), -1);
    EXPECT_TRUE(logged(QBLogSeverityId::WARN, "Can't send a SWITCH packet to '"));

    // Of the three sends one was accepted, so exactly one payload may arrive. Its last header
    // byte, 0xff, is the length 255.
    const std::vector<std::string> received = receivedByB();
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].size(), 262u);
    EXPECT_EQ(received[0], std::string("\xff\x99\x99\x99\x99\x01\xff", 7) + longest);
    CLIFennicPacket parsed;
    EXPECT_EQ(CLIFennicPacket::parse(received[0], parsed), CLIFennicPacket::NONE);
    EXPECT_EQ(parsed.version, longest);
}

TEST_F(CLISourceSwitchMegaTest, FennicSwitchRefusesABrokenConnectionAndHandsOverALiveOne) {
    CLIDownloadManager& engine = engineFixture.engine;
    engineFixture.start();
    auto record = engineFixture.addRecord(
        "{\"url\": \"http://127.0.0.1/f\", \"integrityVersion\": \"v1\", \"integrityMasterVersion\": \"" +
        SWITCH_MASTER + "\"}");
    auto file = std::make_unique<SwitchFile>(engineFixture.client, engine, record);
    SwitchFile* raw = file.get();
    ASSERT_TRUE(engine.addFile(record->getKey(), std::move(file)));
    ASSERT_TRUE(establish());
    QBSynchronizedLock lock(engine);
    EXPECT_TRUE(engine.switchFennicSource("v1", SWITCH_MASTER, a));
    EXPECT_EQ(raw->megaSocket, a);

    // Cleared so that the refusal below can be told from the switch accepted above.
    raw->megaSocket = nullptr;
    // The socket object still exists after this; its state alone makes the engine refuse it.
    a->onClose();  // past ESTAB now
    EXPECT_FALSE(engine.switchFennicSource("v1", SWITCH_MASTER, a));
    EXPECT_TRUE(logged(QBLogSeverityId::INFO, "Not switching Fennic source due to a broken Mega connection."));
    EXPECT_EQ(raw->megaSocket, nullptr);
}

}  // namespace
