/*
 * Sets up and tears down the download engine, keeps its Files in a map by key, and registers TCP
 * sockets with one event set. Source code reaches the engine through a forwarding adapter that is
 * also handed to the connection pool. The event set and the pool exist only between
 * onThreadStartup and onThreadShutdown, and the destructor merely checks that the shutdown has
 * emptied everything. Free functions at the end write and parse the text form of a peer, a GUID
 * followed by an address.
 */
#include "CLIDownloadManager.h"
#include "CLIDownloadTurns.h"
#include <algorithm>

#include "CLIConfig.h"
#include "CLIDownloadManagerFile.h"
#include "CLIFileAttributes.h"
#include "CLIGlobalData.h"
#include "CLIMessageThrottler.h"
#include "CLIOfflineDownload.h"
#include "CLIPersistentConnectionPool.h"
#include "CLIProtocol.h"
#include "CLIProxyManager.h"
#include "CLIStun.h"
#include "CLIUnauthenticatedPeer.h"
#include "CLISharedData.h"
#include "ICLISourceEngine.h"
#include "QBCheck.h"
#include "QBDelete.h"
#include "QBFileState.h"
#include "QBGuards.h"
#include "QBLog.h"
#include "QBNetEventSet.h"
#include "QBNetTcpSocket.h"
#include "QBString.h"

namespace {

// Shared by CLIMakePeer and CLIParsePeer, so the text that one writes stays readable to the other.
constexpr const char* PEER_MARK = "(TCP4:";
// Used as a set, so order and repeats have no effect. A hyphen is not in it, so a hyphenated GUID
// is rejected.
constexpr const char* GUID_CHARACTERS = "01234567890abcdefABCDEF";

}  // namespace

// The sources' view of the engine: every call goes to the engine's own operation.
class CLIDownloadManager::SourceEngine : public ICLISourceEngine {
public:
    // Only stores the reference, which is why the engine can create this object while it is itself
    // still being constructed.
    explicit SourceEngine(CLIDownloadManager& engine) : m_engine(engine) {}

    QBNetEventSetEntry* addTCPSocketEntry(QBNetTcpSocket* s, Peer* owner) override {
        return m_engine.addTCPSocketEntry(s, owner);
    }
    void removeTCPSocketEntry(QBNetEventSetEntry* entry) override { m_engine.removeTCPSocketEntry(entry); }
    void addShutdownSocket(const std::string& lastMessage, QBNetTcpSocket* s) override {
        m_engine.addShutdownSocket(lastMessage, s);
    }
    bool validateSourceSwitch(const std::string& newVersion, bool fennic,
                              const std::string& masterVersion) override {
        return m_engine.validateSourceSwitch(newVersion, fennic, masterVersion);
    }
    bool switchQbpSource(const std::string& newVersion, const std::string& masterVersion, const std::string& peer,
                         QBNetTcpSocket* s) override {
        return m_engine.switchQbpSource(newVersion, masterVersion, peer, s);
    }
    bool switchFennicSource(const std::string& newVersion, const std::string& masterVersion,
                            ICLIMegaSocket* s) override {
        return m_engine.switchFennicSource(newVersion, masterVersion, s);
    }
    int sendFennicSWITCH(const std::string& version, ICLIMegaSocket* s, int type) override {
        return m_engine.sendFennicSWITCH(version, s, type);
    }
    void closeMegaSocket(ICLIMegaSocket* s) override { m_engine.closeMegaSocket(s); }
    bool acceptCONNECT(const QBData& message, QBNetTcpSocket* s, std::string& reason) override {
        return m_engine.acceptCONNECT(message, s, reason);
    }
    bool acceptHELPCONNECT(const QBData& message, QBNetTcpSocket* s, std::string& reason) override {
        return m_engine.acceptHELPCONNECT(message, s, reason);
    }
    void clearAdded() override { m_engine.clearAdded(); }

    CLIPersistentConnectionPool* getPersistentConnectionPool() override { return m_engine.getPool(); }
    CLIMegaPort* getMegaPort() override { return m_engine.m_megaPort; }
    std::string getMegaConnectivity() override { return m_engine.getMegaConnectivity(); }
    // The engine takes the same two values in the opposite order.
    void countMegaConnection(const std::string& peer, bool success) override {
        m_engine.countMegaConnection(success, peer);
    }
    // Without a proxy manager the answer is an empty string.
    std::string getProxyServer() override {
        return m_engine._proxyManager != nullptr ? m_engine._proxyManager->getProxyServer() : std::string();
    }
    // Null when the engine has no proxy manager, so callers must check.
    QBUrlCredentialsManager* getProxyCredentials() override { return m_engine._proxyManager; }
    void addRequestTrackingHeaders(std::vector<std::pair<std::string, std::string>>& headers,
                                   CLIFileAttributes& record) override {
        CLIDownloadManager::addRequestTrackingHeaders(m_engine._config, headers, record);
    }
    void storeRequestTrackingHeadersResponse(const QBData& head, CLIFileAttributes& record) override {
        CLIDownloadManager::storeRequestTrackingHeadersResponse(m_engine._config, head, record);
    }

private:
    CLIDownloadManager& m_engine;
};

// The event set and the connection pool are not made here; they wait for onThreadStartup.
CLIDownloadManager::CLIDownloadManager(CLISharedData& sharedData, CLIGlobalData& globalData, ICLIHousekeeping* brain,
                                       QBJsonLockingData& configuration, CLIFileCollection* fileCollection,
                                       QBSupportResourceCollection* supportResources,
                                       ICLILocalServerTransfer* localServer, CLIProxyManager* proxyManager)
    : _sharedData(sharedData),
      _globalData(globalData),
      _brain(brain),
      _config(configuration),
      _fileCollection(fileCollection),
      _supportResources(supportResources),
      _signal(globalData, CLIGlobalData::DOWNLOAD_MANAGER_SIGNAL_HOST),
      _messageThrottler(
          std::make_unique<CLIMessageThrottler>(sharedData, globalData, CLISharedData::ONLINE_MANAGER_QUEUE)),
      _localServer(localServer),
      _stun(std::make_unique<CLIStun>(globalData, configuration)),
      _proxyManager(proxyManager),
      m_turns(std::make_unique<CLIDownloadTurns>(configuration)),
      _sourceEngine(std::make_unique<SourceEngine>(*this)),
      _waiter(QBNetEventSetWait) {}

// Releases nothing explicitly: each expectation names something onThreadShutdown or the functions
// it calls must already have closed or emptied.
CLIDownloadManager::~CLIDownloadManager() {
    QBEXPECT(CLI_DOWNLOAD_MANAGER, !_qbpPort);
    QBEXPECT(CLI_DOWNLOAD_MANAGER, !_qbpPortEntry);
    QBEXPECT(CLI_DOWNLOAD_MANAGER, _unauthenticatedList.empty());
    QBEXPECT(CLI_DOWNLOAD_MANAGER, m_cacheRequestList.empty());
    QBEXPECT(CLI_DOWNLOAD_MANAGER, !_eventSet);
    QBEXPECT(CLI_DOWNLOAD_MANAGER, _cidURLFileMap.empty());
    QBEXPECT(CLI_DOWNLOAD_MANAGER, !m_megaPort);
    QBEXPECT(CLI_DOWNLOAD_MANAGER, _shutdownSocketList.empty());
}

// Zero connecting TCP connections is valid; a negative count would mean one was subtracted without
// having been added.
void CLIDownloadManager::test() {
    QBThreadObject::test();
    QBINVARIANT_EXPECT(QB, "CLIDownloadManager", _numberOfConnectingTCPConnections >= 0);
}

void CLIDownloadManager::onThreadStartup() {
    QBInvariantGuard guard(this);
    _eventSet = QBNetEventSetOpen();
    _pool = std::make_unique<CLIPersistentConnectionPool>(_sourceEngine.get(), _config);
    _throttleUploads = isProductionInstall(_globalData);
    _signal.checkPort(true);
}

// Order matters. Files and unauthenticated peers go first, while the pool, the ports and the event
// set still exist for their destructors to use. The event set closes last, because
// removeTCPSocketEntry and the signal's update both need it.
void CLIDownloadManager::onThreadShutdown() {
    QBInvariantGuard guard(this);
    for (auto& [key, file] : _cidURLFileMap) {
        // release() leaves a null pointer in the map until the clear() below, so findFileByKey
        // returns null for a File being destroyed instead of a dangling pointer, and the loop's
        // iterator stays valid.
        File* raw = file.release();
        QBDeleteOrDie(raw);
    }
    _cidURLFileMap.clear();
    for (UnauthenticatedPeer* peer : _unauthenticatedList) {
        QBDeleteOrDie(peer);
    }
    _unauthenticatedList.clear();
    // The Files gave their cache requests back on the way out.
    while (!m_cacheRequestList.empty()) {
        // The loop ends only because closeCacheRequest takes the request off the list.
        closeCacheRequest(m_cacheRequestList.front());
    }
    _closeShutdownSockets();
    _pool.reset();
    closeMegaPort();
    closeQbpPort();
    _signal.closePort();
    _signal.updateEventSet(_eventSet);
    QBNetEventSetClose(_eventSet);
    _eventSet = nullptr;
    // Resets the published rates, which would otherwise keep their last values after the thread
    // has stopped.
    _globalData.setInt64(CLIGlobalData::RECV_CURRENT_BYTES_SEC, 0);
    _globalData.setInt64(CLIGlobalData::SEND_CURRENT_BYTES_SEC, 0);
}

// Returns null before startup, after shutdown, or for a null socket; removeTCPSocketEntry accepts
// that null.
QBNetEventSetEntry* CLIDownloadManager::addTCPSocketEntry(QBNetTcpSocket* s, Peer* /*owner*/) {
    // Events reach the Peer through the socket's data, which the owner sets.
    if (_eventSet == nullptr || s == nullptr) {
        return nullptr;
    }
    return QBNetEventSetAddTCPSocketEntry(_eventSet, s);
}

void CLIDownloadManager::removeTCPSocketEntry(QBNetEventSetEntry* entry) {
    if (entry == nullptr) {
        return;
    }
    if (_dispatching) {
        // The socket may be closed and freed right after this, also as a side effect of another
        // connection's update: its pending events of this pass must not reach it any more.
        std::string remoteHost;
        // The host is read now, while entry and socket are still usable. An entry that is not a
        // TCP socket, or has no handle, is recorded with an empty host.
        if (entry->type == QBNetEventSetEntry::TCP_SOCKET && entry->handle != nullptr) {
            remoteHost = QBNetTcpSocketGetRemoteHost(static_cast<QBNetTcpSocket*>(entry->handle));
        }
        _removedEntries.emplace(entry, remoteHost);
    }
    QBNetEventSetRemoveEntry(entry, _eventSet);
}

// Keeps the socket with its last message until the list is processed; onThreadShutdown closes what
// remains. Null is ignored.
void CLIDownloadManager::addShutdownSocket(const std::string& lastMessage, QBNetTcpSocket* s) {
    if (s == nullptr) {
        return;
    }
    _shutdownSocketList.emplace_back(s, lastMessage);
}

ICLISourceEngine& CLIDownloadManager::getSourceEngine() {
    return *_sourceEngine;
}

CLIDownloadManager::File* CLIDownloadManager::findFile(const CLIFileAttributes& record) {
    return findFileByKey(record.getKey());
}

// The map keeps ownership, so the pointer is good only while the entry exists. Using find rather
// than operator[] avoids inserting an empty entry on a miss.
CLIDownloadManager::File* CLIDownloadManager::findFileByKey(const std::string& key) {
    auto it = _cidURLFileMap.find(key);
    return it == _cidURLFileMap.end() ? nullptr : it->second.get();
}

// Splits the global HTTP limit evenly over the downloading Files. With a limit of 30, a per-file
// cap of 10 and a minimum of 2, four Files get 30 / 4 = 7 each, and one File gets 10.
int32_t CLIDownloadManager::totalAvailableHttpSourcesPerFile() {
    int64_t downloading = 0;
    for (const auto& [key, file] : _cidURLFileMap) {
        // States are compared by address, so this relies on S_DOWNLOADING being one shared object.
        if (&file->getRecord().getState() == &QBFileState::S_DOWNLOADING) {
            ++downloading;
            QBLOG(CLI_DOWNLOAD_MANAGER, TRACE, "File (", key, ") #", downloading, " uses ",
                  file->getHttpSourceCount(), " HTTP sources.");
        }
    }
    // With no File downloading the whole limit is used, which also avoids dividing by zero.
    const int64_t limit = CLIConfig::HttpLimit.calc64(_config);
    const int64_t perFile = downloading > 0 ? limit / downloading : limit;
    // The minimum is applied last and wins over both limits: with the same figures, 20 Files
    // compute 1 each but get 2, so together they may use 40, above the global 30.
    return static_cast<int32_t>(std::max(std::min(perFile, CLIConfig::FileHttpLimit.calc64(_config)),
                                         CLIConfig::MinFileHttpSources.calc64(_config)));
}

// False when the key is already present: the existing File stays and the one passed in is
// destroyed.
bool CLIDownloadManager::addFile(const std::string& key, std::unique_ptr<File> file) {
    return _cidURLFileMap.emplace(key, std::move(file)).second;
}

bool CLIDownloadManager::isOfflineDownloadAllowed(QBJsonLockingData& configuration,
                                                  const CLIFileAttributes& record) {
    return CLIIsOfflineDownloadAllowed(configuration, record);
}

// Matches anywhere in the lowercased path, so a parent folder whose name merely contains "release"
// also makes the install non-production. onThreadStartup turns upload throttling on from this
// answer.
bool CLIDownloadManager::isProductionInstall(CLIGlobalData& globalData) {
    const std::string path = QBToLower(globalData.getString(CLIGlobalData::INSTALL_PATH));
    return !QBContainsI(path, "testclient") && !QBContainsI(path, "debug") && !QBContainsI(path, "release");
}

// GUID "ab12" and address "h:1" give "ab12(TCP4:h:1)". Nothing is validated here.
std::string CLIMakePeer(const std::string& guid, const std::string& address) {
    return guid + PEER_MARK + address + ")";
}

// Both outputs are cleared first and filled only on success, so a failure leaves them empty; peer
// must therefore not be the same string as either output. An empty GUID is accepted.
bool CLIParsePeer(const std::string& peer, std::string& address, std::string& guid) {
    address.clear();
    guid.clear();
    const size_t mark = peer.find(PEER_MARK);
    if (mark == std::string::npos) {
        QBLOG(CLI_DOWNLOAD_MANAGER, WARN, "Invalid peer: ", peer);
        return false;
    }
    const std::string guidPart = peer.substr(0, mark);
    if (guidPart.find_first_not_of(GUID_CHARACTERS) != std::string::npos) {
        QBLOG(CLI_DOWNLOAD_MANAGER, WARN, "Invalid GUID: ", guidPart);
        return false;
    }
    const size_t addressStart = mark + std::char_traits<char>::length(PEER_MARK);
    // The address ends at the first closing bracket, and text after it is ignored. In
    // "ab12(TCP4:h:1)" the mark is at 4, the address starts at 10 and the bracket is at 13, giving
    // three characters, "h:1".
    const size_t close = peer.find(')', addressStart);
    if (close == std::string::npos) {
        QBLOG(CLI_DOWNLOAD_MANAGER, WARN, "Invalid peer: ", peer);
        return false;
    }
    address = peer.substr(addressStart, close - addressStart);
    guid = guidPart;
    return true;
}
