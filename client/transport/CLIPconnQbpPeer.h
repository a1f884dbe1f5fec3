// An idle QBP connection to a peer in the pool: its socket (owned until handed on or closed), the
// bytes of a message partly received, its entry in the event set and the peer text. It reads what
// the peer sends: a SWITCH that the engine accepts moves the connection to a new source of that
// file version; data means the peer is confused, and the connection is closed.
//
// Owned by its CLIPersistentConnectionPool; download-manager thread only, under the download
// manager's lock.
#pragma once

#include "CLIPconnPeer.h"

class QBData;

class CLIPersistentConnectionPool::PconnQbpPeer : public CLIPersistentConnectionPool::PconnPeer {
public:
    // At most this many bytes are read per update.
    static constexpr int RECV_LIMIT = 32768;

    // peerAddress must not be empty. Attaches itself to the socket and registers it in the event
    // set for read events.
    PconnQbpPeer(const std::string& peerAddress, ICLISourceEngine* dlm, const std::string& masterVersion,
                 QBNetTcpSocket* s, CLIPersistentConnectionPool* pool, int32_t speed);
    // Detaches from the socket and removes its event-set entry; closes nothing.
    ~PconnQbpPeer() override;

    bool update(bool readable, bool writable) override;
    const char* getKindName() const override { return "QBP"; }

    const std::string& getPeerAddress() const { return m_peerAddress; }
    // A message from the peer is partly received: the connection cannot be handed on now.
    bool isBusy() const { return !m_recvBuffer.empty(); }
    // Gives up the socket to the caller and leaves the event set.
    QBNetTcpSocket* release();

private:
    void _endConnection() override;
    // Reads what arrived; false when the socket died.
    bool _receive();
    // Handles one complete message; true when the peer left the pool.
    bool _onMessage(const QBData& message);

    QBNetTcpSocket* m_socket;
    std::string m_recvBuffer;
    std::string m_switchVersion;
    std::string m_peerAddress;
};
