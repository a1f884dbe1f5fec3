// Test helper: a scripted proxy on 127.0.0.1 (an ephemeral port) on its own thread, one
// connection at a time. It reads the first request of each connection (an HTTP head such as
// "CONNECT host:port HTTP/1.1" or "GET http://... HTTP/1.1", or a SOCKS 4 CONNECT), records it
// and answers with the next scripted action: bytes written in pieces, then close, hold the
// connection, or relay both ways to the destination the request named or another one the action
// names (127.0.0.1 only). Every
// wait is bounded, and the destructor stops and joins the thread.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "QBTestLoopbackServer.h"
#include "QBTestScript.h"

class QBTestProxy {
public:
    struct Request {
        bool socks = false;
        std::string bytes;        // the HTTP head (and body), or the SOCKS request
        std::string destination;  // "host:port" of CONNECT or SOCKS; empty otherwise
    };
    struct Action {
        enum Then { CLOSE, HOLD, TUNNEL };
        std::vector<std::string> pieces;  // written one after the other
        int pauseMs = 0;                  // before each piece
        Then then = CLOSE;
        int holdMs = 0;  // HOLD: keep the connection open this long (or until the client closes)
        // TUNNEL: relay to this "127.0.0.1:port" instead of the destination the request named (a
        // proxy that alone reaches an origin the client cannot reach at the address it names).
        std::string relayTo = "";
    };
    using Handler = std::function<Action(const Request& request)>;

    QBTestProxy();
    ~QBTestProxy();
    QBTestProxy(const QBTestProxy&) = delete;
    QBTestProxy& operator=(const QBTestProxy&) = delete;

    uint16_t port() const { return m_server.port(); }
    // "127.0.0.1:port"
    std::string endpoint() const;

    // Actions are taken in order; when none is queued the handler is asked, and without one the
    // connection is closed.
    void addAction(Action action);
    void setHandler(Handler handler);

    std::vector<Request> requests() const;
    size_t connectionCount() const { return m_server.connectionCount(); }

    // "HTTP/1.1 200 Connection established", then the tunnel; extra bytes follow the head.
    static Action connectEstablished(const std::string& headers = std::string(),
                                     const std::string& extra = std::string());
    // A complete HTTP answer with the given extra header lines, then close.
    static Action httpReply(int status, const std::string& reason,
                            const std::vector<std::string>& headers = {},
                            const std::string& body = std::string());
    // The 8-byte SOCKS 4 reply, granted (90) or refused (91); a granted one is followed by the tunnel.
    static Action socksReply(bool granted);

private:
    void _serve(int fd);
    bool _readRequest(int fd, Request& request);
    Action _nextAction(const Request& request);
    void _relay(int client, const std::string& destination);

    qbtest::LoopbackServer m_server;
    qbtest::Script<Request, Action> m_script;
};
