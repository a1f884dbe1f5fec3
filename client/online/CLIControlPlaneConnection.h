// One TCP connection that carries header-framed control-plane messages (QBData heads, each
// optionally followed by a body announced in "Content-Length") to a control-plane node (CN) or,
// for a few seconds at a time, to a NAT-discovery server for the firewall check.
//
// The connection is opened through the proxy connector (its base) at construction. It is SSL
// only when the destination ends with ":443" (or with ":" and the port in the environment
// variable QZE_OVERRIDE_CN_SSL_PORT when that is set). Outgoing text is buffered and written as
// the socket takes it; received bytes are cut into one message per receive call, the body
// skipped. When the CN's AUTH_STATUS on an SSL connection agrees to drop SSL ("ShutdownSSL"),
// the same TCP connection goes on in plain text, and when it also hands over a key ("Pickle"),
// every later outgoing message is signed and every incoming one verified with QBHmac; a message
// that fails the check closes the connection. A connection is never reopened after reset: the
// owner deletes it and makes a new one.
//
// Received data is bounded: a head still incomplete after MAX_HEAD_BYTES, a body announced
// larger than MAX_BODY_BYTES, or a receive buffer above both together logs a warning and resets
// the connection.
//
// Ownership: the online manager owns the object (deleted with QBDeleteOrDie); the SSL context
// and the proxy manager are borrowed and must outlive it. Threads: only the online-manager
// thread, under the online manager's lock; the object holds no lock of its own. Log lines go to
// the channel CLI_CONTROL_PLANE_CONNECTION.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "QBProxyConnector.h"

class CLIProxyManager;
class QBData;
class QBHmac;
struct QBNetSslContext;
struct QBNetTcpSocket;

class CLIControlPlaneConnection : public QBProxyConnector {
public:
    // The longest head a connection waits for, and the largest body it accepts.
    static constexpr size_t MAX_HEAD_BYTES = 1024 * 1024;
    static constexpr size_t MAX_BODY_BYTES = 16 * 1024 * 1024;
    // Names the port that takes the place of 443 for the SSL decision (tests on free ports).
    static constexpr const char* SSL_PORT_VARIABLE = "QZE_OVERRIDE_CN_SSL_PORT";

    // sslContext and proxyManager may be null (the firewall check passes neither). Connects.
    CLIControlPlaneConnection(const std::string& destination, QBNetSslContext* sslContext,
                              CLIProxyManager* proxyManager);
    ~CLIControlPlaneConnection();
    CLIControlPlaneConnection(const CLIControlPlaneConnection&) = delete;
    CLIControlPlaneConnection& operator=(const CLIControlPlaneConnection&) = delete;

    // Opens a socket to the connector's next connection address; false when none opened.
    bool connect();
    // Writes what is buffered and reads what arrived; false once the connection is gone.
    bool update();
    // The next complete message (its head; the body is skipped); false when none is complete
    // or the connection was reset on the way. Line ends in front of a head are skipped, and so
    // is a head that holds neither a first line nor a header.
    bool receive(QBData& message);
    // Buffers a serialized message (signed once a key is present) and tries to write it.
    void send(const std::string& text);
    // Closes the socket, drops both buffers and the key.
    void reset();

    // The connection keeps nothing it reads (the firewall check, whose answer arrives elsewhere).
    void setDiscardReceived(bool discard) { m_discardReceived = discard; }

    // Appends bytes as if they had been read from the socket (tests and the fuzz target).
    void appendReceived(const std::string& bytes) { m_receiveBuffer += bytes; }

    QBNetTcpSocket* getSocket() const { return m_socket; }
    // Whether a key arrived: messages are signed and verified.
    bool isSigned() const { return m_hmac != nullptr; }
    const std::string& getSendBuffer() const { return m_sendBuffer; }
    size_t getReceiveBufferSize() const { return m_receiveBuffer.size(); }

    // Whether a destination text gets SSL: it ends with ":443", or with ":" and the value of
    // QZE_OVERRIDE_CN_SSL_PORT when that is set and not empty.
    static bool wantsSsl(const std::string& destination);

private:
    // receive's steps.
    bool _takeMessage(QBData& message, std::string& head);
    bool _verify(const std::string& head, const QBData& message);
    void _handOffSsl(const std::string& head, const QBData& message);
    // Logs and resets when the receive buffer outgrew its bounds; true when it did.
    bool _receiveBufferTooLarge();

    QBNetTcpSocket* m_socket = nullptr;
    std::string m_sendBuffer;
    std::string m_receiveBuffer;
    std::unique_ptr<QBHmac> m_hmac;
    bool m_discardReceived = false;
};
