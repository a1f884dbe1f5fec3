// What a block scheduler asks of, and tells, the download it schedules. The download's File
// implements it; schedulers borrow it for their whole life and call it only on the
// download-manager thread, from inside their own operations.
#pragma once

#include <cstdint>

class ICLISchedulerController {
public:
    virtual ~ICLISchedulerController() {}

    // Whether the hash block that holds the block is downloaded (verified false) or verified
    // (verified true).
    virtual bool isBlockDownloaded(int32_t block, bool verified) = 0;
    // Whether the expected hash of the hash block is known.
    virtual bool hasHashForHashblock(int32_t hashblock) = 0;
    // Whether the hash block is marked as impossible to verify.
    virtual bool isHashblockUnverifiable(int32_t hashblock) = 0;
    // Every block from 0 up to and including this one is present.
    virtual void onContiguousBlockDownloaded(int32_t block) = 0;
    // Every block of the hash block is present; initializing is true when the scheduler found
    // it while restoring its state at its first reset, false when its last block just arrived.
    virtual void onHashblockDownloaded(int32_t hashblock, bool initializing) = 0;
};
