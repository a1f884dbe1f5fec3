// Test doubles around a real download File: the File itself with the engine-side operations
// that other parts build left empty (its writing, opening and finishing are the real ones), a
// source whose kind and scheduler state the test chooses, a scheduler state that records the
// blocks offered to it, and the fixture that makes a File over a record and a data file in a
// temporary folder.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "CLIConfig.h"
#include "CLIDownloadManagerFile.h"
#include "CLIDownloadManagerTestSupport.h"
#include "CLIFennicSource.h"
#include "CLIFileAttributes.h"
#include "CLIFileHandle.h"
#include "CLIHTTPSource.h"
#include "CLIQBPSource.h"
#include "CLISchedulerSourceState.h"
#include "CLISharedData.h"
#include "CLISource.h"
#include "QBHttpBroker.h"
#include "QBData.h"
#include "QBFile.h"
#include "QBFileState.h"
#include "QBJsonObject.h"
#include "QBJsonValues.h"
#include "QBLogCapture.h"
#include "QBLogChannelConfig.h"

class CLITestDownloadFile : public CLIDownloadManager::File {
public:
    using File::File;
    // The steps the tests drive one at a time.
    using File::_addFennicSource;
    using File::_addHTTPSources;
    using File::_addQBPSource;
    using File::_advanceProgress;
    using File::_advanceServableProgress;
    using File::_checkCompletion;
    using File::_checkHashBlocks;
    using File::_checkIfCloseRequired;
    using File::_checkSpace;
    using File::_clearDownloadCounters;
    using File::_completePendingStateTransitions;
    using File::_getHttpOnlyBytes;
    using File::_getOpenFileHistory;
    using File::_handleCompleteNoQbmd;
    using File::_openFile;
    using File::_recordOpenFile;
    using File::_requestSimpleMode;
    using File::_reschedule;
    using File::_searchAgain;
    using File::_searchForMorePeers;
    using File::_sendDLSTAT;
    using File::_sendInitialStateReport;
    using File::_sendStateReport;
    using File::_updateCacheRequests;

    void closeSource(bool reuse, CLIDownloadManager::Source* source) override {
        closedSources.emplace_back(source, reuse);
        // The File's own sources (HTTP, integrity and peer sources on its lists) it closes and
        // deletes itself; sources the test only put into the list of all sources stay the test's.
        const auto owns = [source](const auto& list) {
            return std::any_of(list.begin(), list.end(),
                               [source](const auto* own) { return static_cast<const CLIDownloadManager::Source*>(own) == source; });
        };
        if (source == _integritySource || owns(_httpSourceList) || owns(_qbpSourceList) || owns(_fennicSourceList)) {
            File::closeSource(reuse, source);
        } else {
            _allSourcesList.remove(source);
        }
    }

    void addSource(CLIDownloadManager::Source* source) { _allSourcesList.push_back(source); }
    void makeContigutron() {
        _contigutronScheduler = std::make_unique<CLIContigutron>(
            this, m_fileAttr->calc64(CLIFileAttributes::SIZE), m_hashBlockSize, 0, std::vector<uint8_t>(), 0,
            false, false, 10, false, _url);
    }
    void setSearchCounters(int32_t searches, bool lastEmpty) {
        _searchCount = searches;
        _lastSearchEmpty = lastEmpty;
    }
    int32_t getSearchCount() const { return _searchCount; }
    // Lets the size request run until its answer is in, without handling it (the next _openFile
    // does); false when there is none or none came within 10 s.
    bool awaitSizeAnswer() {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (m_httpSizeBroker != nullptr && !m_httpSizeBroker->isFinished()) {
            if (std::chrono::steady_clock::now() >= deadline) {
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return m_httpSizeBroker != nullptr;
    }
    void setDlstatReceived(int64_t bytes) { _dlstatTotalBytesReceived = bytes; }
    int64_t getDlstatReceived() const { return _dlstatTotalBytesReceived; }

    std::vector<std::pair<CLIDownloadManager::Source*, bool>> closedSources;
};

// Records every block offered; accepts those not in refused.
class CLIRecordingSourceState : public CLIScheduler::SourceState {
public:
    CLIRecordingSourceState() : SourceState("recording", 1 << 20, false, 0) {}

    bool getRangeRequest(CLIScheduler::ByteRange& out, bool, int32_t) override {
        out.offset = -1;
        return false;
    }
    bool getRangeRequest(BlockRangeList&) override { return false; }
    void cancelRange(const CLIScheduler::ByteRange&) override {}
    int64_t getRequestLimit() override { return -1; }
    void setHas(const uint8_t*, int32_t, int32_t) override {}

    std::vector<int32_t> offered;
    std::vector<int32_t> refused;

protected:
    bool _onRecvBlock(int32_t block) override {
        offered.push_back(block);
        return std::find(refused.begin(), refused.end(), block) == refused.end();
    }
};

class CLITestSource : public CLIDownloadManager::Source {
public:
    CLITestSource(CLIDownloadTestClient& client, CLIDownloadManager::File& file, bool peer,
                  CLIScheduler::SourceState* state)
        : Source(&client.globalData, &file, &client.configuration, 0, client.makeRecord(R"({"url":"u"})")),
          m_peer(peer) {
        _sourceState = state;
    }
    ~CLITestSource() override { _sourceState = nullptr; }

    bool update(bool, bool) override { return false; }
    std::string getDescription() override { return m_peer ? "test peer" : "test origin"; }
    bool isUploading() override { return uploading; }
    bool isDownloading() override { return true; }
    bool isPeer() override { return m_peer; }
    void stopDownloading() override { ++stops; }

    bool uploading = false;
    int stops = 0;

private:
    bool m_peer;
};

// Bytes of the length drawn from the seed, the same for the same seed.
inline std::string CLITestBytePattern(size_t length, uint32_t seed) {
    std::string bytes(length, '\0');
    for (char& c : bytes) {
        seed = seed * 1103515245u + 12345u;
        c = static_cast<char>(seed >> 24);
    }
    return bytes;
}

class CLIDownloadFileFixture : public CLIEngineFixture {
public:
    CLIDownloadFileFixture() {
        QBLog::channelConfig().setFilterFromString("*,WARN+ ; CLI_DOWNLOAD_MANAGER_FILE,*");
    }
    ~CLIDownloadFileFixture() { QBLog::channelConfig().setFilterFromString(""); }

    std::string dataPath() const { return client.dir.path() + "/file.bin.part"; }

    // A record of customer 0 for the loopback URL with its data file path, plus the JSON members.
    // The data file lies outside the cache: the test's own account owns the download, unless the
    // members name an owner.
    std::shared_ptr<CLIFileAttributes> makeRecord(const std::string& members,
                                                  const std::string& status = "DOWNLOADING",
                                                  const std::string& url = "http://127.0.0.1:1/file.bin") {
        return client.makeOwnedRecord(R"({"url": ")" + url + R"(", "cid": 0, "status": ")" + status +
                                 R"(", "path": ")" + dataPath() + "\"" +
                                 (members.empty() ? "" : ", " + members) + "}");
    }
    std::unique_ptr<CLITestDownloadFile> makeFile(std::shared_ptr<CLIFileAttributes> record) {
        return std::make_unique<CLITestDownloadFile>(client.configuration, client.sharedData,
                                                     client.globalData, engine, std::move(record));
    }
    // Sets a per-customer boolean of customer 0.
    void setCidFlag(const CLIConfig::BoolKey& key, bool on) {
        QBJsonObject* config = client.configuration.getJsonObject();
        QBJsonData* info = config->get(CLIConfig::CID_INFO);
        if (info == nullptr || !info->isObject()) {
            info = new QBJsonObject();
            config->set(CLIConfig::CID_INFO, info);
        }
        QBJsonData* section = info->asObject()->get("0");
        if (section == nullptr) {
            section = new QBJsonObject();
            info->asObject()->set("0", section);
        }
        section->asObject()->set(key.toString(), new QBJsonBool(on));
    }
    // The names of the commands on the engine's queue since the last call.
    std::vector<std::string> queuedCommands() {
        std::vector<std::string> out;
        std::string entry;
        while (client.sharedData.dequeue(CLISharedData::DOWNLOAD_MANAGER_QUEUE, entry)) {
            QBData message;
            message.deserialize(entry, false);
            out.push_back(message.getMethod());
        }
        return out;
    }
    std::string fileBytes() const {
        std::string bytes;
        QBFileLoad(dataPath(), bytes);
        return bytes;
    }

    QBLogCapture log;
};
