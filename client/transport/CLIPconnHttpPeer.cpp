#include "CLIPconnHttpPeer.h"

#include "ICLISourceEngine.h"
#include "QBCheck.h"
#include "QBNetTcpSocket.h"
#include "QBProxyConnector.h"

CLIPersistentConnectionPool::PconnHttpPeer::PconnHttpPeer(ICLISourceEngine* dlm, const std::string& key,
                                                          QBProxyConnector* connector, QBNetTcpSocket* s,
                                                          CLIPersistentConnectionPool* pool, int32_t speed)
    : PconnPeer(dlm, key, pool, speed), m_connector(connector), m_socket(s) {
    QBASSERT(CLI_PERSISTENT_CONNECTION_POOL, m_socket);
    _attachSocket(m_socket);
}

CLIPersistentConnectionPool::PconnHttpPeer::~PconnHttpPeer() {
    _detachSocket(m_socket);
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
    _detachSocket(m_socket);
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

