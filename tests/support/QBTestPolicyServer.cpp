/*
 * Stands in for the policy server: a plain HTTP server answers from a table keyed by lower-case
 * host name, and a TLS front with a certificate from a fresh test CA passes connections on to it.
 * The constructor builds folder, certificates, servers and handler in that order and then points
 * the environment variables at the result. Tests fill the table through setAnswer, and _answerFor
 * reads it for each request under the same lock.
 */
#include "QBTestPolicyServer.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "QBData.h"
#include "QBString.h"

namespace {

constexpr const char* kContentServerVariable = "QZE_OVERRIDE_CONTENT_SERVER";
constexpr const char* kRootCertsVariable = "QZE_OVERRIDE_ROOT_CERTS_FILE";

// A fresh folder below the system's temporary folder (empty when it cannot be made).
std::string makeFolder() {
    // mkdtemp writes the chosen name over the X's in place, so it needs this string's own writable
    // buffer.
    std::string pattern = (std::filesystem::temp_directory_path() / "qbpolicy.XXXXXX").string();
    return ::mkdtemp(pattern.data()) != nullptr ? pattern : std::string();
}

// The certificates must exist before the TLS front loads them in its constructor.
qbtest::TestCaFiles writeCa(const std::string& folder) {
    qbtest::TestCaFiles files;
    // A failure is recorded against the running test but does not stop the constructor.
    EXPECT_TRUE(!folder.empty() && qbtest::writeTestCa(folder, files)) << "test CA in '" << folder << "'";
    return files;
}

}  // namespace

// Members are built in the order of their declaration, which this depends on: m_ca needs the
// folder, and m_front needs both the certificate and the port of m_http.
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
    // The error_code form keeps a failed removal from throwing out of the destructor.
    std::filesystem::remove_all(m_folder, ignored);
}

void QBTestPolicyServer::setAnswer(const std::string& host, const QBTestHttpServer::Reply& reply) {
    std::lock_guard<std::mutex> guard(m_lock);
    m_answers[QBToLower(host)] = reply;
}

void QBTestPolicyServer::setAnswer(const std::string& host, const std::string& bytes) {
    QBTestHttpServer::Reply reply;
    reply.pieces.push_back(bytes);
    setAnswer(host, reply);
}

std::string QBTestPolicyServer::answer(int status, const std::string& reason,
                                       const std::vector<std::string>& headers) {
    return QBTestHttpServer::response(status, reason, "", headers);
}

QBTestHttpServer::Reply QBTestPolicyServer::_answerFor(const std::string& request) {
    QBData head;
    head.deserialize(request, true);
    // The trailing space ends the path, so "/marrowgate.policy?x" does not match and gets the 404.
    if (head.getMethod().rfind("HEAD /marrowgate.policy ", 0) != 0) {
        QBTestHttpServer::Reply notFound;
        notFound.pieces.push_back(answer(404, "Not Found"));
        return notFound;
    }
    std::lock_guard<std::mutex> guard(m_lock);
    auto it = m_answers.find(QBToLower(head.getValue("Host")));
    if (it != m_answers.end()) {
        // The reply is copied while the lock is held, so a later setAnswer cannot change it under
        // the sender.
        return it->second;
    }
    QBTestHttpServer::Reply refusal;
    refusal.pieces.push_back(answer(400, "Bad Request"));
    return refusal;
}
