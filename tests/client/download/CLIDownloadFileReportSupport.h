// A real download File over a record of the test's choosing, with the engine-side operations that
// other parts of the File build left empty, the responses its HTTP sources would hand it, and
// readers for what it leaves on the command queues and the list of messages for the control
// plane.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "CLIDownloadManagerFile.h"
#include "CLIDownloadManagerTestSupport.h"
#include "CLIGlobalData.h"
#include "CLISharedData.h"
#include "QBData.h"
#include "QBHttpResponse.h"
#include "QBLogCapture.h"
#include "QBLogChannelConfig.h"

class CLIReportTestFile : public CLIDownloadManager::File {
public:
    using File::File;

    bool onUpdate(int64_t) override { return false; }
    void closeSource(bool, CLIDownloadManager::Source*) override {}
    CLIScheduler::SourceState* openSchedulerSourceState(CLIDownloadManager::Source*) override { return nullptr; }
    void closeSchedulerSourceState(CLIScheduler::SourceState*) override {}

    // Clears what a finished download would clear, so that teardown finds no counts left.
    void clearCounters() {
        _dlstatHashedContentBytesReceived = _dlstatTotalBytesReceived = _dlstatTotalBytesSent = 0;
        _dlstatPeerContentBytesReceived = _dlstatPeerTotalBytesReceived = _dlstatPeerTime = 0;
        _dlstatSourceNameList.clear();
        _dlstatSourceContentBytesReceivedList.clear();
        _dlstatSourceTimeList.clear();
        _dlstatSourceStatusList.clear();
        _searchCount = 0;
    }
    void setSimpleMode(bool on) { _simpleMode = on; }
    void setSearchCount(int32_t count) { _searchCount = count; }
    void setNonFatalHttpErrorCount(int32_t count) { _nonFatalHttpErrorCount = count; }
    void setHashBlockSize(int64_t size) { m_hashBlockSize = size; }
    void makeContigutron() {
        _contigutronScheduler = std::make_unique<CLIContigutron>(this, 1 << 20, 262144, 0, std::vector<uint8_t>{}, 0,
                                                                 false, false, 0, false, _url);
    }
    CLIContigutron* getContigutron() const { return _contigutronScheduler.get(); }
    void setNumHashFailures(int32_t count) { _numHashFailures = count; }
    void setDlstatCounters(int64_t hashed, int64_t total) {
        _dlstatHashedContentBytesReceived = hashed;
        _dlstatTotalBytesReceived = total;
    }
};

class CLIDownloadFileReportFixture : public CLIEngineFixture {
public:
    static constexpr const char* URL = "http://127.0.0.1:1/file.bin";

    CLIDownloadFileReportFixture() {
        QBLog::channelConfig().setFilterFromString("*,WARN+ ; CLI_DOWNLOAD_MANAGER_FILE,*");
    }
    ~CLIDownloadFileReportFixture() { QBLog::channelConfig().setFilterFromString(""); }

    // A record of customer 0 for URL (its data file in the temporary folder) with the members.
    std::shared_ptr<CLIFileAttributes> makeRecord(const std::string& members, const std::string& status = "DOWNLOADING") {
        return client.makeRecord(R"({"url": ")" + std::string(URL) + R"(", "cid": 0, "status": ")" + status +
                                 R"(", "path": ")" + client.dir.path() + "/file.bin.part\"" +
                                 (members.empty() ? "" : ", " + members) + "}");
    }
    std::unique_ptr<CLIReportTestFile> makeFile(std::shared_ptr<CLIFileAttributes> record) {
        auto file = std::make_unique<CLIReportTestFile>(client.configuration, client.sharedData, client.globalData,
                                                        engine, std::move(record));
        return file;
    }

    // A response head: the status line and "Name: value" lines.
    static std::unique_ptr<QBHttpResponse> response(const std::string& statusLine,
                                                    const std::vector<std::string>& headers) {
        std::string head = statusLine + "\r\n";
        for (const std::string& header : headers) {
            head += header + "\r\n";
        }
        head += "\r\n";
        auto out = std::make_unique<QBHttpResponse>();
        size_t consumed = 0;
        out->read(head, consumed);
        EXPECT_TRUE(out->headersReceived()) << head;
        return out;
    }

    // The entries of a queue since the last call, oldest first.
    std::vector<QBData> drain(const char* queue) {
        std::vector<QBData> out;
        std::string entry;
        while (client.sharedData.dequeue(queue, entry)) {
            QBData message;
            message.deserialize(entry, false);
            out.push_back(message);
        }
        return out;
    }
    // The messages waiting for the control plane, oldest first (the list is emptied).
    std::vector<QBData> controlPlaneMessages() {
        std::vector<QBData> out;
        while (client.globalData.onlineOnlyCommandListSize() > 0) {
            QBData message;
            message.deserialize(client.globalData.onlineOnlyCommandListPopFront(), false);
            out.push_back(message);
        }
        return out;
    }

    QBLogCapture log;
};
