#include "QBTestOpensslCerts.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>

namespace {

constexpr const char* kCurve = "ec_paramgen_curve:prime256v1";

std::string readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace

QBTestOpensslCerts::QBTestOpensslCerts(std::string folder) : m_folder(std::move(folder)) {
    m_ok = _run({"req", "-x509", "-newkey", "ec", "-pkeyopt", kCurve, "-nodes", "-keyout", m_folder + "/ca.key",
                 "-out", authorityPem(), "-subj", "/CN=QB Test Root", "-days", "2"});
}

std::string QBTestOpensslCerts::issue(const std::string& commonName, const std::string& altNames) {
    const std::string base = m_folder + "/identity" + std::to_string(++m_issued);
    std::vector<std::string> sign = {"x509",    "-req",       "-in",    base + ".csr", "-CA",
                                     authorityPem(), "-CAkey", m_folder + "/ca.key", "-set_serial",
                                     std::to_string(100 + m_issued), "-days", "2", "-out", base + ".crt"};
    if (!altNames.empty()) {
        std::ofstream(base + ".ext") << "subjectAltName=" << altNames << "\n";
        sign.insert(sign.end(), {"-extfile", base + ".ext"});
    }
    if (!m_ok ||
        !_run({"req", "-new", "-newkey", "ec", "-pkeyopt", kCurve, "-nodes", "-keyout", base + ".key", "-out",
               base + ".csr", "-subj", "/CN=" + commonName}) ||
        !_run(sign)) {
        return "";
    }
    const std::string pem = base + ".pem";
    std::ofstream(pem, std::ios::binary) << readAll(base + ".crt") << readAll(base + ".key");
    return pem;
}

bool QBTestOpensslCerts::_run(const std::vector<std::string>& arguments) {
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>("openssl"));
    for (const std::string& argument : arguments) {
        argv.push_back(const_cast<char*>(argument.c_str()));
    }
    argv.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid < 0) {
        return false;
    }
    if (pid == 0) {
        const int devNull = ::open("/dev/null", O_RDWR);
        ::dup2(devNull, STDIN_FILENO);
        ::dup2(devNull, STDOUT_FILENO);
        ::dup2(devNull, STDERR_FILENO);
        ::execvp("openssl", argv.data());
        ::_exit(127);
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            return false;
        }
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}
