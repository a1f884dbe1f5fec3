// The installer end to end: a configuration server behind TLS, a file server with the signed
// programs, a log collector, the sc stand-in (behind a wrapper that records every command) with a
// stand-in service host beside it, and a temporary installation folder, registry store and run
// folder.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "OvGuid.h"
#include "OvInstaller.h"
#include "OvLastError.h"
#include "OvReplaceFile.h"
#include "OvRequests.h"
#include "OvServiceSetup.h"
#include "QBPlatformRegistryStore.h"
#include "QBPlatformService.h"
#include "QBTestCa.h"
#include "QBTestHttpServer.h"
#include "QBTestLoopback.h"
#include "QBTestProgram.h"
#include "QBTestProxyTlsFront.h"
#include "QBTestScopedEnvironment.h"
#include "QBTestTempDir.h"
#include "QBTestUpdateKey.h"
#include "ov_api.h"

namespace {

namespace fs = std::filesystem;
using qbplatform::RegistryHive;
using qbplatform::RegistryStore;
using qbplatform::RegistryValue;

// The literal is split after \x7f because the E that follows is a hex digit and would otherwise
// join the escape. The explicit length keeps the zero byte inside the text: 1 + 11 + 3 bytes plus
// the literal's own terminator make 16. A step that treated the library as a C string would stop
// at 12 of the 3016 bytes, and the comparisons with the saved file would fail.
const std::string kLibraryBytes = std::string(
                                      "\x7f"
                                      "ELF library\0\1\2",
                                      16) +
                                  std::string(3000, 'L');
const std::string kUiBytes = "user interface program " + std::string(2000, 'U');
const std::string kUninstallerBytes = "uninstaller program " + std::string(1000, 'X');
constexpr const char* kAppId = "com.example.player";
// The same byte that the sc wrapper prints after each argument with printf '%s\037'. Both sides
// have to change together, or commands() finds no fields.
constexpr char kFieldSeparator = '\037';

// The callbacks are plain function pointers without a context argument, so their results have to
// be global. They outlive a test, which is why Machine's constructor resets them.
std::vector<int> g_progress;
int g_installSleeps = 0;

void recordProgress(int percentage, int reserved) {
    EXPECT_EQ(reserved, 0);
    g_progress.push_back(percentage);
}

// Takes the place of the installer's real sleep while a Machine exists. It returns at once, so a
// run that waits two minutes for the service costs no time, and the count shows how often it would
// have waited.
void countSleep(int milliseconds) {
    EXPECT_EQ(milliseconds, 1000);
    ++g_installSleeps;
}

// Splits at line feeds alone, so a carriage return stays at the end of its line. A final line feed
// adds no empty line ("a\nb\n" gives two lines), and a last line without one is still returned.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        out.push_back(line);
    }
    return out;
}

std::string lowerCase(std::string text) {
    // The parameter is an unsigned char because std::tolower is undefined for negative values,
    // which a plain char above 0x7f may have.
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

// Gives the permission bits including setuid, setgid and sticky. A file that cannot be examined
// gives 0, so a missing file fails a comparison with 0644 or 0755 instead of stopping the test.
mode_t modeOf(const std::string& path) {
    struct stat status {};
    return ::stat(path.c_str(), &status) == 0 ? (status.st_mode & 07777) : 0;
}

// client.ini as the configuration server sends it: key=value lines, editable per test.
struct ClientIni {
    // A vector and not a map, so the lines are sent in the order they were first set. The keys
    // carry their own equals sign, as in "EnableQ731=", because text() writes key and value with
    // nothing between them. A key given without the sign would produce a broken line, and drop()
    // or set() would not find the existing entry.
    std::vector<std::pair<std::string, std::string>> entries;

    // Replaces an existing value in place, so a key appears once however often a test overrides
    // what the constructor put there.
    void set(const std::string& key, const std::string& value) {
        for (auto& entry : entries) {
            if (entry.first == key) {
                entry.second = value;
                return;
            }
        }
        entries.emplace_back(key, value);
    }
    void drop(const std::string& key) {
        std::erase_if(entries, [&](const auto& entry) { return entry.first == key; });
    }
    std::string text() const {
        std::string out = "[client]\r\n";
        for (const auto& [key, value] : entries) {
            out += key + value + "\r\n";
        }
        return out;
    }
};

// One machine to install on, with its servers. The environment points the installer, the sc
// stand-in and the service host at it for the machine's life.
class Machine {
public:
    // m_front's initialiser calls makeCa, which writes the certificates into m_dir and fills m_ca,
    // and then needs m_config's endpoint. The body prepares the folders and the sc wrapper, points
    // the environment at them, and fills client.ini with a complete working set, so a test has to
    // change just the entry it is about.
    Machine() : m_front(makeCa(m_dir.path(), m_ca), m_config.endpoint()) {
        fs::create_directories(bin());
        fs::create_directories(m_dir.path() + "/run");
        const std::string wrapper = "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\037' \"$a\"; done >> '" +
                                    commandLog() + "'\necho >> '" + commandLog() + "'\nexec '" +
                                    QB_TEST_REAL_SC_PROGRAM + "' \"$@\"\n";
        m_dir.write("bin/qbsc", wrapper);
        // The file was written as plain text; without the execute bit the installer could not run
        // it as its sc program.
        fs::permissions(bin() + "/qbsc", fs::perms::owner_all);
        fs::create_symlink(QB_TEST_FAKE_SERVICE_HOST, bin() + "/qbsvchost");
        m_port = qbtest::freeLoopbackPorts(1);  // below the ephemeral range: no outgoing connection takes it
        _set("QB_INSTALL_DIR", install());
        _set("QB_REGISTRY_ROOT", registryRoot());
        _set("QB_SERVICE_RUN_DIR", m_dir.path() + "/run");
        _set("QB_SC_PROGRAM", bin() + "/qbsc");
        _set("QZE_OVERRIDE_PROXY_PORT", std::to_string(m_port));
        _set("QZE_OVERRIDE_UPDATE_KEY_FILE", QBTestUpdateKey::publicPemPath());
        _set("QZE_OVERRIDE_ROOT_CERTS_FILE", m_ca.caPem);
        // The address is that of the TLS front, which passes requests on to m_config. The plain
        // server's own address would not do, because an http configuration address is refused.
        _set("QB_CONFIG_SERVER_URL", "https://127.0.0.1:" + std::to_string(m_front.port()) + "/");
        _set("QZE_OVERRIDE_CONTENT_SERVER", "127.0.0.1:" + std::to_string(files.port()));
        _set("QB_SC_STOP_TIMEOUT_SEC", "10");
        // Answers every upload with an empty 200, so the uploads a test counts are not the result
        // of an error reply.
        collector.setHandler([](const std::string&) {
            QBTestHttpServer::Reply reply;
            reply.pieces = {QBTestHttpServer::response(200, "OK", "")};
            return reply;
        });
        serveProgram("/bin/marrowgate_win.so", "ClientDLL", kLibraryBytes);
        serveProgram("/bin/qbwinui.bin", "UITool", kUiBytes);
        serveProgram("/bin/uninstall.bin", "Uninstaller", kUninstallerBytes);
        ini.set("LogfileUploadURL=", collector.url("/logs/"));
        ini.set("EnableQ731=", "false");
        g_progress.clear();
        g_installSleeps = 0;
        _ov_setSleepFunction(&countSleep);
    }

    // The body runs before the members are destroyed, so the environment and folders that describe
    // the service are still in place when it is looked up. The hooks are cleared here because they
    // are global and the replace check may hold a reference to this machine.
    ~Machine() {
        _ov_setSleepFunction(nullptr);
        _ov_setReplaceCheckForTesting(nullptr);
        const pid_t host = qbplatform::runningServicePid("Ovrane");
        // The test for 0 matters beyond "no service": kill with process id 0 signals the caller's
        // whole process group, which would include the test program.
        if (host != 0) {
            ::kill(host, SIGTERM);
            qbtest::waitUntil([&] { return !qbplatform::processRunning(host); }, std::chrono::seconds(10));
        }
        for (const pid_t child : m_children) {
            qbtest::finishProgram(child, std::chrono::seconds(10));
        }
    }

    // Serves the program at path and names it in client.ini under the prefix's URL and Sig keys.
    void serveProgram(const std::string& path, const std::string& prefix, const std::string& bytes) {
        // The query is cut off for the server but kept in client.ini. "/get?file=lib.so" is served
        // as "/get" while the URL names the full text; a path without a question mark gives npos
        // and is used whole.
        files.serveBytes(path.substr(0, path.find('?')), bytes);
        ini.set(prefix + "URL=", files.url(path));
        // Signs exactly the bytes being served, so the entry verifies until a test replaces the
        // Sig value or drops it.
        ini.set(prefix + "Sig=", QBTestUpdateKey::sign(bytes));
    }

    // Puts client.ini on the configuration server and installs.
    int installWith(const ov_options* options, const char* eulaName = nullptr) {
        // client.ini is rendered here and not when entries are set, so changes to ini count up to
        // this call. The version 7 passed below is what appears in front of the EULA name in
        // accepteula.txt, as "7_Player Terms".
        m_config.serveBytes("/conf/client_ini.html", ini.text());
        return ov_install(kAppId, 7, eulaName, options);
    }

    // Makes the service count as running: its key, and the stand-in host started directly.
    void startServiceDirectly() {
        fs::create_directories(install());
        const RegistryStore store(registryRoot());
        ASSERT_EQ(store.setValue(RegistryHive::LocalMachine, qbplatform::serviceKeyPath("Ovrane"),
                                 "ImagePath", RegistryValue::string(bin() + "/qbsvchost -k Ovrane")),
                  0);
        const pid_t child = qbtest::startProgram({bin() + "/qbsvchost", "-k", "Ovrane"},
                                                 qbtest::currentEnvironment(), "/dev/null", "/dev/null");
        ASSERT_GT(child, 0);
        m_children.push_back(child);
        // Starting the process is not enough: an install begun before the service is visible as
        // running would take the path of a fresh installation.
        ASSERT_TRUE(qbtest::waitUntil([] { return qbplatform::runningServicePid("Ovrane") != 0; }));
    }

    std::string registryValue(const std::string& key, const std::string& name,
                              RegistryValue::Type* type = nullptr) const {
        RegistryValue value;
        if (RegistryStore(registryRoot()).getValue(RegistryHive::LocalMachine, key, name, value) != 0) {
            return "<none>";
        }
        if (type != nullptr) {
            *type = value.type;
        }
        if (value.type == RegistryValue::Type::Dword) {
            return std::to_string(value.number);
        }
        if (value.type == RegistryValue::Type::MultiString) {
            std::string joined;
            for (const std::string& part : value.strings()) {
                joined += part + "|";
            }
            return joined;
        }
        return value.text;
    }

    // The sc commands run so far, each as its argument list (without the program).
    std::vector<std::vector<std::string>> commands() const {
        // Reverses the wrapper's format. Each argument ends with a separator, including the last,
        // so the loop needs no step for a remainder, and an empty argument is kept as an empty
        // string.
        std::vector<std::vector<std::string>> out;
        for (const std::string& line : lines(QBTestTempDir::read(commandLog()))) {
            std::vector<std::string> arguments;
            size_t start = 0;
            for (size_t end; (end = line.find(kFieldSeparator, start)) != std::string::npos;
                 start = end + 1) {
                arguments.push_back(line.substr(start, end - start));
            }
            out.push_back(arguments);
        }
        return out;
    }

    // The PUT requests the collector received.
    std::vector<std::string> uploads() const { return collector.requests(); }
    // The request lines the file server received.
    std::vector<std::string> fileRequests() const {
        std::vector<std::string> out;
        for (const std::string& request : files.requests()) {
            out.push_back(request.substr(0, request.find("\r\n")));
        }
        return out;
    }
    std::vector<std::string> configRequests() const { return m_config.requests(); }

    std::string install() const { return m_dir.path() + "/install"; }
    std::string file(const std::string& name) const { return install() + "/" + name; }
    std::string read(const std::string& name) const { return QBTestTempDir::read(file(name)); }
    std::string bin() const { return m_dir.path() + "/bin"; }
    std::string registryRoot() const { return m_dir.path() + "/registry"; }
    std::string commandLog() const { return m_dir.path() + "/sc-commands.txt"; }
    int port() const { return m_port; }
    // A listening socket that holds the service's port and never answers; -1 when none could be
    // made. It is bound first and the machine then takes its port: a port chosen earlier and
    // bound only now may have gone to another program meanwhile.
    int holdPort() {
        // Port 0 leaves the choice to the system; the call stores the chosen number back into the
        // variable.
        uint16_t port = 0;
        const int fd = qbtest::listenLoopback(port, 1);
        if (fd < 0) {
            return -1;
        }
        m_port = port;
        // (The variable's first setting puts back what the process had when the machine goes.)
        ::setenv("QZE_OVERRIDE_PROXY_PORT", std::to_string(m_port).c_str(), 1);
        return fd;
    }

    ClientIni ini;
    QBTestHttpServer files;
    QBTestHttpServer collector;

private:
    // Static because it runs inside the initialiser list, before the machine is complete. It
    // touches just the folder and the structure handed to it.
    static const std::string& makeCa(const std::string& folder, qbtest::TestCaFiles& ca) {
        EXPECT_TRUE(qbtest::writeTestCa(folder, ca));
        return ca.serverPem;
    }

    // Holds the setting until the machine is destroyed. A test may place its own ScopedEnvironment
    // for the same name after the machine: it is destroyed first and puts back the machine's
    // value, then the machine puts back the original one.
    void _set(const char* name, const std::string& value) {
        m_environment.push_back(std::make_unique<ScopedEnvironment>(name, value));
    }

    // The order of these members is needed. They are initialised as declared, and m_front's
    // initialiser uses m_dir, m_ca and m_config, so it has to stay below them.
    QBTestTempDir m_dir;
    qbtest::TestCaFiles m_ca;
    QBTestHttpServer m_config;
    QBTestProxyTlsFront m_front;
    int m_port = 0;
    std::vector<std::unique_ptr<ScopedEnvironment>> m_environment;
    std::vector<pid_t> m_children;
};

// Value initialisation clears the remaining fields. The detail buffer is not copied, so it has to
// outlive the options; null is accepted and means that no detail is wanted.
ov_options optionsWith(char* detail) {
    ov_options options{};
    options.progressCallback = &recordProgress;
    options.detail = detail;
    return options;
}

// The reference run: it fixes the complete result of an installation on an empty machine, and the
// other tests show how single conditions depart from it.
TEST(OvInstallTest, AFreshInstallPutsEverythingInPlaceAndReportsIt) {
    Machine machine;
    // A marker that has to survive success, which shows that the buffer is written on failure
    // alone and not cleared at the start.
    char detail[260] = "untouched";
    const ov_options options = optionsWith(detail);
    ASSERT_EQ(machine.installWith(&options, "Player Terms"), 0) << ov_getLastError();
    EXPECT_EQ(ov_getLastError(), 0);
    EXPECT_STREQ(detail, "untouched");

    // Files, with the served bytes and their modes.
    EXPECT_EQ(modeOf(machine.install()), 0755u);
    EXPECT_EQ(machine.read("client.ini"), machine.ini.text());
    EXPECT_EQ(modeOf(machine.file("client.ini")), 0644u);
    const struct {
        const char* name;
        const std::string& bytes;
    } programs[] = {
        {"marrowgate_win.so", kLibraryBytes}, {"qbwinui", kUiBytes}, {"uninstall", kUninstallerBytes}};
    for (const auto& program : programs) {
        EXPECT_EQ(machine.read(program.name), program.bytes) << program.name;
        EXPECT_EQ(modeOf(machine.file(program.name)), 0755u) << program.name;
    }
    // guid.ini holds the 32 characters of the id, a line feed, and comment lines starting with a
    // number sign. The id read here is the one that has to reappear in the configuration request
    // and in the name of the uploaded log.
    const std::string guidFile = machine.read("guid.ini");
    const std::string guid = guidFile.substr(0, 32);
    EXPECT_TRUE(_ov_isValidGuid(guid)) << guidFile;
    EXPECT_EQ(guidFile.substr(32, 2), "\n#");
    EXPECT_EQ(machine.read("appregistry.dat"), std::string(kAppId) + "\n");
    EXPECT_EQ(machine.read("accepteula.txt"), "7_Player Terms\r\n");
    std::vector<std::string> leftovers;
    for (const auto& entry : fs::directory_iterator(machine.install())) {
        leftovers.push_back(entry.path().filename());
    }
    // Directory iteration has no defined order, so the names are sorted before the comparison.
    // Comparing the whole list also proves that no temporary file remains.
    std::sort(leftovers.begin(), leftovers.end());
    EXPECT_EQ(leftovers,
              (std::vector<std::string>{"accepteula.txt", "appregistry.dat", "client.ini", "guid.ini",
                                        "installer.txt", "marrowgate_win.so", "qbwinui", "uninstall"}));

    // client.ini was asked for with the machine id and the installer's agent.
    ASSERT_EQ(machine.configRequests().size(), 1u);
    const std::string configRequest = machine.configRequests()[0];
    // The blank after the id is part of the match: it shows that the id ends the query and nothing
    // follows it.
    EXPECT_EQ(configRequest.rfind("GET /conf/client_ini.html?guid=" + guid + " ", 0), 0u) << configRequest;
    // Both sides are lowered, so neither the header's name nor its value has to match in case.
    EXPECT_NE(lowerCase(configRequest).find(lowerCase("Quillbrae Installer win ") + kAppId),
              std::string::npos)
        << configRequest;

    // The registry.
    RegistryValue::Type type{};
    EXPECT_EQ(machine.registryValue(kOvParametersKey, "ServiceDll", &type),
              machine.file("marrowgate_win.so"));
    EXPECT_EQ(type, RegistryValue::Type::ExpandString);
    EXPECT_EQ(machine.registryValue(kOvParametersKey, "ServiceMain"), "ServiceMain");
    EXPECT_EQ(machine.registryValue(kOvSvcHostKey, "Ovrane", &type), "Ovrane|");
    EXPECT_EQ(type, RegistryValue::Type::MultiString);
    EXPECT_EQ(machine.registryValue(kOvUninstallKey, "DisplayName"), "Ovrane Marrowgate Interface");
    EXPECT_EQ(machine.registryValue(kOvUninstallKey, "InstallLocation"), machine.install() + "/");
    EXPECT_EQ(machine.registryValue(kOvUninstallKey, "UninstallString"),
              machine.install() + "/uninstall.exe");
    const std::string serviceKey = qbplatform::serviceKeyPath("Ovrane");
    EXPECT_EQ(machine.registryValue(serviceKey, "ImagePath"),
              "\"" + machine.bin() + "/qbsvchost\" -k Ovrane");
    EXPECT_EQ(machine.registryValue(serviceKey, "DisplayName"), "Ovrane Marrowgate Interface");
    EXPECT_EQ(machine.registryValue(serviceKey, "Start"), "2");
    EXPECT_EQ(machine.registryValue(serviceKey, "Type"), "16");
    EXPECT_EQ(machine.registryValue(serviceKey, "ErrorControl"), "0");
    EXPECT_EQ(machine.registryValue(serviceKey, "Description"), kOvServiceDescription);
    EXPECT_EQ(machine.registryValue(serviceKey, "FailureActionsResetPeriod"), "30");
    EXPECT_EQ(machine.registryValue(serviceKey, "FailureActions"), "restart/1000/restart/1000/restart/1000");

    // The four commands in order, every value one argument, then the second start.
    const std::vector<std::vector<std::string>> expected = {
        {"create", "Ovrane", "binpath=", "\"" + machine.bin() + "/qbsvchost\" -k Ovrane",
         "DisplayName=", "Ovrane Marrowgate Interface", "start=", "auto", "type=", "interact", "type=", "own",
         "error=", "ignore"},
        {"description", "Ovrane", kOvServiceDescription},
        {"failure", "Ovrane", "reset=", "30", "actions=", "restart/1000/restart/1000/restart/1000"},
        {"start", "Ovrane"},
        {"start", "Ovrane"},
    };
    EXPECT_EQ(machine.commands(), expected);

    // Read beside the other tests, the numbers show the stages: 15 to 85 belong to a fresh
    // installation, 90 comes once the service answers, and 95 after the application was newly
    // registered. 80 is reported twice.
    EXPECT_EQ(g_progress, (std::vector<int>{5, 10, 15, 70, 75, 80, 80, 85, 90, 95}));
    // The service is checked before the first sleep, so one that already answers costs no waiting.
    EXPECT_EQ(g_installSleeps, 0);

    // installer.txt from the first step to the last, and the same text at the collector.
    const std::vector<std::string> log = lines(machine.read("installer.txt"));
    ASSERT_FALSE(log.empty());
    EXPECT_NE(log.front().find("[info] Installer:ov_install("), std::string::npos) << log.front();
    EXPECT_NE(log.front().find("): Starting Installation"), std::string::npos) << log.front();
    const auto success = std::find_if(log.begin(), log.end(), [](const std::string& line) {
        return line.find("Successfully installed the client") != std::string::npos;
    });
    ASSERT_NE(success, log.end());
    EXPECT_NE((success + 1)->find("Uploading the log file"), std::string::npos);
    for (const char* step : {"Downloaded client.ini", "Saved client.ini at location " /* trailing blank */,
                             "Hash verified for", "Saved binary uninstall at location: ", "Client Installed",
                             "Waiting for a response from client", "Registered the client"}) {
        EXPECT_NE(machine.read("installer.txt").find(step), std::string::npos) << step;
    }
    // The tag is matched in the spelling the log uses, the same one the timeout test looks for.
    EXPECT_EQ(machine.read("installer.txt").find("[eror]"), std::string::npos)
        << machine.read("installer.txt");
    ASSERT_EQ(machine.uploads().size(), 1u);
    const std::string upload = machine.uploads()[0];
    // The upload address is the LogfileUploadURL value with the id and ".log" added directly, so
    // the slash at the end of "/logs/" in client.ini is needed.
    EXPECT_EQ(upload.rfind("PUT /logs/" + guid + ".log HTTP/1.1\r\n", 0), 0u) << upload;
    EXPECT_NE(upload.find(log.front()), std::string::npos);
    EXPECT_NE(upload.find(*success), std::string::npos);
}

TEST(OvInstallTest, FailuresNameWhatFailedAndUploadOnceClientIniWasRead) {
    // One row per failure. arrange changes a complete machine before the installation, and check
    // looks at what was left behind; both the expected error and whether the log was uploaded
    // belong to the row.
    struct Case {
        const char* name;
        std::function<void(Machine&)> arrange;
        // When false, null is passed for the options. The same failed download then reports 5
        // where it reports 15 with options, and has no buffer to name the URL in.
        bool withOptions;
        int error;
        // The detail buffer's expected text (from the machine), or null when it stays untouched.
        std::function<std::string(const Machine&)> detail;
        bool uploaded;
        std::function<void(const Machine&)> check;
    };
    // A null converts to an empty std::function, so the test below for c.detail is false and the
    // marker text is expected.
    const auto untouched = nullptr;
    const Case cases[] = {
        {"no log server", [](Machine& m) { m.ini.drop("LogfileUploadURL="); }, true, 6, untouched, false,
         [](const Machine& m) {
             // The id exists because the request for client.ini already carries it. A client.ini
             // without an upload address is turned down before it is saved, and with no address
             // there is nowhere to send the log.
             EXPECT_TRUE(fs::exists(m.file("guid.ini")));
             EXPECT_FALSE(fs::exists(m.file("client.ini")));
         }},
        {"no library URL", [](Machine& m) { m.ini.drop("ClientDLLURL="); }, true, 17,
         [](const Machine&) { return std::string("ClientDLLURL="); }, true,
         [](const Machine& m) {
             // client.ini is saved before its program entries are looked up, and the missing URL
             // is found before anything is fetched.
             EXPECT_TRUE(fs::exists(m.file("client.ini")));
             EXPECT_TRUE(m.fileRequests().empty());
         }},
        {"a library URL that names no file",
         [](Machine& m) { m.ini.set("ClientDLLURL=", m.files.url("/bin/")); }, true, 17,
         [](const Machine&) { return std::string("ClientDLLURL="); }, true,
         [](const Machine& m) { EXPECT_TRUE(m.fileRequests().empty()); }},
        {"a missing signature", [](Machine& m) { m.ini.drop("UIToolSig="); }, true, 17,
         [](const Machine&) { return std::string("UIToolSig="); }, true,
         [](const Machine& m) { EXPECT_FALSE(fs::exists(m.file("qbwinui"))); }},
        {"a download failing", [](Machine& m) { m.ini.set("UIToolURL=", m.files.url("/bin/gone")); }, true,
         15, [](const Machine& m) { return m.files.url("/bin/gone"); }, true,
         [](const Machine& m) {
             // Programs are handled one at a time in the order library, user interface,
             // uninstaller. A failure stops the sequence but does not remove what was saved before
             // it.
             EXPECT_EQ(m.read("marrowgate_win.so"), kLibraryBytes);
             EXPECT_FALSE(fs::exists(m.file("qbwinui")));
         }},
        {"a download failing without options",
         [](Machine& m) { m.ini.set("UIToolURL=", m.files.url("/bin/gone")); }, false, 5, untouched, true,
         nullptr},
        {"a bad signature",
         [](Machine& m) { m.ini.set("UninstallerSig=", QBTestUpdateKey::sign("other bytes")); }, true, 21,
         [](const Machine& m) { return m.files.url("/bin/uninstall.bin"); }, true,
         [](const Machine& m) {
             // The signature in this row is a genuine one over other bytes, so the comparison
             // itself has to fail and not the decoding. The rejected program never reaches its
             // final name.
             EXPECT_EQ(m.read("qbwinui"), kUiBytes);
             EXPECT_FALSE(fs::exists(m.file("uninstall")));
             EXPECT_NE(m.read("installer.txt")
                           .find("Hash of downloaded binary uninstall does not match with the signature"),
                       std::string::npos);
         }},
        {"a write that fails",
         [](Machine& m) {
             fs::create_directories(m.install());
             // An existing uninstaller is put in place first, so the check can show that a failed
             // replacement keeps the old file intact.
             std::ofstream(m.file("uninstall")) << "the working uninstaller";
             _ov_setReplaceCheckForTesting(
                 [&m](const std::string& path) { return path != m.file("uninstall"); });
         },
         true, 16, [](const Machine& m) { return m.file("uninstall"); }, true,
         [](const Machine& m) {
             EXPECT_EQ(m.read("uninstall"), "the working uninstaller");
             for (const auto& entry : fs::directory_iterator(m.install())) {
                 // The dot is what tells the files apart: the uninstaller itself is named
                 // "uninstall" and does not match, while a temporary file named after it with a
                 // suffix would.
                 EXPECT_EQ(entry.path().filename().string().find("uninstall."), std::string::npos)
                     << "left behind: " << entry.path();
             }
             EXPECT_NE(m.read("installer.txt").find("Error in saving the binary uninstall at "),
                       std::string::npos);
         }},
        {"appregistry.dat that cannot be opened",
         [](Machine& m) { fs::create_directories(m.file("appregistry.dat")); }, true, 19,
         [](const Machine& m) { return m.file("appregistry.dat"); }, true,
         [](const Machine& m) {
             // The row made a directory of that name, which cannot be opened for writing whatever
             // rights the test runs with.
             EXPECT_NE(m.read("installer.txt").find("Unable to open path: " + m.file("appregistry.dat")),
                       std::string::npos);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Machine machine;
        c.arrange(machine);
        char detail[260] = "untouched";
        const ov_options options = optionsWith(detail);
        EXPECT_EQ(machine.installWith(c.withOptions ? &options : nullptr), -1);
        EXPECT_EQ(ov_getLastError(), c.error);
        EXPECT_EQ(std::string(detail), c.detail ? c.detail(machine) : "untouched");
        EXPECT_EQ(machine.uploads().size(), c.uploaded ? 1u : 0u);
        if (c.check) {
            c.check(machine);
        }
        // The check captured this round's machine by reference and must not be called after it is
        // gone.
        _ov_setReplaceCheckForTesting(nullptr);
    }
}

TEST(OvInstallTest, AServiceThatNeverAnswersEndsWith14AndTheSocketTable) {
    Machine machine;
    fs::remove(machine.bin() + "/qbsvchost");  // "sc start" starts nothing
    // Something holds the port without answering: its socket is what the table must show.
    const int holder = machine.holdPort();
    ASSERT_GE(holder, 0) << std::strerror(errno);

    char detail[260] = "untouched";
    const ov_options options = optionsWith(detail);
    EXPECT_EQ(machine.installWith(&options), -1);
    ::close(holder);
    EXPECT_EQ(ov_getLastError(), 14);
    EXPECT_STREQ(detail, "untouched");
    // The checks and the sleeps alternate, beginning and ending with a check, so 120 sleeps of
    // 1000 ms mean that the installer gives up after about two minutes.
    EXPECT_EQ(g_installSleeps, 120);  // 121 checks
    EXPECT_EQ(g_progress, (std::vector<int>{5, 10, 15, 70, 75, 80, 80, 85}));
    // Registration comes after the service has answered, so a failed wait must not leave the
    // application listed.
    EXPECT_FALSE(fs::exists(machine.file("appregistry.dat")));

    const std::vector<std::string> log = lines(machine.read("installer.txt"));
    const auto statistics = std::find_if(log.begin(), log.end(), [](const std::string& line) {
        return line.find("[eror] Installer:ov_install(") != std::string::npos &&
               line.find("): Network Statistics") != std::string::npos;
    });
    ASSERT_NE(statistics, log.end());
    EXPECT_NE((statistics - 1)->find("Waited enough for client; no response, exiting"), std::string::npos);
    char portField[16];
    std::snprintf(portField, sizeof portField, "0100007F:%04X", machine.port());
    ASSERT_NE(statistics + 1, log.end());
    EXPECT_NE((statistics + 1)->find(portField), std::string::npos) << *(statistics + 1);
    // The table's lines are copied into the log without the usual prefix, so the next line that
    // starts with "V1000:" marks its end.
    const auto tableEnd = std::find_if(statistics + 1, log.end(),
                                       [](const std::string& line) { return line.rfind("V1000:", 0) == 0; });
    for (auto line = statistics + 1; line != tableEnd; ++line) {
        // Every line in between has to mention the port, which shows that sockets of other
        // programs are filtered out of the log.
        EXPECT_NE(line->find(portField), std::string::npos) << *line;
    }
    ASSERT_NE(tableEnd, log.end());
    EXPECT_NE(tableEnd->find("Uploading the log file"), std::string::npos);
    EXPECT_EQ(machine.uploads().size(), 1u);
}

TEST(OvInstallTest, WithTheServiceRunningItOnlyRegistersTheApplicationOnce) {
    Machine machine;
    machine.startServiceDirectly();
    const ov_options options = optionsWith(nullptr);
    ASSERT_EQ(machine.installWith(&options, "Player Terms"), 0) << ov_getLastError();
    // With the service already running, the stages from 15 to 85 are skipped. The second call
    // finds the application listed and ends at 90, without the 95 that follows a new registration.
    EXPECT_EQ(g_progress, (std::vector<int>{5, 10, 90, 95}));
    g_progress.clear();
    ASSERT_EQ(machine.installWith(&options), 0) << ov_getLastError();
    EXPECT_EQ(ov_getLastError(), 0);
    EXPECT_EQ(g_progress, (std::vector<int>{5, 10, 90}));

    EXPECT_EQ(machine.read("appregistry.dat"), std::string(kAppId) + "\n");
    // The second call passes no EULA name, and the text accepted by the first call has to stay.
    EXPECT_EQ(machine.read("accepteula.txt"), "7_Player Terms\r\n");
    // From here to the list of commands the checks show that nothing outside the installation
    // folder was contacted or run.
    EXPECT_TRUE(machine.configRequests().empty());
    EXPECT_TRUE(machine.fileRequests().empty());
    EXPECT_TRUE(machine.uploads().empty());
    EXPECT_TRUE(machine.commands().empty());
    const std::string log = machine.read("installer.txt");
    EXPECT_NE(log.find("Registered the client"), std::string::npos);
    EXPECT_NE(log.find("Client is already registered."), std::string::npos);
    EXPECT_EQ(log.find("Starting Installation"), std::string::npos);
}

TEST(OvInstallTest, AppRegistryLinesAreComparedWholeAndAppendedAfterOthers) {
    Machine machine;
    machine.startServiceDirectly();
    fs::create_directories(machine.install());
    // A longer id that begins with ours, and ours without its final line feed.
    std::ofstream(machine.file("appregistry.dat")) << kAppId << ".beta\nother";
    // A search for the id as a prefix would take the ".beta" line for it and add nothing.
    // Appending without first ending the last line would give "othercom.example.player". The
    // second call has to recognise the line the first one wrote.
    ASSERT_EQ(machine.installWith(nullptr), 0);
    ASSERT_EQ(machine.installWith(nullptr), 0);
    EXPECT_EQ(machine.read("appregistry.dat"), std::string(kAppId) + ".beta\nother\n" + kAppId + "\n");
}

TEST(OvInstallTest, ArgumentsAreCheckedFirst) {
    Machine machine;
    // Options may be left out altogether, but when they are given the callback in them is
    // required.
    ov_options noCallback{};
    EXPECT_EQ(ov_install(nullptr, 1, nullptr, nullptr), -1);
    EXPECT_EQ(ov_getLastError(), 1);
    EXPECT_EQ(ov_install(kAppId, 1, nullptr, &noCallback), -1);
    EXPECT_EQ(ov_getLastError(), 1);
    // A line break would split the id's line and the User-Agent header.
    EXPECT_EQ(ov_install("app\r\nX-Other: 1", 1, nullptr, nullptr), -1);
    EXPECT_EQ(ov_getLastError(), 1);
    // The folder's absence shows that the arguments are refused before the log or any other file
    // is created.
    EXPECT_FALSE(fs::exists(machine.install()));
}

TEST(OvInstallTest, WithoutAnHttpsConfigurationServerNothingIsFetched) {
    for (const char* base : {"", "http://127.0.0.1:1/"}) {
        SCOPED_TRACE(base);
        Machine machine;
        // Declared after the machine so that it overrides the machine's address and is undone
        // first.
        ScopedEnvironment server("QB_CONFIG_SERVER_URL", base);
        char detail[260] = "untouched";
        const ov_options options = optionsWith(detail);
        EXPECT_EQ(machine.installWith(&options), -1);
        EXPECT_EQ(ov_getLastError(), 5);
        EXPECT_STREQ(detail, "untouched");
        EXPECT_TRUE(machine.configRequests().empty());
        EXPECT_NE(machine.read("installer.txt").find("Failed in downloading client.ini"), std::string::npos);
    }
}

TEST(OvInstallTest, ContentDeliveryRoutingAndLibraryNames) {
    struct Case {
        const char* name;
        const char* enableQ731;
        std::string libraryPath;  // served at, and named in client.ini
        const char* savedAs;
        // Whether downloads go through the content-delivery host. The value is compared exactly,
        // so "TRUE" counts as off.
        bool routed;
    };
    const Case cases[] = {
        {"upper-case TRUE is not routed", "TRUE", "/bin/marrowgate_win.so", "marrowgate_win.so", false},
        {"true routes every download", "true", "/bin/marrowgate_win.so", "marrowgate_win.so", true},
        {"a query names the library", "false", "/get?file=lib.so", "lib.so", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Machine machine;
        machine.ini.set("EnableQ731=", c.enableQ731);
        // Replaces the library's URL and signature that the constructor entered; for the query row
        // this also moves the file to "/get".
        machine.serveProgram(c.libraryPath, "ClientDLL", kLibraryBytes);
        const std::string host = "127.0.0.1:" + std::to_string(machine.files.port());
        if (c.routed) {
            // The content-delivery host is the file server too: the URL's host leads the path.
            machine.files.serveBytes("/" + host + "/bin/marrowgate_win.so", kLibraryBytes);
            machine.files.serveBytes("/" + host + "/bin/qbwinui.bin", kUiBytes);
            machine.files.serveBytes("/" + host + "/bin/uninstall.bin", kUninstallerBytes);
        }
        ASSERT_EQ(machine.installWith(nullptr), 0) << ov_getLastError();
        const std::string prefix = c.routed ? "/" + host : "";
        EXPECT_EQ(machine.fileRequests(),
                  (std::vector<std::string>{"GET " + prefix + c.libraryPath + " HTTP/1.0",
                                            "GET " + prefix + "/bin/qbwinui.bin HTTP/1.0",
                                            "GET " + prefix + "/bin/uninstall.bin HTTP/1.0"}));
        EXPECT_EQ(machine.read(c.savedAs), kLibraryBytes);
        // The registered library has to follow the name it was saved under, or the service would
        // be pointed at a file that does not exist.
        EXPECT_EQ(machine.registryValue(kOvParametersKey, "ServiceDll"), machine.file(c.savedAs));
    }
}

TEST(OvInstallTest, GuidIniIsKeptOnlyWhenItStartsWithAValidId) {
    QBTestTempDir dir;
    ScopedEnvironment install("QB_INSTALL_DIR", dir.path());
    const std::string valid = "0123456789abcdef0123456789abcdef";
    const struct {
        const char* name;
        // An empty content means that no file is written at all, which is the "missing" case.
        std::string content;
        bool kept;
    } cases[] = {
        {"a valid id with its comments", valid + "\n# comment\n", true},
        {"exactly the id", valid, true},
        {"10 bytes", "0123456789", false},
        {"32 bytes that are not hex", std::string(32, 'z'), false},
        {"upper-case hex", "0123456789ABCDEF0123456789ABCDEF", false},
        {"missing", "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.path() + "/guid.ini";
        // Each round leaves a guid.ini behind, and without the removal the "missing" case would
        // find the previous one.
        dir.remove("guid.ini");
        if (!c.content.empty()) {
            dir.write("guid.ini", c.content);
        }
        std::string guid;
        ASSERT_TRUE(_ov_generateGuid(path.c_str(), guid));
        EXPECT_TRUE(_ov_isValidGuid(guid)) << guid;
        const std::string after = QBTestTempDir::read(path);
        if (c.kept) {
            // A kept file must be returned and left byte for byte as it was, including the case
            // without a line feed or comments.
            EXPECT_EQ(guid, valid);
            EXPECT_EQ(after, c.content);
            continue;
        }
        EXPECT_NE(guid, c.content.substr(0, 32));
        // In a GUID's 32 hex digits the version follows the first groups of 8 and 4, which puts it
        // at index 12.
        EXPECT_EQ(guid[12], '4');  // a version-4 id
        EXPECT_EQ(after.substr(0, 32), guid);
        // 33 skips the 32 characters of the id and the line feed after them, leaving just the
        // comment lines.
        const std::vector<std::string> comment = lines(after.substr(33));
        ASSERT_FALSE(comment.empty());
        for (const std::string& line : comment) {
            EXPECT_EQ(line.rfind('#', 0), 0u) << line;
        }
        EXPECT_EQ(after[32], '\n');
        EXPECT_EQ(modeOf(path), 0644u);
    }
}

}  // namespace
