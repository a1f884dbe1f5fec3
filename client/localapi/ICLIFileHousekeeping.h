// What the local API asks of the housekeeping thread about a download record: its deferred
// deletion, or the cancellation of one, and the re-arming of its auto-pause deadline. The housekeeping thread implements it (the record is
// flagged "delete" and queued, and removed with its files once nobody holds it); any thread may
// call it, holding no record lock.
#pragma once

#include <memory>

class CLIFileAttributes;

class ICLIFileHousekeeping {
public:
    virtual ~ICLIFileHousekeeping() = default;
    // flag set: the record is deleted at a later pass; flag clear: that is called off.
    virtual void markFileForDeletion(const std::shared_ptr<CLIFileAttributes>& record, bool flag) = 0;
    // A record with an "autoPause" above 0 is paused that many seconds from now.
    virtual void scheduleAutoPause(const std::shared_ptr<CLIFileAttributes>& record) = 0;
};
