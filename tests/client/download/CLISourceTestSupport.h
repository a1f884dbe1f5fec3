// Test doubles for the sources: a File that records what its sources write, send, record and ask
// of the scheduler; a download manager over a real event set; a scheduler state whose counts and
// rate the test sets and which records the ranges given back.
#pragma once

#include <algorithm>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "CLISchedulerSourceState.h"
#include "CLISource.h"
#include "ICLISourceEngine.h"
#include "ICLISourceFile.h"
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

    bool getRangeRequest(CLIScheduler::ByteRange& out, bool, int32_t) override {
        out.offset = -1;
        return false;
    }
    bool getRangeRequest(BlockRangeList&) override { return false; }
    void cancelRange(const CLIScheduler::ByteRange& range) override { cancelled.push_back(range); }
    int64_t getRequestLimit() override { return -1; }
    void setHas(const uint8_t*, int32_t, int32_t) override {}

    void setFileBytesRecv(int64_t bytes) { _fileBytesRecv = bytes; }
    void setRate(double rate) { _rate.rate = rate; }

    std::vector<CLIScheduler::ByteRange> cancelled;

protected:
    bool _onRecvBlock(int32_t) override { return true; }
};

// The download manager's socket side over a real event set. Shut-down sockets are kept, with
// their last message, until the fake is destroyed. Switches are answered by switchAccepted
// (validation) and switchTaken (the hand-over) and recorded; a QBP socket handed over is kept
// and closed with the fake.
class CLIFakeSourceEngine : public ICLISourceEngine {
public:
    CLIFakeSourceEngine() : eventSet(QBNetEventSetOpen()) {}
    ~CLIFakeSourceEngine() override {
        for (auto& shutdown : shutdownSockets) {
            QBNetTcpSocketClose(shutdown.second);
        }
        for (QBNetTcpSocket* s : switchedQbpSockets) {
            QBNetTcpSocketClose(s);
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

    // One call of the switch operations: what was asked, in order.
    struct SwitchCall {
        std::string operation, version, masterVersion, peer;
        int type;
        bool operator==(const SwitchCall&) const = default;
    };
    bool validateSourceSwitch(const std::string& newVersion, bool fennic, const std::string& masterVersion) override {
        switchCalls.push_back({fennic ? "validate Fennic" : "validate QBP", newVersion, masterVersion, "", -1});
        return switchAccepted;
    }
    bool switchQbpSource(const std::string& newVersion, const std::string& masterVersion, const std::string& peer,
                         QBNetTcpSocket* s) override {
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
    bool switchAccepted = true;
    bool switchTaken = true;
    std::vector<SwitchCall> switchCalls;
    std::vector<QBNetTcpSocket*> switchedQbpSockets;
    std::vector<ICLIMegaSocket*> switchedMegaSockets;
    std::vector<ICLIMegaSocket*> closedMegaSockets;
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
        auto state = std::make_unique<CLIFakeSourceState>();
        CLIFakeSourceState* raw = state.get();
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
};
