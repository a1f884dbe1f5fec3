#include "QBTestServiceMachine.h"

#include <cstdlib>
#include <filesystem>
#include <random>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "QBTestProgram.h"

namespace qbtest {

namespace fs = std::filesystem;

namespace {

bool portFree(uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return false;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return free;
}

// A port P with P, P+1 and P+2 free on 127.0.0.1, below the ephemeral range so that no outgoing
// connection takes one meanwhile; a random start keeps parallel tests apart.
uint16_t freePortTriple() {
    std::random_device random;
    for (int attempt = 0; attempt < 200; ++attempt) {
        const uint16_t port = static_cast<uint16_t>(20000 + random() % 12000);
        if (portFree(port) && portFree(static_cast<uint16_t>(port + 1)) && portFree(static_cast<uint16_t>(port + 2))) {
            return port;
        }
    }
    return 0;
}

}  // namespace

ServiceMachine::ServiceMachine() {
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
    m_apiPort = freePortTriple();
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
