// Test doubles for the sources: a File that records what its sources write, send, record and ask
// of the scheduler; a download manager over a real event set; a scheduler state whose counts and
// rate the test sets and which records the ranges given back.
#pragma once

#include <algorithm>
#include <cstdint>
#include <deque>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "CLIHttpUpdateResult.h"
#include "CLISchedulerSourceState.h"
#include "CLISource.h"
#include "ICLISourceEngine.h"
#include "ICLISourceFile.h"
#include "QBData.h"
#include "QBHttpResponse.h"
#include "QBLogChannelConfig.h"
#include "QBNetEventSet.h"
#include "QBNetTcpSocket.h"

// Logs every severity of the given channels (and Warn and above of the others) while it lives.
class CLIVerboseChannels {
public:
    explicit CLIVerboseChannels(const std::string& channels) {
        std::string filter = "*,WARN+";
        size_t start = 0;
        while (start <= channels.size()) {
            const size_t end = std::min(channels.find(' ', start), channels.size());
            if (end > start) {
                filter += " ; " + channels.substr(start, end - start) + ",*";
            }
            start = end + 1;
        }
        QBLog::channelConfig().setFilterFromString(filter);
    }
    ~CLIVerboseChannels() { QBLog::channelConfig().setFilterFromString(""); }
    CLIVerboseChannels(const CLIVerboseChannels&) = delete;
    CLIVerboseChannels& operator=(const CLIVerboseChannels&) = delete;
};

class CLIFakeSourceState : public CLIScheduler::SourceState {
public:
    CLIFakeSourceState() : SourceState("fake", 1 << 20, false, 0) {}

    // Hands out the ranges of supply in order (none without one); keeps what it was asked with.
    bool getRangeRequest(CLIScheduler::ByteRange& out, bool allowEndgame, int32_t requestSize) override {
        askedWithEndgame = allowEndgame;
        askedRequestSize = requestSize;
        if (supply == nullptr || supply->empty()) {
            out.offset = -1;
            return false;
        }
        out = supply->front();
        supply->pop_front();
        return true;
    }
    bool getRangeRequest(BlockRangeList&) override { return false; }
    void cancelRange(const CLIScheduler::ByteRange& range) override { cancelled.push_back(range); }
    int64_t getRequestLimit() override { return -1; }
    void setHas(const uint8_t*, int32_t, int32_t) override {}

    void setFileBytesRecv(int64_t bytes) { _fileBytesRecv = bytes; }
    void setRate(double rate) { _rate.rate = rate; }

    std::vector<CLIScheduler::ByteRange> cancelled;
    bool askedWithEndgame = false;
    int32_t askedRequestSize = -1;
    std::deque<CLIScheduler::ByteRange>* supply = nullptr;  // borrowed

protected:
    bool _onRecvBlock(int32_t) override { return true; }
};

// The download manager's socket side over a real event set. Shut-down sockets are kept, with
// their last message, until the fake is destroyed. Switches are answered by switchAccepted
// (validation) and switchTaken (the hand-over) and recorded; a QBP socket handed over is kept
// and closed with the fake. CONNECT and HELPCONNECT are accepted or refused as acceptIncoming
// and refusalReason say, and recorded; an accepted socket is kept and closed with the fake.
class CLIFakeSourceEngine : public ICLISourceEngine {
public:
    CLIFakeSourceEngine() : eventSet(QBNetEventSetOpen()) {}
    ~CLIFakeSourceEngine() override {
        for (auto& shutdown : shutdownSockets) {
            if (shutdown.second != nullptr) {
                QBNetTcpSocketClose(shutdown.second);
            }
        }
        for (QBNetTcpSocket* s : switchedQbpSockets) {
            QBNetTcpSocketClose(s);
        }
        for (IncomingCall& call : incomingCalls) {
            if (call.accepted) {
                QBNetTcpSocketClose(call.socket);
            }
        }
        for (QBNetEventSetEntry* entry : std::list<QBNetEventSetEntry*>(eventSet->entryList)) {
            QBNetEventSetRemoveEntry(entry, eventSet);
        }
        QBNetEventSetClose(eventSet);
    }

    QBNetEventSetEntry* addTCPSocketEntry(QBNetTcpSocket* s, CLIDownloadManager::Peer* owner) override {
        QBNetEventSetEntry* entry = QBNetEventSetAddTCPSocketEntry(eventSet, s);
        owners[entry] = owner;
        return entry;
    }
    void removeTCPSocketEntry(QBNetEventSetEntry* entry) override {
        owners.erase(entry);
        QBNetEventSetRemoveEntry(entry, eventSet);
    }
    void addShutdownSocket(const std::string& lastMessage, QBNetTcpSocket* s) override {
        shutdownSockets.emplace_back(lastMessage, s);
    }
    // What the engine's pass does with its shutdown list: writes each last message and closes
    // the socket. The list keeps the messages, with null sockets.
    void flushShutdownSockets() {
        for (auto& shutdown : shutdownSockets) {
            if (shutdown.second != nullptr) {
                std::string message = shutdown.first;
                QBNetTcpSocketSendString(shutdown.second, message);
                QBNetTcpSocketClose(shutdown.second);
                shutdown.second = nullptr;
            }
        }
    }

    // One call of the switch operations: what was asked, in order.
    struct SwitchCall {
        std::string operation, version, masterVersion, peer;
        int type;
        bool operator==(const SwitchCall&) const = default;
    };
    bool validateSourceSwitch(const std::string& newVersion, bool fennic,
                              const std::string& masterVersion) override {
        switchCalls.push_back(
            {fennic ? "validate Fennic" : "validate QBP", newVersion, masterVersion, "", -1});
        return switchAccepted;
    }
    bool switchQbpSource(const std::string& newVersion, const std::string& masterVersion,
                         const std::string& peer, QBNetTcpSocket* s) override {
        switchCalls.push_back({"switch QBP", newVersion, masterVersion, peer, -1});
        if (switchTaken) {
            switchedQbpSockets.push_back(s);
        }
        return switchTaken;
    }
    bool switchFennicSource(const std::string& newVersion, const std::string& masterVersion,
                            ICLIMegaSocket* s) override {
        switchCalls.push_back({"switch Fennic", newVersion, masterVersion, "", -1});
        if (switchTaken) {
            switchedMegaSockets.push_back(s);
        }
        return switchTaken;
    }
    int sendFennicSWITCH(const std::string& version, ICLIMegaSocket*, int type) override {
        switchCalls.push_back({"send SWITCH", version, "", "", type});
        return 1;
    }
    void closeMegaSocket(ICLIMegaSocket* s) override { closedMegaSockets.push_back(s); }

    // One call of acceptCONNECT or acceptHELPCONNECT.
    struct IncomingCall {
        std::string operation;  // "CONNECT" or "HELPCONNECT"
        std::string message;    // serialized
        QBNetTcpSocket* socket;
        bool accepted;
    };
    bool acceptCONNECT(const QBData& message, QBNetTcpSocket* s, std::string& reason) override {
        return _incoming("CONNECT", message, s, reason);
    }
    bool acceptHELPCONNECT(const QBData& message, QBNetTcpSocket* s, std::string& reason) override {
        return _incoming("HELPCONNECT", message, s, reason);
    }
    void clearAdded() override { ++clearAddedCalls; }
    CLIPersistentConnectionPool* getPersistentConnectionPool() override { return pool; }
    std::string getProxyServer() override { return proxyServer; }
    QBUrlCredentialsManager* getProxyCredentials() override { return proxyCredentials; }
    void addRequestTrackingHeaders(std::vector<std::pair<std::string, std::string>>& headers,
                                   CLIFileAttributes&) override {
        headers.insert(headers.end(), trackingHeaders.begin(), trackingHeaders.end());
    }
    void storeRequestTrackingHeadersResponse(const QBData& head, CLIFileAttributes&) override {
        trackedResponses.push_back(head.getMethod());
    }

    // Waits up to timeoutUsec and delivers the events to the owners, as the engine's dispatch
    // does; true when some event arrived.
    bool dispatch(int64_t timeoutUsec) {
        std::list<QBNetEvent> events;
        QBNetEventSetWait(eventSet, timeoutUsec, events);
        for (const QBNetEvent& event : events) {
            auto owner = owners.find(event.entry);
            if (owner != owners.end()) {
                owner->second->update((event.flags & QBNetEventReadable) != 0,
                                      (event.flags & QBNetEventWritable) != 0);
            }
        }
        return !events.empty();
    }

    QBNetEventSet* eventSet;
    std::map<QBNetEventSetEntry*, CLIDownloadManager::Peer*> owners;
    std::vector<std::pair<std::string, QBNetTcpSocket*>> shutdownSockets;
    CLIPersistentConnectionPool* pool = nullptr;  // borrowed
    std::string proxyServer;
    QBUrlCredentialsManager* proxyCredentials = nullptr;  // borrowed
    std::vector<std::pair<std::string, std::string>> trackingHeaders;
    std::vector<std::string> trackedResponses;  // status lines of the heads stored
    bool switchAccepted = true;
    bool switchTaken = true;
    std::vector<SwitchCall> switchCalls;
    std::vector<QBNetTcpSocket*> switchedQbpSockets;
    std::vector<ICLIMegaSocket*> switchedMegaSockets;
    std::vector<ICLIMegaSocket*> closedMegaSockets;
    bool acceptIncoming = true;
    std::string refusalReason = "refused by the test";
    std::vector<IncomingCall> incomingCalls;
    int clearAddedCalls = 0;

private:
    bool _incoming(const char* operation, const QBData& message, QBNetTcpSocket* s, std::string& reason) {
        incomingCalls.push_back({operation, message.serialize(), s, acceptIncoming});
        if (!acceptIncoming) {
            reason = refusalReason;
        }
        return acceptIncoming;
    }
};

class CLIFakeSourceFile : public ICLISourceFile {
public:
    struct Transfer {
        std::string kind;
        int64_t stateBytes, bytesReceived, bytesSent, elapsedUsec;
        int32_t status;
        bool overMega, isHttp;
    };

    int64_t getTargetDownloadSpeed() const override { return targetDownloadSpeed; }
    int64_t getTargetUploadSpeed() const override { return targetUploadSpeed; }
    int32_t getNumDLPeers() const override { return numDLPeers; }
    int32_t getNumULPeers() const override { return numULPeers; }
    int32_t getHttpSourceCount() const override { return httpSourceCount; }
    ICLISourceEngine& getDownloadManager() override { return engine; }
    std::string getUrl() const override { return "http://127.0.0.1/file.bin"; }

    // Bytes land at their offset in data; every call is counted, zero-length ones too.
    void write(const char* bytes, int64_t offset, int64_t length, CLIDownloadManager::Source*) override {
        ++writeCalls;
        if (length == 0) {
            ++emptyWrites;
        }
        if (data.size() < static_cast<size_t>(offset + length)) {
            data.resize(static_cast<size_t>(offset + length));
        }
        data.replace(static_cast<size_t>(offset), static_cast<size_t>(length), bytes,
                     static_cast<size_t>(length));
    }
    int64_t send(int64_t offset, int64_t length, QBNetTcpSocket* s) override {
        std::string range = content.substr(static_cast<size_t>(offset), static_cast<size_t>(length));
        return QBNetTcpSocketSendString(s, range);
    }
    CLIScheduler::SourceState* openSchedulerSourceState(CLIDownloadManager::Source*) override {
        if (refuseState) {
            return nullptr;
        }
        auto state = std::make_unique<CLIFakeSourceState>();
        CLIFakeSourceState* raw = state.get();
        raw->supply = &ranges;
        openStates.push_back(std::move(state));
        return raw;
    }
    void closeSchedulerSourceState(CLIScheduler::SourceState* state) override {
        closedStates.push_back(state);
    }
    void recordTransfer(const std::string& kind, int64_t stateBytes, int64_t bytesReceived, int64_t bytesSent,
                        int64_t elapsedUsec, int32_t status, bool overMega, bool isHttp) override {
        transfers.push_back(
            {kind, stateBytes, bytesReceived, bytesSent, elapsedUsec, status, overMega, isHttp});
    }

    int32_t getTargetHTTPCount() override { return targetHttpCount; }
    int64_t getPeerSpeed() override { return peerSpeed; }
    bool emptyNetwork() const override { return emptyNet; }
    bool cantConnect() const override { return cantConnectToPeers; }
    void recordPerformanceEvent(const std::string& name, int64_t value) override {
        performanceEvents.emplace_back(name, value);
    }
    bool onHTTPSuccess(const QBData& head, bool isIntegritySource, bool rangeRequested,
                       bool initialRange) override {
        successCalls.push_back({head.getMethod(), isIntegritySource, rangeRequested, initialRange});
        return acceptSuccess;
    }
    bool handleHttpUpdateResult(CLIDownloadManager::Source*,
                                const CLIDownloadManager::HttpUpdateResult& result) override {
        if (results.empty() || results.back() != &result) {
            results.push_back(&result);
        }
        return &result == &CLIDownloadManager::HttpUpdateResult::OK;
    }
    // The last result reported other than "Ok" (null when none).
    const CLIDownloadManager::HttpUpdateResult* lastFailure() const {
        for (auto it = results.rbegin(); it != results.rend(); ++it) {
            if (*it != &CLIDownloadManager::HttpUpdateResult::OK) {
                return *it;
            }
        }
        return nullptr;
    }

    void incrementDLPeerCount() override { ++numDLPeers; }
    void decrementDLPeerCount() override { --numDLPeers; }
    void incrementULPeerCount() override { ++numULPeers; }
    void decrementULPeerCount() override { --numULPeers; }
    // Blocks listed in failingBlocks fail; every block asked is recorded.
    bool verifyHashblock(int64_t block) override {
        verifiedBlocks.push_back(block);
        return std::find(failingBlocks.begin(), failingBlocks.end(), block) == failingBlocks.end();
    }
    void rescheduleNow() override { ++reschedules; }

    struct SuccessCall {
        std::string statusLine;
        bool integrity, rangeRequested, initialRange;
    };

    int32_t targetHttpCount = 1;
    int64_t peerSpeed = 0;
    bool emptyNet = false;
    bool cantConnectToPeers = false;
    bool acceptSuccess = true;
    bool refuseState = false;
    // The ranges the scheduler states hand out, shared by every state of the File.
    std::deque<CLIScheduler::ByteRange> ranges;
    std::vector<std::pair<std::string, int64_t>> performanceEvents;
    std::vector<SuccessCall> successCalls;
    // Results in order, a repeated one kept once.
    std::vector<const CLIDownloadManager::HttpUpdateResult*> results;
    int64_t targetDownloadSpeed = -1;
    int64_t targetUploadSpeed = -1;
    int32_t numDLPeers = 0;
    int32_t numULPeers = 0;
    int32_t httpSourceCount = 0;
    CLIFakeSourceEngine engine;
    std::string data;
    std::string content;  // what send serves
    int writeCalls = 0;
    int emptyWrites = 0;
    std::vector<std::unique_ptr<CLIFakeSourceState>> openStates;
    std::vector<CLIScheduler::SourceState*> closedStates;
    std::vector<Transfer> transfers;
    std::vector<int64_t> failingBlocks;
    std::vector<int64_t> verifiedBlocks;
    int reschedules = 0;
};
