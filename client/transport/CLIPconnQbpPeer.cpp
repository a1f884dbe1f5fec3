/*
 * Listens on an idle QBP connection for the peer's next message. Each update appends the bytes
 * that arrived to m_recvBuffer, takes at most one complete message off its front and acts on it. A
 * partial message stays buffered, which makes the peer busy and keeps lookups from taking it. A
 * switch or a failure leads through the pool's onClose to _endConnection, after which the object
 * no longer exists.
 */
#include "CLIPconnQbpPeer.h"

#include "CLIProtocol.h"
#include "ICLISourceEngine.h"
#include "QBCheck.h"
#include "QBData.h"
#include "QBNetTcpSocket.h"

CLIPersistentConnectionPool::PconnQbpPeer::PconnQbpPeer(const std::string& peerAddress, ICLISourceEngine* dlm,
                                                        const std::string& masterVersion, QBNetTcpSocket* s,
                                                        CLIPersistentConnectionPool* pool, int32_t speed)
    : PconnPeer(dlm, masterVersion, pool, speed), m_socket(s), m_peerAddress(peerAddress) {
    QBASSERT(CLI_PERSISTENT_CONNECTION_POOL, m_socket);
    QBASSERT(CLI_PERSISTENT_CONNECTION_POOL, !m_peerAddress.empty());
    _attachSocket(m_socket);
}

CLIPersistentConnectionPool::PconnQbpPeer::~PconnQbpPeer() {
    _detachSocket(m_socket);
}

bool CLIPersistentConnectionPool::PconnQbpPeer::update(bool, bool) {
    // A dead socket ends the peer even if a complete message is still in the buffer.
    if (!_receive()) {
        m_pool->onClose(this);
        return true;
    }
    QBData message;
    // A result of 0 is taken as "no complete message yet"; otherwise it is the number of bytes the
    // message used.
    const size_t used = message.deserialize(m_recvBuffer, false);
    if (used == 0) {
        if (m_recvBuffer.size() > CLIProtocol::HEAD_LIMIT) {
            // No message head is this long: the peer is not speaking QBP.
            QBLOG(CLI_PERSISTENT_CONNECTION_POOL, INFO, "Peer '", m_peerAddress, "' sent ", m_recvBuffer.size(),
                  " bytes without a complete message while the QBP connection for master version '", m_key,
                  "' is in the pool, closing connection.");
            m_pool->onClose(this);
            return true;
        }
        return false;
    }
    // With a message of 120 bytes and 30 bytes of the next one, the 30 stay for a later update and
    // isBusy remains true. The erase comes before _onMessage because that call may delete this
    // object.
    m_recvBuffer.erase(0, used);
    QBLOG(CLI_PERSISTENT_CONNECTION_POOL, TRACE, "Received msg while pooled QBP: \n", message.serialize());
    return _onMessage(message);
}

QBNetTcpSocket* CLIPersistentConnectionPool::PconnQbpPeer::release() {
    _detachSocket(m_socket);
    QBNetTcpSocket* s = m_socket;
    m_socket = nullptr;
    return s;
}

bool CLIPersistentConnectionPool::PconnQbpPeer::_receive() {
    // The count is not needed: having received nothing is normal for an idle connection, and only
    // the liveness test below decides whether it ends.
    QBNetTcpSocketRecvAppend(m_socket, m_recvBuffer, RECV_LIMIT);
    return QBNetTcpSocketIsAlive(m_socket);
}

// Only a switch and data have an effect; other messages are dropped and the connection stays
// pooled. After true the caller must not touch the peer.
bool CLIPersistentConnectionPool::PconnQbpPeer::_onMessage(const QBData& message) {
    const std::string& firstLine = message.getMethod();
    if (CLIProtocol::isMessage(firstLine, CLIProtocol::QbpSource::CliCliSwitch::NAME)) {
        const std::string& version = message.getValue(CLIProtocol::QbpSource::CliCliSwitch::FILE_ID);
        if (!m_dlm->validateSourceSwitch(version, false, m_key)) {
            // The peer hears nothing; its own source gives up on the switch.
            return false;
        }
        QBLOG(CLI_PERSISTENT_CONNECTION_POOL, INFO, "Switching pooled QBP connection to version '", version,
              "' (master version '", m_key, "')");
        // Stored before onClose so that _endConnection offers the socket to a new source instead
        // of closing it at once.
        m_switchVersion = version;
        m_pool->onClose(this);
        return true;
    }
    if (CLIProtocol::isMessage(firstLine, CLIProtocol::QbpSource::CliCliData::NAME)) {
        QBLOG(CLI_PERSISTENT_CONNECTION_POOL, INFO, "Peer '", m_peerAddress,
              "' is sending us data while the QBP connection for master version '", m_key,
              "' is in the pool, closing connection.");
        m_pool->onClose(this);
        return true;
    }
    return false;
}

void CLIPersistentConnectionPool::PconnQbpPeer::_endConnection() {
    const std::string switchVersion = m_switchVersion;
    const std::string masterVersion = m_key;
    const std::string peerAddress = m_peerAddress;
    ICLISourceEngine* dlm = m_dlm;
    // Releasing first takes this peer out of the socket's data and the event set, so that the new
    // source can register itself there.
    QBNetTcpSocket* s = release();
    if (s == nullptr) {
        return;
    }
    // A false result leaves the socket with this method, which then closes it.
    if (!switchVersion.empty() && dlm->switchQbpSource(switchVersion, masterVersion, peerAddress, s)) {
        return;
    }
    QBNetTcpSocketClose(s);
}

