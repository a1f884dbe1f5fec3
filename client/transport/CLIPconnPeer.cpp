#include "CLIPconnPeer.h"

#include "QBCheck.h"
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
    return (QBGetTimeUsec() - m_createdUsec) / 1000000;
}
