// The scheduler of a download's integrity source: one HTTP source whose only job is to learn
// the expected hashes of the hash blocks whose hash is still unknown, by asking for one byte at
// the start of each such hash block (the hashes come in the response headers). Hash block 0 is
// asked for last, as long as its hash is unknown.
//
// The hash blocks still to ask for are held as one bit each (a download of 1024-byte hash blocks
// may have millions), after the few ranges that closed sources gave back; so are the hash blocks
// whose first block has come: one bit for each hash block of the file, and a short list of the
// blocks that lie elsewhere (an origin's answer at another offset, one before the sizes were
// known). What a running download holds here grows by two bits a hash block, never by a list
// element.
//
// Created by the File together with the integrity source, without sizes; setSizes schedules
// once the sizes are known. Owns its source states (CLIIntegritySchedulerSourceState.h). Peer
// sources never use it. Download-manager thread only, under the engine's lock. Messages go to
// CLI_SCHEDULER_INTEGRITY.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "CLIBlockRange.h"
#include "CLIScheduler.h"

class CLIIntegrityScheduler : public CLIScheduler {
public:
    class IntegritySchedulerSourceState;

    explicit CLIIntegrityScheduler(ICLISchedulerController* controller);
    ~CLIIntegrityScheduler() override;

    // Stores the sizes and, when the file spans more than one hash block and nothing is
    // scheduled yet, schedules from startBlock (from hash block 1 when it is 0).
    void setSizes(int64_t fileSize, int64_t hashBlockSize, int32_t startBlock);

    SourceState* openSource(const std::string& name, bool isPeer, int32_t speedHint) override;
    void closeSource(SourceState* state) override;
    // One single-block range for the start of every hash block from startBlock on whose hash
    // is unknown and that is not unverifiable; the block map is not read.
    void reset(int32_t startBlock, const std::vector<uint8_t>& blockMap) override;
    void updateSpeeds() override {}
    int64_t getProgress() override;
    // Always 0: this scheduler counts no unique bytes.
    int64_t getByteCount() override { return _uniqueFileBytesRecv; }

    // The ranges still to hand out, in the order they go: the ones closed sources gave back, then
    // one single-block range for each hash block the last reset left to ask for.
    BlockRangeList getUnassignedBlockRangeList() const;
    // The blocks received so far, as sorted runs of neighbouring blocks (BlockRange::add's form);
    // made from the bits on each call.
    BlockRangeList getDownloadedBlockRangeList() const;
    int32_t getBlocksLeft() const { return _blocksLeft; }

private:
    // Assigns the state at most one more range: the first unassigned one, else the start of
    // hash block 0 while its hash is unknown.
    void _reschedule(IntegritySchedulerSourceState& state);
    // Receiving a block for a state: the scheduler's bookkeeping.
    void _onRecvBlock(IntegritySchedulerSourceState& state, int32_t block);
    // Whether nothing is left to hand out; moves _pendingNext to the next pending request.
    bool _nothingUnassigned();
    // Takes the next range to hand out; there must be one.
    BlockRange _takeUnassigned();
    // The received blocks: whether one is among them; records one, true when it is new.
    bool _received(int64_t block) const;
    bool _receive(int64_t block);
    // Whether the block is one of a hash block's first blocks that the bits hold (once the sizes
    // gave them their grid); whether its bit is set.
    bool _onReceivedGrid(int64_t block) const;
    bool _receivedBit(int64_t block) const;
    // The first block of the run of received blocks that holds the (received) block.
    int64_t _receivedRunStart(int64_t block) const;

    std::map<SourceState*, std::unique_ptr<IntegritySchedulerSourceState>> _sourceStates;
    // The received blocks: bit h of _receivedBits for block h × _receivedStep (the first block of
    // hash block h, for h below _receivedHashblocks: the grid is set by the first sizes that
    // give one, and the bits are made with the first block on it); every other block in
    // _receivedElsewhere (sorted, merged). _lastReceived is the largest received block and
    // _lastRunStart the first of the run of neighbouring received blocks that ends there:
    // progress reads them.
    std::vector<uint64_t> _receivedBits;
    int64_t _receivedStep = 0;
    int64_t _receivedHashblocks = 0;
    BlockRangeList _receivedElsewhere;
    bool _anyReceived = false;
    int64_t _lastReceived = 0;
    int64_t _lastRunStart = 0;
    // Given back by closed sources; handed out before the pending requests.
    BlockRangeList _returnedBlockRangeList;
    // The pending requests: bit k set asks for block _pendingFirst + k × _pendingStep (the start
    // of a hash block whose hash the last reset found unknown); no bit below _pendingNext is set.
    std::vector<uint64_t> _pendingBits;
    int64_t _pendingFirst = 0;
    int64_t _pendingStep = 1;
    int64_t _pendingNext = 0;
    int32_t _startBlock = 0;
    int32_t _blocksLeft = 0;
};
