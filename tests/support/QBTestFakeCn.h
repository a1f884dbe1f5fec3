// Test helper: a scriptable fake control-plane node (CN). One thread serves a listener and all
// its connections with one poll(), so several service instances can log in at once. Sockets and
// TLS are plain POSIX and OpenSSL; framing and signing use QBData and QBHmac.
//
// Default answers: CLI_CN_LOGIN gets "QBP/1.0 AUTH_STATUS" with "IP" (the address seen, or the
// configured one), "CN" and the configured extra headers; on TLS it also carries
// "ShutdownSSL:true" and, with a configured key, "Pickle", the message signed with that key.
// The node then drops TLS without a close alert, sends nothing until the client's first plain
// message, and from then on signs what it sends and checks what it receives (every failed check
// is recorded; with closeOnBadSignature it also closes the connection). STAT gets
// "QBP/1.0 ACK"; CLI_CN_JSAPI_INITIALIZE gets CN_CLI_JSAPI_INITIALIZE_RESPONSE with its
// "CustomerID" and "Success:true".
//
// Scripting: rules (a first line ending with a suffix gets a reply text, where "{Name}" copies
// the received header Name) and a handler are asked before the defaults; any text can be sent
// on any connection at any time (optionally with a wrong "Sig"); silence, refusing, closing.
// Every message is recorded verbatim, with its signature check, and optionally appended to a
// file. Every wait is bounded.
//
// Peer search (Options::peerSearch): the node keeps the versions each connection announced
// (CLI_CN_ADD2) and its addresses (CLI_CN_SETADDRESS; a CLI_CN_FIREWALLSTATUS with "FW4:false"
// gives the "lan:qbp" one, "<guid>(lan:qbp:<address seen>:<Port4>)", and one that reports the
// port closed takes it away). A CLI_CN_SEARCH2 for a version that another
// connection announced gets CN_CLI_SEARCHRESULT2 with that holder's address and a fresh token;
// "Mega" is true when the search asked for it and the holder has a "lan:udp" address, and then
// the holder also gets CN_CLI_MEGAHELPCONNECT with the searcher's "lan:udp" address and the same
// token. With no holder "AddressList" is empty.
//
// Ownership: the test owns the node; the destructor stops and joins the thread. Threads: the
// public calls may come from any thread (and from the handler); the node's thread alone touches
// the sockets; the recorded state is under one mutex.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

class QBData;

class QBTestFakeCn {
public:
    struct Options {
        std::string listenAddress = "127.0.0.1";
        uint16_t port = 0;            // 0: a free port
        std::string tlsPem;           // certificate chain and key; empty: plain TCP
        std::string pickle;           // the signing key (base64) handed over on TLS logins
        std::string ip;               // "IP" of AUTH_STATUS; empty: the address seen
        std::string cn = "cn1.test";  // "CN" of AUTH_STATUS
        std::vector<std::pair<std::string, std::string>> authHeaders;  // more AUTH_STATUS headers
        bool silent = false;                                           // record, answer nothing
        bool closeOnBadSignature = false;                              // a failed check closes the connection
        std::string recordFile;  // each message verbatim, then "----" or "---- unverified"
        // When set, a login is first challenged: CN_CLI_CHALLENGE with X and Y, and the answer's
        // Z must be the lower-case hexadecimal SHA-1 of bytes X to X+Y-1 of this file (cut at
        // its end) before AUTH_STATUS follows; a wrong Z is counted and still answered.
        std::string challengeFile;
        uint64_t challengeX = 0;
        uint64_t challengeY = 0;
        // Answers peer searches from what the connections announced (see below).
        bool peerSearch = false;
    };
    struct Message {
        size_t connection = 0;  // 1 for the first connection accepted
        std::string text;       // head and body exactly as received
        bool verified = true;   // false when its signature check failed
        std::string firstLine() const;
    };
    struct Client {
        size_t connection = 0;
        std::string remoteAddress;  // "a.b.c.d:port"
        bool tls = false;           // TLS is on now
        bool signing = false;       // messages are signed and checked
        bool open = true;
        std::string guid;                               // from CLI_CN_LOGIN
        std::map<std::string, std::string> lastByName;  // message name -> its last text
        // CLI_CN_ADD2 "FileId" -> "FileSubId" of every version the connection announced.
        std::map<std::string, std::string> announced;
        // Its addresses by LAN type: "lan:udp" from CLI_CN_SETADDRESS, "lan:qbp" from
        // CLI_CN_SETADDRESS or CLI_CN_FIREWALLSTATUS.
        std::map<std::string, std::string> addresses;
    };
    // Called on the node's thread before the rules; true when it handled the message.
    using Handler = std::function<bool(QBTestFakeCn& node, size_t connection, const QBData& message,
                                       const std::string& text)>;
    enum class Signature { AUTO, WRONG };

    QBTestFakeCn();
    explicit QBTestFakeCn(Options options);
    ~QBTestFakeCn();
    QBTestFakeCn(const QBTestFakeCn&) = delete;
    QBTestFakeCn& operator=(const QBTestFakeCn&) = delete;

    // False when the listener or the TLS context could not be made.
    bool ok() const { return m_listenFd >= 0; }
    uint16_t port() const { return m_port; }
    // "address:port"
    std::string endpoint() const;

    void addRule(const std::string& suffix, const std::string& reply);
    void setHandler(Handler handler);
    void setSilent(bool silent);
    // Accepted connections are closed at once.
    void setRefusing(bool refusing);

    // Queues text for the connection (signed when it signs; with WRONG a wrong "Sig" is sent).
    // False when no such open connection exists.
    bool sendTo(size_t connection, const std::string& text, Signature signature = Signature::AUTO);
    // The same for the newest open connection that logged in with this GUID.
    bool sendToGuid(const std::string& guid, const std::string& text);
    void close(size_t connection);

    size_t connectionCount() const;
    size_t failedChecks() const;
    // Challenge answers whose Z was wrong.
    size_t failedChallenges() const;
    std::vector<Message> messages() const;
    std::vector<Client> clients() const;
    // The next message (after those returned by earlier calls) whose first line ends with
    // suffix; false when none arrived within limit.
    bool waitForMessage(const std::string& suffix, Message& out,
                        std::chrono::milliseconds limit = std::chrono::seconds(10));

    // Where the program fake_cn (this node behind a command line) was built.
    static std::string programPath();

    // The reply text with every "{Name}" replaced by the received header's value.
    static std::string expand(const std::string& reply, const QBData& received);

private:
    struct Connection;
    struct Command {
        enum Kind { SEND, CLOSE } kind = SEND;
        size_t connection = 0;
        std::string text;
        Signature signature = Signature::AUTO;
    };

    void _run();
    void _accept();
    void _runCommands();
    void _serviceConnection(Connection& connection, short events);
    bool _handshake(Connection& connection);
    bool _readAvailable(Connection& connection);
    bool _writePending(Connection& connection);
    void _cutMessages(Connection& connection);
    void _onMessage(Connection& connection, const std::string& head, const std::string& text);
    void _answer(Connection& connection, const QBData& message, const std::string& text);
    void _queue(Connection& connection, const std::string& text, Signature signature);
    void _sendAuthStatus(Connection& connection);
    void _answerPeerSearch(Connection& connection, const QBData& search);
    void _closeConnection(Connection& connection);
    void _dropClosedConnections();
    void _updateClient(const Connection& connection);
    void _wake();

    Options m_options;
    int m_listenFd = -1;
    uint16_t m_port = 0;
    int m_wakePipe[2] = {-1, -1};
    void* m_sslContext = nullptr;                            // SSL_CTX
    std::vector<std::unique_ptr<Connection>> m_connections;  // node thread only

    mutable std::mutex m_lock;
    std::condition_variable m_changed;
    bool m_stop = false;
    bool m_refusing = false;
    std::vector<std::pair<std::string, std::string>> m_rules;
    Handler m_handler;
    std::vector<Command> m_commands;
    std::vector<Message> m_messages;
    std::map<size_t, Client> m_clients;
    size_t m_waitCursor = 0;
    size_t m_accepted = 0;
    size_t m_failedChecks = 0;
    size_t m_failedChallenges = 0;
    int64_t m_nextToken = 1;
    std::thread m_thread;
};
