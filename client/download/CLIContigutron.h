// The scheduler of a normal download. It hands each source a number of blocks proportional to
// the source's measured speed, in file order from the front, so that the file fills
// contiguously from its start; keeps peers away from the leading blocks that only HTTP may
// deliver and from hash blocks that cannot be verified yet (or that a peer lacks); and, when
// nothing is left to hand out, lets a source take work from slower ones (the endgame: HTTP
// sources take only from peers, peers from anyone).
//
// Every block not yet downloaded is either in the unassigned list or in exactly one source's
// assignment, and a state's assigned block count is the sum of its assignment's lengths.
// Blocks a source already requested may still arrive after the endgame gave them to another
// source; they are then counted once.
//
// Created by the File once the file size and the hash-block size are known, and rebuilt from
// the partial file's block map on its first reset. Owns its source states
// (CLIContigutronSourceState.h) until closeSource. Download-manager thread only, under the
// engine's lock. Messages go to CLI_SCHEDULER_CONTIGUTRON.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "CLIBlockRange.h"
#include "CLIScheduler.h"

class CLIContigutron : public CLIScheduler {
public:
    class ContigutronSourceState;

    static constexpr int32_t MIN_SPEED = 2048;
    static constexpr int32_t MIN_INITIAL_RATE = 8192;

    // fileSize and hashBlockSize must be positive. httpOnlyBlocks leading blocks are left to HTTP
    // sources; the url is for log texts. Runs the first reset with the block map.
    CLIContigutron(ICLISchedulerController* controller, int64_t fileSize, int64_t hashBlockSize,
                   int32_t startBlock, const std::vector<uint8_t>& blockMap, int32_t httpOnlyBlocks,
                   bool restreaming, bool useEndgameV2, int32_t minSizeCountBeforeWarn,
                   bool increaseLoggingOnMinSizeWarn, const std::string& url);
    ~CLIContigutron() override;

    SourceState* openSource(const std::string& name, bool isPeer, int32_t speedHint) override;
    void closeSource(SourceState* state) override;
    void reset(int32_t startBlock, const std::vector<uint8_t>& blockMap) override;
    void updateSpeeds() override;
    int64_t getProgress() override;
    // Bytes found present at the first reset plus unique bytes received since.
    int64_t getByteCount() override { return _initialBytes + _uniqueFileBytesRecv; }

    // The File keeps this in step with whether the download still lacks its HTTP-only bytes.
    void setRestreaming(bool restreaming) { _restreaming = restreaming; }

    const BlockRangeList& getDownloadedBlockRangeList() const { return _downloadedBlockRangeList; }
    const BlockRangeList& getUnassignedBlockRangeList() const { return _unassignedBlockRangeList; }
    int32_t getBlocksLeft() const { return _blocksLeft; }
    int32_t getTotalSpeed() const { return _totalSpeed; }
    int32_t getStartBlock() const { return _startBlock; }
    int64_t getInitialBytes() const { return _initialBytes; }
    int32_t getSmallRangeCount() const { return _smallRangeCount; }
    // The open states, in the order the endgame visits them.
    std::vector<ContigutronSourceState*> getSourceStates() const;

private:
    friend class ContigutronSourceState;

    // The reset's steps.
    void _classifyHashblocks(std::vector<bool>& hashblockDownloaded);
    void _restoreFromBlockMap(int32_t startBlock, const std::vector<uint8_t>& blockMap,
                              const std::vector<bool>& hashblockDownloaded);
    void _closeRestoredRun(const BlockRange& run);

    // Gives the state blocks up to its share of the remaining work, then runs the endgame.
    void _reschedule(ContigutronSourceState& state, bool allowEndgame, int32_t requestSize);
    // Fits a range to what the source may fetch; false when it may take none of it.
    bool _adjustBlockRangeForSource(ContigutronSourceState& state, BlockRange& range);
    bool _cutAfter(int32_t lastGood, BlockRange& range);
    void _addBlockRangeToSource(const BlockRange& range, ContigutronSourceState& state, int32_t requestSize,
                                bool scavenged);
    void _warnSmallRanges(int32_t requestSize, bool scavenged);
    std::string _unassignedRangeStats() const;
    void _endgameV1(ContigutronSourceState& state, int32_t target, int32_t requestSize);
    void _endgameV2(ContigutronSourceState& state, int32_t target, int32_t requestSize);
    // Moves up to quota blocks from the end of the victim's assignment to the state; returns
    // how many moved.
    int32_t _steal(ContigutronSourceState& state, ContigutronSourceState& victim, int32_t quota,
                   int32_t requestSize, bool v2);
    // The state's speed in bytes per second, at least MIN_SPEED; sample first takes a rate sample.
    static int32_t _currentSpeed(ContigutronSourceState& state, bool sample);

    // The scheduler's part of receiving a block and of HAS bits.
    bool _onRecvBlock(ContigutronSourceState& state, int32_t block);
    void _setHas(ContigutronSourceState& state, const uint8_t* bytes, int32_t byteCount, int32_t blockOffset);
    // Takes the blocks out of the state's requested blocks; returns how many were there.
    static int32_t _cancelBlocks(ContigutronSourceState& state, int64_t offset, int64_t length);

    std::map<SourceState*, std::unique_ptr<ContigutronSourceState>> _sourceStates;
    BlockRangeList _downloadedBlockRangeList;
    BlockRangeList _unassignedBlockRangeList;
    int32_t _startBlock = 0;
    int32_t _blocksLeft = 0;
    int32_t _totalSpeed = 0;
    int32_t _resetCount = -1;
    int64_t _initialBytes = 0;
    int32_t _httpOnlyBlocks;
    bool _restreaming;
    bool _useEndgameV2;
    int32_t _smallRangeCount = 0;
    int32_t _minSizeCountBeforeWarn;
    bool _increaseLoggingOnMinSizeWarn;
    std::string _url;
};
