// A local cache request for engine and File tests: a Peer over an optional socket (which it
// never closes) that records what the engine and the File tell it and asks to end when told to.
// Whoever holds it deletes it, as with the real request; destroyed reports that.
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <string>

#include "CLIFileAttributes.h"
#include "CLIPeer.h"
#include "ICLICacheRequest.h"
#include "ICLILocalServerTransfer.h"
#include "QBNetEventSet.h"
#include "QBNetTcpSocket.h"
#include "QBSimpleLockable.h"

class CLITestCacheRequest : public CLIDownloadManager::Peer, public ICLICacheRequest {
public:
    explicit CLITestCacheRequest(std::shared_ptr<CLIFileAttributes> record = nullptr,
                                 QBNetTcpSocket* socket = nullptr)
        : m_record(std::move(record)), m_socket(socket) {
        if (m_record) {
            m_url = m_record->getString(CLIFileAttributes::URL);
        }
    }
    ~CLITestCacheRequest() override {
        if (destroyed != nullptr) {
            *destroyed = true;
        }
    }

    bool update(bool, bool) override {
        ++updates;
        if (onUpdate) {
            onUpdate(*this);
        }
        return endOnUpdate;
    }
    bool update() override { return update(true, true); }

    QBNetTcpSocket* getSocket() const override { return m_socket; }
    const std::string& getUrl() const override { return m_url; }
    std::shared_ptr<CLIFileAttributes> getFileAttributes() const override { return m_record; }
    CLIDownloadManager::File* getFile() const override { return file; }
    // The request listens to its player.
    void setEventSetEntry(QBNetEventSetEntry* e) override {
        entry = e;
        if (entry != nullptr) {
            QBNetEventSetUpdateEntry(entry, QBNetWantRead);
        }
    }
    QBNetEventSetEntry* getEventSetEntry() const override { return entry; }
    std::shared_ptr<CLIFileHandle> getFileHandle() const override { return handle; }
    void setFile(CLIDownloadManager::File* f, std::shared_ptr<CLIFileHandle> h) override {
        file = f;
        handle = std::move(h);
    }
    int64_t getNextOffset() const override { return nextOffset; }
    bool hasRangeHeader() const override { return range; }
    bool hasAnswerHead() const override { return answerHead; }

    CLIDownloadManager::File* file = nullptr;
    std::shared_ptr<CLIFileHandle> handle;
    QBNetEventSetEntry* entry = nullptr;
    int64_t nextOffset = 0;
    bool range = false;
    // Whether it has answered its player yet (the File updates one that has not on every pass).
    bool answerHead = true;
    bool endOnUpdate = false;
    int updates = 0;
    bool* destroyed = nullptr;
    // Runs on every update, before the answer (a test looks at the request's state there).
    std::function<void(CLITestCacheRequest&)> onUpdate;

private:
    std::shared_ptr<CLIFileAttributes> m_record;
    QBNetTcpSocket* m_socket;
    std::string m_url;
};

// The local server's two transfer lists as the engine sees them: requests queued for the engine
// and the sockets it gave back (each list behind its own lock, like the real server's). It takes
// nothing back itself: the test closes the sockets it lent.
class CLITestLocalServer : public ICLILocalServerTransfer {
public:
    ~CLITestLocalServer() override {
        for (ICLICacheRequest* request : queued) {
            delete request;
        }
    }
    void queue(ICLICacheRequest* request) {
        QBScopedLock lock(m_requestLock);
        queued.push_back(request);
    }
    void takeCacheRequests(std::list<ICLICacheRequest*>& out) override {
        QBScopedLock lock(m_requestLock);
        out.splice(out.end(), queued);
    }
    ICLICacheRequest* takeCacheRequest() override {
        QBScopedLock lock(m_requestLock);
        ++takes;
        if (queued.empty()) {
            return nullptr;
        }
        ICLICacheRequest* request = queued.front();
        queued.pop_front();
        return request;
    }
    void returnSocket(QBNetTcpSocket* socket) override {
        QBScopedLock lock(m_socketLock);
        returned.push_back(socket);
    }

    std::list<ICLICacheRequest*> queued;
    std::list<QBNetTcpSocket*> returned;
    int takes = 0;

private:
    QBRecursiveLockable m_requestLock;
    QBRecursiveLockable m_socketLock;
};
