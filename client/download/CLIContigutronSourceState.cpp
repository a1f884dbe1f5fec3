#include "CLIContigutronSourceState.h"

#include <algorithm>

#include "QBLog.h"

namespace {

// The first blocks of range that are not in the sorted, disjoint list of requested blocks.
bool firstUnrequested(const BlockRange& range, const BlockRangeList& requested, BlockRange& gap) {
    int32_t position = range.offset;
    const int32_t end = range.end();
    for (const BlockRange& r : requested) {
        if (r.end() <= position) {
            continue;
        }
        if (r.offset >= end) {
            break;
        }
        if (r.offset > position) {
            gap = BlockRange{position, r.offset - position};
            return true;
        }
        position = r.end();
        if (position >= end) {
            return false;
        }
    }
    gap = BlockRange{position, end - position};
    return position < end;
}

}  // namespace

CLIContigutron::ContigutronSourceState::ContigutronSourceState(CLIContigutron& scheduler,
                                                               const std::string& name, int64_t fileSize,
                                                               bool isPeer, int32_t initialRate)
    : SourceState(name, fileSize, isPeer, initialRate), _scheduler(scheduler) {}

bool CLIContigutron::ContigutronSourceState::getRangeRequest(ByteRange& out, bool allowEndgame,
                                                             int32_t requestSize) {
    if (_isPeer || _assignedBlockCount == 0) {
        _refreshPeerSpeed();
        _scheduler._reschedule(*this, allowEndgame, requestSize);
    }
    // The answer is exactly the first assigned blocks not requested yet; the assignment keeps
    // its ranges until their blocks arrive.
    for (const BlockRange& assigned : _assignedBlockRangeList) {
        BlockRange gap;
        if (!firstUnrequested(assigned, m_cancelableBlockRangeList, gap)) {
            continue;
        }
        BlockRange requested = gap;
        BlockRange::add(m_cancelableBlockRangeList, requested);
        QBLOG(CLI_SCHEDULER_CONTIGUTRON, TRACE, "Old-skool request made by source '", _name,
              "' for range offset '", gap.offset, "', length '", gap.length, "'.");
        out.offset = gap.offset * CLIScheduler::BLOCK_SIZE;
        out.length = std::min(_fileSize - out.offset, gap.length * CLIScheduler::BLOCK_SIZE);
        return true;
    }
    QBLOG(CLI_SCHEDULER_CONTIGUTRON, TRACE, "Old-skool request made by source '", _name,
          "', no range available.");
    out = ByteRange{-1, 0};
    return false;
}

bool CLIContigutron::ContigutronSourceState::getRangeRequest(BlockRangeList& out) {
    _refreshPeerSpeed();
    _scheduler._reschedule(*this, true, 0);
    if (&out != &_assignedBlockRangeList) {
        out = _assignedBlockRangeList;
    }
    return !_assignedBlockRangeList.empty();
}

// A peer asks again as soon as its work runs low, and its share is sized from its speed: the
// speed is sampled then (at most every 0.1 s, smoothed) rather than only when the File's
// reschedule timer fires, so that a fast peer's share grows within a fraction of a second.
void CLIContigutron::ContigutronSourceState::_refreshPeerSpeed() {
    if (_isPeer) {
        updateSpeed();
    }
}

void CLIContigutron::ContigutronSourceState::cancelRange(const ByteRange& range) {
    const int64_t offset = range.offset / CLIScheduler::BLOCK_SIZE;
    const int64_t length =
        std::max<int64_t>(range.length + CLIScheduler::BLOCK_SIZE - 1, 0) / CLIScheduler::BLOCK_SIZE;
    QBLOG(CLI_SCHEDULER_CONTIGUTRON, TRACE, "Old-skool cancel request made by source '", _name,
          "' for range offset '", static_cast<long long>(offset), "', length '",
          static_cast<long long>(length), "'.");
    // Every requested block of the range goes, even when blocks that arrived in between split it.
    if (_scheduler._cancelBlocks(*this, offset, length) != length) {
        QBLOG(CLI_SCHEDULER_CONTIGUTRON, WARN, "Expected condition false. (",
              "BlockRange::remove( m_cancelableBlockRangeList, offset, length ) == length", ")");
    }
}

void CLIContigutron::ContigutronSourceState::setHas(const uint8_t* bytes, int32_t byteCount,
                                                    int32_t blockOffset) {
    _scheduler._setHas(*this, bytes, byteCount, blockOffset);
}

bool CLIContigutron::ContigutronSourceState::_onRecvBlock(int32_t block) {
    return _scheduler._onRecvBlock(*this, block);
}
