#include "CLIPconnHttpPeer.h"

#include "ICLISourceEngine.h"
#include "QBCheck.h"
#include "QBNetEventSet.h"
#include "QBNetTcpSocket.h"
#include "QBProxyConnector.h"

CLIPersistentConnectionPool::PconnHttpPeer::PconnHttpPeer(ICLISourceEngine* dlm, const std::string& key,
                                                          QBProxyConnector* connector, QBNetTcpSocket* s,
                                                          CLIPersistentConnectionPool* pool, int32_t speed)
    : PconnPeer(dlm, key, pool, speed), m_connector(connector), m_socket(s) {
    QBASSERT(CLI_PERSISTENT_CONNECTION_POOL, m_socket);
    QBNetTcpSocketSetData(m_socket, this);
    m_eventSetEntry = m_dlm->addTCPSocketEntry(m_socket, this);
    if (m_eventSetEntry != nullptr) {
        QBNetEventSetUpdateEntry(m_eventSetEntry, QBNetWantRead);
    }
}

CLIPersistentConnectionPool::PconnHttpPeer::~PconnHttpPeer() {
    _detach();
    delete m_connector;
}

bool CLIPersistentConnectionPool::PconnHttpPeer::update(bool, bool) {
    // The pass calls with both flags set as well, so the socket itself says whether something
    // happened: a byte from the server or its close. Either ends the idle connection.
    std::string arrived;
    if (QBNetTcpSocketRecvAppend(m_socket, arrived, 1) == 0 && QBNetTcpSocketIsAlive(m_socket)) {
        return false;
    }
    m_pool->onClose(this);
    return true;
}

void CLIPersistentConnectionPool::PconnHttpPeer::release(QBProxyConnector*& connector, QBNetTcpSocket*& s) {
    _detach();
    connector = m_connector;
    s = m_socket;
    m_connector = nullptr;
    m_socket = nullptr;
}

void CLIPersistentConnectionPool::PconnHttpPeer::_endConnection() {
    QBProxyConnector* connector = nullptr;
    QBNetTcpSocket* s = nullptr;
    release(connector, s);
    delete connector;
    if (s != nullptr) {
        QBNetTcpSocketClose(s);
    }
}

void CLIPersistentConnectionPool::PconnHttpPeer::_detach() {
    if (m_socket == nullptr) {
        return;
    }
    QBNetTcpSocketSetData(m_socket, nullptr);
    if (m_eventSetEntry != nullptr) {
        m_dlm->removeTCPSocketEntry(m_eventSetEntry);
        m_eventSetEntry = nullptr;
    }
}
