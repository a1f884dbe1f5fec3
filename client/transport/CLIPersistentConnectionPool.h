// The pool of idle connections that a source no longer needs, kept so that a later source can
// take one over instead of connecting again: HTTP keep-alive connections to origin and edge
// servers (keyed by "host[:port]"), and QBP and Mega connections to peers (keyed by the master
// version of the file they last served).
//
// Each kind has a multimap from key to pooled peer and a list of its peers in the order they were
// saved (oldest first); every pooled peer keeps its position in both, so saving, taking, evicting
// and pruning need no search. A kind holds at most its limit (the least recently saved leaves
// first) and a peer leaves when its idle age reaches the kind's maximum (pruneExpired, on the
// download manager's one-second tick). While it waits, a connection is a PconnPeer that the
// download manager updates like any other peer: an HTTP connection ends on any event; a peer
// connection answers the other side's request to move it to another version of a file (SWITCH),
// and the pool then hands it to a new source through the engine.
//
// A save that returns true takes the connection; on false the caller keeps and closes it. A
// lookup hands the connection back to the caller. Pooled peers remove themselves through
// onClose. The destructor closes every pooled connection.
//
// Owned by the download manager, made at its thread start and deleted at its shutdown; used on
// the download-manager thread only, under the download manager's lock; no lock of its own.
// Log channel CLI_PERSISTENT_CONNECTION_POOL.
#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <string>

#include "CLIPeer.h"

class ICLIMegaSocket;
class ICLISourceEngine;
class QBJsonLockingData;
class QBProxyConnector;
struct QBNetTcpSocket;

class CLIPersistentConnectionPool {
public:
    class PconnPeer;
    class PconnHttpPeer;
    class PconnMegaPeer;
    class PconnQbpPeer;

    // The pooled peers of one kind: by key, and in the order they were saved.
    struct Kind {
        std::multimap<std::string, PconnPeer*> map;
        std::list<PconnPeer*> lru;
    };

    // dlm: the download manager (borrowed, must not be null); config: the client's configuration
    // (borrowed), read on every use.
    CLIPersistentConnectionPool(ICLISourceEngine* dlm, QBJsonLockingData& config);
    ~CLIPersistentConnectionPool();
    CLIPersistentConnectionPool(const CLIPersistentConnectionPool&) = delete;
    CLIPersistentConnectionPool& operator=(const CLIPersistentConnectionPool&) = delete;

    // Takes the idle keep-alive connection (socket and connector) to key "host[:port]"; speed is
    // the source's speed in bytes per second. False (the caller keeps both) when the pool is
    // disabled or the connection is unusable or SSL.
    bool saveHttp(QBNetTcpSocket* s, const std::string& key, QBProxyConnector* connector, int32_t speed);
    // Takes the Mega connection that last served masterVersion; false when disabled or broken.
    bool saveMega(const std::string& masterVersion, ICLIMegaSocket* s, int32_t speed);
    // Takes the QBP connection to peerAddress (the peer text) that last served masterVersion;
    // both must be non-empty. False when disabled or the socket is dead.
    bool saveQbp(const std::string& peerAddress, const std::string& masterVersion, QBNetTcpSocket* s,
                 int32_t speed);

    // The connector of the first pooled HTTP connection for key, with its socket and saved speed
    // in s and speed; the socket stays open and leaves the event set. Null when none.
    QBProxyConnector* lookupHttp(const std::string& key, QBNetTcpSocket*& s, int32_t& speed);
    // The first pooled Mega connection for masterVersion, with its saved speed; null when none.
    ICLIMegaSocket* lookupMega(const std::string& masterVersion, int32_t& speed);
    // The peer text of the first pooled QBP connection for masterVersion, with its socket and
    // saved speed; empty (and s null) when none, or when that connection is partway through
    // receiving a message (it then stays pooled).
    std::string lookupQbp(const std::string& masterVersion, QBNetTcpSocket*& s, int32_t& speed);

    // Removes the peer from the pool, then hands its connection to a new source (when the peer
    // asked for a switch that the engine accepts) or closes it, and deletes the peer.
    void onClose(PconnPeer* peer);
    // Removes every connection idle for at least its kind's maximum age; the number removed.
    int pruneExpired();

    // Pooled connections of each kind.
    size_t httpCount() const { return m_http.lru.size(); }
    size_t megaCount() const { return m_mega.lru.size(); }
    size_t qbpCount() const { return m_qbp.lru.size(); }

    ICLISourceEngine* getDownloadManager() const { return m_dlm; }

private:
    // Adds the peer under key at the end of the kind's list.
    void _addEntry(Kind& kind, const std::string& key, PconnPeer* peer);
    // Takes the peer out of its kind's map and list.
    void _removeEntry(PconnPeer* peer);
    // Removes the oldest peers while the kind holds at least limit ("HTTP", "Mega", "QBP").
    void _evict(Kind& kind, const char* name, int64_t limit);
    // Removes the kind's peers idle for at least maxAgeSec, oldest first; the number removed.
    int _prune(Kind& kind, const char* name, int64_t maxAgeSec);
    // The first peer under key, or null.
    static PconnPeer* _first(Kind& kind, const std::string& key);

    ICLISourceEngine* m_dlm;
    QBJsonLockingData& m_config;
    Kind m_http;
    Kind m_mega;
    Kind m_qbp;
};
