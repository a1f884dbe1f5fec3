#include "QBTestPolicyServer.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <sstream>


namespace {

constexpr const char* kContentServerVariable = "QZE_OVERRIDE_CONTENT_SERVER";
constexpr const char* kRootCertsVariable = "QZE_OVERRIDE_ROOT_CERTS_FILE";

std::string lowerCase(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return text;
}

std::string trim(const std::string& text) {
    const size_t first = text.find_first_not_of(" \t");
    if (first == std::string::npos) {
        return "";
    }
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// A fresh folder below the system's temporary folder (empty when it cannot be made).
std::string makeFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "qbpolicy.XXXXXX").string();
    return ::mkdtemp(pattern.data()) != nullptr ? pattern : std::string();
}

// The certificates must exist before the TLS front loads them in its constructor.
qbtest::TestCaFiles writeCa(const std::string& folder) {
    qbtest::TestCaFiles files;
    EXPECT_TRUE(!folder.empty() && qbtest::writeTestCa(folder, files)) << "test CA in '" << folder << "'";
    return files;
}

}  // namespace

QBTestPolicyServer::QBTestPolicyServer()
    : m_folder(makeFolder()), m_ca(writeCa(m_folder)), m_front(m_ca.serverPem, m_http.endpoint()) {
    m_http.setHandler([this](const std::string& request) { return _answerFor(request); });
    ::setenv(kContentServerVariable, server().c_str(), 1);
    ::setenv(kRootCertsVariable, m_ca.caPem.c_str(), 1);
}

QBTestPolicyServer::~QBTestPolicyServer() {
    ::unsetenv(kContentServerVariable);
    ::unsetenv(kRootCertsVariable);
    std::error_code ignored;
    std::filesystem::remove_all(m_folder, ignored);
}

void QBTestPolicyServer::setAnswer(const std::string& host, const QBTestHttpServer::Reply& reply) {
    std::lock_guard<std::mutex> guard(m_lock);
    m_answers[lowerCase(host)] = reply;
}

void QBTestPolicyServer::setAnswer(const std::string& host, const std::string& bytes) {
    QBTestHttpServer::Reply reply;
    reply.pieces.push_back(bytes);
    setAnswer(host, reply);
}

std::string QBTestPolicyServer::answer(int status, const std::string& reason, const std::vector<std::string>& headers) {
    return QBTestHttpServer::response(status, reason, "", headers);
}

QBTestHttpServer::Reply QBTestPolicyServer::_answerFor(const std::string& request) {
    std::istringstream lines(request);
    std::string line;
    std::getline(lines, line);
    if (trim(line.substr(0, line.find('\r'))).rfind("HEAD /marrowgate.policy ", 0) != 0) {
        QBTestHttpServer::Reply notFound;
        notFound.pieces.push_back(answer(404, "Not Found"));
        return notFound;
    }
    std::string host;
    while (std::getline(lines, line)) {
        line = line.substr(0, line.find('\r'));
        const size_t colon = line.find(':');
        if (colon != std::string::npos && lowerCase(trim(line.substr(0, colon))) == "host") {
            host = lowerCase(trim(line.substr(colon + 1)));
            break;
        }
    }
    std::lock_guard<std::mutex> guard(m_lock);
    auto it = m_answers.find(host);
    if (it != m_answers.end()) {
        return it->second;
    }
    QBTestHttpServer::Reply refusal;
    refusal.pieces.push_back(answer(400, "Bad Request"));
    return refusal;
}
