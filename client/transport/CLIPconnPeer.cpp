/*
 * Holds what the pooled kinds share: the age since the save, and the tie between a TCP socket, its
 * peer object and the engine's event set. Derived peers attach in their constructor and detach on
 * release or destruction.
 */
#include "CLIPconnPeer.h"

#include "ICLISourceEngine.h"
#include "QBCheck.h"
#include "QBNetEventSet.h"
#include "QBNetTcpSocket.h"
#include "QBTimeClock.h"

CLIPersistentConnectionPool::PconnPeer::PconnPeer(ICLISourceEngine* dlm, std::string key,
                                                  CLIPersistentConnectionPool* pool, int32_t speed)
    : m_key(std::move(key)), m_dlm(dlm), m_pool(pool), m_createdUsec(QBGetTimeUsec()), m_speed(speed) {
    QBASSERT(CLI_PERSISTENT_CONNECTION_POOL, m_dlm);
}

CLIPersistentConnectionPool::PconnPeer::~PconnPeer() {
    QBLOG(CLI_PERSISTENT_CONNECTION_POOL, INFO, "PconnPeer '", m_key, "' destroyed after ", getIdleAgeSec(),
          " seconds");
}

int64_t CLIPersistentConnectionPool::PconnPeer::getIdleAgeSec() const {
    // The division drops the fraction: 1,999,999 microseconds count as 1 second.
    return (QBGetTimeUsec() - m_createdUsec) / 1000000;
}

void CLIPersistentConnectionPool::PconnPeer::_attachSocket(QBNetTcpSocket* s) {
    QBNetTcpSocketSetData(s, this);
    m_eventSetEntry = m_dlm->addTCPSocketEntry(s, this);
    if (m_eventSetEntry != nullptr) {
        QBNetEventSetUpdateEntry(m_eventSetEntry, QBNetWantRead);
    }
}

void CLIPersistentConnectionPool::PconnPeer::_detachSocket(QBNetTcpSocket* s) {
    // A peer that was released has a null socket, so the detach in its destructor ends here and
    // leaves the new holder's registration alone.
    if (s == nullptr) {
        return;
    }
    QBNetTcpSocketSetData(s, nullptr);
    if (m_eventSetEntry != nullptr) {
        m_dlm->removeTCPSocketEntry(m_eventSetEntry);
        m_eventSetEntry = nullptr;
    }
}
