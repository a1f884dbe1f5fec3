// Test helper: a small HTTP server on 127.0.0.1 (an ephemeral port) that answers with
// scripted bytes, on its own thread, one connection at a time. Every wait is bounded, and the
// destructor stops and joins the thread.
//
// Replies are taken from the queue in order (addReply); when the queue is empty the handler
// is asked, and without one the answer is a 404. Each connection serves requests until a reply
// closes it or the client does.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "QBTestLoopbackServer.h"
#include "QBTestScript.h"

class QBTestHttpServer {
public:
    struct Reply {
        std::vector<std::string> pieces;  // written one after the other
        int pauseMs = 0;                  // before each piece
        bool closeAfter = true;           // close the connection once the reply is written
        int holdMs = 0;                   // keep the connection open this long before closing
        int repeatLastPiece = 0;          // then the last piece again this many times (a long stream)
    };
    // Gets the whole request (head and the body its Content-Length announces).
    using Handler = std::function<Reply(const std::string& request)>;

    QBTestHttpServer();
    ~QBTestHttpServer();
    QBTestHttpServer(const QBTestHttpServer&) = delete;
    QBTestHttpServer& operator=(const QBTestHttpServer&) = delete;

    uint16_t port() const { return m_server.port(); }
    // "127.0.0.1:port"
    std::string endpoint() const;
    // "http://127.0.0.1:port" + path
    std::string url(const std::string& path) const;

    void addReply(Reply reply);
    // One piece, then close.
    void addReply(const std::string& bytes);
    void setHandler(Handler handler);

    // The requests received so far, in order.
    std::vector<std::string> requests() const;
    size_t connectionCount() const { return m_server.connectionCount(); }

    // An HTTP/1.1 response with a Content-Length and the given extra header lines.
    static std::string response(int status, const std::string& reason, const std::string& body,
                                const std::vector<std::string>& headers = {});
    // A reply that never answers and holds the connection for holdMs.
    static Reply silent(int holdMs);

private:
    void _serve(int fd);
    bool _readRequest(int fd, std::string& pending, std::string& request);
    Reply _nextReply(const std::string& request);

    qbtest::LoopbackServer m_server;
    qbtest::Script<std::string, Reply> m_script;
};
