// The scheduler of simple download mode: one HTTP request for the whole file, no peers, no hash
// blocks. Every state it hands out asks for the whole file each time; it keeps no schedule and
// holds no reference to its states (each is destroyed by closeSource).
//
// Owned by the download's File. Download-manager thread only, under the engine's lock.
// Messages go to CLI_SCHEDULER_SIMPLE.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "CLIScheduler.h"

class CLISimpleScheduler : public CLIScheduler {
public:
    class SimpleSchedulerSourceState;

    explicit CLISimpleScheduler(ICLISchedulerController* controller);
    ~CLISimpleScheduler() override;

    SourceState* openSource(const std::string& name, bool isPeer, int32_t speedHint) override;
    void closeSource(SourceState* state) override;
    void reset(int32_t, const std::vector<uint8_t>&) override {}
    void updateSpeeds() override {}
    int64_t getProgress() override { return 0; }
    int64_t getByteCount() override { return 0; }
};
