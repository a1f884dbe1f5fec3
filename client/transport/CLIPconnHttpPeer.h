// An idle HTTP keep-alive connection in the pool: its connector and socket (owned until the pool
// closes them or a lookup hands them on) and the socket's entry in the download manager's event
// set. An idle connection has nothing to receive, so any event on it (data or the server's close)
// ends it.
//
// Owned by its CLIPersistentConnectionPool; download-manager thread only, under the download
// manager's lock.
#pragma once

#include "CLIPconnPeer.h"


class CLIPersistentConnectionPool::PconnHttpPeer : public CLIPersistentConnectionPool::PconnPeer {
public:
    // Attaches itself to the socket and registers it in the event set for read events.
    PconnHttpPeer(ICLISourceEngine* dlm, const std::string& key, QBProxyConnector* connector,
                  QBNetTcpSocket* s, CLIPersistentConnectionPool* pool, int32_t speed);
    // Detaches from the socket and removes its event-set entry; closes nothing.
    ~PconnHttpPeer() override;

    // Ends the peer (through the pool's onClose, true) when the server sent something or closed.
    bool update(bool readable, bool writable) override;
    const char* getKindName() const override { return "HTTP"; }

    // Gives up connector and socket to the caller and leaves the event set.
    void release(QBProxyConnector*& connector, QBNetTcpSocket*& s);

private:
    void _endConnection() override;

    QBProxyConnector* m_connector;
    QBNetTcpSocket* m_socket;
};
