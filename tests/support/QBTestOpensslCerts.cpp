/*
 * Makes a two-day certificate authority and server identities signed by it, by running the openssl
 * program once per step. The constructor makes the authority and keeps the outcome in m_ok;
 * issue() then has a key and a request made, has the authority sign the request, and joins
 * certificate and key in one PEM file. _run waits for the program to end, so the files of one step
 * are there for the next.
 */
#include "QBTestOpensslCerts.h"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "QBTestFiles.h"
#include "QBTestProgram.h"

namespace {

constexpr const char* kCurve = "ec_paramgen_curve:prime256v1";

// The openssl program on the search path ("openssl" when none is found: starting it then fails).
std::string opensslPath() {
    const char* path = std::getenv("PATH");
    std::stringstream folders(path != nullptr ? path : "/usr/bin:/bin");
    std::string folder;
    while (std::getline(folders, folder, ':')) {
        const std::string candidate = folder + "/openssl";
        if (!folder.empty() && ::access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
    }
    return "openssl";
}

}  // namespace

QBTestOpensslCerts::QBTestOpensslCerts(std::string folder) : m_folder(std::move(folder)) {
    m_ok = _run({"req", "-x509", "-newkey", "ec", "-pkeyopt", kCurve, "-nodes", "-keyout", m_folder + "/ca.key",
                 "-out", authorityPem(), "-subj", "/CN=QB Test Root", "-days", "2"});
}

std::string QBTestOpensslCerts::issue(const std::string& commonName, const std::string& altNames) {
    // The counter rises before anything can fail, so a failed call uses up its number: the first
    // call makes identity1 with serial 101, the second identity2 with 102.
    const std::string base = m_folder + "/identity" + std::to_string(++m_issued);
    std::vector<std::string> sign = {"x509",    "-req",       "-in",    base + ".csr", "-CA",
                                     authorityPem(), "-CAkey", m_folder + "/ca.key", "-set_serial",
                                     std::to_string(100 + m_issued), "-days", "2", "-out", base + ".crt"};
    if (!altNames.empty()) {
        std::ofstream(base + ".ext") << "subjectAltName=" << altNames << "\n";
        sign.insert(sign.end(), {"-extfile", base + ".ext"});
    }
    // The order matters: signing reads the .csr file that the request step writes, and || stops at
    // the first failure.
    if (!m_ok ||
        !_run({"req", "-new", "-newkey", "ec", "-pkeyopt", kCurve, "-nodes", "-keyout", base + ".key", "-out",
               base + ".csr", "-subj", "/CN=" + commonName}) ||
        !_run(sign)) {
        return "";
    }
    const std::string pem = base + ".pem";
    // The unnamed stream closes at the end of this statement, so the file is written out before
    // its path is returned.
    std::ofstream(pem, std::ios::binary)
        << qbtest::readFile(base + ".crt") << qbtest::readFile(base + ".key");
    return pem;
}

bool QBTestOpensslCerts::_run(const std::vector<std::string>& arguments) const {
    std::vector<std::string> command = {opensslPath()};
    command.insert(command.end(), arguments.begin(), arguments.end());
    const std::string log = m_folder + "/openssl.log";
    const pid_t pid = qbtest::startProgram(command, qbtest::currentEnvironment(), log, log);
    return pid > 0 && qbtest::finishProgram(pid) == 0;
}
