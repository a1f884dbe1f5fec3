// Test helper: the service's local API as the client-API exports see it, scripted per function
// on a loopback port that QZE_OVERRIDE_PROXY_PORT points at for the life of the object.
//
// Answers are queued per API function ("downloadFile", "getFileAttributes", ...); each request
// takes the next one and the last one stays for every later request. The ping answers "pong"
// unless something else is queued for it. A function with nothing queued answers 404 and closes.
// Every request's bytes are kept in order.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "OvHttp.h"
#include "OvLastError.h"
#include "QBTestHttpServer.h"
#include "QBTestScopedEnvironment.h"

class OvFakeApi {
public:
    using Reply = QBTestHttpServer::Reply;

    OvFakeApi() : m_port("QZE_OVERRIDE_PROXY_PORT", std::to_string(m_server.port())) {
        _ov_setNetworkTimeLimitMs(5000);  // a fault shows as a failure rather than a hang
        m_server.setHandler([this](const std::string& request) { return _answer(request); });
    }
    ~OvFakeApi() { _ov_setNetworkTimeLimitMs(0); }

    // A 200 answer with the JSON body that keeps the connection, as the service does.
    static Reply json(const std::string& body) {
        Reply reply;
        reply.pieces.push_back(QBTestHttpServer::response(200, "OK", body));
        reply.closeAfter = false;
        return reply;
    }
    // The connection closes without an answer.
    static Reply hangUp() {
        Reply reply;
        reply.pieces.push_back("");
        return reply;
    }

    void answer(const std::string& function, std::vector<Reply> replies) {
        const std::lock_guard<std::mutex> hold(m_lock);
        m_replies[function] = std::move(replies);
    }
    void answer(const std::string& function, const std::string& body) { answer(function, {json(body)}); }

    // The target of every request other than the ping ("api?function=..."), in order.
    std::vector<std::string> targets() const {
        std::vector<std::string> out;
        for (const std::string& request : m_server.requests()) {
            const std::string target = requestTarget(request);
            if (target.rfind("api?function=ping&", 0) != 0) {
                out.push_back(target);
            }
        }
        return out;
    }
    // The targets of one function's requests.
    std::vector<std::string> targets(const std::string& function) const {
        std::vector<std::string> out;
        for (const std::string& target : targets()) {
            if (functionOf(target) == function) {
                out.push_back(target);
            }
        }
        return out;
    }
    std::vector<std::string> requests() const { return m_server.requests(); }
    QBTestHttpServer& server() { return m_server; }

    // The request target without its leading "/": "GET /<target> HTTP/1.0".
    static std::string requestTarget(const std::string& request) {
        const size_t start = request.find(' ');
        const size_t end = request.find(' ', start + 1);
        return start == std::string::npos || end == std::string::npos
                   ? std::string()
                   : request.substr(start + 2, end - start - 2);
    }
    static std::string functionOf(const std::string& target) {
        const size_t start = target.find("function=");
        if (start == std::string::npos) {
            return {};
        }
        const size_t end = target.find('&', start);
        return target.substr(start + 9, end == std::string::npos ? std::string::npos : end - start - 9);
    }

private:
    Reply _answer(const std::string& request) {
        const std::string function = functionOf(requestTarget(request));
        const std::lock_guard<std::mutex> hold(m_lock);
        auto found = m_replies.find(function);
        if (found == m_replies.end() || found->second.empty()) {
            if (function == "ping") {
                return json("pong");
            }
            return Reply{{QBTestHttpServer::response(404, "Not Found", "no such function")}};
        }
        std::vector<Reply>& queue = found->second;
        Reply reply = queue.front();
        if (queue.size() > 1) {
            queue.erase(queue.begin());
        }
        return reply;
    }

    QBTestHttpServer m_server;
    ScopedEnvironment m_port;
    mutable std::mutex m_lock;
    std::map<std::string, std::vector<Reply>> m_replies;
};
