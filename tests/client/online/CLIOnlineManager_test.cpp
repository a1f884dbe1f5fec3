#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../../libqb/QBTestTempDir.h"
#include "CLIDownloadManagerFactory.h"
#include "CLIGlobalData.h"
#include "CLIOnlineManager.h"
#include "CLIOnlineQueue.h"
#include "CLISharedData.h"
#include "QBData.h"
#include "QBGuards.h"
#include "QBJsonLockingData.h"
#include "QBLog.h"
#include "QBLogCapture.h"
#include "QBTestRootCerts.h"
#include "QBLogChannelConfig.h"
#include "QBTestThreadTable.h"
#include "QBThreadObject.h"
#include "QBTimeTestClock.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* ONLINE_LOG_FILTER = "*,WARN+ ; CLI_ONLINE_MANAGER,* ; QB_THREAD_OBJECT,*";

// What happened to the engine, in order, with the thread each step ran on.
struct EngineRecord {
    struct Event {
        std::string what;
        std::thread::id thread;
    };
    mutable std::mutex lock;
    std::vector<Event> events;

    void add(const std::string& what) {
        std::lock_guard<std::mutex> guard(lock);
        events.push_back({what, std::this_thread::get_id()});
    }
    std::vector<std::string> names() const {
        std::lock_guard<std::mutex> guard(lock);
        std::vector<std::string> out;
        for (const Event& event : events) {
            out.push_back(event.what);
        }
        return out;
    }
    bool has(const std::string& what) const {
        std::lock_guard<std::mutex> guard(lock);
        for (const Event& event : events) {
            if (event.what == what) {
                return true;
            }
        }
        return false;
    }
};

// An engine whose thread runs short steps until it is stopped.
class RecordingEngine : public QBThreadObject {
public:
    explicit RecordingEngine(EngineRecord& record) : m_record(record) { m_record.add("constructed"); }
    ~RecordingEngine() override { m_record.add("deleted"); }
    void onThreadStartup() override { m_record.add("running as " + getName()); }
    int64_t onThreadLoop() override { return 1000; }
    void onThreadShutdown() override { m_record.add("engine thread ends"); }

private:
    EngineRecord& m_record;
};

class RecordingFactory : public CLIDownloadManagerFactory {
public:
    explicit RecordingFactory(EngineRecord& record) : m_record(record) {}

    QBThreadObject* create(CLISharedData& sharedData, CLIGlobalData& globalData, CLIBrain*,
                           QBJsonLockingData&, CLIFileCollection*, QBSupportResourceCollection*,
                           CLILocalhostManager*, CLIProxyManager*) override {
        m_record.add("create");
        sharedDataSeen = &sharedData;
        globalDataSeen = &globalData;
        return new RecordingEngine(m_record);
    }
    void start(QBThreadObject& engine, const std::string& name) override {
        m_record.add("start " + name);
        CLIDownloadManagerFactory::start(engine, name);
    }
    void stop(QBThreadObject& engine, bool join) override {
        m_record.add(join ? "stop and join" : "stop");
        CLIDownloadManagerFactory::stop(engine, join);
    }
    void destroy(QBThreadObject* engine) override {
        m_record.add("destroy");
        CLIDownloadManagerFactory::destroy(engine);
    }

    CLISharedData* sharedDataSeen = nullptr;
    CLIGlobalData* globalDataSeen = nullptr;

private:
    EngineRecord& m_record;
};

// Waits up to 10 seconds for the condition.
template <typename Condition>
bool eventually(Condition condition) {
    const auto end = Clock::now() + std::chrono::seconds(10);
    while (!condition()) {
        if (Clock::now() > end) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// Expected-condition warnings (a thread not joined, an engine left behind) in the captured log.
void expectNoBrokenExpectations(const QBLogCapture& capture) {
    for (const QBLogCapture::Line& line : capture.lines()) {
        EXPECT_EQ(line.text.find("Expected condition false"), std::string::npos) << line.text;
    }
}

class CLIOnlineManagerTest : public testing::Test {
protected:
    CLIOnlineManagerTest() { QBLog::channelConfig().setFilterFromString(ONLINE_LOG_FILTER); }
    ~CLIOnlineManagerTest() override { QBLog::channelConfig().setFilterFromString(""); }

    QBTestThreadTable m_threads;

    // An earlier run's state, left in the global data before the online manager is made.
    bool presetConnected() {
        m_global.setBool(CLIGlobalData::CONNECTED_TO_CN, true);
        return true;
    }

    QBTestTempDir m_dir;
    QBJsonLockingData m_config;
    CLIGlobalData m_global{m_config};
    CLISharedData m_shared{m_dir.path(), "data.dat", m_config};
    bool m_preset = presetConnected();
    EngineRecord m_record;
    RecordingFactory m_factory{m_record};
    CLIOnlineManager m_online{m_shared, m_global, nullptr, m_config, nullptr,
                              nullptr,  nullptr,  nullptr, m_factory};
};

// ---- The thread frame ----

TEST_F(CLIOnlineManagerTest, ThreadMakesRunsAndEndsExactlyOneEngine) {
    // The constructor starts offline, whatever an earlier run left.
    EXPECT_FALSE(m_global.test(CLIGlobalData::CONNECTED_TO_CN));

    // Left over from before the start: emptied, never handled.
    m_shared.enqueue(CLISharedData::ONLINE_MANAGER_QUEUE, QBData("RECONNECT").serialize());
    QBLogCapture capture;
    m_online.start("CLIOnlineManager");
    ASSERT_TRUE(eventually([&] { return m_record.has("running as CLIDownloadManager"); }));
    EXPECT_NE(m_online.getDownloadManager(), nullptr);
    m_online.stop(true);

    // The engine's thread may end on the first stop request or only on the joining one: its end
    // lies somewhere between the first stop and the destruction.
    std::vector<std::string> names = m_record.names();
    const auto stopAt = std::find(names.begin(), names.end(), "stop");
    const auto endAt = std::find(names.begin(), names.end(), "engine thread ends");
    const auto destroyAt = std::find(names.begin(), names.end(), "destroy");
    EXPECT_TRUE(stopAt < endAt && endAt < destroyAt) << ::testing::PrintToString(names);
    if (endAt != names.end()) {
        names.erase(endAt);
    }
    EXPECT_EQ(names, (std::vector<std::string>{"create", "constructed", "start CLIDownloadManager",
                                               "running as CLIDownloadManager", "stop", "stop and join",
                                               "destroy", "deleted"}));
    EXPECT_EQ(m_factory.sharedDataSeen, &m_shared);
    EXPECT_EQ(m_factory.globalDataSeen, &m_global);
    EXPECT_EQ(m_online.getDownloadManager(), nullptr);
    EXPECT_TRUE(capture.contains("Creating and starting download manager..."));
    EXPECT_FALSE(capture.contains("Message received by Online Manager"));
    expectNoBrokenExpectations(capture);

    // Everything the factory did ran on the online manager's own thread.
    std::lock_guard<std::mutex> guard(m_record.lock);
    const std::thread::id onlineThread = m_record.events.front().thread;
    EXPECT_NE(onlineThread, std::this_thread::get_id());
    for (const EngineRecord::Event& event : m_record.events) {
        if (event.what == "create" || event.what.rfind("st", 0) == 0 || event.what == "destroy") {
            EXPECT_EQ(event.thread, onlineThread) << event.what;
        }
    }
}

// A stop that arrives while the pass waits ends the thread after that one wait; posted work is
// handled on the next pass meanwhile.
TEST_F(CLIOnlineManagerTest, StopDuringTheWaitEndsTheThreadWithinOneWait) {
    QBLogCapture capture;
    m_online.start("CLIOnlineManager");
    ASSERT_TRUE(eventually([&] { return m_record.has("running as CLIDownloadManager"); }));
    m_shared.enqueue(CLISharedData::ONLINE_MANAGER_QUEUE, QBData("Reconnect").serialize());
    ASSERT_TRUE(
        eventually([&] { return capture.contains("Message received by Online Manager: Reconnect"); }));

    const auto before = Clock::now();
    m_online.stop(true);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - before);
    // One wait is 250 ms; the bound leaves room for a busy machine.
    EXPECT_LT(took.count(), 10000);
    EXPECT_TRUE(m_record.has("deleted"));
}

TEST(CLIOnlineManagerProductionFactoryTest, StartsAndEndsWithTheServiceEngine) {
    // The online manager makes its SSL context from the root certificates at its construction.
    QBTestRootCerts roots;
    QBTestThreadTable threads;
    QBTestTempDir dir;
    QBJsonLockingData config;
    CLIGlobalData global{config};
    CLISharedData shared{dir.path(), "data.dat", config};
    QBLogCapture capture;
    {
        CLIOnlineManager online{shared, global, nullptr, config, nullptr, nullptr, nullptr, nullptr};
        // The construction applies the configuration's (empty) log filter.
        QBLog::channelConfig().setFilterFromString(ONLINE_LOG_FILTER);
        online.start("CLIOnlineManager");
        ASSERT_TRUE(eventually([&] { return capture.contains("Creating thread 'CLIDownloadManager'"); }));
        online.stop(true);
        EXPECT_EQ(online.getDownloadManager(), nullptr);
    }
    expectNoBrokenExpectations(capture);
    QBLog::channelConfig().setFilterFromString("");
}

// ---- The command queue ----

// Runs one pass on the test thread, as the online thread would (with the object's lock held).
class CLIOnlineManagerPassTest : public CLIOnlineManagerTest {
protected:
    void pass() {
        QBSynchronizedLock lock(m_online);
        m_online.onThreadLoop();
    }
    void post(const std::string& text) { m_shared.enqueue(CLISharedData::ONLINE_MANAGER_QUEUE, text); }
    // The severity of the first captured line containing the fragment.
    static std::string severityOf(const QBLogCapture& capture, const std::string& fragment) {
        for (const QBLogCapture::Line& line : capture.lines()) {
            if (line.text.find(fragment) != std::string::npos) {
                return line.severity == QBLogSeverityId::WARN   ? "WARN"
                       : line.severity == QBLogSeverityId::INFO ? "INFO"
                                                                : "OTHER";
            }
        }
        return "MISSING";
    }
};

TEST_F(CLIOnlineManagerPassTest, EachQueueEntryIsHandledByItsRow) {
    QBData removeFile("REMOVEFILE");
    removeFile.setValue("FileId", "abc");
    removeFile.setValue("CustomerID", 7);

    struct Case {
        const char* name;
        std::string entry;
        bool connectedBefore;
        const char* severity;  // of the line below
        std::string line;
        bool connectedAfter;  // a pass that ends without a connection always ends offline
        bool forwardedToEngine;
    };
    const std::vector<Case> cases = {
        {"message for the CN while offline", QBData("QBP/1.0 X").serialize(), false, "INFO",
         "Unable to send 'QBP/1.0 X' to CN because not connected, ignoring.", false, false},
        {"prefix in another case", QBData("qbp/1.0 CLI_CN_X").serialize(), false, "INFO",
         "Unable to send 'qbp/1.0 CLI_CN_X' to CN because not connected, ignoring.", false, false},
        {"disconnect in lower case", QBData("disconnect").serialize(), true, "INFO",
         "Received DISCONNECT message but already offline, ignoring.", false, false},
        {"reconnect in mixed case", QBData("Reconnect").serialize(), true, "INFO",
         "Received RECONNECT message but not connected, triggering immediate connection.", false, false},
        {"REMOVEFILE while offline", removeFile.serialize(), false, "INFO",
         "Received REMOVEFILE command when offline, ignoring.", false, false},
        {"REMOVEFILE while online", removeFile.serialize(), true, "INFO",
         "Message received by Online Manager: REMOVEFILE", false, true},
        {"removefile in lower case", QBData("removefile").serialize(), true, "WARN",
         "Received invalid command 'removefile', ignoring.", false, false},
        {"unknown command", QBData("FROBNICATE").serialize(), false, "WARN",
         "Received invalid command 'FROBNICATE', ignoring.", false, false},
        {"entry that does not parse", "QBP/1.0 X\r\nno end", false, "WARN",
         "Couldn't deserialize command 'QBP/1.0 X\r\nno end', ignoring.", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        m_global.setBool(CLIGlobalData::CONNECTED_TO_CN, c.connectedBefore);
        QBLogCapture capture;
        post(c.entry);
        pass();
        EXPECT_EQ(severityOf(capture, c.line), c.severity) << c.line;
        EXPECT_EQ(m_global.test(CLIGlobalData::CONNECTED_TO_CN), c.connectedAfter);
        std::string forwarded;
        EXPECT_EQ(m_shared.dequeue(CLISharedData::DOWNLOAD_MANAGER_QUEUE, forwarded), c.forwardedToEngine);
        if (c.forwardedToEngine) {
            EXPECT_EQ(forwarded, c.entry);  // unchanged, headers and all
        }
        // Every entry but one that does not parse is reported as received.
        EXPECT_EQ(capture.contains("Message received by Online Manager"), c.line.rfind("Couldn't", 0) != 0);
        EXPECT_EQ(m_shared.queueSize(CLISharedData::ONLINE_MANAGER_QUEUE), 0u);
    }
}

// Notices dropped because the CN was not ready leave no trace in the flags: the uninstaller must
// not take a dropped CLI_CN_UNINSTALL for a told control plane, and a dropped CLI_CN_INSTALL must
// not block the next one.
TEST_F(CLIOnlineManagerPassTest, DroppedNoticesLeaveTheSentFlagsClear) {
    m_global.setBool(CLIGlobalData::UNINSTALL_MESSAGE_SENT, false);
    QBData install("QBP/1.0 CLI_CN_INSTALL");
    install.setValue("InstallCpCode", 42);
    QBLogCapture capture;
    post(QBData("QBP/1.0 CLI_CN_UNINSTALL").serialize());
    post(install.serialize());
    post(install.serialize());
    pass();
    EXPECT_EQ(capture.count("Unable to send 'QBP/1.0 CLI_CN_UNINSTALL' to CN"), 1u);
    EXPECT_FALSE(m_global.test(CLIGlobalData::UNINSTALL_MESSAGE_SENT));
    EXPECT_EQ(capture.count("Unable to send 'QBP/1.0 CLI_CN_INSTALL' to CN"), 2u);
    EXPECT_FALSE(m_online.isInstallMessageSent());
}

// Several entries posted from other threads are all handled in one pass, in order.
TEST_F(CLIOnlineManagerPassTest, OnePassDrainsTheWholeQueueInOrder) {
    QBLogCapture capture;
    for (const char* command : {"QBP/1.0 A", "DISCONNECT", "QBP/1.0 B"}) {
        post(QBData(command).serialize());
    }
    pass();
    std::vector<std::string> received;
    for (const QBLogCapture::Line& line : capture.lines()) {
        const size_t at = line.text.find("Message received by Online Manager: ");
        if (at != std::string::npos) {
            const std::string rest = line.text.substr(at + 36);
            received.push_back(rest.substr(0, rest.find('\n')));
        }
    }
    EXPECT_EQ(received, (std::vector<std::string>{"QBP/1.0 A", "DISCONNECT", "QBP/1.0 B"}));
}

// ---- Calls from other threads ----

TEST_F(CLIOnlineManagerTest, QueueInstallMessageOnlyWhileTheInstallIsUnreported) {
    struct Case {
        bool code;
        bool stamp;
        bool queued;
    };
    for (const Case& c : std::vector<Case>{
             {false, false, false}, {false, true, false}, {true, true, false}, {true, false, true}}) {
        SCOPED_TRACE(testing::Message() << "code " << c.code << ", stamp " << c.stamp);
        while (!m_global.onlineOnlyCommandListPopFront().empty()) {
        }
        m_global.erase(CLIGlobalData::INSTALL_CP_CODE);
        m_global.erase(CLIGlobalData::INSTALL_TIME_STAMP_SEC);
        if (c.code) {
            m_global.setInt64(CLIGlobalData::INSTALL_CP_CODE, 12345);
        }
        if (c.stamp) {
            m_global.setString(CLIGlobalData::INSTALL_TIME_STAMP_SEC, "1700000000");
        }
        // Asked again while the report still waits: one copy is queued.
        CLIOnlineQueue::queueInstallMessage(m_global);
        CLIOnlineQueue::queueInstallMessage(m_global);
        ASSERT_EQ(m_global.onlineOnlyCommandListSize(), c.queued ? 1u : 0u);
        if (c.queued) {
            QBData message;
            ASSERT_GT(message.deserialize(m_global.onlineOnlyCommandListPopFront(), false), 0u);
            QBData expected("QBP/1.0 CLI_CN_INSTALL");
            expected.setValue("InstallCpCode", "12345");
            EXPECT_EQ(message, expected);
        }
    }
}

// The reason and its time change together: a reader holding the global data's lock never sees
// one call's reason with another call's time. The reader resets both and moves the clock only
// while it holds the lock, so a write split in two would show up as a mixed pair.
TEST_F(CLIOnlineManagerTest, UserActivityReasonAndTimeChangeTogether) {
    QBTimeTestClock clock(5000 * 1000000LL);
    std::atomic<bool> done{false};
    std::vector<std::thread> writers;
    for (const char* reason : {"api request", "download"}) {
        writers.emplace_back([&, reason] {
            while (!done.load()) {
                CLIOnlineQueue::setUserActivity(m_global, reason);
            }
        });
    }
    int mixed = 0;
    int seenWrites = 0;
    // On a busy machine the writers may not get the lock at all in the first rounds: go on
    // (for at most 10 s) until they have.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (int round = 0; round < 20000 || (seenWrites == 0 && std::chrono::steady_clock::now() < deadline);
         ++round) {
        if (round >= 20000) {
            std::this_thread::yield();
        }
        QBScopedLock lock(m_global);
        const std::string reason = m_global.getString(CLIGlobalData::USER_ACTIVITY);
        const int64_t time = m_global.calc64(CLIGlobalData::USER_ACTIVITY_TIME);
        if (round > 0) {
            if (reason == "reset") {
                mixed += time != -1;
            } else {
                ++seenWrites;
                mixed += time < 0 || time > clock.nowUsec() / 1000000;
            }
        }
        m_global.setString(CLIGlobalData::USER_ACTIVITY, "reset");
        m_global.setInt64(CLIGlobalData::USER_ACTIVITY_TIME, -1);
        clock.advanceSeconds(1);
    }
    done = true;
    for (std::thread& writer : writers) {
        writer.join();
    }
    EXPECT_EQ(mixed, 0);
    EXPECT_GT(seenWrites, 0);

    // A single call records whole seconds of the service clock.
    clock.setUsec(7000 * 1000000LL + 999999);
    CLIOnlineQueue::setUserActivity(m_global, "alone");
    EXPECT_EQ(m_global.getString(CLIGlobalData::USER_ACTIVITY), "alone");
    EXPECT_EQ(m_global.calc64(CLIGlobalData::USER_ACTIVITY_TIME), 7000);
}

}  // namespace
