// The real service end to end (through the service host, nginx on loopback as the origin) with a
// proxy script named in the desktop user's Internet settings (AutoConfigURL, written into the
// registry store as the README shows). The script is fetched on a thread of its own: a script
// host that accepts the connection and never answers holds up only the download call that needs
// the script's answer, for ProxyScriptWaitMsec (cut to 2 s here), while pings on new connections
// and the calls of other accounts are answered as before; the download then goes on without a
// proxy script and completes. A script URL on the service's own API ports is never fetched: the
// API sees no request for it, the log says why, and the download goes on likewise.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "QBTestFiles.h"
#include "QBTestHttpServer.h"
#include "QBTestNginx.h"
#include "QBTestProgram.h"
#include "QBTestService.h"
#include "QBTestTempDir.h"

namespace {

using namespace std::chrono_literals;

class CLIEndToEndProxyScriptTest : public testing::Test {
protected:
    CLIEndToEndProxyScriptTest() {
        m_content = qbtest::randomContent(256u * 1024);
        std::ofstream(m_origin.path() + "/file.bin", std::ios::binary) << m_content;
        ::chmod(m_origin.path().c_str(), 0755);
    }

    static qbtest::Service::Options serviceOptions() {
        qbtest::Service::Options options;
        // The request line of every connection the API takes is logged, so that a fetch that
        // reached it would show.
        options.extraIni =
            "ProxyScriptWaitMsec=2000\r\n"
            "LogFilterString=*,WARN+ ; CLI_LOCALHOST_CONNECTION,* ; KEY_EVENTS,*\r\n";
        return options;
    }

    // The desktop user's proxy setting: the script at url.
    void useProxyScript(const std::string& url) {
        service.machine().setInternetSettings(qbtest::Service::ownAccount(), {"sz\tAutoConfigURL\t" + url});
    }

    // Downloads the origin's file (no customer: the content server's domain check goes through the
    // proxy setting too) and waits for it to complete; its content must arrive whole.
    void expectDownloadCompletes(const std::string& url) {
        const std::map<std::string, std::string> attributes = service.waitForStatus(url, "COMPLETE", 60s);
        ASSERT_EQ(attributes.count("status") != 0 ? attributes.at("status") : "", "COMPLETE") << diagnostics();
        EXPECT_TRUE(qbtest::readFile(attributes.at("path")) == m_content);
    }

    std::string diagnostics() const { return service.diagnostics(); }

    QBTestTempDir m_origin;
    std::string m_content;
    qbtest::Service service{serviceOptions()};
};

TEST_F(CLIEndToEndProxyScriptTest, AScriptHostThatNeverAnswersHoldsUpOnlyTheCallThatNeedsIt) {
    QBTestHttpServer scriptHost;
    scriptHost.setHandler([](const std::string&) { return QBTestHttpServer::silent(120000); });
    useProxyScript(scriptHost.url("/proxy.pac"));
    QBTestNginx nginx(m_origin.path());
    ASSERT_TRUE(nginx.started()) << nginx.error();
    ASSERT_TRUE(service.start()) << diagnostics();
    const std::string url = nginx.url("/file.bin");

    std::atomic<bool> answered{false};
    std::string answer;
    std::thread download([&] {
        answer = service.downloadFile(url);
        answered.store(true);
    });
    // Every account's ping, each on a new connection, is answered within a second while the call
    // waits for the script that its host holds back.
    const std::vector<std::string> accounts = {"nobody", "daemon", qbtest::Service::ownAccount()};
    EXPECT_TRUE(qbtest::waitUntil([&] { return scriptHost.connectionCount() > 0 || answered.load(); }, 10s))
        << diagnostics();
    int pingsWhileWaiting = 0;
    while (!answered.load()) {
        for (const std::string& account : accounts) {
            const std::string pong = service.apiAs(account, "function=ping&cid=0", 1000);
            EXPECT_NE(pong.find("pong"), std::string::npos) << account << ": '" << pong << "'" << diagnostics();
            pingsWhileWaiting += answered.load() ? 0 : 1;
        }
    }
    download.join();
    EXPECT_GE(pingsWhileWaiting, 3);
    EXPECT_GT(scriptHost.connectionCount(), 0u);

    // The call itself went on without the script once the wait was over, and so did the download.
    EXPECT_EQ(answer, "null") << diagnostics();
    EXPECT_NE(service.log().find("No answer from PAC script URL '" + scriptHost.url("/proxy.pac") +
                                 "' for destination URL '"),
              std::string::npos)
        << diagnostics();
    expectDownloadCompletes(url);
    EXPECT_EQ(service.stop(), 0) << diagnostics();
}

TEST_F(CLIEndToEndProxyScriptTest, AScriptOnTheServicesOwnPortsIsNeverFetched) {
    QBTestNginx nginx(m_origin.path());
    ASSERT_TRUE(nginx.started()) << nginx.error();
    const uint16_t apiPort = service.machine().apiPort();
    const std::vector<std::string> scriptUrls = {
        "http://127.0.0.1:" + std::to_string(apiPort) + "/proxy.pac",
        "http://localhost:" + std::to_string(apiPort + 2) + "/wpad.dat",
    };
    for (size_t i = 0; i < scriptUrls.size(); ++i) {
        const std::string& scriptUrl = scriptUrls[i];
        SCOPED_TRACE(scriptUrl);
        useProxyScript(scriptUrl);
        ASSERT_TRUE(service.start()) << diagnostics();
        const std::string url = nginx.url("/file.bin?copy=" + std::to_string(i));
        EXPECT_EQ(service.downloadFile(url), "null") << diagnostics();
        expectDownloadCompletes(url);
        const std::string log = service.log();
        EXPECT_NE(log.find("Not fetching PAC script URL '" + scriptUrl + "': ports " + std::to_string(apiPort) + "-" +
                           std::to_string(apiPort + 2) + " of this machine are refused to the script's download."),
                  std::string::npos)
            << diagnostics();
        // The API logged the test's calls, and no request for the script.
        EXPECT_NE(log.find("Received web proxy request 'GET /api?function=downloadFile"), std::string::npos)
            << diagnostics();
        EXPECT_EQ(log.find("/proxy.pac HTTP"), std::string::npos) << diagnostics();
        EXPECT_EQ(log.find("/wpad.dat HTTP"), std::string::npos) << diagnostics();
        EXPECT_EQ(service.stop(), 0) << diagnostics();
    }
}

}  // namespace
