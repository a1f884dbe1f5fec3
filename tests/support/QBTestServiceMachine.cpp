#include "QBTestServiceMachine.h"

#include <cstdlib>
#include <filesystem>
#include <utility>

#include "QBTestLoopback.h"
#include "QBTestProgram.h"

namespace qbtest {

namespace fs = std::filesystem;

ServiceMachine::ServiceMachine(std::string libraryName) : m_libraryName(std::move(libraryName)) {
    fs::create_directories(install());
    fs::copy_file(serviceLibrary(), library());
    for (const std::string& entry : currentEnvironment()) {
        if (entry.rfind("QB_", 0) != 0 && entry.rfind("GLIBC_TUNABLES=", 0) != 0) {
            m_environment.push_back(entry);
        }
    }
    m_environment.push_back("QB_REGISTRY_ROOT=" + registryRoot());
    m_environment.push_back("QB_SERVICE_RUN_DIR=" + m_dir.path() + "/run");
    m_environment.push_back("QB_SC_PROGRAM=" + scProgram());
    m_environment.push_back("QB_SC_STOP_TIMEOUT_SEC=30");
    m_apiPort = freeLoopbackPorts(3);
    setEnvironment("QZE_OVERRIDE_PROXY_PORT", std::to_string(m_apiPort));
}

void ServiceMachine::setEnvironment(const std::string& name, const std::string& value) {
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
    return startProgram(arguments, m_environment, outFile, errFile);
}

int ServiceMachine::finish(pid_t pid, std::chrono::milliseconds limit) {
    return finishProgram(pid, limit);
}

ServiceMachine::Result ServiceMachine::sc(const std::vector<std::string>& arguments) const {
    std::vector<std::string> all{scProgram()};
    all.insert(all.end(), arguments.begin(), arguments.end());
    const std::string out = m_dir.path() + "/sc.out";
    const std::string err = m_dir.path() + "/sc.err";
    const int status = finish(start(all, out, err));
    return {status, QBTestTempDir::read(out), QBTestTempDir::read(err)};
}

pid_t ServiceMachine::servicePid() const {
    return static_cast<pid_t>(std::atol(QBTestTempDir::read(pidFile()).c_str()));
}

}  // namespace qbtest
