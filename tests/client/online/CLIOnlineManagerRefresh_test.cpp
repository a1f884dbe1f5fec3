/*
 * Drives an online manager by hand, one thread-loop pass at a time, against a loopback HTTP server
 * and checks how it fetches client.ini and the programs that client.ini names. A test sets config
 * and global values, prepares the server's answer, calls make() and then refresh() or
 * refreshAndInstall(). It reads the outcome from the log, the temporary folder, the global data
 * and the manager's timers. Settings have to be in place before the pass that uses them. The
 * helper tests extend the refresh fixture and share its server, whose handler reads the current
 * client.ini text at each request.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "../../libqb/QBTestTempDir.h"
#include "CLIConfig.h"
#include "CLIFileCollection.h"
#include "CLIGlobalData.h"
#include "CLIIdleEngineFactory.h"
#include "CLIOnlineManager.h"
#include "CLIOnlineQueue.h"
#include "CLITestOnlineManager.h"
#include "CLISharedData.h"
#include "QBContentServer.h"
#include "QBGuards.h"
#include "QBHttpBroker.h"
#include "QBJsonLockingData.h"
#include "QBLog.h"
#include "QBTestFiles.h"
#include "QBLogCapture.h"
#include "QBLogChannelConfig.h"
#include "QBTestHttpServer.h"
#include "QBTestScopedEnvironment.h"
#include "QBTestServiceMachine.h"
#include "QBPlatformRegistryStore.h"
#include "QBTimeClock.h"
#include "QBTestUpdateKey.h"
#include "QBUpdateKey.h"

#include <sys/stat.h>
#include <unistd.h>

namespace {

// KEEP_LOG_FILTER repeats this text for the served client.ini. A channel added here has to be
// added there too, or a reload in the helper tests goes back to the old set.
constexpr const char* REFRESH_LOG_FILTER =
    "*,WARN+ ; CLI_ONLINE_MANAGER,* ; KEY_EVENTS,* ; QB_UPGRADE_INFO,*";
constexpr const char* GUID = "0123456789abcdef0123456789abcdef";

using qbtest::readFile;

// An online manager without a CN whose configuration server is the loopback server.
class CLIOnlineManagerRefreshTest : public testing::Test {
protected:
    // Defaults are loaded first because the values set after them are meant to win. The filter
    // goes both to the live channel configuration and into the config, so the two agree. The URL
    // override points the manager at the loopback server, and tests about other sources of the URL
    // erase it again.
    CLIOnlineManagerRefreshTest() {
        QBLog::channelConfig().setFilterFromString(REFRESH_LOG_FILTER);
        CLIConfig::setDefaults(m_config);
        m_config.setString("LogFilterString", REFRESH_LOG_FILTER);
        m_config.setInt64("ClientINIRefreshRate", 3600);
        m_config.setString("ClientBinId", "test-bin");
        m_global.setString(CLIGlobalData::GUID, GUID);
        m_global.setString(CLIGlobalData::INSTALL_PATH, m_dir.path());
        m_global.setString(CLIGlobalData::CLIENT_INI_URL_OVERRIDE, m_server.url("/conf/ini"));
    }
    // The manager can be null here, as a test need not have called make(). Shutdown runs under the
    // manager's own lock, and the inner block releases that lock before reset() destroys the
    // object it belongs to.
    ~CLIOnlineManagerRefreshTest() override {
        if (m_online != nullptr) {
            QBSynchronizedLock lock(*m_online);
            m_online->onThreadShutdown();
        }
        m_online.reset();
        // The channel configuration is reached through a static call and outlives the fixture, so
        // the filter set in the constructor must not stay behind for later tests.
        QBLog::channelConfig().setFilterFromString("");
    }
    // Builds a new manager over the same config, global data, files and server, so a loop over
    // cases gets fresh timers while stored values carry over from case to case. References
    // returned by an earlier call dangle afterwards.
    CLITestOnlineManager& make() {
        m_online = std::make_unique<CLITestOnlineManager>(m_shared, m_global, nullptr, m_config, &m_files,
                                                          nullptr, nullptr, nullptr, m_factory);
        // A fixed draw makes request URLs predictable: 12345678 modulo 10,000,000 gives the
        // rand=2345678 that the tests expect.
        m_online->setRandomSource([] { return 12345678; });
        return *m_online;
    }
    // Stands in for one turn of the manager's thread. It takes the lock itself, so callers that
    // lock the manager to change its state do so in a block that ends before this call.
    void pass() {
        QBSynchronizedLock lock(*m_online);
        m_online->onThreadLoop();
    }
    // Passes until a started refresh ended (or none started).
    void refresh() {
        pass();
        // The download is spread over several passes, and m_confDownload stays set while it runs.
        // The limit of 40 turns a download that never ends into a failed assertion instead of a
        // hang. That assertion returns from this helper only, so the calling test still goes on.
        for (int i = 0; i < 40 && m_online->m_confDownload != nullptr; ++i) {
            pass();
        }
        ASSERT_EQ(m_online->m_confDownload, nullptr);
    }
    std::string clientIni() const { return m_dir.path() + "/client.ini"; }

    // Declaration order matters: the shared data takes the folder's path, and the global data,
    // shared data and files are built from m_config. m_online comes last, so it is destroyed
    // before the objects it was given.
    QBTestTempDir m_dir;
    QBTestHttpServer m_server;
    QBJsonLockingData m_config;
    CLIGlobalData m_global{m_config};
    CLISharedData m_shared{m_dir.path(), "data.dat", m_config};
    CLIFileCollection m_files{m_config, m_shared, m_global};
    CLIIdleEngineFactory m_factory;
    std::unique_ptr<CLITestOnlineManager> m_online;
};

// Calls the URL builder directly, so nothing is fetched. The cases cover the separator, which is
// '?' for a plain base and '&' when the base already has a query, and the encoding of the iniKey
// value, where "win a&b" becomes win%20a%26b. The key is left out when it is empty.
TEST_F(CLIOnlineManagerRefreshTest, RequestUrl) {
    const std::string base = m_server.url("/conf/ini");
    struct Case {
        const char* name;
        const char* iniKey;
        const char* override;
        std::string expected;
    };
    const Case cases[] = {
        {"override, no configuration version", "", nullptr,
         base + "?guid=" + GUID + "&stage=upgrade&rand=2345678"},
        {"configuration version, URL-encoded", "win a&b", nullptr,
         base + "?guid=" + GUID + "&stage=upgrade&rand=2345678&iniKey=win%20a%26b"},
        {"override that has a query of its own", "", "http://127.0.0.1:9/x?y=1",
         "http://127.0.0.1:9/x?y=1&guid=" + std::string(GUID) + "&stage=upgrade&rand=2345678"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        m_config.setString("ClientIniKey", c.iniKey);
        // The override stays in the global data for the cases that follow, so the case that sets
        // its own comes last. The others rely on the one from the fixture's constructor.
        if (c.override != nullptr) {
            m_global.setString(CLIGlobalData::CLIENT_INI_URL_OVERRIDE, c.override);
        }
        CLITestOnlineManager& online = make();
        QBSynchronizedLock lock(online);
        // Draws are taken modulo 10,000,000 as unsigned numbers.
        EXPECT_EQ(online._clientIniUrl(12345678), c.expected);
    }
}

TEST_F(CLIOnlineManagerRefreshTest, ConfigurationServerSettingIsTheBaseWithoutOverride) {
    m_global.erase(CLIGlobalData::CLIENT_INI_URL_OVERRIDE);
    setenv("QB_CONFIG_SERVER_URL", "http://127.0.0.1:9/base/", 1);
    CLITestOnlineManager& online = make();
    QBSynchronizedLock lock(online);
    const std::string url = online._clientIniUrl(5);
    // Unset before the check, so the variable is gone whatever the check finds. The setting ends
    // in a slash, and the expected URL still has a single slash before conf. rfind with position 0
    // tests for a prefix only.
    unsetenv("QB_CONFIG_SERVER_URL");
    EXPECT_EQ(url.rfind("http://127.0.0.1:9/base/conf/client_ini.html?guid=", 0), 0u) << url;
}

// Removes each source of a server address in turn: the override, both environment variables, and
// the registry, whose root is moved to a path in the temporary folder where the test has stored
// nothing. Without the last step, settings from outside the test could supply an address.
TEST_F(CLIOnlineManagerRefreshTest, WithoutAnyServerNothingIsFetched) {
    QBLogCapture log;
    m_global.erase(CLIGlobalData::CLIENT_INI_URL_OVERRIDE);
    unsetenv("QB_CONFIG_SERVER_URL");
    unsetenv("QB_CONFIG_SERVER_QA_URL");
    setenv("QB_REGISTRY_ROOT", (m_dir.path() + "/registry").c_str(), 1);
    make();
    pass();
    unsetenv("QB_REGISTRY_ROOT");
    EXPECT_EQ(m_online->m_confDownload, nullptr);
    EXPECT_TRUE(log.contains("No configuration server set, not updating 'client.ini'"));
    // Re-armed as after a failure.
    EXPECT_NE(m_online->m_refreshTimer.start, 0);
    EXPECT_TRUE(m_server.requests().empty());
}

// Follows one good answer all the way: request, stored file, reloaded config, global data and
// timers. Each value in the body differs from what the fixture set, so a check can pass only if
// the new file was applied.
TEST_F(CLIOnlineManagerRefreshTest, SuccessfulRefreshKeepsReloadsAndAppliesTheNewFile) {
    QBLogCapture log;
    m_server.addReply(QBTestHttpServer::response(
        200, "OK", "ondemandsources=7\r\nClientINIRefreshRate=100\r\nClientStatPeriod=30\r\nClientBinId=b2\r\n"));
    make();
    refresh();

    ASSERT_EQ(m_server.requests().size(), 1u);
    const std::string request = m_server.requests()[0];
    EXPECT_EQ(request.rfind("GET /conf/ini?guid=" + std::string(GUID) + "&stage=upgrade&rand=2345678 HTTP/1.0\r\n", 0),
              0u)
        << request;
    // The agent carries test-bin, not the b2 of the answer, because the request goes out before
    // the new file is loaded.
    EXPECT_NE(request.find("user-agent:Ovrane Marrowgate Interface (test-bin) win\r\n"), std::string::npos) << request;
    EXPECT_TRUE(log.contains("Updating 'client.ini' from URL [" + m_server.url("/conf/ini")));
    EXPECT_TRUE(log.contains("Updated 'client.ini', reloading."));

    EXPECT_NE(readFile(clientIni()).find("ondemandsources=7"), std::string::npos);
    EXPECT_EQ(CLIConfig::ClientBinId.getString(m_config), "b2");
    EXPECT_EQ(m_global.calc64(CLIGlobalData::MAX_SOURCES), 7);
    // Durations are in microseconds. The new rate of 100 seconds is checked with a margin of 10
    // either way, which the old rate of 3600 would miss by far. The statistics period has no
    // margin and must be exactly 30 seconds.
    EXPECT_GT(m_online->m_refreshTimer.duration, 90 * 1000000LL);
    EXPECT_LT(m_online->m_refreshTimer.duration, 110 * 1000000LL);
    EXPECT_EQ(m_online->m_statsTimer.duration, 30 * 1000000LL);
    EXPECT_NE(m_online->m_statsTimer.start, 0);
    EXPECT_FALSE(m_global.test(CLIGlobalData::EXIT));

    // Not due again until the period has passed.
    pass();
    EXPECT_EQ(m_server.requests().size(), 1u);
}

TEST_F(CLIOnlineManagerRefreshTest, FailedRefreshOnlyLogs) {
    // The old file holds 3 and the refused answer holds 9. Since MAX_SOURCES must stay absent, the
    // test shows both that the error body is not used and that a failure does not reload the old
    // file. The temporary stream closes at the end of the statement, so the text is on disk before
    // the refresh.
    std::ofstream(clientIni()) << "ondemandsources=3\r\n";
    struct Case {
        const char* name;
        std::string reply;
        const char* line;
    };
    const Case cases[] = {
        {"not found", QBTestHttpServer::response(404, "Not Found", "ondemandsources=9\r\n"),
         "Failed to update 'client.ini' responded 'HTTP/1.1 404 Not Found"},
        {"connection closed without an answer", "", "Failed to update 'client.ini' due to error"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QBLogCapture log;
        m_server.addReply(c.reply);
        make();
        refresh();
        EXPECT_TRUE(log.contains(c.line));
        EXPECT_EQ(readFile(clientIni()), "ondemandsources=3\r\n");
        EXPECT_FALSE(m_global.getData().contains(CLIGlobalData::MAX_SOURCES));
        // The next try comes after the normal period.
        EXPECT_NE(m_online->m_refreshTimer.start, 0);
    }
}

TEST_F(CLIOnlineManagerRefreshTest, UpgradeAsksForRestartAndStillReloads) {
    QBLogCapture log;
    m_server.addReply(QBTestHttpServer::response(200, "OK", "ondemandsources=5\r\n"));
    m_config.setString("ClientIniKey", "old-version");
    std::string seenBody;
    // Replaces the version check. Returning true reports an upgrade, and the callback writes the
    // body to the given path itself. The test then expects both exit flags and the value 5 from
    // that body, so asking for a restart must not cut the reload short.
    make().setVersionCheck([&](const std::string& body, const std::string& path, std::string& message) {
        seenBody = body;
        message = "upgrade note";
        std::ofstream(path) << body;
        return true;
    });
    refresh();
    EXPECT_EQ(seenBody, "ondemandsources=5\r\n");
    EXPECT_TRUE(log.contains("upgrade note"));
    EXPECT_TRUE(log.contains("Auto-upgrading from 'old-version'"));
    EXPECT_TRUE(m_global.test(CLIGlobalData::EXIT));
    EXPECT_TRUE(m_global.test(CLIGlobalData::RESTART_ON_EXIT));
    EXPECT_EQ(m_global.calc64(CLIGlobalData::MAX_SOURCES), 5);
}

TEST_F(CLIOnlineManagerRefreshTest, UpgradeDelayBoundsTheNextRefresh) {
    m_server.addReply(QBTestHttpServer::response(200, "OK", "ClientINIRefreshRate=100\r\n"));
    // The delay is an absolute time in whole seconds. With a served rate of 100 the next refresh
    // would be due in about 100 seconds, but it must wait for the end of the delay instead. The
    // range from 4990 to 5000 allows for the time the test itself takes and for the division that
    // drops fractions.
    m_global.setInt64(CLIGlobalData::DELAY_UPGRADE_UNTIL_TIME, QBGetTimeUsec() / 1000000 + 5000);
    make();
    refresh();
    EXPECT_GE(m_online->m_refreshTimer.duration, 4990 * 1000000LL);
    EXPECT_LE(m_online->m_refreshTimer.duration, 5000 * 1000000LL);
}

TEST_F(CLIOnlineManagerRefreshTest, GateAndSwitchesHoldTheRefreshBack) {
    QBLogCapture log;
    // One reply is enough for the whole test, because the first two passes must not send a request
    // and so leave it for the last step.
    m_server.addReply(QBTestHttpServer::response(200, "OK", "ondemandsources=5\r\n"));
    m_config.setBool("DisableClientIniDownload", true);
    make();
    pass();
    EXPECT_TRUE(m_server.requests().empty());

    m_config.setBool("DisableClientIniDownload", false);
    {
        QBSynchronizedLock lock(*m_online);
        // Changes the gate under the manager's lock, in a block of its own so that pass() can take
        // the lock afterwards. With the gate in this state user activity blocks the refresh, while
        // reset() below lets it through.
        m_online->m_clientIniGate.setState(0, 0);  // past the first decision
    }
    CLIOnlineQueue::setUserActivity(m_global, "test");
    pass();
    EXPECT_TRUE(m_server.requests().empty());
    EXPECT_TRUE(log.contains("Download or other activity prevented updating client.ini"));

    // The CN's command refreshes at the next pass even while the user is active.
    {
        QBSynchronizedLock lock(*m_online);
        m_online->m_clientIniGate.reset();
    }
    refresh();
    EXPECT_EQ(m_server.requests().size(), 1u);
}

// A configuration server that also serves the helper programs, checked with the test key.
class CLIOnlineManagerHelpersTest : public CLIOnlineManagerRefreshTest {
protected:
    // Runs after the base constructor and before any make(), so each manager in these tests sees
    // the test key. The handler reads m_ini when a request arrives, which lets a test call offer()
    // or replace the text later. Every path under /bin/ gets the same PROGRAM bytes, so only the
    // signature decides whether an offer is good.
    CLIOnlineManagerHelpersTest() {
        setenv(QBUpdateKey::OVERRIDE_VARIABLE, QBTestUpdateKey::publicPemPath().c_str(), 1);
        m_server.setHandler([this](const std::string& request) {
            QBTestHttpServer::Reply reply;
            if (request.rfind("GET /conf/ini", 0) == 0) {
                reply.pieces = {QBTestHttpServer::response(200, "OK", m_ini)};
            } else if (request.rfind("GET /bin/", 0) == 0) {
                reply.pieces = {QBTestHttpServer::response(200, "OK", PROGRAM)};
            } else {
                reply.pieces = {QBTestHttpServer::response(404, "Not Found", "")};
            }
            return reply;
        });
    }
    ~CLIOnlineManagerHelpersTest() override { unsetenv(QBUpdateKey::OVERRIDE_VARIABLE); }
    // client.ini naming one program at /bin/<name> with the signature.
    void offer(const std::string& key, const std::string& name, const std::string& signature) {
        // Appends, so two offers end up in one client.ini, and a loop over cases has to reset
        // m_ini first. For key "Uninstaller" and name "u1" the lines are UninstallerURL=, ending
        // in /bin/u1, and UninstallerSig= with the signature.
        m_ini += key + "URL=" + m_server.url("/bin/" + name) + "\r\n" + key + "Sig=" + signature + "\r\n";
    }
    // A refresh and the helper downloads it started.
    void refreshAndInstall() {
        refresh();
        // The helper downloads begin once client.ini is loaded, so refresh() returning does not
        // mean they are done. Each has its own pointer, which is null when nothing runs. Reaching
        // the limit is not an error here; the checks of the calling test have to notice it.
        for (int i = 0; i < 40 && (m_online->m_uninstallerDownload != nullptr || m_online->m_uiToolDownload != nullptr ||
                                   m_online->m_controlPanelDownload != nullptr);
             ++i) {
            pass();
        }
    }
    size_t programRequests() const {
        size_t count = 0;
        for (const std::string& request : m_server.requests()) {
            // The comparison adds 1 for a request that starts with the prefix and 0 otherwise, so
            // fetches of client.ini are not counted.
            count += request.rfind("GET /bin/", 0) == 0;
        }
        return count;
    }
    std::string path(const char* file) const { return m_dir.path() + "/" + file; }

    static constexpr const char* PROGRAM = "#!/bin/sh\necho new\n";
    // The served client.ini keeps the test's log filter, which the reload applies.
    static constexpr const char* KEEP_LOG_FILTER =
        "LogFilterString=*,WARN+ ; CLI_ONLINE_MANAGER,* ; KEY_EVENTS,* ; QB_UPGRADE_INFO,*\r\n";
    std::string m_ini = KEEP_LOG_FILTER;
};

TEST_F(CLIOnlineManagerHelpersTest, SignedUpgradeReplacesTheProgram) {
    QBLogCapture log;
    std::ofstream(path("uninstall")) << "old";
    offer("Uninstaller", "u1", QBTestUpdateKey::sign(PROGRAM));
    make();
    refreshAndInstall();
    EXPECT_EQ(programRequests(), 1u);
    EXPECT_EQ(readFile(path("uninstall")), PROGRAM);
    struct stat info {};
    ASSERT_EQ(stat(path("uninstall").c_str(), &info), 0);
    // The file was created as a plain one by the test, so the execute bits must come from the
    // upgrade.
    EXPECT_EQ(info.st_mode & 0777, 0755u);
    EXPECT_EQ(m_global.getString(CLIGlobalData::UNINSTALLER_URL), m_server.url("/bin/u1"));
    EXPECT_TRUE(log.contains("Upgrading Uninstaller to '" + m_server.url("/bin/u1") + "', currently is ''."));
    EXPECT_TRUE(log.contains("Upgraded Uninstaller from '" + m_server.url("/bin/u1") + "' successfully."));

    // Installed: the next refresh downloads nothing.
    m_online->m_refreshTimer.start = 0;
    refreshAndInstall();
    EXPECT_EQ(programRequests(), 1u);
}

// In each case the download itself works and a later step fails: the signature check in the first
// two, the write in the third. The stored URL must stay empty each time, as a stored one would
// mark the program as installed.
TEST_F(CLIOnlineManagerHelpersTest, UnverifiedOrUnwritableProgramChangesNothing) {
    struct Case {
        const char* name;
        std::string signature;
        bool blockPath;  // a folder stands where the program is written
        std::string line;
    };
    const Case cases[] = {
        {"bad signature", QBTestUpdateKey::sign("other bytes"), false,
         "Uninstaller download failed signature check ('"},
        {"empty signature", "", false, "Uninstaller download failed signature check ('"},
        {"write fails", QBTestUpdateKey::sign(PROGRAM), true, "Couldn't write '"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QBLogCapture log;
        m_ini = KEEP_LOG_FILTER;
        m_global.erase(CLIGlobalData::UNINSTALLER_URL);
        // Clears what the previous case left at the path, be it a file or an empty folder, so that
        // mkdir or the old file can be put there.
        std::remove(path("uninstall").c_str());
        rmdir(path("uninstall").c_str());
        if (c.blockPath) {
            // A folder at the target makes opening it for writing fail whatever rights the test
            // runs with, which removing permissions would not do for root. The signature is right
            // in this case, so the write is the only thing that can fail.
            ASSERT_EQ(mkdir(path("uninstall").c_str(), 0700), 0);
        } else {
            std::ofstream(path("uninstall")) << "old";
        }
        offer("Uninstaller", "u1", c.signature);
        make();
        refreshAndInstall();
        // The server is shared by the cases and its count grows over the loop, so no exact number
        // is expected.
        EXPECT_EQ(programRequests() > 0, true);
        EXPECT_TRUE(log.contains(c.line));
        if (!c.blockPath) {
            EXPECT_EQ(readFile(path("uninstall")), "old");
        }
        EXPECT_EQ(m_global.getString(CLIGlobalData::UNINSTALLER_URL), "");
    }
}

// The server would answer a request for the UI tool with PROGRAM, not "ui program", so the
// unchanged file and the single program request together show that only the uninstaller was
// fetched.
TEST_F(CLIOnlineManagerHelpersTest, VerifyingCopyOnDiskIsAdoptedWithoutDownload) {
    QBLogCapture log;
    std::ofstream(path("qbwinui")) << "ui program";
    offer("UITool", "ui", QBTestUpdateKey::sign("ui program"));
    // A copy that does not verify is not adopted but upgraded.
    std::ofstream(path("uninstall")) << "stale";
    offer("Uninstaller", "u1", QBTestUpdateKey::sign(PROGRAM));
    make();
    refreshAndInstall();
    EXPECT_TRUE(log.contains("Not downloading UI tool as we already have the correct version."));
    EXPECT_EQ(m_global.getString(CLIGlobalData::UI_TOOL_URL), m_server.url("/bin/ui"));
    EXPECT_EQ(readFile(path("qbwinui")), "ui program");
    EXPECT_EQ(programRequests(), 1u);
    EXPECT_EQ(readFile(path("uninstall")), PROGRAM);
}

TEST_F(CLIOnlineManagerHelpersTest, RefreshInstallsOnlyAGenuineServiceLibraryAndThenAsksForARestart) {
    const std::string registry = m_dir.path() + "/registry";
    ScopedEnvironment registryRoot("QB_REGISTRY_ROOT", registry);
    ScopedEnvironment host("QB_SVCHOST_PROGRAM", qbtest::ServiceMachine::hostProgram());
    const qbplatform::RegistryStore store(registry);
    const char* parameters = "SYSTEM\\CurrentControlSet\\Services\\Ovrane\\Parameters";
    store.setValue(qbplatform::RegistryHive::LocalMachine, parameters, "ServiceDll",
                   qbplatform::RegistryValue::expandString("/opt/marrowgate_win_1.so"));
    const std::string library = readFile(qbtest::ServiceMachine::serviceLibrary());
    // Replaces the fixture's handler, as this test needs the bytes of a real service library in
    // place of PROGRAM. The library is captured by reference and has to live as long as requests
    // may arrive.
    m_server.setHandler([this, &library](const std::string& request) {
        QBTestHttpServer::Reply reply;
        if (request.rfind("GET /conf/ini", 0) == 0) {
            reply.pieces = {QBTestHttpServer::response(200, "OK", m_ini)};
        } else if (request.rfind("GET /bin/marrowgate_win_9.so", 0) == 0) {
            reply.pieces = {QBTestHttpServer::response(200, "OK", library)};
        } else {
            reply.pieces = {QBTestHttpServer::response(404, "Not Found", "")};
        }
        return reply;
    });
    struct Case {
        const char* name;
        std::string signature;
        bool upgrades;
        std::string serviceDll;
    };
    // The order counts. The loop clears EXIT but not RESTART_ON_EXIT, the registry value or the
    // library file, so the case that must leave all of them alone runs before the one that changes
    // them.
    const Case cases[] = {
        {"bad signature", QBTestUpdateKey::sign("other bytes"), false, "/opt/marrowgate_win_1.so"},
        {"genuine", QBTestUpdateKey::sign(library), true, path("marrowgate_win_9.so")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QBLogCapture log;
        m_global.setBool(CLIGlobalData::EXIT, false);
        m_ini = std::string(KEEP_LOG_FILTER) + "ClientDLLURL=" + m_server.url("/bin/marrowgate_win_9.so") +
                "\r\nClientDLLSig=" + c.signature + "\r\n";
        // Tells the manager that the running module is marrowgate_win_1.so, so the offered
        // marrowgate_win_9.so is a different one.
        make().setModulePathSource([] { return std::string("marrowgate_win_1.so"); });
        // refresh() is enough here, without the helper passes: the library must have been fetched
        // and dealt with by the time m_confDownload is null.
        refresh();
        EXPECT_EQ(m_global.test(CLIGlobalData::EXIT), c.upgrades);
        EXPECT_EQ(m_global.test(CLIGlobalData::RESTART_ON_EXIT), c.upgrades);
        EXPECT_EQ(log.contains("Downloaded the new file, but failed sig verification. Not upgrading"), !c.upgrades);
        EXPECT_EQ(std::ifstream(path("marrowgate_win_9.so")).good(), c.upgrades);
        // The new client.ini is kept in both cases; a rejected library does not undo the
        // configuration that named it.
        EXPECT_EQ(readFile(clientIni()), m_ini);
        qbplatform::RegistryValue serviceDll;
        EXPECT_EQ(store.getValue(qbplatform::RegistryHive::LocalMachine, parameters, "ServiceDll", serviceDll), 0);
        EXPECT_EQ(serviceDll.text, c.serviceDll);
    }
}

TEST_F(CLIOnlineManagerHelpersTest, UpgradeDelayDefersHelperPrograms) {
    offer("Uninstaller", "u1", QBTestUpdateKey::sign(PROGRAM));
    // Ten minutes ahead, far longer than the test runs. The delay does not stop client.ini from
    // being fetched, so the check counts program requests only.
    m_global.setInt64(CLIGlobalData::DELAY_UPGRADE_UNTIL_TIME, QBGetTimeUsec() / 1000000 + 600);
    make();
    refreshAndInstall();
    EXPECT_EQ(programRequests(), 0u);
    EXPECT_FALSE(std::ifstream(path("uninstall")).good());
}

// The installer is run, not just stored, so success has two stages: the signature check and the
// runner's result. Only when both pass is the URL recorded and the installer listed for deletion.
// A failed registration leaves the URL empty, and the debug switch does not make up for an empty
// signature.
TEST_F(CLIOnlineManagerHelpersTest, ControlPanelInstaller) {
    struct Case {
        const char* name;
        std::string signature;
        bool debugSwitch;
        bool registers;
        std::string line;
        bool installed;
    };
    const Case cases[] = {
        {"registered", QBTestUpdateKey::sign(PROGRAM), false, true, "Upgraded control panel applet from '", true},
        {"registration fails", QBTestUpdateKey::sign(PROGRAM), false, false,
         "Unable to register the newly downloaded control panel applet from '", false},
        {"debug switch outside QA mode still checks", "", true, true,
         "Ignoring debugcontrolpanelupgrade outside QA mode", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QBLogCapture log;
        m_ini = std::string(KEEP_LOG_FILTER) + (c.debugSwitch ? "debugcontrolpanelupgrade=true\r\n" : "");
        std::remove(path("Brantle_Installer.exe").c_str());
        m_global.erase(CLIGlobalData::CONTROL_PANEL_URL);
        m_global.erase(CLIGlobalData::FILES_TO_DELETE);
        offer("ControlPanel", "cp", c.signature);
        int runs = 0;
        // Takes the place of running the installer and counts its calls. The count must be 1 for a
        // signed program, even if registration fails, and 0 for the unsigned one, which shows that
        // the signature is checked before anything is run.
        make().setControlPanelRunner([&] {
            ++runs;
            return c.registers;
        });
        refreshAndInstall();
        EXPECT_TRUE(log.contains(c.line));
        EXPECT_EQ(m_global.getString(CLIGlobalData::CONTROL_PANEL_URL).empty(), !c.installed);
        std::vector<std::string> toDelete;
        m_global.getStringsInArray(CLIGlobalData::FILES_TO_DELETE, toDelete);
        EXPECT_EQ(toDelete, c.installed ? std::vector<std::string>{path("Brantle_Installer.exe")}
                                        : std::vector<std::string>{});
        EXPECT_EQ(runs, c.signature.empty() ? 0 : 1);
    }
}

TEST(CLIOnlineManagerContentHostTest, InsertsTheContentHostAfterTheScheme) {
    const std::string host = QBContentServer::getServer();
    struct Case {
        const char* url;
        bool enabled;
        std::string expected;
    };
    const Case cases[] = {
        {"http://origin.test/a/b.bin", true, "http://" + host + "/origin.test/a/b.bin"},
        {"https://o.test:8443/x", true, "https://" + host + "/o.test:8443/x"},
        {"http://origin.test/a", false, "http://origin.test/a"},
        {"no scheme at all", true, "no scheme at all"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(CLIOnlineManager::contentHostUrl(c.url, c.enabled), c.expected) << c.url;
    }
}

}  // namespace
