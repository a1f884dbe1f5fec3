/*
 * Checks when a client with little use goes offline and what brings it back, using a test clock
 * and scripted random draws in place of real time and chance. Utility falls as user inactivity
 * grows; once it is under the threshold, a grace period runs and then a bit is set in
 * OFFLINE_REASONS. Activity, files to share, the online mode or a status-check timer remove that
 * bit again. Most tests call the manager's single steps directly and move the clock between calls,
 * while the last runs whole passes. A timer whose start is 0 is not running.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <memory>
#include <string>

#include "../download/CLIDownloadTestSupport.h"
#include "CLIGlobalData.h"
#include "CLIIdleEngineFactory.h"
#include "CLIOnlineManager.h"
#include "CLIOnlineQueue.h"
#include "CLITestOnlineManager.h"
#include "CLIOnlineMode.h"
#include "CLISharedData.h"
#include "QBData.h"
#include "QBGuards.h"
#include "QBJsonLockingData.h"
#include "QBLog.h"
#include "QBLogCapture.h"
#include "QBLogChannelConfig.h"
#include "QBTestUnits.h"
#include "QBTimeTestClock.h"

namespace {

constexpr const char* UTILITY_LOG_FILTER = "*,WARN+ ; CLI_ONLINE_MANAGER,*";
using qbtest::SECOND;

class CLIOnlineManagerUtilityTest : public testing::Test {
protected:
    // Sets up short inactivity bounds of 10 and 20 seconds with a threshold of 50 percent, so a
    // few seconds on the clock decide a case. Mode 1 is the one in which sharing and inactivity
    // matter; mode 0 is always online.
    CLIOnlineManagerUtilityTest() {
        QBLog::channelConfig().setFilterFromString(UTILITY_LOG_FILTER);
        QBJsonLockingData& config = m_client.configuration;
        config.setString("LogFilterString", UTILITY_LOG_FILTER);
        config.setInt64("MaxCnReconSec", 1800);
        config.setInt64("ClientINIRefreshRate", 3600);
        config.setInt64("OnlineMode", 1);
        config.setInt64("UtilityThreshold", 50);
        config.setInt64("UtilityCheckPeriodSec", 60);
        config.setInt64("MinUserInactivityTimeSec", 10);
        config.setInt64("MaxUserInactivityTimeSec", 20);
        setUploads(true);
        m_online =
            std::make_unique<CLITestOnlineManager>(m_client.sharedData, m_client.globalData, nullptr, config,
                                                   &m_client.files, nullptr, nullptr, nullptr, m_factory);
        // Draws come from the queue in order, and 0 is returned once it is empty, so a test that
        // does not care about jitter gets none.
        m_online->setRandomSource([this] {
            if (m_draws.empty()) {
                return 0;
            }
            const int draw = m_draws.front();
            m_draws.pop_front();
            return draw;
        });
    }
    // Shutdown needs the lock, and the block releases it before reset() destroys the manager that
    // owns it.
    ~CLIOnlineManagerUtilityTest() override {
        {
            QBSynchronizedLock lock(*m_online);
            m_online->onThreadShutdown();
        }
        m_online.reset();
        QBLog::channelConfig().setFilterFromString("");
    }

    // The license is accepted in both cases, so the pause setting alone decides whether uploads
    // count. A time of -1 pauses them, and a missing entry means they are on.
    void setUploads(bool enabled) {
        m_client.globalData.setBool(CLIGlobalData::EULA_ACCEPTED, true);
        if (enabled) {
            m_client.globalData.erase(CLIGlobalData::USER_SETTING_UPLOADS_PAUSED_UNTIL_TIME);
        } else {
            m_client.globalData.setInt64(CLIGlobalData::USER_SETTING_UPLOADS_PAUSED_UNTIL_TIME, -1);
        }
    }
    void addRecord(const std::string& url, const std::string& status) {
        // Both strings are pasted into the JSON without escaping, so they must not contain quotes
        // or backslashes.
        auto record = m_client.makeRecord(R"({"cid":5,"url":")" + url + R"(","status":")" + status + R"("})");
        m_client.files.add(record->getKey(), record);
    }
    int64_t reasons() { return m_client.globalData.calc64(CLIGlobalData::OFFLINE_REASONS); }
    // The number a log line carries after the prefix; -1 when no line has it.
    static double numberAfter(const QBLogCapture& capture, const std::string& prefix) {
        for (const QBLogCapture::Line& line : capture.lines()) {
            const size_t at = line.text.find(prefix);
            if (at != std::string::npos) {
                // Reads the leading number and ignores the text after it. The first matching line
                // wins, so callers clear the capture before the check they want to measure. A
                // prefix that is not followed by a number makes stod throw.
                return std::stod(line.text.substr(at + prefix.size()));
            }
        }
        return -1;
    }
    // What AUTH_STATUS does to the utility-check timer.
    void armUtilityCheck() {
        m_online->m_utilityTimer.duration = 60 * SECOND;
        m_online->m_utilityTimer.restart();
    }

    // Declared first so that it is in place before the client and the manager are built, and goes
    // away after them. The start value is far from 0, because a timer started at 0 would look
    // stopped.
    QBTimeTestClock m_clock{1700000000 * SECOND};
    CLIDownloadTestClient m_client;
    CLIIdleEngineFactory m_factory;
    std::deque<int> m_draws;
    std::unique_ptr<CLITestOnlineManager> m_online;
};

// ---- The utility ----

TEST_F(CLIOnlineManagerUtilityTest, UtilityFromInactivityAndSharing) {
    struct Case {
        const char* name;
        int64_t inactiveSec;  // after the inactivity timer started
        int64_t minSec;
        int64_t maxSec;
        int64_t minAfterStart;  // Min set after the timer started; 0 keeps it
        int64_t threshold;
        bool uploads;
        int64_t mode;
        bool shareableFile;
        bool passes;
        double utility;  // -1: not computed
        const char* line;  // a line the check logs; empty: none required
    };
    // The expected values follow (Max - idle) / (Max - Min), held between 0 and 1, and are
    // compared with the threshold as a percentage. With bounds 10 and 20, 12 seconds idle gives
    // 8/10 = 0.8, which passes 50, while 17 seconds gives 0.3 and fails. Idle for 25 seconds is
    // past Max and gives 0.
    const Case cases[] = {
        {"threshold 0 never computes", 500, 10, 20, 0, 0, true, 1, false, true, -1,
         "Not computing Client utility, because utility threshold is non-positive 0"},
        {"still above the threshold", 12, 10, 20, 0, 50, true, 1, false, true, 0.8, ""},
        {"fallen below the threshold", 17, 10, 20, 0, 50, true, 1, false, false, 0.3, ""},
        {"past Max", 25, 10, 20, 0, 50, true, 1, false, false, 0, ""},
        {"Max below Min: already past Max", 21, 20, 10, 0, 50, true, 1, false, false, 0, ""},
        {"Min raised above Max after the start", 11, 10, 30, 40, 50, true, 1, false, true, 1,
         "Min user inactivity time 40 is not less than max user inactivity time 30"},
        {"uploads paused: only inactivity counts", 17, 10, 20, 0, 50, false, 1, true, false, 0.3, ""},
        {"shareable files pass at once", 25, 10, 20, 0, 50, true, 1, true, true, -1,
         "Online mode 'Shareable Files' and have shareable files, so utility check passes"},
        {"always online", 25, 10, 20, 0, 50, true, 0, false, true, -1,
         "Utility checking is disabled due to online mode 'Always Online'"},
    };
    int file = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QBJsonLockingData& config = m_client.configuration;
        config.setInt64("MinUserInactivityTimeSec", c.minSec);
        config.setInt64("MaxUserInactivityTimeSec", c.maxSec);
        config.setInt64("UtilityThreshold", c.threshold);
        config.setInt64("OnlineMode", 1);
        setUploads(c.uploads);
        m_client.files.clear();
        if (c.shareableFile) {
            addRecord("http://127.0.0.1/f" + std::to_string(++file), "COMPLETE");
        }
        // Each case starts from a stopped timer. The first check only starts it and passes, even
        // with threshold 0 or a file to share, so the clock advance below is exactly the idle time
        // the second check sees.
        m_online->m_inactivityTimer.start = 0;
        QBLogCapture capture;
        EXPECT_TRUE(m_online->checkUtility());
        EXPECT_TRUE(capture.contains("Starting inactivity timer"));
        if (c.minAfterStart != 0) {
            config.setInt64("MinUserInactivityTimeSec", c.minAfterStart);
        }
        // Set only after the timer has started, so that the always-online case also begins with a
        // running timer.
        config.setInt64("OnlineMode", c.mode);
        m_clock.advanceSeconds(c.inactiveSec);
        capture.clear();
        EXPECT_EQ(m_online->checkUtility(), c.passes);
        if (c.utility < 0) {
            EXPECT_FALSE(capture.contains("Client utility "));
        } else {
            EXPECT_NEAR(numberAfter(capture, "Client utility "), c.utility, 1e-9);
        }
        if (*c.line != '\0') {
            EXPECT_TRUE(capture.contains(c.line));
        }
        // Expected only when Min was raised while the timer ran. The case with Min 20 and Max 10
        // from the start must not log it.
        EXPECT_EQ(capture.contains("is not less than max user inactivity time"), c.minAfterStart != 0);
    }
}

// Shows the difference between a stored reason, which is erased when it is read, and work in
// progress, which is reported at each call until it ends.
TEST_F(CLIOnlineManagerUtilityTest, ActivityPassesTheCheckAndIsConsumedOnce) {
    QBLogCapture capture;
    CLIOnlineQueue::setUserActivity(m_client.globalData, "clicked");
    EXPECT_TRUE(m_online->checkUtility());
    EXPECT_TRUE(capture.contains("Resetting inactivity timer due to user activity 'clicked'"));
    EXPECT_FALSE(m_client.globalData.getData().contains(CLIGlobalData::USER_ACTIVITY.toString()));
    EXPECT_EQ(m_online->m_inactivityTimer.start, 0);
    // The reason is gone: the next check starts counting inactivity.
    EXPECT_TRUE(m_online->checkUtility());
    EXPECT_TRUE(capture.contains("Starting inactivity timer"));

    // What the engine is doing counts as activity as long as it lasts, the stored reason first.
    std::string reason;
    m_client.sharedData.enqueue(CLISharedData::DOWNLOAD_MANAGER_QUEUE, QBData("ADDFILE").serialize());
    ASSERT_TRUE(m_online->_takeUserActivity(reason));
    EXPECT_EQ(reason, "DownloadManager has queue items");
    // The queue item is still there, so this also shows the order: a stored reason comes first,
    // then a running download, then queue items.
    addRecord("http://127.0.0.1/running", "DOWNLOADING");
    ASSERT_TRUE(m_online->_takeUserActivity(reason));
    EXPECT_EQ(reason, "Actively downloading file");
    CLIOnlineQueue::setUserActivity(m_client.globalData, "typed");
    ASSERT_TRUE(m_online->_takeUserActivity(reason));
    EXPECT_EQ(reason, "typed");
    ASSERT_TRUE(m_online->_takeUserActivity(reason));
    EXPECT_EQ(reason, "Actively downloading file");
    m_client.files.clear();
    m_client.sharedData.clearQueue(CLISharedData::DOWNLOAD_MANAGER_QUEUE);
    EXPECT_FALSE(m_online->_takeUserActivity(reason));
}

// ---- Going offline ----

TEST_F(CLIOnlineManagerUtilityTest, FailingUtilityGoesOfflineAfterTheGracePeriodUnlessMessagesWait) {
    // Both rounds share one timeline and differ only in the waiting message. Checks fall due at
    // 61, 122, 183 and 244 seconds: the first starts the inactivity timer, the second starts the
    // grace period, the third reports 61 seconds of it, and the fourth finds 122 seconds, more
    // than the 106 allowed.
    for (const bool messageWaits : {false, true}) {
        SCOPED_TRACE(messageWaits ? "a message waits" : "nothing waits");
        m_client.configuration.setInt64("GoOfflineTimeSec", 100);
        m_client.configuration.setInt64("GoOfflineJitterSec", 50);
        m_client.globalData.setInt64(CLIGlobalData::OFFLINE_REASONS, 4);  // another cause's bit
        if (messageWaits) {
            m_client.globalData.onlineOnlyCommandListPushBack(QBData("QBP/1.0 CLI_CN_INSTALL").serialize());
        }
        // A jitter of 50 allows 0 to 50 seconds, hence the modulus 51. The grace period becomes
        // 100 + 6 = 106 seconds.
        m_draws = {57};  // 57 mod 51 = 6
        m_online->m_inactivityTimer.start = 0;
        m_online->m_goOfflineTimer.start = 0;
        // Armed by hand once; after that each check that falls due arms the next. An advance of 61
        // seconds is just over the period of 60.
        armUtilityCheck();
        QBLogCapture capture;

        m_online->handleUtilityOnline();  // the check period has not passed
        EXPECT_FALSE(capture.contains("Starting inactivity timer"));
        m_clock.advanceSeconds(61);
        m_online->handleUtilityOnline();
        EXPECT_TRUE(capture.contains("Starting inactivity timer"));
        m_clock.advanceSeconds(61);
        m_online->handleUtilityOnline();  // 61 s idle, past Max: utility 0
        EXPECT_TRUE(capture.contains("Going offline due to utility threshold in 106 seconds"));
        m_clock.advanceSeconds(61);
        m_online->handleUtilityOnline();
        EXPECT_TRUE(capture.contains("Going offline timer for utility reasons at 61 / 106 seconds"));
        m_clock.advanceSeconds(61);
        m_online->handleUtilityOnline();
        const char* tasksRemain = "Trying to go offline due to being under the utility threshold, but tasks remain";
        if (messageWaits) {
            EXPECT_EQ(capture.count(tasksRemain), 1u);
            EXPECT_EQ(reasons(), 4);
            // With a message waiting the attempt is repeated at the next check, not dropped, and
            // the reasons stay as they were.
            m_clock.advanceSeconds(61);
            m_online->handleUtilityOnline();
            EXPECT_EQ(capture.count(tasksRemain), 2u);
            EXPECT_EQ(reasons(), 4);
            m_client.globalData.onlineOnlyCommandListPopFront();
        } else {
            EXPECT_TRUE(capture.contains("Going offline due to being under the utility threshold for 122 seconds"));
            // Utility is bit 1, added to the 4 that was already there. The three timers are
            // stopped with it, so nothing from this offline decision carries over to the next time
            // online.
            EXPECT_EQ(reasons(), 5);
            EXPECT_EQ(m_online->m_goOfflineTimer.start, 0);
            EXPECT_EQ(m_online->m_utilityTimer.start, 0);
            EXPECT_EQ(m_online->m_inactivityTimer.start, 0);
            // Offline for utility: the online check does nothing more.
            capture.clear();
            m_clock.advanceSeconds(61);
            m_online->handleUtilityOnline();
            EXPECT_TRUE(capture.lines().empty());
        }
    }
}

// The first due check starts the inactivity timer, and the second finds 61 seconds idle, past the
// Max of 20, and starts the grace period. Its 1000 seconds cannot run out here, so only the user's
// click can have stopped it.
TEST_F(CLIOnlineManagerUtilityTest, PassingCheckDisarmsTheGracePeriod) {
    m_client.configuration.setInt64("GoOfflineTimeSec", 1000);
    m_client.configuration.setInt64("GoOfflineJitterSec", 0);
    armUtilityCheck();
    m_clock.advanceSeconds(61);
    m_online->handleUtilityOnline();
    m_clock.advanceSeconds(61);
    m_online->handleUtilityOnline();
    ASSERT_NE(m_online->m_goOfflineTimer.start, 0);
    CLIOnlineQueue::setUserActivity(m_client.globalData, "clicked");
    m_clock.advanceSeconds(61);
    m_online->handleUtilityOnline();
    EXPECT_EQ(m_online->m_goOfflineTimer.start, 0);
    EXPECT_EQ(m_online->m_inactivityTimer.start, 0);
}

// ---- Coming back ----

TEST_F(CLIOnlineManagerUtilityTest, EachWayBackRemovesTheUtilityReasonOnly) {
    struct Case {
        const char* name;
        int64_t mode;
        bool uploads;
        const char* record;  // status of a record to add; empty: none
        const char* activity;
        const char* reason;
    };
    // Each row gives one cause, except the third: there the files do not count because uploads are
    // paused, so the click has to be the reason that is logged.
    const Case cases[] = {
        {"the mode", 0, true, "", "", "online mode 'Always Online'"},
        {"files to share", 1, true, "COMPLETE", "",
         "online mode 'Shareable Files' and we can share files and have files to share"},
        {"files but uploads paused", 1, false, "COMPLETE", "clicked", "user activity 'clicked'"},
        {"user activity", 1, true, "", "clicked", "user activity 'clicked'"},
        {"a running download", 1, true, "DOWNLOADING", "", "user activity 'Actively downloading file'"},
    };
    int file = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        m_client.configuration.setInt64("OnlineMode", c.mode);
        setUploads(c.uploads);
        m_client.files.clear();
        if (*c.record != '\0') {
            addRecord("http://127.0.0.1/g" + std::to_string(++file), c.record);
        }
        if (*c.activity != '\0') {
            CLIOnlineQueue::setUserActivity(m_client.globalData, c.activity);
        }
        // 5 is the utility bit 1 plus another cause's 4. The 4 must survive, so the client may
        // have to stay offline for that cause.
        m_client.globalData.setInt64(CLIGlobalData::OFFLINE_REASONS, 5);
        QBLogCapture capture;
        m_online->handleUtilityOffline();
        EXPECT_TRUE(capture.contains(std::string("Removing utility offline reason due to ") + c.reason));
        EXPECT_EQ(reasons(), 4);
        EXPECT_EQ(m_online->m_inactivityTimer.start, 0);
    }

    // Nothing else: the status-check timer.
    m_client.files.clear();
    m_client.configuration.setInt64("OnlineMode", 1);
    m_client.configuration.setInt64("OnlineStatusCheckTimeSec", 10);
    m_client.configuration.setInt64("OnlineStatusCheckJitterSec", 5);
    // A jitter of 5 allows 0 to 5 seconds, so the wait is 10 + 3 = 13. The first call only starts
    // the timer; at 12 seconds nothing changes, and at 14 the reasons go from 3 to 2.
    m_draws = {9};  // 9 mod 6 = 3
    m_client.globalData.setInt64(CLIGlobalData::OFFLINE_REASONS, 3);
    QBLogCapture capture;
    m_online->handleUtilityOffline();
    EXPECT_TRUE(capture.contains("Going online for a status check in 13 seconds"));
    m_clock.advanceSeconds(12);
    m_online->handleUtilityOffline();
    EXPECT_EQ(reasons(), 3);
    m_clock.advanceSeconds(2);
    m_online->handleUtilityOffline();
    EXPECT_TRUE(capture.contains(
        "Removing utility offline reason due to online status check time threshold reached at 14 seconds"));
    EXPECT_EQ(reasons(), 2);
    EXPECT_EQ(capture.count("Going online for a status check"), 1u);
}

// The offline steps of the pass: the notice at most every 10 s, and going online on the pass
// that removed the last reason.
TEST_F(CLIOnlineManagerUtilityTest, OfflinePassNoticesAndGoesOnlineWhenTheReasonIsGone) {
    // Long enough that the status check cannot fire during the test, which leaves user activity as
    // the only way back.
    m_client.configuration.setInt64("OnlineStatusCheckTimeSec", 100000);
    m_client.configuration.setInt64("OnlineStatusCheckJitterSec", 0);
    m_client.globalData.setBool(CLIGlobalData::SHOULD_CONNECT_TO_CN, false);
    m_client.globalData.setInt64(CLIGlobalData::OFFLINE_REASONS, 1);
    QBLogCapture capture;
    const char* notice = "Not connecting to the CN because of low Client utility and no user activity";
    auto pass = [this] {
        QBSynchronizedLock lock(*m_online);
        m_online->onThreadLoop();
    };
    pass();
    EXPECT_TRUE(capture.contains("Going online for a status check in 100000 seconds"));
    // Passes run at 0, 3, 6 and so on up to 24 seconds. Two notices fit a timer that starts
    // silently at the first pass and logs at 12 and 24; one at 0 as well would make three.
    for (int i = 0; i < 8; ++i) {
        m_clock.advanceSeconds(3);
        pass();
    }
    EXPECT_EQ(capture.count(notice), 2u);
    EXPECT_FALSE(m_client.globalData.test(CLIGlobalData::SHOULD_CONNECT_TO_CN));

    capture.clear();
    CLIOnlineQueue::setUserActivity(m_client.globalData, "clicked");
    pass();
    const auto lines = capture.lines();
    // The size of the list stands for "not found", so the two assertions below catch a missing
    // line before the order is compared. The order matters because the reason has to be removed
    // before the same pass can see that none are left.
    size_t removed = lines.size();
    size_t online = lines.size();
    for (size_t i = 0; i < lines.size(); ++i) {
        if (lines[i].text.find("Removing utility offline reason due to user activity 'clicked'") != std::string::npos) {
            removed = i;
        }
        if (lines[i].text.find("Going online as there are no offline reasons") != std::string::npos) {
            online = i;
        }
    }
    ASSERT_LT(removed, lines.size());
    ASSERT_LT(online, lines.size());
    EXPECT_LT(removed, online);
    EXPECT_TRUE(m_client.globalData.test(CLIGlobalData::SHOULD_CONNECT_TO_CN));
}

}  // namespace
