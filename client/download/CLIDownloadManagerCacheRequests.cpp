// Local cache requests: taking them over from the local API server, handing them to the File of
// their record, their top-down update, and ending them with their socket given back.
#include <algorithm>
#include <string>
#include <vector>

#include "CLIDownloadManager.h"
#include "CLIDownloadManagerFile.h"
#include "CLIFileAttributes.h"
#include "CLIGlobalData.h"
#include "CLIPeer.h"
#include "ICLICacheRequest.h"
#include "ICLILocalServerTransfer.h"
#include "QBCheck.h"
#include "QBDelete.h"
#include "QBLog.h"
#include "QBNetTcpSocket.h"
#include "QBString.h"

// Moves requests from the local API server into the engine and runs them until they end. While no
// File has a request it sits in m_cacheRequestList, and handCacheRequestToFile takes it out of
// that list as the File receives it. Requests without a File are driven by
// _updateCacheRequestsTopDown. Wherever update() is called here, true means the request is
// finished and must go straight to closeCacheRequest, which deletes it, so the pointer is dead
// afterwards.
void CLIDownloadManager::transferCacheRequests() {
    if (_localServer == nullptr) {
        return;
    }
    size_t count = 0;
    // One request at a time: the local server's list is locked only while one is taken, never
    // while a request runs.
    while (ICLICacheRequest* cacheRequest = _localServer->takeCacheRequest()) {
        ++count;
        QBASSERT(CLI_DOWNLOAD_MANAGER, cacheRequest->getFile() == NULL);
        // The socket's data and the event set entry both take the request as a Peer, so the object
        // behind the interface must be one too.
        Peer* peer = dynamic_cast<Peer*>(cacheRequest);
        QBASSERT(CLI_DOWNLOAD_MANAGER, peer);
        QBNetTcpSocket* socket = cacheRequest->getSocket();
        if (socket != nullptr) {
            QBNetTcpSocketSetData(socket, peer);
            cacheRequest->setEventSetEntry(addTCPSocketEntry(socket, peer));
        }
        // Listed before any File is looked for: a request without a record or an open File simply
        // stays here, and the handover below expects to remove it from this list.
        addCacheRequest(cacheRequest);
        const std::shared_ptr<CLIFileAttributes> record = cacheRequest->getFileAttributes();
        handCacheRequestToFile(cacheRequest, record ? findFile(*record) : nullptr);
        if (cacheRequest->update()) {
            QBLOG(CLI_DOWNLOAD_MANAGER, INFO, "Cache request requested destruction when updating for '",
                  cacheRequest->getUrl(), "', closing.");
            closeCacheRequest(cacheRequest);
        }
    }
    if (count > 0) {
        QBLOG(CLI_DOWNLOAD_MANAGER, INFO, "Transferred ", static_cast<unsigned long>(count), " cache request(s).");
    }
}

void CLIDownloadManager::addCacheRequest(ICLICacheRequest* cacheRequest) {
    // A second entry would make the top-down walk visit the request twice, the second time perhaps
    // after its deletion.
    QBASSERT(CLI_DOWNLOAD_MANAGER, !QBSequenceContains(m_cacheRequestList, cacheRequest));
    m_cacheRequestList.push_back(cacheRequest);
}

// Returns true when the File took the request. With a null File nothing changes and the request
// stays in the engine's list.
bool CLIDownloadManager::handCacheRequestToFile(ICLICacheRequest* cacheRequest, File* file) {
    if (file == nullptr) {
        return false;
    }
    m_cacheRequestList.remove(cacheRequest);
    file->addCacheRequest(cacheRequest);
    return true;
}

void CLIDownloadManager::closeCacheRequest(ICLICacheRequest* cacheRequest) {
    if (File* file = cacheRequest->getFile()) {
        // The File gives it back to the engine's list.
        file->detachCacheRequest(cacheRequest);
    }
    QBNetTcpSocket* socket = cacheRequest->getSocket();
    if (socket != nullptr) {
        // The socket can outlive the request, so it must not keep pointing at the Peer deleted
        // below.
        QBNetTcpSocketSetData(socket, nullptr);
    }
    removeTCPSocketEntry(cacheRequest->getEventSetEntry());
    cacheRequest->setEventSetEntry(nullptr);
    // Holds on both paths: the request was in the list all along, or its File has just put it
    // back.
    QBASSERT(CLI_DOWNLOAD_MANAGER, QBSequenceContains(m_cacheRequestList, cacheRequest));
    m_cacheRequestList.remove(cacheRequest);
    if (socket != nullptr) {
        if (_localServer != nullptr) {
            _localServer->returnSocket(socket);
            // Signalled only after the socket is returned, so the woken thread can find it.
            signalLocalhostManager();
        } else {
            // Nobody to give it back to: the socket ends here.
            QBLOG(CLI_DOWNLOAD_MANAGER, WARN, "No local server to return the socket of '", cacheRequest->getUrl(),
                  "' to, closing it.");
            QBNetTcpSocketClose(socket);
        }
    }
    // Last, because the warning above still reads the URL from the request.
    QBDeleteOrDie(cacheRequest);
}

void CLIDownloadManager::signalLocalhostManager() {
    const std::string host = _globalData.getString(CLIGlobalData::LOCALHOST_MANAGER_SIGNAL_HOST);
    if (host.empty()) {
        return;
    }
    QBLOG(CLI_DOWNLOAD_MANAGER, TRACE, "Sending a msg to ", host, " to wake up CLILocalhostManager thread.");
    _signal.signal(host);
    _signal.checkPort(false);
}

void CLIDownloadManager::_updateCacheRequestsTopDown() {
    // A request that ends leaves the list: walk a copy.
    const std::vector<ICLICacheRequest*> requests(m_cacheRequestList.begin(), m_cacheRequestList.end());
    for (ICLICacheRequest* cacheRequest : requests) {
        QBASSERT(CLI_DOWNLOAD_MANAGER, cacheRequest->getFile() == NULL);
        if (cacheRequest->update()) {
            QBLOG(CLI_DOWNLOAD_MANAGER, INFO, "Cache request requested destruction when updating top-down for '",
                  cacheRequest->getUrl(), "', closing.");
            closeCacheRequest(cacheRequest);
        }
    }
}

// Matches by URL alone, without the customer id. _openFile calls this for a streamed record before
// init() and before the File enters the engine's table, so findFile could not have led these
// requests to it.
void CLIDownloadManager::_handCacheRequestsToOpenedFile(File* file) {
    // Each handover removes the request from the list, hence the copy.
    const std::vector<ICLICacheRequest*> requests(m_cacheRequestList.begin(), m_cacheRequestList.end());
    for (ICLICacheRequest* cacheRequest : requests) {
        QBASSERT(CLI_DOWNLOAD_MANAGER, cacheRequest->getFile() == NULL);
        if (cacheRequest->getUrl() == file->getUrl()) {
            handCacheRequestToFile(cacheRequest, file);
        }
    }
}
