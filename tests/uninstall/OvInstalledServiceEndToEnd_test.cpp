// The real service in an installation that the installer made: the configuration server (behind
// TLS) serves client.ini and the three programs it names (the service library, the user-interface
// program, the uninstaller), and ov_install puts them into the installation folder, registers the
// service with the sc stand-in and starts it. The platform's programs (the service host, the sc
// stand-in and the proxy script evaluator) lie in a folder of root's of their own, as a system
// holds them, copied from the build. The desktop user's proxy script names a proxy that alone
// reaches the origin: the address the download's URL names refuses connections, and the proxy
// relays them to the origin (nginx on loopback).
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "QBPlatformService.h"
#include "QBTestFakeUi.h"
#include "QBTestFiles.h"
#include "QBTestHttpServer.h"
#include "QBTestLoopback.h"
#include "QBTestNginx.h"
#include "QBTestPacEvaluator.h"
#include "QBTestProgram.h"
#include "QBTestProxy.h"
#include "QBTestProxyTlsFront.h"
#include "QBTestScopedEnvironment.h"
#include "QBTestService.h"
#include "QBTestTempDir.h"
#include "QBTestUpdateKey.h"
#include "ov_api.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The service that the installer registered, stopped and started with the sc stand-in beside its
// host in this process's environment (the installer's), and stopped however the test ends.
class InstalledService {
public:
    explicit InstalledService(std::string scProgram) : m_scProgram(std::move(scProgram)) {}
    ~InstalledService() { stop(); }
    InstalledService(const InstalledService&) = delete;
    InstalledService& operator=(const InstalledService&) = delete;

    // The installer started it.
    void started() { m_running = true; }
    int stop() {
        if (!m_running) {
            return 0;
        }
        m_running = false;
        return _sc("stop");
    }
    int start() {
        m_running = true;
        return _sc("start");
    }

private:
    int _sc(const std::string& command) const {
        QBTestTempDir output;
        return qbtest::finishProgram(qbtest::startProgram({m_scProgram, command, "Ovrane"}, qbtest::currentEnvironment(),
                                                          output.path() + "/out", output.path() + "/err"),
                                     std::chrono::seconds(90));
    }

    std::string m_scProgram;
    bool m_running = false;
};

// Whether a line of the log that the library "marrowgate_win_2.so" wrote holds the fragment.
bool newLibraryLogged(const std::string& log, const std::string& fragment) {
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) {
        const size_t number = line.find("(2):");
        if (number != std::string::npos && number < line.find(' ') && line.find(fragment) != std::string::npos) {
            return true;
        }
    }
    return false;
}

// Before the evaluator was a program of the platform's, the installation had none (the
// installer fetches only the three programs), and every download whose origin only the script's
// proxy reaches ended PAUSED "Connectivity Error.Server unreachable".
TEST(OvInstalledServiceEndToEndTest, TheInstallersInstallationEvaluatesTheProxyScript) {
    const std::string content = qbtest::randomContent(256u * 1024);
    QBTestTempDir origin;
    qbtest::writeFile(origin.path() + "/app.bin", content);
    ::chmod(origin.path().c_str(), 0755);
    QBTestNginx nginx(origin.path());
    ASSERT_TRUE(nginx.started()) << nginx.error();
    // The address the URL names: nothing listens there.
    const std::string unreachable = "127.0.0.1:" + std::to_string(qbtest::freeLoopbackPorts(1));
    QBTestProxy proxy;
    proxy.setHandler([&](const QBTestProxy::Request& request) {
        if (request.destination.empty()) {
            return QBTestProxy::httpReply(502, "Bad Gateway");
        }
        QBTestProxy::Action action = QBTestProxy::connectEstablished();
        if (request.destination == unreachable) {
            action.relayTo = nginx.endpoint();
        }
        return action;
    });
    QBTestHttpServer scriptHost;
    scriptHost.serveBytes("/proxy.pac",
                          "function FindProxyForURL(url, host) { return 'PROXY " + proxy.endpoint() + "'; }");

    qbtest::Service::Options serviceOptions;
    serviceOptions.emptyInstallation = true;
    qbtest::Service service(serviceOptions);
    qbtest::ServiceMachine& machine = service.machine();
    machine.setInternetSettings(qbtest::Service::ownAccount(), {"sz\tAutoConfigURL\t" + scriptHost.url("/proxy.pac")});

    // The platform's programs in a folder of their own.
    const std::string platform = machine.dir().path() + "/platform";
    fs::create_directories(platform);
    for (const std::string& program : {qbtest::ServiceMachine::hostProgram(), qbtest::ServiceMachine::scProgram(),
                                       qbtest::pacEvaluatorProgram()}) {
        fs::copy_file(program, platform + "/" + fs::path(program).filename().string());
    }

    // The configuration server and the programs it names, signed with the test key; the library
    // under a second versioned name stands for a new version.
    QBTestHttpServer files;
    std::map<std::string, std::string> signatures;  // by path
    {
        // (The sanitizer build's library is about 100 MB: read once.)
        const std::string library = qbtest::readFile(qbtest::ServiceMachine::serviceLibrary());
        const std::string ui = qbtest::readFile(qbtest::FakeUi::program());
        const std::string uninstaller = qbtest::readFile(QB_TEST_UNINSTALL_PROGRAM);
        const std::string librarySignature = QBTestUpdateKey::sign(library);
        const std::pair<const char*, const std::string*> served[] = {
            {"/bin/marrowgate_win_1.so", &library},
            {"/bin/marrowgate_win_2.so", &library},
            {"/bin/qbwinui.bin", &ui},
            {"/bin/uninstall.bin", &uninstaller},
        };
        for (const auto& [path, bytes] : served) {
            files.serveBytes(path, *bytes);
            signatures[path] = bytes == &library ? librarySignature : QBTestUpdateKey::sign(*bytes);
        }
    }
    // client.ini that names the library at the path (the service fetches it at each start).
    const auto clientIni = [&](const std::string& libraryPath) {
        std::string text = "[client]\r\n";
        const std::pair<const char*, std::string> programs[] = {
            {"ClientDLL", libraryPath}, {"UITool", "/bin/qbwinui.bin"}, {"Uninstaller", "/bin/uninstall.bin"}};
        for (const auto& [prefix, path] : programs) {
            text += std::string(prefix) + "URL=" + files.url(path) + "\r\n" + prefix +
                    "Sig=" + signatures.at(path) + "\r\n";
        }
        return text +
               "CNHostList=\r\nSTUNHostList=\r\nLogfileUploadURL=\r\nLogfileUploadPeriod=0\r\nKeepLogFiles=true\r\n"
               "DisableAutoShutdown=true\r\nEnableQ731=false\r\nLogFilterString=*,WARN+ ; QB_NET,*\r\n";
    };
    QBTestHttpServer config;
    config.serveBytes("/conf/client_ini.html", clientIni("/bin/marrowgate_win_1.so"));
    QBTestProxyTlsFront configFront(service.policy().ca().serverPem, config.endpoint());
    machine.setEnvironment("QB_CONFIG_SERVER_URL", "https://127.0.0.1:" + std::to_string(configFront.port()) + "/");
    machine.setEnvironment("QZE_OVERRIDE_UPDATE_KEY_FILE", QBTestUpdateKey::publicPemPath());

    // The installer's environment, which the service it starts inherits: the machine's, its sc
    // stand-in the platform's copy (the service is registered to run in the host beside it).
    std::vector<std::unique_ptr<ScopedEnvironment>> environment;
    for (const std::string& entry : machine.environment()) {
        if (entry.rfind("QB_", 0) == 0 || entry.rfind("QZE_", 0) == 0) {
            const size_t equals = entry.find('=');
            environment.push_back(
                std::make_unique<ScopedEnvironment>(entry.substr(0, equals).c_str(), entry.substr(equals + 1)));
        }
    }
    environment.push_back(std::make_unique<ScopedEnvironment>("QB_SC_PROGRAM", platform + "/qbsc"));
    environment.push_back(std::make_unique<ScopedEnvironment>("QB_INSTALL_DIR", machine.install()));
    fs::remove(machine.install());  // the installer makes it

    InstalledService installed(platform + "/qbsc");
    char detail[260] = {};
    ov_options options{};
    options.progressCallback = [](int, int) {};
    options.detail = detail;
    ASSERT_EQ(ov_install("com.example.player", 7, nullptr, &options), 0)
        << "error " << ov_getLastError() << ": " << detail << "\ninstaller.txt: "
        << QBTestTempDir::read(machine.install() + "/installer.txt") << service.diagnostics();
    installed.started();

    // The installation folder holds the three programs and no evaluator.
    std::vector<std::string> programsThere;
    for (const fs::directory_entry& entry : fs::directory_iterator(machine.install())) {
        if (entry.is_regular_file() && (entry.status().permissions() & fs::perms::owner_exec) != fs::perms::none) {
            programsThere.push_back(entry.path().filename().string());
        }
    }
    std::sort(programsThere.begin(), programsThere.end());
    EXPECT_EQ(programsThere, (std::vector<std::string>{"marrowgate_win_1.so", "qbwinui", "uninstall"}));

    // The service found the evaluator beside its host at its start, and downloads reach the
    // origin through the script's proxy alone.
    const std::string found = "Proxy scripts are evaluated by '" + platform + "/marrowgate_pac'";
    EXPECT_TRUE(service.waitForLog(found, 30s)) << service.diagnostics();
    const auto relayedToTheOrigin = [&] {
        size_t relayed = 0;
        for (const QBTestProxy::Request& request : proxy.requests()) {
            relayed += request.destination == unreachable ? 1 : 0;
        }
        return relayed;
    };
    const auto downloadThroughTheProxy = [&](const std::string& name) {
        const std::string url = "http://" + unreachable + "/app.bin?name=" + name;
        const size_t relayedBefore = relayedToTheOrigin();
        EXPECT_EQ(service.downloadFile(url), "null") << service.diagnostics();
        const std::map<std::string, std::string> attributes = service.waitForEnd(url, 60s);
        std::string shown;
        for (const auto& [key, value] : attributes) {
            shown += key + "=" + value + " ";
        }
        ASSERT_EQ(attributes.count("status") != 0 ? attributes.at("status") : "", "COMPLETE")
            << shown << service.diagnostics();
        EXPECT_TRUE(qbtest::readFile(attributes.at("path")) == content);
        EXPECT_GT(relayedToTheOrigin(), relayedBefore);
    };
    ASSERT_NO_FATAL_FAILURE(downloadThroughTheProxy("first.bin"));
    ASSERT_NO_FATAL_FAILURE(downloadThroughTheProxy("second.bin"));

    // A self-update replaces the library alone: at its next start the service fetches client.ini,
    // which names a new library, installs it and starts again with it (sc stop & sc start); that
    // one finds the same evaluator beside the host.
    config.serveBytes("/conf/client_ini.html", clientIni("/bin/marrowgate_win_2.so"));
    ASSERT_EQ(installed.stop(), 0);
    ASSERT_EQ(installed.start(), 0);
    const auto runsTheNewLibrary = [] {
        const pid_t host = qbplatform::runningServicePid("Ovrane");
        return host != 0 &&
               qbtest::readFile("/proc/" + std::to_string(host) + "/maps").find("/marrowgate_win_2.so") !=
                   std::string::npos;
    };
    EXPECT_TRUE(qbtest::waitUntil(runsTheNewLibrary, 90s)) << service.diagnostics();
    // (The new library's lines carry its number: "V<version>(2):...".)
    EXPECT_TRUE(qbtest::waitUntil([&] { return newLibraryLogged(service.log(), found); }, 60s)) << service.diagnostics();
    EXPECT_TRUE(qbtest::waitUntil(
        [&] { return service.api("function=ping&cid=0", 1000).find("pong") != std::string::npos; }, 60s))
        << service.diagnostics();
    ASSERT_NO_FATAL_FAILURE(downloadThroughTheProxy("after-the-update.bin"));

    EXPECT_EQ(service.log().find("is not run:"), std::string::npos) << service.diagnostics();
    EXPECT_EQ(installed.stop(), 0);
}

}  // namespace
