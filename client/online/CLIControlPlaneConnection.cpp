/*
 * Carries control-plane messages both ways over one socket. send appends to the send buffer and
 * tries to write at once; update writes what is left and then reads into the receive buffer;
 * receive cuts one message off the front of that buffer, so an owner runs update and then receive
 * until it returns false. m_hmac is the switch both directions share: while it is null, messages
 * pass unsigned. reset drops socket, buffers and key together, and without a socket update and
 * receive return false and send ignores its text.
 */
#include "CLIControlPlaneConnection.h"

#include <cstdlib>
#include <strings.h>

#include "CLIProxyManager.h"
#include "QBData.h"
#include "QBHmac.h"
#include "QBLog.h"
#include "QBNetTcpSocket.h"

namespace {

using Result = QBProxyConnector::Result;

const char kContentLength[] = "Content-Length";
const char kAuthStatus[] = "AUTH_STATUS";
const char kShutdownSsl[] = "ShutdownSSL";
const char kPickle[] = "Pickle";  // the key a CN hands over

bool endsWith(const std::string& text, const std::string& suffix) {
    // The size is compared first because the subtraction is unsigned and would wrap for a text
    // shorter than the suffix.
    return text.size() >= suffix.size() &&
           text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

bool endsWithNoCase(const std::string& text, const char* suffix) {
    const size_t length = std::char_traits<char>::length(suffix);
    return text.size() >= length && strcasecmp(text.c_str() + text.size() - length, suffix) == 0;
}

std::string proxyText(CLIProxyManager* proxyManager) {
    return proxyManager != nullptr ? proxyManager->getProxyServer() : std::string();
}

}  // namespace

CLIControlPlaneConnection::CLIControlPlaneConnection(const std::string& destination,
                                                     QBNetSslContext* sslContext,
                                                     CLIProxyManager* proxyManager)
    : QBProxyConnector(destination, wantsSsl(destination) ? sslContext : nullptr, proxyText(proxyManager),
                       proxyManager, false, false) {
    // A failure is not reported from here: m_socket stays null and the next update returns false.
    connect();
}

CLIControlPlaneConnection::~CLIControlPlaneConnection() {
    reset();
}

bool CLIControlPlaneConnection::wantsSsl(const std::string& destination) {
    const char* override = std::getenv(SSL_PORT_VARIABLE);
    const std::string port = override != nullptr && *override != '\0' ? override : "443";
    // The colon belongs to the match, so "cn:1443" does not pass for port 443. With an override of
    // 8443, "cn:8443" gets SSL and "cn:443" does not.
    return endsWith(destination, ":" + port);
}

bool CLIControlPlaneConnection::connect() {
    // Overwrites m_socket without closing it, so a caller must have closed the old socket first,
    // as update does.
    m_socket = openSocket();
    if (m_socket == nullptr) {
        QBLOG(CLI_CONTROL_PLANE_CONNECTION, INFO, "Couldn't open socket to '", getDestination(), "'");
        return false;
    }
    QBLOG(CLI_CONTROL_PLANE_CONNECTION, INFO, "Opened socket to '", getDestination(), "'");
    return true;
}

bool CLIControlPlaneConnection::update() {
    if (m_socket == nullptr) {
        QBLOG(CLI_CONTROL_PLANE_CONNECTION, INFO, "Socket is NULL and cannot be updated");
        return false;
    }
    int sent = 0;
    // Results are told apart by address, and a pointer is used because the receive step below may
    // replace the outcome. If sending did not succeed, nothing is read and the checks below judge
    // the send.
    const Result* result = &QBProxyConnector::send(m_socket, m_sendBuffer, sent);
    if (result == &Result::OK) {
        int received = 0;
        result = &QBProxyConnector::recv(m_socket, m_receiveBuffer, QBNet::S_RECEIVE_UNLIMITED, received);
    }
    if (result == &Result::DISCONNECTED) {
        QBLOG(CLI_CONTROL_PLANE_CONNECTION, INFO, "Connection to '", getDestination(), "' died, failing");
        reset();
        return false;
    }
    if (result == &Result::NEGOTIATION_ERROR) {
        QBLOG(CLI_CONTROL_PLANE_CONNECTION, INFO, "Negotiation error occurred to '", getDestination(), "'");
        // The refused socket goes before the next address gets one of its own.
        QBNetTcpSocketClose(m_socket);
        m_socket = nullptr;
        if (hasConnectionAddresses()) {
            QBLOG(CLI_CONTROL_PLANE_CONNECTION, INFO, "Trying new connection to '", getDestination(), "'");
            // The buffers are not touched on this path, so text still waiting goes out over the
            // new socket.
            return connect();
        }
        QBLOG(CLI_CONTROL_PLANE_CONNECTION, INFO, "No connections left to '", getDestination(), "', failing");
        return false;
    }
    // Comes before the size check, so a discarding connection cannot outgrow the bound.
    if (m_discardReceived) {
        m_receiveBuffer.clear();
    }
    return !_receiveBufferTooLarge();
}

bool CLIControlPlaneConnection::receive(QBData& message) {
    if (m_socket == nullptr) {
        return false;
    }
    std::string head;
    do {
        // Stray line ends between messages, and heads that hold nothing, are no messages.
        m_receiveBuffer.erase(0, m_receiveBuffer.find_first_not_of("\r\n"));
        if (m_receiveBuffer.empty() || !_takeMessage(message, head)) {
            return false;
        }
    } while (message.isEmpty());
    // Verification precedes the hand-off, so a message that fails it cannot change the connection.
    // The caller's message is already filled in by then and must not be used when the result is
    // false.
    if (!_verify(head, message)) {
        return false;
    }
    if (QBNetTcpSocketIsSsl(m_socket) && endsWithNoCase(message.getMethod(), kAuthStatus) &&
        message.getBool(kShutdownSsl)) {
        _handOffSsl(head, message);
    }
    return true;
}

bool CLIControlPlaneConnection::_takeMessage(QBData& message, std::string& head) {
    const size_t headLength = message.deserialize(m_receiveBuffer, false);
    // Two cases end in a reset: a complete head that is too long, and an incomplete one that has
    // already filled more than the limit. A short incomplete head just stays buffered until update
    // brings more.
    if (headLength == 0 || headLength > MAX_HEAD_BYTES) {
        if (headLength > MAX_HEAD_BYTES || m_receiveBuffer.size() > MAX_HEAD_BYTES) {
            QBLOG(CLI_CONTROL_PLANE_CONNECTION, WARN, "Head from '", getDestination(), "' longer than ",
                  MAX_HEAD_BYTES, " bytes, resetting");
            reset();
        }
        return false;
    }
    head.assign(m_receiveBuffer, 0, headLength);
    QBLOG(CLI_CONTROL_PLANE_CONNECTION, TRACE, "Deserialized from '", getDestination(),
          "': ", QBHmac::maskKey(head));

    const int contentLength = message.getInt(kContentLength);
    // A head of 120 bytes announcing 30 gives a total of 150. A negative length counts as 0 here,
    // since the cast would turn it into a huge unsigned number.
    size_t total = headLength + static_cast<size_t>(contentLength < 0 ? 0 : contentLength);
    if (contentLength < 0) {
        QBLOG(CLI_CONTROL_PLANE_CONNECTION, WARN, "Received invalid Content-Length - numDeserialized ",
              headLength, ", contentLength ", contentLength);
        // With an unusable length the start of the next message is unknown, so everything buffered
        // goes; the message itself is still delivered.
        total = m_receiveBuffer.size();
    } else if (static_cast<size_t>(contentLength) > MAX_BODY_BYTES) {
        QBLOG(CLI_CONTROL_PLANE_CONNECTION, WARN, "Content-Length ", contentLength, " from '",
              getDestination(), "' is larger than ", MAX_BODY_BYTES, " bytes, resetting");
        reset();
        return false;
    }
    // Nothing has been removed yet, so the same head is parsed again on a later call. With a total
    // of 150 and 140 bytes present, the message waits for the other 10.
    if (m_receiveBuffer.size() < total) {
        QBLOG(CLI_CONTROL_PLANE_CONNECTION, WARN, "Bytes to be consumed ", total,
              " is somehow greater than bytes available ", m_receiveBuffer.size());
        return false;
    }
    m_receiveBuffer.erase(0, total);
    return true;
}

bool CLIControlPlaneConnection::_verify(const std::string& head, const QBData& message) {
    if (m_hmac == nullptr || m_hmac->verifyMessage(head, message)) {
        return true;
    }
    QBLOG(CLI_CONTROL_PLANE_CONNECTION, WARN,
          "Received unverified signed message type: ", message.getMethod());
    reset();
    return false;
}

void CLIControlPlaneConnection::_handOffSsl(const std::string& head, const QBData& message) {
    QBLOG(CLI_CONTROL_PLANE_CONNECTION, INFO, "CN agreed to shutting SSL down now, so we will.");
    // SSL ends before the key is looked at, so an agreement that brings no key still moves the
    // connection to plain text and leaves m_hmac null.
    QBNetTcpSocketShutdownSsl(m_socket);
    const std::string& key = message.getValue(kPickle);
    if (key.empty()) {
        return;
    }
    m_hmac = std::make_unique<QBHmac>(key);
    if (!m_hmac->verifyMessage(head, message)) {
        QBLOG(CLI_CONTROL_PLANE_CONNECTION, WARN, "Expected condition false. (",
              "m_hmac->verifyMessage(messageString, message) == true", ")");
    }
}

bool CLIControlPlaneConnection::_receiveBufferTooLarge() {
    // One message of the largest size still fits: 1 MiB and 16 MiB make 17825792 bytes. Smaller
    // messages that nobody fetches with receive add up to the same bound.
    if (m_receiveBuffer.size() <= MAX_HEAD_BYTES + MAX_BODY_BYTES) {
        return false;
    }
    QBLOG(CLI_CONTROL_PLANE_CONNECTION, WARN, "Received ", m_receiveBuffer.size(),
          " unprocessed bytes from '", getDestination(), "', resetting");
    reset();
    return true;
}

void CLIControlPlaneConnection::send(const std::string& text) {
    if (m_socket == nullptr) {
        QBLOG(CLI_CONTROL_PLANE_CONNECTION, WARN, "Trying to send '", text, "' on nonexistent socket to '",
              getDestination(), "', ignoring.");
        return;
    }
    QBLOG(CLI_CONTROL_PLANE_CONNECTION, TRACE, "Buffered for sending to '", getDestination(), "': ", text);
    if (m_hmac != nullptr) {
        if (!endsWith(text, "\r\n\r\n")) {
            // Only a whole head can be signed; a torn one would break the sequence for good.
            QBLOG(CLI_CONTROL_PLANE_CONNECTION, WARN, "Not signing incomplete message to '", getDestination(),
                  "', ignoring.");
            return;
        }
        std::string signedText = text;
        m_hmac->sign(signedText);
        m_sendBuffer += signedText;
    } else {
        m_sendBuffer += text;
    }
    int sent = 0;
    // The outcome can be ignored: unwritten bytes wait in m_sendBuffer, and a dead connection
    // shows in the next update, which sends first.
    QBProxyConnector::send(m_socket, m_sendBuffer, sent);
}

// May run repeatedly, as it does when the destructor follows an earlier reset; each step checks
// whether there is anything left to drop.
void CLIControlPlaneConnection::reset() {
    if (m_socket != nullptr) {
        QBLOG(CLI_CONTROL_PLANE_CONNECTION, INFO, "Closing socket to '", getDestination(), "' (",
              QBNetTcpSocketGetStatus(m_socket), ")");
        QBNetTcpSocketClose(m_socket);
        m_socket = nullptr;
    }
    if (!m_sendBuffer.empty()) {
        QBLOG(CLI_CONTROL_PLANE_CONNECTION, TRACE, "Unsent data to '", getDestination(),
              "' on close: ", m_sendBuffer);
        m_sendBuffer.clear();
    }
    if (!m_receiveBuffer.empty()) {
        // Masked because unprocessed bytes may include the message that hands over the key.
        QBLOG(CLI_CONTROL_PLANE_CONNECTION, TRACE, "Clearing unprocessed data from '", getDestination(),
              "' on close: ", QBHmac::maskKey(m_receiveBuffer));
        m_receiveBuffer.clear();
        // clear alone keeps the capacity, which may have grown to many megabytes.
        m_receiveBuffer.shrink_to_fit();
    }
    m_hmac.reset();
}
