// An engine among the client objects of a temporary installation, driven pass by pass on the
// test's thread (with the engine's lock held, as its thread procedure holds it), and a File that
// counts its updates and closes the sources it is asked to close.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "CLIDownloadManager.h"
#include "CLIDownloadManagerFile.h"
#include "CLIDownloadTestSupport.h"
#include "CLIFennicSource.h"
#include "CLIHTTPSource.h"
#include "CLIQBPSource.h"
#include "CLISource.h"
#include "ICLISourceEngine.h"
#include "QBData.h"
#include "QBGuards.h"
#include "QBNetEventSet.h"

class CLIEngineFakeFile : public CLIDownloadManager::File {
public:
    CLIEngineFakeFile(CLIDownloadTestClient& client, CLIDownloadManager& engine,
                      const std::string& url = "http://127.0.0.1/file.bin")
        : CLIEngineFakeFile(client, engine,
                            client.makeRecord("{\"url\": \"" + url + "\", \"status\": \"WAITING\"}")) {}
    // Over the record; no limit on the sources' speeds.
    CLIEngineFakeFile(CLIDownloadTestClient& client, CLIDownloadManager& engine,
                      std::shared_ptr<CLIFileAttributes> record)
        : CLIDownloadManager::File(client.configuration, client.sharedData, client.globalData, engine,
                                   std::move(record)) {
        _downloadBudget = -1;
        _uploadBudget = -1;
    }

    bool onUpdate(int64_t sendBudget) override {
        ++updates;
        lastSendBudget = sendBudget;
        return closeOnUpdate;
    }
    void closeSource(bool /*reuse*/, CLIDownloadManager::Source* source) override {
        closed.push_back(source);
        // A source of the File's lists leaves them on the way (the File would delete it again
        // when it goes); one the test made outside them is only deleted.
        const bool listed = source == _integritySource || contains(_httpSourceList, source) ||
                            contains(_qbpSourceList, source) || contains(_fennicSourceList, source);
        if (listed) {
            File::closeSource(false, source);
        } else {
            delete source;
        }
    }

    void write(const char*, int64_t, int64_t, CLIDownloadManager::Source*) override {}
    int64_t send(int64_t, int64_t, QBNetTcpSocket*) override { return 0; }

    int updates = 0;
    int64_t lastSendBudget = 0;
    bool closeOnUpdate = false;
    std::vector<CLIDownloadManager::Source*> closed;

private:
    template <typename List>
    static bool contains(const List& list, CLIDownloadManager::Source* source) {
        return std::find(list.begin(), list.end(), source) != list.end();
    }
};

class CLIEngineFixture {
public:
    CLIEngineFixture() {
        engine.setWaiter([this](QBNetEventSet*, int64_t timeoutUsec, std::list<QBNetEvent>&) {
            waits.push_back(timeoutUsec);
            return false;
        });
    }
    ~CLIEngineFixture() {
        if (m_started) {
            QBSynchronizedLock lock(engine);
            engine.onThreadShutdown();
        }
    }
    CLIEngineFixture(const CLIEngineFixture&) = delete;
    CLIEngineFixture& operator=(const CLIEngineFixture&) = delete;

    void start() {
        QBSynchronizedLock lock(engine);
        engine.onThreadStartup();
        m_started = true;
    }
    void pass() {
        QBSynchronizedLock lock(engine);
        engine.onThreadLoop();
    }
    void post(const std::string& text) {
        client.sharedData.enqueue(CLISharedData::DOWNLOAD_MANAGER_QUEUE, text);
    }
    void post(const QBData& message) { post(message.serialize()); }

    // Everything that reached the online manager's queue since the last call, oldest first.
    std::vector<QBData> sentToOnlineManager() {
        std::vector<QBData> out;
        std::string entry;
        while (client.sharedData.dequeue(CLISharedData::ONLINE_MANAGER_QUEUE, entry)) {
            QBData message;
            message.deserialize(entry, false);
            out.push_back(message);
        }
        return out;
    }

    // Online, EULA accepted, no pacing of messages.
    void goOnline() {
        client.globalData.setBool(CLIGlobalData::CONNECTED_TO_CN, true);
        client.globalData.setBool(CLIGlobalData::EULA_ACCEPTED, true);
        client.globalData.setInt64(CLIGlobalData::MESSAGE_THROTTLE_RATE_USEC, 0);
    }

    // A record of the collection, over the JSON text; the test's own account owns it unless the
    // text names an owner.
    std::shared_ptr<CLIFileAttributes> addRecord(const std::string& json) {
        auto record = client.makeOwnedRecord(json);
        client.files.add(record->getKey(), record);
        return record;
    }

    CLIDownloadTestClient client;
    CLIDownloadManager engine{client.sharedData, client.globalData, nullptr, client.configuration,
                              &client.files,     nullptr,           nullptr, nullptr};
    std::vector<int64_t> waits;  // the time-out of every wait

private:
    bool m_started = false;
};
