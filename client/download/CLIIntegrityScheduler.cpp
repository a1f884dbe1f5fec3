/*
 * Hands out single-block requests, one for each hash block whose hash the controller lacks, and
 * records which blocks have come in. setSizes stores the sizes and calls reset, which fills
 * _pendingBits and gives each open source one range; _reschedule takes further ranges through
 * _nothingUnassigned and _takeUnassigned, in that order. Ranges of a closed source return to a
 * list that is served before the bits. Arrivals enter through _onRecvBlock and end in either
 * _receivedBits or _receivedElsewhere, so questions about received blocks must consult both.
 * getProgress reads the last run, which _receive keeps up to date.
 */
#include "CLIIntegrityScheduler.h"

#include <algorithm>
#include <bit>

#include "CLIIntegritySchedulerSourceState.h"
#include "ICLISchedulerController.h"
#include "QBLog.h"
#include "QBTimeClock.h"

CLIIntegrityScheduler::CLIIntegrityScheduler(ICLISchedulerController* controller)
    : CLIScheduler(controller, 0, 0, 0) {}

// Defined here because the map owns IntegritySchedulerSourceState objects, whose full definition
// comes from the header included above.
CLIIntegrityScheduler::~CLIIntegrityScheduler() = default;

void CLIIntegrityScheduler::setSizes(int64_t fileSize, int64_t hashBlockSize, int32_t startBlock) {
    _fileSize = fileSize;
    _hashBlockSize = hashBlockSize;
    // The grid is fixed by the first usable sizes. Changing the step later would make the bits
    // already set stand for other blocks.
    if (_receivedStep == 0 && fileSize > 0 && hashBlockSize > 0) {
        // The grid of the received bits: each hash block's first block. Blocks received before it
        // stay where they are (in the list).
        _receivedStep = (hashBlockSize + BLOCK_SIZE - 1) / BLOCK_SIZE;
        _receivedHashblocks = (fileSize + hashBlockSize - 1) / hashBlockSize;
    }
    // A file that fits in one hash block gets no schedule, and the second test keeps a repeated
    // call from throwing away requests that still wait to be handed out.
    if (hashBlockSize < fileSize && _nothingUnassigned()) {
        reset(startBlock > 0 ? startBlock : static_cast<int32_t>(hashBlockSize / BLOCK_SIZE), {});
    }
}

CLIScheduler::SourceState* CLIIntegrityScheduler::openSource(const std::string& name, bool isPeer, int32_t) {
    QBLOG(CLI_SCHEDULER_INTEGRITY, INFO, "Opening integrity source '", name, "'.");
    auto state = std::make_unique<IntegritySchedulerSourceState>(*this, name, _fileSize, isPeer);
    // The raw pointer is taken before the move empties state; it serves as the map key and as the
    // caller's handle, while the map keeps ownership.
    SourceState* key = state.get();
    _sourceStates.emplace(key, std::move(state));
    return key;
}

void CLIIntegrityScheduler::closeSource(SourceState* state) {
    // The pointer is only compared with the keys, not dereferenced, so an unknown one ends in a
    // warning.
    auto it = _sourceStates.find(state);
    if (it == _sourceStates.end()) {
        QBLOG(CLI_SCHEDULER_INTEGRITY, WARN, "Cannot close a source that this scheduler did not open.");
        return;
    }
    IntegritySchedulerSourceState& closing = *it->second;
    QBLOG(CLI_SCHEDULER_INTEGRITY, INFO, "Closing source '", closing._name,
          "', blocks left: ", static_cast<unsigned long>(closing._assignedBlockRangeList.size()));
    // Must come before the erase, which destroys the source's list. Splicing moves the ranges to
    // the front, so the most recently closed source's work is handed out first; no other source is
    // given it here.
    _returnedBlockRangeList.splice(_returnedBlockRangeList.begin(), closing._assignedBlockRangeList);
    _sourceStates.erase(it);
}

// A file size of 0 leaves the old schedule untouched, whereas the other unusable values are
// detected only after the waiting requests have been dropped. The block map argument is ignored.
void CLIIntegrityScheduler::reset(int32_t startBlock, const std::vector<uint8_t>&) {
    if (_fileSize == 0) {
        QBLOG(CLI_SCHEDULER_INTEGRITY, INFO, "Scheduler cannot be reset without a file size.");
        return;
    }
    _blocksLeft = 0;
    _returnedBlockRangeList.clear();
    // Swapping with an empty vector releases the memory, which clear would keep.
    std::vector<uint64_t>().swap(_pendingBits);
    _pendingNext = 0;
    QBLOG(CLI_SCHEDULER_INTEGRITY, INFO, "Resetting integrity scheduler with startBlock ", startBlock);
    if (_hashBlockSize <= 0 || _fileSize < 0 || startBlock < 0) {
        QBLOG(CLI_SCHEDULER_INTEGRITY, WARN, "Cannot schedule with file size ",
              static_cast<long long>(_fileSize), ", hash block size ", static_cast<long long>(_hashBlockSize),
              " and start block ", startBlock, ".");
        return;
    }

    // One request per hash block, each the hash block's first block, in file order. They are
    // never merged: with 1024-byte hash blocks they touch, and every request must stay one byte.
    const int64_t blocksPerHashblock = _blocksInHashblockAt(0);
    const int64_t blockCount = (_fileSize + BLOCK_SIZE - 1) / BLOCK_SIZE;
    _pendingFirst = startBlock;
    _pendingStep = blocksPerHashblock;
    if (startBlock < blockCount) {
        // Rounds up to count each start block below the end of the file: with 100 blocks, start
        // block 16 and 16 blocks per hash block, (84 + 15) / 16 = 6, for blocks 16, 32, 48, 64, 80
        // and 96.
        const int64_t steps = (blockCount - startBlock + blocksPerHashblock - 1) / blocksPerHashblock;
        _pendingBits.assign(static_cast<size_t>((steps + 63) / 64), 0);
        for (int64_t k = 0; k < steps; ++k) {
            const int64_t i = startBlock + k * blocksPerHashblock;
            const int32_t hashblock = static_cast<int32_t>(i * BLOCK_SIZE / _hashBlockSize);
            // A hash block that is known or unverifiable leaves its bit at 0, so the position of a
            // bit always gives its block without a separate index.
            if (!_controller->hasHashForHashblock(hashblock) &&
                !_controller->isHashblockUnverifiable(hashblock)) {
                _pendingBits[static_cast<size_t>(k / 64)] |= uint64_t{1} << (k % 64);
                ++_blocksLeft;
            }
        }
    }

    _startBlock = startBlock;
    const int64_t now = QBGetTimeUsec();
    // Ranges assigned under the old schedule are dropped, as the new bits already cover what is
    // still unknown from startBlock on. Each source then gets at most one range. The map is
    // ordered by pointer, so which source gets the first request is not fixed.
    for (auto& [key, state] : _sourceStates) {
        state->_assignedBlockRangeList.clear();
        state->_assignedBlockCount = 0;
        state->_lastRecvTime = now;
        _reschedule(*state);
    }
}

int64_t CLIIntegrityScheduler::getProgress() {
    // Once block 0 is the first received block: up to the end of the hash block that the last run
    // of neighbouring received blocks starts in (the start of the last hash block asked for, when
    // hash blocks are larger than a block).
    const bool startsAtZero =
        _received(0) && (_receivedElsewhere.empty() || _receivedElsewhere.front().offset >= 0);
    if (!startsAtZero || _hashBlockSize == 0) {
        return 0;
    }
    // With 16 blocks per hash block and blocks 0, 16 and 32 received, the last run starts at 32,
    // so progress is the size of 32 blocks plus one hash block, capped at the file size because
    // the last hash block may be short.
    return std::min(_fileSize, _lastRunStart * BLOCK_SIZE + _hashBlockSize);
}

void CLIIntegrityScheduler::_reschedule(IntegritySchedulerSourceState& state) {
    BlockRange range;
    // This call is more than a test: it also places _pendingNext on a set bit, which
    // _takeUnassigned relies on.
    if (_nothingUnassigned()) {
        if (_controller->hasHashForHashblock(0) || _controller->isHashblockUnverifiable(0)) {
            return;
        }
        // Block 0 is not marked as handed out anywhere, so several sources may hold it at once,
        // and it is offered again until its hash is known or it turns out unverifiable.
        range = BlockRange{0, 1};
    } else {
        range = _takeUnassigned();
    }
    state._assignedBlockRangeList.push_back(range);
    state._assignedBlockCount += range.length;
    QBLOG(CLI_SCHEDULER_INTEGRITY, INFO, "Added blockrange offset='", range.offset, "', length='",
          range.length, "' to blockrange list for integrity source '", state._name, "'.");
}

bool CLIIntegrityScheduler::_nothingUnassigned() {
    if (!_returnedBlockRangeList.empty()) {
        return false;
    }
    // Whole empty words are passed over at once, so that handing out every request of a download
    // reads each word once.
    const int64_t words = static_cast<int64_t>(_pendingBits.size());
    while (_pendingNext < words * 64) {
        // The shift drops the bits below _pendingNext, so the trailing zeros give the distance to
        // the next request: at position 5 with bit 9 set, rest has 4 trailing zeros and the
        // position becomes 9. An empty rest moves it to the next word, from 5 to 64.
        const uint64_t rest = _pendingBits[static_cast<size_t>(_pendingNext / 64)] >> (_pendingNext % 64);
        if (rest != 0) {
            _pendingNext += std::countr_zero(rest);
            return false;
        }
        _pendingNext = (_pendingNext / 64 + 1) * 64;
    }
    std::vector<uint64_t>().swap(_pendingBits);  // all handed out
    _pendingNext = 0;
    return true;
}

BlockRange CLIIntegrityScheduler::_takeUnassigned() {
    if (!_returnedBlockRangeList.empty()) {
        const BlockRange range = _returnedBlockRangeList.front();
        _returnedBlockRangeList.pop_front();
        return range;
    }
    // The bit is cleared and the position moved past it, which keeps the rule that no bit below
    // _pendingNext is set. With _pendingFirst 16, _pendingStep 16 and position 2, the range is
    // block 48.
    _pendingBits[static_cast<size_t>(_pendingNext / 64)] &= ~(uint64_t{1} << (_pendingNext % 64));
    const BlockRange range{static_cast<int32_t>(_pendingFirst + _pendingNext * _pendingStep), 1};
    ++_pendingNext;
    return range;
}

BlockRangeList CLIIntegrityScheduler::getUnassignedBlockRangeList() const {
    BlockRangeList list = _returnedBlockRangeList;
    // Only reads the bits, so listing the ranges does not use them up; the cost grows with the
    // number of positions left, not with the number of set bits.
    for (int64_t k = _pendingNext; k < static_cast<int64_t>(_pendingBits.size()) * 64; ++k) {
        if ((_pendingBits[static_cast<size_t>(k / 64)] >> (k % 64)) & 1) {
            list.push_back(BlockRange{static_cast<int32_t>(_pendingFirst + k * _pendingStep), 1});
        }
    }
    return list;
}

void CLIIntegrityScheduler::_onRecvBlock(IntegritySchedulerSourceState& state, int32_t block) {
    if (BlockRange::remove(state._assignedBlockRangeList, block, 1) == 1) {
        QBLOG(CLI_SCHEDULER_INTEGRITY, TRACE, "Expected block '", block, "' downloaded by source '",
              state._name, "'.");
        state._assignedBlockCount -= 1;
    } else {
        QBLOG(CLI_SCHEDULER_INTEGRITY, INFO, "Unexpected block '", block, "' downloaded by source '",
              state._name, "'.");
    }
    // A block that was not assigned to this source is still recorded. _receive returns false for a
    // repeat, so a block that arrives twice lowers _blocksLeft once.
    if (_receive(block)) {
        QBLOG(CLI_SCHEDULER_INTEGRITY, INFO, "Block '", block, "' downloaded by integrity source '",
              state._name, "'.");
        _blocksLeft -= 1;
    }
}

bool CLIIntegrityScheduler::_onReceivedGrid(int64_t block) const {
    // The step is tested first because it is 0 until sizes are known and is then used as a
    // divisor. The upper limit keeps later indexes inside _receivedBits.
    return _receivedStep > 0 && block >= 0 && block % _receivedStep == 0 &&
           block / _receivedStep < _receivedHashblocks;
}

bool CLIIntegrityScheduler::_receivedBit(int64_t block) const {
    if (!_onReceivedGrid(block)) {
        return false;
    }
    const int64_t h = block / _receivedStep;
    // The size test also covers the time before the first block on the grid, when the vector is
    // still empty.
    return static_cast<size_t>(h / 64) < _receivedBits.size() &&
           ((_receivedBits[static_cast<size_t>(h / 64)] >> (h % 64)) & 1) != 0;
}

bool CLIIntegrityScheduler::_received(int64_t block) const {
    // The list is searched even for a block on the grid, since it may have arrived before the grid
    // existed. The range test guards the narrowing cast, as _receivedRunStart asks about the block
    // one below its position.
    return _receivedBit(block) || (block >= INT32_MIN && block <= INT32_MAX &&
           BlockRange::contains(_receivedElsewhere, static_cast<int32_t>(block), 1));
}

bool CLIIntegrityScheduler::_receive(int64_t block) {
    if (_received(block)) {
        return false;
    }
    if (_onReceivedGrid(block)) {
        if (_receivedBits.empty()) {
            // Sized once for the whole file, so later blocks on the grid need no further
            // allocation. With a step of 16, block 48 sets bit 3, while block 50 goes to the list.
            _receivedBits.assign(static_cast<size_t>((_receivedHashblocks + 63) / 64), 0);
        }
        const int64_t h = block / _receivedStep;
        _receivedBits[static_cast<size_t>(h / 64)] |= uint64_t{1} << (h % 64);
    } else {
        BlockRange received{static_cast<int32_t>(block), 1};
        BlockRange::add(_receivedElsewhere, received);
    }
    // The last run: a block past the last one starts a new run unless it is the next one; one
    // just before the last run's start joins it, and with it the run below it.
    if (!_anyReceived || block > _lastReceived) {
        if (!_anyReceived || block != _lastReceived + 1) {
            _lastRunStart = block;
        }
        _lastReceived = block;
        _anyReceived = true;
    } else if (block == _lastRunStart - 1) {
        // Example: after 5, 6 and 8 the last run starts at 8. When 7 arrives it closes the gap,
        // and the search down from 7 moves the start to 5. The block has to be recorded before
        // this call, which expects to find it among the received ones.
        _lastRunStart = _receivedRunStart(block);
    }
    return true;
}

// A run may pass from the bits to the list and back, so each round jumps to the start of the
// stretch in one store and then looks for the block just below it in both.
int64_t CLIIntegrityScheduler::_receivedRunStart(int64_t block) const {
    for (int64_t at = block;;) {
        if (_receivedStep == 1 && _receivedBit(at)) {
            // Neighbouring bits are neighbouring blocks: the run's bits are passed over a word at
            // a time.
            int64_t word = at / 64;
            const int bit = static_cast<int>(at % 64);
            // Keeps the unset bits at or below the position. Bit 63 has its own case because
            // shifting a 64-bit value by 64 is undefined.
            uint64_t unset = ~_receivedBits[static_cast<size_t>(word)] &
                             (bit == 63 ? ~uint64_t{0} : (uint64_t{1} << (bit + 1)) - 1);
            while (unset == 0 && word > 0) {
                --word;
                unset = ~_receivedBits[static_cast<size_t>(word)];
            }
            // The run starts just above the highest unset bit: with bits 3 to 10 set and a
            // position of 10, that is bit 2, so the start is 3. If no unset bit is left down to
            // word 0, the run starts at block 0.
            at = unset == 0 ? 0 : word * 64 + (63 - std::countl_zero(unset)) + 1;
        } else {
            for (const BlockRange& range : _receivedElsewhere) {
                if (range.offset <= at && at < range.end()) {
                    at = range.offset;
                    break;
                }
            }
        }
        if (!_received(at - 1)) {
            return at;
        }
        --at;
    }
}

BlockRangeList CLIIntegrityScheduler::getDownloadedBlockRangeList() const {
    // The bits' blocks and the list's runs, merged in block order.
    BlockRangeList list;
    const auto append = [&list](int64_t offset, int64_t length) {
        // Ranges that touch or overlap the last one extend it. This works only because the calls
        // come in rising order of offset, so comparing with the last entry is enough.
        if (!list.empty() && list.back().end() >= offset) {
            list.back().length = static_cast<int32_t>(std::max<int64_t>(list.back().end(), offset + length) -
                                                      list.back().offset);
        } else {
            list.push_back(BlockRange{static_cast<int32_t>(offset), static_cast<int32_t>(length)});
        }
    };
    auto elsewhere = _receivedElsewhere.begin();
    for (size_t word = 0; word < _receivedBits.size(); ++word) {
        // bits & (bits - 1) clears the lowest set bit, so the loop runs once for each received
        // block and not for all 64 positions.
        for (uint64_t bits = _receivedBits[word]; bits != 0; bits &= bits - 1) {
            const int64_t block = (static_cast<int64_t>(word) * 64 + std::countr_zero(bits)) * _receivedStep;
            // List ranges that start before this block go in first, which keeps the merged output
            // sorted.
            for (; elsewhere != _receivedElsewhere.end() && elsewhere->offset < block; ++elsewhere) {
                append(elsewhere->offset, elsewhere->length);
            }
            append(block, 1);
        }
    }
    // Adds the ranges that lie after the last set bit, or the whole list when there are no bits.
    for (; elsewhere != _receivedElsewhere.end(); ++elsewhere) {
        append(elsewhere->offset, elsewhere->length);
    }
    return list;
}
