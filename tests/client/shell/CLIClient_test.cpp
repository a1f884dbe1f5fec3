// The client object graph over a temporary installation folder: what construction loads and
// writes, the order in which run() ends the threads and saves, and the logon notification.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <thread>

#include "CLIBrain.h"
#include "CLIBrainDeleteFileA.h"
#include "CLIClient.h"
#include "CLIGUIManager.h"
#include "CLILocalhostManager.h"
#include "CLIOnlineManager.h"
#include "CLIProxyManager.h"
#include "CLIRegistryTestSupport.h"
#include "CLIServiceMainControl.h"
#include "QBData.h"
#include "QBFileAttributes.h"
#include "QBLogCapture.h"
#include "QBTestFakeUi.h"
#include "QBTestLoopback.h"
#include "QBTestProgram.h"
#include "QBTestProxy.h"
#include "QBTestThreadTable.h"

namespace {

using qbplatform::RegistryValue;

// Every test keeps its client as a local of the test body, so the client is destroyed before the
// fixture members: the folder, the port override, the log capture and the thread table all outlive
// it.
class CLIClientTest : public CLIRegistryTestFixture {
protected:
    CLIClientTest() : m_port("QZE_OVERRIDE_PROXY_PORT", std::to_string(qbtest::freeLoopbackPorts(3))) {
        // The client sets the log filter from client.ini.
        m_dir.write("install/client.ini", "LogFilterString=*,WARN+ ; QB_THREAD_OBJECT,INFO+ ; CLI_STARTUP,*\r\n");
    }

    std::string install() const { return m_dir.path() + "/install"; }
    std::string stateFile() const { return install() + "/qze_state.json"; }
    void writeState(const std::string& text) const { m_dir.write("install/qze_state.json", text); }

    QBTestThreadTable m_threads;
    QBTestTempDir m_dir;
    ScopedEnvironment m_port;
    QBLogCapture log;
};

TEST_F(CLIClientTest, ConstructionLoadsTheStateBeforeTheComponentsAndRewritesTheReadme) {
    // Credentials saved in the state file reach the proxy manager: the state is loaded first.
    writeState(R"({"updates":{"globalData":{"proxyCredentialsDatabase":{"proxy-a:8080":"YW5uOnB3"}}}})" "\n");
    // The two names differ only in case. After construction Readme.txt must be gone and readme.txt
    // must hold the built-in text instead of the edit.
    m_dir.write("install/Readme.txt", "an old readme");
    m_dir.write("install/readme.txt", "edited by someone");
    CLIClient client(install(), 0);

    // The map holds addresses, so the comparison checks which objects are registered, not what
    // they contain, and an extra label fails it as well as a missing one. The supportresources
    // entry is copied from the client's own map, so for that label only its presence is
    // established.
    const QBPersistentData::PersistableMap expected = {
        {"files", &client.files()},
        {"downloadrequests", &client.downloadRequests()},
        {"supportresources", client.labels().at("supportresources")},
        {"globalData", &client.globalData()},
    };
    EXPECT_EQ(client.labels(), expected);
    std::string user;
    std::string password;
    ASSERT_NE(client.proxyManager(), nullptr);
    EXPECT_TRUE(client.proxyManager()->get("proxy-a:8080", user, password));
    EXPECT_EQ(user, "ann");

    EXPECT_FALSE(std::filesystem::exists(install() + "/Readme.txt"));
    EXPECT_EQ(QBTestTempDir::read(install() + "/readme.txt"), CLIClient::readmeText());
    EXPECT_TRUE(std::filesystem::is_directory(install() + "/Cache"));
    EXPECT_EQ(client.globalData().getString(CLIGlobalData::INSTALL_PATH), install());
    EXPECT_NE(client.guiManager(), nullptr);
    EXPECT_NE(client.localhostManager(), nullptr);
    EXPECT_NE(client.onlineManager(), nullptr);
}

TEST_F(CLIClientTest, AnEmptyCacheFolderIsWarnedAboutAndEverythingIsStillBuilt) {
    // The state file supplies an empty cache path. Construction has to report it once and carry on
    // to the four managers checked below.
    writeState(R"({"updates":{"globalData":{"cachePath":""}}})" "\n");
    CLIClient client(install(), 0);
    EXPECT_EQ(log.count("Can't check cacheFolder existence because no value set!"), 1u);
    EXPECT_NE(client.proxyManager(), nullptr);
    EXPECT_NE(client.guiManager(), nullptr);
    EXPECT_NE(client.localhostManager(), nullptr);
    EXPECT_NE(client.onlineManager(), nullptr);
}

TEST_F(CLIClientTest, RunStopsEveryThreadBeforeJoiningOneThenSavesAndReturnsTheRestartWish) {
    // Both passes use the same folder, so the second client starts from the state file the first
    // one saved.
    for (bool restart : {false, true}) {
        SCOPED_TRACE(restart);
        // Drops the previous pass's lines, which would otherwise make each thread appear to be
        // joined twice.
        log.clear();
        CLIClient client(install(), 0);
        // run() blocks the test's thread, so the exit has to come from another one. EXIT is set
        // last: once it is true the loop may end at once, and the path and the restart wish must
        // be in place by then. Capturing the client by reference holds because this thread is
        // joined before the client leaves scope.
        std::thread exitLater([&client, restart] {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            // A change made just before the loop ends reaches the state file.
            client.globalData().setString(CLIGlobalData::CACHE_PATH, "/last/moment");
            if (restart) {
                client.globalData().setBool(CLIGlobalData::RESTART_ON_EXIT, true);
            }
            client.globalData().setBool(CLIGlobalData::EXIT, true);
        });
        EXPECT_EQ(client.run(), restart);
        exitLater.join();

        std::vector<std::string> order;
        for (const QBLogCapture::Line& line : log.lines()) {
            for (const char* prefix : {"Stopping thread '", "Joining thread '"}) {
                // Takes the text from the prefix to the end of its line and drops whatever the
                // logger put in front. The result is exactly "Stopping thread 'CLIBrain'", for
                // instance, which the equality checks below rely on.
                const size_t at = line.text.find(prefix);
                if (at != std::string::npos) {
                    const size_t end = line.text.find('\n', at);
                    order.push_back(line.text.substr(at, end == std::string::npos ? std::string::npos : end - at));
                }
            }
        }
        // The engine's and the log uploader's threads are stopped and joined by their owners', in
        // between.
        std::vector<std::string> own;
        for (const std::string& text : order) {
            if (text.find("'CLIDownloadManager'") == std::string::npos &&
                text.find("'CLILogUploadManager'") == std::string::npos) {
                own.push_back(text);
            }
        }
        // Each is asked to stop (in the order brain, online manager, local server) before the
        // first is waited for; stopping with the wait repeats the request.
        ASSERT_GE(own.size(), 4u);
        EXPECT_EQ(own[0], "Stopping thread 'CLIBrain'");
        EXPECT_EQ(own[1], "Stopping thread 'CLIOnlineManager'");
        EXPECT_EQ(own[2], "Stopping thread 'CLILocalhostManager'");
        // rfind with position 0 is a starts-with test. The name is left open; what matters is that
        // the fourth line is still a stop request, so no join came before all three threads had
        // been told to stop.
        EXPECT_EQ(own[3].rfind("Stopping thread", 0), 0u);
        for (const char* name : {"CLIBrain", "CLIOnlineManager", "CLILocalhostManager"}) {
            EXPECT_EQ(std::count(own.begin(), own.end(), std::string("Joining thread '") + name + "'"), 1) << name;
        }
        // Read while the client still exists, so the save is expected from run() itself and not
        // from destruction.
        EXPECT_NE(QBTestTempDir::read(stateFile()).find("/last/moment"), std::string::npos);
    }
}

TEST_F(CLIClientTest, DownloadsTheUserDidNotSaveAreQueuedForTheHousekeepingThread) {
    qbtest::FakeUi ui;  // answers every dialogue with an empty reply: cancelled
    CLIClient client(install(), 0);
    client.guiManager()->setProgramPath(qbtest::FakeUi::program());
    const std::string url = "http://origin.test/unsaved.bin";
    // The 3 and the url must match cid and msg in the message below, and the expected key is built
    // from the same pair.
    ASSERT_TRUE(client.files().addFile(url, 3, 0, false, false, "", 0));
    QBData saveAs("SAVEAS");
    saveAs.setValue("cid", "3");
    saveAs.setValue("urlsetid", "9");
    saveAs.setValue("msg", "{\"" + url + "\":{}}");
    client.sharedData().enqueue(CLISharedData::GUI_MANAGER_QUEUE, saveAs.serialize());
    client.guiManager()->runPass();
    ASSERT_EQ(ui.calls().size(), 1u);
    EXPECT_EQ(client.brain()->getDeleteFileA().getQueuedKeys(),
              std::vector<std::string>{QBFileAttributes::makeFileKey(3, url)});
}

TEST_F(CLIClientTest, LogonPostsOneReconnectOnlyWhenTheProxyChanged) {
    CLIClient client(install(), 0);
    // The service handler is a free function that is given no client here, so it finds the client
    // through this registration. It has to be cleared while the client, a local, still exists.
    CLIClient::setRunningClient(&client);
    const uint32_t sessionChange = 14;
    const uint32_t logon = 5;

    // The baseline: a logon with the proxy unchanged since construction queues nothing.
    CLIServiceCtrlHandler(sessionChange, logon, nullptr, nullptr);
    EXPECT_EQ(client.sharedData().queueSize(CLISharedData::ONLINE_MANAGER_QUEUE), 0u);

    QBTestProxy proxy;
    setManualProxy(proxy.endpoint());
    CLIServiceCtrlHandler(sessionChange, logon, nullptr, nullptr);
    ASSERT_EQ(client.sharedData().queueSize(CLISharedData::ONLINE_MANAGER_QUEUE), 1u);
    std::string entry;
    ASSERT_TRUE(client.sharedData().dequeue(CLISharedData::ONLINE_MANAGER_QUEUE, entry));
    EXPECT_EQ(entry, "RECONNECT\r\n\r\n");

    // Cleared: a later logon no longer reaches the client.
    CLIClient::setRunningClient(nullptr);
    // Changes the proxy settings once more. Without this, a logon would queue nothing even for a
    // registered client, and the check would not show that the registration was cleared.
    setSetting("ProxyEnable", RegistryValue::dword(0));
    CLIServiceCtrlHandler(sessionChange, logon, nullptr, nullptr);
    EXPECT_EQ(client.sharedData().queueSize(CLISharedData::ONLINE_MANAGER_QUEUE), 0u);
}

}  // namespace
