// The engine pass: commands, upkeep, the top-down update, the wait and the socket events.
#include <string>
#include <vector>

#include "CLIDownloadManager.h"
#include "CLIDownloadManagerFile.h"
#include "CLIGlobalData.h"
#include "CLIMessageThrottler.h"
#include "CLIPconnPeer.h"
#include "CLISource.h"
#include "ICLICacheRequest.h"
#include "QBCheck.h"
#include "QBGuards.h"
#include "QBLog.h"
#include "QBNetEventSet.h"
#include "QBNetMonitor.h"
#include "QBNetTcpSocket.h"
#include "QBUrl.h"

int64_t CLIDownloadManager::onThreadLoop() {
    QBInvariantGuard guard(this);
    _signal.checkPort(false);
    _checkReaddAlarm();
    transferCacheRequests();
    _drainCommandQueue();
    _updateMessageThrottler();
    if (_updateTimer.checkAndRestart()) {
        _updateTopDown();
    }
    const int64_t waitUsec = _waitTime();
    // The QBP port's accept joins here with the engine's ports.
    _closeShutdownSockets();
    _storeRates();
    _updateEventSet();

    std::list<QBNetEvent> events;
    _wait(waitUsec, events);
    if (!events.empty()) {
        _signal.drain();
        _handleEvents(events);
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
    _pool->pruneExpired();
    _updateCacheRequestsTopDown();
    _updateFiles();
}

void CLIDownloadManager::_updateFiles() {
    if (_cidURLFileMap.empty()) {
        return;
    }
    int64_t sendBudget = 0;
    int64_t recvBudget = 0;
    QBNetMonitor::getInstance().getBudgets(&sendBudget, &recvBudget);
    const int64_t count = static_cast<int64_t>(_cidURLFileMap.size());
    const int64_t sendShare = sendBudget / count;
    const int64_t recvShare = recvBudget / count;
    QBLOG(QB_NET_MONITOR, TRACE, "Updating, fileRecvSpeed=", QBBytesToString(recvShare), "ps");
    QBLOG(QB_NET_MONITOR, TRACE, "Updating, fileSendSpeed=", QBBytesToString(sendShare), "ps");

    // A file's update may open or close other files: walk a snapshot of the keys.
    std::vector<std::string> keys;
    keys.reserve(_cidURLFileMap.size());
    for (const auto& entry : _cidURLFileMap) {
        keys.push_back(entry.first);
    }
    for (const std::string& key : keys) {
        auto it = _cidURLFileMap.find(key);
        if (it == _cidURLFileMap.end()) {
            continue;
        }
        if (it->second->onUpdate(sendShare)) {
            QBLOG(CLI_DOWNLOAD_MANAGER, INFO, "File '", key,
                  "' requested destruction when updating top-down, closing.");
            std::unique_ptr<File> file = std::move(it->second);
            _cidURLFileMap.erase(it);
            file.reset();
        }
    }
    if (isProductionInstall(_globalData)) {
        _throttleUploads = false;
        // The Mega port's byte-rate limit is lifted in the Mega port's own step, and only when
        // a Mega port exists.
    }
}

int64_t CLIDownloadManager::_waitTime() {
    // The Mega port's next deadline shortens the wait once the engine opens one.
    return MAX_WAIT_USEC;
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
}

void CLIDownloadManager::_wait(int64_t waitUsec, std::list<QBNetEvent>& events) {
    m_lastWaitUsec = waitUsec;
    QBMutexUnlock(_mutex);
    m_wait(_eventSet, waitUsec, events);
    QBMutexLock(_mutex);
}

void CLIDownloadManager::_handleEvents(const std::list<QBNetEvent>& events) {
    m_dispatching = true;
    m_removedEntries.clear();
    for (const QBNetEvent& netEvent : events) {
        QBASSERT(CLI_DOWNLOAD_MANAGER, netEvent.entry);
        switch (netEvent.type) {
            case QBNetEventSetEntry::TCP_SOCKET:
                _handleTcpEvent(netEvent);
                break;
            case QBNetEventSetEntry::TCP_PORT:
                QBASSERT(CLI_DOWNLOAD_MANAGER, _qbpPort);
                QBASSERT(CLI_DOWNLOAD_MANAGER, netEvent.handle == _qbpPort);
                // Accepting on the QBP port joins with the engine's ports.
                break;
            case QBNetEventSetEntry::UDP_PORT:
                // The signal port's datagrams were drained above; the Mega port's packets are
                // processed here once the engine opens one.
                break;
            default:
                QBLOG(CLI_DOWNLOAD_MANAGER, WARN, "Invalid event type #", netEvent.type, ", ignoring.");
                break;
        }
    }
    m_dispatching = false;
    m_removedEntries.clear();
}

void CLIDownloadManager::_handleTcpEvent(const QBNetEvent& netEvent) {
    auto removed = m_removedEntries.find(netEvent.entry);
    if (removed != m_removedEntries.end()) {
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
        m_removedEntries.emplace(netEvent.entry, std::string());
    }
}

bool CLIDownloadManager::_updatePeer(Peer* peer, int32_t flags) {
    // The kind is taken before the update: a pooled connection that asks to be destroyed has
    // been deleted by its pool when update returns.
    Source* source = dynamic_cast<Source*>(peer);
    const bool pooled =
        source == nullptr && dynamic_cast<CLIPersistentConnectionPool::PconnPeer*>(peer) != nullptr;
    ICLICacheRequest* cacheRequest = dynamic_cast<ICLICacheRequest*>(peer);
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
    // Unauthenticated peers are disposed of here once the engine holds them.
    QBLOG(CLI_DOWNLOAD_MANAGER, WARN,
          "Unrecognized peer type requested destruction when updating from event, ignoring.");
    return false;
}
