// A source's state in simple download mode: every request is the whole file. Created by
// CLISimpleScheduler::openSource and destroyed by its closeSource; download-manager thread only.
#pragma once

#include "CLISchedulerSourceState.h"
#include "CLISimpleScheduler.h"

class CLISimpleScheduler::SimpleSchedulerSourceState : public CLIScheduler::SourceState {
public:
    explicit SimpleSchedulerSourceState(const std::string& name);

    // Offset 0, length -1 (to the end of the file), every time.
    bool getRangeRequest(ByteRange& out, bool allowEndgame, int32_t requestSize) override;
    // Never used with this scheduler: ends the process.
    bool getRangeRequest(BlockRangeList& out) override;
    void cancelRange(const ByteRange&) override {}
    int64_t getRequestLimit() override { return -1; }
    void setHas(const uint8_t*, int32_t, int32_t) override {}

    // Takes a rate sample of the download's progress: in simple mode the File counts no blocks,
    // so the state's rate follows the bytes written instead.
    void updateTransferRate(int64_t progress);

protected:
    bool _onRecvBlock(int32_t) override { return true; }
};
