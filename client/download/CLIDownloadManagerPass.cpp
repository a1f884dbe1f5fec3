// The engine pass: commands, upkeep, the top-down update, the wait and the socket events.
#include <sys/stat.h>

#include <string>
#include <algorithm>
#include <list>
#include <set>
#include <vector>

#include "CLIDownloadManager.h"
#include "CLIDownloadManagerFile.h"
#include "CLIFileAttributes.h"
#include "CLIFileCollection.h"
#include "CLIGlobalData.h"
#include "CLIMessageThrottler.h"
#include "CLIFennicSource.h"
#include "CLIMegaPort.h"
#include "CLIMegaSocket.h"
#include "CLIPconnPeer.h"
#include "CLISource.h"
#include "CLIStun.h"
#include "CLIUnauthenticatedPeer.h"
#include "ICLICacheRequest.h"
#include "PlatformDirHandle.h"
#include "QBCheck.h"
#include "QBDelete.h"
#include "QBFileState.h"
#include "QBGuards.h"
#include "QBLog.h"
#include "QBNetEventSet.h"
#include "QBNetMonitor.h"
#include "QBNetTcpSocket.h"
#include "QBUrl.h"

namespace {

// A download given up before its first byte (paused, not found, forbidden) leaves no empty data
// file in the cache folder: the file goes, and so does the record's path, which the next start
// chooses again, and a delete check that named the file (void now that it is gone). A file
// outside the cache folder (the user named it), and one that holds anything, stays. The file is
// looked at and removed through its folder, never through a link.
void removeEmptyCacheFile(CLIFileCollection* files, const std::string& key) {
    CLIFileCollection::FileRecord record = files != nullptr ? files->getFileAttributes(key) : nullptr;
    if (!record) {
        return;
    }
    QBScopedLock lock(*record);
    const QBFileState& state = record->getState();
    if (&state != &QBFileState::S_PAUSED && &state != &QBFileState::S_NOT_FOUND &&
        &state != &QBFileState::S_FORBIDDEN) {
        return;
    }
    const std::string path = record->getString(QBFileAttributes::PATH);
    if (path.empty() || record->calc64(QBFileAttributes::PROGRESS) != 0 || !record->isInCache(*files)) {
        return;
    }
    PlatformDirHandle folder;
    struct stat status {};
    if (folder.openParentOf(path) != 0 || folder.statEntry(folder.name(), &status) != 0 ||
        !S_ISREG(status.st_mode) || status.st_size != 0 || folder.removeEntry(folder.name()) != 0) {
        return;
    }
    record->erase(QBFileAttributes::PATH);
    files->voidChallengeOfGoneFile(*record, path);
    QBLOG(CLI_DOWNLOAD_MANAGER, INFO, "Removed the empty file '", path, "' of '", key,
          "', which received nothing.");
}

// Whether the wait ended (also) because of a datagram on the wake-up port. Only then is there
// anything to drain: reading the empty port after every other event would cost a system call
// per pass for nothing.
bool wakeUpPortFired(CLISignal& signal, const std::list<QBNetEvent>& events) {
    QBNetEventSetEntry* const entry = signal.getEventSetEntry();
    if (entry == nullptr) {
        return false;
    }
    for (const QBNetEvent& event : events) {
        if (event.entry == entry) {
            return true;
        }
    }
    return false;
}

}  // namespace

int64_t CLIDownloadManager::onThreadLoop() {
    QBInvariantGuard guard(this);
    _signal.checkPort(false);
    _checkReaddAlarm();
    transferCacheRequests();
    _drainCommandQueue();
    _updateMessageThrottler();
    if (_updateTimer.checkAndRestart()) {
        _updateTopDown();
    } else {
        _updateNewFiles();
    }
    const int64_t waitUsec = _updateMegaPort(MAX_WAIT_USEC);
    _accept();
    _closeShutdownSockets();
    _storeRates();
    _updateEventSet();

    std::list<QBNetEvent> events;
    _wait(waitUsec, events);
    std::set<CLIMegaSocket*> received;
    if (!events.empty()) {
        if (wakeUpPortFired(_signal, events)) {
            _signal.drain();
        }
        _handleEvents(events, received);
    }
    if (m_megaPort != nullptr) {
        _updateMegaPeers(received);
    }
    return 0;
}

void CLIDownloadManager::_checkReaddAlarm() {
    if (_readdAlarm.checkAndRestart()) {
        _processReaddQueue();
    }
}

void CLIDownloadManager::_updateMessageThrottler() {
    if (_globalData.test(CLIGlobalData::CONNECTED_TO_CN)) {
        _messageThrottler->update();
    }
}

void CLIDownloadManager::_updateTopDown() {
    handleMegaPort();
    handleQbpPort();
    _pool->pruneExpired();
    _updateUnauthenticatedTopDown();
    _updateCacheRequestsTopDown();
    _updateFiles();
    _startWaitingTurns();
}

int64_t CLIDownloadManager::_sendShare() {
    int64_t sendBudget = 0;
    int64_t recvBudget = 0;
    QBNetMonitor::getInstance().getBudgets(&sendBudget, &recvBudget);
    const int64_t count = std::max<int64_t>(1, static_cast<int64_t>(_cidURLFileMap.size()));
    QBLOG(QB_NET_MONITOR, TRACE, "Updating, fileRecvSpeed=", QBBytesToString(recvBudget / count), "ps");
    QBLOG(QB_NET_MONITOR, TRACE, "Updating, fileSendSpeed=", QBBytesToString(sendBudget / count), "ps");
    return sendBudget / count;
}

void CLIDownloadManager::_updateFile(const std::string& key, int64_t sendShare) {
    auto it = _cidURLFileMap.find(key);
    if (it == _cidURLFileMap.end()) {
        return;
    }
    if (it->second->onUpdate(sendShare)) {
        QBLOG(CLI_DOWNLOAD_MANAGER, INFO, "File '", key, "' requested destruction when updating top-down, closing.");
        std::unique_ptr<File> file = std::move(it->second);
        _cidURLFileMap.erase(it);
        file.reset();
        removeEmptyCacheFile(_fileCollection, key);
    }
}

void CLIDownloadManager::_updateNewFiles() {
    if (_newFileKeys.empty()) {
        return;
    }
    std::vector<std::string> keys;
    keys.swap(_newFileKeys);
    const int64_t sendShare = _sendShare();
    for (const std::string& key : keys) {
        _updateFile(key, sendShare);
    }
}

void CLIDownloadManager::_updateFiles() {
    _newFileKeys.clear();
    if (_cidURLFileMap.empty()) {
        return;
    }
    const int64_t sendShare = _sendShare();

    // A file's update may open or close other files: walk a snapshot of the keys.
    std::vector<std::string> keys;
    keys.reserve(_cidURLFileMap.size());
    for (const auto& entry : _cidURLFileMap) {
        keys.push_back(entry.first);
    }
    for (const std::string& key : keys) {
        _updateFile(key, sendShare);
    }
    if (isProductionInstall(_globalData)) {
        _throttleUploads = false;
        if (m_megaPort != nullptr) {
            m_megaPort->m_sendRateLimit = 0;
        }
    }
}

int64_t CLIDownloadManager::_updateMegaPort(int64_t waitUsec) {
    if (m_megaPort == nullptr) {
        return waitUsec;
    }
    const int64_t deadline = m_megaPort->update();
    if (deadline < waitUsec) {
        waitUsec = deadline;
    }
    if (_stun->periodicUpdate()) {
        clearAdded();
        sendMegaAddressToCn();
    }
    return waitUsec;
}

void CLIDownloadManager::_updateMegaPeers(const std::set<CLIMegaSocket*>& received) {
    // Only TCP connections are updated during the event dispatch, so the peers destroyed here
    // are the only ones to skip.
    std::set<Peer*> destroyed;
    // Sockets are only deleted by the port's own update, so every socket of the snapshot stays
    // valid through this loop; their owners are read afresh, as an update may hand a socket on.
    for (const CLIMegaPort::SocketInfo& info : m_megaPort->getSockets()) {
        Peer* peer = info.socket->getOwner();
        if (peer == nullptr || destroyed.count(peer) != 0) {
            continue;
        }
        FennicSource* fennic = dynamic_cast<FennicSource*>(peer);
        const bool sending = fennic != nullptr && fennic->isUploadActive();
        if (received.count(info.socket) == 0 && !sending) {
            continue;
        }
        if (_updatePeer(peer, 0)) {
            destroyed.insert(peer);
        }
    }
}

void CLIDownloadManager::_updateUnauthenticatedTopDown() {
    std::list<UnauthenticatedPeer*> peers = _unauthenticatedList;
    for (UnauthenticatedPeer* peer : peers) {
        if (peer->update(true, true)) {
            QBLOG(CLI_DOWNLOAD_MANAGER, INFO,
                  "Unauthenticated peer requested destruction when updating top-down, closing.");
            _deleteUnauthenticatedPeer(peer);
        }
    }
}

void CLIDownloadManager::_deleteUnauthenticatedPeer(UnauthenticatedPeer* peer) {
    _unauthenticatedList.remove(peer);
    QBDeleteOrDie(peer);
}

void CLIDownloadManager::_closeShutdownSockets() {
    for (auto& [socket, lastMessage] : _shutdownSocketList) {
        if (!lastMessage.empty()) {
            QBNetTcpSocketSendString(socket, lastMessage);
        }
        QBNetTcpSocketClose(socket);
    }
    _shutdownSocketList.clear();
}

void CLIDownloadManager::_storeRates() {
    int64_t receiveRate = 0;
    int64_t sendRate = 0;
    QBNetMonitor::getInstance().getRates(&receiveRate, &sendRate);
    _globalData.setInt64(CLIGlobalData::RECV_CURRENT_BYTES_SEC, receiveRate);
    _globalData.setInt64(CLIGlobalData::SEND_CURRENT_BYTES_SEC, sendRate);
}

void CLIDownloadManager::_updateEventSet() {
    _signal.updateEventSet(_eventSet);
    if (m_megaPort != nullptr) {
        m_megaPort->updateEventSet(_eventSet, false);
    }
}

void CLIDownloadManager::_wait(int64_t waitUsec, std::list<QBNetEvent>& events) {
    _lastWaitUsec = waitUsec;
    QBMutexUnlock(_mutex);
    _waiter(_eventSet, waitUsec, events);
    QBMutexLock(_mutex);
}

void CLIDownloadManager::_handleEvents(const std::list<QBNetEvent>& events, std::set<CLIMegaSocket*>& received) {
    _dispatching = true;
    _removedEntries.clear();
    for (const QBNetEvent& netEvent : events) {
        QBASSERT(CLI_DOWNLOAD_MANAGER, netEvent.entry);
        switch (netEvent.type) {
            case QBNetEventSetEntry::TCP_SOCKET:
                _handleTcpEvent(netEvent);
                break;
            case QBNetEventSetEntry::TCP_PORT:
                if (_removedEntries.count(netEvent.entry) != 0) {
                    break;  // the port was closed earlier in this pass
                }
                QBASSERT(CLI_DOWNLOAD_MANAGER, _qbpPort);
                QBASSERT(CLI_DOWNLOAD_MANAGER, netEvent.handle == _qbpPort);
                _accept();
                break;
            case QBNetEventSetEntry::UDP_PORT:
                // The signal port is a UDP port too; its datagrams were drained above.
                if (m_megaPort != nullptr) {
                    m_megaPort->processPackets(received);
                }
                break;
            default:
                QBLOG(CLI_DOWNLOAD_MANAGER, WARN, "Invalid event type #", netEvent.type, ", ignoring.");
                break;
        }
    }
    _dispatching = false;
    _removedEntries.clear();
}

void CLIDownloadManager::_handleTcpEvent(const QBNetEvent& netEvent) {
    auto removed = _removedEntries.find(netEvent.entry);
    if (removed != _removedEntries.end()) {
        // The socket went with its connection earlier in this pass; only the text kept at its
        // removal is left of it.
        QBLOG(CLI_DOWNLOAD_MANAGER, INFO, "Received a TCP event for a closed peer '", removed->second,
              "', ignoring.");
        return;
    }
    QBNetTcpSocket* tcpS = static_cast<QBNetTcpSocket*>(netEvent.handle);
    QBASSERT(CLI_DOWNLOAD_MANAGER, tcpS);
    Peer* peer = static_cast<Peer*>(QBNetTcpSocketGetData(tcpS));
    if (peer == nullptr) {
        QBLOG(CLI_DOWNLOAD_MANAGER, WARN, "Activity on null TCP peer, ignoring.");
        return;
    }
    if (_updatePeer(peer, netEvent.flags)) {
        // A destroyed connection removed its entry (and the socket's text was kept then); an
        // entry it left behind is skipped all the same.
        _removedEntries.emplace(netEvent.entry, std::string());
    }
}

bool CLIDownloadManager::_updatePeer(Peer* peer, int32_t flags) {
    // The kind is taken before the update: a pooled connection that asks to be destroyed has
    // been deleted by its pool when update returns.
    Source* source = dynamic_cast<Source*>(peer);
    const bool pooled =
        source == nullptr && dynamic_cast<CLIPersistentConnectionPool::PconnPeer*>(peer) != nullptr;
    ICLICacheRequest* cacheRequest = dynamic_cast<ICLICacheRequest*>(peer);
    UnauthenticatedPeer* unauthenticated = dynamic_cast<UnauthenticatedPeer*>(peer);
    const bool readable = (flags & QBNetEventReadable) != 0;
    const bool writable = (flags & QBNetEventWritable) != 0;
    if (!peer->update(readable, writable)) {
        return false;
    }
    if (source != nullptr) {
        File* file = dynamic_cast<File*>(source->getFile());
        QBASSERT(CLI_DOWNLOAD_MANAGER, file);
        QBLOG(CLI_DOWNLOAD_MANAGER, INFO, "Source '", source->getDescription(),
              "' requested destruction when updating for '", file->getUrl(), "', closing.");
        file->closeSource(false, source);
        return true;
    }
    if (pooled) {
        return true;
    }
    if (cacheRequest != nullptr) {
        QBLOG(CLI_DOWNLOAD_MANAGER, INFO, "Cache request requested destruction when updating for '",
              cacheRequest->getUrl(), "', closing.");
        closeCacheRequest(cacheRequest);
        return true;
    }
    if (unauthenticated != nullptr) {
        QBLOG(CLI_DOWNLOAD_MANAGER, INFO, "Unauthenticated peer requested destruction when updating from event, closing.");
        _deleteUnauthenticatedPeer(unauthenticated);
        return true;
    }
    QBLOG(CLI_DOWNLOAD_MANAGER, WARN,
          "Unrecognized peer type requested destruction when updating from event, ignoring.");
    return false;
}
