// Stand-ins for what a Fennic source needs of the engine: a scheduler state that hands out a
// list of block ranges, a block sender that serves requests and WANT vectors in order, and a
// File over bytes in memory whose download manager owns a real Mega port.
#pragma once

#include <deque>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "../CLISourceTestSupport.h"
#include "CLIFennicPacket.h"
#include "CLIMegaPort.h"
#include "CLIMegaSocket.h"
#include "ICLIBlockSender.h"

namespace fennictest {

using P = CLIFennicPacket;

// Hands out its list of block ranges on every request, and says whether the source is needed.
class ListState : public CLIFakeSourceState {
public:
    bool getRangeRequest(BlockRangeList& out) override {
        out = ranges;
        return needed;
    }
    int64_t getRequestLimit() override { return requestLimit; }
    // The assignment as the scheduler keeps it: the ranges and their block count (which falls as
    // blocks arrive).
    void assign(const BlockRangeList& list) {
        ranges = list;
        _assignedBlockCount = 0;
        for (const BlockRange& r : list) {
            _assignedBlockCount += r.length;
        }
    }
    int64_t requestLimit = 1000000;
    void setHas(const uint8_t*, int32_t byteCount, int32_t blockOffset) override {
        hasCalls.emplace_back(byteCount, blockOffset);
    }
    BlockRangeList ranges;
    bool needed = true;
    std::vector<std::pair<int32_t, int32_t>> hasCalls;
};

// Serves requested ranges and WANT vectors in order; records what happened.
class FakeSender : public ICLIBlockSender {
public:
    void setWANTVector(uint32_t first, bool, const std::string& bits) override {
        queue.clear();
        for (size_t i = 0; i < bits.size() * 8; ++i) {
            if (P::testBit(bits, i)) {
                queue.push_back(first + static_cast<uint32_t>(i));
            }
        }
        ++wantVectors;
    }
    void clearRequests() override { queue.clear(); }
    void addRequest(uint32_t first, uint32_t count) override {
        for (uint32_t i = 0; i < count; ++i) {
            queue.push_back(first + i);
        }
    }
    bool getNextSendBlock(uint32_t& block, bool& fromWants) override {
        if (queue.empty()) {
            return false;
        }
        block = queue.front();
        queue.pop_front();
        fromWants = false;
        return true;
    }
    void onBlockSent(uint32_t block, bool) override { sent.push_back(block); }
    void onFeedback(uint32_t, int result) override { ++results[result]; }
    int64_t getBytesSent() const override { return static_cast<int64_t>(sent.size()) * 1024; }
    void logPerformance(int64_t, int64_t) override { ++performanceLogs; }

    std::deque<uint32_t> queue;
    std::vector<uint32_t> sent;
    int results[4] = {0, 0, 0, 0};
    int wantVectors = 0;
    int performanceLogs = 0;
};

class FennicEngine : public CLIFakeSourceEngine {
public:
    CLIMegaPort* getMegaPort() override { return port; }
    std::string getMegaConnectivity() override { return "me(lan:udp:127.0.0.1:1;symmetric:udp:127.0.0.1:2)"; }
    void countMegaConnection(const std::string& peer, bool success) override {
        counted.emplace_back(peer, success);
    }
    // Sends a real SWITCH, as the download manager does.
    int sendFennicSWITCH(const std::string& version, ICLIMegaSocket* s, int type) override {
        CLIFakeSourceEngine::sendFennicSWITCH(version, s, type);
        CLIMegaSocket* mega = static_cast<CLIMegaSocket*>(s);
        const std::string packet = P::buildSWITCH(type, version);
        if (packet.empty() || mega->getState() != CLIMegaSocket::ESTAB) {
            return -4;
        }
        return mega->queuedSend(packet.size(), packet.data());
    }
    CLIMegaPort* port = nullptr;
    std::vector<std::pair<std::string, bool>> counted;
};

class FennicFile : public CLIFakeSourceFile {
public:
    ICLISourceEngine& getDownloadManager() override { return fennicEngine; }
    CLIScheduler::SourceState* openSchedulerSourceState(CLIDownloadManager::Source*) override {
        auto state = std::make_unique<ListState>();
        state->assign(ranges);
        state->requestLimit = requestLimit;
        ListState* raw = state.get();
        states.push_back(std::move(state));
        return raw;
    }
    bool isFileDownloading() const override { return downloading; }
    bool read(char* out, int64_t offset, int64_t length) override {
        content.copy(out, static_cast<size_t>(length), static_cast<size_t>(offset));
        return true;
    }
    bool isBlockDownloaded(int64_t block, int64_t) override { return unverified.count(block) == 0; }
    void updatePeerSent(int64_t bytes) override { peerSent += bytes; }
    bool createHASVectors(std::vector<std::string>& vectors) override {
        ++hasCreated;
        vectors.clear();
        for (int i = 0; i < hasCopies; ++i) {
            vectors.push_back(P::buildHAS(static_cast<uint32_t>(i), 65536, std::string(1, '\x80')));
        }
        return true;
    }
    std::unique_ptr<ICLIBlockSender> createBlockSender(int64_t) override {
        if (noSender) {
            return nullptr;
        }
        auto sender = std::make_unique<FakeSender>();
        senders.push_back(sender.get());
        return sender;
    }
    ListState* state() const { return states.empty() ? nullptr : states.back().get(); }

    FennicEngine fennicEngine;
    BlockRangeList ranges;
    int64_t requestLimit = 1000000;  // what the states' getRequestLimit answers
    bool downloading = false;
    // The File cannot upload yet (its size is unknown).
    bool noSender = false;
    std::set<int64_t> unverified;
    int64_t peerSent = 0;
    int hasCreated = 0;
    int hasCopies = 1;
    std::vector<std::unique_ptr<ListState>> states;
    std::vector<FakeSender*> senders;  // owned by the sources
};

}  // namespace fennictest
