// The integrity source's place in the integrity scheduler: its assignment holds single-block
// ranges, and each request asks for the first byte of the first one. Owned by its
// CLIIntegrityScheduler until closeSource; download-manager thread only.
#pragma once

#include "CLIIntegrityScheduler.h"
#include "CLISchedulerSourceState.h"

class CLIIntegrityScheduler::IntegritySchedulerSourceState : public CLIScheduler::SourceState {
public:
    IntegritySchedulerSourceState(CLIIntegrityScheduler& scheduler, const std::string& name, int64_t fileSize,
                                  bool isPeer);

    // Assigns one more range, then asks for one byte at the start of the first assigned one
    // (the arguments are not used). False when nothing is assigned.
    bool getRangeRequest(ByteRange& out, bool allowEndgame, int32_t requestSize) override;
    // Never used with this scheduler: ends the process.
    bool getRangeRequest(BlockRangeList& out) override;
    void cancelRange(const ByteRange&) override {}
    int64_t getRequestLimit() override { return -1; }
    void setHas(const uint8_t*, int32_t, int32_t) override {}

protected:
    bool _onRecvBlock(int32_t block) override;

private:
    friend class CLIIntegrityScheduler;

    CLIIntegrityScheduler& _scheduler;
};
