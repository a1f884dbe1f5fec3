// The online manager against a fake control-plane node in real time: a client whose utility
// stays low closes its connection without logging off, and comes back for its status check.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "../../libqb/QBTestTempDir.h"
#include "CLIFileCollection.h"
#include "CLIGlobalData.h"
#include "CLIIdleEngineFactory.h"
#include "CLIOnlineManager.h"
#include "CLISharedData.h"
#include "QBGuards.h"
#include "QBJsonArray.h"
#include "QBJsonLockingData.h"
#include "QBJsonValues.h"
#include "QBLog.h"
#include "QBLogCapture.h"
#include "QBLogChannelConfig.h"
#include "QBTestFakeCn.h"
#include "QBTestRootCerts.h"

namespace {

// Lets everything through on the online manager's channel and only warnings and up elsewhere. The
// log lines asserted below are read through this filter.
constexpr const char* PRESENCE_LOG_FILTER = "*,WARN+ ; CLI_ONLINE_MANAGER,*";

TEST(CLIOnlineManagerPresenceTest, LowUtilityClosesTheConnectionAndTheStatusCheckLogsInAgain) {
    QBLog::channelConfig().setFilterFromString(PRESENCE_LOG_FILTER);
    QBTestRootCerts roots;
    QBTestTempDir dir;
    QBJsonLockingData config;
    CLIGlobalData global{config};
    CLISharedData shared{dir.path(), "data.dat", config};
    CLIFileCollection files{config, shared, global};
    CLIIdleEngineFactory factory;
    QBTestFakeCn node;
    ASSERT_TRUE(node.ok());

    config.setString("LogFilterString", PRESENCE_LOG_FILTER);
    config.setInt64("MaxCnReconSec", 1800);
    config.setInt64("ClientINIRefreshRate", 3600);
    auto* hosts = new QBJsonArray();
    hosts->append(new QBJsonString(node.endpoint()));
    config.replace("CNHostList", hosts);
    // Short periods keep the real-time run to seconds. Both jitters are zero so that delays are
    // exact: the status check is announced as 3 seconds, which is 3 plus no jitter.
    const std::vector<std::pair<const char*, int64_t>> settings = {
        {"OnlineMode", 1},
        {"UtilityThreshold", 50},
        {"UtilityCheckPeriodSec", 1},
        {"MinUserInactivityTimeSec", 1},
        {"MaxUserInactivityTimeSec", 2},
        {"GoOfflineTimeSec", 1},
        {"GoOfflineJitterSec", 0},
        {"OnlineStatusCheckTimeSec", 3},
        {"OnlineStatusCheckJitterSec", 0},
    };
    for (const auto& [key, value] : settings) {
        config.setInt64(key, value);
    }
    global.setBool(CLIGlobalData::SHOULD_CONNECT_TO_CN, true);
    global.setString(CLIGlobalData::GUID, "0123456789abcdef0123456789abcdef");

    // Started before the manager exists and kept beyond its scope, so its whole life is captured.
    QBLogCapture capture;
    {
        CLIOnlineManager online(shared, global, nullptr, config, &files, nullptr, nullptr, nullptr, factory);
        // A fixed address keeps the result independent of the network interfaces of the machine
        // running the test.
        online.setAddressLister([](std::vector<std::string>& out) {
            out = {"192.0.2.10"};
            return true;
        });
        // Passes, as the online thread runs them, until the condition holds; at most 20 s.
        auto passUntil = [&](auto condition) {
            // Each call gets its own 20 s. The condition is tested before the first pass, so one
            // that already holds costs no pass, and once more after the loop, so a last pass that
            // meets it at the deadline still counts.
            const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
            while (!condition() && std::chrono::steady_clock::now() < end) {
                // The engine here is idle: what the online manager posts to it is taken as the
                // engine would take it, so it does not count as activity.
                shared.clearQueue(CLISharedData::DOWNLOAD_MANAGER_QUEUE);
                // Held for one pass only; the condition is evaluated with the lock released.
                QBSynchronizedLock lock(online);
                online.onThreadLoop();
            }
            return condition();
        };
        ASSERT_TRUE(passUntil([&] { return global.test(CLIGlobalData::CONNECTED_TO_CN); }));
        const auto loggedIn = std::chrono::steady_clock::now();
        ASSERT_TRUE(passUntil([&] { return !global.test(CLIGlobalData::CONNECTED_TO_CN); }));
        const auto closed = std::chrono::steady_clock::now();
        // Only lower bounds are asserted on elapsed time, because passes in real time may run late
        // on a loaded machine.
        EXPECT_GE(closed - loggedIn, std::chrono::seconds(2));
        EXPECT_TRUE(capture.contains("Going offline due to being under the utility threshold for "));
        EXPECT_TRUE(capture.contains("Going offline as 'shouldConnectToCn' is false"));
        // The utility reason is the one in place while offline; it must be gone again, giving 0,
        // after the status check.
        EXPECT_EQ(global.calc64(CLIGlobalData::OFFLINE_REASONS), 1);

        // Both parts are needed: the second connection is counted before its login has completed,
        // and the flag alone does not tell which connection it belongs to.
        ASSERT_TRUE(passUntil(
            [&] { return node.connectionCount() == 2 && global.test(CLIGlobalData::CONNECTED_TO_CN); }));
        EXPECT_GE(std::chrono::steady_clock::now() - closed, std::chrono::seconds(3));
        EXPECT_TRUE(capture.contains("Going online for a status check in 3 seconds"));
        EXPECT_TRUE(
            capture.contains("Removing utility offline reason due to online status check time threshold reached at "));
        EXPECT_EQ(global.calc64(CLIGlobalData::OFFLINE_REASONS), 0);

        // The messages cover both connections, so two logins mean one on each, and a logoff on
        // either one fails the test.
        size_t logins = 0;
        for (const QBTestFakeCn::Message& message : node.messages()) {
            EXPECT_NE(message.firstLine(), "QBP/1.0 CLI_CN_LOGOFF");
            logins += message.firstLine() == "QBP/1.0 CLI_CN_LOGIN";
        }
        EXPECT_EQ(logins, 2u);
        // Declared after the manager, so the lock is released before the manager is destroyed at
        // the end of this scope.
        QBSynchronizedLock lock(online);
        online.onThreadShutdown();
    }
    QBLog::channelConfig().setFilterFromString("");
}

}  // namespace
