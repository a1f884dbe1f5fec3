/*
 * Stores idle connections by key so that a later source can reuse them instead of connecting
 * again. A save checks the connection, evicts the oldest entries down to the limit and wraps it in
 * a peer object, which registers itself with its socket. A lookup unlinks the peer, takes the
 * connection out of it and deletes the empty wrapper. Everything else that ends a peer goes
 * through onClose. Each kind has its own map for finding by key and its own list in save order,
 * and both must always hold the same peers.
 */
#include "CLIPersistentConnectionPool.h"

#include "CLIConfig.h"
#include "CLIPconnHttpPeer.h"
#include "CLIPconnMegaPeer.h"
#include "CLIPconnQbpPeer.h"
#include "ICLIMegaSocket.h"
#include "QBCheck.h"
#include "QBNetTcpSocket.h"
#include "QBProxyConnector.h"
#include "QBProxyConnectorStates.h"

namespace {

void logDisabled(const char* kind, const char* keyName) {
    QBLOG(CLI_PERSISTENT_CONNECTION_POOL, INFO, "Persistent ", kind, " connection pool is disabled via the '",
          keyName, "' parameter.");
}

// The Mega and QBP limits: 0 or less turns pooling of the kind off (false, with a line naming
// the key) rather than evicting from an empty list forever.
bool peerLimit(QBJsonLockingData& config, const CLIConfig::NumberKey& key, int64_t& limit) {
    limit = key.calc64(config);
    if (limit <= 0) {
        QBLOG(CLI_PERSISTENT_CONNECTION_POOL, INFO, "'", key.toString(), "' is ", limit,
              ", not saving persistent connections.");
        return false;
    }
    return true;
}

}  // namespace

CLIPersistentConnectionPool::CLIPersistentConnectionPool(ICLISourceEngine* dlm, QBJsonLockingData& config)
    : m_dlm(dlm), m_config(config) {
    QBASSERT(CLI_PERSISTENT_CONNECTION_POOL, m_dlm);
}

CLIPersistentConnectionPool::~CLIPersistentConnectionPool() {
    for (Kind* kind : {&m_http, &m_mega, &m_qbp}) {
        // onClose unlinks the front entry each time, so the loop ends. The peers call the engine
        // while they are being closed, so the engine must outlive a pool that still holds
        // connections.
        while (!kind->lru.empty()) {
            onClose(kind->lru.front());
        }
    }
}

// On false the caller keeps both connector and socket; on true the new peer owns them. The checks
// run in this order because the later ones use the pointers that the earlier ones found not to be
// null.
bool CLIPersistentConnectionPool::saveHttp(QBNetTcpSocket* s, const std::string& key, QBProxyConnector* connector,
                                           int32_t speed) {
    if (CLIConfig::DisableHttpPconnPool.test(m_config)) {
        logDisabled("HTTP", "DisableHttpPconnPool");
        return false;
    }
    const char* refusal = nullptr;
    if (connector == nullptr) {
        refusal = "No connector for '";
    } else if (&connector->getState() != &QBProxyConnector::ConnectedState::INSTANCE) {
        refusal = "Connector not connected for '";
    } else if (s == nullptr) {
        refusal = "No socket for '";
    } else if (!QBNetTcpSocketIsAlive(s)) {
        refusal = "Dead socket for '";
    } else if (QBNetTcpSocketIsSsl(s)) {
        QBLOG(CLI_PERSISTENT_CONNECTION_POOL, INFO, "Socket for '", key, "' is using SSL, not saving.");
        return false;
    }
    if (refusal != nullptr) {
        QBLOG(CLI_PERSISTENT_CONNECTION_POOL, INFO, refusal, key, "', not saving.");
        return false;
    }
    int64_t limit = CLIConfig::HttpPconnPoolLimit.calc64(m_config);
    if (limit <= 0) {
        // Unlike the Mega and QBP limits, a value of 0 or less does not turn pooling off here: an
        // HttpLimit of 8 gives room for 16 idle connections.
        limit = 2 * CLIConfig::HttpLimit.calc64(m_config);
        QBLOG(CLI_PERSISTENT_CONNECTION_POOL, INFO, "No '", "HttpPconnPoolLimit",
              "' parameter specified, using default of '", limit, "'");
    }
    _evict(m_http, "HTTP", limit);
    QBNetTcpSocketClearStats(s);
    QBLOG(CLI_PERSISTENT_CONNECTION_POOL, INFO, "Saving persistent HTTP connection for '", key, "'");
    _addEntry(m_http, key, new PconnHttpPeer(m_dlm, key, connector, s, this, speed));
    return true;
}

bool CLIPersistentConnectionPool::saveMega(const std::string& masterVersion, ICLIMegaSocket* s, int32_t speed) {
    if (CLIConfig::DisableMegaPconnPool.test(m_config)) {
        logDisabled("Mega", "DisableMegaPconnPool");
        return false;
    }
    if (s == nullptr) {
        QBLOG(CLI_PERSISTENT_CONNECTION_POOL, INFO, "No socket for '", masterVersion, "', not saving.");
        return false;
    }
    // For a CLIMegaSocket this refuses the states CLOSING, CLOSED and CLEANUP. As with the other
    // saves, a refusal leaves the socket with the caller.
    if (s->isPastEstab()) {
        QBLOG(CLI_PERSISTENT_CONNECTION_POOL, INFO, "Connection for '", masterVersion, "' broken, not saving.");
        return false;
    }
    int64_t limit = 0;
    // Checked before _evict, so a limit that turns saving off does not throw out the connections
    // already pooled.
    if (!peerLimit(m_config, CLIConfig::MegaPconnPoolLimit, limit)) {
        return false;
    }
    _evict(m_mega, "Mega", limit);
    QBLOG(CLI_PERSISTENT_CONNECTION_POOL, INFO, "Saving persistent Mega connection for '", masterVersion, "'");
    _addEntry(m_mega, masterVersion, new PconnMegaPeer(m_dlm, masterVersion, s, this, speed));
    return true;
}

bool CLIPersistentConnectionPool::saveQbp(const std::string& peerAddress, const std::string& masterVersion,
                                          QBNetTcpSocket* s, int32_t speed) {
    QBASSERT(CLI_PERSISTENT_CONNECTION_POOL, !masterVersion.empty());
    // lookupQbp reports "nothing found" as an empty address, so a pooled peer must have one that
    // is not empty.
    QBASSERT(CLI_PERSISTENT_CONNECTION_POOL, !peerAddress.empty());
    if (CLIConfig::DisableQbpPconnPool.test(m_config)) {
        logDisabled("QBP", "DisableQbpPconnPool");
        return false;
    }
    if (s == nullptr) {
        QBLOG(CLI_PERSISTENT_CONNECTION_POOL, INFO, "No socket for '", masterVersion, "', not saving.");
        return false;
    }
    if (!QBNetTcpSocketIsAlive(s)) {
        QBLOG(CLI_PERSISTENT_CONNECTION_POOL, INFO, "Dead socket for '", masterVersion, "', not saving.");
        return false;
    }
    int64_t limit = 0;
    if (!peerLimit(m_config, CLIConfig::QbpPconnPoolLimit, limit)) {
        return false;
    }
    _evict(m_qbp, "QBP", limit);
    QBLOG(CLI_PERSISTENT_CONNECTION_POOL, INFO, "Saving persistent QBP connection for '", masterVersion, "'");
    _addEntry(m_qbp, masterVersion, new PconnQbpPeer(peerAddress, m_dlm, masterVersion, s, this, speed));
    return true;
}

QBProxyConnector* CLIPersistentConnectionPool::lookupHttp(const std::string& key, QBNetTcpSocket*& s,
                                                          int32_t& speed) {
    s = nullptr;
    if (CLIConfig::DisableHttpPconnPool.test(m_config)) {
        QBLOG(CLI_PERSISTENT_CONNECTION_POOL, INFO, "Persistent connection pool is disabled via the '",
              "DisableHttpPconnPool", "' parameter.");
        return nullptr;
    }
    // The cast holds because saveHttp alone adds to m_http, and it adds only PconnHttpPeer
    // objects. The Mega and QBP lookups rely on the same rule for their own kinds.
    auto* peer = static_cast<PconnHttpPeer*>(_first(m_http, key));
    if (peer == nullptr) {
        QBLOG(CLI_PERSISTENT_CONNECTION_POOL, INFO, "No persistent HTTP connection found for '", key, "'");
        return nullptr;
    }
    QBLOG(CLI_PERSISTENT_CONNECTION_POOL, INFO, "Returning persistent HTTP connection for '", key, "'");
    _removeEntry(peer);
    QBProxyConnector* connector = nullptr;
    // release empties the peer, so the delete below destroys neither the connector nor the socket
    // that go to the caller.
    peer->release(connector, s);
    QBASSERT(CLI_PERSISTENT_CONNECTION_POOL, connector);
    QBASSERT_TEXT(CLI_PERSISTENT_CONNECTION_POOL, s != nullptr, "socket");
    // Written only on success; when nothing is found the caller's speed keeps its old value.
    speed = peer->getSpeed();
    delete peer;
    return connector;
}

ICLIMegaSocket* CLIPersistentConnectionPool::lookupMega(const std::string& masterVersion, int32_t& speed) {
    if (CLIConfig::DisableMegaPconnPool.test(m_config)) {
        logDisabled("Mega", "DisableMegaPconnPool");
        return nullptr;
    }
    auto* peer = static_cast<PconnMegaPeer*>(_first(m_mega, masterVersion));
    if (peer == nullptr) {
        QBLOG(CLI_PERSISTENT_CONNECTION_POOL, INFO, "No persistent Mega connection found for '", masterVersion,
              "'");
        return nullptr;
    }
    QBLOG(CLI_PERSISTENT_CONNECTION_POOL, INFO, "Returning persistent Mega connection for '", masterVersion, "'");
    _removeEntry(peer);
    // The socket comes back with no owner set, since release clears it.
    ICLIMegaSocket* s = peer->release();
    QBASSERT_TEXT(CLI_PERSISTENT_CONNECTION_POOL, s != nullptr, "socket");
    speed = peer->getSpeed();
    delete peer;
    return s;
}

std::string CLIPersistentConnectionPool::lookupQbp(const std::string& masterVersion, QBNetTcpSocket*& s,
                                                   int32_t& speed) {
    s = nullptr;
    if (CLIConfig::DisableQbpPconnPool.test(m_config)) {
        logDisabled("QBP", "DisableQbpPconnPool");
        return std::string();
    }
    auto* peer = static_cast<PconnQbpPeer*>(_first(m_qbp, masterVersion));
    if (peer == nullptr) {
        QBLOG(CLI_PERSISTENT_CONNECTION_POOL, INFO, "No persistent QBP connection found for '", masterVersion,
              "'");
        return std::string();
    }
    // Part of a message is already in the peer's buffer, and a new holder of the socket would see
    // only the rest of it. The peer stays in the pool, and the caller gets the same answer as when
    // none is found.
    if (peer->isBusy()) {
        QBLOG(CLI_PERSISTENT_CONNECTION_POOL, WARN, "Persistent QBP connection for '", masterVersion,
              "' is busy now and can't be reused.");
        return std::string();
    }
    QBLOG(CLI_PERSISTENT_CONNECTION_POOL, INFO, "Returning persistent QBP connection for '", masterVersion, "'");
    _removeEntry(peer);
    // A copy, because getPeerAddress returns a reference into the peer that is deleted below.
    std::string peerAddress = peer->getPeerAddress();
    s = peer->release();
    QBASSERT_TEXT(CLI_PERSISTENT_CONNECTION_POOL, s != nullptr, "socket");
    speed = peer->getSpeed();
    delete peer;
    return peerAddress;
}

// The peer is unlinked first, so that it can no longer be found while _endConnection calls into
// the engine, perhaps to start a new source. Afterwards the caller's pointer is dangling, also
// when the caller is the peer's own update.
void CLIPersistentConnectionPool::onClose(PconnPeer* peer) {
    QBLOG(CLI_PERSISTENT_CONNECTION_POOL, INFO, "Removing ", peer->getKindName(), " persistent connection for '",
          peer->getKey(), "'");
    _removeEntry(peer);
    peer->_endConnection();
    delete peer;
}

int CLIPersistentConnectionPool::pruneExpired() {
    // The limits are read from the configuration on each call, so a changed maximum age applies to
    // connections that are already waiting.
    const int http = _prune(m_http, "HTTP", CLIConfig::HttpPconnPoolMaxIdleAgeSec.calc64(m_config));
    const int mega = _prune(m_mega, "Mega", CLIConfig::MegaPconnPoolMaxIdleAgeSec.calc64(m_config));
    const int qbp = _prune(m_qbp, "QBP", CLIConfig::QbpPconnPoolMaxIdleAgeSec.calc64(m_config));
    const int total = http + mega + qbp;
    if (total > 0) {
        QBLOG(CLI_PERSISTENT_CONNECTION_POOL, INFO, "Pruned ", mega, " Mega, ", http, " HTTP, and ", qbp,
              " QBP idle persistent connections.");
    }
    return total;
}

void CLIPersistentConnectionPool::_addEntry(Kind& kind, const std::string& key, PconnPeer* peer) {
    peer->m_kind = &kind;
    // Several connections may share a key; the multimap puts a new one behind its equals. Both
    // iterators stay valid while other entries come and go, so the peer can later be unlinked
    // without a search.
    peer->m_mapEntry = kind.map.emplace(key, peer);
    peer->m_lruEntry = kind.lru.insert(kind.lru.end(), peer);
}

void CLIPersistentConnectionPool::_removeEntry(PconnPeer* peer) {
    // The peer must be in the pool: m_kind is null before _addEntry and after this call, so a
    // second removal would dereference null.
    peer->m_kind->map.erase(peer->m_mapEntry);
    peer->m_kind->lru.erase(peer->m_lruEntry);
    peer->m_kind = nullptr;
}

void CLIPersistentConnectionPool::_evict(Kind& kind, const char* name, int64_t limit) {
    // Runs before the new entry is added: with a limit of 3 and 3 entries one is closed, and the
    // save brings the count back to 3. The test for an empty list ends the loop when the limit is
    // 0 or less.
    while (!kind.lru.empty() && static_cast<int64_t>(kind.lru.size()) >= limit) {
        QBLOG(CLI_PERSISTENT_CONNECTION_POOL, INFO, "Persistent ", name, " connection pool limit hit, ",
              kind.lru.size(), " >= ", limit, ", removing least-recently used pconn.");
        onClose(kind.lru.front());
    }
}

int CLIPersistentConnectionPool::_prune(Kind& kind, const char* name, int64_t maxAgeSec) {
    int pruned = 0;
    while (!kind.lru.empty()) {
        PconnPeer* oldest = kind.lru.front();
        const int64_t age = oldest->getIdleAgeSec();
        // The list is in save order, so the first entry that is young enough ends the search. With
        // ages of 400, 300 and 20 seconds and a maximum of 300, the first two go and the third
        // stays. A maximum of 0 removes every entry.
        if (age < maxAgeSec) {
            break;
        }
        QBLOG(CLI_PERSISTENT_CONNECTION_POOL, INFO, "Pruning expired ", name, " pconn for '", oldest->getKey(),
              "', idle age: ", age, "s, max idle age: ", maxAgeSec, "s");
        onClose(oldest);
        ++pruned;
    }
    return pruned;
}

CLIPersistentConnectionPool::PconnPeer* CLIPersistentConnectionPool::_first(Kind& kind, const std::string& key) {
    // lower_bound gives the earliest saved of several equal keys, where find could give any of
    // them. If the key is absent it points to the next larger key or the end, hence both tests.
    auto found = kind.map.lower_bound(key);
    return found == kind.map.end() || found->first != key ? nullptr : found->second;
}
