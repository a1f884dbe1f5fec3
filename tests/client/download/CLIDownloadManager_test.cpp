/*
 * Drives the download engine mostly pass by pass on the test's own thread: messages posted to its
 * queue are drained by one pass, which also waits for network events and, when due, updates the
 * open files from the top down. Time comes from a test clock where a period matters, and the
 * engine's wait is a replaceable function, so a test can choose between an instant return, a real
 * wait and one that gathers certain events. Results are read from the log, the outgoing queue and
 * the counters of fake files and connections. The last test runs the real thread under the online
 * manager instead.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <list>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "../../libqb/net/QBNetTestDrive.h"
#include "CLIDownloadManager.h"
#include "CLIDownloadManagerTestSupport.h"
#include "CLIEngineQueue.h"
#include "CLIOnlineManager.h"
#include "CLIPauseReason.h"
#include "CLIPconnPeer.h"
#include "CLIPersistentConnectionPool.h"
#include "CLISignal.h"
#include "QBFile.h"
#include "QBLog.h"
#include "QBLogCapture.h"
#include "QBTestRootCerts.h"
#include "QBLogChannelConfig.h"
#include "QBNetEventSet.h"
#include "QBNetTcpPort.h"
#include "QBNetTcpSocket.h"
#include "QBTestThreadTable.h"
#include "QBTimeTestClock.h"

namespace {

using SteadyClock = std::chrono::steady_clock;
using Record = CLIFileAttributes;

// The engine exists from construction but does nothing until start(). The inherited waiter returns
// at once and notes the time-out, so passes do not block unless a test installs another waiter.
class CLIDownloadManagerTest : public testing::Test, public CLIEngineFixture {
protected:
    // Tests here look for Info lines of the engine and for a line on channel QB, so both channels
    // pass the filter in full.
    CLIDownloadManagerTest() {
        QBLog::channelConfig().setFilterFromString("*,WARN+ ; CLI_DOWNLOAD_MANAGER,* ; QB,*");
    }
    ~CLIDownloadManagerTest() override { QBLog::channelConfig().setFilterFromString(""); }

    // Opens a file under key that the engine owns from now on.
    CLIEngineFakeFile* openFile(const std::string& key) {
        // The File gets the default record, whose URL ends in file.bin, whatever key it is opened
        // under. Messages that print the record's URL therefore differ from the key.
        auto file = std::make_unique<CLIEngineFakeFile>(client, engine);
        CLIEngineFakeFile* raw = file.get();
        EXPECT_TRUE(engine.addFile(key, std::move(file)));
        // The pointer dies with the File: after a pass in which the File asked to be closed, it
        // must not be followed.
        return raw;
    }
};

// ---- Commands ----

TEST_F(CLIDownloadManagerTest, CommandTableMatchesFirstLinesByItsRulesInOrder) {
    struct Case {
        const char* firstLine;
        const char* row;  // null: no row
    };
    // Some rows match anywhere in the line and in any case, as "x removefile y" does, and others
    // need the exact case, so "notfound" finds nothing. A name that contains another has to win
    // over it: "CN_CLI_ADMINDOWNLOAD" also contains DOWNLOAD, and "CN_CLI_SEARCHRESULT2" also
    // contains SEARCHRESULT.
    const Case cases[] = {
        {"CN_CLI_ADMINDOWNLOAD", "CN_CLI_ADMINDOWNLOAD"},  // never DOWNLOAD
        {"QBP/1.0 ADMIN_CLI_DOWNLOAD", "ADMIN_CLI_DOWNLOAD"},
        {"DOWNLOAD", "DOWNLOAD"},
        {"download", "DOWNLOAD"},
        {"pause", "PAUSE"},
        {"QBP/1.0 CN_CLI_SEARCHRESULT", "SEARCHRESULT"},
        {"QBP/1.0 CN_CLI_SEARCHRESULT2", "CN_CLI_SEARCHRESULT2"},
        {"QBP/1.0 CN_CLI_MEGAHELPCONNECT", "CN_CLI_MEGAHELPCONNECT"},
        {"QBP/1.0 CN_CLI_HELPCONNECT", "CN_CLI_HELPCONNECT"},
        {"QBP/1.0 CN_CLI_READD", "READD"},
        {"REMOVEALLFILES", "REMOVEALLFILES"},
        {"x removefile y", "REMOVEFILE"},
        {"ADDALLFILES", "ADDALLFILES"},
        {"NOTFOUND", "NOTFOUND"},
        {"notfound", nullptr},  // exact case only
        {"CONNECTED", "CONNECTED"},
        {"connected", nullptr},
        {"TRY_COMPLETE", "TRY_COMPLETE"},
        {"GO_SIMPLE", "GO_SIMPLE"},
        {"go_simple", nullptr},
        {"REFETCH", "REFETCH"},
        {"refetch", nullptr},
        {"RUN_PERIODIC_TASKS", nullptr},
        {"", nullptr},
    };
    for (const Case& c : cases) {
        const CLIDownloadManager::Command* row = CLIDownloadManager::matchCommand(c.firstLine);
        if (c.row == nullptr) {
            EXPECT_EQ(row, nullptr) << c.firstLine;
        } else {
            // An assertion, since the next line follows the pointer.
            ASSERT_NE(row, nullptr) << c.firstLine;
            EXPECT_STREQ(row->name, c.row) << c.firstLine;
        }
    }
}

TEST_F(CLIDownloadManagerTest, OnePassDrainsTheWholeQueueAndLogsWhatItCannotHandle) {
    start();
    // The withdrawal has to reach the online manager's queue in this very pass, so the client
    // counts as connected and the pacing of messages is off.
    goOnline();
    // A fixed time lets the moment noted for CONNECTED be compared exactly below.
    QBTimeTestClock clock(1000000000);
    post("REMOVEALLFILES");  // no blank line: no complete head
    post("notfound\r\n\r\n");
    // The missing URL shows in the log as '1:', which is the customer number, the colon and
    // nothing after it.
    post("DOWNLOAD\r\nCustomerID: 1\r\n\r\n");  // no URL
    // The command word sits in the middle of the first line, so this also takes the match by part
    // of the line through a whole pass.
    QBData remove("x removefile y");
    remove.setValue("Cid", 7);
    remove.setValue("Url", "http://127.0.0.1/a.bin");
    remove.setValue("TransId", 3);
    post(remove);
    post("CONNECTED\r\n\r\n");

    // Opened after the posts, so the lines it holds come from the pass alone.
    QBLogCapture capture;
    pass();
    EXPECT_EQ(client.sharedData.queueSize(CLISharedData::DOWNLOAD_MANAGER_QUEUE), 0u);
    EXPECT_TRUE(capture.contains("Received malformed command, ignoring: REMOVEALLFILES"));
    EXPECT_TRUE(capture.contains("Received unrecognized command 'notfound', ignoring."));
    EXPECT_TRUE(capture.contains("Received DOWNLOAD for '1:' but invalid URL '', ignoring."));
    EXPECT_EQ(engine.getLastCnConnectTime(), 1000000000);

    // The withdrawal leaves as the control-plane message with the command's headers.
    EXPECT_TRUE(capture.contains("Removing URL 'http://127.0.0.1/a.bin'"));
    const std::vector<QBData> sent = sentToOnlineManager();
    // Of the five messages the removal alone produces something to send; the malformed, unknown
    // and invalid ones leave no trace in this queue.
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].getMethod(), "QBP/1.0 CLI_CN_REMOVE");
    EXPECT_EQ(sent[0].getValue("Cid"), "7");
    EXPECT_EQ(sent[0].getValue("Url"), "http://127.0.0.1/a.bin");
    EXPECT_EQ(sent[0].getValue("TransId"), "3");
}

// ---- The wait and the top-down update ----

TEST_F(CLIDownloadManagerTest, WaitLastsItsTimeWithNothingToDoAndASignalEndsItAtOnce) {
    // Whether the last wait ended on an event rather than its time-out: that, not a stopwatch,
    // tells a signal's wake-up on a machine of any speed.
    bool woken = false;
    // Puts the real wait in place of the instant one. It refers to a local variable, so no pass
    // may run once the test body has ended.
    engine.setWaiter([&woken](QBNetEventSet* eventSet, int64_t timeoutUsec, std::list<QBNetEvent>& events) {
        woken = QBNetEventSetWait(eventSet, timeoutUsec, events);
        return woken;
    });
    start();
    // The engine publishes the address of its signal port when it starts; this is where others
    // send a wake-up.
    const std::string host = client.globalData.getString(CLIGlobalData::DOWNLOAD_MANAGER_SIGNAL_HOST);
    ASSERT_EQ(host.rfind("127.0.0.1:", 0), 0u) << host;

    pass();  // the first pass has the top-down update; time the next one
    auto begin = SteadyClock::now();
    pass();
    const auto idle = SteadyClock::now() - begin;
    EXPECT_EQ(engine.getLastWaitUsec(), CLIDownloadManager::MAX_WAIT_USEC);
    // A lower limit alone: a slow machine can stretch the wait, so an upper limit would fail at
    // random.
    EXPECT_GE(idle, std::chrono::milliseconds(240));
    EXPECT_FALSE(woken);

    // Built on a different key of the global data, so the address the engine published under its
    // own key is left as it is.
    CLISignal poster(client.globalData, CLIGlobalData::LOCALHOST_MANAGER_SIGNAL_HOST);
    poster.checkPort(true);
    // Sent before the pass begins, so the datagram is already there when the wait starts and has
    // to end it.
    ASSERT_TRUE(poster.signal(host));
    pass();
    EXPECT_TRUE(woken) << "the signal did not end the wait";
    // The datagram was drained: the next wait lasts its time again.
    begin = SteadyClock::now();
    pass();
    EXPECT_GE(SteadyClock::now() - begin, std::chrono::milliseconds(240));
    EXPECT_FALSE(woken);
    poster.closePort();
}

TEST_F(CLIDownloadManagerTest, TopDownUpdateRunsAtMostOnceASecond) {
    // The engine reads this clock for its update period, so the limit can be tested to the
    // microsecond without sleeping.
    QBTimeTestClock clock(5000000000);
    start();
    CLIEngineFakeFile* file = openFile("1:http://127.0.0.1/a.bin");
    pass();
    EXPECT_EQ(file->updates, 1);
    // After the two steps exactly 1000000 microseconds have gone by since the first update, which
    // is not enough; the single microsecond added further down makes it 1000001, and the second
    // update runs.
    for (int64_t step : {500000, 500000}) {  // one second exactly is not more than one second
        clock.advanceUsec(step);
        pass();
        EXPECT_EQ(file->updates, 1);
    }
    clock.advanceUsec(1);
    pass();
    EXPECT_EQ(file->updates, 2);
    // Four passes ran, and each asked for the full wait, whether or not it had an update.
    EXPECT_EQ(waits, std::vector<int64_t>(4, CLIDownloadManager::MAX_WAIT_USEC));
}

TEST_F(CLIDownloadManagerTest, FileAskingToCloseIsDeletedByTheTopDownUpdate) {
    start();
    // The pointer is used for this one setting and not kept, since the engine deletes the File
    // during the pass.
    openFile("1:http://127.0.0.1/a.bin")->closeOnUpdate = true;
    CLIEngineFakeFile* stays = openFile("1:http://127.0.0.1/b.bin");
    QBLogCapture capture;
    pass();
    EXPECT_TRUE(capture.contains(
        "File '1:http://127.0.0.1/a.bin' requested destruction when updating top-down, closing."));
    EXPECT_EQ(engine.getFileCount(), 1u);
    // The other File must survive the removal of its neighbour within the same round of updates.
    EXPECT_EQ(engine.findFileByKey("1:http://127.0.0.1/b.bin"), stays);
    EXPECT_EQ(engine.findFileByKey("1:http://127.0.0.1/a.bin"), nullptr);
}

// A download given up before its first byte leaves no empty file in the cache; a delete check
// that named the file is void with it, so that the download can be placed again. The file is
// looked at through its folder: a folder of the cache that a user made a link to elsewhere is not
// followed, and the file there stays.
TEST_F(CLIDownloadManagerTest, AnEmptyCacheFileOfADownloadGivenUpGoesAndItsDeleteCheckWithIt) {
    QBTimeTestClock clock(5000000000);
    start();
    const std::string key = "0:http://127.0.0.1/a.bin";
    const struct {
        const char* name;
        bool linkedFolder;
    } cases[] = {{"in the cache", false}, {"a linked folder of the cache", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Both rows use the same paths, so the folders of the row before are removed first;
        // otherwise the link could not be made where a real folder stands.
        std::filesystem::remove_all(client.cachePath());
        std::filesystem::remove_all(client.dir.path() + "/elsewhere");
        std::string folder = client.cachePath() + "/0";
        if (c.linkedFolder) {
            client.dir.write("elsewhere/a.bin", "");
            std::filesystem::create_directories(client.cachePath());
            // The cache folder "0" itself is the link, so the path in the record looks like one
            // inside the cache while the file lies outside it.
            ASSERT_EQ(::symlink((client.dir.path() + "/elsewhere").c_str(), folder.c_str()), 0);
            ::lchown(folder.c_str(), 65534, 65534);  // a user's link (as root; otherwise the test's own)
        } else {
            client.dir.write("cache/0/a.bin", "");
        }
        const std::string path = folder + "/a.bin";
        // No progress and a path equal to the check path: the state of a download that was placed
        // but received nothing, with a delete check pending for that same file.
        auto record = addRecord("{\"cid\": 0, \"url\": \"http://127.0.0.1/a.bin\", \"status\": \"PAUSED\", "
                                "\"progress\": 0, \"validPath\": true, \"checkToken\": \"t\", \"path\": \"" +
                                path + "\", \"checkPath\": \"" + path + "\"}");
        auto file = std::make_unique<CLIEngineFakeFile>(client, engine, record);
        file->closeOnUpdate = true;
        ASSERT_TRUE(engine.addFile(key, std::move(file)));
        // Moves just past the update period, so that the pass of each row has a top-down update,
        // the second row's included.
        clock.advanceUsec(CLIDownloadManager::UPDATE_PERIOD_USEC + 1);
        pass();
        EXPECT_EQ(engine.findFileByKey(key), nullptr);
        EXPECT_EQ(QBFileExists(client.dir.path() + "/elsewhere/a.bin"), c.linkedFolder);
        // In the plain row path, token and check path all end up empty. In the linked row all
        // three keep their values, since the file they name was left alone.
        EXPECT_EQ(record->getString(Record::PATH), c.linkedFolder ? path : "");
        EXPECT_EQ(record->getString(Record::CHECK_TOKEN), c.linkedFolder ? "t" : "");
        EXPECT_EQ(record->getString(Record::CHECK_PATH), c.linkedFolder ? path : "");
        // Both rows add a record under the same key, so this one has to go before the next is
        // added.
        client.files.remove(record->getKey());
    }
}

TEST_F(CLIDownloadManagerTest, UploadThrottlingEndsWithTheFirstUpdateOfAnOpenFileOnAProductionInstall) {
    struct Case {
        std::string installPath;
        bool production;
    };
    const std::string dir = client.dir.path();
    // A test or build folder name counts wherever it stands in the path: "TestClient" is found
    // above the last folder, and "RELEASE" in capitals. "build" is not such a name. The temporary
    // folder is part of each path, so its own name must not contain one either.
    const Case cases[] = {
        {dir + "/install", true},    {dir + "/build/install", true}, {dir + "/TestClient/x", false},
        {dir + "/out/Debug", false}, {dir + "/RELEASE", false},
    };
    // The loop leaves the path of its last row behind, which is not a production one; that is why
    // the path is set again before the engine starts.
    for (const Case& c : cases) {
        client.globalData.setString(CLIGlobalData::INSTALL_PATH, c.installPath);
        EXPECT_EQ(CLIDownloadManager::isProductionInstall(client.globalData), c.production) << c.installPath;
    }

    // A production installation without a Mega port: no open file leaves the flag alone, the
    // first update of an open file clears it (and needs no Mega port to do so).
    client.globalData.setString(CLIGlobalData::INSTALL_PATH, dir + "/install");
    QBTimeTestClock clock(9000000000);
    start();
    EXPECT_TRUE(engine.isThrottlingUploads());
    pass();
    EXPECT_TRUE(engine.isThrottlingUploads());
    // The pass before already used up an update with no File open, so the clock must go past the
    // period before the new File gets one.
    clock.advanceSeconds(2);
    CLIEngineFakeFile* file = openFile("1:http://127.0.0.1/a.bin");
    pass();
    EXPECT_EQ(file->updates, 1);
    EXPECT_FALSE(engine.isThrottlingUploads());
}

// ---- Connections ----

// A connection that is not a source: asks to be destroyed when told to.
class FakePeer : public CLIDownloadManager::Peer {
public:
    // Notes which events the engine translated into the two flags; the return value is the request
    // to be destroyed.
    bool update(bool readable, bool writable) override {
        ++updates;
        lastReadable = readable;
        lastWritable = writable;
        return destroy;
    }
    int updates = 0;
    bool lastReadable = false;
    bool lastWritable = false;
    bool destroy = false;
};

// A source with its sockets: registered in the engine's event set and closed with the source.
class FakeSource : public CLIDownloadManager::Source {
public:
    FakeSource(CLIDownloadManagerTest& test, CLIEngineFakeFile& file)
        : Source(&test.client.globalData, &file, &test.client.configuration, 0, test.client.makeRecord()),
          m_file(file) {}
    // Each entry leaves the event set before its socket is closed, so the set does not keep an
    // entry for a closed socket. The engine is reached through the File, which therefore has to
    // outlive the source.
    ~FakeSource() override {
        for (auto& [socket, entry] : sockets) {
            m_file.getDownloadManager().removeTCPSocketEntry(entry);
            QBNetTcpSocketClose(socket);
        }
    }
    void attach(QBNetTcpSocket* s) {
        // The cast fixes the stored address to that of the Peer base. The address of a base can
        // differ from that of the whole object, and the socket's data is meant to be read back as
        // a Peer.
        QBNetTcpSocketSetData(s, static_cast<CLIDownloadManager::Peer*>(this));
        QBNetEventSetEntry* entry = m_file.getDownloadManager().addTCPSocketEntry(s, this);
        QBNetEventSetUpdateEntry(entry, QBNetWantRead);
        sockets.emplace_back(s, entry);
    }
    // Closes another connection's socket, as a side effect of this one's update.
    std::function<void()> sideEffect;

    // The side effect runs inside the update, while the engine is still working through the events
    // of the pass; that is what lets one source close another's socket at the awkward moment.
    bool update(bool, bool) override {
        ++updates;
        if (sideEffect) {
            sideEffect();
        }
        return destroy;
    }
    std::string getDescription() override { return "fake source"; }
    bool isUploading() override { return false; }
    bool isDownloading() override { return true; }
    bool isPeer() override { return false; }
    void stopDownloading() override {}

    int updates = 0;
    bool destroy = false;
    // In the order of attaching, so index 1 is the second socket of a source.
    std::vector<std::pair<QBNetTcpSocket*, QBNetEventSetEntry*>> sockets;

private:
    CLIEngineFakeFile& m_file;
};

// A pooled connection that, like the pool's own, is deleted by its pool inside its update.
class SelfDeletingPooledPeer : public CLIPersistentConnectionPool::PconnPeer {
public:
    SelfDeletingPooledPeer(ICLISourceEngine* dlm, CLIPersistentConnectionPool* pool)
        : PconnPeer(dlm, "key", pool, 0) {}
    // No member may be touched after the delete, so the answer is a constant.
    bool update(bool, bool) override {
        delete this;
        return true;
    }

protected:
    void _endConnection() override {}
};

TEST_F(CLIDownloadManagerTest, PeerAskingToBeDestroyedIsDisposedOfByItsKind) {
    start();
    QBLogCapture capture;

    CLIEngineFakeFile* file = openFile("1:http://127.0.0.1/a.bin");
    // Not put into any list of the File, so the fake File's closeSource deletes it directly.
    auto* source = new FakeSource(*this, *file);
    source->destroy = true;
    // True tells the caller that the peer is gone and must not be used again.
    EXPECT_TRUE(engine._updatePeer(source, QBNetEventReadable));
    ASSERT_EQ(file->closed.size(), 1u);
    // Compares addresses alone; the source itself has been deleted by now.
    EXPECT_EQ(file->closed[0], source);
    EXPECT_TRUE(
        capture.contains("Source 'fake source' requested destruction when updating for "
                         "'http://127.0.0.1/file.bin', closing."));

    // Lives on the stack, so it would be an error for the engine to delete it. The result stays
    // false even when it asks to be destroyed, because a peer of an unknown kind is left in place.
    FakePeer other;
    EXPECT_FALSE(engine._updatePeer(&other, QBNetEventReadable | QBNetEventWritable));
    EXPECT_TRUE(other.lastReadable);
    EXPECT_TRUE(other.lastWritable);
    other.destroy = true;
    // Just the writable event this time, so the readable flag has to fall back to false instead of
    // keeping its earlier value.
    EXPECT_FALSE(engine._updatePeer(&other, QBNetEventWritable));
    EXPECT_FALSE(other.lastReadable);
    EXPECT_TRUE(
        capture.contains("Unrecognized peer type requested destruction when updating from event, ignoring."));

    // The pool has deleted its connection when update returns: the engine must not look at it.
    EXPECT_TRUE(
        engine._updatePeer(new SelfDeletingPooledPeer(&engine.getSourceEngine(), engine.getPool()), 0));
}

// Connected loopback socket pairs whose far ends the test writes to.
class LoopbackPairs {
public:
    // Port 0 lets the system choose a free port, and the near ends connect to the address the
    // listener then reports.
    LoopbackPairs() : m_port(QBNetTcpPortOpen("127.0.0.1:0")) {}
    // Closes the far ends and the listener. The near ends belong to whoever called open().
    ~LoopbackPairs() {
        for (QBNetTcpSocket* s : m_far) {
            QBNetTcpSocketClose(s);
        }
        QBNetTcpPortClose(m_port);
    }
    // The near end (the engine's); the far end stays here.
    QBNetTcpSocket* open() {
        QBNetTcpSocket* nearEnd = QBNetTcpSocketOpen(nullptr, m_port->localHost);
        EXPECT_TRUE(qbtest::driveOpen(nearEnd));
        // The connection has to be waiting at the listener before it is accepted, or there may be
        // nothing to accept yet.
        EXPECT_TRUE(qbtest::waitFor(m_port->sock, POLLIN));
        QBNetTcpSocket* farEnd = QBNetTcpPortAccept(m_port);
        EXPECT_NE(farEnd, nullptr);
        m_far.push_back(farEnd);
        return nearEnd;
    }
    // Makes every near end readable.
    void writeAll() {
        for (QBNetTcpSocket* s : m_far) {
            std::string data = "x";
            QBNetTcpSocketSendString(s, data);
        }
    }

private:
    QBNetTcpPort* m_port;
    std::vector<QBNetTcpSocket*> m_far;
};

// A source destroyed by its first socket's event, and a source whose socket another connection
// closed earlier in the pass: their later events give only the Info line with the remote host,
// and no freed socket is touched (the AddressSanitizer build sees that).
TEST_F(CLIDownloadManagerTest, EventsOfConnectionsClosedEarlierInThePassAreIgnored) {
    start();
    pass();  // the top-down update
    // All four events must lie in one list: two sockets of the first source, one of the closer and
    // one of the victim. An event counts as late here because it was already fetched when its
    // socket was closed. If fewer arrive after 100 tries, the last list is handed over as it is
    // and the checks below fail.
    engine.setWaiter([](QBNetEventSet* es, int64_t, std::list<QBNetEvent>& events) {
        // The writes were sent before the pass; wait until every socket shows them.
        for (int i = 0; i < 100; ++i) {
            events.clear();
            QBNetEventSetWait(es, 10000, events);
            if (events.size() >= 4) {
                break;
            }
        }
        return !events.empty();
    });

    LoopbackPairs pairs;
    CLIEngineFakeFile* file = openFile("1:http://127.0.0.1/a.bin");
    // Two sockets on one source: the first event destroys it and closes both, which leaves the
    // second event without a peer.
    auto* destroyed = new FakeSource(*this, *file);
    destroyed->attach(pairs.open());
    destroyed->attach(pairs.open());
    destroyed->destroy = true;
    auto* closer = new FakeSource(*this, *file);
    closer->attach(pairs.open());
    FakeSource victim(*this, *file);
    victim.attach(pairs.open());
    // The hosts are read now because these sockets are closed by the time the pass is over.
    const std::string firstHost = QBNetTcpSocketGetRemoteHost(destroyed->sockets[1].first);
    const std::string victimHost = QBNetTcpSocketGetRemoteHost(victim.sockets[0].first);
    closer->sideEffect = [&victim, this] {
        for (auto& [socket, entry] : victim.sockets) {
            engine.removeTCPSocketEntry(entry);
            QBNetTcpSocketClose(socket);
        }
        // Emptied so that the victim's destructor does not remove the entries and close the
        // sockets again.
        victim.sockets.clear();
    };
    pairs.writeAll();

    QBLogCapture capture;
    pass();
    // One close for two events: the second event of the destroyed source did not reach a source
    // any more.
    EXPECT_EQ(file->closed.size(), 1u);
    EXPECT_EQ(closer->updates, 1);
    EXPECT_EQ(victim.updates, 0);
    // One line for the second socket of the destroyed source and one for the victim's socket.
    EXPECT_EQ(capture.count("Received a TCP event for a closed peer '"), 2u);
    EXPECT_TRUE(capture.contains("Received a TCP event for a closed peer '" + firstHost + "', ignoring."));
    EXPECT_TRUE(capture.contains("Received a TCP event for a closed peer '" + victimHost + "', ignoring."));
    // The File neither lists nor closed this source, so the test deletes it while the File and the
    // engine it refers to still exist.
    delete closer;
}

// ---- Small operations ----

TEST_F(CLIDownloadManagerTest, PeerTextsSplitIntoAddressAndGuid) {
    struct Case {
        std::string peer;
        bool ok;
        std::string address, guid, warning;
    };
    // The GUID takes hex digits in both cases and may be empty; "xyz" is refused with its own
    // warning. Text after the closing bracket is ignored, but the bracket has to be there.
    const Case cases[] = {
        {"0123456789abcdefABCDEF0123456789(TCP4:127.0.0.1:8000)", true, "127.0.0.1:8000",
         "0123456789abcdefABCDEF0123456789", ""},
        {"(TCP4:127.0.0.1:1)", true, "127.0.0.1:1", "", ""},
        {"ab(TCP4:1.2.3.4:5)trailing", true, "1.2.3.4:5", "ab", ""},
        {"ab(TCP6:1.2.3.4:5)", false, "", "", "Invalid peer: ab(TCP6:1.2.3.4:5)"},
        {"xyz(TCP4:1.2.3.4:5)", false, "", "", "Invalid GUID: xyz"},
        {"ab(TCP4:1.2.3.4:5", false, "", "", "Invalid peer: ab(TCP4:1.2.3.4:5"},
        {"", false, "", "", "Invalid peer: "},
    };
    for (const Case& c : cases) {
        QBLogCapture capture;
        // Filled beforehand, so the rows that fail also prove that both outputs are emptied and do
        // not keep old values.
        std::string address = "old", guid = "old";
        EXPECT_EQ(CLIParsePeer(c.peer, address, guid), c.ok) << c.peer;
        EXPECT_EQ(address, c.address) << c.peer;
        EXPECT_EQ(guid, c.guid) << c.peer;
        if (!c.warning.empty()) {
            EXPECT_TRUE(capture.contains(c.warning)) << c.peer;
        }
        if (c.ok) {
            EXPECT_EQ(CLIMakePeer(guid, address), c.peer.substr(0, c.peer.find(')') + 1));
        }
    }
}

TEST_F(CLIDownloadManagerTest, PauseReasonsAreFoundByTheirExactName) {
    using Reason = CLIDownloadManager::PauseReason;
    // Compares addresses, because the lookup returns a reference to the one shared object of each
    // reason and not a copy.
    EXPECT_EQ(&Reason::getInstance("user"), &Reason::USER);
    EXPECT_EQ(&Reason::getInstance("HTTP_503"), &Reason::HTTP_503);
    EXPECT_EQ(&Reason::getInstance(""), &Reason::NONE);
    QBLogCapture capture;
    // A different case is an unknown name: it gives NONE as the empty name does, but with a line
    // in the log.
    EXPECT_EQ(&Reason::getInstance("User"), &Reason::NONE);
    EXPECT_EQ(Reason::getInstance("User").toString(), "");
    EXPECT_TRUE(capture.contains("Could not find pause reason with name 'User'"));
}

TEST_F(CLIDownloadManagerTest, PartialDownloadNeedsOneHashBlock) {
    struct Case {
        const char* json;
        bool partial;
        bool warned;
    };
    // A negative block size is replaced by 262144 with a warning, so 262144 bytes are enough and
    // 262143 are not. With a block of 1048576 one byte less is too little. A complete file counts
    // with no progress at all, and the missing warning shows that its block size is not looked at.
    const Case cases[] = {
        {R"({"status":"PAUSED","hashBlockSize":-1,"progress":262144})", true, true},
        {R"({"status":"PAUSED","hashBlockSize":-1,"progress":262143})", false, true},
        {R"({"status":"PAUSED","hashBlockSize":0,"progress":262144})", true, false},
        {R"({"status":"PAUSED","hashBlockSize":1048576,"progress":1048575})", false, false},
        {R"({"status":"COMPLETE","hashBlockSize":-1,"progress":0})", true, false},
    };
    for (const Case& c : cases) {
        QBLogCapture capture;
        EXPECT_EQ(CLIEngineQueue::isFilePartiallyDownloaded(*client.makeRecord(c.json)), c.partial)
            << c.json;
        EXPECT_EQ(capture.contains("Unexpected negative hash block size -1."), c.warned) << c.json;
    }
    QBLogCapture capture;
    // A null record is answered with false and a line in the log.
    EXPECT_FALSE(CLIEngineQueue::isFileDownloading(nullptr));
    EXPECT_TRUE(capture.contains("FileAttributes pointer is NULL"));
}

TEST_F(CLIDownloadManagerTest, InvariantTestWarnsOnChannelQbAboutNegativeConnectingCount) {
    QBLogCapture capture;
    // Takes the count from zero to -1, the state the check must report. It is put back right after
    // test(), so the rest of the fixture's life sees a valid count.
    engine.adjustConnectingTCPConnections(-1);
    engine.test();
    engine.adjustConnectingTCPConnections(1);
    bool found = false;
    for (const QBLogCapture::Line& line : capture.lines()) {
        if (line.text.find(
                "CLIDownloadManager invariant failed; (_numberOfConnectingTCPConnections >= 0) is not "
                "true.") != std::string::npos) {
            found = true;
            EXPECT_EQ(line.channel, QBLogChannelId::QB);
        }
    }
    EXPECT_TRUE(found);
}

// ---- The real thread under the online manager ----

TEST(CLIDownloadManagerThreadTest, OnlineManagerStartsAndStopsTheEngineCleanly) {
    // The online manager makes its SSL context from the root certificates at its construction.
    QBTestRootCerts roots;
    QBLog::channelConfig().setFilterFromString("*,WARN+ ; CLI_DOWNLOAD_MANAGER,*");
    // Set up before the client and the manager, so it is still there when they are destroyed.
    QBTestThreadTable threads;
    CLIDownloadTestClient client;
    client.globalData.setString(CLIGlobalData::INSTALL_PATH, client.dir.path());
    QBLogCapture capture;
    {
        CLIOnlineManager online(client.sharedData, client.globalData, nullptr, client.configuration,
                                &client.files, nullptr, nullptr, nullptr);
        online.start("CLIOnlineManager");
        // One deadline for both waits below, so the second gets what the first has left of the ten
        // seconds.
        const auto end = SteadyClock::now() + std::chrono::seconds(10);
        // The engine publishes its signal host when its thread starts up, so a text here means
        // that the thread is running.
        while (client.globalData.getString(CLIGlobalData::DOWNLOAD_MANAGER_SIGNAL_HOST).empty() &&
               SteadyClock::now() < end) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        ASSERT_FALSE(client.globalData.getString(CLIGlobalData::DOWNLOAD_MANAGER_SIGNAL_HOST).empty());
        // A command reaches the running engine.
        client.sharedData.enqueue(CLISharedData::DOWNLOAD_MANAGER_QUEUE, "notfound\r\n\r\n");
        // The command is handled on the engine's thread, so the log is polled until the line
        // appears.
        while (!capture.contains("Received unrecognized command 'notfound'") && SteadyClock::now() < end) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        EXPECT_TRUE(capture.contains("Received unrecognized command 'notfound'"));
        online.stop(true);
    }
    // Checked after the manager is stopped and destroyed: the engine must have withdrawn its
    // signal address, so that nobody signals a port that is gone, and its receive rate must be
    // back at zero.
    EXPECT_TRUE(client.globalData.getString(CLIGlobalData::DOWNLOAD_MANAGER_SIGNAL_HOST).empty());
    EXPECT_EQ(client.globalData.calc64(CLIGlobalData::RECV_CURRENT_BYTES_SEC), 0);
    // A failed internal check during start, work or stop would leave such a line, even where the
    // values above look right.
    for (const QBLogCapture::Line& line : capture.lines()) {
        EXPECT_EQ(line.text.find("Expected condition false"), std::string::npos) << line.text;
    }
    QBLog::channelConfig().setFilterFromString("");
}

}  // namespace
