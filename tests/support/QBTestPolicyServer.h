// Test helper: the content server's policy answers on 127.0.0.1. A QBTestHttpServer behind a
// QBTestProxyTlsFront whose identity comes from a test CA made for this server (in a temporary
// folder of its own). HEAD /marrowgate.policy is answered from a table by the request's "Host"
// (compared without case); hosts not in the table get a 400. Any other request gets a 404.
//
// While it lives, QZE_OVERRIDE_CONTENT_SERVER names it and QZE_OVERRIDE_ROOT_CERTS_FILE its CA;
// the destructor unsets both. One at a time per process. The table may be changed while the
// server runs (it has its own lock).
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "QBTestCa.h"
#include "QBTestHttpServer.h"
#include "QBTestProxyTlsFront.h"

class QBTestPolicyServer {
public:
    QBTestPolicyServer();
    ~QBTestPolicyServer();
    QBTestPolicyServer(const QBTestPolicyServer&) = delete;
    QBTestPolicyServer& operator=(const QBTestPolicyServer&) = delete;

    // The answer for requests about host.
    void setAnswer(const std::string& host, const QBTestHttpServer::Reply& reply);
    // One piece of bytes, then close.
    void setAnswer(const std::string& host, const std::string& bytes);
    // A head-only answer (Content-Length 0) with the given extra header lines.
    static std::string answer(int status, const std::string& reason,
                              const std::vector<std::string>& headers = {});

    // "127.0.0.1:port" of the TLS side.
    std::string server() const { return m_front.endpoint(); }
    // The plain requests as the server received them, in order.
    std::vector<std::string> requests() const { return m_http.requests(); }
    const qbtest::TestCaFiles& ca() const { return m_ca; }

private:
    QBTestHttpServer::Reply _answerFor(const std::string& request);

    std::string m_folder;
    qbtest::TestCaFiles m_ca;
    std::mutex m_lock;
    std::map<std::string, QBTestHttpServer::Reply> m_answers;
    QBTestHttpServer m_http;
    QBTestProxyTlsFront m_front;
};
