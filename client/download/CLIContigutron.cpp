/*
 * Shares the missing blocks of a file out among its open sources and keeps account of what has
 * arrived. _reschedule moves ranges from the unassigned list to a source's assigned list, sized by
 * the speeds of the last updateSpeeds call; closeSource and _setHas give ranges back. When nothing
 * is unassigned, an endgame moves blocks from other sources' assignments instead. _onRecvBlock
 * takes an arrived block out of its source's assignment, merges it into the sorted downloaded list
 * and tells the controller about the unbroken start of the file and about complete hash blocks.
 */
#include "CLIContigutron.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <iterator>

#include "CLIContigutronSourceState.h"
#include "CLITransferRate.h"
#include "ICLISchedulerController.h"
#include "QBCheck.h"
#include "QBLog.h"
#include "QBLogChannelConfig.h"
#include "QBLogMetaChannel.h"
#include "QBLogMetaChannelFilterToken.h"
#include "QBTimeClock.h"
#include "QBUrl.h"

namespace {

constexpr double MIN_WINDOW_SECONDS = 0.5;
constexpr double MAX_WINDOW_SECONDS = 4.0;
constexpr int64_t DEBUG_LOGGING_SECONDS = 32;
constexpr const char* DEBUG_META_CHANNEL = "CLI_DOWNLOAD_AND_SCHEDULERS";

// Rounds up, since a partial last block counts as a block: 2500 bytes are 3 blocks.
int64_t blocksIn(int64_t bytes) {
    return (bytes + CLIScheduler::BLOCK_SIZE - 1) / CLIScheduler::BLOCK_SIZE;
}

// Appends a range to a sorted list whose ranges all start before it, extending the last one
// when they touch.
void appendSorted(BlockRangeList& list, const BlockRange& range) {
    if (!list.empty() && list.back().end() == range.offset) {
        list.back().length += range.length;
    } else {
        list.push_back(range);
    }
}

// Takes [lo, hi) out of the element, which holds it; the element is split, shortened or erased.
void takeOut(BlockRangeList& list, BlockRangeList::iterator it, int32_t lo, int32_t hi) {
    const int32_t end = it->end();
    // Cutting 13 to 16 out of {10, 10} inserts {10, 3} in front and turns the element into {16,
    // 4}. The front part has to be written before it->offset changes. The iterator stays valid
    // only when blocks remain behind hi.
    if (lo > it->offset) {
        list.insert(it, BlockRange{it->offset, lo - it->offset});
    }
    if (hi < end) {
        it->offset = hi;
        it->length = end - hi;
    } else {
        list.erase(it);
    }
}

// Takes every block of [offset, offset + length) out of a list of disjoint ranges; returns how
// many there were.
int32_t takeOutOverlaps(BlockRangeList& list, int64_t offset, int64_t length) {
    int32_t removed = 0;
    const int64_t end = offset + length;
    for (auto it = list.begin(); it != list.end();) {
        const int32_t lo = static_cast<int32_t>(std::max<int64_t>(it->offset, offset));
        const int32_t hi = static_cast<int32_t>(std::min<int64_t>(it->end(), end));
        // Fetched before takeOut, which may erase the element; a front part that takeOut inserts
        // lies before it and is not visited again.
        auto next = std::next(it);
        if (lo < hi) {
            removed += hi - lo;
            takeOut(list, it, lo, hi);
        }
        it = next;
    }
    return removed;
}

std::string blocksAsBytes(int64_t blocks) {
    return QBBytesToString(blocks * CLIScheduler::BLOCK_SIZE);
}

}  // namespace

CLIContigutron::CLIContigutron(ICLISchedulerController* controller, int64_t fileSize, int64_t hashBlockSize,
                               int32_t startBlock, const std::vector<uint8_t>& blockMap,
                               int32_t httpOnlyBlocks, bool restreaming, bool useEndgameV2,
                               int32_t minSizeCountBeforeWarn, bool increaseLoggingOnMinSizeWarn,
                               const std::string& url)
    : CLIScheduler(controller, fileSize, hashBlockSize, startBlock),
      _httpOnlyBlocks(httpOnlyBlocks),
      _restreaming(restreaming),
      _useEndgameV2(useEndgameV2),
      _minSizeCountBeforeWarn(minSizeCountBeforeWarn),
      _increaseLoggingOnMinSizeWarn(increaseLoggingOnMinSizeWarn),
      _url(url) {
    QBASSERT(CLI_SCHEDULER_CONTIGUTRON, fileSize > 0);
    QBASSERT(CLI_SCHEDULER_CONTIGUTRON, hashBlockSize > 0);
    // The controller is already called from here, through reset, so it must be able to answer
    // while this object is still being constructed.
    reset(startBlock, blockMap);
}

CLIContigutron::~CLIContigutron() = default;

std::vector<CLIContigutron::ContigutronSourceState*> CLIContigutron::getSourceStates() const {
    std::vector<ContigutronSourceState*> states;
    for (const auto& [key, state] : _sourceStates) {
        states.push_back(state.get());
    }
    return states;
}

CLIScheduler::SourceState* CLIContigutron::openSource(const std::string& name, bool isPeer,
                                                      int32_t speedHint) {
    QBLOG(CLI_SCHEDULER_CONTIGUTRON, INFO, "Opening source '", name, "'.");
    auto state = std::make_unique<ContigutronSourceState>(*this, name, _fileSize, isPeer,
                                                          std::max(speedHint, MIN_INITIAL_RATE));
    // The state's own address is both its key and the caller's handle, so it is read before the
    // move into the map. The new source has no blocks until it is rescheduled.
    SourceState* key = state.get();
    _sourceStates.emplace(key, std::move(state));
    return key;
}

void CLIContigutron::closeSource(SourceState* state) {
    auto it = _sourceStates.find(state);
    if (it == _sourceStates.end()) {
        QBLOG(CLI_SCHEDULER_CONTIGUTRON, WARN, "Cannot close a source that this scheduler did not open.");
        return;
    }
    ContigutronSourceState& closing = *it->second;
    QBLOG(CLI_SCHEDULER_CONTIGUTRON, INFO, "Closing source '", closing._name, "'.");
    // Unfinished ranges go to the front, so _reschedule considers them before the others.
    // _blocksLeft stays as it is, because it counts blocks not yet downloaded, whether assigned or
    // not.
    _unassignedBlockRangeList.splice(_unassignedBlockRangeList.begin(), closing._assignedBlockRangeList);
    _sourceStates.erase(it);
}

// Rebuilds the lists from what the controller reports; open sources are kept and get new
// assignments. The saved block map is used only while _resetCount is 0, so later resets go by
// whole hash blocks alone.
void CLIContigutron::reset(int32_t startBlock, const std::vector<uint8_t>& blockMap) {
    _resetCount += 1;
    _blocksLeft = 0;
    _downloadedBlockRangeList.clear();
    _unassignedBlockRangeList.clear();
    QBLOG(CLI_SCHEDULER_CONTIGUTRON, INFO, "Resetting contigutron.");

    std::vector<bool> hashblockDownloaded;
    _classifyHashblocks(hashblockDownloaded);
    if (_resetCount == 0 && _blocksLeft > 0 && !blockMap.empty()) {
        _restoreFromBlockMap(startBlock, blockMap, hashblockDownloaded);
    }
    _startBlock = startBlock;

    // Every assignment is cleared before any state is rescheduled: the endgame of one state
    // must not take blocks from another's old assignment, which the lists rebuilt above
    // already hold.
    const int64_t now = QBGetTimeUsec();
    for (auto& [key, state] : _sourceStates) {
        state->_assignedBlockRangeList.clear();
        state->_assignedBlockCount = 0;
        state->_lastRecvTime = now;
    }
    for (auto& [key, state] : _sourceStates) {
        _reschedule(*state, true, 0);
    }
}

// One question to the controller, about its first block, decides a whole hash block. The answers
// are stored in hash block order, which _restoreFromBlockMap uses as its index. Neighbours with
// the same answer become one range: with 4 blocks each, the answers yes, yes, no give {0, 8}
// downloaded and an unassigned range from block 8.
void CLIContigutron::_classifyHashblocks(std::vector<bool>& hashblockDownloaded) {
    const int32_t perHashblock = _blocksInHashblockAt(0);
    const int64_t blockCount = blocksIn(_fileSize);
    for (int64_t i = 0; i < blockCount; i += perHashblock) {
        const BlockRange range{static_cast<int32_t>(i), _blocksInHashblockAt(i * BLOCK_SIZE)};
        const bool downloaded = _controller->isBlockDownloaded(range.offset, false);
        hashblockDownloaded.push_back(downloaded);
        if (downloaded) {
            appendSorted(_downloadedBlockRangeList, range);
            // A later reset would add the same hash blocks to _initialBytes again.
            if (_resetCount == 0) {
                _initialBytes += computeBlockSizeInFile(i / perHashblock, _fileSize, _hashBlockSize);
            }
        } else {
            appendSorted(_unassignedBlockRangeList, range);
            _blocksLeft += range.length;
        }
    }
}

// Collects set bits into runs that stay inside one hash block. With 4 blocks per hash block, the
// map byte 0xF6 gives {0, 4}, closed at the boundary, and {5, 2}, closed by the clear bit 7.
void CLIContigutron::_restoreFromBlockMap(int32_t startBlock, const std::vector<uint8_t>& blockMap,
                                          const std::vector<bool>& hashblockDownloaded) {
    const int64_t perHashblock = _blocksInHashblockAt(0);
    const int64_t blockCount = std::min(blocksIn(_fileSize), static_cast<int64_t>(blockMap.size()) * 8);
    bool runOpen = false;
    BlockRange run;
    // Starts at the hash block boundary at or below startBlock, so that the first run can still
    // cover a whole hash block: with 4 blocks each, 10 becomes 8. A negative start counts as 0.
    for (int64_t i = std::max(startBlock, 0) / perHashblock * perHashblock; i < blockCount; ++i) {
        const int64_t hashblock = i / perHashblock;
        const int64_t hashblockStart = hashblock * perHashblock;
        const int64_t hashblockEnd = hashblockStart + _blocksInHashblockAt(hashblockStart * BLOCK_SIZE);
        // Hash blocks already downloaded are in the downloaded list with all their bytes counted.
        const bool present = !hashblockDownloaded[hashblock] && (blockMap[i / 8] & (0x80 >> (i % 8))) != 0;
        if (present) {
            if (!runOpen) {
                run = BlockRange{static_cast<int32_t>(i), 0};
                runOpen = true;
            }
            run.length += 1;
            _initialBytes += computeBlockSizeInFile(i, _fileSize);
        }
        if (runOpen && (!present || run.end() == hashblockEnd)) {
            _closeRestoredRun(run);
            runOpen = false;
        }
    }
    // A map that ends inside a run still counts the run as present.
    if (runOpen) {
        _closeRestoredRun(run);
    }
}

void CLIContigutron::_closeRestoredRun(const BlockRange& blockRange) {
    const int32_t perHashblock = _blocksInHashblockAt(0);
    // The controller hears of a complete hash block before the lists and _blocksLeft take it in,
    // so its callback must not expect to find it there.
    if (blockRange.offset % perHashblock == 0 &&
        blockRange.length == _blocksInHashblockAt(static_cast<int64_t>(blockRange.offset) * BLOCK_SIZE)) {
        _controller->onHashblockDownloaded(blockRange.offset / perHashblock, true);
    }
    // One call is enough: the run lies inside one hash block that was listed as unassigned in one
    // piece, so a single element still holds all of it.
    if (BlockRange::remove(_unassignedBlockRangeList, blockRange.offset, blockRange.length) !=
        blockRange.length) {
        QBLOG(CLI_SCHEDULER_CONTIGUTRON, WARN, "Expected condition false. (",
              "BlockRange::remove( _unassignedBlockRangeList, blockRange.offset, blockRange.length ) == "
              "blockRange.length",
              ")");
    }
    // Downloaded hash blocks after this run are already listed, so insert in order.
    BlockRange added = blockRange;
    // add may shorten its argument, hence the copy: _blocksLeft has to drop by the full length.
    BlockRange::add(_downloadedBlockRangeList, added);
    _blocksLeft -= blockRange.length;
}

// Samples the transfer rates, which _reschedule later reads without sampling. A source that
// delivers nothing still adds MIN_SPEED to the total.
void CLIContigutron::updateSpeeds() {
    int64_t total = 0;
    for (auto& [key, state] : _sourceStates) {
        total += _currentSpeed(*state, true);
    }
    _totalSpeed = static_cast<int32_t>(std::min<int64_t>(total, INT32_MAX));
}

// The list is sorted, so its first range is the unbroken start of the file if it begins at block
// 0. The minimum takes off the unused part of the last block: all 3 blocks of a 2500-byte file are
// 2500 bytes, not 3072.
int64_t CLIContigutron::getProgress() {
    if (_downloadedBlockRangeList.empty() || _downloadedBlockRangeList.front().offset != 0) {
        return 0;
    }
    return std::min(_fileSize, _downloadedBlockRangeList.front().length * BLOCK_SIZE);
}

int32_t CLIContigutron::_currentSpeed(ContigutronSourceState& state, bool sample) {
    if (sample) {
        CLIUpdateTransferRate(state._fileBytesRecv, state._rate);
    }
    // Capped before the cast, because converting a double beyond the range of int32_t is
    // undefined.
    const double rate = std::min(state._rate.rate, static_cast<double>(INT32_MAX));
    return std::max(static_cast<int32_t>(rate), MIN_SPEED);
}

// Aims to give the source what it can receive within a window: the time the rest of the file needs
// at the total speed, held between 0.5 and 4 seconds. With 1000 blocks left, 512000 bytes per
// second in total and 102400 from this source, the window is 2 seconds and the target 200 blocks.
void CLIContigutron::_reschedule(ContigutronSourceState& state, bool allowEndgame, int32_t requestSize) {
    const double totalSpeed = std::max(_totalSpeed, 1);
    const double window = std::clamp(static_cast<double>(_blocksLeft) * BLOCK_SIZE / totalSpeed,
                                     MIN_WINDOW_SECONDS, MAX_WINDOW_SECONDS);
    const int32_t speed = _currentSpeed(state, false);
    int32_t target = static_cast<int32_t>(std::ceil(speed * window / BLOCK_SIZE));
    int32_t chunkLimit = static_cast<int32_t>(std::max<int64_t>(2LL * speed / BLOCK_SIZE, 1));
    if (requestSize > 0) {
        // Whole requests of the source's size (a size below one block counts as one block).
        const int32_t quantum = std::max(requestSize / static_cast<int32_t>(BLOCK_SIZE), 1);
        // Rounds up to whole requests: a target of 200 blocks with requests of 64 blocks becomes
        // 256. The chunk limit rises with it, so that it does not cut a request.
        target = (target + quantum - 1) / quantum * quantum;
        chunkLimit = target;
    }
    QBLOG(CLI_SCHEDULER_CONTIGUTRON, TRACE, "Source '", state._name, "' has '", state._assignedBlockCount,
          "' blocks assigned, should have '", target, "' with speed '", QBBytesToString(speed), "ps'.");

    while (state._assignedBlockCount < target && !_unassignedBlockRangeList.empty()) {
        bool assigned = false;
        bool leave = false;
        // Looks for the first range this source can serve. takeOut may invalidate the iterator, so
        // after an assignment the search starts again at the front.
        for (auto it = _unassignedBlockRangeList.begin(); it != _unassignedBlockRangeList.end(); ++it) {
            const int32_t n = std::min({target - state._assignedBlockCount, it->length, chunkLimit});
            BlockRange candidate{it->offset, n};
            const int64_t hashblock = static_cast<int64_t>(it->offset) * BLOCK_SIZE / _hashBlockSize;
            if (!_adjustBlockRangeForSource(state, candidate)) {
                continue;
            }
            if (candidate.length == 0) {
                leave = true;
                break;
            }
            // Exactly the adjusted blocks that this element holds leave it; the ones the
            // adjustment skipped stay unassigned.
            const int32_t lo = std::max(candidate.offset, it->offset);
            // The adjusted range can be longer than the candidate, so a source may end up with
            // more than its target.
            const int32_t hi = std::min(candidate.end(), it->end());
            if (hi <= lo) {
                continue;
            }
            const int32_t m = hi - lo;
            takeOut(_unassignedBlockRangeList, it, lo, hi);
            _addBlockRangeToSource(BlockRange{lo, m}, state, requestSize, false);
            QBLOG(CLI_SCHEDULER_CONTIGUTRON, INFO, "Added hashblock '", static_cast<long long>(hashblock),
                  "' blockrange offset='", lo, " (", blocksAsBytes(lo), ")', length='", m, " (",
                  blocksAsBytes(m), ")' to blockrange list for source '", state._name, "'.");
            assigned = true;
            leave = m != n;
            break;
        }
        if (!assigned || leave) {
            break;
        }
    }

    if (allowEndgame && state._assignedBlockCount < target && _unassignedBlockRangeList.empty() &&
        _sourceStates.size() > 1) {
        if (_useEndgameV2) {
            _endgameV2(state, target, requestSize);
        } else {
            _endgameV1(state, target, requestSize);
        }
    }
}

// Returns false when this source cannot use the range and the next one should be tried, and true
// with length 0 when the search should stop. Otherwise the range is what the source may take.
// Callers must intersect it with the blocks they hold, since it may lie elsewhere or be longer
// than asked.
bool CLIContigutron::_adjustBlockRangeForSource(ContigutronSourceState& state, BlockRange& range) {
    if (_httpOnlyBlocks > 0) {
        if (state._isPeer && range.offset < _httpOnlyBlocks) {
            // Range {2, 10} with 5 HTTP-only blocks becomes {5, 7}: the end stays at 12, and
            // blocks 2 to 4 are left to HTTP sources.
            range.length -= _httpOnlyBlocks - range.offset;
            range.offset = _httpOnlyBlocks;
            QBLOG(CLI_SCHEDULER_CONTIGUTRON, INFO, "First ", _httpOnlyBlocks,
                  " blocks need to come from HTTP sources; ", " adjusting block range, offset='",
                  range.offset, " length='", range.length, "'");
            if (range.length <= 0) {
                return false;
            }
        } else if (!state._isPeer && _restreaming) {
            QBLOG(CLI_SCHEDULER_CONTIGUTRON, INFO, "Only giving '", state._name, "' ", _httpOnlyBlocks,
                  " blocks to satisify the memory buffer.");
            // Replaces the range whatever its offset was; the caller's intersection then turns
            // away elements outside these first blocks.
            range = BlockRange{0, _httpOnlyBlocks};
            return true;
        }
    }

    const int64_t first = static_cast<int64_t>(range.offset) * BLOCK_SIZE / _hashBlockSize;
    // Goes by the last byte, so a range that ends on a boundary does not reach into the next hash
    // block: with 4096-byte hash blocks, {4, 4} stays in hash block 1.
    const int64_t last = (static_cast<int64_t>(range.end()) * BLOCK_SIZE - 1) / _hashBlockSize;
    int64_t lastGood = -1;
    for (int64_t h = first; h <= last; ++h) {
        const int32_t hashblock = static_cast<int32_t>(h);
        if (!state.hasHashblock(hashblock)) {
            // Failures in the first hash block are settled separately, so _cutAfter is not given
            // the initial -1.
            if (h == first) {
                return false;
            }
            return _cutAfter(static_cast<int32_t>(lastGood), range);
        }
        if (_controller->isHashblockUnverifiable(hashblock)) {
            QBLOG(CLI_SCHEDULER_CONTIGUTRON, INFO, "Hashblock '", hashblock, "' is unverifiable.");
            if (state._isPeer) {
                if (h == first) {
                    range = BlockRange{0, 0};
                    return true;
                }
                return _cutAfter(static_cast<int32_t>(lastGood), range);
            }
            // An HTTP source may take one unverifiable hash block, as the last of its range.
            return _cutAfter(hashblock, range);
        }
        if (!_controller->hasHashForHashblock(hashblock)) {
            QBLOG(CLI_SCHEDULER_CONTIGUTRON, INFO, "Hashblock '", hashblock, "' has no hash.");
            if (h == first) {
                range = BlockRange{0, 0};
                return true;
            }
            return _cutAfter(static_cast<int32_t>(lastGood), range);
        }
        lastGood = h;
    }
    return true;
}

// Makes the range end where hash block lastGood ends. With 4 blocks per hash block, offset 6 and
// lastGood 2, the length is 4 * 3 - 6 = 6. A range that stopped inside that hash block gets
// longer.
bool CLIContigutron::_cutAfter(int32_t lastGood, BlockRange& range) {
    const int64_t perHashblock = blocksIn(_hashBlockSize);
    const int32_t adjusted = static_cast<int32_t>(perHashblock * (lastGood + 1) - range.offset);
    QBLOG(CLI_SCHEDULER_CONTIGUTRON, INFO, "BlockRange spans undownloadable blocks, offset = '", range.offset,
          "' length = '", range.length, "' adjusted length = '", adjusted, "'");
    range.length = adjusted;
    return true;
}

void CLIContigutron::_addBlockRangeToSource(const BlockRange& range, ContigutronSourceState& state,
                                            int32_t requestSize, bool scavenged) {
    // List and count must change together, because _reschedule compares the count with its target.
    // New ranges go to the back, the end from which _steal takes.
    state._assignedBlockRangeList.push_back(range);
    state._assignedBlockCount += range.length;
    // Counting stops at the threshold, so the warning comes once; a threshold of 0 or less turns
    // it off. A request size of 0 counts no range as small.
    if (!state._isPeer && static_cast<int64_t>(range.length) * BLOCK_SIZE < requestSize &&
        _smallRangeCount < _minSizeCountBeforeWarn) {
        _smallRangeCount += 1;
        if (_smallRangeCount == _minSizeCountBeforeWarn) {
            _warnSmallRanges(requestSize, scavenged);
        }
    }
}

void CLIContigutron::_warnSmallRanges(int32_t requestSize, bool scavenged) {
    QBLOG(CLI_SCHEDULER_CONTIGUTRON, WARN, "There have been ", _smallRangeCount, " small (<",
          QBBytesToString(requestSize), ") block ranges scheduled to HTTP sources for '", _url,
          "', progress: ", QBBytesToString(getProgress()), ", file size: ", QBBytesToString(_fileSize),
          ", unassigned range stats: ", _unassignedRangeStats(), scavenged ? " (scavenged)" : "");
    if (scavenged || !_increaseLoggingOnMinSizeWarn) {
        return;
    }
    QBLOG(CLI_SCHEDULER_CONTIGUTRON, WARN, "Bumping up logging to debug scheduler.");
    const QBLog::MetaChannel* metaChannel = QBLog::MetaChannel::getByName(DEBUG_META_CHANNEL);
    if (metaChannel != nullptr) {
        // The expiry is in seconds, so the clock's microseconds are divided first; the extra
        // logging lasts 32 seconds.
        const int64_t expiry = QBGetTimeUsec() / 1000000 + DEBUG_LOGGING_SECONDS;
        QBLog::channelConfig().addFilterToken(new QBLog::MetaChannelFilterToken(
            *metaChannel, nullptr, true, QBLog::FilterToken::SEVERITY_AND_ABOVE, expiry));
    }
}

std::string CLIContigutron::_unassignedRangeStats() const {
    // Answered early, because the mean below divides by the number of ranges.
    if (_unassignedBlockRangeList.empty()) {
        return "(count: 0 shortest: [0,0] longest: [0,0] mean: 0)";
    }
    const BlockRange* shortest = &_unassignedBlockRangeList.front();
    const BlockRange* longest = shortest;
    int64_t total = 0;
    for (const BlockRange& r : _unassignedBlockRangeList) {
        shortest = r.length < shortest->length ? &r : shortest;
        longest = r.length > longest->length ? &r : longest;
        total += r.length;
    }
    const int64_t count = static_cast<int64_t>(_unassignedBlockRangeList.size());
    std::string text;
    QBStringAppendAll(text, "(count: ", static_cast<long long>(count), " shortest: [",
                      blocksAsBytes(shortest->offset), ",", blocksAsBytes(shortest->length), "] longest: [",
                      blocksAsBytes(longest->offset), ",", blocksAsBytes(longest->length),
                      "] mean: ", QBBytesToString(total * BLOCK_SIZE / count), ")");
    return text;
}

// Spreads the shortfall over the other sources: 60 blocks and 4 others give a share of 15, and a
// shortfall smaller than their number still asks for 1. The single round starts behind this source
// in the map and ends on reaching it again, so the target may stay unmet.
void CLIContigutron::_endgameV1(ContigutronSourceState& state, int32_t target, int32_t requestSize) {
    const int32_t others = static_cast<int32_t>(_sourceStates.size()) - 1;
    const int32_t share = std::max((target - state._assignedBlockCount) / others, 1);
    const auto self = _sourceStates.find(&state);
    if (self == _sourceStates.end()) {
        return;
    }
    auto it = std::next(self);
    while (state._assignedBlockCount < target) {
        if (it == _sourceStates.end()) {
            it = _sourceStates.begin();
        }
        if (it == self) {
            break;
        }
        ContigutronSourceState& victim = *it->second;
        ++it;
        // Peers take from anyone, HTTP sources only from peers.
        if (!state._isPeer && !victim._isPeer) {
            continue;
        }
        _steal(state, victim, share, requestSize, false);
    }
}

// Takes from the slowest source first and may take the whole shortfall from one. Speeds rise along
// the list, so the first victim that is not slower than this source ends the loop. The sort and
// that test both compare whole bytes per second, which keeps them in agreement.
void CLIContigutron::_endgameV2(ContigutronSourceState& state, int32_t target, int32_t requestSize) {
    std::vector<ContigutronSourceState*> bySpeed = getSourceStates();
    std::stable_sort(bySpeed.begin(), bySpeed.end(),
                     [](const ContigutronSourceState* a, const ContigutronSourceState* b) {
                         return static_cast<int64_t>(a->_rate.rate) < static_cast<int64_t>(b->_rate.rate);
                     });
    const int64_t ownSpeed = static_cast<int64_t>(state._rate.rate);
    for (ContigutronSourceState* victim : bySpeed) {
        if (state._assignedBlockCount >= target || victim == &state ||
            static_cast<int64_t>(victim->_rate.rate) >= ownSpeed) {
            break;
        }
        if (!state._isPeer && !victim->_isPeer) {
            continue;
        }
        _steal(state, *victim, target - state._assignedBlockCount, requestSize, true);
    }
}

// Moves up to quota blocks from the back of the victim's assignment. A quota of 4 from a last
// range {20, 10} takes {26, 4} and leaves {20, 6}. The blocks only change owner: the unassigned
// list and _blocksLeft stay as they are.
int32_t CLIContigutron::_steal(ContigutronSourceState& state, ContigutronSourceState& victim, int32_t quota,
                               int32_t requestSize, bool v2) {
    int32_t taken = 0;
    while (taken < quota && !victim._assignedBlockRangeList.empty()) {
        const auto last = std::prev(victim._assignedBlockRangeList.end());
        const int32_t n = std::min(last->length, quota - taken);
        const BlockRange range{last->end() - n, n};
        int32_t lo = range.offset;
        int32_t hi = range.end();
        if (state._isPeer && !victim._isPeer) {
            BlockRange adjusted = range;
            if (!_adjustBlockRangeForSource(state, adjusted) || adjusted.length <= 0) {
                break;
            }
            // The thief gets exactly the blocks the victim gives up.
            lo = std::max(adjusted.offset, range.offset);
            hi = std::min(adjusted.end(), range.end());
            if (hi <= lo) {
                break;
            }
        }
        const int32_t m = hi - lo;
        // May erase the element behind last, so what is needed afterwards is already held in
        // range, lo and hi.
        takeOut(victim._assignedBlockRangeList, last, lo, hi);
        victim._assignedBlockCount -= m;
        _addBlockRangeToSource(BlockRange{lo, m}, state, requestSize, true);
        taken += m;
        if (v2) {
            QBLOG(CLI_SCHEDULER_CONTIGUTRON, TRACE, "Added range offset='", lo, " (", blocksAsBytes(lo),
                  ")', length='", m, " (", blocksAsBytes(m), ")' to range list for source '", state._name,
                  "' speed '", QBBytesToString(static_cast<int64_t>(state._rate.rate)), "ps' stolen from '",
                  victim._name, "' speed '", QBBytesToString(static_cast<int64_t>(victim._rate.rate)),
                  "ps'. (V2)");
        } else {
            QBLOG(CLI_SCHEDULER_CONTIGUTRON, TRACE, "Added range offset='", lo, " (", blocksAsBytes(lo),
                  ")', length='", m, " (", blocksAsBytes(m), ")' to range list for source '", state._name,
                  "' stolen from '", victim._name, "'.");
        }
        if (lo != range.offset || hi != range.end()) {
            // The state may not take the rest of this victim's tail.
            break;
        }
    }
    return taken;
}

// Returns true only for a block that was not there before. A block that was not assigned to this
// source is used all the same, and a duplicate still counts in _totalFileBytesRecv.
bool CLIContigutron::_onRecvBlock(ContigutronSourceState& state, int32_t block) {
    if (block < 0 || block >= blocksIn(_fileSize)) {
        QBLOG(CLI_SCHEDULER_CONTIGUTRON, WARN, "Ignoring block '", block, "' outside the file from source '",
              state._name, "'.");
        return false;
    }
    if (BlockRange::remove(state._assignedBlockRangeList, block, 1) == 1) {
        QBLOG(CLI_SCHEDULER_CONTIGUTRON, TRACE, "Expected block '", block, "' downloaded by source '",
              state._name, "'.");
        state._assignedBlockCount -= 1;
    } else {
        QBLOG(CLI_SCHEDULER_CONTIGUTRON, INFO, "Unexpected block '", block, "' downloaded by source '",
              state._name, "'.");
    }
    BlockRange::remove(state.m_cancelableBlockRangeList, block, 1);

    const int64_t size = computeBlockSizeInFile(block, _fileSize);
    _totalFileBytesRecv += size;
    BlockRange received{block, 1};
    // Nothing new was covered: going on would lower _blocksLeft twice for one block and repeat the
    // controller's calls.
    if (BlockRange::add(_downloadedBlockRangeList, received) == 0) {
        return false;
    }
    QBLOG(CLI_SCHEDULER_CONTIGUTRON, TRACE, "Block '", block, "' downloaded by source '", state._name, "'.");
    if (_resetCount == 0) {
        _uniqueFileBytesRecv += size;
    }
    _blocksLeft -= 1;

    // _startBlock becomes the first block after the unbroken start of the file. Once block 0 is
    // present, the controller is told the last block of that start after each new block, even when
    // the new one did not extend it.
    _startBlock = static_cast<int32_t>(blocksIn(getProgress()));
    if (_startBlock != 0) {
        _controller->onContiguousBlockDownloaded(_startBlock - 1);
    }
    const int64_t hashblock = static_cast<int64_t>(block) * BLOCK_SIZE / _hashBlockSize;
    const int64_t hashblockStart = hashblock * _hashBlockSize / BLOCK_SIZE;
    // add merges touching ranges, so a complete hash block lies in one element. With 4096-byte
    // hash blocks, block 6 belongs to hash block 1, which starts at block 4.
    if (BlockRange::contains(_downloadedBlockRangeList, static_cast<int32_t>(hashblockStart),
                             _blocksInHashblockAt(hashblockStart * BLOCK_SIZE))) {
        _controller->onHashblockDownloaded(static_cast<int32_t>(hashblock), false);
    }
    return true;
}

void CLIContigutron::_setHas(ContigutronSourceState& state, const uint8_t* bytes, int32_t byteCount,
                             int32_t blockOffset) {
    // The first byte comes from the peer's packet: refuse what lies outside the file's HAS
    // bytes rather than grow the vector to it.
    const int64_t hashblockCount = (_fileSize + _hashBlockSize - 1) / _hashBlockSize;
    const int64_t hasBytes = (hashblockCount + 7) / 8;
    // One HAS byte covers 8 hash blocks, which is _hashBlockSize / 128 blocks of 1024 bytes: with
    // hash blocks of 65536 bytes that is 512, so block 1024 falls in byte 2. The lower bound of 1
    // prevents a division by 0 for hash blocks below 128 bytes.
    const int64_t first = blockOffset / std::max<int64_t>(_hashBlockSize / 128, 1);
    if (bytes == nullptr || byteCount <= 0 || blockOffset < 0 || first >= hasBytes) {
        QBLOG(CLI_SCHEDULER_CONTIGUTRON, WARN, "Ignoring HAS of ", byteCount, " bytes at block ", blockOffset,
              " from source '", state._name, "' outside the file's ", static_cast<long long>(hasBytes),
              " bytes.");
        return;
    }
    const int64_t count = std::min<int64_t>(byteCount, hasBytes - first);
    if (static_cast<int64_t>(state._has.size()) < first + count) {
        state._has.resize(static_cast<size_t>(first + count), 0);
    }
    std::copy(bytes, bytes + count, state._has.begin() + first);

    // The new bytes replace the old ones and may withdraw a hash block, so ranges assigned earlier
    // are tested again.
    for (auto it = state._assignedBlockRangeList.begin(); it != state._assignedBlockRangeList.end();) {
        const int64_t firstHashblock = static_cast<int64_t>(it->offset) * BLOCK_SIZE / _hashBlockSize;
        const int64_t lastHashblock =
            std::min(static_cast<int64_t>(it->end()) * BLOCK_SIZE - 1, _fileSize - 1) / _hashBlockSize;
        if (state.hasHashblock(static_cast<int32_t>(firstHashblock)) &&
            state.hasHashblock(static_cast<int32_t>(lastHashblock))) {
            ++it;
            continue;
        }
        QBLOG(CLI_SCHEDULER_CONTIGUTRON, INFO, "Cancelling request with blockOffset '", it->offset,
              "' as received HAS and peer doesn't have region.");
        // Put in front, so that it is the first range offered at the next rescheduling; none
        // happens here.
        _unassignedBlockRangeList.push_front(*it);
        state._assignedBlockCount -= it->length;
        it = state._assignedBlockRangeList.erase(it);
    }
}

// Drops the blocks from the cancelable list and returns how many were in it; the assigned list and
// its count are not touched.
int32_t CLIContigutron::_cancelBlocks(ContigutronSourceState& state, int64_t offset, int64_t length) {
    return takeOutOverlaps(state.m_cancelableBlockRangeList, offset, length);
}
