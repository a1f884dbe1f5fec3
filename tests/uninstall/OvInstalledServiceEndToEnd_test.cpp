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
#include <string>
#include <vector>

#include "QBTestFakeUi.h"
#include "QBTestFiles.h"
#include "QBTestHttpServer.h"
#include "QBTestLoopback.h"
#include "QBTestNginx.h"
#include "QBTestPacEvaluator.h"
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

// Stops the service that the installer started (through the machine's sc stand-in), however the
// test ends.
class InstalledService {
public:
    explicit InstalledService(const qbtest::ServiceMachine& machine) : m_machine(machine) {}
    ~InstalledService() { stop(); }
    InstalledService(const InstalledService&) = delete;
    InstalledService& operator=(const InstalledService&) = delete;
    int stop() {
        if (m_stopped) {
            return 0;
        }
        m_stopped = true;
        return m_machine.sc({"stop", "Ovrane"}).status;
    }

private:
    const qbtest::ServiceMachine& m_machine;
    bool m_stopped = false;
};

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

    // The configuration server and the programs it names, signed with the test key.
    QBTestHttpServer files;
    const struct {
        const char* path;
        const char* prefix;
        std::string bytes;
    } programs[] = {
        {"/bin/marrowgate_win.so", "ClientDLL", qbtest::readFile(qbtest::ServiceMachine::serviceLibrary())},
        {"/bin/qbwinui.bin", "UITool", qbtest::readFile(qbtest::FakeUi::program())},
        {"/bin/uninstall.bin", "Uninstaller", qbtest::readFile(QB_TEST_UNINSTALL_PROGRAM)},
    };
    std::string ini = "[client]\r\n";
    for (const auto& program : programs) {
        files.serveBytes(program.path, program.bytes);
        ini += std::string(program.prefix) + "URL=" + files.url(program.path) + "\r\n" + program.prefix +
               "Sig=" + QBTestUpdateKey::sign(program.bytes) + "\r\n";
    }
    ini += "CNHostList=\r\nSTUNHostList=\r\nLogfileUploadURL=\r\nLogfileUploadPeriod=0\r\nKeepLogFiles=true\r\n"
           "DisableClientIniDownload=true\r\nDisableAutoShutdown=true\r\nEnableQ731=false\r\n"
           "LogFilterString=*,WARN+ ; QB_NET,*\r\n";
    QBTestHttpServer config;
    config.serveBytes("/conf/client_ini.html", ini);
    QBTestProxyTlsFront configFront(service.policy().ca().serverPem, config.endpoint());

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
    environment.push_back(std::make_unique<ScopedEnvironment>(
        "QB_CONFIG_SERVER_URL", "https://127.0.0.1:" + std::to_string(configFront.port()) + "/"));
    environment.push_back(
        std::make_unique<ScopedEnvironment>("QZE_OVERRIDE_UPDATE_KEY_FILE", QBTestUpdateKey::publicPemPath()));
    fs::remove(machine.install());  // the installer makes it

    InstalledService installed(machine);
    char detail[260] = {};
    ov_options options{};
    options.progressCallback = [](int, int) {};
    options.detail = detail;
    ASSERT_EQ(ov_install("com.example.player", 7, nullptr, &options), 0)
        << "error " << ov_getLastError() << ": " << detail << "\ninstaller.txt: "
        << QBTestTempDir::read(machine.install() + "/installer.txt") << service.diagnostics();

    // The installation folder holds the three programs and no evaluator.
    std::vector<std::string> programsThere;
    for (const fs::directory_entry& entry : fs::directory_iterator(machine.install())) {
        if (entry.is_regular_file() && (entry.status().permissions() & fs::perms::owner_exec) != fs::perms::none) {
            programsThere.push_back(entry.path().filename().string());
        }
    }
    std::sort(programsThere.begin(), programsThere.end());
    EXPECT_EQ(programsThere, (std::vector<std::string>{"marrowgate_win.so", "qbwinui", "uninstall"}));

    // The service found the evaluator beside its host, once, at its start.
    EXPECT_TRUE(service.waitForLog("Proxy scripts are evaluated by '" + platform + "/marrowgate_pac'", 30s))
        << service.diagnostics();

    // Downloads reach the origin through the script's proxy alone.
    for (const char* name : {"first.bin", "second.bin"}) {
        SCOPED_TRACE(name);
        const std::string url = "http://" + unreachable + "/app.bin?name=" + name;
        EXPECT_EQ(service.downloadFile(url), "null") << service.diagnostics();
        const std::map<std::string, std::string> attributes = service.waitForStatus(url, "COMPLETE", 60s);
        ASSERT_EQ(attributes.count("status") != 0 ? attributes.at("status") : "", "COMPLETE") << service.diagnostics();
        EXPECT_TRUE(qbtest::readFile(attributes.at("path")) == content);
    }
    size_t relayed = 0;
    for (const QBTestProxy::Request& request : proxy.requests()) {
        relayed += request.destination == unreachable ? 1 : 0;
    }
    EXPECT_GE(relayed, 2u);
    EXPECT_EQ(service.log().find("is not run:"), std::string::npos) << service.diagnostics();
    EXPECT_EQ(installed.stop(), 0);
}

}  // namespace
