// The real service end to end (through the service host, nginx on loopback as the origin) with a
// proxy script named in the desktop user's Internet settings (AutoConfigURL, written into the
// registry store as the README shows).
//   - The script is fetched on a thread of its own: a script host that accepts the connection and
//     never answers holds up only the download call that needs the script's answer, for
//     ProxyScriptWaitMsec (cut short here), while pings on new connections and the calls of other
//     accounts are answered as before; the download then goes on without a proxy script and
//     completes.
//   - A script URL on the service's own API ports is never fetched: the API sees no request for
//     it, the log says why, and the download goes on likewise.
//   - A script that never returns (in FindProxyForURL or at its top level) or that eats memory is
//     evaluated in a process of its own: each question costs at most its wait, every download
//     completes, each later question fetches the script again (though its headers would let it be
//     kept), the next good script is used (its proxy carries the downloads), the service does not
//     grow, and SIGTERM ends it with an evaluation under way.
//   - A good script is fetched once and kept: one process evaluates it for every download, whose
//     connections go through its proxy, and a change at the script's host counts once the script
//     may no longer be kept. That process is the platform's evaluator beside the host, as an
//     identity of its own.
//   - The evaluator is the platform's, beside the host: a program of that name that another
//     account planted in an installation folder every account may write is never run.
#include <gtest/gtest.h>

#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "QBTestAccountsService.h"
#include "QBTestAsUser.h"
#include "QBTestFiles.h"
#include "QBTestHttpServer.h"
#include "QBTestPacEvaluator.h"
#include "QBTestProgram.h"
#include "QBTestProxy.h"
#include "QBTestService.h"

namespace {

using namespace std::chrono_literals;

// The request line of every connection the API takes is logged, so that a fetch that reached it
// would show; so are the script's evaluations.
// How much the service's peak resident size may grow over the scripts (one that eats memory took
// it past 700 MB when scripts ran inside it). A sanitizer build's size also counts the
// allocator's quarantine of freed memory, 256 MiB by default.
#if defined(__SANITIZE_ADDRESS__)
constexpr int64_t kProxyScriptGrowthBound = 320ll << 20;
#else
constexpr int64_t kProxyScriptGrowthBound = 64ll << 20;
#endif

constexpr const char* kProxyScriptLogFilter = "LogFilterString=*,WARN+ ; CLI_LOCALHOST_CONNECTION,* ; KEY_EVENTS,* ; QB_NET,*\r\n";

// Serves whatever script it was last given (with its header lines), and counts the requests for it.
class ScriptHost {
public:
    ScriptHost() {
        m_server.setHandler([this](const std::string&) {
            std::lock_guard<std::mutex> guard(m_lock);
            QBTestHttpServer::Reply reply;
            reply.pieces.push_back(QBTestHttpServer::response(200, "OK", m_script, m_headers));
            return reply;
        });
    }
    void serve(const std::string& script, const std::vector<std::string>& headers = {}) {
        std::lock_guard<std::mutex> guard(m_lock);
        m_script = script;
        m_headers = headers;
    }
    std::string url() const { return m_server.url("/proxy.pac"); }
    size_t requests() const { return m_server.requests().size(); }

private:
    QBTestHttpServer m_server;
    std::mutex m_lock;
    std::string m_script = "function FindProxyForURL(url, host) { return 'DIRECT'; }";
    std::vector<std::string> m_headers;
};

// A proxy that tunnels every connection to the loopback destination named.
void tunnelEverything(QBTestProxy& proxy) {
    proxy.setHandler([](const QBTestProxy::Request& request) {
        if (request.socks) {
            return QBTestProxy::socksReply(true);
        }
        return request.destination.empty() ? QBTestProxy::httpReply(502, "Bad Gateway")
                                           : QBTestProxy::connectEstablished();
    });
}

class CLIEndToEndProxyScriptTest : public qbtest::AccountsServiceTest {
protected:
    CLIEndToEndProxyScriptTest() : AccountsServiceTest({.originSize = 64u * 1024}) {}

    // The service, with the script at the URL (made once the service's machine is, so that it may
    // name the API's ports) as the desktop user's proxy setting, each question waiting at most
    // waitMsec for the script. Call it under ASSERT_NO_FATAL_FAILURE.
    void startWithProxyScript(const std::function<std::string(qbtest::Service&)>& scriptUrl, int waitMsec) {
        const std::string desktopUser = "nobody";
        startService({.extraIni = "ProxyScriptWaitMsec=" + std::to_string(waitMsec) + "\r\n" + kProxyScriptLogFilter,
                      .desktopUser = desktopUser,
                      .beforeStart = [&](qbtest::Service& starting) {
                          starting.machine().setInternetSettings(desktopUser,
                                                                 {"sz\tAutoConfigURL\t" + scriptUrl(starting)});
                      }});
    }

    // Downloads the URL (no customer: the content server's domain check goes through the proxy
    // setting too) and waits for it to complete; the origin's bytes must arrive whole.
    void expectDownloadCompletes(const std::string& url) {
        const std::map<std::string, std::string> attributes = service->waitForStatus(url, "COMPLETE", 60s);
        ASSERT_EQ(attributes.count("status") != 0 ? attributes.at("status") : "", "COMPLETE") << diagnostics();
        EXPECT_TRUE(qbtest::readFile(attributes.at("path")) == originBytes()) << url;
    }
};

TEST_F(CLIEndToEndProxyScriptTest, AScriptHostThatNeverAnswersHoldsUpOnlyTheCallThatNeedsIt) {
    QBTestHttpServer scriptHost;
    scriptHost.setHandler([](const std::string&) { return QBTestHttpServer::silent(120000); });
    ASSERT_NO_FATAL_FAILURE(
        startWithProxyScript([&](qbtest::Service&) { return scriptHost.url("/proxy.pac"); }, 2000));
    const std::string url = originUrl("silent.bin");

    std::atomic<bool> answered{false};
    std::string answer;
    std::thread download([&] {
        answer = service->downloadFile(url);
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
            const std::string pong = service->apiAs(account, "function=ping&cid=0", 1000);
            EXPECT_NE(pong.find("pong"), std::string::npos) << account << ": '" << pong << "'" << diagnostics();
            pingsWhileWaiting += answered.load() ? 0 : 1;
        }
    }
    download.join();
    EXPECT_GE(pingsWhileWaiting, 3);
    EXPECT_GT(scriptHost.connectionCount(), 0u);

    // The call itself went on without the script once the wait was over, and so did the download.
    EXPECT_EQ(answer, "null") << diagnostics();
    EXPECT_NE(service->log().find("No answer from PAC script URL '" + scriptHost.url("/proxy.pac") +
                                  "' for destination URL '"),
              std::string::npos)
        << diagnostics();
    expectDownloadCompletes(url);
    EXPECT_EQ(service->stop(), 0) << diagnostics();
}

TEST_F(CLIEndToEndProxyScriptTest, AScriptOnTheServicesOwnPortsIsNeverFetched) {
    const std::vector<std::function<std::string(uint16_t)>> scriptUrls = {
        [](uint16_t apiPort) { return "http://127.0.0.1:" + std::to_string(apiPort) + "/proxy.pac"; },
        [](uint16_t apiPort) { return "http://localhost:" + std::to_string(apiPort + 2) + "/wpad.dat"; },
    };
    for (size_t i = 0; i < scriptUrls.size(); ++i) {
        SCOPED_TRACE(i);
        ASSERT_NO_FATAL_FAILURE(startWithProxyScript(
            [&](qbtest::Service& starting) { return scriptUrls[i](starting.machine().apiPort()); }, 2000));
        const uint16_t apiPort = service->machine().apiPort();
        const std::string scriptUrl = scriptUrls[i](apiPort);
        const std::string url = originUrl("own-port-" + std::to_string(i) + ".bin");
        EXPECT_EQ(service->downloadFile(url), "null") << diagnostics();
        expectDownloadCompletes(url);
        const std::string log = service->log();
        EXPECT_NE(log.find("Not fetching PAC script URL '" + scriptUrl + "': ports " + std::to_string(apiPort) + "-" +
                           std::to_string(apiPort + 2) + " of this machine are refused to the script's download."),
                  std::string::npos)
            << diagnostics();
        // The API logged the test's calls, and no request for the script.
        EXPECT_NE(log.find("Received web proxy request 'GET /api?function=downloadFile"), std::string::npos)
            << diagnostics();
        EXPECT_EQ(log.find("/proxy.pac HTTP"), std::string::npos) << diagnostics();
        EXPECT_EQ(log.find("/wpad.dat HTTP"), std::string::npos) << diagnostics();
        EXPECT_EQ(service->stop(), 0) << diagnostics();
    }
}

TEST_F(CLIEndToEndProxyScriptTest, AScriptThatNeverReturnsOrEatsMemoryCostsEachQuestionItsWaitAlone) {
    struct Case {
        const char* name;
        std::string script;
    };
    const Case cases[] = {
        {"loops in FindProxyForURL", "function FindProxyForURL(url, host) { while (true) {} }"},
        {"loops at its top level", "while (true) {}\nfunction FindProxyForURL(url, host) { return 'DIRECT'; }"},
        {"eats memory",
         "function FindProxyForURL(url, host) { var s = 'xxxxxxxx'; while (true) { s = s + s; } }"},
    };
    // The good script's proxy.
    QBTestProxy proxy;
    tunnelEverything(proxy);
    const std::string goodScript =
        "function FindProxyForURL(url, host) { return 'PROXY " + proxy.endpoint() + "'; }";
    ScriptHost scriptHost;
    ASSERT_NO_FATAL_FAILURE(startWithProxyScript([&](qbtest::Service&) { return scriptHost.url(); }, 1000));
    const int64_t peakBefore = service->hostPeakResidentBytes();

    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        scriptHost.serve(c.script);
        const size_t requestsBefore = scriptHost.requests();
        const std::string url = originUrl("bad-" + std::to_string(i) + ".bin");
        EXPECT_EQ(service->downloadFile(url), "null") << diagnostics();
        ASSERT_NO_FATAL_FAILURE(expectDownloadCompletes(url));
        // The download's questions each fetched the script again: none was left waiting behind an
        // evaluation that never ended, and none used the script that failed without a fetch.
        EXPECT_GE(scriptHost.requests(), requestsBefore + 2) << diagnostics();

        // (Not kept: the next case's script is fetched.)
        scriptHost.serve(goodScript, {"Cache-Control: no-store"});
        const size_t proxied = proxy.requests().size();
        const std::string goodUrl = originUrl("good-" + std::to_string(i) + ".bin");
        EXPECT_EQ(service->downloadFile(goodUrl), "null") << diagnostics();
        ASSERT_NO_FATAL_FAILURE(expectDownloadCompletes(goodUrl));
        EXPECT_GT(proxy.requests().size(), proxied) << diagnostics();
    }
    const std::string log = service->log();
    EXPECT_GE(countOf(log, "ended at the wait limit; its process was killed"), 2u) << diagnostics();
    // The script's memory was the evaluator's, never the service's.
    EXPECT_LT(service->hostPeakResidentBytes() - peakBefore, kProxyScriptGrowthBound) << diagnostics();

    // SIGTERM while an evaluation runs: the service ends as usual, and so does the evaluation.
    scriptHost.serve(cases[0].script);
    const std::string stopUrl = originUrl("stop.bin");
    std::thread download([&] { service->downloadFile(stopUrl); });
    std::vector<pid_t> evaluators;
    EXPECT_TRUE(qbtest::waitUntil(
        [&] { return !(evaluators = qbtest::runningPacEvaluators(service->hostPid())).empty(); }, 10s))
        << diagnostics();
    EXPECT_EQ(service->stop(), 0) << diagnostics();
    download.join();
    for (const pid_t evaluator : evaluators) {
        EXPECT_NE(::kill(evaluator, 0), 0) << evaluator;
    }
}

TEST_F(CLIEndToEndProxyScriptTest, AGoodScriptIsFetchedOnceAndOneProcessEvaluatesItForEveryDownload) {
    QBTestProxy proxy;
    tunnelEverything(proxy);
    ScriptHost scriptHost;
    scriptHost.serve("function FindProxyForURL(url, host) { return 'PROXY " + proxy.endpoint() + "'; }");
    ASSERT_NO_FATAL_FAILURE(startWithProxyScript([&](qbtest::Service&) { return scriptHost.url(); }, 5000));
    pid_t evaluator = 0;
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        const size_t proxied = proxy.requests().size();
        const std::string url = originUrl("kept-" + std::to_string(i) + ".bin");
        EXPECT_EQ(service->downloadFile(url), "null") << diagnostics();
        ASSERT_NO_FATAL_FAILURE(expectDownloadCompletes(url));
        EXPECT_GT(proxy.requests().size(), proxied) << diagnostics();
        EXPECT_EQ(scriptHost.requests(), 1u) << diagnostics();
        const std::vector<pid_t> evaluators = qbtest::runningPacEvaluators(service->hostPid());
        ASSERT_EQ(evaluators.size(), 1u) << diagnostics();
        if (i == 0) {
            evaluator = evaluators.front();
        }
        EXPECT_EQ(evaluators.front(), evaluator);
        // The script changes at its host: it is kept all the same (no caching headers: 15 minutes).
        scriptHost.serve("function FindProxyForURL(url, host) { return 'DIRECT'; }");
    }
    EXPECT_NE(service->log().find("Fetched PAC script URL '" + scriptHost.url() + "' ("), std::string::npos)
        << diagnostics();
    // The process kept between downloads is the platform's evaluator beside the host, run through
    // the descriptor the service checked, as an identity that no account has.
    std::error_code error;
    EXPECT_EQ(std::filesystem::read_symlink("/proc/" + std::to_string(evaluator) + "/exe", error),
              std::filesystem::canonical(qbtest::pacEvaluatorProgram()))
        << error.message();
    if (::geteuid() == 0) {
        // "Uid:\t<real>\t<effective>\t<saved>\t<file system>" (a process that is not dumpable
        // shows its /proc entries as root's).
        std::string uidLine;
        std::ifstream status("/proc/" + std::to_string(evaluator) + "/status");
        for (std::string line; std::getline(status, line) && uidLine.empty();) {
            uidLine = line.rfind("Uid:", 0) == 0 ? line : "";
        }
        const uid_t uid = static_cast<uid_t>(std::strtoul(uidLine.c_str() + 4, nullptr, 10));
        EXPECT_EQ(uidLine, "Uid:\t" + std::to_string(uid) + "\t" + std::to_string(uid) + "\t" +
                               std::to_string(uid) + "\t" + std::to_string(uid));
        EXPECT_NE(uid, 0u);
        EXPECT_EQ(::getpwuid(uid), nullptr) << uidLine;
    }
    EXPECT_EQ(service->stop(), 0) << diagnostics();
    EXPECT_NE(::kill(evaluator, 0), 0);
}

// An installation folder that every account may write (sticky, as /tmp: the installer keeps an
// existing folder's mode) where another account planted a program under the evaluator's name
// before the service's first question. The service used to run whatever lay there, as root; it
// runs the evaluator beside its host, and the script's proxy carries the download.
TEST_F(CLIEndToEndProxyScriptTest, AProgramPlantedInTheInstallationFolderIsNeverRun) {
    QBTestProxy proxy;
    proxy.setHandler([](const QBTestProxy::Request& request) {
        return request.destination.empty() ? QBTestProxy::httpReply(502, "Bad Gateway")
                                           : QBTestProxy::connectEstablished();
    });
    ScriptHost scriptHost;
    scriptHost.serve("function FindProxyForURL(url, host) { return 'PROXY " + proxy.endpoint() + "'; }");
    const std::string marker = sticky() + "/planted-program-ran";
    const std::string desktopUser = "nobody";
    ASSERT_NO_FATAL_FAILURE(startService(
        {.extraIni = std::string("ProxyScriptWaitMsec=5000\r\n") + kProxyScriptLogFilter,
         .desktopUser = desktopUser,
         .beforeStart =
             [&](qbtest::Service& starting) {
                 starting.machine().setInternetSettings(desktopUser, {"sz\tAutoConfigURL\t" + scriptHost.url()});
                 ASSERT_EQ(::chmod(starting.machine().dir().path().c_str(), 0755), 0);
                 ASSERT_EQ(::chmod(starting.machine().install().c_str(), 01777), 0);
                 ASSERT_TRUE(qbtest::makeFileAsUser("nobody", starting.machine().install() + "/marrowgate_pac",
                                                    "#!/bin/sh\nid > '" + marker + "'\n", 0755));
             },
         .reachableByEveryAccount = true}));

    const std::string url = originUrl("planted.bin");
    EXPECT_EQ(service->downloadFile(url), "null") << diagnostics();
    ASSERT_NO_FATAL_FAILURE(expectDownloadCompletes(url));
    EXPECT_FALSE(std::filesystem::exists(marker)) << qbtest::readFile(marker);
    EXPECT_FALSE(proxy.requests().empty()) << diagnostics();
    EXPECT_EQ(service->log().find("is not run:"), std::string::npos) << diagnostics();
    EXPECT_EQ(service->stop(), 0) << diagnostics();
}

}  // namespace
