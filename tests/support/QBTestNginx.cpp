/*
 * Drives a real nginx through a shell script: the constructor turns the options into arguments,
 * runs "start" and takes the port from the script's output, and the destructor runs "stop". Both
 * commands and the log readers meet in the same state directory. A failed start throws nothing
 * here but leaves its reason in m_error. A process-wide set of endpoints steers later instances
 * away from ports used before.
 */
#include "QBTestNginx.h"

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <set>
#include <sstream>
#include <utility>

#include "QBTestProgram.h"

namespace {

// The addresses and ports of the origins this process has started, for the choice of later ones.
std::mutex g_endpointsLock;
// Entries stay after an origin has stopped, so its port is still avoided by later ones on the same
// address.
std::set<std::pair<std::string, uint16_t>> g_endpoints;

}  // namespace

QBTestNginx::QBTestNginx(const std::string& root) : QBTestNginx(root, Options()) {}

QBTestNginx::QBTestNginx(const std::string& root, const Options& options)
    : m_scriptLimit(options.scriptLimit), m_address(options.address) {
    std::vector<std::string> arguments{"start", "--state", stateDir(), "--root", root, "--workers",
                                       std::to_string(options.workers)};
    arguments.insert(arguments.end(), {"--address", m_address});
    if (options.port != 0) {
        arguments.insert(arguments.end(), {"--port", std::to_string(options.port)});
    } else {
        // Only ports used on the same address are passed on, since the same port on another
        // address does not collide.
        const std::lock_guard<std::mutex> lock(g_endpointsLock);
        for (const auto& [address, port] : g_endpoints) {
            if (address == m_address) {
                arguments.insert(arguments.end(), {"--avoid-port", std::to_string(port)});
            }
        }
    }
    for (const std::string& file : options.httpIncludes) {
        arguments.insert(arguments.end(), {"--http-include", file});
    }
    if (!options.httpLines.empty()) {
        // Configuration given as text is first written to a file in the temporary directory,
        // because the script takes includes by path.
        m_dir.write("http-lines.conf", options.httpLines);
        arguments.insert(arguments.end(), {"--http-include", m_dir.path() + "/http-lines.conf"});
    }
    for (const std::string& file : options.serverIncludes) {
        arguments.insert(arguments.end(), {"--server-include", file});
    }
    if (!options.serverLines.empty()) {
        m_dir.write("server-lines.conf", options.serverLines);
        arguments.insert(arguments.end(), {"--server-include", m_dir.path() + "/server-lines.conf"});
    }
    if (options.integrityHashBlockSize > 0) {
        arguments.insert(arguments.end(), {"--integrity", std::to_string(options.integrityHashBlockSize)});
    }
    std::string out;
    const int status = _runScript(arguments, out, m_error);
    // Output without a leading number gives 0, which the range check below refuses, so a start
    // that exits with 0 but prints no port still counts as failed.
    const long port = std::strtol(out.c_str(), nullptr, 10);
    if (status == 0 && port > 0 && port < 65536) {
        m_port = static_cast<uint16_t>(port);
        // The script's error output was read into m_error even though the start succeeded, so it
        // is emptied to leave no false reason behind.
        m_error.clear();
        const std::lock_guard<std::mutex> lock(g_endpointsLock);
        g_endpoints.emplace(m_address, m_port);
    } else if (m_error.empty()) {
        // Error output from the script takes precedence; this text fills in only when there was
        // none.
        m_error = "nginx-serve start ended with status " + std::to_string(status) + ": " + out;
    }
}

QBTestNginx::~QBTestNginx() {
    stop();
}

std::string QBTestNginx::endpoint() const {
    return m_address + ":" + std::to_string(m_port);
}

std::string QBTestNginx::url(const std::string& path) const {
    return "http://" + endpoint() + path;
}

// The slash after root pairs with the one ending the location, so /slow/a.bin maps to root/a.bin.
std::string QBTestNginx::slowLocation(const std::string& root, const std::string& rate) {
    return "location /slow/ {\n    alias \"" + root + "/\";\n    limit_rate " + rate + ";\n}\n";
}

// The location matches this one path exactly, and "always" makes nginx add the headers to error
// answers as well. For version "v1" and block size 262144 the second header reads "SHA1 v1
// 262144".
std::string QBTestNginx::integrityHeadersLocation(const std::string& path, const std::string& version,
                                                  int64_t hashBlockSize) {
    return "location = \"" + path + "\" {\n" +
           "    add_header X-Marrowgate-Settings peer always;\n"
           "    add_header X-Ovrane-Integrity-Data-Version \"SHA1 " + version + " " + std::to_string(hashBlockSize) +
           "\" always;\n" +
           "    add_header X-Ovrane-Integrity-Data-Sig \"nginx-serve-" + version + "\" always;\n}\n";
}

std::string QBTestNginx::accessLog() const {
    return QBTestTempDir::read(stateDir() + "/access.log");
}

std::string QBTestNginx::errorLog() const {
    return QBTestTempDir::read(stateDir() + "/error.log");
}

// Counts the non-empty access log lines, leaving out those for /.nginx-serve-ready so that the
// figure covers the other requests only.
size_t QBTestNginx::requestCount() const {
    std::istringstream lines(accessLog());
    size_t count = 0;
    for (std::string line; std::getline(lines, line);) {
        if (!line.empty() && line.find("/.nginx-serve-ready ") == std::string::npos) {
            ++count;
        }
    }
    return count;
}

// The port is reset only on success; after a failure it stays and m_error holds the script's error
// output. The destructor calls this again even after an explicit stop.
bool QBTestNginx::stop() {
    std::string out;
    std::string err;
    if (_runScript({"stop", "--state", stateDir()}, out, err) != 0) {
        m_error = err;
        return false;
    }
    m_port = 0;
    return true;
}

std::string QBTestNginx::scriptPath() {
    return QB_TEST_NGINX_SERVE;
}

// Output goes to files that are read only after the program has finished or m_scriptLimit has been
// applied. Each run uses the same two file names, so the results are copied into out and err
// before returning.
int QBTestNginx::_runScript(const std::vector<std::string>& arguments, std::string& out, std::string& err) const {
    std::vector<std::string> all{"/bin/bash", scriptPath()};
    all.insert(all.end(), arguments.begin(), arguments.end());
    const std::string outFile = m_dir.path() + "/script.out";
    const std::string errFile = m_dir.path() + "/script.err";
    const int status =
        qbtest::finishProgram(qbtest::startProgram(all, qbtest::currentEnvironment(), outFile, errFile), m_scriptLimit);
    out = QBTestTempDir::read(outFile);
    err = QBTestTempDir::read(errFile);
    return status;
}
