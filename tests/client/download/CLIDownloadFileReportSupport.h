// The test download File with its finished transfers recorded, the responses its HTTP sources
// would hand it, and readers for what it leaves on the command queues and the list of messages
// for the control plane.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "CLIDownloadFileTestFile.h"
#include "CLIDownloadManagerFile.h"
#include "CLIGlobalData.h"
#include "CLISharedData.h"
#include "QBData.h"
#include "QBHttpResponse.h"
#include "QBLogCapture.h"
#include "QBLogChannelConfig.h"

// The test File with its finished transfers recorded for real.
class CLIReportTestFile : public CLITestDownloadFile {
public:
    using CLITestDownloadFile::CLITestDownloadFile;

    void recordTransfer(const std::string& name, int64_t contentBytes, int64_t totalBytesReceived,
                        int64_t totalBytesSent, int64_t timeUs, int32_t status, bool fennic,
                        bool http) override {
        File::recordTransfer(name, contentBytes, totalBytesReceived, totalBytesSent, timeUs, status, fennic,
                             http);
    }

    // Clears what a finished download would clear, so that teardown finds no counts left.
    void clearCounters() { _clearDownloadCounters(); }
    void setSimpleMode(bool on) { _simpleMode = on; }
    void setNonFatalHttpErrorCount(int32_t count) { _nonFatalHttpErrorCount = count; }
    void setHashBlockSize(int64_t size) { m_hashBlockSize = size; }
    void makeContigutron() {
        _contigutronScheduler = std::make_unique<CLIContigutron>(
            this, 1 << 20, 262144, 0, std::vector<uint8_t>{}, 0, false, false, 0, false, _url);
    }
    void setNumHashFailures(int32_t count) { _numHashFailures = count; }
    void setDlstatCounters(int64_t hashed, int64_t total) {
        _dlstatHashedContentBytesReceived = hashed;
        _dlstatTotalBytesReceived = total;
    }
};

class CLIDownloadFileReportFixture : public CLIDownloadFileFixture {
public:
    static constexpr const char* URL = "http://127.0.0.1:1/file.bin";

    std::unique_ptr<CLIReportTestFile> makeFile(std::shared_ptr<CLIFileAttributes> record) {
        return std::make_unique<CLIReportTestFile>(client.configuration, client.sharedData, client.globalData,
                                                   engine, std::move(record));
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
};
