// A connection waiting in the connection pool, seen by the download manager as one more peer to
// update. It knows the key it is pooled under, its place in its kind's map and list, when it was
// saved (its idle age) and the speed its source had. It never closes its connection: the pool's
// onClose or the source that takes the connection does.
//
// Owned by its CLIPersistentConnectionPool; download-manager thread only, under the download
// manager's lock.
#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <string>

#include "CLIPeer.h"
#include "CLIPersistentConnectionPool.h"

struct QBNetEventSetEntry;

class CLIPersistentConnectionPool::PconnPeer : public CLIPeer {
public:
    // dlm must not be null; created now.
    PconnPeer(ICLISourceEngine* dlm, std::string key, CLIPersistentConnectionPool* pool, int32_t speed);
    ~PconnPeer() override;
    PconnPeer(const PconnPeer&) = delete;
    PconnPeer& operator=(const PconnPeer&) = delete;

    void test() override {}
    // "HTTP", "Mega" or "QBP".
    virtual const char* getKindName() const { return ""; }

    const std::string& getKey() const { return m_key; }
    int32_t getSpeed() const { return m_speed; }
    int64_t getCreatedUsec() const { return m_createdUsec; }
    // Whole seconds since the save.
    int64_t getIdleAgeSec() const;

protected:
    friend class CLIPersistentConnectionPool;

    // Called by the pool's onClose after the peer left the map and list: detaches the peer from
    // its connection, then hands the connection to a new source or closes it.
    virtual void _endConnection() = 0;
    // A pooled TCP connection: the peer becomes the socket's data and its owner in the event
    // set, waiting to read; detaching undoes both (null is ignored) and closes nothing.
    void _attachSocket(QBNetTcpSocket* s);
    void _detachSocket(QBNetTcpSocket* s);

    std::string m_key;
    ICLISourceEngine* m_dlm;
    CLIPersistentConnectionPool* m_pool;
    int64_t m_createdUsec;
    int32_t m_speed;
    // Where the pool holds it; m_kind is null while it is in none.
    Kind* m_kind = nullptr;
    std::multimap<std::string, PconnPeer*>::iterator m_mapEntry;
    std::list<PconnPeer*>::iterator m_lruEntry;
    QBNetEventSetEntry* m_eventSetEntry = nullptr;
};
