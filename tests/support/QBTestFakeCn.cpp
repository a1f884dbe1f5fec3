/*
 * Plays the server side of a control connection for tests on one thread: _run polls the listener,
 * a wake pipe and the connections. Bytes read collect in a connection's in, _cutMessages slices
 * them into messages, _onMessage records each and _answer picks a reply that _queue appends to out
 * and _writePending sends. While the thread runs, other threads do not touch a Connection: they
 * leave a Command under m_lock, wake the poll and read copies of m_messages and m_clients. m_lock
 * is not recursive, so it is released before calls that take it again, the handler included.
 */
#include "QBTestFakeCn.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <iterator>

#include "QBData.h"
#include "QBMegaUtils.h"
#include "QBHasher.h"
#include "QBHex.h"
#include "QBHmac.h"
#include "QBString.h"
#include "QBTestLoopback.h"

namespace {

// The longest one poll() sleeps; commands and the stop flag are noticed after this time even
// without a byte in the wake pipe.
constexpr int kPollMs = 50;
constexpr size_t kReadChunk = 16384;
// Unparsed input above this size (33554432 bytes) makes _readAvailable report the connection as
// finished, so a message that never completes cannot grow the buffer without end.
constexpr size_t kMaxPending = 32 * 1024 * 1024;

std::string firstLineOf(const std::string& text) {
    // Without a line break find() gives npos, and substr then returns the whole text.
    return text.substr(0, text.find("\r\n"));
}

// The last word of the first line: the message's name.
std::string messageName(const std::string& text) {
    const std::string line = firstLineOf(text);
    const size_t space = line.rfind(' ');
    return space == std::string::npos ? line : line.substr(space + 1);
}

// A wrong signature: the head's "Sig" value with its first character changed, or an added one.
std::string withWrongSignature(const std::string& text) {
    std::string wrong = text;
    const size_t sig = wrong.rfind("\r\nSig:");
    // The searched text is 6 characters long, so sig + 6 is the first character of the value. 'A'
    // becomes 'B' and anything else 'A', so the result differs from the original in every case.
    if (sig != std::string::npos && sig + 6 < wrong.size()) {
        char& c = wrong[sig + 6];
        c = c == 'A' ? 'B' : 'A';
        return wrong;
    }
    if (QBEndsWith(wrong, "\r\n\r\n")) {
        // Inserted before the last line break, which is the empty line closing the head:
        // "H\r\n\r\n" becomes "H\r\nSig:...\r\n\r\n".
        wrong.insert(wrong.size() - 2, "Sig:AAAAAAAAAAAAAAAAAAAAAAAAAAA=\r\n");
    }
    return wrong;
}

}  // namespace

// The working state of one accepted socket, used by the node's thread without a lock. What tests
// may see of it is copied into the Client of the same id by _updateClient and _closeConnection.
struct QBTestFakeCn::Connection {
    size_t id = 0;
    int fd = -1;
    SSL* ssl = nullptr;
    bool handshaking = false;
    bool dropTlsAfterFlush = false;  // AUTH_STATUS handed TLS over: plain once it is written
    bool awaitingPlain = false;      // nothing is sent until the client's first plain message
    std::unique_ptr<QBHmac> hmac;    // present once the key was handed over
    std::string remoteAddress;
    std::string in;
    std::string out;
    std::vector<std::pair<std::string, Signature>> held;  // queued while awaitingPlain
    bool closing = false;
};

std::string QBTestFakeCn::Message::firstLine() const {
    return firstLineOf(text);
}

QBTestFakeCn::QBTestFakeCn() : QBTestFakeCn(Options()) {}

QBTestFakeCn::QBTestFakeCn(Options options) : m_options(std::move(options)) {
    // Each early return below leaves m_listenFd at -1 and starts no thread, which is how ok()
    // reports a failed setup.
    if (!m_options.tlsPem.empty()) {
        SSL_CTX* context = SSL_CTX_new(TLS_server_method());
        if (context == nullptr ||
            SSL_CTX_use_certificate_chain_file(context, m_options.tlsPem.c_str()) != 1 ||
            SSL_CTX_use_PrivateKey_file(context, m_options.tlsPem.c_str(), SSL_FILETYPE_PEM) != 1) {
            SSL_CTX_free(context);
            return;
        }
        // No tickets after the handshake: nothing may follow AUTH_STATUS in TLS.
        SSL_CTX_set_num_tickets(context, 0);
        // _writePending erases what was sent from out, and _queue may append to it between two
        // attempts, so a retried SSL_write can see another buffer address. OpenSSL refuses that
        // unless the moving-buffer mode is on.
        SSL_CTX_set_mode(context, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
        m_sslContext = context;
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(m_options.port);
    if (inet_pton(AF_INET, m_options.listenAddress.c_str(), &addr.sin_addr) != 1) {
        return;
    }
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    socklen_t length = sizeof addr;
    // getsockname() reads back the port the kernel chose when the configured one is 0. The pipe is
    // made last, so on failure only the socket has to be closed.
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 64) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length) != 0 ||
        ::pipe2(m_wakePipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        if (fd >= 0) {
            ::close(fd);
        }
        return;
    }
    // The thread starts last, after the fields it reads are set.
    m_listenFd = fd;
    m_port = ntohs(addr.sin_port);
    m_thread = std::thread([this] { _run(); });
}

// The order matters: set the flag, wake the poll, join, and only then close connections, which
// belong to the node's thread until it has ended. The flag's lock is released before the join
// because the thread needs it to see the flag.
QBTestFakeCn::~QBTestFakeCn() {
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_stop = true;
    }
    _wake();
    if (m_thread.joinable()) {
        m_thread.join();
    }
    for (auto& connection : m_connections) {
        _closeConnection(*connection);
    }
    for (int fd : {m_listenFd, m_wakePipe[0], m_wakePipe[1]}) {
        if (fd >= 0) {
            ::close(fd);
        }
    }
    SSL_CTX_free(static_cast<SSL_CTX*>(m_sslContext));
}

std::string QBTestFakeCn::endpoint() const {
    return m_options.listenAddress + ":" + std::to_string(m_port);
}

void QBTestFakeCn::addRule(const std::string& suffix, const std::string& reply) {
    std::lock_guard<std::mutex> guard(m_lock);
    m_rules.emplace_back(suffix, reply);
}

void QBTestFakeCn::setHandler(Handler handler) {
    std::lock_guard<std::mutex> guard(m_lock);
    m_handler = std::move(handler);
}

void QBTestFakeCn::setSilent(bool silent) {
    std::lock_guard<std::mutex> guard(m_lock);
    m_options.silent = silent;
}

void QBTestFakeCn::setRefusing(bool refusing) {
    std::lock_guard<std::mutex> guard(m_lock);
    m_refusing = refusing;
}

// True means queued, not sent: if the connection closes before the node's thread runs the command,
// _runCommands finds no matching id and the text is dropped.
bool QBTestFakeCn::sendTo(size_t connection, const std::string& text, Signature signature) {
    {
        std::lock_guard<std::mutex> guard(m_lock);
        auto client = m_clients.find(connection);
        if (client == m_clients.end() || !client->second.open) {
            return false;
        }
        m_commands.push_back(Command{Command::SEND, connection, text, signature});
    }
    _wake();
    return true;
}

bool QBTestFakeCn::sendToGuid(const std::string& guid, const std::string& text) {
    size_t connection = 0;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        // The map is ordered by id and ids rise with each accept, so the last match is the newest
        // connection. 0 can stand for "none" because the first id is 1. The lock ends before
        // sendTo, which takes it itself.
        for (const auto& [id, client] : m_clients) {
            if (client.open && client.guid == guid) {
                connection = id;
            }
        }
    }
    return connection != 0 && sendTo(connection, text);
}

void QBTestFakeCn::close(size_t connection) {
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_commands.push_back(Command{Command::CLOSE, connection, std::string(), Signature::AUTO});
    }
    _wake();
}

size_t QBTestFakeCn::connectionCount() const {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_accepted;
}

size_t QBTestFakeCn::failedChallenges() const {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_failedChallenges;
}

size_t QBTestFakeCn::failedChecks() const {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_failedChecks;
}

std::vector<QBTestFakeCn::Message> QBTestFakeCn::messages() const {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_messages;
}

std::vector<QBTestFakeCn::Client> QBTestFakeCn::clients() const {
    std::lock_guard<std::mutex> guard(m_lock);
    std::vector<Client> list;
    for (const auto& entry : m_clients) {
        list.push_back(entry.second);
    }
    return list;
}

// The predicate runs under m_lock, first before any waiting, so a message already recorded is
// found at once. The cursor moves past the match and so past the ones skipped on the way: after
// messages A, B, a wait for B makes a later wait for A see only new messages. A wait that times
// out leaves the cursor where it was.
bool QBTestFakeCn::waitForMessage(const std::string& suffix, Message& out, std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> guard(m_lock);
    const auto found = [&] {
        for (size_t i = m_waitCursor; i < m_messages.size(); ++i) {
            if (QBEndsWith(m_messages[i].firstLine(), suffix.c_str())) {
                out = m_messages[i];
                m_waitCursor = i + 1;
                return true;
            }
        }
        return false;
    };
    return m_changed.wait_for(guard, limit, found);
}

std::string QBTestFakeCn::programPath() {
    return QB_TEST_FAKE_CN_PROGRAM;
}

// For "Id:{Id}x" the braces are at 3 and 6, so the name is the 2 characters from 4 and copying
// resumes at 7. An opening brace that is never closed is copied as it stands with the rest of the
// text. Inserted values are not searched for braces again.
std::string QBTestFakeCn::expand(const std::string& reply, const QBData& received) {
    std::string text;
    size_t start = 0;
    while (start < reply.size()) {
        const size_t open = reply.find('{', start);
        const size_t close = open == std::string::npos ? std::string::npos : reply.find('}', open);
        if (close == std::string::npos) {
            text.append(reply, start);
            break;
        }
        text.append(reply, start, open - start);
        text.append(received.getValue(reply.substr(open + 1, close - open - 1)));
        start = close + 1;
    }
    return text;
}

void QBTestFakeCn::_wake() {
    // The pipe does not block: when it is full the write fails, which does no harm, as the bytes
    // already in it wake the poll anyway.
    if (m_wakePipe[1] >= 0) {
        const char byte = 1;
        (void)!::write(m_wakePipe[1], &byte, 1);
    }
}

void QBTestFakeCn::_run() {
    // Plain sends pass MSG_NOSIGNAL, but SSL_write has no such flag, so writing to a peer that has
    // gone could otherwise raise SIGPIPE and end the test program.
    qbtest::blockSigpipeOnThisThread();
    for (;;) {
        {
            std::lock_guard<std::mutex> guard(m_lock);
            if (m_stop) {
                return;
            }
        }
        // Runs before the poll list is built, so connections closed by a command are no longer in
        // it and output that did not fit the socket gets POLLOUT.
        _runCommands();
        std::vector<pollfd> entries;
        entries.push_back(pollfd{m_listenFd, POLLIN, 0});
        entries.push_back(pollfd{m_wakePipe[0], POLLIN, 0});
        for (const auto& connection : m_connections) {
            // POLLOUT is asked for only while there is something to write; an idle socket is
            // nearly always writable and would turn the loop into a busy one.
            const bool wantsWrite =
                !connection->out.empty() || (connection->handshaking && SSL_want_write(connection->ssl));
            entries.push_back(
                pollfd{connection->fd, static_cast<short>(POLLIN | (wantsWrite ? POLLOUT : 0)), 0});
        }
        if (::poll(entries.data(), entries.size(), kPollMs) <= 0) {
            continue;
        }
        if (entries[1].revents != 0) {
            char drain[64];
            // Reads until the pipe is empty, as leftover bytes would make the next poll return at
            // once.
            while (::read(m_wakePipe[0], drain, sizeof drain) > 0) {
            }
        }
        // Entries from index 2 match the connections that existed before poll().
        const size_t polled = entries.size() - 2;
        for (size_t i = 0; i < polled; ++i) {
            if (entries[i + 2].revents != 0) {
                _serviceConnection(*m_connections[i], entries[i + 2].revents);
            }
        }
        // Erasing waits until the loop is over, because removing an element earlier would shift
        // m_connections against entries. New connections are accepted last for the same reason:
        // they have no entry in this round.
        _dropClosedConnections();
        if (entries[0].revents != 0) {
            _accept();
        }
    }
}

void QBTestFakeCn::_accept() {
    // One readiness report can stand for several waiting clients, so accept until the non-blocking
    // listener has none left.
    for (;;) {
        sockaddr_in addr{};
        socklen_t length = sizeof addr;
        const int fd =
            ::accept4(m_listenFd, reinterpret_cast<sockaddr*>(&addr), &length, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) {
            return;
        }
        bool refusing = false;
        size_t id = 0;
        {
            std::lock_guard<std::mutex> guard(m_lock);
            // Refused connections take a number too: if the first is refused, the next one has id
            // 2, connectionCount() says 2 and clients() has no entry for 1.
            id = ++m_accepted;
            refusing = m_refusing;
        }
        m_changed.notify_all();
        if (refusing) {
            ::close(fd);
            continue;
        }
        auto connection = std::make_unique<Connection>();
        connection->id = id;
        connection->fd = fd;
        char text[INET_ADDRSTRLEN] = "";
        inet_ntop(AF_INET, &addr.sin_addr, text, sizeof text);
        connection->remoteAddress = std::string(text) + ":" + std::to_string(ntohs(addr.sin_port));
        if (m_sslContext != nullptr) {
            connection->ssl = SSL_new(static_cast<SSL_CTX*>(m_sslContext));
            SSL_set_fd(connection->ssl, fd);
            // Only sets the server role; the handshake itself advances in _handshake as poll()
            // reports the socket ready.
            SSL_set_accept_state(connection->ssl);
            connection->handshaking = true;
        }
        // Creates the record that lets sendTo accept this id. A command sent from now on is still
        // run after the push_back below, since the same thread does both.
        _updateClient(*connection);
        m_connections.push_back(std::move(connection));
    }
}

void QBTestFakeCn::_runCommands() {
    std::vector<Command> commands;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        // The list is taken in one swap and run without the lock, because _writePending and
        // _dropClosedConnections can reach code that locks m_lock again. Commands added meanwhile
        // wait for the next round.
        commands.swap(m_commands);
    }
    for (const Command& command : commands) {
        for (auto& connection : m_connections) {
            if (connection->id != command.connection) {
                continue;
            }
            if (command.kind == Command::CLOSE) {
                connection->closing = true;
            } else {
                _queue(*connection, command.text, command.signature);
                // Writing at once means that a send followed by a close in the same list still
                // gets out what the socket accepts; whatever remains is discarded with the
                // connection.
                if (!_writePending(*connection)) {
                    connection->closing = true;
                }
            }
        }
    }
    _dropClosedConnections();
}

void QBTestFakeCn::_dropClosedConnections() {
    for (auto it = m_connections.begin(); it != m_connections.end();) {
        if ((*it)->closing) {
            _closeConnection(**it);
            it = m_connections.erase(it);
        } else {
            ++it;
        }
    }
}

void QBTestFakeCn::_serviceConnection(Connection& connection, short events) {
    if (connection.handshaking) {
        if (!_handshake(connection)) {
            connection.closing = true;
        }
        if (connection.handshaking || connection.closing) {
            return;
        }
        // OpenSSL may already hold the client's first message, read together with the end of the
        // handshake, and poll() would not report those bytes. Text queued during the handshake can
        // go out now as well.
        events |= POLLIN | POLLOUT;
    }
    if ((events & POLLOUT) != 0 && !_writePending(connection)) {
        connection.closing = true;
        return;
    }
    if ((events & (POLLIN | POLLHUP | POLLERR)) != 0) {
        // What arrived before the peer closed still counts (a log-off is the last message).
        const bool open = _readAvailable(connection);
        _cutMessages(connection);
        if (!open) {
            connection.closing = true;
            return;
        }
        // Sends the answers just queued without waiting for another poll. After an AUTH_STATUS on
        // TLS this call also performs the switch to plain text.
        if (!connection.closing && !_writePending(connection)) {
            connection.closing = true;
        }
    }
}

// False only when the handshake has failed; one that needs more bytes returns true with
// handshaking still set.
bool QBTestFakeCn::_handshake(Connection& connection) {
    const int result = SSL_accept(connection.ssl);
    if (result == 1) {
        connection.handshaking = false;
        _updateClient(connection);
        return true;
    }
    // OpenSSL's error queue belongs to the thread, hence is shared by all connections here, and
    // SSL_get_error looks into it. It is emptied after each failure so that one connection's error
    // is not taken for another's.
    const int error = SSL_get_error(connection.ssl, result);
    ERR_clear_error();
    return error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE;
}

// Reads until the socket would block and returns whether the connection is still open. On TLS this
// is needed because decrypted bytes left inside OpenSSL would not wake poll(). The size check
// comes before each read, so in can pass the limit by up to one chunk.
bool QBTestFakeCn::_readAvailable(Connection& connection) {
    char buffer[kReadChunk];
    for (;;) {
        if (connection.in.size() > kMaxPending) {
            return false;
        }
        if (connection.ssl != nullptr) {
            const int n = SSL_read(connection.ssl, buffer, sizeof buffer);
            if (n > 0) {
                connection.in.append(buffer, static_cast<size_t>(n));
                continue;
            }
            const int error = SSL_get_error(connection.ssl, n);
            ERR_clear_error();
            return error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE;
        }
        const ssize_t n = ::recv(connection.fd, buffer, sizeof buffer, 0);
        if (n > 0) {
            connection.in.append(buffer, static_cast<size_t>(n));
            continue;
        }
        // recv() gives 0 when the peer has closed, which counts as not open, like a real error.
        return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }
}

// Sends as much of out as the socket takes. True also when it is full and the rest stays for the
// next POLLOUT; false only when the connection has failed. During the handshake nothing is written
// and the text stays queued.
bool QBTestFakeCn::_writePending(Connection& connection) {
    while (!connection.out.empty() && !connection.handshaking) {
        if (connection.ssl != nullptr) {
            const int n =
                SSL_write(connection.ssl, connection.out.data(), static_cast<int>(connection.out.size()));
            if (n <= 0) {
                const int error = SSL_get_error(connection.ssl, n);
                ERR_clear_error();
                return error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE;
            }
            connection.out.erase(0, static_cast<size_t>(n));
        } else {
            const ssize_t n =
                ::send(connection.fd, connection.out.data(), connection.out.size(), MSG_NOSIGNAL);
            if (n <= 0) {
                return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
            }
            connection.out.erase(0, static_cast<size_t>(n));
        }
    }
    // Reached with out empty only once AUTH_STATUS has been handed to the socket completely, so
    // that message itself still travels in TLS.
    if (connection.out.empty() && connection.dropTlsAfterFlush) {
        // Freed without SSL_shutdown: no close alert, the descriptor goes on in plain text.
        SSL_free(connection.ssl);
        connection.ssl = nullptr;
        connection.dropTlsAfterFlush = false;
        connection.awaitingPlain = true;
        _updateClient(connection);
    }
    return true;
}

void QBTestFakeCn::_cutMessages(Connection& connection) {
    while (!connection.closing) {
        QBData parsed;
        const size_t headLength = parsed.deserialize(connection.in, false);
        if (headLength == 0) {
            return;
        }
        const int contentLength = parsed.getInt("Content-Length");
        // With a head of 80 bytes and a Content-Length of 20 the total is 100: 90 bytes in the
        // buffer wait for more, while of 130 the first 100 are cut off and 30 stay for the next
        // pass. A value of zero or below counts as no body.
        const size_t total = headLength + static_cast<size_t>(contentLength > 0 ? contentLength : 0);
        if (connection.in.size() < total) {
            return;
        }
        const std::string text = connection.in.substr(0, total);
        connection.in.erase(0, total);
        // This may set closing on a bad signature, and the loop then leaves the remaining input
        // unhandled.
        _onMessage(connection, text.substr(0, headLength), text);
    }
}

void QBTestFakeCn::_onMessage(Connection& connection, const std::string& head, const std::string& text) {
    QBData message;
    message.deserialize(head, false);
    bool verified = true;
    if (connection.awaitingPlain) {
        // Cleared before the loop, since _queue would otherwise append to held while it is being
        // walked. The held texts enter out here, ahead of the answer to this message.
        connection.awaitingPlain = false;
        for (auto& [held, signature] : connection.held) {
            _queue(connection, held, signature);
        }
        connection.held.clear();
    }
    // Messages received before the key was handed over, the login among them, have no hmac to
    // check against and count as verified.
    if (connection.hmac != nullptr) {
        verified = connection.hmac->verifyMessage(head, message);
    }
    Message record{connection.id, text, verified};
    bool silent = false;
    bool closeOnBad = false;
    std::string recordFile;
    {
        // The message and what it changes in the Client are stored under one lock, so a test woken
        // by waitForMessage finds both. The record file and the answer come after that and may not
        // be there yet.
        std::lock_guard<std::mutex> guard(m_lock);
        m_messages.push_back(record);
        if (!verified) {
            ++m_failedChecks;
        }
        Client& client = m_clients[connection.id];
        client.lastByName[messageName(text)] = text;
        if (QBEndsWith(message.getMethod(), "CLI_CN_LOGIN")) {
            client.guid = message.getValue("GUID");
        } else if (QBEndsWith(message.getMethod(), "CLI_CN_ADD2")) {
            client.announced[message.getValue("FileId")] = message.getValue("FileSubId");
        } else if (QBEndsWith(message.getMethod(), "CLI_CN_SETADDRESS")) {
            const std::string address = message.getValue("Address");
            std::string prefix, lanType, lanAddress, natClass, natAddress;
            if (QBMegaUtilsParseConnectivity(address, prefix, lanType, lanAddress, natClass, natAddress)) {
                // Keeps the address text whole, filed under its LAN type; a later one of the same
                // type replaces it, and one that cannot be parsed is ignored.
                client.addresses[lanType] = address;
            }
        } else if (QBEndsWith(message.getMethod(), "CLI_CN_FIREWALLSTATUS")) {
            // A reachable QBP port is where other clients connect over TCP: the address the
            // connection came from, with the reported port.
            const std::string port = message.getValue("Port4");
            if (message.getBool("FW4") || port.empty() || port == "0") {
                client.addresses.erase("lan:qbp");
            } else {
                const std::string seen = connection.remoteAddress.substr(0, connection.remoteAddress.rfind(':'));
                client.addresses["lan:qbp"] = client.guid + "(lan:qbp:" + seen + ":" + port + ")";
            }
        }
        silent = m_options.silent;
        closeOnBad = m_options.closeOnBadSignature;
        recordFile = m_options.recordFile;
    }
    m_changed.notify_all();
    if (!recordFile.empty()) {
        // Opened and closed for each message, so the text has been written out before the answer
        // is queued.
        std::ofstream file(recordFile, std::ios::app | std::ios::binary);
        file << text << (verified ? "----\n" : "---- unverified\n");
    }
    if (!verified && closeOnBad) {
        connection.closing = true;
        return;
    }
    if (!silent) {
        _answer(connection, message, text);
    }
}

// Asks the handler, then the rules in the order they were added, then the defaults; a message none
// of them knows gets no answer. A handler or rule that replies to a login itself skips
// _sendAuthStatus, so TLS stays on and no key is handed over.
void QBTestFakeCn::_answer(Connection& connection, const QBData& message, const std::string& text) {
    Handler handler;
    std::vector<std::pair<std::string, std::string>> rules;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        // Copies, because the handler may call sendTo, addRule and other methods that lock m_lock.
        handler = m_handler;
        rules = m_rules;
    }
    if (handler && handler(*this, connection.id, message, text)) {
        return;
    }
    const std::string& method = message.getMethod();
    for (const auto& [suffix, reply] : rules) {
        if (QBEndsWith(method, suffix.c_str())) {
            _queue(connection, expand(reply, message), Signature::AUTO);
            return;
        }
    }
    if (QBEndsWith(method, "CLI_CN_LOGIN") && !m_options.challengeFile.empty()) {
        QBData challenge("QBP/1.0 CN_CLI_CHALLENGE");
        challenge.setValue("X", std::to_string(m_options.challengeX));
        challenge.setValue("Y", std::to_string(m_options.challengeY));
        _queue(connection, challenge.serialize(), Signature::AUTO);
    } else if (QBEndsWith(method, "CLI_CN_RESPONSE") && !m_options.challengeFile.empty()) {
        std::ifstream file(m_options.challengeFile, std::ios::binary);
        const std::string content((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        // substr() throws when the start lies beyond the end, hence the check. With a 100-byte
        // file, X = 90 and Y = 20 give bytes 90 to 99, and X = 100 gives an empty range. A file
        // that cannot be read also counts as empty.
        const std::string range =
            m_options.challengeX < content.size() ? content.substr(m_options.challengeX, m_options.challengeY) : "";
        QBSha1Hasher hasher;
        const std::string digest = hasher.computeHash(range.data(), range.size());
        if (message.getValue("Z") != QBToHex(digest)) {
            std::lock_guard<std::mutex> guard(m_lock);
            ++m_failedChallenges;
        }
        _sendAuthStatus(connection);
    } else if (QBEndsWith(method, "CLI_CN_LOGIN")) {
        _sendAuthStatus(connection);
    } else if (QBEndsWith(method, "CLI_CN_SEARCH2") && m_options.peerSearch) {
        _answerPeerSearch(connection, message);
    } else if (QBEndsWith(method, "STAT")) {
        _queue(connection, "QBP/1.0 ACK\r\n\r\n", Signature::AUTO);
    } else if (QBEndsWith(method, "CLI_CN_JSAPI_INITIALIZE")) {
        QBData reply("QBP/1.0 CN_CLI_JSAPI_INITIALIZE_RESPONSE");
        reply.setValue("CustomerID", message.getValue("CustomerID"));
        reply.setValue("Success", "true");
        _queue(connection, reply.serialize(), Signature::AUTO);
    }
}

void QBTestFakeCn::_answerPeerSearch(Connection& connection, const QBData& search) {
    const std::string version = search.getValue("FileId");
    size_t holder = 0;
    std::string address;
    std::string searcherMega;
    bool mega = false;
    int64_t token = 0;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        const Client& searcher = m_clients[connection.id];
        const auto udp = searcher.addresses.find("lan:udp");
        searcherMega = udp != searcher.addresses.end() ? udp->second : std::string();
        // Walks the clients by rising id, so the oldest open connection that announced the version
        // and has a usable address becomes the holder, even if a newer one could offer "lan:udp".
        for (const auto& [id, client] : m_clients) {
            if (id == connection.id || !client.open || client.announced.count(version) == 0) {
                continue;
            }
            const auto holderUdp = client.addresses.find("lan:udp");
            const auto holderQbp = client.addresses.find("lan:qbp");
            // Set anew for each candidate, and true only for one that is then chosen, so after the
            // loop it describes the holder, or is false when there is none.
            mega = search.getBool("Mega") && holderUdp != client.addresses.end();
            if (mega) {
                address = holderUdp->second;
            } else if (holderQbp != client.addresses.end()) {
                address = holderQbp->second;
            } else {
                continue;
            }
            holder = id;
            // Numbers are used up only by searches that find a holder; both messages below carry
            // the same one.
            token = m_nextToken++;
            break;
        }
    }
    QBData result("QBP/1.0 CN_CLI_SEARCHRESULT2");
    result.setValue("FileId", version);
    result.setValue("FileSubId", search.getValue("FileSubId"));
    result.setValue("AddressList", address);
    result.setValue("TokenList", holder != 0 ? std::to_string(token) : std::string());
    if (mega) {
        result.setValue("Mega", "true");
    }
    _queue(connection, result.serialize(), Signature::AUTO);
    if (!mega) {
        return;
    }
    QBData help("QBP/1.0 CN_CLI_MEGAHELPCONNECT");
    help.setValue("NoQbmdMode", "true");
    help.setValue("FragmentId", version);
    help.setValue("Address", searcherMega);
    help.setValue("Token", std::to_string(token));
    for (auto& other : m_connections) {
        if (other->id == holder) {
            // Only queued: a later _writePending of that connection sends it, as _run asks for
            // POLLOUT while out is not empty.
            _queue(*other, help.serialize(), Signature::AUTO);
        }
    }
}

void QBTestFakeCn::_sendAuthStatus(Connection& connection) {
    QBData reply("QBP/1.0 AUTH_STATUS");
    const std::string seen = connection.remoteAddress.substr(0, connection.remoteAddress.rfind(':'));
    reply.setValue("IP", m_options.ip.empty() ? seen : m_options.ip);
    reply.setValue("CN", m_options.cn);
    for (const auto& [name, value] : m_options.authHeaders) {
        reply.setValue(name, value);
    }
    const bool tls = connection.ssl != nullptr;
    if (tls) {
        reply.setValue("ShutdownSSL", "true");
        if (!m_options.pickle.empty()) {
            reply.setValue("Pickle", m_options.pickle);
            // Created before _queue, so AUTH_STATUS is already signed with the key it carries.
            // With no key configured TLS is still dropped, but nothing is signed or checked
            // afterwards.
            connection.hmac = std::make_unique<QBHmac>(m_options.pickle);
        }
    }
    _queue(connection, reply.serialize(), Signature::AUTO);
    if (tls) {
        connection.dropTlsAfterFlush = true;
    }
}

void QBTestFakeCn::_queue(Connection& connection, const std::string& text, Signature signature) {
    // Held texts are kept unsigned with their Signature and pass through here again once the first
    // plain message has come.
    if (connection.awaitingPlain) {
        connection.held.emplace_back(text, signature);
        return;
    }
    std::string wire = text;
    // Only a text that ends with the empty line, a head without a body, is signed here; one with a
    // body goes out as given.
    if (connection.hmac != nullptr && QBEndsWith(wire, "\r\n\r\n")) {
        connection.hmac->sign(wire);
    }
    // Done after signing, so that a real value is there to be changed; on a connection without a
    // key a made-up one is added.
    if (signature == Signature::WRONG) {
        wire = withWrongSignature(wire);
    }
    connection.out += wire;
}

// SSL_free leaves a descriptor set with SSL_set_fd open, so it is closed separately. The Client
// stays in m_clients with open false, which keeps its recorded data readable and makes sendTo
// refuse it.
void QBTestFakeCn::_closeConnection(Connection& connection) {
    if (connection.ssl != nullptr) {
        SSL_free(connection.ssl);
        connection.ssl = nullptr;
    }
    if (connection.fd >= 0) {
        ::close(connection.fd);
        connection.fd = -1;
    }
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_clients[connection.id].open = false;
    }
    m_changed.notify_all();
}

// Called after accepting, after the handshake and after TLS is dropped. The first call creates the
// entry, open by default; GUID, addresses and announced versions are left alone.
void QBTestFakeCn::_updateClient(const Connection& connection) {
    {
        std::lock_guard<std::mutex> guard(m_lock);
        Client& client = m_clients[connection.id];
        client.connection = connection.id;
        client.remoteAddress = connection.remoteAddress;
        client.tls = connection.ssl != nullptr;
        client.signing = connection.hmac != nullptr;
    }
    m_changed.notify_all();
}
