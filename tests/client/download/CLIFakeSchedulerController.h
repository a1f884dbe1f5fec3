// Test double of the File as a scheduler's controller: which hash blocks are downloaded, have a
// known hash or are unverifiable is set by the test, and the notifications are recorded.
#pragma once

#include <cstdint>
#include <set>
#include <utility>
#include <vector>

#include "ICLISchedulerController.h"

class CLIFakeSchedulerController : public ICLISchedulerController {
public:
    explicit CLIFakeSchedulerController(int64_t hashBlockSize = 1024 * 1024) : hashBlockSize(hashBlockSize) {}

    bool isBlockDownloaded(int32_t block, bool verified) override {
        const int32_t hashblock = static_cast<int32_t>(static_cast<int64_t>(block) * 1024 / hashBlockSize);
        return (verified ? verifiedHashblocks : downloadedHashblocks).count(hashblock) != 0;
    }
    bool hasHashForHashblock(int32_t hashblock) override {
        return allHashesKnown || knownHashes.count(hashblock) != 0;
    }
    bool isHashblockUnverifiable(int32_t hashblock) override { return unverifiable.count(hashblock) != 0; }
    void onContiguousBlockDownloaded(int32_t block) override { contiguousCalls.push_back(block); }
    void onHashblockDownloaded(int32_t hashblock, bool initializing) override {
        hashblockCalls.emplace_back(hashblock, initializing);
        if (completedAreDownloaded) {
            downloadedHashblocks.insert(hashblock);
        }
    }

    int64_t hashBlockSize;
    std::set<int32_t> downloadedHashblocks;
    std::set<int32_t> verifiedHashblocks;
    std::set<int32_t> knownHashes;
    bool allHashesKnown = false;
    std::set<int32_t> unverifiable;
    std::vector<int32_t> contiguousCalls;
    std::vector<std::pair<int32_t, bool>> hashblockCalls;
    // When set, a hash block reported complete counts as downloaded from then on (as the File
    // does once it verified it).
    bool completedAreDownloaded = false;
};
