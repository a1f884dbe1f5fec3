// Test helper: a small HTTP server on 127.0.0.1 (an ephemeral port) that answers with
// scripted bytes, on its own thread, one connection at a time. Every wait is bounded, and the
// destructor stops and joins the thread.
//
// Replies are taken from the queue in order (addReply); when the queue is empty a path served
// with serveBytes answers (ranges, keep-alive), then the handler is asked, and without one the
// answer is a 404 (on a kept connection once bytes are served). Each connection serves requests until a reply closes it or the client does.
// Every request is kept (requests()), and the head of each by connection (connectionHeads()).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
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
        int holdMs = 0;                   // keep the connection open this long before closing (less
                                          // when the client closes it first)
        size_t cutAfter = SIZE_MAX;       // write only this many bytes of the pieces, then close
        bool reset = false;               // close with a reset (RST) rather than an orderly end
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
    // Called on the server's thread before each piece of every reply is written (after its pause),
    // with the piece's index and the reply's number of writes: a test may hold the reply there
    // (bounded) to act between two pieces. Set it before the first request.
    using PieceHook = std::function<void(size_t piece, size_t pieces)>;
    void setPieceHook(PieceHook hook) { m_pieceHook = std::move(hook); }

    // The requests received so far, in order.
    std::vector<std::string> requests() const;
    size_t connectionCount() const { return m_server.connectionCount(); }
    // True while a connection is open on the server's side (served or held).
    bool serving() const { return m_server.serving(); }

    // An HTTP/1.1 response with a Content-Length and the given extra header lines.
    static std::string response(int status, const std::string& reason, const std::string& body,
                                const std::vector<std::string>& headers = {});
    // A reply that never answers and holds the connection for holdMs (until the client closes it).
    static Reply silent(int holdMs);
    // The first bytes of reply, then silence: the connection is held open for holdMs (until the
    // client closes it), as by an origin that stops in the middle of its answer.
    static Reply stalled(const Reply& reply, size_t bytes, int holdMs);
    // A status line, then one byte every pauseMs, count times: a head that never completes.
    static Reply dripping(int pauseMs, int count);
    // A status line, then header lines of 32 KiB as fast as the client takes them, about
    // totalBytes in all: a head without end.
    static Reply endlessHead(size_t totalBytes);

    // A response exactly as scripted: the status line as given ("HTTP/1.1 200" too), the header
    // lines and the body; nothing is added.
    static std::string rawResponse(const std::string& statusLine, const std::vector<std::string>& headers,
                                   const std::string& body);

    // Serves bytes at path (the request target without its query; an absolute URL's path too)
    // as fileReply does. headers go into its 200 and 206 answers (Last-Modified, ETag, ...).
    // Serving a path again replaces its bytes.
    void serveBytes(const std::string& path, std::string bytes, std::vector<std::string> headers = {});
    // What a file server holding bytes answers to request, as nginx does for a single range: GET
    // gets 200 with the whole body, or 206 with Content-Range for a satisfiable "Range:
    // bytes=first-last" ("first-" and "-suffix" too; the last byte clamped to the size), and 416
    // with "Content-Range: bytes */size" for a range past the end or one it cannot read. A Range
    // of another unit, or with several ranges, is ignored (200). HEAD gets the same head without
    // the body, any other method 405. The connection stays open unless the request asks to close
    // it ("Connection: close", or HTTP/1.0 without "Connection: keep-alive"), which the answer
    // then says too.
    static Reply fileReply(const std::string& request, const std::string& bytes,
                           const std::vector<std::string>& headers = {});

    // The head (request line, header lines and the blank line) of every request, by connection
    // in the order the connections were accepted.
    std::vector<std::vector<std::string>> connectionHeads() const;

private:
    struct ServedFile {
        std::string bytes;
        std::vector<std::string> headers;
    };

    void _serve(int fd);
    // Writes the reply's pieces; false when the connection is to end (a cut, a write error, stop).
    bool _writePieces(int fd, const Reply& reply);
    size_t _beginConnection();
    void _logHead(size_t connection, const std::string& request);
    std::shared_ptr<const ServedFile> _servedFile(const std::string& request) const;
    // The 404 when nothing answered: a file server keeps the connection as fileReply does, a
    // plain script closes it.
    Reply _notFound(const std::string& request) const;
    bool _readRequest(int fd, std::string& pending, std::string& request);
    Reply _nextReply(const std::string& request);

    qbtest::LoopbackServer m_server;
    qbtest::Script<std::string, Reply> m_script;
    PieceHook m_pieceHook;

    mutable std::mutex m_lock;  // guards the two below; the server thread and the test use them
    std::map<std::string, std::shared_ptr<const ServedFile>> m_files;
    std::vector<std::vector<std::string>> m_heads;
};
