/*
 * Builds a throwaway installation and environment in a temporary folder, then runs programs
 * against them as child processes. The constructor does the setup: it makes the folder, copies the
 * library in, filters the inherited environment and picks an API port. start() hands the resulting
 * list to a child, and sc() joins start(), finish() and the two output files into one result. A
 * later change of environment or port reaches programs started afterwards, not those already
 * running.
 */
#include "QBTestServiceMachine.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <utility>

#include "QBTestLoopback.h"
#include "QBTestProgram.h"

namespace qbtest {

namespace fs = std::filesystem;

namespace {

// The socket inode of the listener on 127.0.0.1:port ("" when there is none), from /proc/net/tcp.
std::string listenerInode(uint16_t port) {
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line);  // the column titles
    char local[32];
    std::snprintf(local, sizeof local, "0100007F:%04X", port);
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, localAddress, remoteAddress, state, queues, timer, retransmits, uid, timeout, inode;
        fields >> slot >> localAddress >> remoteAddress >> state >> queues >> timer >> retransmits >> uid >>
            timeout >> inode;
        // State 0A is TCP_LISTEN. Without this test a connection accepted on the same local port
        // would match too.
        if (localAddress == local && state == "0A") {
            return inode;
        }
    }
    return "";
}

}  // namespace

// libraryName is moved from in the initializer list, so the body must read m_libraryName. A failed
// folder or copy step throws, so no half-installed machine reaches a test.
ServiceMachine::ServiceMachine(std::string libraryName, const std::string& build, const std::string& parent)
    : m_dir(parent.empty() ? fs::temp_directory_path() : fs::path(parent)),
      m_libraryName(std::move(libraryName)),
      m_host(build.empty() ? hostProgram() : build + "/platform/qbsvchost") {
    fs::create_directories(install());
    if (!m_libraryName.empty()) {
        fs::copy_file(build.empty() ? serviceLibrary() : build + "/service/marrowgate_win.so", library());
    }
    // The service finds the proxy script evaluator beside the host (build/platform/). A build of
    // an earlier version looked for it beside its library, built in its service folder (and a
    // build from before the evaluator has none).
    const std::string earlierEvaluator = build + "/service/marrowgate_pac";
    if (!build.empty() && fs::exists(earlierEvaluator)) {
        fs::copy_file(earlierEvaluator, install() + "/marrowgate_pac");
    }
    // Inherited QB_ entries are dropped first so that the entries appended below can't end up
    // beside an older one of the same name.
    for (const std::string& entry : currentEnvironment()) {
        if (entry.rfind("QB_", 0) != 0 && entry.rfind("GLIBC_TUNABLES=", 0) != 0) {
            m_environment.push_back(entry);
        }
    }
    m_environment.push_back("QB_REGISTRY_ROOT=" + registryRoot());
    m_environment.push_back("QB_SERVICE_RUN_DIR=" + m_dir.path() + "/run");
    m_environment.push_back("QB_SC_PROGRAM=" + scProgram());
    m_environment.push_back("QB_SC_STOP_TIMEOUT_SEC=30");
    chooseApiPort();
}

void ServiceMachine::chooseApiPort() {
    // Windows of three ports handed out in this process, so that two machines built one after
    // the other (before either service binds) never share one.
    static std::mutex lock;
    static std::set<uint16_t> handedOut;
    std::lock_guard<std::mutex> guard(lock);
    for (int attempt = 0; attempt < 100; ++attempt) {
        const uint16_t port = freeLoopbackPorts(3);
        // Two windows of three overlap when their first ports differ by at most 2. For port 40000
        // the search starts at 39998, and the port is taken if the next one handed out is above
        // 40002; 0 means no ports were found, and the loop tries again.
        const auto near = handedOut.lower_bound(port >= 2 ? static_cast<uint16_t>(port - 2) : 0);
        if (port != 0 && (near == handedOut.end() || *near > port + 2)) {
            handedOut.insert(port);
            m_apiPort = port;
            break;
        }
    }
    // Replacing the entry, not appending, keeps a single value when this method runs again or the
    // variable was inherited.
    setEnvironment("QZE_OVERRIDE_PROXY_PORT", std::to_string(m_apiPort));
}

void ServiceMachine::setInternetSettings(const std::string& account,
                                         const std::vector<std::string>& valueLines) const {
    const std::string folder =
        registryRoot() + "/HKCU/" + account + "/software/microsoft/windows/currentversion/internet settings";
    fs::create_directories(folder);
    std::string text = "QBREGISTRY 1\nkey\tInternet Settings\n";
    for (const std::string& line : valueLines) {
        text += line + "\n";
    }
    // The temporary stream closes at the end of this statement, so the file is complete on return.
    std::ofstream(folder + "/.values", std::ios::binary | std::ios::trunc) << text;
}

// Joins two kernel views by socket inode: the TCP table gives the listener's inode, and the
// process's descriptor links name the sockets it holds.
bool ServiceMachine::apiPortHeldBy(pid_t pid) const {
    const std::string inode = listenerInode(m_apiPort);
    if (inode.empty()) {
        return false;
    }
    const std::string target = "socket:[" + inode + "]";
    std::error_code error;
    // With an error code, a process that is gone or may not be inspected gives an empty loop and
    // so false, not an exception.
    for (const fs::directory_entry& fd : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error)) {
        std::error_code linkError;
        if (fs::read_symlink(fd.path(), linkError).string() == target) {
            return true;
        }
    }
    return false;
}

void ServiceMachine::setEnvironment(const std::string& name, const std::string& value) {
    // The "=" belongs to the prefix, so setting QB_SC can't overwrite QB_SC_PROGRAM.
    const std::string prefix = name + "=";
    for (std::string& entry : m_environment) {
        if (entry.rfind(prefix, 0) == 0) {
            entry = prefix + value;
            return;
        }
    }
    m_environment.push_back(prefix + value);
}

std::string ServiceMachine::hostProgram() {
    return QB_TEST_HOST_PROGRAM;
}

std::string ServiceMachine::scProgram() {
    return QB_TEST_SC_PROGRAM;
}

std::string ServiceMachine::serviceLibrary() {
    return QB_TEST_SERVICE_LIBRARY;
}

pid_t ServiceMachine::start(const std::vector<std::string>& arguments, const std::string& outFile,
                            const std::string& errFile) const {
    return m_socketDiagnosticsRefused
               ? startProgramWithoutSocketDiagnostics(arguments, m_environment, outFile, errFile)
               : startProgram(arguments, m_environment, outFile, errFile);
}

int ServiceMachine::finish(pid_t pid, std::chrono::milliseconds limit) {
    return finishProgram(pid, limit);
}

ServiceMachine::Result ServiceMachine::sc(const std::vector<std::string>& arguments) const {
    std::vector<std::string> all{scProgram()};
    all.insert(all.end(), arguments.begin(), arguments.end());
    const std::string out = m_dir.path() + "/sc.out";
    const std::string err = m_dir.path() + "/sc.err";
    // The output is read back after the wait, even when the status is -1. File names are the same
    // for each call, so the result carries the text itself.
    const int status = finish(start(all, out, err));
    return {status, QBTestTempDir::read(out), QBTestTempDir::read(err)};
}

pid_t ServiceMachine::servicePid() const {
    // A missing file reads as empty text, which atol turns into 0. Check for 0 before signalling:
    // kill() with pid 0 addresses the caller's own process group.
    return static_cast<pid_t>(std::atol(QBTestTempDir::read(pidFile()).c_str()));
}

}  // namespace qbtest
