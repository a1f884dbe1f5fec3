// Test helper: the client end of one HTTP connection to 127.0.0.1, for tests that check what a
// server sends (status, head and body of each response, and whether it keeps the connection).
// Every wait is bounded. Owned by one test, on its thread.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

namespace qbtest {

class HttpConnection {
public:
    struct Response {
        bool complete = false;  // a whole head and the body it announces arrived
        int status = 0;
        std::string head;  // status line and header lines, each ending in CR LF, without the blank line
        std::string body;

        // The value of the first header line with this name (any case), trimmed; empty when none.
        std::string header(const std::string& name) const;
    };

    // Connects to 127.0.0.1:port; connected() tells whether it succeeded.
    explicit HttpConnection(uint16_t port);
    // The same from a socket made as the account (by name; "" for the test's own): the kernel
    // records the account that made a socket as its owner, which a local server may look up.
    HttpConnection(uint16_t port, const std::string& account);
    // The same from a socket made as the user and group ids, which need no account of their own.
    HttpConnection(uint16_t port, uid_t user, gid_t group);
    // The same from a socket made by the process's socket layer (PlatformSocketOpenTcp), as every
    // connection the service makes: one of the process's own (PlatformOwnSockets) until it closes.
    struct ProcessOwn {};
    HttpConnection(uint16_t port, ProcessOwn);
    ~HttpConnection();
    HttpConnection(const HttpConnection&) = delete;
    HttpConnection& operator=(const HttpConnection&) = delete;

    bool connected() const { return m_fd >= 0; }

    bool send(const std::string& bytes);
    // Shuts the sending side down (a half-close: the server reads the end of the stream, and the
    // connection still carries what it sends back); false when that failed.
    bool shutdownSending();
    // Reads the next response. Its body is what Content-Length announces (none for the answer to
    // a HEAD, for 204 and 304), else everything until the server closes.
    Response read(bool answersHead = false, int timeoutMs = 5000);
    // send, then read.
    Response exchange(const std::string& request, int timeoutMs = 5000);

    // True when the server closes the connection (or reset it) within timeoutMs with nothing more
    // to read.
    bool closedByServer(int timeoutMs = 2000);
    // Every byte (not yet read) that arrives until the server closes, or until nothing more comes
    // within timeoutMs.
    std::string readUntilClosed(int timeoutMs = 2000);
    // Every byte (not yet read) that has arrived by now, without waiting; an end of the stream that
    // came after them is noted (heard tells End).
    std::string readAvailable();
    // True once the server ended the connection with a reset.
    bool resetByServer() const { return m_reset; }

    // What the server has done on the connection, as a client that holds it and never reads would
    // find it: sent bytes (they stay for read), ended it (closed or reset), or nothing yet.
    enum class Heard { Nothing, Bytes, End };
    // Waits up to timeoutMs for the server to send something or end the connection, taking nothing.
    Heard heard(int timeoutMs = 0);

private:
    // Waits up to timeoutMs for more bytes; false on timeout, end of stream or error.
    bool _receive(int timeoutMs);

    int m_fd = -1;
    bool m_processOwn = false;  // m_fd closes through the socket layer
    std::string m_pending;
    bool m_closed = false;  // the server ended the stream
    bool m_reset = false;   // ... with a reset
};

}  // namespace qbtest
