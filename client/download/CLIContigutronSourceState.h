// A source's place in the contiguous scheduler: its assignment, and the part of it that the
// source has already requested and may still cancel (kept sorted and disjoint). Owned by its
// CLIContigutron until closeSource; download-manager thread only.
#pragma once

#include "CLIContigutron.h"
#include "CLISchedulerSourceState.h"

class CLIContigutron::ContigutronSourceState : public CLIScheduler::SourceState {
public:
    static constexpr int64_t REQUEST_LIMIT = 1000000;

    ContigutronSourceState(CLIContigutron& scheduler, const std::string& name, int64_t fileSize, bool isPeer,
                           int32_t initialRate);

    // Reschedules (an HTTP source only when nothing is assigned to it), then answers the first
    // assigned blocks not yet requested, which count as requested from then on.
    bool getRangeRequest(ByteRange& out, bool allowEndgame, int32_t requestSize) override;
    // Reschedules, then copies the whole assignment into out.
    bool getRangeRequest(BlockRangeList& out) override;
    // The blocks of the range are no longer requested; they stay assigned.
    void cancelRange(const ByteRange& range) override;
    int64_t getRequestLimit() override { return REQUEST_LIMIT; }
    // Stores the HAS bytes and gives back assigned ranges in hash blocks the peer lacks.
    void setHas(const uint8_t* bytes, int32_t byteCount, int32_t blockOffset) override;

    const BlockRangeList& getCancelableBlockRangeList() const { return m_cancelableBlockRangeList; }

protected:
    bool _onRecvBlock(int32_t block) override;

private:
    friend class CLIContigutron;

    // Samples a peer's speed (see the source file).
    void _refreshPeerSpeed();

    CLIContigutron& _scheduler;
    BlockRangeList m_cancelableBlockRangeList;
};
