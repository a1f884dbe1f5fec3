// An idle Mega connection to a peer in the pool: the Mega socket (owned until handed on or
// closed), whose owner it becomes so that the transport's events for the connection reach its
// update. It answers the peer's SWITCH packets: a request the engine accepts moves the connection
// to a new Fennic source of that version; other requests and accepts get a reject. A broken
// connection leaves the pool.
//
// Owned by its CLIPersistentConnectionPool; download-manager thread only, under the download
// manager's lock.
#pragma once

#include "CLIPconnPeer.h"

class CLIPersistentConnectionPool::PconnMegaPeer : public CLIPersistentConnectionPool::PconnPeer {
public:
    // Makes itself the owner of the socket.
    PconnMegaPeer(ICLISourceEngine* dlm, const std::string& masterVersion, ICLIMegaSocket* s,
                  CLIPersistentConnectionPool* pool, int32_t speed);
    // Stops owning the socket; closes nothing.
    ~PconnMegaPeer() override;

    bool update(bool readable, bool writable) override;
    const char* getKindName() const override { return "Mega"; }

    // Gives up the socket to the caller.
    ICLIMegaSocket* release();

private:
    void _endConnection() override;
    // Handles one packet; true when the peer left the pool.
    bool _onPacket(const std::string& packet);

    ICLIMegaSocket* m_socket;
    std::string m_switchVersion;
};
